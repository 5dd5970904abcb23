// LoRaWAN 1.0.x class A MAC state of a node, over the band tables, without a radio.
//
// `LoRaWANSession` holds everything a node keeps: identity and root key, the
// nonces, the session keys and counters, channels and masks, data rate and
// power, RX parameters, ADR state and the MAC answer queue. The functions in
// `LoRaWANMac` move it through its life; the radio glue only transmits the
// frames they build, opens the windows they describe and hands back what it
// receives.
//
//   begin(s, band, subBand, joinEUI, devEUI, appKey)   identity; nonces cleared, not active
//   importNonces(s, rec16) / exportNonces(s, rec16)     the nonces record (checks in that order:
//                                                       active, all zero, signature, identity)
//   clearSession(s)                                     forget the session, join next time
//   importSession(s, rec290) / exportSession(s, rec290) the session record; import re-applies
//                                                       every stored MAC setting
//   Join:    startJoin(s); joinChannel(s, dr, rnd, &tx); buildJoinRequest(... s.devNonce ...);
//            joinRequestSent(s) once on the air; joinRxWindows(s, tx, &rx1, &rx2);
//            parseJoinAccept(...) then acceptJoin(s, ja, devNonceSent)
//   Uplink:  prepareUplink(s, port, data, len, confirmed, rnd, frame, cap, &tx), then
//            rxWindows(s, tx, &rx1, &rx2)
//   Downlink: processDownlink(s, frame, len, snr, payload, cap, &dl)
//
// Randomness comes from the caller (`rnd`), so channel choice is reproducible in tests.
// Status codes are the library's RADIOLIB_* values (RadioLibStatus.h).
// Left to the glue: sending each uplink `nbTrans` times (same frame), and the
// duty cycle (`dutyCycle` is kept and restored, not enforced here: the node
// sends one uplink per wake, minutes apart).
//
// Decisions taken here (and where):
//   - The session record carries an uplink channel entry for every defined
//     channel, the default ones included (exportSession); downlink entries only
//     for channels a DlChannelReq moved.
//   - "Default channels" for a fixed plan are those of the configured sub-band
//     (applyDefaults, ADR back-off).
//   - A LinkADRReq block is applied whole or not at all, each request answered
//     with the block's status; its data-rate bit is judged on the defined
//     channels of the block's final mask, also when that mask is refused
//     (processLinkAdrBlock).
//   - NewChannelReq, DlChannelReq on fixed plans and TxParamSetupReq on bands
//     without it are skipped without an answer; LinkCheckAns and DeviceTimeAns
//     are skipped; any other command id ends the parsing (processMacCommands).
//   - An answer that does not fit the 15-byte queue is dropped, the command is
//     still applied (queueAnswer). Every request of a downlink gets its own
//     answer (processDownlink).
//   - FOpts carry the sticky answers (RXParamSetupAns, RXTimingSetupAns,
//     DlChannelAns) first, then the others in the order queued, as far as
//     they fit beside the payload; the first that does not fit and those
//     after it wait for the next uplink (prepareUplink). A downlink ends the
//     repetition of the sticky answers that the uplink before it carried; a
//     sticky answer that found no room stays, first in line (processDownlink).
//   - A recorded JoinNonce of 0 counts as none: the next join accept may carry
//     any JoinNonce (acceptJoin).
//   - A stored downlink counter of 0 counts as "no downlink yet", so a frame
//     with counter 0 is taken once per power-up at most (processDownlink).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "LoRaWANBands.h"
#include "LoRaWANFrame.h"
#include "LoRaWANRecords.h"

#define RADIOLIB_LORAWAN_CID_LINK_CHECK 0x02
#define RADIOLIB_LORAWAN_CID_LINK_ADR 0x03
#define RADIOLIB_LORAWAN_CID_DUTY_CYCLE 0x04
#define RADIOLIB_LORAWAN_CID_RX_PARAM_SETUP 0x05
#define RADIOLIB_LORAWAN_CID_DEV_STATUS 0x06
#define RADIOLIB_LORAWAN_CID_NEW_CHANNEL 0x07
#define RADIOLIB_LORAWAN_CID_RX_TIMING_SETUP 0x08
#define RADIOLIB_LORAWAN_CID_TX_PARAM_SETUP 0x09
#define RADIOLIB_LORAWAN_CID_DL_CHANNEL 0x0A
#define RADIOLIB_LORAWAN_CID_DEVICE_TIME 0x0D

