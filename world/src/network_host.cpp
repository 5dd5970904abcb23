#include "world/network_host.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "sim/powerup.h"

namespace world {

using netserver::Band;
using netserver::Plan;
using nlohmann::json;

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

std::string encode_heard(const HeardFrame& h) {
  return json{{"phy", netserver::to_hex(h.phy)},
              {"end_us", h.end_us},
              {"freq", h.freq_hz},
              {"sf", h.sf},
              {"bw", h.bw_hz},
              {"cr", h.cr},
              {"power", h.power_dbm}}
      .dump();
}

bool decode_heard(const std::string& s, HeardFrame* h) {
  try {
    json j = json::parse(s);
    std::optional<netserver::Bytes> phy = netserver::from_hex(j.at("phy").get<std::string>());
    if (!phy) return false;
    h->phy = *phy;
    h->end_us = j.at("end_us").get<sim::usec>();
    h->freq_hz = j.at("freq").get<uint32_t>();
    h->sf = j.at("sf").get<uint8_t>();
    h->bw_hz = j.at("bw").get<uint32_t>();
    h->cr = j.at("cr").get<uint8_t>();
    h->power_dbm = j.at("power").get<int>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string encode_answer(const GatewayAnswer& a) {
  json d = json::array();
  for (const GatewayTx& g : a.downlinks) {
    const netserver::Transmission& t = g.tx;
    d.push_back({{"phy", netserver::to_hex(t.phy)},
                 {"start_us", t.start_us},
                 {"freq", t.freq_hz},
                 {"sf", t.sf},
                 {"bw", t.bw_hz},
                 {"cr", t.cr},
                 {"power", t.power_dbm},
                 {"iq_inverted", t.iq_inverted},
                 {"crc", t.crc},
                 {"preamble", t.preamble},
                 {"sync_word", t.sync_word},
                 {"window", t.window},
                 {"dr", t.dr},
                 {"rssi", g.rssi_dbm},
                 {"snr", g.snr_db}});
  }
  return json{{"heard", a.heard}, {"downlinks", d}}.dump();
}

bool decode_answer(const std::string& s, GatewayAnswer* a) {
  try {
    json j = json::parse(s);
    GatewayAnswer r;
    r.heard = j.at("heard").get<bool>();
    for (const json& x : j.at("downlinks")) {
      GatewayTx g;
      std::optional<netserver::Bytes> phy = netserver::from_hex(x.at("phy").get<std::string>());
      if (!phy) return false;
      g.tx.phy = *phy;
      g.tx.start_us = x.at("start_us").get<uint64_t>();
      g.tx.freq_hz = x.at("freq").get<uint32_t>();
      g.tx.sf = x.at("sf").get<uint8_t>();
      g.tx.bw_hz = x.at("bw").get<uint32_t>();
      g.tx.cr = x.at("cr").get<uint8_t>();
      g.tx.power_dbm = x.at("power").get<int>();
      g.tx.iq_inverted = x.at("iq_inverted").get<bool>();
      g.tx.crc = x.at("crc").get<bool>();
      g.tx.preamble = x.at("preamble").get<uint16_t>();
      g.tx.sync_word = x.at("sync_word").get<uint8_t>();
      g.tx.window = x.at("window").get<uint8_t>();
      g.tx.dr = x.at("dr").get<uint8_t>();
      g.rssi_dbm = x.at("rssi").get<double>();
      g.snr_db = x.at("snr").get<double>();
      r.downlinks.push_back(g);
    }
    *a = r;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

NetworkHost::NetworkHost(netserver::Server& server, GatewayConfig config)
    : m_server(server), m_config(std::move(config)), m_rng(m_config.seed) {}

bool NetworkHost::lose(double share) {
  if (share <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < share;
}

GatewayAnswer NetworkHost::uplink(const HeardFrame& h) {
  GatewayAnswer a;
  if (m_keep && !m_keep(h)) return a;
  char buf[160];
  if (lose(m_config.loss_up)) {
    ++m_lost_up;
    std::snprintf(buf, sizeof buf, "uplink of %zu bytes on %.4f MHz lost on its way (loss up %.2f)", h.phy.size(),
                  h.freq_hz / 1e6, m_config.loss_up);
    m_server.note("gateway", buf, h.end_us);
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
  std::optional<netserver::Transmission> t = m_server.handle_uplink(up);
  if (!t) return a;
  if (m_config.downlink_power_dbm >= 0) t->power_dbm = m_config.downlink_power_dbm;
  if (lose(m_config.loss_down)) {
    ++m_lost_down;
    std::snprintf(buf, sizeof buf, "downlink for RX%u lost on its way (loss down %.2f)", t->window, m_config.loss_down);
    m_server.note("gateway", buf, h.end_us);
    return a;
  }
  a.downlinks.push_back(GatewayTx{*t, m_config.rssi_dbm, m_config.snr_db});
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
