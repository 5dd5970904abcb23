// What the node's radio shares with the air and the network: the LoRa sync
// words, and the radio library's status codes with the names the console
// prints for them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace contract::radio {

inline constexpr uint8_t kSyncWordLoRaWAN = 0x34;  // public LoRaWAN networks
inline constexpr uint8_t kSyncWordPrivate = 0x12;  // the transceiver's reset value

// Status codes: 0 success, negative a failure or a LoRaWAN outcome; a send
// returns the number (1 or 2) of the receive window of a downlink.
inline constexpr int16_t kErrNone = 0;
inline constexpr int16_t kErrUnknown = -1;
inline constexpr int16_t kErrChipNotFound = -2;
inline constexpr int16_t kErrPacketTooLong = -4;
inline constexpr int16_t kErrTxTimeout = -5;
inline constexpr int16_t kErrRxTimeout = -6;
inline constexpr int16_t kErrCrcMismatch = -7;
inline constexpr int16_t kErrInvalidBandwidth = -8;
inline constexpr int16_t kErrInvalidSpreadingFactor = -9;
inline constexpr int16_t kErrInvalidCodingRate = -10;
inline constexpr int16_t kErrInvalidFrequency = -12;
inline constexpr int16_t kErrInvalidOutputPower = -13;
inline constexpr int16_t kErrInvalidPreambleLength = -18;
inline constexpr int16_t kErrInvalidGain = -19;
inline constexpr int16_t kErrNetworkNotJoined = -1101;
inline constexpr int16_t kErrDownlinkMalformed = -1102;
inline constexpr int16_t kErrInvalidRevision = -1103;
inline constexpr int16_t kErrInvalidPort = -1104;
inline constexpr int16_t kErrNoRxWindow = -1105;
inline constexpr int16_t kErrInvalidCid = -1107;
inline constexpr int16_t kErrUplinkUnavailable = -1108;
inline constexpr int16_t kErrCommandQueueFull = -1109;
inline constexpr int16_t kErrCommandQueueItemNotFound = -1110;
inline constexpr int16_t kErrJoinNonceInvalid = -1111;
inline constexpr int16_t kErrNFCntDownInvalid = -1112;
inline constexpr int16_t kErrAFCntDownInvalid = -1113;
inline constexpr int16_t kErrDwellTimeExceeded = -1114;
inline constexpr int16_t kErrChecksumMismatch = -1115;
inline constexpr int16_t kErrNoJoinAccept = -1116;
inline constexpr int16_t kSessionRestored = -1117;
inline constexpr int16_t kNewSession = -1118;
inline constexpr int16_t kErrNoncesDiscarded = -1119;
inline constexpr int16_t kErrSessionDiscarded = -1120;

struct StatusName {
  int16_t code;
  const char* text;
};

// The codes the console names; every other code gets one fallback text.
inline constexpr StatusName kStatusNames[] = {
    {kErrNone, "ERR_NONE"},
    {kErrChipNotFound, "ERR_CHIP_NOT_FOUND"},
    {kErrPacketTooLong, "ERR_PACKET_TOO_LONG"},
    {kErrRxTimeout, "ERR_RX_TIMEOUT"},
    {kErrCrcMismatch, "ERR_CRC_MISMATCH"},
    {kErrInvalidBandwidth, "ERR_INVALID_BANDWIDTH"},
    {kErrInvalidSpreadingFactor, "ERR_INVALID_SPREADING_FACTOR"},
    {kErrInvalidCodingRate, "ERR_INVALID_CODING_RATE"},
    {kErrInvalidFrequency, "ERR_INVALID_FREQUENCY"},
    {kErrInvalidOutputPower, "ERR_INVALID_OUTPUT_POWER"},
    {kErrNetworkNotJoined, "RADIOLIB_ERR_NETWORK_NOT_JOINED"},
    {kErrDownlinkMalformed, "RADIOLIB_ERR_DOWNLINK_MALFORMED"},
    {kErrInvalidRevision, "RADIOLIB_ERR_INVALID_REVISION"},
    {kErrInvalidPort, "RADIOLIB_ERR_INVALID_PORT"},
    {kErrNoRxWindow, "RADIOLIB_ERR_NO_RX_WINDOW"},
    {kErrInvalidCid, "RADIOLIB_ERR_INVALID_CID"},
    {kErrUplinkUnavailable, "RADIOLIB_ERR_UPLINK_UNAVAILABLE"},
    {kErrCommandQueueFull, "RADIOLIB_ERR_COMMAND_QUEUE_FULL"},
    {kErrCommandQueueItemNotFound, "RADIOLIB_ERR_COMMAND_QUEUE_ITEM_NOT_FOUND"},
    {kErrJoinNonceInvalid, "RADIOLIB_ERR_JOIN_NONCE_INVALID"},
    {kErrNFCntDownInvalid, "RADIOLIB_ERR_N_FCNT_DOWN_INVALID"},
    {kErrAFCntDownInvalid, "RADIOLIB_ERR_A_FCNT_DOWN_INVALID"},
    {kErrDwellTimeExceeded, "RADIOLIB_ERR_DWELL_TIME_EXCEEDED"},
    {kErrChecksumMismatch, "RADIOLIB_ERR_CHECKSUM_MISMATCH"},
    {kErrNoJoinAccept, "RADIOLIB_ERR_NO_JOIN_ACCEPT"},
    {kSessionRestored, "RADIOLIB_LORAWAN_SESSION_RESTORED"},
    {kNewSession, "RADIOLIB_LORAWAN_NEW_SESSION"},
    {kErrNoncesDiscarded, "RADIOLIB_ERR_NONCES_DISCARDED"},
    {kErrSessionDiscarded, "RADIOLIB_ERR_SESSION_DISCARDED"},
};

// The console's text for a code without a name: where the codes are listed
// (as long as the text it replaced, so that the console's timing stays).
inline constexpr char kStatusUnknown[] =
    "unknown status code, see all of the status codes our radio library lists in "
    "platform/radiolib/include/RadioLibStatus.h";

}  // namespace contract::radio
