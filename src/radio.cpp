#include "radio.h"

#include <stdio.h>

#include "contract/radio.h"
#include "hardware/uart.h"

#include "uart.h"

// Constructed in this order before main: the hardware layer, the module on
// it, the driver on the module. None is ever freed.
PicoHal* hal = new PicoHal(spi0, 16, 19, 18, 500000);
SX1276 radio(new Module(hal, 17, 15, 13, 10));

void begin_radio() {
  radio.reset();
  int16_t state = radio.begin(434.0f, 125.0f, 9, 7, contract::radio::kSyncWordPrivate, 10, 8, 0);
  if (state != ERR_NONE) printf("Radio not initialized\n");
  // begin() re-initialised the console serial port through the hardware
  // layer's init(); the UARTs and their receive interrupts are set up again.
  // That resets UART0 too: the line above is let out first, or it is lost.
  uart_tx_wait_blocking(uart0);
  uart_setup();
}

const char* stateDecode(int16_t result) {
  for (const contract::radio::StatusName& s : contract::radio::kStatusNames)
    if (s.code == result) return s.text;
  return contract::radio::kStatusUnknown;
}
