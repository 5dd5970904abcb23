// The board's stdio: the firmware's printf/puts go to UART0's transmit line,
// LF sent as CR LF, in order with raw bytes sent by the UART calls.
#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hardware/gpio.h"
#include "hardware/uart.h"
#include "pico/stdio.h"
#include "sim/board.h"
#include "stdio_binding.h"

namespace {
bool g_stdio_uart = false;

void out_chars(const char* s, size_t n) {
  if (!g_stdio_uart) return;  // no stdio driver bound: output goes nowhere
  for (size_t i = 0; i < n; ++i) uart_putc(uart0, s[i]);
}
}  // namespace

extern "C" bool stdio_init_all(void) {
  // The console UART is (re)initialised: this resets UART0, interrupt
  // enables included.
  uart_init(uart0, 115200);
  gpio_set_function(0, GPIO_FUNC_UART);
  gpio_set_function(1, GPIO_FUNC_UART);
  g_stdio_uart = true;
  return true;
}

extern "C" void stdio_flush(void) {
  if (g_stdio_uart) uart_tx_wait_blocking(uart0);
}

extern "C" int pico_stdio_vprintf(const char* fmt, va_list ap) {
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return n;
  if (static_cast<size_t>(n) < sizeof small) {
    out_chars(small, static_cast<size_t>(n));
  } else {
    char* big = new char[static_cast<size_t>(n) + 1];
    vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    out_chars(big, static_cast<size_t>(n));
    delete[] big;
  }
  return n;
}

extern "C" int pico_stdio_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = pico_stdio_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

extern "C" int pico_stdio_puts(const char* s) {
  size_t n = strlen(s);
  out_chars(s, n);
  out_chars("\n", 1);
  return static_cast<int>(n + 1);
}

extern "C" int pico_stdio_putchar(int c) {
  char ch = static_cast<char>(c);
  out_chars(&ch, 1);
  return c;
}

extern "C" int pico_stdio_fflush(FILE* f) {
  if (f == stdout) {
    // The board's stdio writes straight into the UART's FIFO; nothing is
    // held back to flush.
    return 0;
  }
  return fflush(f);
}
