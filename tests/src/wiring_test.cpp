// The firmware's own pin and bus constants against the board's wiring that
// the models and the world are built on: the two are written apart and must
// agree.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "radio.h"
#include "sim/wiring.h"
#include "uart.h"
#include "wake.h"

namespace {

namespace wiring = sim::wiring;
using Wiring = zarvik_test::BoardTest;

TEST(WiringAgreement, TheWakesPinsAreTheBoards) {
  struct Pin {
    const char* what;
    unsigned firmware, board;
  } pins[] = {
      {"I2C SDA", kPinI2cSda, wiring::kI2cSda},
      {"I2C SCL", kPinI2cScl, wiring::kI2cScl},
      {"sensor power", kPinSensorPower, wiring::kSensorPower},
      {"configuration request", kPinConfigRequest, wiring::kConfigRequest},
      {"presence", kPinPresence, wiring::kPresence},
      {"output line", kPinOutputLine, wiring::kOutputLine},
      {"fall", kPinFall, wiring::kFall},
  };
  for (const Pin& p : pins) EXPECT_EQ(p.firmware, p.board) << p.what;
}

TEST(WiringAgreement, TheRadiosModuleIsWiredAsTheBoard) {
  Module* m = radio.getMod();
  EXPECT_EQ(m->getCs(), wiring::kRadioCs);
  EXPECT_EQ(m->getIrq(), wiring::kRadioDio0);
  EXPECT_EQ(m->getRst(), wiring::kRadioReset);
  EXPECT_EQ(m->getGpio(), wiring::kRadioDio1);
}

// The pins the firmware's set-up gives to the UARTs and to the radio's SPI
// are the board's.
TEST_F(Wiring, SetUpTakesTheBoardsUartAndSpiPins) {
  uart_setup();
  hal->init();
  sim::Gpio& g = board.gpio();
  for (unsigned pin : {wiring::kUart0Tx, wiring::kUart0Rx, wiring::kUart1Tx, wiring::kUart1Rx})
    EXPECT_EQ(g.function(pin), sim::PinFunction::Uart) << "GPIO " << pin;
  for (unsigned pin : {wiring::kSpiMiso, wiring::kSpiMosi, wiring::kSpiSck})
    EXPECT_EQ(g.function(pin), sim::PinFunction::Spi) << "GPIO " << pin;
}

}  // namespace
