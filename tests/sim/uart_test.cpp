#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "hardware/irq.h"
#include "hardware/uart.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"

extern "C" int pico_stdio_printf(const char* fmt, ...);
extern "C" int pico_stdio_puts(const char* s);

namespace {

class Uart : public zarvik_test::BoardTest {
 protected:
  void open(uart_inst_t* u, uint tx, uint rx, bool fifo) {
    uart_init(u, 115200);
    gpio_set_function(tx, GPIO_FUNC_UART);
    gpio_set_function(rx, GPIO_FUNC_UART);
    uart_set_fifo_enabled(u, fifo);
  }
};

TEST_F(Uart, FifoHoldsThirtyTwoBytesOrOneWithoutIt) {
  open(uart0, 0, 1, true);
  open(uart1, 8, 9, false);
  std::vector<uint8_t> bytes(40);
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<uint8_t>(i);
  board.uart(0).schedule_rx(0, bytes);
  board.uart(1).schedule_rx(0, bytes);
  sleep_ms(10);
  int n0 = 0;
  while (uart_is_readable(uart0)) EXPECT_EQ(uart_getc(uart0), static_cast<char>(n0++));
  EXPECT_EQ(n0, 32);
  EXPECT_EQ(board.uart(0).rx_overruns(), 8u);
  EXPECT_TRUE(uart_is_readable(uart1));
  EXPECT_EQ(uart_getc(uart1), 0);  // only the first byte found room
  EXPECT_FALSE(uart_is_readable(uart1));
}

std::vector<std::pair<char, uint64_t>> g_rx;
void on_rx() {
  while (uart_is_readable(uart0)) g_rx.push_back({uart_getc(uart0), sim::board().since_boot()});
}

TEST_F(Uart, ReceiveInterruptAtTriggerLevelAndTimeoutForTheRest) {
  g_rx.clear();
  open(uart0, 0, 1, true);
  irq_set_exclusive_handler(UART0_IRQ, on_rx);
  irq_set_enabled(UART0_IRQ, true);
  uart_set_irq_enables(uart0, true, false);
  board.uart(0).schedule_rx(1000, {'a', 'b', 'c', 'd', 'e', 'f'});
  sleep_ms(5);
  ASSERT_EQ(g_rx.size(), 6u);
  // Four bytes reach the trigger level when the fourth arrives (87 µs each);
  // the last two wait for 32 idle bit periods (278 µs).
  EXPECT_EQ(g_rx[3].first, 'd');
  EXPECT_EQ(g_rx[3].second, 1000u + 4 * 87);
  EXPECT_EQ(g_rx[5].first, 'f');
  EXPECT_EQ(g_rx[5].second, 1000u + 6 * 87 + 278);
}

TEST_F(Uart, UartInitResetsInterruptEnablesAndFifo) {
  open(uart0, 0, 1, false);
  uart_set_irq_enables(uart0, true, false);
  uart_init(uart0, 115200);
  EXPECT_FALSE(board.uart(0).rx_irq_enabled());
  EXPECT_TRUE(board.uart(0).fifo_enabled());
}

TEST_F(Uart, StdioSendsCrLfInOrderWithRawBytes) {
  stdio_init_all();
  pico_stdio_printf("a\nb");
  uart_putc_raw(uart0, '\n');
  pico_stdio_puts("c");
  uart_putc_raw(uart0, static_cast<char>(0xAA));
  EXPECT_EQ(uart_text(), std::string("a\r\nb\nc\r\n\xAA"));
}

TEST_F(Uart, TransmitTakesLineTimeAndWaitBlockingEndsWhenIdle) {
  open(uart0, 0, 1, true);
  uint64_t t0 = board.since_boot();
  for (int i = 0; i < 40; ++i) uart_putc_raw(uart0, 'x');
  // 40 bytes with 32 FIFO entries and one in the shift register: the writer
  // waited for about 7 bytes to leave.
  EXPECT_GE(board.since_boot() - t0, 6u * 87);
  uart_tx_wait_blocking(uart0);
  EXPECT_EQ(board.since_boot() - t0, 40u * 87);
  EXPECT_EQ(board.uart(0).transmitted().size(), 40u);
}

// A listener sees each byte as its stop bit ends, also while the firmware
// sleeps through the whole transmission (it may answer before the sleep ends).
TEST_F(Uart, SinksSeeEachByteAtItsTimeInsideALongSleep) {
  open(uart0, 0, 1, true);
  std::vector<uint64_t> seen;
  board.uart(0).add_sink([&](sim::usec t, uint8_t) {
    EXPECT_EQ(t, board.since_boot());
    seen.push_back(t);
  });
  uint64_t t0 = board.since_boot();
  uart_puts(uart0, "abc");
  sleep_ms(100);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i] - t0, (i + 1) * 87);
}

TEST_F(Uart, NothingLeavesATxPinThatIsNotInTheUartFunction) {
  uart_init(uart1, 115200);
  uart_putc_raw(uart1, 'z');
  EXPECT_EQ(uart_text(1), "");
}

}  // namespace
