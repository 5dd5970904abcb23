// The MAC's uplinks: power, channels, payload limits, the frame and its
// receive windows.
#include <string.h>

#include "LoRaWANMac.h"
#include "LoRaWANMacParts.h"

namespace LoRaWANMac {

using namespace detail;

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

  // The payload must fit alone; MAC answers ride along as far as they fit,
  // the sticky ones first (they must be in every uplink until a downlink),
  // the others in the order queued.
  int16_t st = checkPayload(s, dr, len, 0);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint8_t queue[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE];
  uint8_t queueLen = stickyFirst(s, queue);
  uint8_t fOptsLen = 0, stickySent = 0;
  for (uint8_t i = 0; i < queueLen;) {
    uint8_t l = answerLen(queue[i]);
    if (checkPayload(s, dr, len, static_cast<uint8_t>(fOptsLen + l)) != RADIOLIB_ERR_NONE) break;
    if (isSticky(queue[i])) stickySent = static_cast<uint8_t>(stickySent + l);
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
  up.fOpts = queue;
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
  memcpy(s->macQueue, queue, queueLen);
  s->macQueueLen = queueLen;
  filterQueue(s, [&](uint8_t cid, uint8_t idx) { return idx >= fOptsLen || isSticky(cid); });
  s->stickySent = stickySent;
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

}  // namespace LoRaWANMac
