/*
 * Converts between LoRaWAN frames as bytes and the structs that describe them, with LoRaWANCrypto
 * doing the encryption and integrity codes. Builders write the fields in order, encrypt the
 * payload and append the MIC last, since it covers the encrypted bytes. Parsers check the layout
 * first and fill the caller's struct only once the MIC has matched. No counters or keys are kept
 * here: the caller passes them in and has to advance the counters itself.
 */
#include "LoRaWANFrame.h"

#include <string.h>

#include "LoRaWANRecords.h"

using LoRaWANRecords::get16;
using LoRaWANRecords::get24;
using LoRaWANRecords::get32;
using LoRaWANRecords::put16;
using LoRaWANRecords::put32;
using LoRaWANRecords::put64;

namespace LoRaWANFrame {

int16_t statusOf(LoRaWANRxResult r) {
  switch (r) {
    case LoRaWANRxResult::Ok:
      return RADIOLIB_ERR_NONE;
    // Both counter results share one status code, so a caller that must tell them apart needs the
    // LoRaWANRxResult itself.
    case LoRaWANRxResult::CounterReplay:
    case LoRaWANRxResult::CounterExhausted:
      return RADIOLIB_ERR_N_FCNT_DOWN_INVALID;
    case LoRaWANRxResult::Malformed:
    case LoRaWANRxResult::AddressMismatch:
    case LoRaWANRxResult::MicMismatch:
      break;
  }
  return RADIOLIB_ERR_DOWNLINK_MALFORMED;
}

bool buildJoinRequest(const uint8_t appKey[16], uint64_t joinEUI, uint64_t devEUI, uint16_t devNonce,
                      uint8_t out[RADIOLIB_LORAWAN_JOIN_REQUEST_LEN]) {
  out[0] = RADIOLIB_LORAWAN_MHDR_JOIN_REQUEST;
  put64(out + 1, joinEUI);
  put64(out + 9, devEUI);
  put16(out + 17, devNonce);
  // The MIC covers the 1 + 8 + 8 + 2 = 19 bytes written above, so it has to come last.
  return LoRaWANCrypto::joinRequestMic(appKey, out, 19, out + 19);
}

LoRaWANRxResult parseJoinAccept(const uint8_t appKey[16], const uint8_t* frame, size_t len, LoRaWANJoinAccept_t* out) {
  if ((len != 17 && len != 33) || frame[0] != RADIOLIB_LORAWAN_MHDR_JOIN_ACCEPT) return LoRaWANRxResult::Malformed;
  // Room for the longer form; the length test above keeps the decryption within it.
  uint8_t dec[33];
  if (!LoRaWANCrypto::joinAcceptDecrypt(appKey, frame, len, dec)) return LoRaWANRxResult::MicMismatch;
  if (!LoRaWANCrypto::joinAcceptMicOk(appKey, dec, len)) return LoRaWANRxResult::MicMismatch;
  LoRaWANJoinAccept_t ja{};
  ja.joinNonce = get24(dec + 1);
  ja.netId = get24(dec + 4);
  ja.devAddr = get32(dec + 7);
  ja.dlSettings = dec[11];
  ja.rxDelay = dec[12];
  ja.hasCfList = len == 33;
  if (ja.hasCfList) memcpy(ja.cfList, dec + 13, 16);
  *out = ja;
  return LoRaWANRxResult::Ok;
}

// Returns the frame length, or 0 on failure. The size checks come before the first write, but a
// failure in the crypto calls leaves a partial frame in out.
size_t buildUplink(const uint8_t nwkSKey[16], const uint8_t appSKey[16], const LoRaWANUplink_t& up, uint8_t* out,
                   size_t cap) {
  if (up.fOptsLen > RADIOLIB_LORAWAN_FOPTS_MAX) return 0;
  if (!up.hasPort && up.payloadLen != 0) return 0;
  if (up.hasPort && up.fPort == 0 && up.fOptsLen != 0) return 0;  // MAC commands go in one place only
  size_t len = RADIOLIB_LORAWAN_FRAME_OVERHEAD + up.fOptsLen + (up.hasPort ? 1 + up.payloadLen : 0);
  if (len > RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD || len > cap) return 0;
  size_t p = 0;
  out[p++] = up.confirmed ? RADIOLIB_LORAWAN_MHDR_CONF_UP : RADIOLIB_LORAWAN_MHDR_UNCONF_UP;
  put32(out + p, up.devAddr);
  p += 4;
  // The low nibble is the length of FOpts; the mask keeps caller flags out of it.
  out[p++] = static_cast<uint8_t>((up.fCtrlFlags & 0xE0) | up.fOptsLen);
  // The frame carries the low 16 bits of the counter, while the cipher and the MIC below use all
  // 32. The receiver has to restore the rest.
  put16(out + p, static_cast<uint16_t>(up.fCnt));
  p += 2;
  if (up.fOptsLen) memcpy(out + p, up.fOpts, up.fOptsLen);
  p += up.fOptsLen;
  if (up.hasPort) {
    out[p++] = up.fPort;
    if (up.payloadLen) memcpy(out + p, up.payload, up.payloadLen);
    // Port 0 carries MAC commands and is encrypted with the network key.
    const uint8_t* key = up.fPort == 0 ? nwkSKey : appSKey;
    if (!LoRaWANCrypto::cryptPayload(key, LoRaWANCrypto::Uplink, up.devAddr, up.fCnt, out + p, up.payloadLen)) return 0;
    p += up.payloadLen;
  }
  if (!LoRaWANCrypto::dataMic(nwkSKey, LoRaWANCrypto::Uplink, up.devAddr, up.fCnt, out, p, out + p)) return 0;
  return p + 4;
}

LoRaWANRxResult parseDownlink(const uint8_t nwkSKey[16], const uint8_t appSKey[16], uint32_t devAddr, uint64_t minFCnt,
                              const uint8_t* frame, size_t len, LoRaWANDownlink_t* out, uint8_t* payload, size_t cap) {
  // Layout first: nothing is decrypted or verified in a frame that cannot be one.
  if (len < RADIOLIB_LORAWAN_FRAME_OVERHEAD || len > RADIOLIB_LORAWAN_MAX_PHY_PAYLOAD)
    return LoRaWANRxResult::Malformed;
  uint8_t mhdr = frame[0];
  if ((mhdr & 0x03) != 0) return LoRaWANRxResult::Malformed;  // major version
  uint8_t mtype = mhdr & 0xE0;
  if (mtype != RADIOLIB_LORAWAN_MHDR_UNCONF_DOWN && mtype != RADIOLIB_LORAWAN_MHDR_CONF_DOWN)
    return LoRaWANRxResult::Malformed;
  uint8_t fCtrl = frame[5];
  uint8_t fOptsLen = fCtrl & 0x0F;
  size_t body = len - 4;  // without MIC
  size_t afterFhdr = 1 + RADIOLIB_LORAWAN_FHDR_MIN_LEN + fOptsLen;
  if (afterFhdr > body) return LoRaWANRxResult::Malformed;
  // A frame that ends right after FOpts has no port. If one byte more remains, it is the port and
  // the payload is empty.
  bool hasPort = afterFhdr < body;
  uint8_t fPort = hasPort ? frame[afterFhdr] : 0;
  size_t payloadLen = hasPort ? body - afterFhdr - 1 : 0;
  if (hasPort && fPort == 0 && fOptsLen != 0) return LoRaWANRxResult::Malformed;
  if (payloadLen > cap) return LoRaWANRxResult::Malformed;

  if (get32(frame + 1) != devAddr) return LoRaWANRxResult::AddressMismatch;

  // The smallest counter >= minFCnt whose low 16 bits are the frame's.
  uint16_t f16 = get16(frame + 6);
  // With minFCnt 0x1FFFE and frame bits 0x0003, this gives 0x10003, which is too small, so the
  // next line makes it 0x20003.
  uint64_t fCnt = (minFCnt & ~uint64_t{0xFFFF}) | f16;
  if (fCnt < minFCnt) fCnt += 0x10000;
  uint8_t mic[4];
  // The range test comes first, so a counter past 32 bits is never cut down and checked as a small
  // one.
  bool micOk = fCnt <= 0xFFFFFFFFull &&
               LoRaWANCrypto::dataMic(nwkSKey, LoRaWANCrypto::Downlink, devAddr, static_cast<uint32_t>(fCnt), frame,
                                      body, mic) &&
               LoRaWANCrypto::micEqual(mic, frame + body);
  if (!micOk) {
    // A frame made with a counter already taken (same epoch) is a replay.
    if (fCnt >= 0x10000) {
      // With minFCnt 0x10006 and frame bits 0x0005, fCnt became 0x20005. If the MIC matches for
      // 0x10005 instead, the frame is genuine but its counter was already used.
      uint64_t older = fCnt - 0x10000;
      if (older < minFCnt &&
          LoRaWANCrypto::dataMic(nwkSKey, LoRaWANCrypto::Downlink, devAddr, static_cast<uint32_t>(older), frame, body,
                                 mic) &&
          LoRaWANCrypto::micEqual(mic, frame + body))
        return LoRaWANRxResult::CounterReplay;
    }
    // Tested after the replay check, so an old frame is still reported as a replay when the
    // counter has run out.
    if (fCnt > 0xFFFFFFFFull) return LoRaWANRxResult::CounterExhausted;
    return LoRaWANRxResult::MicMismatch;
  }

  LoRaWANDownlink_t d{};
  d.confirmed = mtype == RADIOLIB_LORAWAN_MHDR_CONF_DOWN;
  d.fCnt = static_cast<uint32_t>(fCnt);
  d.fCtrl = fCtrl;
  d.fOptsLen = fOptsLen;
  memcpy(d.fOpts, frame + 8, fOptsLen);
  d.hasPort = hasPort;
  d.fPort = fPort;
  d.payloadLen = payloadLen;
  // Decryption works on a copy in the caller's buffer, so frame stays as received. The cap test
  // above has already made sure it fits.
  if (payloadLen) {
    memcpy(payload, frame + afterFhdr + 1, payloadLen);
    const uint8_t* key = fPort == 0 ? nwkSKey : appSKey;
    if (!LoRaWANCrypto::cryptPayload(key, LoRaWANCrypto::Downlink, devAddr, d.fCnt, payload, payloadLen))
      return LoRaWANRxResult::MicMismatch;
  }
  *out = d;
  return LoRaWANRxResult::Ok;
}

}  // namespace LoRaWANFrame