#define RADIOLIB_LORAWAN_ADR_PARAM_DEFAULT 0x65  // ADR_ACK_LIMIT 64, ADR_ACK_DELAY 32
#define RADIOLIB_LORAWAN_FCNT_NONE 0xFFFFFFFFu
#define RADIOLIB_LORAWAN_BATTERY_UNKNOWN 255

struct LoRaWANTxInfo_t {
  uint8_t channel;
  uint32_t freq;  // Hz
  uint8_t dr;
  uint8_t sf;
  uint16_t bwKHz;
  int8_t powerDbm;  // EIRP asked for by the session
  uint32_t fCnt;
  size_t len;  // frame length
  uint8_t fOptsLen;
  uint32_t timeOnAirUs;
};

struct LoRaWANRxWindow_t {
  uint32_t freq;  // Hz
  uint8_t dr;
  uint8_t sf;
  uint16_t bwKHz;
  uint32_t delayMs;  // from the end of the uplink's transmission
};

struct LoRaWANSession {
  const LoRaWANBand_t* band;
  uint8_t subBand;

  // Identity.
  uint64_t joinEUI;
  uint64_t devEUI;
  uint8_t appKey[16];
  uint16_t keyChecksum;

  // Nonces.
  uint16_t devNonce;         // carried by the next join request
  uint32_t joinNonce;        // of the last join accept taken
  bool joinNonceKnown;       // a nonces record was taken over (or a join accepted)
  bool noncesActive;         // the nonces record's active mark
  uint16_t noncesSignature;  // bytes 14..15 of the node's nonces record
  bool noncesCleared;        // the node's nonces record is all zero (begin, refused import)

  bool active;  // a session is in force

  // Session.
  uint8_t nwkSKey[16];
  uint8_t appSKey[16];
  uint32_t devAddr;
  uint32_t homeNetId;
  uint8_t revision;
  uint16_t sessionNoncesSignature;
  uint32_t fCntUp;  // carried by the next uplink
  uint32_t nFCntDown;
  bool nFCntDownValid;
  uint32_t aFCntDown;
  uint32_t adrFCnt;
  uint32_t confFCntUp;
  uint32_t confFCntDown;

  uint8_t dataRate;
  uint8_t txPowerIndex;
  uint8_t nbTrans;
  uint64_t mask0;                                                    // channels 0..63
  uint32_t mask64;                                                   // channels 64..95
  LoRaWANChannel_t channels[RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS];  // dynamic plans
  uint32_t dlFreq[RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS];            // 0 = the uplink frequency

  uint8_t dutyCycle;  // DutyCycleReq payload
  uint8_t rx1DrOffset;
  uint8_t rx2Dr;
  uint32_t rx2Freq;  // Hz
  uint8_t rxTiming;  // RXTimingSetupReq payload
  uint8_t txParam;   // TxParamSetupReq payload
  uint8_t adrParam;
  uint8_t rejoinParam;

  uint8_t macQueue[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE];  // answers to send; an uplink puts the sticky ones first
  uint8_t macQueueLen;
  uint8_t stickySent;  // bytes at the queue's head that the last uplink carried (not in the record)

  bool adrEnabled;
  uint8_t battery;  // DevStatusAns battery byte: 0 external, 1..254 level, 255 unknown
  int8_t lastSnr;   // of the last downlink taken, dB
};

