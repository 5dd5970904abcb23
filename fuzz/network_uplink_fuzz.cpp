// The network server's joins and uplinks from a device of any band: raw
// frames, and join requests and data uplinks built by the tests' own device
// (independent of the server's codec, so with correct MICs), with fuzzed
// counters, ports, payloads, MAC answers and radio settings. Every join
// accept the server sends is one the device can take; every downlink
// verifies under the session's keys; downlink counters never repeat.
#include "fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

#include "netserver/region.h"
#include "netserver/server.h"
#include "node_session.h"
#include "test_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t region = in.byte() % 11, options = in.byte();
  netserver::Settings settings;
  settings.adr = options & 1;
  settings.strict_dev_nonce = options & 2;
  netserver::Server server(settings);
  netserver::DeviceConfig cfg;
  cfg.dev_eui = fuzz::kDevEUI;
  cfg.join_eui = fuzz::kJoinEUI;
  cfg.app_key = fuzz::app_key();
  cfg.region = region;
  cfg.sub_band = in.byte() % 9;
  server.register_device(cfg);
  const netserver::Band& band = *netserver::band_by_id(region);

  tdev::Device dev{fuzz::kDevEUI, fuzz::kJoinEUI, fuzz::app_key()};
  std::map<uint32_t, uint32_t> last_down;  // by DevAddr: the last downlink counter sent
  uint64_t now = 1000000;
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    netserver::Uplink up;
    up.end_us = now += 1000000ull * (1 + in.byte());
    const uint8_t ch = in.byte();
    if (band.plan == netserver::Plan::Dynamic) {
      up.freq_hz = band.default_channels[ch % band.default_channels.size()].freq_hz;
    } else {
      up.freq_hz = band.fixed_up_freq(ch % (band.n125 + band.n500));
      up.bw_hz = ch % (band.n125 + band.n500) >= band.n125 ? 500000 : 125000;
    }
    up.sf = static_cast<uint8_t>(7 + in.byte() % 6);
    up.snr = static_cast<int8_t>(in.byte()) / 4.0;
    up.rssi = -120 + in.byte() % 90;
    bool join = false;
    switch (op % 4) {
      case 0:
        up.phy = in.bytes(in.byte());
        break;
      case 1:
        up.phy = dev.join_request(in.u16());
        join = true;
        break;
      default: {
        const uint8_t flags = in.byte();
        const uint32_t fcnt = (flags & 1) ? in.u32() : dev.fcnt_up + in.byte() % 4;
        std::optional<uint8_t> port;
        if (flags & 2) port = (flags & 4) ? 0 : in.byte();
        tdev::B payload = port ? in.bytes(in.byte()) : tdev::B{};
        tdev::B fopts = (port && *port == 0) ? tdev::B{} : in.bytes(in.byte() % 16);
        up.phy = dev.uplink(fcnt, port, payload, fopts, flags & 8, flags & 16, flags & 32);
        dev.fcnt_up = fcnt + 1;
        break;
      }
    }
    std::optional<netserver::Transmission> t = server.handle_uplink(up);
    if (!t) continue;
    if (join) {
      if (!dev.accept(t->phy)) abort();  // a join accept the device cannot take
      continue;
    }
    const netserver::DeviceState* d = server.device(fuzz::kDevEUI);
    if (!d || !d->session) abort();  // a downlink without a session
    const uint32_t fcnt32 = d->session->nfcnt_down - 1;
    if (!dev.downlink(t->phy, fcnt32)) abort();  // not under the session's keys and counter
    auto it = last_down.find(d->session->dev_addr);
    if (it != last_down.end() && fcnt32 <= it->second) abort();  // a counter used again
    last_down[d->session->dev_addr] = fcnt32;
  }
  return 0;
}
