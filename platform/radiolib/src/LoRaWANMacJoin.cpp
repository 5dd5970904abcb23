// The MAC's join: the request's channel, the accept's windows and session.
#include <string.h>

#include "LoRaWANMac.h"
#include "LoRaWANMacParts.h"

namespace LoRaWANMac {

namespace detail {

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

}  // namespace detail

using namespace detail;

// ---- join ---------------------------------------------------------------------

void startJoin(LoRaWANSession* s) {
  s->active = false;
  s->noncesActive = false;
  applyDefaults(s);
}

bool joinChannel(const LoRaWANSession* s, uint8_t dr, uint32_t rnd, LoRaWANTxInfo_t* tx) {
  const LoRaWANBand_t* b = s->band;
  if (dr == 255) {
    // Fixed plans with 500 kHz channels alternate with the DevNonce.
    bool wide = isFixed(s) && b->ul500.count != 0 && b->joinDr500 != 0xFF && (s->devNonce & 1u) != 0;
    dr = wide ? b->joinDr500 : b->joinDr;
  }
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

}  // namespace LoRaWANMac
