// The radio's binding to the board: the hardware layer on the SDK, start-up
// with begin_radio, and the console names of the status codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "board_fixture.h"
#include "hardware/gpio.h"
#include "hardware/irq.h"
#include "node_facts.h"
#include "pico/stdio.h"
#include "radio.h"
#include "sim/air.h"
#include "sim/sx1276.h"
#include "uart.h"

// The board's printf, as the firmware's printf is bound to it.
extern "C" int pico_stdio_printf(const char* fmt, ...);

namespace {

class PicoHalTest : public zarvik_test::BoardTest {};

int g_calls = 0;
void count_call() { ++g_calls; }

TEST_F(PicoHalTest, InterruptRunsOnBothEdgesAndStopsAfterDetach) {
  g_calls = 0;
  gpio_init(15);
  hal->attachInterrupt(hal->pinToInterrupt(15), count_call, hal->GpioInterruptRising);
  EXPECT_EQ(board.gpio().irq_enabled(15), 0xCu);
  board.gpio().drive(15, sim::Drive::High);
  board.poll();
  EXPECT_EQ(g_calls, 1);
  board.gpio().drive(15, sim::Drive::Low);  // the falling edge the library did not ask for
  board.poll();
  EXPECT_EQ(g_calls, 2);

  hal->detachInterrupt(15);
  EXPECT_EQ(board.gpio().irq_enabled(15), 0u);
  EXPECT_EQ(board.nvic().handler(IO_IRQ_BANK0), nullptr);  // no GPIO callback left on the core
  board.gpio().drive(15, sim::Drive::High);
  board.poll();
  board.gpio().drive(15, sim::Drive::Low);
  board.poll();
  EXPECT_EQ(g_calls, 2);
}

TEST_F(PicoHalTest, PulseInMeasuresFromTheCall) {
  // Line already at the other level: close to 0, not the time-out's 0.
  board.gpio().drive(22, sim::Drive::Low);
  sim::usec t0 = board.since_boot();
  long r = hal->pulseIn(22, 1, 1000000);
  EXPECT_LT(r, 10);
  EXPECT_GT(r, 0);
  EXPECT_LT(board.since_boot() - t0, 10u);

  // A pulse that ends 300 µs after the call.
  board.gpio().drive(22, sim::Drive::High);
  board.after(300, [this] { board.gpio().drive(22, sim::Drive::Low); });
  r = hal->pulseIn(22, 1, 10000);
  EXPECT_GE(r, 300);
  EXPECT_LE(r, 305);

  // Held at `state` past the time-out: 0 once the time-out has passed.
  board.gpio().drive(22, sim::Drive::High);
  t0 = board.since_boot();
  EXPECT_EQ(hal->pulseIn(22, 1, 2000), 0);
  EXPECT_GE(board.since_boot() - t0, 2000u);
  EXPECT_LE(board.since_boot() - t0, 2010u);
  EXPECT_FALSE(board.gpio().output_enable(22));  // made an input
}

TEST_F(PicoHalTest, UnconnectedPinsAreIgnored) {
  const uint32_t nc = RADIOLIB_NC;
  hal->pinMode(nc, 1);
  hal->digitalWrite(nc, 1);
  hal->attachInterrupt(nc, count_call, hal->GpioInterruptRising);
  hal->detachInterrupt(nc);
  EXPECT_EQ(hal->digitalRead(nc), 0u);
  EXPECT_EQ(hal->pulseIn(nc, 0, 1000), 0);
  EXPECT_EQ(board.nvic().handler(IO_IRQ_BANK0), nullptr);
}

TEST_F(PicoHalTest, MicrosAndMillisWrapAndTheirDifferencesStayRight) {
  board.advance((1ull << 32) - 100 - board.since_boot());
  unsigned long before = hal->micros();
  EXPECT_EQ(before, 0xFFFFFF9Cul);
  board.advance(200);
  unsigned long after = hal->micros();
  EXPECT_LT(after, 200ul);  // wrapped to a small number
  EXPECT_EQ(static_cast<uint32_t>(after - before), 201u);

  board.advance((1ull << 32) * 1000 - 50000 - board.since_boot());
  unsigned long ms_before = hal->millis();
  EXPECT_EQ(ms_before, 0xFFFFFFCEul);
  board.advance(100000);
  unsigned long ms_after = hal->millis();
  EXPECT_LT(ms_after, 100ul);
  EXPECT_EQ(static_cast<uint32_t>(ms_after - ms_before), 100u);
}

TEST_F(PicoHalTest, SpiIsSetUpAsTheTransceiverNeedsIt) {
  hal->init();
  EXPECT_TRUE(board.spi(0).enabled());
  EXPECT_EQ(board.spi(0).rate(), 500000u);
  for (unsigned pin : {16u, 18u, 19u}) EXPECT_EQ(board.gpio().function(pin), sim::PinFunction::Spi) << pin;
  EXPECT_TRUE(board.spi(0).connected());
  hal->term();
  EXPECT_FALSE(board.spi(0).enabled());
}

// ---- begin_radio ---------------------------------------------------------------

class BeginRadio : public zarvik_test::BoardTest {
 protected:
  sim::Air air{board};
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  void expect_uarts_set_up() {
    EXPECT_TRUE(board.uart(0).rx_irq_enabled());
    EXPECT_TRUE(board.uart(1).rx_irq_enabled());
    EXPECT_EQ(board.nvic().handler(UART0_IRQ), uart0_irq_routine);
    EXPECT_EQ(board.nvic().handler(UART1_IRQ), uart1_irq_routine);
    EXPECT_TRUE(board.nvic().enabled(UART0_IRQ));
  }
};

TEST_F(BeginRadio, AbsentChipPrintsOneLineAndTheUartsAreSetUpAgain) {
  stdio_init_all();
  uart_setup();
  pico_stdio_printf("--- Initialising radio...\n");
  begin_radio();
  // Neither the line before nor the line of begin_radio is cut off by the
  // two re-initialisations of UART0.
  std::string text = uart_text();
  EXPECT_EQ(text, "--- Initialising radio...\r\nRadio not initialized\r\n");
  EXPECT_FALSE(board.spi(0).enabled());  // released by the library
  expect_uarts_set_up();
}

TEST_F(BeginRadio, UnpoweredChipIsAbsentToo) {
  sim::Sx1276 chip(board, air);
  uart_setup();
  begin_radio();
  EXPECT_EQ(count(uart_text(), "Radio not initialized"), 1u);
  EXPECT_FALSE(chip.lora());
  expect_uarts_set_up();
}

TEST_F(BeginRadio, ChipStartsWithTheStartUpSettings) {
  sim::Sx1276 chip(board, air);
  board.set_signal("radio_supply", true);
  uart_setup();
  begin_radio();
  EXPECT_EQ(count(uart_text(), "Radio not initialized"), 0u);
  EXPECT_TRUE(chip.lora());
  EXPECT_EQ(chip.mode(), sim::Sx1276::Standby);
  EXPECT_EQ((chip.reg(0x06) << 16) | (chip.reg(0x07) << 8) | chip.reg(0x08), 0x6C8000);  // 434.0 MHz
  EXPECT_EQ(chip.reg(0x1D), 0x76);                                                       // 125 kHz, 4/7
  EXPECT_EQ(chip.reg(0x1E) >> 4, 9);
  EXPECT_EQ(chip.reg(0x39), 0x12);
  EXPECT_EQ(chip.reg(0x09) & 0x0F, 8);          // 10 dBm on PA_BOOST
  EXPECT_EQ(radio.getTimeOnAir(10), 168960ul);  // SF9, 4/7: 41.25 symbols of 4.096 ms
  expect_uarts_set_up();
}

// ---- stateDecode -----------------------------------------------------------------

TEST(StateDecode, NamesEveryCodeOfTheTable) {
  for (const auto& e : node_facts::kStatusNames) EXPECT_STREQ(stateDecode(e.code), e.text) << e.code;
  // The library's own constants carry the same values.
  EXPECT_STREQ(stateDecode(ERR_INVALID_OUTPUT_POWER), "ERR_INVALID_OUTPUT_POWER");
  EXPECT_STREQ(stateDecode(RADIOLIB_ERR_NO_JOIN_ACCEPT), "RADIOLIB_ERR_NO_JOIN_ACCEPT");
  EXPECT_STREQ(stateDecode(RADIOLIB_LORAWAN_NEW_SESSION), "RADIOLIB_LORAWAN_NEW_SESSION");
}

TEST(StateDecode, EveryOtherCodeGetsTheOneFallbackText) {
  const char* fallback = stateDecode(-1);
  EXPECT_NE(std::strstr(fallback, "RadioLib"), nullptr);
  EXPECT_NE(std::strstr(fallback, "status code"), nullptr);
  for (int16_t code : {-1, -3, -5, -11, -1106,  // gaps inside the table's ranges
                       1, 2,                    // a send's window numbers
                       -14, -500, -1100, -1121, INT16_MIN, INT16_MAX})
    EXPECT_STREQ(stateDecode(code), fallback) << code;
  // No code outside the table gets a name of the table.
  int named = 0;
  for (int c = INT16_MIN; c <= INT16_MAX; ++c)
    if (std::strcmp(stateDecode(static_cast<int16_t>(c)), fallback) != 0) ++named;
  EXPECT_EQ(named, 29);
  // Constant text: the retry loop that prints it again and again holds nothing.
  EXPECT_EQ(stateDecode(-1116), stateDecode(-1116));
}

}  // namespace
