#include "firmware_globals.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lorawan.h"
#include "nvstore.h"
#include "satrace.h"
#include "uart.h"
#include "wake.h"

namespace zarvik_test {

void reset_firmware_globals() {
  uart_handler = UARTHandler();
  is_prev_aa = false;
  is_legit = false;
  buffer_pointer = 0;
  std::memset(uart_buffer, 0, sizeof uart_buffer);
  QuorvelTrace_Init(false);
  eeprom = NVStore();
  data = eeprom_data{};
  subBand = 0;
}

namespace {

// Runs before each test's fixture is built.
class ResetBeforeEachTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { reset_firmware_globals(); }
};

struct Registration {
  Registration() { ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest); }
} g_registration;

}  // namespace

}  // namespace zarvik_test
