#include "netserver/server.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "netserver/adr.h"
#include "netserver/report.h"

namespace netserver {
namespace {

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kJoinAcceptDelay1 = 5 * kSecond, kJoinAcceptDelay2 = 6 * kSecond;
constexpr size_t kSnrHistory = 20;  // uplinks the ADR looks back on
constexpr size_t kReportsKept = 500;
constexpr size_t kEventsKept = 1000;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, f, again);
  va_end(again);
  return out;
}

std::string addr_hex(uint32_t a) { return fmt("%08lX", static_cast<unsigned long>(a)); }
double mhz(uint32_t hz) { return hz / 1e6; }

bool answered(uint8_t cid) {
  switch (cid) {
    case kLinkAdr:
    case kDutyCycle:
    case kRxParamSetup:
    case kDevStatus:
    case kNewChannel:
    case kRxTimingSetup:
    case kTxParamSetup:
    case kDlChannel:
      return true;
    default:
      return false;
  }
}

uint32_t freq24(const Bytes& a, size_t off) { return static_cast<uint32_t>(get_le(&a[off], 3)) * 100; }

// Takes the first awaited request with this command identifier.
std::optional<MacCommand> take(std::vector<MacCommand>& awaiting, uint8_t cid) {
  for (auto it = awaiting.begin(); it != awaiting.end(); ++it)
    if (it->cid == cid) {
      MacCommand c = *it;
      awaiting.erase(it);
      return c;
    }
  return std::nullopt;
}

// The LinkADRReq commands that set a fixed plan's channel mask, with the data
// rate and power in each (the last of a block rules).
std::vector<MacCommand> fixed_mask_block(const Band& b, const std::vector<bool>& mask, uint8_t dr, uint8_t pw) {
  std::vector<MacCommand> v;
  auto word = [&](unsigned first) {
    uint16_t w = 0;
    for (unsigned i = 0; i < 16 && first + i < mask.size(); ++i)
      if (mask[first + i]) w |= static_cast<uint16_t>(1u << i);
    return w;
  };
  bool all = std::all_of(mask.begin(), mask.end(), [](bool x) { return x; });
  if (b.n500 > 0) {
    // US915/AU915: ChMaskCntl 7 turns every 125 kHz channel off and sets the
    // 500 kHz ones; 6 turns them all on. Then the banks with channels on.
    if (all) {
      v.push_back(link_adr_req(dr, pw, word(b.n125), 6, 1));
      return v;
    }
    v.push_back(link_adr_req(dr, pw, word(b.n125), 7, 1));
    for (unsigned bank = 0; bank < b.n125 / 16; ++bank)
      if (word(bank * 16) != 0) v.push_back(link_adr_req(dr, pw, word(bank * 16), static_cast<uint8_t>(bank), 1));
    return v;
  }
  // CN470: six banks of 16, ChMaskCntl 6 turns everything on.
  if (all) {
    v.push_back(link_adr_req(dr, pw, 0, 6, 1));
    return v;
  }
  for (unsigned bank = 0; bank < b.n125 / 16; ++bank)
    v.push_back(link_adr_req(dr, pw, word(bank * 16), static_cast<uint8_t>(bank), 1));
  return v;
}

}  // namespace

std::string to_string(const Event& e) {
  return fmt("[%12.6f s] %s%s%s: %s", e.time_us / 1e6, e.dev_eui.c_str(), e.dev_eui.empty() ? "" : " ", e.kind.c_str(),
             e.text.c_str());
}

uint32_t nwk_addr_count(uint32_t net_id) {
  static const unsigned kNwkIdBits[8] = {6, 6, 9, 11, 12, 13, 15, 17};
  unsigned type = (net_id >> 21) & 7;
  unsigned addr_bits = 32 - (type + 1) - kNwkIdBits[type];
  return 1u << addr_bits;
}

uint32_t dev_addr_for(uint32_t net_id, uint32_t nwk_addr) {
  static const unsigned kNwkIdBits[8] = {6, 6, 9, 11, 12, 13, 15, 17};
  unsigned type = (net_id >> 21) & 7;
  unsigned prefix_bits = type + 1;
  unsigned id_bits = kNwkIdBits[type];
  unsigned addr_bits = 32 - prefix_bits - id_bits;
  uint32_t prefix = ((1u << type) - 1) << 1;  // `type` ones, then a zero
  uint32_t nwk_id = net_id & ((1u << id_bits) - 1);
  return prefix << (32 - prefix_bits) | nwk_id << addr_bits | (nwk_addr & ((1u << addr_bits) - 1));
}

