#include "world/network_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "sim/powerup.h"
#include "support/test_hooks.h"

namespace world {

using netserver::Band;
using netserver::Plan;

std::vector<GatewayChannel> default_gateway_channels(const Band& band, unsigned sub_band) {
  std::vector<GatewayChannel> v;
  if (band.plan == Plan::Dynamic) {
    std::vector<uint32_t> f;
    for (const netserver::Channel& c : band.default_channels) f.push_back(c.freq_hz);
    f.insert(f.end(), band.network_channels.begin(), band.network_channels.end());
    for (uint32_t x : f) {
      v.push_back(GatewayChannel{x, 125000});
      v.push_back(GatewayChannel{x, 250000});
    }
    return v;
  }
  if (sub_band > band.sub_bands()) sub_band = 0;
  for (unsigned ch : band.sub_band_channels(sub_band))
    v.push_back(GatewayChannel{band.fixed_up_freq(ch), ch < band.n125 ? 125000u : 500000u});
  return v;
}

GatewayConfig gateway_config(const netserver::Settings& s, const Band& band) {
  GatewayConfig c;
  c.channels = default_gateway_channels(band, s.gateway.sub_band);
  c.rssi_dbm = s.gateway.rssi;
  c.snr_db = s.gateway.snr;
  c.loss_up = s.gateway.loss_up;
  c.loss_down = s.gateway.loss_down;
  c.seed = s.gateway.seed;
  return c;
}

// The bridge's messages cross between a power-up's child and its parent,
// the same program: fixed-size fields as they lie in memory, and each byte
// string after its 16-bit length.
namespace {

struct Writer {
  std::string s;
  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void bytes(const netserver::Bytes& b) {
    put(static_cast<uint16_t>(b.size()));
    s.append(b.begin(), b.end());
  }
};

struct Reader {
  const std::string& s;
  size_t at = 0;
  bool ok = true;
  template <typename T>
  T get() {
    T v{};
    if (at + sizeof v > s.size()) {
      ok = false;
      return v;
    }
    memcpy(&v, s.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  netserver::Bytes bytes() {
    size_t n = get<uint16_t>();
    if (!ok || at + n > s.size()) {
      ok = false;
      return {};
    }
    netserver::Bytes b(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return b;
  }
};

}  // namespace

std::string encode_heard(const HeardFrame& h) {
  Writer w;
  w.bytes(h.phy);
  w.put(h.end_us);
  w.put(h.freq_hz);
  w.put(h.sf);
  w.put(h.bw_hz);
  w.put(h.cr);
  w.put(h.power_dbm);
  return w.s;
}

bool decode_heard(const std::string& s, HeardFrame* h) {
  Reader r{s};
  HeardFrame f;
  f.phy = r.bytes();
  f.end_us = r.get<sim::usec>();
  f.freq_hz = r.get<uint32_t>();
  f.sf = r.get<uint8_t>();
  f.bw_hz = r.get<uint32_t>();
  f.cr = r.get<uint8_t>();
  f.power_dbm = r.get<int>();
  if (!r.ok || r.at != s.size()) return false;
  *h = std::move(f);
  return true;
}

std::string encode_answer(const GatewayAnswer& a) {
  Writer w;
  w.put(static_cast<uint8_t>(a.heard));
  w.put(a.rssi_dbm);
  w.put(a.snr_db);
  w.put(static_cast<uint8_t>(a.downlinks.size()));
  for (const GatewayTx& g : a.downlinks) {
    const netserver::Transmission& t = g.tx;
    w.bytes(t.phy);
    w.put(t.start_us);
    w.put(t.freq_hz);
    w.put(t.sf);
    w.put(t.bw_hz);
    w.put(t.cr);
    w.put(t.power_dbm);
    w.put(static_cast<uint8_t>(t.iq_inverted | t.crc << 1 | t.explicit_header << 2));
    w.put(t.preamble);
    w.put(t.sync_word);
    w.put(t.window);
    w.put(t.dr);
    w.put(g.rssi_dbm);
    w.put(g.snr_db);
  }
  return w.s;
}

bool decode_answer(const std::string& s, GatewayAnswer* a) {
  Reader r{s};
  GatewayAnswer out;
  out.heard = r.get<uint8_t>() != 0;
  out.rssi_dbm = r.get<double>();
  out.snr_db = r.get<double>();
  unsigned n = r.get<uint8_t>();
  for (unsigned i = 0; i < n && r.ok; ++i) {
    GatewayTx g;
    netserver::Transmission& t = g.tx;
    t.phy = r.bytes();
    t.start_us = r.get<uint64_t>();
    t.freq_hz = r.get<uint32_t>();
    t.sf = r.get<uint8_t>();
    t.bw_hz = r.get<uint32_t>();
    t.cr = r.get<uint8_t>();
    t.power_dbm = r.get<int>();
    uint8_t flags = r.get<uint8_t>();
    t.iq_inverted = flags & 1;
    t.crc = flags & 2;
    t.explicit_header = flags & 4;
    t.preamble = r.get<uint16_t>();
    t.sync_word = r.get<uint8_t>();
    t.window = r.get<uint8_t>();
    t.dr = r.get<uint8_t>();
    g.rssi_dbm = r.get<double>();
    g.snr_db = r.get<double>();
    out.downlinks.push_back(std::move(g));
  }
  if (!r.ok || r.at != s.size()) return false;
  *a = std::move(out);
  return true;
}

NetworkHost::NetworkHost(netserver::Server& server, GatewayConfig config)
    : m_server(server), m_config(std::move(config)), m_rng(m_config.seed) {}

bool NetworkHost::lose(double share) {
  if (share <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < share;
}

GatewayAnswer NetworkHost::uplink(const HeardFrame& h) {
  support::test_hooks::kill_point("uplink");
  // The frame, its loss and the downlink's fate in one transaction,
  // committed before the answer goes back to the air.
  m_server.hold();
  GatewayAnswer a = pass(h);
  if (!m_server.release()) a.downlinks.clear();
  if (m_answered) m_answered(h, a);
  return a;
}

GatewayAnswer NetworkHost::pass(const HeardFrame& h) {
  GatewayAnswer a;
  if (m_keep && !m_keep(h)) return a;
  char buf[160];
  if (lose(m_config.loss_up)) {
    ++m_lost_up;
    std::snprintf(buf, sizeof buf, "uplink of %zu bytes on %.4f MHz lost on its way (loss up %.2f)", h.phy.size(),
                  h.freq_hz / 1e6, m_config.loss_up);
    m_server.note("gateway", buf, h.end_us, "uplink_dropped", "lost_on_air");
    return a;
  }
  a.heard = true;
  m_ref_power = std::max(m_ref_power, h.power_dbm);
  double weaker = static_cast<double>(m_ref_power - h.power_dbm);
  netserver::Uplink up;
  up.phy = h.phy;
  up.end_us = h.end_us;
  up.freq_hz = h.freq_hz;
  up.sf = h.sf;
  up.bw_hz = h.bw_hz;
  up.rssi = m_config.rssi_dbm - weaker;
  up.snr = m_config.snr_db - weaker;
  a.rssi_dbm = up.rssi;
  a.snr_db = up.snr;
  std::vector<netserver::Transmission> out;
  if (m_upstream) {
    out = m_upstream(up, h);
  } else if (std::optional<netserver::Transmission> t = m_server.handle_uplink(up)) {
    if (m_config.downlink_power_dbm >= 0) t->power_dbm = m_config.downlink_power_dbm;
    out.push_back(std::move(*t));
  }
  for (netserver::Transmission& t : out) {
    // With an external network the embedded server knows no session: its
    // record says only what the gateway did.
    if (lose(m_config.loss_down)) {
      ++m_lost_down;
      std::snprintf(buf, sizeof buf, "downlink for RX%u lost on its way (loss down %.2f)", t.window,
                    m_config.loss_down);
      if (m_upstream)
        m_server.note("gateway", buf, h.end_us);
      else
        m_server.note_downlink(false, buf, h.end_us);
      continue;
    }
    if (!m_upstream) {
      std::snprintf(buf, sizeof buf, "RX%u at %.6f s on %.4f MHz, %zu bytes", t.window, t.start_us / 1e6,
                    t.freq_hz / 1e6, t.phy.size());
      m_server.note_downlink(true, buf, h.end_us);
    }
    a.downlinks.push_back(GatewayTx{std::move(t), m_config.rssi_dbm, m_config.snr_db});
  }
  return a;
}

void NetworkHost::install(sim::PowerUpRunner& runner) {
  runner.on_message(kMsgGatewayUplink, [this](const std::string& payload) {
    HeardFrame h;
    if (!decode_heard(payload, &h)) return encode_answer(GatewayAnswer{});
    return encode_answer(uplink(h));
  });
}

}  // namespace world
