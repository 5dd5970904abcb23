// Runs on the RP2040 (under the emulator harness): the board SDK's drivers,
// the formatter and the crypto, each reporting one line that the test on the
// host reads. Ends with a watchdog reboot after a delay.
#include <stdio.h>
#include <string.h>

#include "LoRaWANCrypto.h"
#include "crypto_vectors.h"
#include "format_cases.h"
#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "hardware/uart.h"
#include "hardware/watchdog.h"
#include "pico/stdlib.h"

namespace {

void aes(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) { LoRaWANCrypto::aesEncrypt(key, in, out); }
void cmac(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t mac[16]) {
  LoRaWANCrypto::aesCmac(key, data, len, mac);
}

void crypto() {
  const char* failed = "";
  const int bad = crypto_vectors::check(aes, cmac, &failed);
  printf("crypto: %d wrong%s%s\n", bad, bad ? ", first " : "", failed);
}

void sleeps() {
  const uint32_t waits[] = {1, 10, 1234, 250000};
  for (uint32_t us : waits) {
    const uint64_t t0 = time_us_64();
    sleep_us(us);
    const uint64_t t1 = time_us_64();
    printf("sleep_us %lu: %llu\n", static_cast<unsigned long>(us), static_cast<unsigned long long>(t1 - t0));
  }
  const uint64_t t0 = time_us_64();
  sleep_ms(3000);
  printf("sleep_ms 3000: %llu\n", static_cast<unsigned long long>(time_us_64() - t0));
}

void uart_loopback() {
  uart_init(uart1, 115200);
  gpio_set_function(8, GPIO_FUNC_UART);
  gpio_set_function(9, GPIO_FUNC_UART);
  const char ping[] = "ping-1";
  uart_write_blocking(uart1, reinterpret_cast<const uint8_t*>(ping), sizeof ping - 1);
  char got[sizeof ping] = {};
  const uint64_t until = time_us_64() + 100000;
  size_t n = 0;
  while (n < sizeof ping - 1 && time_us_64() < until)
    if (uart_is_readable(uart1)) got[n++] = uart_getc(uart1);
  printf("uart1 loopback: %s\n", got);
}

void i2c_no_device() {
  i2c_init(i2c0, 400000);
  gpio_set_function(4, GPIO_FUNC_I2C);
  gpio_set_function(5, GPIO_FUNC_I2C);
  uint8_t b[2] = {0x00, 0x10};
  const int w = i2c_write_blocking(i2c0, 0x50, b, 2, false);
  const int r = i2c_read_blocking(i2c0, 0x51, b, 1, false);
  const int t = i2c_write_blocking_until(i2c0, 0x34, b, 1, true, make_timeout_time_us(1000));
  printf("i2c no device: write %d, read %d, write until %d\n", w, r, t);
}

// Time limits, with a device that answers at 0x50 (in a world that has one;
// with none, each transfer is refused at its address). At 400 kHz START and
// the address take 25 µs, a byte 22.5 µs: the late ones time out within
// their first byte, whose STOP the controller then sends on its own.
void i2c_limits() {
  uint8_t b[4] = {0x00, 0x10, 0x20, 0x30};
  const int until = i2c_write_blocking_until(i2c0, 0x50, b, 4, false, make_timeout_time_us(1000));
  const int per_char = i2c_read_timeout_per_char_us(i2c0, 0x50, b, 2, false, 100);
  uint64_t t0 = time_us_64();
  const int char_late = i2c_read_timeout_per_char_us(i2c0, 0x50, b, 1, false, 30);
  const uint64_t char_took = time_us_64() - t0;
  sleep_us(100);
  t0 = time_us_64();
  const int until_late = i2c_write_blocking_until(i2c0, 0x50, b, 1, false, make_timeout_time_us(40));
  const uint64_t until_took = time_us_64() - t0;
  sleep_us(100);
  printf("i2c limits: write until %d, read per char %d, read late %d after %llu us, write late %d after %llu us\n", until,
         per_char, char_late, static_cast<unsigned long long>(char_took), until_late,
         static_cast<unsigned long long>(until_took));
}

}  // namespace

int main() {
  stdio_init_all();
  printf("selftest: start\n");
  printf("formats: begin\n");
  print_format_cases(printf);
  printf("formats: end\n");
  crypto();
  i2c_no_device();
  i2c_limits();
  uart_loopback();
  sleeps();
  const uint64_t t = time_us_64();
  printf("watchdog: reboot in 20 ms at %llu\n", static_cast<unsigned long long>(t));
  uart_tx_wait_blocking(uart0);
  watchdog_reboot(0, 0, 20);
  for (;;) sleep_ms(1000);
}
