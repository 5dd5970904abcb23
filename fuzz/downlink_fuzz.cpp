// Downlinks to the node's MAC in a joined session of any band: raw frames,
// and frames built by the network server's encoder with the session's keys
// (correct MICs; LoRaWAN 1.0.x: FOpts in clear, a port-0 payload encrypted
// with the network key), between the node's own uplinks. A refused
// downlink leaves the session byte for byte as it was; a taken one only
// moves the downlink counters forward; the MAC answer queue stays within 15
// bytes; the session record round-trips after every step.
#include "fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "node_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t band = in.byte(), subBand = in.byte() % 10;
  static LoRaWANSession s;
  const uint16_t sent = fuzz::start_join(&s, band, subBand);
  LoRaWANJoinAccept_t ja;
  memset(&ja, 0, sizeof ja);
  ja.joinNonce = 1;
  ja.netId = 0x000013;
  ja.devAddr = 0x26011234;
  ja.dlSettings = 0;
  ja.rxDelay = 1;
  if (LoRaWANMac::acceptJoin(&s, ja, sent) != RADIOLIB_LORAWAN_NEW_SESSION) abort();
  fuzz::check_keys(s, ja, sent);
  netserver::SessionKeys keys;
  memcpy(keys.nwk_s_key.data(), s.nwkSKey, 16);
  memcpy(keys.app_s_key.data(), s.appSKey, 16);

  static LoRaWANSession before;
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    if (op % 4 == 3) {  // the node's uplink
      const uint32_t up = s.fCntUp;
      uint8_t report[48] = {};
      uint8_t frame[256];
      LoRaWANTxInfo_t tx;
      memcpy(&before, &s, sizeof s);
      int16_t st = LoRaWANMac::prepareUplink(&s, 10, report, sizeof report, op & 4, in.u32(), frame, sizeof frame, &tx);
      if (st == RADIOLIB_ERR_NONE ? s.fCntUp != up + 1 : memcmp(&before, &s, sizeof s) != 0) abort();
      fuzz::check_round_trip(&s);
      continue;
    }
    netserver::Bytes frame;
    if (op % 4 == 0) {
      frame = in.bytes(in.byte());
    } else {
      netserver::Downframe d;
      const uint8_t flags = in.byte();
      d.confirmed = flags & 1;
      d.adr = flags & 2;
      d.ack = flags & 4;
      d.fpending = flags & 8;
      d.dev_addr = (flags & 0x80) ? in.u32() : s.devAddr;
      const uint32_t last = s.nFCntDownValid ? s.nFCntDown : 0;
      d.fcnt32 = (flags & 0x40) ? in.u32() : last + in.byte();
      d.fopts = in.bytes(in.byte() % 16);
      if (flags & 0x10) {
        d.fport = (flags & 0x20) ? 0 : in.byte();
        d.payload = in.bytes(in.byte());
        if (*d.fport == 0) d.fopts.clear();  // FOpts and a port-0 payload never together
      }
      frame = netserver::build_downlink(d, keys);
    }
    const uint32_t nDown = s.nFCntDown, aDown = s.aFCntDown, up = s.fCntUp;
    const bool nValid = s.nFCntDownValid;
    memcpy(&before, &s, sizeof s);
    uint8_t payload[RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD];
    LoRaWANDownlink_t dl;
    LoRaWANRxResult r = LoRaWANMac::processDownlink(&s, frame.data(), frame.size(), static_cast<int8_t>(in.byte()),
                                                    payload, sizeof payload, &dl);
    if (r != LoRaWANRxResult::Ok) {
      if (memcmp(&before, &s, sizeof s) != 0) abort();
    } else {
      if (s.fCntUp != up) abort();
      if (nValid && s.nFCntDown < nDown) abort();
      if (s.aFCntDown < aDown) abort();
      if (dl.hasPort && dl.fPort > 0 && dl.payloadLen > sizeof payload) abort();
    }
    fuzz::check_round_trip(&s);
  }
  return 0;
}
