// Status codes of the radio library's operations: 0 for success, negative
// for a failure or a LoRaWAN outcome. A send returns the number (1 or 2) of
// the receive window in which a downlink arrived. The library's names for
// them; their values are those of contract/radio.h, shared with the
// firmware's console names.
#pragma once

#include <stdint.h>

#include "contract/radio.h"

#define ERR_NONE (contract::radio::kErrNone)
#define ERR_UNKNOWN (contract::radio::kErrUnknown)
#define ERR_CHIP_NOT_FOUND (contract::radio::kErrChipNotFound)
#define ERR_PACKET_TOO_LONG (contract::radio::kErrPacketTooLong)
#define ERR_TX_TIMEOUT (contract::radio::kErrTxTimeout)
#define ERR_RX_TIMEOUT (contract::radio::kErrRxTimeout)
#define ERR_CRC_MISMATCH (contract::radio::kErrCrcMismatch)
#define ERR_INVALID_BANDWIDTH (contract::radio::kErrInvalidBandwidth)
#define ERR_INVALID_SPREADING_FACTOR (contract::radio::kErrInvalidSpreadingFactor)
#define ERR_INVALID_CODING_RATE (contract::radio::kErrInvalidCodingRate)
#define ERR_INVALID_FREQUENCY (contract::radio::kErrInvalidFrequency)
#define ERR_INVALID_OUTPUT_POWER (contract::radio::kErrInvalidOutputPower)
#define ERR_INVALID_PREAMBLE_LENGTH (contract::radio::kErrInvalidPreambleLength)
#define ERR_INVALID_GAIN (contract::radio::kErrInvalidGain)

// The same codes under the library's prefixed names.
#ifndef RADIOLIB_ERR_NONE
#define RADIOLIB_ERR_NONE ERR_NONE
#endif
#ifndef RADIOLIB_ERR_UNKNOWN
#define RADIOLIB_ERR_UNKNOWN ERR_UNKNOWN
#endif
#ifndef RADIOLIB_ERR_CHIP_NOT_FOUND
#define RADIOLIB_ERR_CHIP_NOT_FOUND ERR_CHIP_NOT_FOUND
#endif
#ifndef RADIOLIB_ERR_PACKET_TOO_LONG
#define RADIOLIB_ERR_PACKET_TOO_LONG ERR_PACKET_TOO_LONG
#endif
#ifndef RADIOLIB_ERR_TX_TIMEOUT
#define RADIOLIB_ERR_TX_TIMEOUT ERR_TX_TIMEOUT
#endif
#ifndef RADIOLIB_ERR_RX_TIMEOUT
#define RADIOLIB_ERR_RX_TIMEOUT ERR_RX_TIMEOUT
#endif
#ifndef RADIOLIB_ERR_CRC_MISMATCH
#define RADIOLIB_ERR_CRC_MISMATCH ERR_CRC_MISMATCH
#endif
#ifndef RADIOLIB_ERR_INVALID_BANDWIDTH
#define RADIOLIB_ERR_INVALID_BANDWIDTH ERR_INVALID_BANDWIDTH
#endif
#ifndef RADIOLIB_ERR_INVALID_SPREADING_FACTOR
#define RADIOLIB_ERR_INVALID_SPREADING_FACTOR ERR_INVALID_SPREADING_FACTOR
#endif
#ifndef RADIOLIB_ERR_INVALID_CODING_RATE
#define RADIOLIB_ERR_INVALID_CODING_RATE ERR_INVALID_CODING_RATE
#endif
#ifndef RADIOLIB_ERR_INVALID_FREQUENCY
#define RADIOLIB_ERR_INVALID_FREQUENCY ERR_INVALID_FREQUENCY
#endif
#ifndef RADIOLIB_ERR_INVALID_OUTPUT_POWER
#define RADIOLIB_ERR_INVALID_OUTPUT_POWER ERR_INVALID_OUTPUT_POWER
#endif
#ifndef RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH
#define RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH ERR_INVALID_PREAMBLE_LENGTH
#endif
#ifndef RADIOLIB_ERR_INVALID_GAIN
#define RADIOLIB_ERR_INVALID_GAIN ERR_INVALID_GAIN
#endif