Server::Server(Settings settings, std::string state_path)
    : m_settings(std::move(settings)), m_path(std::move(state_path)) {}

void Server::event(const DeviceState* d, const std::string& kind, const std::string& text, uint64_t t) {
  Event e{t, d ? eui_to_string(d->config.dev_eui) : "", kind, text};
  m_events.push_back(e);
  // A long run keeps the latest ones only (trimmed in halves: amortised).
  if (m_events.size() > 2 * kEventsKept) m_events.erase(m_events.begin(), m_events.begin() + kEventsKept);
  m_event_log.push_back(e);
  while (m_event_log.size() > kEventsKept) m_event_log.pop_front();
  if (m_event_fn) m_event_fn(e);
}

void Server::persist() {
  if (m_path.empty() || !m_loaded || !m_autosave) return;
  std::string err;
  if (!save(&err))
    event(nullptr, "state-error", "state not saved: " + err, m_events.empty() ? 0 : m_events.back().time_us);
}

bool Server::register_device(const DeviceConfig& c) {
  const Band* band = band_by_id(c.region);
  if (band == nullptr) return false;
  auto it = m_devices.find(c.dev_eui);
  if (it != m_devices.end() && it->second.config.region != c.region && (it->second.session || it->second.pending)) {
    // A session's channels and rates belong to its band: the device must join again.
    it->second.session.reset();
    it->second.pending.reset();
    event(&it->second, "session",
          std::string("region changed from ") + it->second.band().name + " to " + band->name +
              ": the sessions are dropped",
          m_events.empty() ? 0 : m_events.back().time_us);
  }
  DeviceState& d = m_devices[c.dev_eui];
  d.config = c;
  persist();
  return true;
}

bool Server::enqueue(uint64_t dev_eui, uint8_t port, const Bytes& payload, Window window, bool confirmed) {
  auto it = m_devices.find(dev_eui);
  if (it == m_devices.end() || port == 0 || port > 223 || window == Window::None) return false;
  it->second.queue.push_back(QueuedDownlink{port, payload, window, confirmed});
  persist();
  return true;
}

const DeviceState* Server::device(uint64_t dev_eui) const {
  auto it = m_devices.find(dev_eui);
  return it == m_devices.end() ? nullptr : &it->second;
}

// Every join gets the next free address (a device that joins again gets a
// new one, so frames of its old session can never pass for the new).
uint32_t Server::allocate_dev_addr() {
  uint32_t n = m_next_nwk_addr;
  m_next_nwk_addr = n + 1 >= nwk_addr_count(m_settings.net_id) ? 1 : n + 1;
  return dev_addr_for(m_settings.net_id, n);
}

Session Server::new_session(const DeviceState& d) const {
  const Band& b = d.band();
  Session s;
  s.rx2_dr = b.rx2_dr;
  s.rx2_freq_hz = b.rx2_freq_hz;
  s.rx_delay = m_settings.rx_delay == 0 ? 1 : m_settings.rx_delay;
  s.dwell_up = b.dwell_up;
  s.dwell_down = b.dwell_down;
  if (b.plan == Plan::Dynamic) {
    s.channels = b.default_channels;
    for (uint32_t f : b.network_channels) s.channels.push_back(Channel{f, 0, b.max_adr_dr});
  } else {
    // The channels of the network's gateways (all of them for sub-band 0).
    s.mask.assign(b.n125 + b.n500, false);
    unsigned sb = m_settings.gateway.sub_band <= b.sub_bands() ? m_settings.gateway.sub_band : 0;
    for (unsigned ch : b.sub_band_channels(sb)) s.mask[ch] = true;
  }
  return s;
}

std::optional<Transmission> Server::handle_uplink(const Uplink& up) {
  if (up.phy.empty()) {
    event(nullptr, "uplink-dropped", "empty frame", up.end_us);
    return std::nullopt;
  }
  std::optional<Transmission> t = mtype_of(up.phy[0]) == MType::JoinRequest ? handle_join(up) : handle_data(up);
  persist();
  return t;
}