namespace LoRaWANMac {

// False when the sub-band lies beyond the band's channel groups; the session
// then uses every channel of the plan.
bool begin(LoRaWANSession* s, const LoRaWANBand_t* band, uint8_t subBand, uint64_t joinEUI, uint64_t devEUI,
           const uint8_t appKey[16]);

int16_t importNonces(LoRaWANSession* s, const uint8_t rec[RADIOLIB_LORAWAN_NONCES_BUF_SIZE]);
void exportNonces(LoRaWANSession* s, uint8_t rec[RADIOLIB_LORAWAN_NONCES_BUF_SIZE]);
void clearSession(LoRaWANSession* s);
int16_t importSession(LoRaWANSession* s, const uint8_t rec[RADIOLIB_LORAWAN_SESSION_BUF_SIZE]);
void exportSession(const LoRaWANSession* s, uint8_t rec[RADIOLIB_LORAWAN_SESSION_BUF_SIZE]);

// The session's MAC settings back to the band's defaults (keys and counters cleared).
void applyDefaults(LoRaWANSession* s);

void startJoin(LoRaWANSession* s);
// Join request channel at `dr` (255: the band's join DR); false if none allows it.
bool joinChannel(const LoRaWANSession* s, uint8_t dr, uint32_t rnd, LoRaWANTxInfo_t* tx);
void joinRequestSent(LoRaWANSession* s);
void joinRxWindows(const LoRaWANSession* s, const LoRaWANTxInfo_t& tx, LoRaWANRxWindow_t* rx1, LoRaWANRxWindow_t* rx2);
// RADIOLIB_LORAWAN_NEW_SESSION, or RADIOLIB_ERR_JOIN_NONCE_INVALID (nothing changed).
int16_t acceptJoin(LoRaWANSession* s, const LoRaWANJoinAccept_t& ja, uint16_t devNonceSent);

// 0 when the payload of `len` bytes fits at `dr` with `fOptsLen` bytes of MAC
// answers; RADIOLIB_ERR_DWELL_TIME_EXCEEDED when the uplink dwell limit is in
// force and the frame's time on air exceeds it; RADIOLIB_ERR_PACKET_TOO_LONG
// when it exceeds the data rate's maximum payload.
int16_t checkPayload(const LoRaWANSession* s, uint8_t dr, size_t len, uint8_t fOptsLen);

// Builds the next uplink. On success returns 0, FCntUp has advanced, the sent
// answers left the queue (sticky ones stay, at its head, until a downlink),
// and `tx` says how to send it. On failure nothing is changed.
int16_t prepareUplink(LoRaWANSession* s, uint8_t port, const uint8_t* data, size_t len, bool confirmed, uint32_t rnd,
                      uint8_t* frame, size_t cap, LoRaWANTxInfo_t* tx);
void rxWindows(const LoRaWANSession* s, const LoRaWANTxInfo_t& tx, LoRaWANRxWindow_t* rx1, LoRaWANRxWindow_t* rx2);

// Verifies and takes a downlink; on Ok the counters, ADR state and MAC
// settings are updated and `payload` holds the application data (port > 0).
// Anything else leaves the session untouched.
LoRaWANRxResult processDownlink(LoRaWANSession* s, const uint8_t* frame, size_t len, int8_t snr, uint8_t* payload,
                                size_t cap, LoRaWANDownlink_t* dl);

// Network MAC commands (FOpts or port 0 payload); answers go to the queue.
void processMacCommands(LoRaWANSession* s, const uint8_t* cmds, size_t len);
int16_t queueAnswer(LoRaWANSession* s, uint8_t cid, const uint8_t* payload, uint8_t len);

bool setDatarate(LoRaWANSession* s, uint8_t dr);
int8_t txPowerDbm(const LoRaWANSession* s);
bool uplinkDwell(const LoRaWANSession* s);
bool downlinkDwell(const LoRaWANSession* s);
uint16_t availableChannels(const LoRaWANSession* s);
bool channelEnabled(const LoRaWANSession* s, uint8_t ch);
// Lowest data rate not below the band's minimum that carries `len` bytes with no MAC answers.
uint8_t lowestFittingDr(const LoRaWANSession* s, size_t len, uint8_t from);

}  // namespace LoRaWANMac
