// A LoRaWAN 1.0.x class A node over a transceiver: over-the-air activation,
// the persisted nonces and session records, uplinks with their two receive
// windows, downlinks, ADR and the device status. The protocol lives in
// LoRaWANMac (the session state and its rules); this class drives the
// transceiver for each frame and each receive window.
//
//   LoRaWANNode node(&radio, LoRaWANBands[region], subBand);
//   node.beginOTAA(joinEUI, devEUI, nullptr, appKey);
//   node.setBufferNonces(nonces);      // -1101, -1115, -1119 when refused
//   node.setBufferSession(session);    // -1101, -1115, -1120 when refused
//   node.activateOTAA();               // -1117 restored (no radio traffic), -1118 joined,
//                                      // -1116 no join accept, 0 already active
//   node.sendReceive(up, n, port, down, &len, false, &evUp, &evDown);  // 1/2 window, 0 none
//   memcpy(store, node.getBufferNonces(), 16); memcpy(store, node.getBufferSession(), 290);
//
// Decisions taken here:
//   - Receive windows: the node's clock is taken to be good to +-100 ppm
//     (kClockTolerancePpm, a crystal-driven timer) and the transceiver to need
//     1 ms at most from the call that starts a receive to listening
//     (kRxSetupUs). A window opens that margin plus the drift over its delay
//     early and listens until a preamble that starts that much late has had
//     kRxMinSymbols symbols to be detected: (2 * margin) / Tsymbol + 6
//     symbols, rounded up (at most 1023). At SF7/125 kHz that is 9 symbols
//     (9.2 ms) for RX1 one second after an uplink; at SF12/125 kHz 7 symbols
//     (229 ms). A frame whose preamble was found is received to its end.
//   - A transceiver that never raises its transmit-done flag (never started,
//     unpowered, absent: its registers read as zero) fails the frame with
//     RADIOLIB_ERR_TX_TIMEOUT once 1.5 times the time on air and 10 ms have
//     passed. A join request counts as sent as soon as it was handed to the
//     transceiver, so its DevNonce is never used twice.
//   - Output power: the session's EIRP, with a 0 dBi antenna, clamped to the
//     transceiver's 2..20 dBm.
//   - A network key given to beginOTAA is refused (RADIOLIB_ERR_INVALID_REVISION):
//     the node joins as LoRaWAN 1.0.x with the AppKey only. activateOTAA and
//     sendReceive on a node without identity give RADIOLIB_ERR_NETWORK_NOT_JOINED.
//   - A data rate no enabled channel allows (setDatarate, activateOTAA's
//     joinDr) gives RADIOLIB_ERR_UPLINK_UNAVAILABLE.
//   - Join: 255 is the band's join data rate (LoRaWANBand_t::joinDr; on a
//     fixed plan with 500 kHz channels every other request, by DevNonce, at
//     joinDr500 on one of them). A frame
//     in RX1 that is no valid join accept (or has a stale JoinNonce) does not
//     end the attempt: RX2 is still opened when its time has not passed.
//     RADIOLIB_ERR_JOIN_NONCE_INVALID when only stale accepts came, else
//     RADIOLIB_ERR_NO_JOIN_ACCEPT.
//   - Downlinks: a frame for another DevAddr counts as no downlink; one
//     dropped for its MIC, counter or form gives its code
//     (RADIOLIB_ERR_DOWNLINK_MALFORMED, RADIOLIB_ERR_N_FCNT_DOWN_INVALID) when
//     no window brought a valid one. RX2 is skipped when RX1 took one.
//   - Each uplink goes out once (the NbTrans the network sets is kept in the
//     session record but not repeated).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "LoRaWANBands.h"
#include "LoRaWANMac.h"
#include "LoRaWANRecords.h"
#include "PhysicalLayer.h"
#include "RadioLibStatus.h"

#define RADIOLIB_LORAWAN_DATA_RATE_UNUSED 0xFF
#define RADIOLIB_LORAWAN_UPLINK 0
#define RADIOLIB_LORAWAN_DOWNLINK 1