std::optional<Transmission> Server::handle_join(const Uplink& up) {
  std::optional<JoinRequest> jr = parse_join_request(up.phy);
  if (!jr) {
    event(nullptr, "join-refused", fmt("malformed join request (%zu bytes)", up.phy.size()), up.end_us);
    return std::nullopt;
  }
  auto it = m_devices.find(jr->dev_eui);
  if (it == m_devices.end()) {
    event(nullptr, "join-refused", "unknown DevEUI " + eui_to_string(jr->dev_eui), up.end_us);
    return std::nullopt;
  }
  DeviceState& d = it->second;
  const Band& b = d.band();
  if (jr->join_eui != d.config.join_eui) {
    event(&d, "join-refused",
          "JoinEUI " + eui_to_string(jr->join_eui) + " is not the device's " + eui_to_string(d.config.join_eui),
          up.end_us);
    return std::nullopt;
  }
  if (!join_request_mic_ok(up.phy, d.config.app_key)) {
    event(&d, "join-refused", fmt("MIC mismatch (DevNonce %u): not signed with the device's AppKey", jr->dev_nonce),
          up.end_us);
    return std::nullopt;
  }
  if (m_settings.strict_dev_nonce && d.last_dev_nonce >= 0 && jr->dev_nonce <= d.last_dev_nonce) {
    event(&d, "join-refused",
          fmt("DevNonce %u does not increase (last taken %d): a replayed or restarted join counter", jr->dev_nonce,
              d.last_dev_nonce),
          up.end_us);
    return std::nullopt;
  }
  if (!m_settings.strict_dev_nonce &&
      std::find(d.dev_nonces.begin(), d.dev_nonces.end(), jr->dev_nonce) != d.dev_nonces.end()) {
    event(&d, "join-refused", fmt("DevNonce %u was used before", jr->dev_nonce), up.end_us);
    return std::nullopt;
  }
  std::optional<uint8_t> up_dr = b.dr_of(up.sf, up.bw_hz);
  std::optional<unsigned> ch;
  if (b.plan == Plan::Fixed) ch = b.fixed_channel_of(up.freq_hz);
  if (!up_dr || (b.plan == Plan::Fixed && !ch)) {
    event(&d, "join-refused",
          fmt("SF%u/%lu kHz at %.4f MHz is not an uplink channel and data rate of %s", up.sf,
              static_cast<unsigned long>(up.bw_hz / 1000), mhz(up.freq_hz), b.name),
          up.end_us);
    return std::nullopt;
  }

  // The DevNonce counts as taken once the request is valid, whether or not
  // an accept goes out (or arrives).
  d.last_dev_nonce = std::max(d.last_dev_nonce, static_cast<int>(jr->dev_nonce));
  if (std::find(d.dev_nonces.begin(), d.dev_nonces.end(), jr->dev_nonce) == d.dev_nonces.end())
    d.dev_nonces.push_back(jr->dev_nonce);
  d.join_nonce = (d.join_nonce + 1) & 0xFFFFFF;
  if (d.join_nonce == 0) d.join_nonce = 1;

  Session s = new_session(d);
  s.dev_addr = allocate_dev_addr();
  s.dev_nonce = jr->dev_nonce;
  s.join_nonce = d.join_nonce;
  s.joined_us = up.end_us;
  s.dr = *up_dr;
  s.keys = derive_session_keys(d.config.app_key, s.join_nonce, m_settings.net_id, s.dev_nonce);

  JoinAccept ja;
  ja.join_nonce = s.join_nonce;
  ja.net_id = m_settings.net_id;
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
  d.pending = s;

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
  return t;
}

