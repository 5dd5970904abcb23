// The MAC's downlinks: the frame checked, the network's MAC commands
// carried out and answered.
#include <string.h>

#include "LoRaWANMac.h"
#include "LoRaWANMacParts.h"

namespace LoRaWANMac {

using namespace detail;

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
  // A downlink ends the repetition of the sticky answers that the uplink
  // before it carried (they lead the queue); those that found no room stay.
  uint8_t sent = s->stickySent;
  filterQueue(s, [sent](uint8_t, uint8_t idx) { return idx >= sent; });
  s->stickySent = 0;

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
