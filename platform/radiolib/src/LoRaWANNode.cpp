#include "LoRaWANNode.h"

#include <string.h>

#include "LoRaWANFrame.h"
#include "RadioLibHal.h"
#include "contract/radio.h"

namespace {

constexpr uint8_t kLoRaWANSyncWord = contract::radio::kSyncWordLoRaWAN;
constexpr uint8_t kCodingRate = 5;  // 4/5
constexpr size_t kPreamble = 8;
constexpr int8_t kPowerMin = 2, kPowerMax = 20;
constexpr uint32_t kMaxRxSymbols = 1023;
constexpr uint32_t kTxGuardUs = 10000;
constexpr uint32_t kPollStepUs = 1000;

// Symbol time in µs: 2^SF / BW, exact for the LoRaWAN bandwidths.
uint32_t symbolUs(uint8_t sf, uint16_t bwKHz) { return static_cast<uint32_t>((1000ul << sf) / bwKHz); }

uint32_t nowUs(RadioLibHal* hal) { return static_cast<uint32_t>(hal->micros()); }

// Blocks until the hal's microsecond counter reaches `t` (nothing when it has).
void sleepUntil(RadioLibHal* hal, uint32_t t) {
  int32_t d = static_cast<int32_t>(t - nowUs(hal));
  if (d > 0) hal->delayMicroseconds(static_cast<unsigned long>(d));
}

// Whether counter value `a` lies after `b` (wrap-safe within half the range).
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

LoRaWANNode::LoRaWANNode(PhysicalLayer* phy, const LoRaWANBand_t* band, uint8_t subBand)
    : m_phy(phy), m_band(band), m_subBand(subBand), m_rng(0x2545F491u) {
  static const uint8_t kNoKey[16] = {};
  LoRaWANMac::begin(&m_s, m_band, m_subBand, 0, 0, kNoKey);
}

int16_t LoRaWANNode::beginOTAA(uint64_t joinEUI, uint64_t devEUI, const uint8_t* nwkKey, const uint8_t* appKey) {
  static const uint8_t kNoKey[16] = {};
  m_restorePending = false;
  if (nwkKey != nullptr || appKey == nullptr) {
    LoRaWANMac::begin(&m_s, m_band, m_subBand, 0, 0, kNoKey);
    m_begun = false;
    return RADIOLIB_ERR_INVALID_REVISION;
  }
  // A sub-band beyond the plan's groups leaves every channel of the plan enabled.
  LoRaWANMac::begin(&m_s, m_band, m_subBand, joinEUI, devEUI, appKey);
  m_begun = true;
  m_rng ^= static_cast<uint32_t>(devEUI) ^ static_cast<uint32_t>(devEUI >> 32);
  return RADIOLIB_ERR_NONE;
}

int16_t LoRaWANNode::setBufferNonces(const uint8_t* persistentBuffer) {
  if (persistentBuffer == nullptr) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  return LoRaWANMac::importNonces(&m_s, persistentBuffer);
}

uint8_t* LoRaWANNode::getBufferNonces() {
  LoRaWANMac::exportNonces(&m_s, m_nonces);
  return m_nonces;
}

void LoRaWANNode::clearSession() {
  LoRaWANMac::clearSession(&m_s);
  m_restorePending = false;
}

int16_t LoRaWANNode::setBufferSession(const uint8_t* persistentBuffer) {
  if (persistentBuffer == nullptr) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  bool wasActive = m_s.active;
  int16_t st = LoRaWANMac::importSession(&m_s, persistentBuffer);
  if (st == RADIOLIB_ERR_NONE && !wasActive) m_restorePending = true;
  return st;
}

uint8_t* LoRaWANNode::getBufferSession() {
  LoRaWANMac::exportSession(&m_s, m_session);
  return m_session;
}

int16_t LoRaWANNode::setDatarate(uint8_t drUp) {
  return LoRaWANMac::setDatarate(&m_s, drUp) ? RADIOLIB_ERR_NONE : RADIOLIB_ERR_UPLINK_UNAVAILABLE;
}

uint32_t LoRaWANNode::random() {
  // xorshift32, stirred once, before the first transmission, with 32 bits of
  // the transceiver's noise: the draws depend neither on timing nor on the CPU.
  if (!m_stirred) {
    uint32_t noise = 0;
    for (int i = 0; i < 4; ++i) noise = noise << 8 | m_phy->randomByte();
    m_rng ^= noise;
    m_stirred = true;
  }
  if (m_rng == 0) m_rng = 0x2545F491u;
  m_rng ^= m_rng << 13;
  m_rng ^= m_rng >> 17;
  m_rng ^= m_rng << 5;
  return m_rng;
}

// ---- the transceiver ------------------------------------------------------------

int16_t LoRaWANNode::configure(uint32_t freqHz, uint8_t sf, uint16_t bwKHz, bool uplink, int8_t powerDbm) {
  int16_t st = m_phy->standby();
  if (st == RADIOLIB_ERR_NONE) st = m_phy->setFrequency(static_cast<float>(static_cast<double>(freqHz) / 1e6));
  if (st == RADIOLIB_ERR_NONE) {
    DataRate_t dr;
    dr.lora.spreadingFactor = sf;
    dr.lora.bandwidth = static_cast<float>(bwKHz);
    dr.lora.codingRate = kCodingRate;
    st = m_phy->setDataRate(dr);
  }
  if (st == RADIOLIB_ERR_NONE) st = m_phy->setSyncWord(kLoRaWANSyncWord);
  if (st == RADIOLIB_ERR_NONE) st = m_phy->setPreambleLength(kPreamble);
  // LoRaWAN: payload CRC on uplinks only; downlinks come with inverted IQ.
  if (st == RADIOLIB_ERR_NONE) st = m_phy->setCRC(uplink);
  if (st == RADIOLIB_ERR_NONE) st = m_phy->invertIQ(!uplink);
  if (st == RADIOLIB_ERR_NONE && uplink) {
    int8_t p = powerDbm < kPowerMin ? kPowerMin : powerDbm > kPowerMax ? kPowerMax : powerDbm;
    st = m_phy->setOutputPower(p);
  }
  return st;
}

int16_t LoRaWANNode::transmit(const uint8_t* frame, size_t len, uint32_t* endUs) {
  RadioLibHal* hal = m_phy->getMod()->hal;
  uint32_t toa = static_cast<uint32_t>(m_phy->getTimeOnAir(len));
  int16_t st = m_phy->startTransmit(frame, len);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint32_t t0 = nowUs(hal);
  uint32_t end = t0 + toa;
  sleepUntil(hal, end);
  // The transmit-done flag is due now; a transceiver that does not answer never raises it.
  uint32_t giveUp = end + toa / 2 + kTxGuardUs;
  bool done = m_phy->checkIrq(RADIOLIB_IRQ_TX_DONE) == 1;
  while (!done && !after(nowUs(hal), giveUp)) {
    hal->delayMicroseconds(kPollStepUs);
    done = m_phy->checkIrq(RADIOLIB_IRQ_TX_DONE) == 1;
    end = nowUs(hal);
  }
  m_phy->finishTransmit();
  if (!done) return RADIOLIB_ERR_TX_TIMEOUT;
  *endUs = end;
  return RADIOLIB_ERR_NONE;
}

bool LoRaWANNode::listen(const LoRaWANRxWindow_t& w, uint32_t endUs, Rx* rx) {
  RadioLibHal* hal = m_phy->getMod()->hal;
  if (w.sf == 0) return false;
  uint32_t delayUs = w.delayMs * 1000u;
  uint32_t margin =
      kRxSetupUs + static_cast<uint32_t>((static_cast<uint64_t>(delayUs) * kClockTolerancePpm + 999999u) / 1000000u);
  uint32_t nominal = endUs + delayUs;
  uint32_t open = nominal - margin;
  uint32_t tsym = symbolUs(w.sf, w.bwKHz);
  // Listening must reach past the latest preamble start by the symbols needed to detect it.
  uint32_t listenEnd = nominal + margin + kRxMinSymbols * tsym;
  if (configure(w.freq, w.sf, w.bwKHz, false, 0) != RADIOLIB_ERR_NONE) return false;
  if (after(nowUs(hal), nominal)) return false;  // the window has passed (a long frame in RX1)
  sleepUntil(hal, open);
  uint32_t start = nowUs(hal);
  uint32_t symbols = (listenEnd - start + tsym - 1) / tsym;
  if (symbols > kMaxRxSymbols) symbols = kMaxRxSymbols;
  if (m_phy->startReceive(symbols, RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, 0) != RADIOLIB_ERR_NONE)
    return false;
  // The transceiver ends the window itself: either a time-out or, once a
  // preamble was found, the packet. Sleep through the window, then through
  // the longest packet if one is coming in.
  sleepUntil(hal, start + symbols * tsym + kRxSetupUs);
  uint32_t giveUp =
      nowUs(hal) + static_cast<uint32_t>(m_phy->getTimeOnAir(RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD)) + kTxGuardUs;
  uint32_t step = tsym > kPollStepUs ? tsym : kPollStepUs;
  RadioLibIrqFlags_t doneFlags = RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_RX_DONE) | RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_TIMEOUT);
  RadioLibIrqFlags_t f = m_phy->getIrqFlags();
  while (!(f & doneFlags) && !after(nowUs(hal), giveUp)) {
    hal->delayMicroseconds(step);
    f = m_phy->getIrqFlags();
  }
  bool got = false;
  if (f & RADIOLIB_IRQ_FLAG(RADIOLIB_IRQ_RX_DONE)) {
    size_t n = m_phy->getPacketLength(true);
    int16_t st = m_phy->readData(m_frame, sizeof m_frame);
    if (st == RADIOLIB_ERR_NONE && n > 0 && n <= sizeof m_frame) {
      rx->len = n;
      float snr = m_phy->getSNR();
      rx->snr = static_cast<int8_t>(snr < -128.0f ? -128 : snr > 127.0f ? 127 : static_cast<int>(snr));
      got = true;
    }
  } else {
    m_phy->clearIrqFlags(doneFlags);
  }
  m_phy->standby();
  return got;
}