bool Server::window_params(const DeviceState& d, const Session& s, const Uplink& up, uint8_t up_dr, Window w,
                           Transmission* t) const {
  const Band& b = d.band();
  if (w == Window::Rx2) {
    t->window = 2;
    t->start_us = up.end_us + (s.rx_delay + 1ull) * kSecond;
    t->freq_hz = s.rx2_freq_hz;
    t->dr = s.rx2_dr;
  } else {
    t->window = 1;
    t->start_us = up.end_us + s.rx_delay * kSecond;
    t->dr = b.rx1_dr(up_dr, s.rx1_dr_offset, s.dwell_down);
    if (b.plan == Plan::Fixed) {
      std::optional<unsigned> ch = b.fixed_channel_of(up.freq_hz);
      if (!ch) return false;
      t->freq_hz = b.fixed_rx1_freq(*ch);
    } else {
      t->freq_hz = up.freq_hz;
      for (size_t i = 0; i < s.channels.size(); ++i)
        if (s.channels[i].freq_hz == up.freq_hz) {
          auto it = s.dl_freq.find(static_cast<uint8_t>(i));
          if (it != s.dl_freq.end()) t->freq_hz = it->second;
        }
    }
  }
  if (t->dr >= 16 || !b.dr[t->dr].lora()) return false;
  t->sf = b.dr[t->dr].sf;
  t->bw_hz = b.dr[t->dr].bw_hz;
  t->power_dbm = b.downlink_power_dbm;
  return true;
}

