#include "radio.h"

#include <stdio.h>

#include "hardware/uart.h"

#include "uart.h"

// Constructed in this order before main: the hardware layer, the module on
// it, the driver on the module. None is ever freed.
PicoHal* hal = new PicoHal(spi0, 16, 19, 18, 500000);
SX1276 radio(new Module(hal, 17, 15, 13, 10));

void begin_radio() {
  radio.reset();
  int16_t state = radio.begin(434.0f, 125.0f, 9, 7, 0x12, 10, 8, 0);
  if (state != ERR_NONE) printf("Radio not initialized\n");
  // begin() re-initialised the console serial port through the hardware
  // layer's init(); the UARTs and their receive interrupts are set up again.
  // That resets UART0 too: the line above is let out first, or it is lost.
  uart_tx_wait_blocking(uart0);
  uart_setup();
}

namespace {
struct StateName {
  int16_t code;
  const char* text;
};

constexpr StateName kStateNames[] = {
    {0, "ERR_NONE"},
    {-2, "ERR_CHIP_NOT_FOUND"},
    {-4, "ERR_PACKET_TOO_LONG"},
    {-6, "ERR_RX_TIMEOUT"},
    {-7, "ERR_CRC_MISMATCH"},
    {-8, "ERR_INVALID_BANDWIDTH"},
    {-9, "ERR_INVALID_SPREADING_FACTOR"},
    {-10, "ERR_INVALID_CODING_RATE"},
    {-12, "ERR_INVALID_FREQUENCY"},
    {-13, "ERR_INVALID_OUTPUT_POWER"},
    {-1101, "RADIOLIB_ERR_NETWORK_NOT_JOINED"},
    {-1102, "RADIOLIB_ERR_DOWNLINK_MALFORMED"},
    {-1103, "RADIOLIB_ERR_INVALID_REVISION"},
    {-1104, "RADIOLIB_ERR_INVALID_PORT"},
    {-1105, "RADIOLIB_ERR_NO_RX_WINDOW"},
    {-1107, "RADIOLIB_ERR_INVALID_CID"},
    {-1108, "RADIOLIB_ERR_UPLINK_UNAVAILABLE"},
    {-1109, "RADIOLIB_ERR_COMMAND_QUEUE_FULL"},
    {-1110, "RADIOLIB_ERR_COMMAND_QUEUE_ITEM_NOT_FOUND"},
    {-1111, "RADIOLIB_ERR_JOIN_NONCE_INVALID"},
    {-1112, "RADIOLIB_ERR_N_FCNT_DOWN_INVALID"},
    {-1113, "RADIOLIB_ERR_A_FCNT_DOWN_INVALID"},
    {-1114, "RADIOLIB_ERR_DWELL_TIME_EXCEEDED"},
    {-1115, "RADIOLIB_ERR_CHECKSUM_MISMATCH"},
    {-1116, "RADIOLIB_ERR_NO_JOIN_ACCEPT"},
    {-1117, "RADIOLIB_LORAWAN_SESSION_RESTORED"},
    {-1118, "RADIOLIB_LORAWAN_NEW_SESSION"},
    {-1119, "RADIOLIB_ERR_NONCES_DISCARDED"},
    {-1120, "RADIOLIB_ERR_SESSION_DISCARDED"},
};
}  // namespace

// The wording of the text for a code without a name is ours.
const char kStateUnknown[] =
    "unknown status code, see the RadioLib status code list at "
    "https://jgromes.github.io/RadioLib/group__status__codes.html";

const char* stateDecode(int16_t result) {
  for (const StateName& s : kStateNames)
    if (s.code == result) return s.text;
  return kStateUnknown;
}