// LoRaWAN outcomes.
#ifndef RADIOLIB_ERR_NETWORK_NOT_JOINED
#define RADIOLIB_ERR_NETWORK_NOT_JOINED (contract::radio::kErrNetworkNotJoined)
#endif
#ifndef RADIOLIB_ERR_DOWNLINK_MALFORMED
#define RADIOLIB_ERR_DOWNLINK_MALFORMED (contract::radio::kErrDownlinkMalformed)
#endif
#ifndef RADIOLIB_ERR_INVALID_REVISION
#define RADIOLIB_ERR_INVALID_REVISION (contract::radio::kErrInvalidRevision)
#endif
#ifndef RADIOLIB_ERR_INVALID_PORT
#define RADIOLIB_ERR_INVALID_PORT (contract::radio::kErrInvalidPort)
#endif
#ifndef RADIOLIB_ERR_NO_RX_WINDOW
#define RADIOLIB_ERR_NO_RX_WINDOW (contract::radio::kErrNoRxWindow)
#endif
#ifndef RADIOLIB_ERR_INVALID_CID
#define RADIOLIB_ERR_INVALID_CID (contract::radio::kErrInvalidCid)
#endif
#ifndef RADIOLIB_ERR_UPLINK_UNAVAILABLE
#define RADIOLIB_ERR_UPLINK_UNAVAILABLE (contract::radio::kErrUplinkUnavailable)
#endif
#ifndef RADIOLIB_ERR_COMMAND_QUEUE_FULL
#define RADIOLIB_ERR_COMMAND_QUEUE_FULL (contract::radio::kErrCommandQueueFull)
#endif
#ifndef RADIOLIB_ERR_COMMAND_QUEUE_ITEM_NOT_FOUND
#define RADIOLIB_ERR_COMMAND_QUEUE_ITEM_NOT_FOUND (contract::radio::kErrCommandQueueItemNotFound)
#endif
#ifndef RADIOLIB_ERR_JOIN_NONCE_INVALID
#define RADIOLIB_ERR_JOIN_NONCE_INVALID (contract::radio::kErrJoinNonceInvalid)
#endif
#ifndef RADIOLIB_ERR_N_FCNT_DOWN_INVALID
#define RADIOLIB_ERR_N_FCNT_DOWN_INVALID (contract::radio::kErrNFCntDownInvalid)
#endif
#ifndef RADIOLIB_ERR_A_FCNT_DOWN_INVALID
#define RADIOLIB_ERR_A_FCNT_DOWN_INVALID (contract::radio::kErrAFCntDownInvalid)
#endif
#ifndef RADIOLIB_ERR_DWELL_TIME_EXCEEDED
#define RADIOLIB_ERR_DWELL_TIME_EXCEEDED (contract::radio::kErrDwellTimeExceeded)
#endif
#ifndef RADIOLIB_ERR_CHECKSUM_MISMATCH
#define RADIOLIB_ERR_CHECKSUM_MISMATCH (contract::radio::kErrChecksumMismatch)
#endif
#ifndef RADIOLIB_ERR_NO_JOIN_ACCEPT
#define RADIOLIB_ERR_NO_JOIN_ACCEPT (contract::radio::kErrNoJoinAccept)
#endif
#ifndef RADIOLIB_LORAWAN_SESSION_RESTORED
#define RADIOLIB_LORAWAN_SESSION_RESTORED (contract::radio::kSessionRestored)
#endif
#ifndef RADIOLIB_LORAWAN_NEW_SESSION
#define RADIOLIB_LORAWAN_NEW_SESSION (contract::radio::kNewSession)
#endif
#ifndef RADIOLIB_ERR_NONCES_DISCARDED
#define RADIOLIB_ERR_NONCES_DISCARDED (contract::radio::kErrNoncesDiscarded)
#endif
#ifndef RADIOLIB_ERR_SESSION_DISCARDED
#define RADIOLIB_ERR_SESSION_DISCARDED (contract::radio::kErrSessionDiscarded)
#endif
