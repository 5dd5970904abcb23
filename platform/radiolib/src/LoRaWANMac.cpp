// The MAC's shared steps (channels, masks, the answer queue, the settings
// the network sends) and its identity and records.
#include <string.h>

#include "LoRaWANMac.h"
#include "LoRaWANMacParts.h"

namespace LoRaWANMac {

namespace detail {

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

uint8_t stickyFirst(const LoRaWANSession* s, uint8_t out[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE]) {
  uint8_t n = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint8_t i = 0; i < s->macQueueLen;) {
      uint8_t l = answerLen(s->macQueue[i]);
      if (l == 0 || i + l > s->macQueueLen) break;
      if (isSticky(s->macQueue[i]) == (pass == 0)) {
        memcpy(out + n, s->macQueue + i, l);
        n = static_cast<uint8_t>(n + l);
      }
      i = static_cast<uint8_t>(i + l);
    }
  }
  return n;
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
    // The whole mask is taken even when it enables an undefined channel, so
    // that the data rate is judged on the channels it enables.
    bool ok = true;
    for (unsigned ch = 0; ch < kNumDyn; ++ch) {
      bool on = (chMask >> ch) & 1u;
      if (on && s->channels[ch].freq == 0) ok = false;
      setMaskBit(m0, m64, ch, on);
    }
    return ok;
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
  // The data rate is judged on the defined channels the block's final mask
  // enables, whether or not the mask itself is taken (LoRaWAN 1.0.4, LinkADRAns).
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
  // One answer per request, in order (LoRaWAN 1.0.3 and 1.0.4, 5.3, LinkADRReq
  // blocks). Answers to an older block still queued are dropped first: a new
  // block replaces the network's pending one, and the queue must hold the
  // new block's answers whole.
  filterQueue(s, [](uint8_t cid, uint8_t) { return cid != RADIOLIB_LORAWAN_CID_LINK_ADR; });
  for (unsigned k = 0; k < count; ++k) queueAnswer(s, RADIOLIB_LORAWAN_CID_LINK_ADR, &status, 1);
}

uint8_t marginByte(int8_t snr) {
  int v = snr < -32 ? -32 : snr > 31 ? 31 : snr;
  return static_cast<uint8_t>(v & 0x3F);
}

}  // namespace detail

using namespace detail;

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
  s->stickySent = 0;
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

}  // namespace LoRaWANMac
