#include "LoRaWANMac.h"

#include <string.h>

using LoRaWANRecords::checkSum16;
using LoRaWANRecords::get16;
using LoRaWANRecords::get24;
using LoRaWANRecords::get32;
using LoRaWANRecords::put16;
using LoRaWANRecords::put24;
using LoRaWANRecords::put32;
using LoRaWANRecords::put64;

namespace LoRaWANMac {

namespace {

constexpr uint8_t kNumDyn = RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS;

bool isFixed(const LoRaWANSession* s) { return s->band->planType == RADIOLIB_LORAWAN_PLAN_FIXED; }

bool maskBit(uint64_t m0, uint32_t m64, unsigned ch) {
  return ch < 64 ? ((m0 >> ch) & 1u) != 0 : ch < 96 && ((m64 >> (ch - 64)) & 1u) != 0;
}

void setMaskBit(uint64_t* m0, uint32_t* m64, unsigned ch, bool on) {
  if (ch < 64) {
    uint64_t b = uint64_t{1} << ch;
    *m0 = on ? (*m0 | b) : (*m0 & ~b);
  } else if (ch < 96) {
    uint32_t b = uint32_t{1} << (ch - 64);
    *m64 = on ? (*m64 | b) : (*m64 & ~b);
  }
}

// The channel's definition; false when the plan has no such channel.
bool channelDef(const LoRaWANSession* s, unsigned ch, LoRaWANChannel_t* out) {
  if (isFixed(s)) return ch < 256 && LoRaWANBandInfo::fixedChannel(s->band, static_cast<uint8_t>(ch), out);
  if (ch >= kNumDyn || s->channels[ch].freq == 0) return false;
  *out = s->channels[ch];
  return true;
}

bool maskAllows(const LoRaWANSession* s, uint64_t m0, uint32_t m64, uint8_t dr) {
  unsigned n = LoRaWANBandInfo::numChannels(s->band);
  for (unsigned ch = 0; ch < n; ++ch) {
    LoRaWANChannel_t c;
    if (maskBit(m0, m64, ch) && channelDef(s, ch, &c) && dr >= c.drMin && dr <= c.drMax) return true;
  }
  return false;
}

bool maskAny(const LoRaWANSession* s, uint64_t m0, uint32_t m64) {
  unsigned n = LoRaWANBandInfo::numChannels(s->band);
  for (unsigned ch = 0; ch < n; ++ch) {
    LoRaWANChannel_t c;
    if (maskBit(m0, m64, ch) && channelDef(s, ch, &c)) return true;
  }
  return false;
}

void defaultMask(const LoRaWANSession* s, uint64_t* m0, uint32_t* m64) {
  if (!LoRaWANBandInfo::subBandMask(s->band, s->subBand, m0, m64)) LoRaWANBandInfo::subBandMask(s->band, 0, m0, m64);
}

// The default channels switched on again, the others left as they are.
void addDefaultChannels(const LoRaWANSession* s, uint64_t* m0, uint32_t* m64) {
  uint64_t d0 = 0;
  uint32_t d64 = 0;
  defaultMask(s, &d0, &d64);
  *m0 |= d0;
  *m64 |= d64;
}

uint8_t rxDelaySeconds(const LoRaWANSession* s) {
  uint8_t d = s->rxTiming & 0x0F;
  return d == 0 ? 1 : d;
}

// Total length (CID included) of an answer the node sends, by CID; 0 = unknown.
uint8_t answerLen(uint8_t cid) {
  switch (cid) {
    case RADIOLIB_LORAWAN_CID_LINK_CHECK:
    case RADIOLIB_LORAWAN_CID_DUTY_CYCLE:
    case RADIOLIB_LORAWAN_CID_RX_TIMING_SETUP:
    case RADIOLIB_LORAWAN_CID_TX_PARAM_SETUP:
    case RADIOLIB_LORAWAN_CID_DEVICE_TIME:
      return 1;
    case RADIOLIB_LORAWAN_CID_LINK_ADR:
    case RADIOLIB_LORAWAN_CID_RX_PARAM_SETUP:
    case RADIOLIB_LORAWAN_CID_NEW_CHANNEL:
    case RADIOLIB_LORAWAN_CID_DL_CHANNEL:
      return 2;
    case RADIOLIB_LORAWAN_CID_DEV_STATUS:
      return 3;
    default:
      return 0;
  }
}

// Payload length of a command from the network, by CID; -1 = unknown.
int requestLen(uint8_t cid) {
  switch (cid) {
    case RADIOLIB_LORAWAN_CID_LINK_CHECK:
      return 2;
    case RADIOLIB_LORAWAN_CID_LINK_ADR:
    case RADIOLIB_LORAWAN_CID_RX_PARAM_SETUP:
    case RADIOLIB_LORAWAN_CID_DL_CHANNEL:
      return 4;
    case RADIOLIB_LORAWAN_CID_DUTY_CYCLE:
    case RADIOLIB_LORAWAN_CID_RX_TIMING_SETUP:
    case RADIOLIB_LORAWAN_CID_TX_PARAM_SETUP:
      return 1;
    case RADIOLIB_LORAWAN_CID_DEV_STATUS:
      return 0;
    case RADIOLIB_LORAWAN_CID_NEW_CHANNEL:
    case RADIOLIB_LORAWAN_CID_DEVICE_TIME:
      return 5;
    default:
      return -1;
  }
}

// Answers repeated in every uplink until a downlink arrives.
bool isSticky(uint8_t cid) {
  return cid == RADIOLIB_LORAWAN_CID_RX_PARAM_SETUP || cid == RADIOLIB_LORAWAN_CID_RX_TIMING_SETUP ||
         cid == RADIOLIB_LORAWAN_CID_DL_CHANNEL;
}

// Removes from the queue the answers for which keep(cid, index) is false.
// An entry that cannot be split off ends the queue.
template <typename Keep>
void filterQueue(LoRaWANSession* s, Keep keep) {
  uint8_t out[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE];
  uint8_t n = 0;
  for (uint8_t i = 0; i < s->macQueueLen;) {
    uint8_t l = answerLen(s->macQueue[i]);
    if (l == 0 || i + l > s->macQueueLen) break;
    if (keep(s->macQueue[i], i)) {
      memcpy(out + n, s->macQueue + i, l);
      n = static_cast<uint8_t>(n + l);
    }
    i = static_cast<uint8_t>(i + l);
  }
  memcpy(s->macQueue, out, n);
  s->macQueueLen = n;
}

bool rx1DrOffsetValid(const LoRaWANSession* s, uint8_t off) { return off < s->band->numRx1Offsets; }
bool rx2DrValid(const LoRaWANSession* s, uint8_t dr) {
  return dr >= s->band->dlDrMin && dr <= s->band->dlDrMax && s->band->dataRates[dr].sf != 0;
}

// Channel definition as NewChannelReq carries it; returns the answer's status bits.
uint8_t applyNewChannel(LoRaWANSession* s, uint8_t idx, uint32_t freq, uint8_t drRange, bool restoring) {
  if (isFixed(s) || idx >= kNumDyn) return 0;
  bool isDefault = idx < s->band->numDefaultChannels;
  uint8_t drMin = drRange & 0x0F, drMax = drRange >> 4;
  bool freqOk, drOk;
  if (freq == 0) {
    freqOk = !isDefault;
    drOk = !isDefault;
  } else {
    freqOk = freq >= s->band->freqMin && freq <= s->band->freqMax && (!isDefault || restoring);
    drOk = drMin <= drMax && drMin >= s->band->ulDrMin && drMax <= s->band->ulDrMax && (!isDefault || restoring);
  }
  if (!freqOk || !drOk) return static_cast<uint8_t>((freqOk ? 1 : 0) | (drOk ? 2 : 0));
  bool wasDefined = s->channels[idx].freq != 0;
  s->channels[idx] = {freq, drMin, drMax};
  s->dlFreq[idx] = 0;
  if (freq == 0)
    setMaskBit(&s->mask0, &s->mask64, idx, false);
  else if (!wasDefined && !restoring)
    setMaskBit(&s->mask0, &s->mask64, idx, true);
  return 0x03;
}

uint8_t applyDlChannel(LoRaWANSession* s, uint8_t idx, uint32_t freq) {
  if (isFixed(s) || idx >= kNumDyn) return 0;
  bool freqOk = LoRaWANBandInfo::downlinkFreqValid(s->band, freq);
  bool ulOk = s->channels[idx].freq != 0;
  if (freqOk && ulOk) s->dlFreq[idx] = freq;
  return static_cast<uint8_t>((freqOk ? 1 : 0) | (ulOk ? 2 : 0));
}

uint8_t applyRxParam(LoRaWANSession* s, uint8_t dlSettings, uint32_t freq) {
  uint8_t off = (dlSettings >> 4) & 0x07, dr = dlSettings & 0x0F;
  bool chOk = LoRaWANBandInfo::downlinkFreqValid(s->band, freq);
  bool drOk = rx2DrValid(s, dr);
  bool offOk = rx1DrOffsetValid(s, off);
  if (chOk && drOk && offOk) {
    s->rx1DrOffset = off;
    s->rx2Dr = dr;
    s->rx2Freq = freq;
  }
  return static_cast<uint8_t>((chOk ? 1 : 0) | (drOk ? 2 : 0) | (offOk ? 4 : 0));
}

// Applies one ChMaskCntl/ChMask pair to the working mask; false when the
// control or the mask is not valid for the plan.
bool applyChMask(const LoRaWANSession* s, uint8_t cntl, uint16_t chMask, uint64_t* m0, uint32_t* m64) {
  const LoRaWANBand_t* b = s->band;
  if (!isFixed(s)) {
    if (cntl == 6) {
      for (unsigned ch = 0; ch < kNumDyn; ++ch) setMaskBit(m0, m64, ch, s->channels[ch].freq != 0);
      return true;
    }
    if (cntl != 0) return false;
    for (unsigned ch = 0; ch < kNumDyn; ++ch) {
      bool on = (chMask >> ch) & 1u;
      if (on && s->channels[ch].freq == 0) return false;
      setMaskBit(m0, m64, ch, on);
    }
    return true;
  }
  unsigned n125 = b->ul125.count, n500 = b->ul500.count;
  unsigned blocks125 = (n125 + 15) / 16;
  if (n500 == 0) {
    if (cntl < blocks125) {
      for (unsigned i = 0; i < 16 && cntl * 16 + i < n125; ++i) setMaskBit(m0, m64, cntl * 16 + i, (chMask >> i) & 1u);
      return true;
    }
    if (cntl == 6) {
      for (unsigned ch = 0; ch < n125; ++ch) setMaskBit(m0, m64, ch, true);
      return true;
    }
    return false;
  }
  auto set500 = [&](uint16_t bits) {
    for (unsigned i = 0; i < n500; ++i) setMaskBit(m0, m64, n125 + i, (bits >> i) & 1u);
  };
  if (cntl < n125 / 16) {
    for (unsigned i = 0; i < 16; ++i) setMaskBit(m0, m64, cntl * 16 + i, (chMask >> i) & 1u);
    return true;
  }
  switch (cntl) {
    case 4:
      set500(chMask);
      return true;
    case 5:  // each bit a bank of eight 125 kHz channels and its 500 kHz channel
      for (unsigned bank = 0; bank < 8 && bank < n500; ++bank) {
        bool on = (chMask >> bank) & 1u;
        for (unsigned i = 0; i < 8; ++i) setMaskBit(m0, m64, bank * 8 + i, on);
        setMaskBit(m0, m64, n125 + bank, on);
      }
      return true;
    case 6:
    case 7:
      for (unsigned ch = 0; ch < n125; ++ch) setMaskBit(m0, m64, ch, cntl == 6);
      set500(chMask);
      return true;
    default:
      return false;
  }
}

// A block of `count` consecutive LinkADRReq payloads (4 bytes each).
void processLinkAdrBlock(LoRaWANSession* s, const uint8_t* p, unsigned count) {
  uint64_t m0 = s->mask0;
  uint32_t m64 = s->mask64;
  bool maskOk = true;
  for (unsigned k = 0; k < count; ++k) {
    const uint8_t* c = p + 4 * k;
    if (!applyChMask(s, (c[3] >> 4) & 0x07, get16(c + 1), &m0, &m64)) maskOk = false;
  }
  if (!maskAny(s, m0, m64)) maskOk = false;
  // Data rate, power and NbTrans come from the last request of the block; 0xF keeps the current value.
  const uint8_t* last = p + 4 * (count - 1);
  uint8_t dr = last[0] >> 4, pw = last[0] & 0x0F, nb = last[3] & 0x0F;
  if (dr == 0x0F) dr = s->dataRate;
  if (pw == 0x0F) pw = s->txPowerIndex;
  bool drOk = LoRaWANBandInfo::uplinkDrUsable(s->band, dr) && maskAllows(s, m0, m64, dr);
  bool pwOk = pw <= s->band->powerMaxIndex;
  uint8_t status = static_cast<uint8_t>((maskOk ? 1 : 0) | (drOk ? 2 : 0) | (pwOk ? 4 : 0));
  if (status == 0x07) {
    s->mask0 = m0;
    s->mask64 = m64;
    s->dataRate = dr;
    s->txPowerIndex = pw;
    if (nb != 0) s->nbTrans = nb;
  }
  for (unsigned k = 0; k < count; ++k) queueAnswer(s, RADIOLIB_LORAWAN_CID_LINK_ADR, &status, 1);
}

uint8_t marginByte(int8_t snr) {
  int v = snr < -32 ? -32 : snr > 31 ? 31 : snr;
  return static_cast<uint8_t>(v & 0x3F);
}

}  // namespace

// ---- identity, records ------------------------------------------------------

bool begin(LoRaWANSession* s, const LoRaWANBand_t* band, uint8_t subBand, uint64_t joinEUI, uint64_t devEUI,
           const uint8_t appKey[16]) {
  memset(s, 0, sizeof *s);
  s->band = band;
  s->subBand = subBand;
  s->joinEUI = joinEUI;
  s->devEUI = devEUI;
  memcpy(s->appKey, appKey, 16);
  uint8_t id[32];
  put64(id, joinEUI);
  put64(id + 8, devEUI);
  memcpy(id + 16, appKey, 16);
  s->keyChecksum = checkSum16(id, sizeof id);
  s->noncesCleared = true;
  s->adrEnabled = true;
  s->battery = RADIOLIB_LORAWAN_BATTERY_UNKNOWN;
  applyDefaults(s);
  uint64_t m0;
  uint32_t m64;
  return LoRaWANBandInfo::subBandMask(band, subBand, &m0, &m64);
}

int16_t importNonces(LoRaWANSession* s, const uint8_t rec[RADIOLIB_LORAWAN_NONCES_BUF_SIZE]) {
  if (s->active) return RADIOLIB_ERR_NONE;
  bool allZero = true;
  for (int i = 0; i < RADIOLIB_LORAWAN_NONCES_BUF_SIZE; ++i) allZero = allZero && rec[i] == 0;
  if (allZero) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  if (!LoRaWANRecords::nonces_signature_ok(rec)) return RADIOLIB_ERR_CHECKSUM_MISMATCH;
  if (get16(rec + RADIOLIB_LORAWAN_NONCES_CHECKSUM) != s->keyChecksum ||
      get16(rec + RADIOLIB_LORAWAN_NONCES_MODE) != RADIOLIB_LORAWAN_MODE_OTAA ||
      rec[RADIOLIB_LORAWAN_NONCES_CLASS] != RADIOLIB_LORAWAN_CLASS_A ||
      rec[RADIOLIB_LORAWAN_NONCES_PLAN] != s->band->bandNum)
    return RADIOLIB_ERR_NONCES_DISCARDED;
  s->devNonce = get16(rec + RADIOLIB_LORAWAN_NONCES_DEV_NONCE);
  s->joinNonce = get24(rec + RADIOLIB_LORAWAN_NONCES_JOIN_NONCE);
  s->joinNonceKnown = true;
  s->noncesActive = false;
  // The node's copy keeps the stored signature: the session record names it.
  s->noncesSignature = get16(rec + RADIOLIB_LORAWAN_NONCES_SIGNATURE);
  s->noncesCleared = false;
  return RADIOLIB_ERR_NONE;
}

void exportNonces(LoRaWANSession* s, uint8_t rec[RADIOLIB_LORAWAN_NONCES_BUF_SIZE]) {
  memset(rec, 0, RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
  put16(rec + RADIOLIB_LORAWAN_NONCES_VERSION, RADIOLIB_LORAWAN_NONCES_VERSION_VAL);
  put16(rec + RADIOLIB_LORAWAN_NONCES_MODE, RADIOLIB_LORAWAN_MODE_OTAA);
  rec[RADIOLIB_LORAWAN_NONCES_CLASS] = RADIOLIB_LORAWAN_CLASS_A;
  rec[RADIOLIB_LORAWAN_NONCES_PLAN] = s->band->bandNum;
  put16(rec + RADIOLIB_LORAWAN_NONCES_CHECKSUM, s->keyChecksum);
  put16(rec + RADIOLIB_LORAWAN_NONCES_DEV_NONCE, s->devNonce);
  put24(rec + RADIOLIB_LORAWAN_NONCES_JOIN_NONCE, s->joinNonce);
  rec[RADIOLIB_LORAWAN_NONCES_ACTIVE] = s->noncesActive ? 1 : 0;
  LoRaWANRecords::sign_nonces(rec);
  s->noncesSignature = get16(rec + RADIOLIB_LORAWAN_NONCES_SIGNATURE);
  s->noncesCleared = false;
}

void clearSession(LoRaWANSession* s) {
  s->active = false;
  s->noncesActive = false;
  applyDefaults(s);
}

void applyDefaults(LoRaWANSession* s) {
  const LoRaWANBand_t* b = s->band;
  memset(s->nwkSKey, 0, 16);
  memset(s->appSKey, 0, 16);
  s->devAddr = 0;
  s->homeNetId = 0;
  s->revision = 0;
  s->sessionNoncesSignature = 0;
  s->fCntUp = 0;
  s->nFCntDown = 0;
  s->nFCntDownValid = false;
  s->aFCntDown = 0;
  s->adrFCnt = 0;
  s->confFCntUp = RADIOLIB_LORAWAN_FCNT_NONE;
  s->confFCntDown = RADIOLIB_LORAWAN_FCNT_NONE;
  s->dataRate = b->defaultDr;
  s->txPowerIndex = 0;
  s->nbTrans = 1;
  memset(s->channels, 0, sizeof s->channels);
  memset(s->dlFreq, 0, sizeof s->dlFreq);
  if (!isFixed(s))
    for (unsigned i = 0; i < b->numDefaultChannels; ++i) s->channels[i] = b->defaultChannels[i];
  defaultMask(s, &s->mask0, &s->mask64);
  s->dutyCycle = 0;
  s->rx1DrOffset = 0;
  s->rx2Dr = b->rx2Dr;
  s->rx2Freq = b->rx2Freq;
  s->rxTiming = static_cast<uint8_t>(b->receiveDelay1Ms / 1000);
  s->txParam = b->txParamSetup ? b->txParamDefault : 0;
  s->adrParam = RADIOLIB_LORAWAN_ADR_PARAM_DEFAULT;
  s->rejoinParam = 0;
  s->macQueueLen = 0;
  memset(s->macQueue, 0, sizeof s->macQueue);
}

int16_t importSession(LoRaWANSession* s, const uint8_t rec[RADIOLIB_LORAWAN_SESSION_BUF_SIZE]) {
  if (s->active) return RADIOLIB_ERR_NONE;
  bool allZero = true;
  for (int i = 0; i < RADIOLIB_LORAWAN_SESSION_BUF_SIZE; ++i) allZero = allZero && rec[i] == 0;
  if (allZero) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  if (!LoRaWANRecords::session_signature_ok(rec)) return RADIOLIB_ERR_CHECKSUM_MISMATCH;
  uint16_t nsig = s->noncesCleared ? 0 : s->noncesSignature;
  if (get16(rec + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE) != nsig) return RADIOLIB_ERR_SESSION_DISCARDED;

  applyDefaults(s);
  const LoRaWANBand_t* b = s->band;
  memcpy(s->nwkSKey, rec + RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY, 16);
  memcpy(s->appSKey, rec + RADIOLIB_LORAWAN_SESSION_APP_SKEY, 16);
  s->devAddr = get32(rec + RADIOLIB_LORAWAN_SESSION_DEV_ADDR);
  s->sessionNoncesSignature = get16(rec + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE);
  s->fCntUp = get32(rec + RADIOLIB_LORAWAN_SESSION_FCNT_UP);
  s->nFCntDown = get32(rec + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN);
  s->nFCntDownValid = s->nFCntDown != 0;
  s->aFCntDown = get32(rec + RADIOLIB_LORAWAN_SESSION_A_FCNT_DOWN);
  s->adrFCnt = get32(rec + RADIOLIB_LORAWAN_SESSION_ADR_FCNT);
  s->confFCntUp = get32(rec + RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP);
  s->confFCntDown = get32(rec + RADIOLIB_LORAWAN_SESSION_CONF_FCNT_DOWN);
  s->homeNetId = get32(rec + RADIOLIB_LORAWAN_SESSION_HOMENET_ID);
  s->revision = rec[RADIOLIB_LORAWAN_SESSION_VERSION];

  // Channel plan: dynamic plans rebuild their channels from the stored entries.
  if (!isFixed(s)) {
    for (unsigned n = 0; n < kNumDyn; ++n) {
      const uint8_t* e = rec + RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + n * RADIOLIB_LORAWAN_SESSION_UL_CHANNEL_LEN;
      if ((e[0] | e[1] | e[2] | e[3] | e[4]) == 0) continue;
      applyNewChannel(s, e[0], get24(e + 1) * 100u, e[4], true);
    }
    for (unsigned n = 0; n < kNumDyn; ++n) {
      const uint8_t* e = rec + RADIOLIB_LORAWAN_SESSION_DL_CHANNELS + n * RADIOLIB_LORAWAN_SESSION_DL_CHANNEL_LEN;
      if ((e[0] | e[1] | e[2] | e[3]) == 0) continue;
      applyDlChannel(s, e[0], get24(e + 1) * 100u);
    }
  }

  // Link settings: each part taken only when valid for the plan, else the default stays.
  const uint8_t* la = rec + RADIOLIB_LORAWAN_SESSION_LINK_ADR;
  uint8_t dr = la[0] >> 4, pw = la[0] & 0x0F, nb = la[13] & 0x0F;
  uint64_t m0 = LoRaWANRecords::get64(la + 1);
  uint32_t m64 = get32(la + 9);
  uint64_t keep0 = 0;
  uint32_t keep64 = 0;
  unsigned nch = LoRaWANBandInfo::numChannels(b);
  for (unsigned ch = 0; ch < nch; ++ch) {
    LoRaWANChannel_t c;
    if (maskBit(m0, m64, ch) && channelDef(s, ch, &c)) setMaskBit(&keep0, &keep64, ch, true);
  }
  if (keep0 != 0 || keep64 != 0) {
    s->mask0 = keep0;
    s->mask64 = keep64;
  }
  if (LoRaWANBandInfo::uplinkDrUsable(b, dr)) s->dataRate = dr;
  if (pw <= b->powerMaxIndex) s->txPowerIndex = pw;
  if (nb != 0) s->nbTrans = nb;

  s->dutyCycle = rec[RADIOLIB_LORAWAN_SESSION_DUTY_CYCLE];
  const uint8_t* rp = rec + RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP;
  applyRxParam(s, rp[0], get24(rp + 1) * 100u);
  s->rxTiming = rec[RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP];
  if (b->txParamSetup) s->txParam = rec[RADIOLIB_LORAWAN_SESSION_TX_PARAM_SETUP] & 0x3F;
  s->adrParam = rec[RADIOLIB_LORAWAN_SESSION_ADR_PARAM_SETUP];
  s->rejoinParam = rec[RADIOLIB_LORAWAN_SESSION_REJOIN_PARAM_SETUP];

  uint8_t ql = rec[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_LEN];
  if (ql <= RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE) {
    memcpy(s->macQueue, rec + RADIOLIB_LORAWAN_SESSION_MAC_QUEUE, ql);
    s->macQueueLen = ql;
  }
  s->active = true;
  s->noncesActive = true;
  return RADIOLIB_ERR_NONE;
}

void exportSession(const LoRaWANSession* s, uint8_t rec[RADIOLIB_LORAWAN_SESSION_BUF_SIZE]) {
  memset(rec, 0, RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
  memcpy(rec + RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY, s->nwkSKey, 16);
  memcpy(rec + RADIOLIB_LORAWAN_SESSION_APP_SKEY, s->appSKey, 16);
  memcpy(rec + RADIOLIB_LORAWAN_SESSION_FNWK_SINT_KEY, s->nwkSKey, 16);
  memcpy(rec + RADIOLIB_LORAWAN_SESSION_SNWK_SINT_KEY, s->nwkSKey, 16);
  put32(rec + RADIOLIB_LORAWAN_SESSION_DEV_ADDR, s->devAddr);
  put16(rec + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE, s->sessionNoncesSignature);
  put32(rec + RADIOLIB_LORAWAN_SESSION_FCNT_UP, s->fCntUp);
  put32(rec + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN, s->nFCntDown);
  put32(rec + RADIOLIB_LORAWAN_SESSION_A_FCNT_DOWN, s->aFCntDown);
  put32(rec + RADIOLIB_LORAWAN_SESSION_ADR_FCNT, s->adrFCnt);
  put32(rec + RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP, s->confFCntUp);
  put32(rec + RADIOLIB_LORAWAN_SESSION_CONF_FCNT_DOWN, s->confFCntDown);
  put32(rec + RADIOLIB_LORAWAN_SESSION_HOMENET_ID, s->homeNetId);
  rec[RADIOLIB_LORAWAN_SESSION_VERSION] = s->revision;
  uint8_t* la = rec + RADIOLIB_LORAWAN_SESSION_LINK_ADR;
  la[0] = static_cast<uint8_t>((s->dataRate << 4) | (s->txPowerIndex & 0x0F));
  put64(la + 1, s->mask0);
  put32(la + 9, s->mask64);
  la[13] = s->nbTrans & 0x0F;
  rec[RADIOLIB_LORAWAN_SESSION_DUTY_CYCLE] = s->dutyCycle;
  uint8_t* rp = rec + RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP;
  rp[0] = static_cast<uint8_t>((s->rx1DrOffset << 4) | (s->rx2Dr & 0x0F));
  put24(rp + 1, s->rx2Freq / 100u);
  rec[RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP] = s->rxTiming;
  rec[RADIOLIB_LORAWAN_SESSION_TX_PARAM_SETUP] = s->txParam;
  rec[RADIOLIB_LORAWAN_SESSION_ADR_PARAM_SETUP] = s->adrParam;
  rec[RADIOLIB_LORAWAN_SESSION_REJOIN_PARAM_SETUP] = s->rejoinParam;
  if (!isFixed(s)) {
    for (unsigned n = 0; n < kNumDyn; ++n) {
      if (s->channels[n].freq == 0) continue;
      uint8_t* e = rec + RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + n * RADIOLIB_LORAWAN_SESSION_UL_CHANNEL_LEN;
      e[0] = static_cast<uint8_t>(n);
      put24(e + 1, s->channels[n].freq / 100u);
      e[4] = static_cast<uint8_t>((s->channels[n].drMax << 4) | (s->channels[n].drMin & 0x0F));
    }
    for (unsigned n = 0; n < kNumDyn; ++n) {
      if (s->dlFreq[n] == 0) continue;
      uint8_t* e = rec + RADIOLIB_LORAWAN_SESSION_DL_CHANNELS + n * RADIOLIB_LORAWAN_SESSION_DL_CHANNEL_LEN;
      e[0] = static_cast<uint8_t>(n);
      put24(e + 1, s->dlFreq[n] / 100u);
    }
  }
  put16(rec + RADIOLIB_LORAWAN_SESSION_AVAILABLE_CHANNELS, availableChannels(s));
  memcpy(rec + RADIOLIB_LORAWAN_SESSION_MAC_QUEUE, s->macQueue, s->macQueueLen);
  rec[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_LEN] = s->macQueueLen;
  LoRaWANRecords::sign_session(rec);
}

// ---- join ---------------------------------------------------------------------

void startJoin(LoRaWANSession* s) {
  s->active = false;
  s->noncesActive = false;
  applyDefaults(s);
}

bool joinChannel(const LoRaWANSession* s, uint8_t dr, uint32_t rnd, LoRaWANTxInfo_t* tx) {
  const LoRaWANBand_t* b = s->band;
  if (dr == 255) dr = b->joinDr;
  if (!LoRaWANBandInfo::uplinkDrUsable(b, dr)) return false;
  uint64_t m0 = 0;
  uint32_t m64 = 0;
  defaultMask(s, &m0, &m64);
  // Join requests go out on the default channels only.
  uint8_t cands[RADIOLIB_LORAWAN_MAX_CHANNELS];
  unsigned n = 0, nch = LoRaWANBandInfo::numChannels(b);
  for (unsigned ch = 0; ch < nch; ++ch) {
    LoRaWANChannel_t c;
    bool def = isFixed(s) ? LoRaWANBandInfo::fixedChannel(b, static_cast<uint8_t>(ch), &c)
                          : (ch < b->numDefaultChannels && (c = b->defaultChannels[ch], true));
    if (def && maskBit(m0, m64, ch) && dr >= c.drMin && dr <= c.drMax) cands[n++] = static_cast<uint8_t>(ch);
  }
  if (n == 0) return false;
  uint8_t ch = cands[rnd % n];
  LoRaWANChannel_t c;
  if (isFixed(s))
    LoRaWANBandInfo::fixedChannel(b, ch, &c);
  else
    c = b->defaultChannels[ch];
  *tx = LoRaWANTxInfo_t{};
  tx->channel = ch;
  tx->freq = c.freq;
  tx->dr = dr;
  tx->sf = b->dataRates[dr].sf;
  tx->bwKHz = b->dataRates[dr].bwKHz;
  tx->powerDbm = b->powerDefaultDbm;
  tx->len = RADIOLIB_LORAWAN_JOIN_REQUEST_LEN;
  tx->timeOnAirUs = LoRaWANBandInfo::timeOnAirUs(tx->sf, tx->bwKHz, tx->len, true);
  return true;
}

void joinRequestSent(LoRaWANSession* s) { s->devNonce = static_cast<uint16_t>(s->devNonce + 1); }

namespace {
void fillWindow(const LoRaWANBand_t* b, uint32_t freq, uint8_t dr, uint32_t delayMs, LoRaWANRxWindow_t* w) {
  w->freq = freq;
  w->dr = dr;
  w->sf = b->dataRates[dr & 0x0F].sf;
  w->bwKHz = b->dataRates[dr & 0x0F].bwKHz;
  w->delayMs = delayMs;
}

uint32_t rx1Freq(const LoRaWANSession* s, uint8_t ch, uint32_t upFreq) {
  const LoRaWANBand_t* b = s->band;
  if (isFixed(s)) return b->dl.freqStart + (ch % b->dl.count) * b->dl.freqStep;
  if (ch < kNumDyn && s->dlFreq[ch] != 0) return s->dlFreq[ch];
  return upFreq;
}
}  // namespace

void joinRxWindows(const LoRaWANSession* s, const LoRaWANTxInfo_t& tx, LoRaWANRxWindow_t* rx1, LoRaWANRxWindow_t* rx2) {
  const LoRaWANBand_t* b = s->band;
  uint8_t dr = b->rx2Dr;
  LoRaWANBandInfo::rx1Dr(b, tx.dr, 0, downlinkDwell(s), &dr);
  fillWindow(b, rx1Freq(s, tx.channel, tx.freq), dr, b->joinAcceptDelay1Ms, rx1);
  fillWindow(b, b->rx2Freq, b->rx2Dr, b->joinAcceptDelay2Ms, rx2);
}

int16_t acceptJoin(LoRaWANSession* s, const LoRaWANJoinAccept_t& ja, uint16_t devNonceSent) {
  if (s->joinNonceKnown && s->joinNonce != 0 && ja.joinNonce <= s->joinNonce) return RADIOLIB_ERR_JOIN_NONCE_INVALID;
  uint8_t nwk[16], app[16];
  if (!LoRaWANCrypto::deriveSessionKeys(s->appKey, ja.joinNonce, ja.netId, devNonceSent, nwk, app))
    return RADIOLIB_ERR_DOWNLINK_MALFORMED;
  applyDefaults(s);
  memcpy(s->nwkSKey, nwk, 16);
  memcpy(s->appSKey, app, 16);
  s->devAddr = ja.devAddr;
  s->homeNetId = ja.netId & 0xFFFFFF;
  s->revision = 0;

  applyRxParam(s, ja.dlSettings & 0x7F, s->rx2Freq);
  s->rxTiming = ja.rxDelay & 0x0F;
  if (ja.hasCfList) {
    const uint8_t* cf = ja.cfList;
    const LoRaWANBand_t* b = s->band;
    if (!isFixed(s) && cf[15] == RADIOLIB_LORAWAN_CFLIST_TYPE_FREQUENCIES &&
        b->cfListType == RADIOLIB_LORAWAN_CFLIST_TYPE_FREQUENCIES) {
      for (unsigned i = 0; i < 5; ++i) {
        uint32_t f = get24(cf + 3 * i) * 100u;
        unsigned idx = b->numDefaultChannels + i;
        if (f == 0 || idx >= kNumDyn) continue;
        applyNewChannel(s, static_cast<uint8_t>(idx), f, static_cast<uint8_t>((b->cfListDrMax << 4) | b->cfListDrMin),
                        false);
      }
    } else if (isFixed(s) && cf[15] == RADIOLIB_LORAWAN_CFLIST_TYPE_MASK &&
               b->cfListType == RADIOLIB_LORAWAN_CFLIST_TYPE_MASK) {
      // Five 16-bit masks for channels 0..79; channels beyond keep their state.
      uint64_t m0 = s->mask0;
      uint32_t m64 = s->mask64;
      unsigned nch = LoRaWANBandInfo::numChannels(b);
      for (unsigned ch = 0; ch < 80 && ch < nch; ++ch)
        setMaskBit(&m0, &m64, ch, (get16(cf + 2 * (ch / 16)) >> (ch % 16)) & 1u);
      if (maskAllows(s, m0, m64, s->dataRate)) {
        s->mask0 = m0;
        s->mask64 = m64;
      }
    }
  }

  s->joinNonce = ja.joinNonce;
  s->joinNonceKnown = true;
  s->noncesActive = true;
  uint8_t n[RADIOLIB_LORAWAN_NONCES_BUF_SIZE];
  exportNonces(s, n);
  s->sessionNoncesSignature = s->noncesSignature;
  s->active = true;
  return RADIOLIB_LORAWAN_NEW_SESSION;
}

// ---- uplink -------------------------------------------------------------------

bool uplinkDwell(const LoRaWANSession* s) { return s->band->txParamSetup && (s->txParam & 0x10) != 0; }
bool downlinkDwell(const LoRaWANSession* s) { return s->band->txParamSetup && (s->txParam & 0x20) != 0; }

int8_t txPowerDbm(const LoRaWANSession* s) {
  int8_t maxEirp = s->band->txParamSetup ? LoRaWANBandInfo::maxEirpOfCode(s->txParam & 0x0F) : s->band->powerMaxDbm;
  int8_t out = maxEirp;
  LoRaWANBandInfo::txPowerDbm(s->band, s->txPowerIndex, maxEirp, &out);
  return out;
}

bool channelEnabled(const LoRaWANSession* s, uint8_t ch) {
  LoRaWANChannel_t c;
  return maskBit(s->mask0, s->mask64, ch) && channelDef(s, ch, &c);
}

uint16_t availableChannels(const LoRaWANSession* s) {
  uint16_t m = 0;
  for (unsigned ch = 0; ch < 16; ++ch) {
    LoRaWANChannel_t c;
    if (maskBit(s->mask0, s->mask64, ch) && channelDef(s, ch, &c) && s->dataRate >= c.drMin && s->dataRate <= c.drMax)
      m = static_cast<uint16_t>(m | (1u << ch));
  }
  return m;
}

int16_t checkPayload(const LoRaWANSession* s, uint8_t dr, size_t len, uint8_t fOptsLen) {
  const LoRaWANBand_t* b = s->band;
  if (!LoRaWANBandInfo::uplinkDrUsable(b, dr)) return RADIOLIB_ERR_PACKET_TOO_LONG;
  bool dwell = uplinkDwell(s);
  size_t phy = RADIOLIB_LORAWAN_FRAME_OVERHEAD + fOptsLen + 1 + len;
  if (dwell) {
    uint32_t toa = LoRaWANBandInfo::timeOnAirUs(b->dataRates[dr].sf, b->dataRates[dr].bwKHz, phy, true);
    if (toa > uint32_t{b->dwellLimitMs} * 1000u) return RADIOLIB_ERR_DWELL_TIME_EXCEEDED;
  }
  size_t mac = RADIOLIB_LORAWAN_FHDR_MIN_LEN + fOptsLen + 1 + len;
  if (mac > LoRaWANBandInfo::maxMacPayload(b, dr, dwell)) return RADIOLIB_ERR_PACKET_TOO_LONG;
  return RADIOLIB_ERR_NONE;
}

uint8_t lowestFittingDr(const LoRaWANSession* s, size_t len, uint8_t from) {
  uint8_t dr = from;
  while (dr > s->band->ulDrMin && LoRaWANBandInfo::uplinkDrUsable(s->band, static_cast<uint8_t>(dr - 1)) &&
         checkPayload(s, static_cast<uint8_t>(dr - 1), len, 0) == RADIOLIB_ERR_NONE)
    --dr;
  return dr;
}

bool setDatarate(LoRaWANSession* s, uint8_t dr) {
  if (!LoRaWANBandInfo::uplinkDrUsable(s->band, dr) || !maskAllows(s, s->mask0, s->mask64, dr)) return false;
  s->dataRate = dr;
  return true;
}

int16_t prepareUplink(LoRaWANSession* s, uint8_t port, const uint8_t* data, size_t len, bool confirmed, uint32_t rnd,
                      uint8_t* frame, size_t cap, LoRaWANTxInfo_t* tx) {
  if (!s->active) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  if (port == 0 || port > 223) return RADIOLIB_ERR_INVALID_PORT;
  if (s->fCntUp == 0xFFFFFFFFu) return RADIOLIB_ERR_UPLINK_UNAVAILABLE;  // the counter must never repeat
  const LoRaWANBand_t* b = s->band;

  // ADR: work on copies, committed only when the frame is built.
  uint8_t dr = s->dataRate, pw = s->txPowerIndex;
  uint64_t m0 = s->mask0;
  uint32_t m64 = s->mask64;
  uint32_t adrFCnt = s->adrFCnt;
  bool adrAckReq = false;
  if (s->adrEnabled && adrFCnt != RADIOLIB_LORAWAN_FCNT_NONE) {
    uint32_t limit = 1u << ((s->adrParam >> 4) & 0x0F), delay = 1u << (s->adrParam & 0x0F);
    uint32_t cnt = s->fCntUp >= adrFCnt ? s->fCntUp - adrFCnt : 0;
    if (cnt >= limit + delay && (cnt - limit) % delay == 0) {
      // Back-off: full power, then one data rate lower at a time (never below
      // the lowest that still carries this payload), then the default channels.
      uint8_t floor = lowestFittingDr(s, len, dr);
      if (pw != 0) {
        pw = 0;
      } else if (dr > floor) {
        uint8_t next = static_cast<uint8_t>(dr - 1);
        while (next > floor && !LoRaWANBandInfo::uplinkDrUsable(b, next)) --next;
        dr = next;
      } else {
        addDefaultChannels(s, &m0, &m64);
        adrFCnt = RADIOLIB_LORAWAN_FCNT_NONE;
      }
      if (!maskAllows(s, m0, m64, dr)) addDefaultChannels(s, &m0, &m64);
    }
    adrAckReq = adrFCnt != RADIOLIB_LORAWAN_FCNT_NONE && cnt >= limit;
  }

  // The payload must fit alone; MAC answers ride along as far as they fit, in queue order.
  int16_t st = checkPayload(s, dr, len, 0);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint8_t fOptsLen = 0;
  for (uint8_t i = 0; i < s->macQueueLen;) {
    uint8_t l = answerLen(s->macQueue[i]);
    if (l == 0 || i + l > s->macQueueLen) break;
    if (checkPayload(s, dr, len, static_cast<uint8_t>(fOptsLen + l)) != RADIOLIB_ERR_NONE) break;
    fOptsLen = static_cast<uint8_t>(fOptsLen + l);
    i = static_cast<uint8_t>(i + l);
  }

  // Channel at random among the enabled channels that allow the data rate.
  uint8_t cands[RADIOLIB_LORAWAN_MAX_CHANNELS];
  unsigned n = 0, nch = LoRaWANBandInfo::numChannels(b);
  for (unsigned ch = 0; ch < nch; ++ch) {
    LoRaWANChannel_t c;
    if (maskBit(m0, m64, ch) && channelDef(s, ch, &c) && dr >= c.drMin && dr <= c.drMax)
      cands[n++] = static_cast<uint8_t>(ch);
  }
  if (n == 0) return RADIOLIB_ERR_UPLINK_UNAVAILABLE;
  uint8_t ch = cands[rnd % n];
  LoRaWANChannel_t c;
  channelDef(s, ch, &c);

  LoRaWANUplink_t up{};
  up.devAddr = s->devAddr;
  up.fCnt = s->fCntUp;
  up.confirmed = confirmed;
  up.fCtrlFlags = static_cast<uint8_t>(
      (s->adrEnabled ? RADIOLIB_LORAWAN_FCTRL_ADR : 0) | (adrAckReq ? RADIOLIB_LORAWAN_FCTRL_ADR_ACK_REQ : 0) |
      (s->confFCntDown != RADIOLIB_LORAWAN_FCNT_NONE ? RADIOLIB_LORAWAN_FCTRL_ACK : 0));
  up.fOpts = s->macQueue;
  up.fOptsLen = fOptsLen;
  up.hasPort = true;
  up.fPort = port;
  up.payload = data;
  up.payloadLen = len;
  size_t flen = LoRaWANFrame::buildUplink(s->nwkSKey, s->appSKey, up, frame, cap);
  if (flen == 0) return RADIOLIB_ERR_PACKET_TOO_LONG;

  // Commit.
  s->dataRate = dr;
  s->txPowerIndex = pw;
  s->mask0 = m0;
  s->mask64 = m64;
  s->adrFCnt = adrFCnt;
  filterQueue(s, [&](uint8_t cid, uint8_t idx) { return idx >= fOptsLen || isSticky(cid); });
  s->confFCntDown = RADIOLIB_LORAWAN_FCNT_NONE;
  if (confirmed) s->confFCntUp = s->fCntUp;

  *tx = LoRaWANTxInfo_t{};
  tx->channel = ch;
  tx->freq = c.freq;
  tx->dr = dr;
  tx->sf = b->dataRates[dr].sf;
  tx->bwKHz = b->dataRates[dr].bwKHz;
  tx->powerDbm = txPowerDbm(s);
  tx->fCnt = s->fCntUp;
  tx->len = flen;
  tx->fOptsLen = fOptsLen;
  tx->timeOnAirUs = LoRaWANBandInfo::timeOnAirUs(tx->sf, tx->bwKHz, flen, true);
  s->fCntUp++;
  return RADIOLIB_ERR_NONE;
}

void rxWindows(const LoRaWANSession* s, const LoRaWANTxInfo_t& tx, LoRaWANRxWindow_t* rx1, LoRaWANRxWindow_t* rx2) {
  const LoRaWANBand_t* b = s->band;
  uint8_t dr = s->rx2Dr;
  if (!LoRaWANBandInfo::rx1Dr(b, tx.dr, s->rx1DrOffset, downlinkDwell(s), &dr)) dr = s->rx2Dr;
  uint32_t d1 = rxDelaySeconds(s) * 1000u;
  fillWindow(b, rx1Freq(s, tx.channel, tx.freq), dr, d1, rx1);
  fillWindow(b, s->rx2Freq, s->rx2Dr, d1 + 1000u, rx2);
}

// ---- downlink -----------------------------------------------------------------

LoRaWANRxResult processDownlink(LoRaWANSession* s, const uint8_t* frame, size_t len, int8_t snr, uint8_t* payload,
                                size_t cap, LoRaWANDownlink_t* dl) {
  if (!s->active) return LoRaWANRxResult::Malformed;
  uint64_t minFCnt = s->nFCntDownValid ? uint64_t{s->nFCntDown} + 1 : 0;
  LoRaWANDownlink_t d;
  LoRaWANRxResult r =
      LoRaWANFrame::parseDownlink(s->nwkSKey, s->appSKey, s->devAddr, minFCnt, frame, len, &d, payload, cap);
  if (r != LoRaWANRxResult::Ok) return r;

  s->nFCntDown = d.fCnt;
  s->nFCntDownValid = true;
  s->adrFCnt = s->fCntUp;
  s->lastSnr = snr;
  if (d.confirmed) s->confFCntDown = d.fCnt;
  if (d.fCtrl & RADIOLIB_LORAWAN_FCTRL_ACK) s->confFCntUp = RADIOLIB_LORAWAN_FCNT_NONE;
  // A downlink ends the repetition of the sticky answers.
  filterQueue(s, [](uint8_t cid, uint8_t) { return !isSticky(cid); });

  if (d.hasPort && d.fPort == 0) {
    processMacCommands(s, payload, d.payloadLen);
    memset(payload, 0, d.payloadLen);
    d.payloadLen = 0;
  } else {
    processMacCommands(s, d.fOpts, d.fOptsLen);
  }
  *dl = d;
  return LoRaWANRxResult::Ok;
}

int16_t queueAnswer(LoRaWANSession* s, uint8_t cid, const uint8_t* payload, uint8_t len) {
  if (s->macQueueLen + 1u + len > RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE) return RADIOLIB_ERR_COMMAND_QUEUE_FULL;
  s->macQueue[s->macQueueLen++] = cid;
  if (len) memcpy(s->macQueue + s->macQueueLen, payload, len);
  s->macQueueLen = static_cast<uint8_t>(s->macQueueLen + len);
  return RADIOLIB_ERR_NONE;
}

void processMacCommands(LoRaWANSession* s, const uint8_t* cmds, size_t len) {
  size_t i = 0;
  while (i < len) {
    uint8_t cid = cmds[i];
    int plen = requestLen(cid);
    if (plen < 0 || i + 1 + static_cast<size_t>(plen) > len) return;  // unknown or cut short: stop here
    const uint8_t* p = cmds + i + 1;
    switch (cid) {
      case RADIOLIB_LORAWAN_CID_LINK_ADR: {
        unsigned count = 1;
        while (i + 5 * (count + 1) <= len && cmds[i + 5 * count] == RADIOLIB_LORAWAN_CID_LINK_ADR) ++count;
        // A block is the run of complete, consecutive requests.
        uint8_t buf[4 * 49];
        unsigned k = 0;
        for (; k < count && k < 49; ++k) memcpy(buf + 4 * k, cmds + i + 5 * k + 1, 4);
        processLinkAdrBlock(s, buf, k);
        i += 5 * count;
        continue;
      }
      case RADIOLIB_LORAWAN_CID_DUTY_CYCLE:
        s->dutyCycle = p[0];
        queueAnswer(s, cid, nullptr, 0);
        break;
      case RADIOLIB_LORAWAN_CID_RX_PARAM_SETUP: {
        uint8_t st = applyRxParam(s, p[0], get24(p + 1) * 100u);
        queueAnswer(s, cid, &st, 1);
        break;
      }
      case RADIOLIB_LORAWAN_CID_DEV_STATUS: {
        uint8_t ans[2] = {s->battery, marginByte(s->lastSnr)};
        queueAnswer(s, cid, ans, 2);
        break;
      }
      case RADIOLIB_LORAWAN_CID_NEW_CHANNEL:
        if (!isFixed(s)) {
          uint8_t st = applyNewChannel(s, p[0], get24(p + 1) * 100u, p[4], false);
          queueAnswer(s, cid, &st, 1);
        }
        break;
      case RADIOLIB_LORAWAN_CID_RX_TIMING_SETUP:
        s->rxTiming = p[0] & 0x0F;
        queueAnswer(s, cid, nullptr, 0);
        break;
      case RADIOLIB_LORAWAN_CID_TX_PARAM_SETUP:
        if (s->band->txParamSetup) {
          s->txParam = p[0] & 0x3F;
          queueAnswer(s, cid, nullptr, 0);
        }
        break;
      case RADIOLIB_LORAWAN_CID_DL_CHANNEL:
        if (!isFixed(s)) {
          uint8_t st = applyDlChannel(s, p[0], get24(p + 1) * 100u);
          queueAnswer(s, cid, &st, 1);
        }
        break;
      default:  // LinkCheckAns, DeviceTimeAns: nothing to do for this node
        break;
    }
    i += 1 + static_cast<size_t>(plen);
  }
}

}  // namespace LoRaWANMac