std::optional<Transmission> Server::handle_data(const Uplink& up) {
  std::string why;
  std::optional<DataFrame> f = parse_data_frame(up.phy, &why);
  if (!f || !f->uplink()) {
    event(nullptr, "uplink-dropped", f ? "not an uplink" : "malformed frame: " + why, up.end_us);
    return std::nullopt;
  }
  // Sessions with this DevAddr: each device's one in use and the one of its
  // latest join (which takes over with its first uplink).
  struct Candidate {
    DeviceState* d;
    bool pending;
  };
  std::vector<Candidate> cands;
  for (auto& [eui, d] : m_devices) {
    if (d.session && d.session->dev_addr == f->dev_addr) cands.push_back({&d, false});
    if (d.pending && d.pending->dev_addr == f->dev_addr) cands.push_back({&d, true});
  }
  if (cands.empty()) {
    event(nullptr, "uplink-dropped", "unknown DevAddr " + addr_hex(f->dev_addr), up.end_us);
    return std::nullopt;
  }
  enum class Fc { New, Duplicate, Replay, BadMic };
  auto check = [&](const Session& s, uint32_t* out) {
    auto ok = [&](uint32_t c) { return data_mic_ok(*f, s.keys.nwk_s_key, c); };
    if (!s.has_fcnt_up) {
      *out = f->fcnt16;
      return ok(*out) ? Fc::New : Fc::BadMic;
    }
    uint32_t last = s.fcnt_up;
    uint32_t c0 = (last & 0xFFFF0000u) | f->fcnt16;
    if (c0 > last) {
      *out = c0;
      if (ok(c0)) return Fc::New;
      if (c0 >= 0x10000u && ok(c0 - 0x10000u)) {  // from before the last wrap
        *out = c0 - 0x10000u;
        return Fc::Replay;
      }
      return Fc::BadMic;
    }
    if (c0 <= 0xFFFEFFFFu && ok(c0 + 0x10000u)) {  // the 16 bits wrapped
      *out = c0 + 0x10000u;
      return Fc::New;
    }
    *out = c0;
    if (!ok(c0)) return Fc::BadMic;
    return c0 == last && f->raw == s.last_uplink ? Fc::Duplicate : Fc::Replay;
  };
  DeviceState* dev = nullptr;
  Session* s = nullptr;
  uint32_t fcnt = 0;
  Fc verdict = Fc::BadMic;
  for (const Candidate& c : cands) {
    Session& cs = c.pending ? *c.d->pending : *c.d->session;
    uint32_t n = 0;
    Fc v = check(cs, &n);
    if (v != Fc::BadMic || dev == nullptr) {
      dev = c.d;
      s = &cs;
      fcnt = n;
      verdict = v;
      if (v == Fc::New && c.pending) {
        dev->session = std::move(*dev->pending);
        dev->pending.reset();
        s = &*dev->session;
        event(dev, "session", "the session of the join (DevAddr " + addr_hex(s->dev_addr) + ") is in use", up.end_us);
      }
      if (v != Fc::BadMic) break;
    }
  }
  DeviceState& d = *dev;
  switch (verdict) {
    case Fc::BadMic:
      event(&d, "uplink-dropped", fmt("MIC mismatch (DevAddr %s, FCnt %u)", addr_hex(f->dev_addr).c_str(), f->fcnt16),
            up.end_us);
      return std::nullopt;
    case Fc::Duplicate: {
      event(&d, "uplink-dropped", fmt("duplicate of the uplink FCnt %lu", static_cast<unsigned long>(fcnt)), up.end_us);
      // A confirmed uplink sent again: its acknowledgement was lost, so it
      // is acknowledged again.
      std::optional<uint8_t> dr = d.band().dr_of(up.sf, up.bw_hz);
      if (f->confirmed() && dr) return build_reply(d, *s, up, *dr, true, {});
      return std::nullopt;
    }
    case Fc::Replay:
      event(&d, "uplink-dropped",
            fmt("replayed frame counter %lu (last taken %lu)", static_cast<unsigned long>(fcnt),
                static_cast<unsigned long>(s->fcnt_up)),
            up.end_us);
      return std::nullopt;
    case Fc::New:
      break;
  }
  const Band& b = d.band();
  std::optional<uint8_t> up_dr = b.dr_of(up.sf, up.bw_hz);
  if (!up_dr || (b.plan == Plan::Fixed && !b.fixed_channel_of(up.freq_hz))) {
    event(&d, "uplink-dropped",
          fmt("SF%u/%lu kHz at %.4f MHz is not an uplink channel and data rate of %s", up.sf,
              static_cast<unsigned long>(up.bw_hz / 1000), mhz(up.freq_hz), b.name),
          up.end_us);
    return std::nullopt;
  }

  s->has_fcnt_up = true;
  s->fcnt_up = fcnt;
  s->last_uplink = f->raw;
  ++s->uplinks;
  ++m_run_uplinks[d.config.dev_eui];
  s->dr = *up_dr;
  s->snr_history.push_back(up.snr);
  while (s->snr_history.size() > kSnrHistory) s->snr_history.pop_front();
  event(&d, "uplink",
        fmt("%s FCnt %lu, %s%s, DR%u on %.4f MHz, RSSI %.1f dBm, SNR %.1f dB%s%s",
            f->confirmed() ? "confirmed" : "unconfirmed", static_cast<unsigned long>(fcnt),
            f->fport ? fmt("port %u", *f->fport).c_str() : "no port", fmt(", %zu bytes", f->frm_payload.size()).c_str(),
            *up_dr, mhz(up.freq_hz), up.rssi, up.snr, f->adr ? ", ADR" : "", f->adr_ack_req ? ", ADRACKReq" : ""),
        up.end_us);
  if (f->ack) event(&d, "downlink-acknowledged", "the device acknowledged the confirmed downlink", up.end_us);

  bool need_downlink = f->confirmed() || f->adr_ack_req;
  std::vector<MacCommand> replies;
  if (!f->fopts.empty()) handle_mac(d, *s, f->fopts, up, &need_downlink, &replies);
  if (f->fport) {
    Bytes clear =
        crypt_payload(*f->fport == 0 ? s->keys.nwk_s_key : s->keys.app_s_key, s->dev_addr, fcnt, false, f->frm_payload);
    if (*f->fport == 0) {
      handle_mac(d, *s, clear, up, &need_downlink, &replies);
    } else if (*f->fport == kReportPort) {
      std::optional<Report> r = decode_report(clear);
      if (r) {
        nlohmann::json j = to_json(*r);
        j["time_us"] = up.end_us;
        j["fCnt"] = fcnt;
        d.reports.push_back(j);
        while (d.reports.size() > kReportsKept) d.reports.pop_front();
        event(
            &d, "report",
            fmt("solar %.3f V %.1f mA, battery %.3f V %.1f mA, output %.3f V %.1f mA, %.2f C, %.1f %%RH, "
                "presence %d, fall %d, battery %u %%",
                r->busVoltageSolar, r->current_mASolar, r->busVoltageBattery, r->current_mABattery, r->busVoltageOutput,
                r->current_mAOutput, r->temperature, r->humidity, r->pir ? 1 : 0, r->fall ? 1 : 0, r->batteryPercent),
            up.end_us);
      } else {
        event(&d, "report", fmt("a port 10 report of %zu bytes, not 48: %s", clear.size(), to_hex(clear).c_str()),
              up.end_us);
      }
    } else {
      event(&d, "data", fmt("port %u: %s", *f->fport, to_hex(clear).c_str()), up.end_us);
    }
  }
  s->awaiting.clear();  // whatever was not answered by now is lost
  s->awaiting_mask.reset();

  unsigned n = m_run_uplinks[d.config.dev_eui];
  for (const ScheduledDownlink& sd : m_settings.downlinks)
    if (sd.after_uplink == n) d.queue.push_back(QueuedDownlink{sd.port, sd.payload, sd.window, false});

  // The network's own MAC commands.
  std::vector<MacCommand> mac = replies;
  bool fixed = b.plan == Plan::Fixed;
  std::optional<AdrChoice> adr;
  if (m_settings.adr && f->adr && !s->adr_suspended && !s->snr_history.empty()) {
    double best = *std::max_element(s->snr_history.begin(), s->snr_history.end());
    AdrChoice c = adr_decide(b, s->dr, s->tx_power, best, m_settings.adr_margin_db);
    if (c.dr != s->dr || c.tx_power != s->tx_power) {
      adr = c;
      event(&d, "adr",
            fmt("best SNR %.1f dB at DR%u: DR%u, TXPower %u (margin %.1f dB)", best, s->dr, c.dr, c.tx_power,
                m_settings.adr_margin_db),
            up.end_us);
    }
  }
  if ((fixed && !s->mask_sent) || adr) {
    uint8_t dr = adr ? adr->dr : s->dr, pw = adr ? adr->tx_power : s->tx_power;
    if (fixed) {
      for (const MacCommand& c : fixed_mask_block(b, s->mask, dr, pw)) mac.push_back(c);
    } else {
      uint16_t m = 0;
      for (size_t i = 0; i < s->channels.size() && i < 16; ++i)
        if (s->channels[i].freq_hz != 0) m |= static_cast<uint16_t>(1u << i);
      mac.push_back(link_adr_req(dr, pw, m, 0, 1));
    }
  }
  if (m_settings.dev_status_every != 0 && s->uplinks % m_settings.dev_status_every == 0)
    mac.push_back(dev_status_req());
  Bytes mac_bytes = encode_mac(mac);
  for (const ScheduledMac& sm : m_settings.mac_commands)
    if (sm.after_uplink == n) mac_bytes.insert(mac_bytes.end(), sm.bytes.begin(), sm.bytes.end());

  return build_reply(d, *s, up, *up_dr, need_downlink, mac_bytes);
}

