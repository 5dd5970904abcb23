// Joins: a join request checked, the session it opens, and its accept.
#include <algorithm>

#include "netserver/server.h"
#include "server_parts.h"

namespace netserver {

using namespace detail;

DeviceState* Server::join_device(const JoinRequest& jr, const Uplink& up) {
  auto it = m_devices.find(jr.dev_eui);
  if (it == m_devices.end()) {
    event(nullptr, "join-refused", "unknown DevEUI " + eui_to_string(jr.dev_eui), up.end_us, "unknown_deveui");
    return nullptr;
  }
  DeviceState& d = it->second;
  if (jr.join_eui != d.config.join_eui) {
    event(&d, "join-refused",
          "JoinEUI " + eui_to_string(jr.join_eui) + " is not the device's " + eui_to_string(d.config.join_eui),
          up.end_us, "unknown_joineui");
    return nullptr;
  }
  if (!join_request_mic_ok(up.phy, d.config.app_key)) {
    event(&d, "join-refused", fmt("MIC mismatch (DevNonce %u): not signed with the device's AppKey", jr.dev_nonce),
          up.end_us, "bad_mic");
    return nullptr;
  }
  if (m_settings.strict_dev_nonce && d.last_dev_nonce >= 0 && jr.dev_nonce <= d.last_dev_nonce) {
    event(&d, "join-refused",
          fmt("DevNonce %u does not increase (last taken %d): a replayed or restarted join counter", jr.dev_nonce,
              d.last_dev_nonce),
          up.end_us, "devnonce_reused");
    return nullptr;
  }
  if (!m_settings.strict_dev_nonce &&
      std::find(d.dev_nonces.begin(), d.dev_nonces.end(), jr.dev_nonce) != d.dev_nonces.end()) {
    event(&d, "join-refused", fmt("DevNonce %u was used before", jr.dev_nonce), up.end_us, "devnonce_reused");
    return nullptr;
  }
  return &d;
}

Session Server::join_session(DeviceState& d, const JoinRequest& jr, uint8_t up_dr, const Uplink& up) {
  // The DevNonce counts as taken once the request is valid, whether or not
  // an accept goes out (or arrives).
  d.last_dev_nonce = std::max(d.last_dev_nonce, static_cast<int>(jr.dev_nonce));
  if (std::find(d.dev_nonces.begin(), d.dev_nonces.end(), jr.dev_nonce) == d.dev_nonces.end())
    d.dev_nonces.push_back(jr.dev_nonce);
  d.join_nonce = (d.join_nonce + 1) & 0xFFFFFF;
  if (d.join_nonce == 0) d.join_nonce = 1;

  Session s = new_session(d);
  s.dev_addr = allocate_dev_addr();
  s.dev_nonce = jr.dev_nonce;
  s.join_nonce = d.join_nonce;
  s.joined_us = up.end_us;
  s.dr = up_dr;
  s.keys = derive_session_keys(d.config.app_key, s.join_nonce, m_settings.net_id, s.dev_nonce);
  return s;
}

namespace {

// The accept's fields for a new session: on a dynamic plan the network's
// extra channels in the CFList, on a fixed plan the channel mask.
JoinAccept join_accept_of(const Session& s, const Band& b, uint32_t net_id) {
  JoinAccept ja;
  ja.join_nonce = s.join_nonce;
  ja.net_id = net_id;
  ja.dev_addr = s.dev_addr;
  ja.dl_settings = static_cast<uint8_t>(s.rx1_dr_offset << 4 | (s.rx2_dr & 0x0F));
  ja.rx_delay = s.rx_delay;
  std::array<uint8_t, 16> cf{};
  if (b.plan == Plan::Dynamic) {
    for (size_t i = 0; i < 5 && i < b.network_channels.size(); ++i) {
      uint32_t f = b.network_channels[i] / 100;
      for (int k = 0; k < 3; ++k) cf[3 * i + k] = static_cast<uint8_t>(f >> (8 * k));
    }
    cf[15] = 0;
  } else {
    for (size_t i = 0; i < s.mask.size(); ++i)
      if (s.mask[i]) cf[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    cf[15] = 1;
  }
  ja.cflist = cf;
  return ja;
}

}  // namespace

std::optional<Transmission> Server::handle_join(const Uplink& up) {
  std::optional<JoinRequest> jr = parse_join_request(up.phy);
  if (!jr) {
    event(nullptr, "join-refused", fmt("malformed join request (%zu bytes)", up.phy.size()), up.end_us, "malformed");
    return std::nullopt;
  }
  DeviceState* dp = join_device(*jr, up);
  if (!dp) return std::nullopt;
  DeviceState& d = *dp;
  const Band& b = d.band();
  std::optional<uint8_t> up_dr = b.dr_of(up.sf, up.bw_hz);
  std::optional<unsigned> ch;
  if (b.plan == Plan::Fixed) ch = b.fixed_channel_of(up.freq_hz);
  if (!up_dr || (b.plan == Plan::Fixed && !ch)) {
    event(&d, "join-refused",
          fmt("SF%u/%lu kHz at %.4f MHz is not an uplink channel and data rate of %s", up.sf,
              static_cast<unsigned long>(up.bw_hz / 1000), mhz(up.freq_hz), b.name),
          up.end_us, "bad_channel");
    return std::nullopt;
  }
  Session s = join_session(d, *jr, *up_dr, up);
  JoinAccept ja = join_accept_of(s, b, m_settings.net_id);
  d.pending = s;
  if (m_by_addr_ok) index_addr(s.dev_addr, d.config.dev_eui);

  std::string what = fmt("DevNonce %u, JoinNonce %lu, DevAddr %s", jr->dev_nonce,
                         static_cast<unsigned long>(s.join_nonce), addr_hex(s.dev_addr).c_str());
  if (m_settings.join_accept == Window::None) {
    event(&d, "join", "join request taken (" + what + "); no join accept sent, as set", up.end_us);
    return std::nullopt;
  }
  Transmission t;
  t.phy = build_join_accept(ja, d.config.app_key);
  if (m_settings.join_accept == Window::Rx1) {
    t.window = 1;
    t.start_us = up.end_us + kJoinAcceptDelay1;
    t.freq_hz = b.plan == Plan::Dynamic ? up.freq_hz : b.fixed_rx1_freq(*ch);
    t.dr = b.rx1_dr(*up_dr, 0, b.dwell_down);
  } else {
    t.window = 2;
    t.start_us = up.end_us + kJoinAcceptDelay2;
    t.freq_hz = b.rx2_freq_hz;
    t.dr = b.rx2_dr;
  }
  t.sf = b.dr[t.dr].sf;
  t.bw_hz = b.dr[t.dr].bw_hz;
  t.power_dbm = b.downlink_power_dbm;
  event(&d, "join",
        "join accepted (" + what + "); accept for RX" + std::to_string(t.window) +
            fmt(" at %.6f s on %.4f MHz DR%u", t.start_us / 1e6, mhz(t.freq_hz), t.dr),
        up.end_us);
  m_last_downlink = &d;
  return t;
}

}  // namespace netserver
