// The board's stdio on UART0 (GPIO 0 and 1, 115200 8N1), LF sent as CR LF.
// The C library's printf family is replaced at link time (--wrap), so that
// what the firmware prints does not depend on the C library's formatter.
#include "pico/stdio.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "format.h"
#include "hardware/gpio.h"
#include "hardware/uart.h"

namespace {
bool g_stdio_uart = false;

void put(char c, void*) {
  if (g_stdio_uart) uart_putc(uart0, c);
}
}  // namespace

extern "C" {

bool stdio_init_all(void) {
  // The console UART is (re)initialised: this resets UART0, interrupt
  // enables included.
  uart_init(uart0, 115200);
  gpio_set_function(0, GPIO_FUNC_UART);
  gpio_set_function(1, GPIO_FUNC_UART);
  g_stdio_uart = true;
  return true;
}

void stdio_flush(void) {
  if (g_stdio_uart) uart_tx_wait_blocking(uart0);
}

int __wrap_vprintf(const char* fmt, va_list ap) { return pico_format::vformat(put, nullptr, fmt, ap); }

int __wrap_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = __wrap_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int __wrap_puts(const char* s) {
  const size_t n = strlen(s);
  for (size_t i = 0; i < n; ++i) put(s[i], nullptr);
  put('\n', nullptr);
  return static_cast<int>(n + 1);
}

int __wrap_putchar(int c) {
  put(static_cast<char>(c), nullptr);
  return c;
}

// Output goes straight into the UART's FIFO: nothing is held back to flush.
int __wrap_fflush(FILE*) { return 0; }

int __wrap_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  return pico_format::vformat_buffer(buf, size, fmt, ap);
}

int __wrap_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = pico_format::vformat_buffer(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

}  // extern "C"
