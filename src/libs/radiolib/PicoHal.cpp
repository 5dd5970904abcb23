#include "libs/radiolib/PicoHal.h"

#include "hardware/gpio.h"
#include "hardware/uart.h"
#include "pico/stdlib.h"

namespace {
// The library's interrupt action has no arguments, the SDK's GPIO callback
// takes the pin and its events: the action is kept here and called from a
// callback of the SDK's type, so no function is called through a pointer of
// another type. Like the SDK's callback, it is one per core.
void (*g_radio_action)(void) = nullptr;

void gpio_to_radio_action(uint gpio, uint32_t events) {
  (void)gpio, (void)events;
  if (g_radio_action) g_radio_action();
}

constexpr uint32_t kBothEdges = GPIO_IRQ_EDGE_RISE | GPIO_IRQ_EDGE_FALL;
}  // namespace

PicoHal::PicoHal(spi_inst_t* spiChannel, uint32_t misoPin, uint32_t mosiPin, uint32_t sckPin, uint32_t spiSpeed)
    : RadioLibHal(GPIO_IN, GPIO_OUT, 0, 1, GPIO_IRQ_EDGE_RISE, GPIO_IRQ_EDGE_FALL),
      _spiChannel(spiChannel),
      _spiSpeed(spiSpeed),
      _misoPin(misoPin),
      _mosiPin(mosiPin),
      _sckPin(sckPin) {}

void PicoHal::pinMode(uint32_t pin, uint32_t mode) {
  if (pin == RADIOLIB_NC) return;
  gpio_init(pin);
  gpio_set_dir(pin, mode != 0);
}

void PicoHal::digitalWrite(uint32_t pin, uint32_t value) {
  if (pin == RADIOLIB_NC) return;
  gpio_put(pin, value != 0);
}

uint32_t PicoHal::digitalRead(uint32_t pin) {
  if (pin == RADIOLIB_NC) return 0;
  return gpio_get(pin) ? 1 : 0;
}

void PicoHal::attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) {
  (void)mode;
  if (interruptNum == RADIOLIB_NC) return;
  g_radio_action = interruptCb;
  gpio_set_irq_enabled_with_callback(interruptNum, kBothEdges, true, gpio_to_radio_action);
}

void PicoHal::detachInterrupt(uint32_t interruptNum) {
  if (interruptNum == RADIOLIB_NC) return;
  gpio_set_irq_enabled_with_callback(interruptNum, kBothEdges, false, nullptr);
  g_radio_action = nullptr;
}

void PicoHal::delay(unsigned long ms) { sleep_ms(static_cast<uint32_t>(ms)); }

void PicoHal::delayMicroseconds(unsigned long us) { sleep_us(us); }

unsigned long PicoHal::millis() { return static_cast<uint32_t>(time_us_64() / 1000); }

unsigned long PicoHal::micros() { return static_cast<uint32_t>(time_us_64()); }

long PicoHal::pulseIn(uint32_t pin, uint32_t state, unsigned long timeout) {
  if (pin == RADIOLIB_NC) return 0;
  pinMode(pin, GPIO_IN);
  uint32_t start = static_cast<uint32_t>(micros());
  uint32_t curtick = static_cast<uint32_t>(micros());
  while (digitalRead(pin) == state) {
    if (static_cast<uint32_t>(static_cast<uint32_t>(micros()) - curtick) > timeout) return 0;
  }
  return static_cast<long>(static_cast<uint32_t>(static_cast<uint32_t>(micros()) - start));
}

void PicoHal::spiBegin() {
  spi_init(_spiChannel, _spiSpeed);
  spi_set_format(_spiChannel, 8, SPI_CPOL_0, SPI_CPHA_0, SPI_MSB_FIRST);
  gpio_set_function(_sckPin, GPIO_FUNC_SPI);
  gpio_set_function(_mosiPin, GPIO_FUNC_SPI);
  gpio_set_function(_misoPin, GPIO_FUNC_SPI);
}

void PicoHal::spiBeginTransaction() {}

void PicoHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) { spi_write_read_blocking(_spiChannel, out, in, len); }

void PicoHal::spiEndTransaction() {}

void PicoHal::spiEnd() { spi_deinit(_spiChannel); }

void PicoHal::init() {
  // stdio_init_all() resets UART0: console text still in its transmit FIFO
  // is let out first instead of being lost.
  uart_tx_wait_blocking(uart0);
  stdio_init_all();
  spiBegin();
}

void PicoHal::term() { spiEnd(); }