// ---- activation -----------------------------------------------------------------

int16_t LoRaWANNode::activateOTAA(uint8_t joinDr, LoRaWANJoinEvent_t* joinEvent) {
  if (!m_begun) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  if (m_s.active) {
    bool restored = m_restorePending;
    m_restorePending = false;
    if (joinEvent) *joinEvent = LoRaWANJoinEvent_t{false, m_s.devNonce, m_s.joinNonce};
    // A restored session needs no radio traffic at all.
    return restored ? RADIOLIB_LORAWAN_SESSION_RESTORED : RADIOLIB_ERR_NONE;
  }

  LoRaWANMac::startJoin(&m_s);
  LoRaWANTxInfo_t tx;
  if (!LoRaWANMac::joinChannel(&m_s, joinDr, random(), &tx)) return RADIOLIB_ERR_UPLINK_UNAVAILABLE;
  uint16_t devNonce = m_s.devNonce;
  uint8_t req[RADIOLIB_LORAWAN_JOIN_REQUEST_LEN];
  if (!LoRaWANFrame::buildJoinRequest(m_s.appKey, m_s.joinEUI, m_s.devEUI, devNonce, req)) return RADIOLIB_ERR_UNKNOWN;

  int16_t st = configure(tx.freq, tx.sf, tx.bwKHz, true, tx.powerDbm);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint32_t endUs = 0;
  // From here on the DevNonce counts as used, whether or not the frame made it out.
  LoRaWANMac::joinRequestSent(&m_s);
  st = transmit(req, sizeof req, &endUs);
  if (st != RADIOLIB_ERR_NONE) {
    m_phy->sleep();
    return st;
  }

  LoRaWANRxWindow_t rx1, rx2;
  LoRaWANMac::joinRxWindows(&m_s, tx, &rx1, &rx2);
  int16_t result = RADIOLIB_ERR_NO_JOIN_ACCEPT;
  const LoRaWANRxWindow_t* windows[2] = {&rx1, &rx2};
  for (const LoRaWANRxWindow_t* w : windows) {
    Rx rx;
    if (!listen(*w, endUs, &rx)) continue;
    LoRaWANJoinAccept_t ja;
    if (LoRaWANFrame::parseJoinAccept(m_s.appKey, m_frame, rx.len, &ja) != LoRaWANRxResult::Ok) continue;
    if (LoRaWANMac::acceptJoin(&m_s, ja, devNonce) == RADIOLIB_LORAWAN_NEW_SESSION) {
      result = RADIOLIB_LORAWAN_NEW_SESSION;
      if (joinEvent) *joinEvent = LoRaWANJoinEvent_t{true, devNonce, ja.joinNonce};
      break;
    }
    result = RADIOLIB_ERR_JOIN_NONCE_INVALID;
  }
  m_phy->sleep();
  return result;
}

