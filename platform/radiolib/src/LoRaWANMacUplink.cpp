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

namespace {

// What an uplink is sent with: worked out on copies of the session's
// fields, committed only once the frame is built.
struct UplinkSettings {
  uint8_t dr, pw;
  uint64_t m0;
  uint32_t m64;
  uint32_t adrFCnt;
  bool adrAckReq;
};

// ADR: the session's data rate, power and channels, backed off when the
// network has not answered for too long, and whether to ask it to.
UplinkSettings adrSettings(const LoRaWANSession* s, size_t len) {
  UplinkSettings u{s->dataRate, s->txPowerIndex, s->mask0, s->mask64, s->adrFCnt, false};
  if (!s->adrEnabled || u.adrFCnt == RADIOLIB_LORAWAN_FCNT_NONE) return u;
  uint32_t limit = 1u << ((s->adrParam >> 4) & 0x0F), delay = 1u << (s->adrParam & 0x0F);
  uint32_t cnt = s->fCntUp >= u.adrFCnt ? s->fCntUp - u.adrFCnt : 0;
  if (cnt >= limit + delay && (cnt - limit) % delay == 0) {
    // Back-off: full power, then one data rate lower at a time (never below
    // the lowest that still carries this payload), then the default channels.
    uint8_t floor = lowestFittingDr(s, len, u.dr);
    if (u.pw != 0) {
      u.pw = 0;
    } else if (u.dr > floor) {
      uint8_t next = static_cast<uint8_t>(u.dr - 1);
      while (next > floor && !LoRaWANBandInfo::uplinkDrUsable(s->band, next)) --next;
      u.dr = next;
    } else {
      addDefaultChannels(s, &u.m0, &u.m64);
      u.adrFCnt = RADIOLIB_LORAWAN_FCNT_NONE;
    }
    if (!maskAllows(s, u.m0, u.m64, u.dr)) addDefaultChannels(s, &u.m0, &u.m64);
  }
  u.adrAckReq = u.adrFCnt != RADIOLIB_LORAWAN_FCNT_NONE && cnt >= limit;
  return u;
}

// How many bytes of the queued MAC answers ride along with a payload of
// `len` at `dr`: the queue's first answers (the sticky ones first) as far as
// they fit; *stickySent of them sticky.
uint8_t fittingAnswers(const LoRaWANSession* s, uint8_t dr, size_t len, const uint8_t* queue, uint8_t queueLen,
                       uint8_t* stickySent) {
  uint8_t fOptsLen = 0;
  *stickySent = 0;
  for (uint8_t i = 0; i < queueLen;) {
    uint8_t l = answerLen(queue[i]);
    if (checkPayload(s, dr, len, static_cast<uint8_t>(fOptsLen + l)) != RADIOLIB_ERR_NONE) break;
    if (isSticky(queue[i])) *stickySent = static_cast<uint8_t>(*stickySent + l);
    fOptsLen = static_cast<uint8_t>(fOptsLen + l);
    i = static_cast<uint8_t>(i + l);
  }
  return fOptsLen;
}

// A channel at random among the enabled channels that allow `u`'s data
// rate; false when there is none.
bool randomChannel(const LoRaWANSession* s, const UplinkSettings& u, uint32_t rnd, uint8_t* ch) {
  uint8_t cands[RADIOLIB_LORAWAN_MAX_CHANNELS];
  unsigned n = 0, nch = LoRaWANBandInfo::numChannels(s->band);
  for (unsigned i = 0; i < nch; ++i) {
    LoRaWANChannel_t c;
    if (maskBit(u.m0, u.m64, i) && channelDef(s, i, &c) && u.dr >= c.drMin && u.dr <= c.drMax)
      cands[n++] = static_cast<uint8_t>(i);
  }
  if (n == 0) return false;
  *ch = cands[rnd % n];
  return true;
}

// The frame is built: the session takes the uplink's settings, keeps the
// MAC answers that did not ride along (and the sticky ones), and awaits the
// acknowledgement of a confirmed uplink.
void commit(LoRaWANSession* s, const UplinkSettings& u, const uint8_t* queue, uint8_t queueLen, uint8_t fOptsLen,
            uint8_t stickySent, bool confirmed) {
  s->dataRate = u.dr;
  s->txPowerIndex = u.pw;
  s->mask0 = u.m0;
  s->mask64 = u.m64;
  s->adrFCnt = u.adrFCnt;
  memcpy(s->macQueue, queue, queueLen);
  s->macQueueLen = queueLen;
  filterQueue(s, [&](uint8_t cid, uint8_t idx) { return idx >= fOptsLen || isSticky(cid); });
  s->stickySent = stickySent;
  s->confFCntDown = RADIOLIB_LORAWAN_FCNT_NONE;
  if (confirmed) s->confFCntUp = s->fCntUp;
}

}  // namespace

int16_t prepareUplink(LoRaWANSession* s, uint8_t port, const uint8_t* data, size_t len, bool confirmed, uint32_t rnd,
                      uint8_t* frame, size_t cap, LoRaWANTxInfo_t* tx) {
  if (!s->active) return RADIOLIB_ERR_NETWORK_NOT_JOINED;
  if (port == 0 || port > 223) return RADIOLIB_ERR_INVALID_PORT;
  if (s->fCntUp == 0xFFFFFFFFu) return RADIOLIB_ERR_UPLINK_UNAVAILABLE;  // the counter must never repeat
  const LoRaWANBand_t* b = s->band;
  const UplinkSettings u = adrSettings(s, len);

  // The payload must fit alone; MAC answers ride along as far as they fit,
  // the sticky ones first (they must be in every uplink until a downlink),
  // the others in the order queued.
  int16_t st = checkPayload(s, u.dr, len, 0);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint8_t queue[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE];
  uint8_t queueLen = stickyFirst(s, queue);
  uint8_t stickySent = 0;
  uint8_t fOptsLen = fittingAnswers(s, u.dr, len, queue, queueLen, &stickySent);

  uint8_t ch = 0;
  if (!randomChannel(s, u, rnd, &ch)) return RADIOLIB_ERR_UPLINK_UNAVAILABLE;
  LoRaWANChannel_t c;
  channelDef(s, ch, &c);

  LoRaWANUplink_t up{};
  up.devAddr = s->devAddr;
  up.fCnt = s->fCntUp;
  up.confirmed = confirmed;
  up.fCtrlFlags = static_cast<uint8_t>(
      (s->adrEnabled ? RADIOLIB_LORAWAN_FCTRL_ADR : 0) | (u.adrAckReq ? RADIOLIB_LORAWAN_FCTRL_ADR_ACK_REQ : 0) |
      (s->confFCntDown != RADIOLIB_LORAWAN_FCNT_NONE ? RADIOLIB_LORAWAN_FCTRL_ACK : 0));
  up.fOpts = queue;
  up.fOptsLen = fOptsLen;
  up.hasPort = true;
  up.fPort = port;
  up.payload = data;
  up.payloadLen = len;
  size_t flen = LoRaWANFrame::buildUplink(s->nwkSKey, s->appSKey, up, frame, cap);
  if (flen == 0) return RADIOLIB_ERR_PACKET_TOO_LONG;

  commit(s, u, queue, queueLen, fOptsLen, stickySent, confirmed);

  *tx = LoRaWANTxInfo_t{};
  tx->channel = ch;
  tx->freq = c.freq;
  tx->dr = u.dr;
  tx->sf = b->dataRates[u.dr].sf;
  tx->bwKHz = b->dataRates[u.dr].bwKHz;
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
