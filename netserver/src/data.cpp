// Data uplinks: the session a frame belongs to and its counter, the frame
// taken, its payload (the device's MAC commands, the application's data),
// and the network's own MAC commands for the answer.
#include <algorithm>

#include "netserver/adr.h"
#include "netserver/application.h"
#include "netserver/server.h"
#include "server_parts.h"

namespace netserver {

using namespace detail;

namespace {

// How a frame's 16-bit counter fits a session: the 32-bit counter it stands
// for (the MIC decides between the candidates), and whether that is new.
Server::Counter counter_of(const DataFrame& f, const Session& s, uint32_t* out) {
  using C = Server::Counter;
  auto ok = [&](uint32_t c) { return data_mic_ok(f, s.keys.nwk_s_key, c); };
  if (!s.has_fcnt_up) {
    *out = f.fcnt16;
    return ok(*out) ? C::New : C::BadMic;
  }
  uint32_t last = s.fcnt_up;
  uint32_t c0 = (last & 0xFFFF0000u) | f.fcnt16;
  if (c0 > last) {
    *out = c0;
    if (ok(c0)) return C::New;
    if (c0 >= 0x10000u && ok(c0 - 0x10000u)) {  // from before the last wrap
      *out = c0 - 0x10000u;
      return C::Replay;
    }
    return C::BadMic;
  }
  if (c0 <= 0xFFFEFFFFu && ok(c0 + 0x10000u)) {  // the 16 bits wrapped
    *out = c0 + 0x10000u;
    return C::New;
  }
  *out = c0;
  if (!ok(c0)) return C::BadMic;
  return c0 == last && f.raw == s.last_uplink ? C::Duplicate : C::Replay;
}

}  // namespace

void Server::index_addr(uint32_t dev_addr, uint64_t dev_eui) {
  std::vector<uint64_t>& v = m_by_addr[dev_addr];
  auto at = std::lower_bound(v.begin(), v.end(), dev_eui);
  if (at == v.end() || *at != dev_eui) v.insert(at, dev_eui);
}

// Sessions with this DevAddr: each device's one in use and the one of its
// latest join (which takes over with its first uplink).
Server::Matched Server::match_session(const DataFrame& f, const Uplink& up) {
  struct Candidate {
    DeviceState* d;
    bool pending;
  };
  if (!m_by_addr_ok) {
    m_by_addr.clear();
    for (auto& [eui, d] : m_devices) {
      if (d.session) index_addr(d.session->dev_addr, eui);
      if (d.pending) index_addr(d.pending->dev_addr, eui);
    }
    m_by_addr_ok = true;
  }
  std::vector<Candidate> cands;
  auto by = m_by_addr.find(f.dev_addr);
  if (by != m_by_addr.end())
    for (uint64_t eui : by->second) {
      DeviceState& d = m_devices.at(eui);
      if (d.session && d.session->dev_addr == f.dev_addr) cands.push_back({&d, false});
      if (d.pending && d.pending->dev_addr == f.dev_addr) cands.push_back({&d, true});
    }
  Matched m;
  for (const Candidate& c : cands) {
    Session& cs = c.pending ? *c.d->pending : *c.d->session;
    uint32_t n = 0;
    Counter v = counter_of(f, cs, &n);
    if (v != Counter::BadMic || m.device == nullptr) {
      m.device = c.d;
      m.session = &cs;
      m.fcnt = n;
      m.verdict = v;
      if (v == Counter::New && c.pending) {
        m.device->session = std::move(*m.device->pending);
        m.device->pending.reset();
        m.session = &*m.device->session;
        event(m.device, "session", "the session of the join (DevAddr " + addr_hex(m.session->dev_addr) + ") is in use",
              up.end_us);
      }
      if (v != Counter::BadMic) break;
    }
  }
  return m;
}

// A frame that is not new: said why; a confirmed uplink sent again is
// acknowledged again (its acknowledgement was lost).
std::optional<Transmission> Server::refuse_frame(const Matched& m, const DataFrame& f, const Uplink& up) {
  DeviceState& d = *m.device;
  switch (m.verdict) {
    case Counter::BadMic:
      event(&d, "uplink-dropped", fmt("MIC mismatch (DevAddr %s, FCnt %u)", addr_hex(f.dev_addr).c_str(), f.fcnt16),
            up.end_us, "bad_mic");
      return std::nullopt;
    case Counter::Duplicate: {
      event(&d, "uplink-dropped", fmt("duplicate of the uplink FCnt %lu", static_cast<unsigned long>(m.fcnt)),
            up.end_us, "duplicate");
      std::optional<uint8_t> dr = d.band().dr_of(up.sf, up.bw_hz);
      if (f.confirmed() && dr) return build_reply(d, *m.session, up, *dr, true, {});
      return std::nullopt;
    }
    case Counter::Replay:
      event(&d, "uplink-dropped",
            fmt("replayed frame counter %lu (last taken %lu)", static_cast<unsigned long>(m.fcnt),
                static_cast<unsigned long>(m.session->fcnt_up)),
            up.end_us, "replay");
      return std::nullopt;
    case Counter::New:
      break;
  }
  return std::nullopt;
}

void Server::take_frame(DeviceState& d, Session& s, const DataFrame& f, uint32_t fcnt, uint8_t up_dr,
                        const Uplink& up) {
  s.has_fcnt_up = true;
  s.fcnt_up = fcnt;
  s.last_uplink = f.raw;
  ++s.uplinks;
  ++m_run_uplinks[d.config.dev_eui];
  check_adr_kept(d, s, f, up_dr, up);
  s.dr = up_dr;
  s.snr_history.push_back(up.snr);
  m_unsaved_adr.push_back(AdrSample{d.config.dev_eui, up.end_us, fcnt, up_dr, up.snr});
  while (s.snr_history.size() > kSnrHistory) s.snr_history.pop_front();
  event(&d, "uplink",
        fmt("%s FCnt %lu, %s%s, DR%u on %.4f MHz, RSSI %.1f dBm, SNR %.1f dB%s%s",
            f.confirmed() ? "confirmed" : "unconfirmed", static_cast<unsigned long>(fcnt),
            f.fport ? fmt("port %u", *f.fport).c_str() : "no port", fmt(", %zu bytes", f.frm_payload.size()).c_str(),
            up_dr, mhz(up.freq_hz), up.rssi, up.snr, f.adr ? ", ADR" : "", f.adr_ack_req ? ", ADRACKReq" : ""),
        up.end_us);
  if (f.ack) event(&d, "downlink-acknowledged", "the device acknowledged the confirmed downlink", up.end_us);
}

// A device that acknowledges a data rate and then sends at another (not in
// ADR back-off, which it announces with ADRACKReq) would be asked again after
// every uplink: after kAdrNotKeptLimit such acknowledgements in a row ADR is
// suspended until the next join, which is when the device's behaviour may
// change.
void Server::check_adr_kept(DeviceState& d, Session& s, const DataFrame& f, uint8_t up_dr, const Uplink& up) {
  if (!s.adr_agreed_dr || f.adr_ack_req || s.adr_suspended) return;
  uint8_t agreed = *s.adr_agreed_dr;
  s.adr_agreed_dr.reset();
  if (up_dr == agreed) {
    s.adr_not_kept = 0;
    return;
  }
  ++s.adr_not_kept;
  event(&d, "adr",
        fmt("DR%u acknowledged but not kept: the uplink came at DR%u (%u of %u)", agreed, up_dr, s.adr_not_kept,
            kAdrNotKeptLimit),
        up.end_us);
  if (s.adr_not_kept < kAdrNotKeptLimit) return;
  s.adr_suspended = true;
  s.adr_suspended_why = fmt("DR%u acknowledged and not kept %u times in a row", agreed, s.adr_not_kept);
  event(&d, "adr", "ADR suspended until the next join: " + s.adr_suspended_why, up.end_us);
}

// After an uplink: the answers the network still waits for. A LinkADRReq
// block's requests stay while its answers keep coming; after
// kAdrQuietUplinks uplinks without one they count as lost. An uplink with no
// room left for a LinkADRAns (its repeated answers go first) does not count.
void Server::keep_pending_link_adr(DeviceState& d, Session& s, size_t adr_before, bool room_for_answer,
                                   const Uplink& up) {
  std::erase_if(s.awaiting, [](const MacCommand& c) { return c.cid != kLinkAdr; });
  if (s.awaiting.empty()) {
    s.awaiting_mask.reset();
    return;
  }
  if (s.awaiting.size() < adr_before) {
    s.adr_quiet_uplinks = 0;
    return;
  }
  if (!room_for_answer) return;
  if (++s.adr_quiet_uplinks < kAdrQuietUplinks) return;
  event(&d, "mac", fmt("LinkADRReq: %zu answers of the block never came; the block is given up", s.awaiting.size()),
        up.end_us);
  s.awaiting.clear();
  s.awaiting_mask.reset();
  s.adr_quiet_uplinks = 0;
}

void Server::take_payload(DeviceState& d, Session& s, const DataFrame& f, uint32_t fcnt, const Uplink& up,
                          bool* need_downlink, std::vector<MacCommand>* replies) {
  if (!f.fport) return;
  Bytes clear =
      crypt_payload(*f.fport == 0 ? s.keys.nwk_s_key : s.keys.app_s_key, s.dev_addr, fcnt, false, f.frm_payload);
  if (*f.fport == 0) {
    handle_mac(d, s, clear, up, need_downlink, replies);
    return;
  }
  ApplicationResult r = m_application->on_uplink(ApplicationUplink{d.config.dev_eui, *f.fport, clear});
  if (r.record) {
    nlohmann::json& j = *r.record;
    j["time_us"] = up.end_us;
    j["fCnt"] = fcnt;
    j["fPort"] = *f.fport;
    j["payload"] = to_hex(clear);  // as received, for checking decoders against
    m_unsaved_reports.emplace_back(d.config.dev_eui, j);
    d.reports.push_back(std::move(j));
    while (d.reports.size() > m_settings.reports_kept) d.reports.pop_front();
  }
  event(&d, r.kind, r.text, up.end_us);
}

// The network's own MAC commands after uplink n of this run: ADR, a fixed
// plan's channel mask, the device-status request, the scheduled ones.
Bytes Server::network_mac(DeviceState& d, Session& s, const DataFrame& f, const Uplink& up, std::vector<MacCommand> mac,
                          unsigned n) {
  const Band& b = d.band();
  bool fixed = b.plan == Plan::Fixed;
  std::optional<AdrChoice> adr;
  // No new request while the device still owes answers to a block.
  bool pending = link_adr_pending(s.awaiting);
  if (m_settings.adr && f.adr && !s.adr_suspended && !pending && !s.snr_history.empty()) {
    double best = *std::max_element(s.snr_history.begin(), s.snr_history.end());
    AdrChoice c = adr_decide(b, s.dr, s.tx_power, best, m_settings.adr_margin_db);
    if (c.dr != s.dr || c.tx_power != s.tx_power) {
      adr = c;
      event(&d, "adr",
            fmt("best SNR %.1f dB at DR%u: DR%u, TXPower %u (margin %.1f dB)", best, s.dr, c.dr, c.tx_power,
                m_settings.adr_margin_db),
            up.end_us);
    }
  }
  if ((fixed && !s.mask_sent && !pending) || adr) {
    uint8_t dr = adr ? adr->dr : s.dr, pw = adr ? adr->tx_power : s.tx_power;
    if (fixed) {
      for (const MacCommand& c : fixed_mask_block(b, s.mask, dr, pw)) mac.push_back(c);
    } else {
      uint16_t m = 0;
      for (size_t i = 0; i < s.channels.size() && i < 16; ++i)
        if (s.channels[i].freq_hz != 0) m |= static_cast<uint16_t>(1u << i);
      mac.push_back(link_adr_req(dr, pw, m, 0, 1));
    }
  }
  if (m_settings.dev_status_every != 0 && s.uplinks % m_settings.dev_status_every == 0) mac.push_back(dev_status_req());
  Bytes mac_bytes = encode_mac(mac);
  for (const ScheduledMac& sm : m_settings.mac_commands)
    if (sm.after_uplink == n) mac_bytes.insert(mac_bytes.end(), sm.bytes.begin(), sm.bytes.end());
  return mac_bytes;
}

std::optional<Transmission> Server::handle_data(const Uplink& up) {
  std::string why;
  std::optional<DataFrame> f = parse_data_frame(up.phy, &why);
  if (!f || !f->uplink()) {
    event(nullptr, "uplink-dropped", f ? "not an uplink" : "malformed frame: " + why, up.end_us, "malformed");
    return std::nullopt;
  }
  Matched m = match_session(*f, up);
  if (!m.device) {
    event(nullptr, "uplink-dropped", "unknown DevAddr " + addr_hex(f->dev_addr), up.end_us, "unknown_devaddr");
    return std::nullopt;
  }
  if (m.verdict != Counter::New) return refuse_frame(m, *f, up);
  DeviceState& d = *m.device;
  Session& s = *m.session;
  const Band& b = d.band();
  std::optional<uint8_t> up_dr = b.dr_of(up.sf, up.bw_hz);
  if (!up_dr || (b.plan == Plan::Fixed && !b.fixed_channel_of(up.freq_hz))) {
    event(&d, "uplink-dropped",
          fmt("SF%u/%lu kHz at %.4f MHz is not an uplink channel and data rate of %s", up.sf,
              static_cast<unsigned long>(up.bw_hz / 1000), mhz(up.freq_hz), b.name),
          up.end_us, "bad_channel");
    return std::nullopt;
  }
  take_frame(d, s, *f, m.fcnt, *up_dr, up);

  bool need_downlink = f->confirmed() || f->adr_ack_req;
  std::vector<MacCommand> replies;
  size_t adr_before =
      std::count_if(s.awaiting.begin(), s.awaiting.end(), [](const MacCommand& c) { return c.cid == kLinkAdr; });
  if (!f->fopts.empty()) handle_mac(d, s, f->fopts, up, &need_downlink, &replies);
  take_payload(d, s, *f, m.fcnt, up, &need_downlink, &replies);
  // Room the uplink left beside its FOpts and payload, for a LinkADRAns (CID and status).
  int room = b.max_payload(*up_dr, s.dwell_up) - static_cast<int>(f->fopts.size() + f->frm_payload.size());
  keep_pending_link_adr(d, s, adr_before, room >= 2, up);

  unsigned n = m_run_uplinks[d.config.dev_eui];
  for (const ScheduledDownlink& sd : m_settings.downlinks)
    if (sd.after_uplink == n) d.queue.push_back(QueuedDownlink{sd.port, sd.payload, sd.window, false});
  Bytes mac_bytes = network_mac(d, s, *f, up, replies, n);
  return build_reply(d, s, up, *up_dr, need_downlink, mac_bytes);
}

}  // namespace netserver