void Server::handle_mac(DeviceState& d, Session& s, const Bytes& cmds, const Uplink& up, bool* need_downlink,
                        std::vector<MacCommand>* replies) {
  MacParse p = parse_uplink_mac(cmds);
  std::vector<uint8_t> adr_answers;
  for (const MacCommand& c : p.commands) {
    const uint8_t st = c.args.empty() ? 0 : c.args[0];
    switch (c.cid) {
      case kLinkCheck: {
        double m = up.snr - required_snr_db(up.sf);
        uint8_t margin = static_cast<uint8_t>(std::clamp(m, 0.0, 254.0));
        replies->push_back(link_check_ans(margin, 1));
        event(&d, "mac", fmt("LinkCheckReq: answered with margin %u dB, 1 gateway", margin), up.end_us);
        break;
      }
      case kLinkAdr:
        adr_answers.push_back(st);
        break;
      case kDevStatus: {
        d.battery = c.args[0];
        int m = c.args[1] & 0x3F;
        if (m & 0x20) m -= 64;
        d.margin = m;
        d.dev_status_us = up.end_us;
        take(s.awaiting, kDevStatus);
        std::string bat = c.args[0] == 0     ? "external power"
                          : c.args[0] == 255 ? "unknown"
                                             : fmt("level %u of 254", c.args[0]);
        event(&d, "mac", "DevStatusAns: battery " + bat + fmt(", margin %d dB", m), up.end_us);
        break;
      }
      case kRxParamSetup: {
        *need_downlink = true;  // answered until a downlink comes
        std::optional<MacCommand> req = take(s.awaiting, kRxParamSetup);
        if (!req) {
          event(&d, "mac", fmt("RXParamSetupAns 0x%02X repeated", st), up.end_us);
        } else if ((st & 7) == 7) {
          s.rx1_dr_offset = (req->args[0] >> 4) & 7;
          s.rx2_dr = req->args[0] & 0x0F;
          s.rx2_freq_hz = freq24(req->args, 1);
          event(&d, "mac",
                fmt("RXParamSetupAns: RX1 offset %u, RX2 DR%u at %.4f MHz in use", s.rx1_dr_offset, s.rx2_dr,
                    mhz(s.rx2_freq_hz)),
                up.end_us);
        } else {
          event(&d, "mac", fmt("RXParamSetupAns 0x%02X: refused, settings unchanged", st), up.end_us);
        }
        break;
      }
      case kRxTimingSetup: {
        *need_downlink = true;
        std::optional<MacCommand> req = take(s.awaiting, kRxTimingSetup);
        if (req) {
          s.rx_delay = (req->args[0] & 0x0F) == 0 ? 1 : req->args[0] & 0x0F;
          event(&d, "mac", fmt("RXTimingSetupAns: RX1 delay %u s in use", s.rx_delay), up.end_us);
        } else {
          event(&d, "mac", "RXTimingSetupAns repeated", up.end_us);
        }
        break;
      }
      case kDlChannel: {
        *need_downlink = true;
        std::optional<MacCommand> req = take(s.awaiting, kDlChannel);
        if (req && (st & 3) == 3) {
          s.dl_freq[req->args[0]] = freq24(req->args, 1);
          event(&d, "mac", fmt("DlChannelAns: channel %u answers on %.4f MHz", req->args[0], mhz(freq24(req->args, 1))),
                up.end_us);
        } else {
          event(&d, "mac", fmt(req ? "DlChannelAns 0x%02X: refused" : "DlChannelAns 0x%02X repeated", st), up.end_us);
        }
        break;
      }
      case kNewChannel: {
        std::optional<MacCommand> req = take(s.awaiting, kNewChannel);
        if (req && (st & 3) == 3 && req->args[0] < 16) {
          uint8_t i = req->args[0];
          if (s.channels.size() <= i) s.channels.resize(i + 1);
          s.channels[i] = Channel{freq24(req->args, 1), static_cast<uint8_t>(req->args[4] & 0x0F),
                                  static_cast<uint8_t>(req->args[4] >> 4)};
          event(&d, "mac", fmt("NewChannelAns: channel %u at %.4f MHz in use", i, mhz(s.channels[i].freq_hz)),
                up.end_us);
        } else {
          event(&d, "mac", fmt("NewChannelAns 0x%02X: %s", st, req ? "refused" : "without a request"), up.end_us);
        }
        break;
      }
      case kDutyCycle:
        take(s.awaiting, kDutyCycle);
        event(&d, "mac", "DutyCycleAns", up.end_us);
        break;
      case kTxParamSetup: {
        std::optional<MacCommand> req = take(s.awaiting, kTxParamSetup);
        if (req) {
          s.dwell_down = req->args[0] & 0x20;
          s.dwell_up = req->args[0] & 0x10;
        }
        event(&d, "mac",
              fmt("TxParamSetupAns: uplink dwell %s, downlink dwell %s", s.dwell_up ? "on" : "off",
                  s.dwell_down ? "on" : "off"),
              up.end_us);
        break;
      }
      case kDeviceTime:
        event(&d, "mac", "DeviceTimeReq not answered: the network keeps no GPS time", up.end_us);
        break;
      default:
        break;
    }
  }
  if (!adr_answers.empty()) {
    bool ok = std::all_of(adr_answers.begin(), adr_answers.end(), [](uint8_t a) { return (a & 7) == 7; });
    std::optional<MacCommand> last;
    while (std::optional<MacCommand> r = take(s.awaiting, kLinkAdr)) last = r;
    if (!last) {
      event(&d, "mac", fmt("LinkADRAns 0x%02X without a request", adr_answers.back()), up.end_us);
    } else if (ok) {
      uint8_t dr = last->args[0] >> 4, pw = last->args[0] & 0x0F;
      if (dr != 0x0F) s.dr = dr;
      if (pw != 0x0F) s.tx_power = pw;
      if (s.awaiting_mask) s.mask = *s.awaiting_mask;
      s.mask_sent = true;
      s.snr_history.assign(1, up.snr);  // only this uplink was sent with the new settings
      event(&d, "mac", fmt("LinkADRAns: DR%u, TXPower %u and the channel mask in use", s.dr, s.tx_power), up.end_us);
    } else {
      uint8_t a = adr_answers.back();
      // Not asked again: a device that refuses would be asked after every
      // uplink for ever. ADR resumes with the next join.
      s.mask_sent = true;
      s.adr_suspended = true;
      event(&d, "mac",
            fmt("LinkADRAns 0x%02X refused (power %s, data rate %s, channel mask %s); ADR suspended until the next "
                "join",
                a, a & 4 ? "ok" : "no", a & 2 ? "ok" : "no", a & 1 ? "ok" : "no"),
            up.end_us);
    }
  }
  if (!p.stopped.empty()) event(&d, "mac", "MAC commands from the device: stopped at " + p.stopped, up.end_us);
}