// What one frame was sent or received with.
struct LoRaWANEvent_t {
  uint8_t dir;      // RADIOLIB_LORAWAN_UPLINK or RADIOLIB_LORAWAN_DOWNLINK
  bool confirmed;   // a confirmed frame
  bool confirming;  // downlink: it acknowledges the confirmed uplink
  uint8_t datarate;
  float freq;     // MHz
  int16_t power;  // dBm the transceiver sent with (uplinks), 0 for downlinks
  uint32_t fCnt;  // 32-bit frame counter
  uint8_t fPort;  // 0: MAC commands only (or none)
  uint8_t nbTrans;
  bool multicast;
};

struct LoRaWANJoinEvent_t {
  bool newSession;  // false when a stored session was resumed
  uint16_t devNonce;
  uint32_t joinNonce;
};

class LoRaWANNode {
 public:
  static constexpr uint32_t kClockTolerancePpm = 100;
  static constexpr uint32_t kRxSetupUs = 1000;
  static constexpr uint32_t kRxMinSymbols = 6;

  // Bound to the transceiver and the band; no identity, not active.
  LoRaWANNode(PhysicalLayer* phy, const LoRaWANBand_t* band, uint8_t subBand = 0);

  // Identity and root key; clears the nonces and the session. 0, or
  // RADIOLIB_ERR_INVALID_REVISION with a network key (not taken).
  int16_t beginOTAA(uint64_t joinEUI, uint64_t devEUI, const uint8_t* nwkKey, const uint8_t* appKey);

  int16_t setBufferNonces(const uint8_t* persistentBuffer);
  // The nonces record, its fixed fields and signature brought up to date.
  uint8_t* getBufferNonces();
  void clearSession();
  int16_t setBufferSession(const uint8_t* persistentBuffer);
  // The session record, counters, masks, MAC queue and signature up to date.
  uint8_t* getBufferSession();

  int16_t activateOTAA(uint8_t joinDr = RADIOLIB_LORAWAN_DATA_RATE_UNUSED, LoRaWANJoinEvent_t* joinEvent = nullptr);
  bool isActivated() const { return m_s.active; }

  // One uplink of `lenUp` bytes on `fPort` (1..223), then the receive windows.
  // Returns the window (1, 2) that brought a downlink, 0 without one, or a
  // negative code. With a downlink, `dataDown` receives exactly the bytes its
  // application payload carries, at most RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD
  // (242), and `*lenDown` their number (0 for MAC commands only); without one
  // `*lenDown` is 0.
  int16_t sendReceive(const uint8_t* dataUp, size_t lenUp, uint8_t fPort, uint8_t* dataDown, size_t* lenDown,
                      bool isConfirmed = false, LoRaWANEvent_t* eventUp = nullptr, LoRaWANEvent_t* eventDown = nullptr);

  void setADR(bool enable = true) { m_s.adrEnabled = enable; }
  int16_t setDatarate(uint8_t drUp);
  // The DevStatusAns battery byte: 0 external power, 1..254 level, 255 unknown.
  void setDeviceStatus(uint8_t battLevel) { m_s.battery = battLevel; }

  // The session state (for inspection).
  const LoRaWANSession& session() const { return m_s; }

 private:
  struct Rx {
    size_t len = 0;
    int8_t snr = 0;
  };
  int16_t configure(uint32_t freqHz, uint8_t sf, uint16_t bwKHz, bool uplink, int8_t powerDbm);
  // Sends `len` bytes as configured; `*endUs` is the end of the transmission (hal micros).
  int16_t transmit(const uint8_t* frame, size_t len, uint32_t* endUs);
  // Listens in a window that opens `delayMs` after `endUs`; false with no
  // frame (or a window already past).
  bool listen(const LoRaWANRxWindow_t& w, uint32_t endUs, Rx* rx);
  uint32_t random();

  PhysicalLayer* m_phy;
  const LoRaWANBand_t* m_band;
  uint8_t m_subBand;
  LoRaWANSession m_s;
  bool m_begun = false;
  bool m_restorePending = false;
  uint32_t m_rng;
  bool m_stirred = false;  // the transceiver's noise taken into m_rng
  uint8_t m_nonces[RADIOLIB_LORAWAN_NONCES_BUF_SIZE] = {};
  uint8_t m_session[RADIOLIB_LORAWAN_SESSION_BUF_SIZE] = {};
  uint8_t m_frame[RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD] = {};
  uint8_t m_payload[RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD] = {};
};
