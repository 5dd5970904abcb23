// LoRaWAN 1.0.x frames: build the node's frames, parse and verify the network's.
//
//   buildJoinRequest(appKey, joinEUI, devEUI, devNonce, out)   23 bytes with MIC
//   parseJoinAccept(appKey, frame, len, &ja)                   decrypt, check MIC, split fields
//   buildUplink(nwkSKey, appSKey, params, out, cap)            data frame with MIC; 0 when it cannot
//   parseDownlink(keys, devAddr, minFCnt, frame, len, ...)     verify and decrypt a data downlink
//
// Parsers return a `LoRaWANRxResult`; nothing a parser is given is changed
// unless it returns Ok. `statusOf` turns a result into the library's status code.
// A downlink's 32-bit counter is rebuilt from its 16 low bits as the smallest
// value not below `minFCnt` (the last counter + 1, or 0 before any downlink);
// a frame whose MIC fits an older counter instead is a replay.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "LoRaWANCrypto.h"
#include "RadioLibStatus.h"

#define RADIOLIB_LORAWAN_MHDR_JOIN_REQUEST 0x00
#define RADIOLIB_LORAWAN_MHDR_JOIN_ACCEPT 0x20
#define RADIOLIB_LORAWAN_MHDR_UNCONF_UP 0x40
#define RADIOLIB_LORAWAN_MHDR_UNCONF_DOWN 0x60
#define RADIOLIB_LORAWAN_MHDR_CONF_UP 0x80
#define RADIOLIB_LORAWAN_MHDR_CONF_DOWN 0xA0

#define RADIOLIB_LORAWAN_FCTRL_ADR 0x80
#define RADIOLIB_LORAWAN_FCTRL_ADR_ACK_REQ 0x40
#define RADIOLIB_LORAWAN_FCTRL_ACK 0x20
#define RADIOLIB_LORAWAN_FCTRL_FPENDING 0x10  // downlinks; class B bit on uplinks

#define RADIOLIB_LORAWAN_JOIN_REQUEST_LEN 23
#define RADIOLIB_LORAWAN_FHDR_MIN_LEN 7     // DevAddr, FCtrl, FCnt
#define RADIOLIB_LORAWAN_FRAME_OVERHEAD 12  // MHDR, FHDR without FOpts, MIC
#define RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD 255
#define RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD 242  // 250-byte MACPayload less FHDR and FPort
#define RADIOLIB_LORAWAN_FOPTS_MAX 15

enum class LoRaWANRxResult : uint8_t {
  Ok,
  Malformed,        // length, type, major version or field layout wrong
  AddressMismatch,  // not for this DevAddr
  MicMismatch,      // forged, corrupted, or under other keys
  CounterReplay,    // MIC fits a counter that was already taken
  CounterExhausted  // the 32-bit counter would pass its end
};

struct LoRaWANJoinAccept_t {
  uint32_t joinNonce;  // 24 bits
  uint32_t netId;      // 24 bits
  uint32_t devAddr;
  uint8_t dlSettings;  // RX1 DR offset bits 6..4, RX2 DR bits 3..0
  uint8_t rxDelay;     // low nibble, 0 = 1 s
  bool hasCfList;
  uint8_t cfList[16];  // last byte is the CFList type
};

struct LoRaWANUplink_t {
  uint32_t devAddr;
  uint32_t fCnt;  // 32 bits; the low 16 go into the frame
  bool confirmed;
  uint8_t fCtrlFlags;  // RADIOLIB_LORAWAN_FCTRL_ADR / _ADR_ACK_REQ / _ACK
  const uint8_t* fOpts;
  uint8_t fOptsLen;  // at most 15
  bool hasPort;      // false: no FPort and no FRMPayload
  uint8_t fPort;     // 1..223 for application data
  const uint8_t* payload;
  size_t payloadLen;
};

struct LoRaWANDownlink_t {
  bool confirmed;
  uint32_t fCnt;  // rebuilt 32-bit counter
  uint8_t fCtrl;
  uint8_t fOptsLen;
  uint8_t fOpts[RADIOLIB_LORAWAN_FOPTS_MAX];
  bool hasPort;
  uint8_t fPort;
  size_t payloadLen;  // decrypted FRMPayload bytes written to the caller's buffer
};

namespace LoRaWANFrame {

int16_t statusOf(LoRaWANRxResult r);

bool buildJoinRequest(const uint8_t appKey[16], uint64_t joinEUI, uint64_t devEUI, uint16_t devNonce,
                      uint8_t out[RADIOLIB_LORAWAN_JOIN_REQUEST_LEN]);

LoRaWANRxResult parseJoinAccept(const uint8_t appKey[16], const uint8_t* frame, size_t len, LoRaWANJoinAccept_t* out);

// Length of the frame written to `out` (cap bytes), or 0 if it does not fit
// or the parameters are invalid.
size_t buildUplink(const uint8_t nwkSKey[16], const uint8_t appSKey[16], const LoRaWANUplink_t& up, uint8_t* out,
                   size_t cap);

// `payload` (cap bytes) receives the decrypted FRMPayload: with AppSKey, or
// with NwkSKey on port 0. A payload larger than `cap` is Malformed.
LoRaWANRxResult parseDownlink(const uint8_t nwkSKey[16], const uint8_t appSKey[16], uint32_t devAddr, uint64_t minFCnt,
                              const uint8_t* frame, size_t len, LoRaWANDownlink_t* out, uint8_t* payload, size_t cap);

}  // namespace LoRaWANFrame
