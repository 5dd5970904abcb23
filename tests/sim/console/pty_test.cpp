// UART0 as a pseudo-terminal, driven from the far side the way a serial tool
// drives it: open the path, set it raw, write and read, close, reopen.
#include "sim/console/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "hardware/irq.h"
#include "hardware/uart.h"
#include "pico/stdlib.h"

namespace {

std::vector<uint8_t> g_received;
void on_uart0() {
  while (uart_is_readable(uart0)) g_received.push_back(static_cast<uint8_t>(uart_getc(uart0)));
}

class Pty : public zarvik_test::BoardTest {
 protected:
  sim::UartPty pty;

  void SetUp() override {
    BoardTest::SetUp();
    g_received.clear();
    std::string err;
    ASSERT_TRUE(pty.open(&err)) << err;
    pty.attach(board, 0);
    uart_init(uart0, 115200);
    gpio_set_function(0, GPIO_FUNC_UART);
    gpio_set_function(1, GPIO_FUNC_UART);
    irq_set_exclusive_handler(UART0_IRQ, on_uart0);
    irq_set_enabled(UART0_IRQ, true);
    uart_set_irq_enables(uart0, true, false);
  }

  // The tool's side.
  static int open_tool(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
  }

  static std::string read_for(int fd, int ms) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Runs the board in real time until `n` bytes were received, or 5 s passed.
  void run_until_received(size_t n) {
    for (int i = 0; i < 500 && g_received.size() < n; ++i) sleep_ms(10);
  }
};

TEST_F(Pty, BytesCrossInBothDirectionsAndSurviveReopening) {
  ASSERT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
  for (int round = 0; round < 3; ++round) {
    int fd = open_tool(pty.path());
    ASSERT_GE(fd, 0);
    tcflush(fd, TCIFLUSH);
    std::string msg = "frame \xAA\x55\r\n" + std::to_string(round);
    ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    g_received.clear();
    run_until_received(msg.size());
    EXPECT_EQ(std::string(g_received.begin(), g_received.end()), msg) << "round " << round;

    const std::string reply = "\xAA\x55\x01\x1E Ready!\r\n";
    for (char c : reply) uart_putc_raw(uart0, c);
    uart_tx_wait_blocking(uart0);
    EXPECT_EQ(read_for(fd, 200), reply) << "round " << round;
    ::close(fd);
  }
}

TEST_F(Pty, BurstLargerThanTheFifoArrivesWithoutOverrun) {
  int fd = open_tool(pty.path());
  ASSERT_GE(fd, 0);
  std::string burst;
  for (int i = 0; i < 220; ++i) burst.push_back(static_cast<char>(i));
  ASSERT_EQ(::write(fd, burst.data(), burst.size()), 220);
  run_until_received(burst.size());
  EXPECT_EQ(std::string(g_received.begin(), g_received.end()), burst);
  EXPECT_EQ(board.uart(0).rx_overruns(), 0u);
  ::close(fd);
}

TEST_F(Pty, OutputWithNobodyListeningIsDroppedNotBlocking) {
  // Far more than the terminal buffers, with no reader: the board runs on
  // (in virtual time here, so that it does not take seconds).
  board.set_realtime(false);
  for (int i = 0; i < 200000; ++i) uart_putc_raw(uart0, 'x');
  uart_tx_wait_blocking(uart0);
  int fd = open_tool(pty.path());
  ASSERT_GE(fd, 0);
  tcflush(fd, TCIFLUSH);  // what a tool does on opening: stale output goes
  uart_putc_raw(uart0, 'y');
  uart_tx_wait_blocking(uart0);
  EXPECT_EQ(read_for(fd, 200), "y");
  ::close(fd);
}

}  // namespace
