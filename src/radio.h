// The transceiver of the board: its hardware layer, the driver, start-up,
// and the console names of the radio library's status codes.
#pragma once

#include <stdint.h>

#include "RadioLib.h"
#include "libs/radiolib/PicoHal.h"

// SPI controller 0 at 500 kHz, MISO 16, MOSI 19, SCK 18.
extern PicoHal* hal;
// The SX1276 with chip select 17, DIO0 15, reset 13, DIO1 10.
extern SX1276 radio;

// Resets and starts the transceiver ("Radio not initialized" when it does
// not start), then sets the console UARTs up again.
void begin_radio();

// The name of a status code, or a pointer to the list of codes for one
// without a name. Constant text: nothing to free.
const char* stateDecode(int16_t result);
