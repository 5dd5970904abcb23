#include <gtest/gtest.h>

#include "board_fixture.h"
#include "pico/stdio.h"
#include "uart.h"

extern "C" int pico_stdio_printf(const char* fmt, ...);

namespace {

using UartSetup = zarvik_test::BoardTest;

TEST_F(UartSetup, ConsoleTextPrintedJustBeforeIsNotLost) {
  stdio_init_all();
  pico_stdio_printf("--- Initialising other HW components\n");
  uart_setup();
  pico_stdio_printf("after\n");
  EXPECT_EQ(uart_text(), "--- Initialising other HW components\r\nafter\r\n");
  EXPECT_TRUE(board.uart(0).rx_irq_enabled());
  EXPECT_TRUE(board.uart(0).fifo_enabled());
  EXPECT_FALSE(board.uart(1).fifo_enabled());
}

}  // namespace