// ---- uplink and downlink ----------------------------------------------------------

int16_t LoRaWANNode::sendReceive(const uint8_t* dataUp, size_t lenUp, uint8_t fPort, uint8_t* dataDown, size_t* lenDown,
                                 bool isConfirmed, LoRaWANEvent_t* eventUp, LoRaWANEvent_t* eventDown) {
  if (lenDown) *lenDown = 0;
  if (!m_begun || !m_s.active) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  if (dataUp == nullptr && lenUp > 0) return RADIOLIB_ERR_PACKET_TOO_LONG;
  LoRaWANTxInfo_t tx;
  int16_t st =
      LoRaWANMac::prepareUplink(&m_s, fPort, dataUp, lenUp, isConfirmed, random(), m_frame, sizeof m_frame, &tx);
  if (st != RADIOLIB_ERR_NONE) return st;

  st = configure(tx.freq, tx.sf, tx.bwKHz, true, tx.powerDbm);
  uint32_t endUs = 0;
  if (st == RADIOLIB_ERR_NONE) st = transmit(m_frame, tx.len, &endUs);
  if (st != RADIOLIB_ERR_NONE) {
    m_phy->sleep();
    return st;
  }
  if (eventUp) {
    int8_t p = tx.powerDbm < kPowerMin ? kPowerMin : tx.powerDbm > kPowerMax ? kPowerMax : tx.powerDbm;
    *eventUp = LoRaWANEvent_t{RADIOLIB_LORAWAN_UPLINK,
                              isConfirmed,
                              false,
                              tx.dr,
                              static_cast<float>(static_cast<double>(tx.freq) / 1e6),
                              p,
                              tx.fCnt,
                              fPort,
                              1,
                              false};
  }

  LoRaWANRxWindow_t rx1, rx2;
  LoRaWANMac::rxWindows(&m_s, tx, &rx1, &rx2);
  int16_t result = 0;
  uint8_t window = 0;
  const LoRaWANRxWindow_t* windows[2] = {&rx1, &rx2};
  for (const LoRaWANRxWindow_t* w : windows) {
    ++window;
    Rx rx;
    if (!listen(*w, endUs, &rx)) continue;
    LoRaWANDownlink_t dl;
    LoRaWANRxResult r = LoRaWANMac::processDownlink(&m_s, m_frame, rx.len, rx.snr, m_payload, sizeof m_payload, &dl);
    if (r == LoRaWANRxResult::AddressMismatch) continue;  // another device's downlink
    if (r != LoRaWANRxResult::Ok) {
      result = LoRaWANFrame::statusOf(r);
      continue;
    }
    if (dataDown && dl.payloadLen) memcpy(dataDown, m_payload, dl.payloadLen);
    if (lenDown) *lenDown = dl.payloadLen;
    if (eventDown) {
      *eventDown = LoRaWANEvent_t{RADIOLIB_LORAWAN_DOWNLINK,
                                  dl.confirmed,
                                  (dl.fCtrl & RADIOLIB_LORAWAN_FCTRL_ACK) != 0,
                                  w->dr,
                                  static_cast<float>(static_cast<double>(w->freq) / 1e6),
                                  0,
                                  dl.fCnt,
                                  static_cast<uint8_t>(dl.hasPort ? dl.fPort : 0),
                                  1,
                                  false};
    }
    result = window;
    break;
  }
  m_phy->sleep();
  return result;
}