std::optional<Transmission> Server::build_reply(DeviceState& d, Session& s, const Uplink& up, uint8_t up_dr,
                                                bool must_answer, Bytes mac_bytes) {
  if (!must_answer && mac_bytes.empty() && d.queue.empty()) return std::nullopt;
  const Band& b = d.band();
  // Passed on as given (a scenario's raw bytes may hold what the network
  // cannot parse); the requests it can read are awaited.
  std::vector<MacCommand> mac = parse_downlink_mac(mac_bytes).commands;
  Window w = d.queue.empty() ? Window::Rx1 : d.queue.front().window;
  Transmission t;
  if (!window_params(d, s, up, up_dr, w, &t)) {
    event(&d, "downlink-dropped", fmt("no RX%u window for this uplink", w == Window::Rx2 ? 2 : 1), up.end_us);
    return std::nullopt;
  }
  int room = b.max_payload(t.dr, s.dwell_down);
  Downframe df;
  df.dev_addr = s.dev_addr;
  df.adr = m_settings.adr;
  df.ack = mtype_of(up.phy[0]) == MType::ConfirmedUp;
  df.fcnt32 = s.nfcnt_down;
  std::optional<QueuedDownlink> app;
  if (static_cast<int>(mac_bytes.size()) > room) {
    event(&d, "downlink-dropped",
          fmt("MAC commands of %zu bytes do not fit DR%u (%d bytes): not sent", mac_bytes.size(), t.dr, room),
          up.end_us);
    mac_bytes.clear();
    mac.clear();
  }
  if (mac_bytes.size() <= 15) {
    df.fopts = mac_bytes;
    while (!d.queue.empty()) {
      QueuedDownlink q = d.queue.front();
      d.queue.pop_front();
      // A payload too long for this window's rate is dropped rather than
      // held: held, it would block the queue behind it.
      if (static_cast<int>(df.fopts.size() + q.payload.size()) <= room) {
        app = q;
        break;
      }
      event(&d, "downlink-dropped",
            fmt("%zu bytes on port %u do not fit RX%u at DR%u (%d bytes with the MAC commands)", q.payload.size(),
                q.port, t.window, t.dr, room - static_cast<int>(df.fopts.size())),
            up.end_us);
    }
    if (app) {
      df.fport = app->port;
      df.payload = app->payload;
      df.confirmed = app->confirmed;
    }
  } else {
    df.fport = 0;  // too many for FOpts: on port 0, the application's downlink waits
    df.payload = mac_bytes;
  }
  df.fpending = !d.queue.empty();
  if (!must_answer && df.fopts.empty() && !df.fport) return std::nullopt;  // nothing left to say
  t.phy = build_downlink(df, s.keys);
  ++s.nfcnt_down;
  s.awaiting.clear();
  for (const MacCommand& c : mac)
    if (answered(c.cid)) s.awaiting.push_back(c);
  if (std::any_of(mac.begin(), mac.end(), [](const MacCommand& c) { return c.cid == kLinkAdr; }))
    s.awaiting_mask = s.mask;
  std::string what = fmt("FCnt %lu", static_cast<unsigned long>(df.fcnt32));
  if (df.fport) what += fmt(", port %u, %zu bytes %s", *df.fport, df.payload.size(), to_hex(df.payload).c_str());
  if (!df.fopts.empty()) what += ", FOpts " + to_hex(df.fopts);
  if (df.ack) what += ", ACK";
  if (df.fpending) what += ", more pending";
  event(&d, "downlink",
        fmt("scheduled for RX%u at %.6f s on %.4f MHz DR%u: ", t.window, t.start_us / 1e6, mhz(t.freq_hz), t.dr) + what,
        up.end_us);
  return t;
}

}  // namespace netserver
