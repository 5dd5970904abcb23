// The node's join accept path: raw bytes, and join accepts built by the
// network server's own encoder (so with a correct MIC) from fuzzed fields.
// A refused accept leaves the node's session as it was; a built one is
// always taken with the fields it was built from; a taken one gives the
// keys the network derives and a session record that round-trips.
#include "fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "node_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t band = in.byte(), subBand = in.byte() % 10, mode = in.byte();
  static LoRaWANSession s;
  const uint16_t sent = fuzz::start_join(&s, band, subBand);

  netserver::Bytes frame;
  netserver::JoinAccept built;
  const bool structured = mode & 1;
  if (structured) {
    built.join_nonce = in.u24();
    built.net_id = in.u24();
    built.dev_addr = in.u32();
    built.dl_settings = in.byte() & 0x7F;
    built.rx_delay = in.byte();
    if (in.byte() & 1) {
      std::array<uint8_t, 16> cf{};
      netserver::Bytes b = in.bytes(16);
      std::copy(b.begin(), b.end(), cf.begin());
      built.cflist = cf;
    }
    frame = netserver::build_join_accept(built, fuzz::app_key());
  } else {
    frame = in.bytes(in.left());
  }

  LoRaWANJoinAccept_t ja;
  memset(&ja, 0, sizeof ja);
  LoRaWANRxResult r = LoRaWANFrame::parseJoinAccept(fuzz::kAppKey, frame.data(), frame.size(), &ja);
  if (structured) {
    if (r != LoRaWANRxResult::Ok) abort();
    if (ja.joinNonce != built.join_nonce || ja.netId != built.net_id || ja.devAddr != built.dev_addr ||
        ja.dlSettings != built.dl_settings || ja.rxDelay != built.rx_delay || ja.hasCfList != built.cflist.has_value())
      abort();
    if (built.cflist && memcmp(ja.cfList, built.cflist->data(), 16) != 0) abort();
  }
  if (r != LoRaWANRxResult::Ok) return 0;

  static LoRaWANSession before;
  memcpy(&before, &s, sizeof s);
  int16_t st = LoRaWANMac::acceptJoin(&s, ja, sent);
  if (st != RADIOLIB_LORAWAN_NEW_SESSION) {
    if (memcmp(&before, &s, sizeof s) != 0) abort();  // refused: nothing changed
    return 0;
  }
  if (!s.active || s.devAddr != ja.devAddr || s.fCntUp != 0) abort();
  fuzz::check_keys(s, ja, sent);
  fuzz::check_round_trip(&s);
  return 0;
}
