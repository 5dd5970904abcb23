#include "netserver/server.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "netserver/adr.h"
#include "server_parts.h"
#include "store.h"

namespace netserver {
namespace detail {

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

bool link_adr_pending(const std::vector<MacCommand>& awaiting) {
  return std::any_of(awaiting.begin(), awaiting.end(), [](const MacCommand& c) { return c.cid == kLinkAdr; });
}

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

}  // namespace detail

using namespace detail;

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
    : m_settings(std::move(settings)), m_path(std::move(state_path)), m_application(report_application()) {}

Server::~Server() = default;

std::string event_name(const std::string& kind) {
  static const std::map<std::string, std::string> names = {
      {"join", "join_accepted"},          {"join-refused", "join_refused"},
      {"uplink", "uplink_accepted"},      {"uplink-dropped", "uplink_dropped"},
      {"downlink", "downlink_scheduled"}, {"downlink-dropped", "downlink_missed"},
      {"downlink-sent", "downlink_sent"}, {"downlink-acknowledged", "downlink_sent"},
      {"mac", "mac_answered"},            {"mac-sent", "mac_sent"},
      {"adr", "adr_changed"},             {"session", "session"}};
  auto it = names.find(kind);
  return it != names.end() ? it->second : "report";  // the application's kinds
}

void Server::event(const DeviceState* d, const std::string& kind, const std::string& text, uint64_t t,
                   const std::string& reason, const std::string& name) {
  Event e{t, d ? eui_to_string(d->config.dev_eui) : "", kind, text, name.empty() ? event_name(kind) : name, reason};
  m_events.push_back(e);
  // A long run keeps the latest ones only (trimmed in halves: amortised).
  if (m_events.size() > 2 * kEventsKept) m_events.erase(m_events.begin(), m_events.begin() + kEventsKept);
  for (auto& fn : m_recorders) fn(e);
  m_unsaved_events.push_back(std::move(e));
  if (d) m_dirty.insert(d->config.dev_eui);
}

bool Server::release() {
  if (m_hold > 0) --m_hold;
  return m_hold > 0 || flush();
}

void Server::note(const std::string& kind, const std::string& text, uint64_t time_us, const std::string& name,
                  const std::string& reason) {
  if (!m_error.empty()) return;
  hold();
  event(nullptr, kind, text, time_us, reason, name);
  release();
}

void Server::note_downlink(bool sent, const std::string& text, uint64_t time_us, const std::string& reason) {
  if (!m_error.empty()) return;
  hold();
  event(m_last_downlink, sent ? "downlink-sent" : "gateway", text, time_us,
        sent ? "" : reason.empty() ? "lost_on_air" : reason,
        sent ? "downlink_sent" : "downlink_missed");
  release();
}

bool Server::register_device(const DeviceConfig& c) {
  const Band* band = band_by_id(c.region);
  if (band == nullptr) return false;
  auto it = m_devices.find(c.dev_eui);
  if (it != m_devices.end() && it->second.config.region != c.region && (it->second.session || it->second.pending)) {
    // A session's channels and rates belong to its band: the device must join again.
    it->second.session.reset();
    it->second.pending.reset();
    m_by_addr_ok = false;
    event(&it->second, "session",
          std::string("region changed from ") + it->second.band().name + " to " + band->name +
              ": the sessions are dropped",
          m_events.empty() ? 0 : m_events.back().time_us);
  }
  hold();
  DeviceState& d = m_devices[c.dev_eui];
  d.config = c;
  m_dirty.insert(c.dev_eui);
  return release();
}

bool Server::enqueue(uint64_t dev_eui, uint8_t port, const Bytes& payload, Window window, bool confirmed) {
  auto it = m_devices.find(dev_eui);
  if (it == m_devices.end() || port == 0 || port > 223 || window == Window::None) return false;
  hold();
  it->second.queue.push_back(QueuedDownlink{port, payload, window, confirmed});
  m_dirty.insert(dev_eui);
  return release();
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
  if (!m_error.empty()) return std::nullopt;  // a state that could not be kept takes nothing more
  hold();
  m_last_downlink = nullptr;
  std::optional<Transmission> t;
  if (up.phy.empty())
    event(nullptr, "uplink-dropped", "empty frame", up.end_us, "malformed");
  else
    t = mtype_of(up.phy[0]) == MType::JoinRequest ? handle_join(up) : handle_data(up);
  // Committed before the answer goes out: a network that answered has kept it.
  if (!release()) return std::nullopt;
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
    event(&d, "downlink-dropped", fmt("no RX%u window for this uplink", w == Window::Rx2 ? 2 : 1), up.end_us,
          "no_window");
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
          up.end_us, "too_long");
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
            up.end_us, "too_long");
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
  // A new LinkADRReq block replaces one still pending; other requests are
  // answered in the next uplink or not at all.
  bool new_block = link_adr_pending(mac);
  std::erase_if(s.awaiting, [&](const MacCommand& c) { return new_block || c.cid != kLinkAdr; });
  for (const MacCommand& c : mac)
    if (answered(c.cid)) s.awaiting.push_back(c);
  if (new_block) {
    s.awaiting_mask = s.mask;
    s.adr_answered = 0;
    s.adr_quiet_uplinks = 0;
  }
  std::string what = fmt("FCnt %lu", static_cast<unsigned long>(df.fcnt32));
  if (df.fport) what += fmt(", port %u, %zu bytes %s", *df.fport, df.payload.size(), to_hex(df.payload).c_str());
  if (!df.fopts.empty()) what += ", FOpts " + to_hex(df.fopts);
  if (df.ack) what += ", ACK";
  if (df.fpending) what += ", more pending";
  event(&d, "downlink",
        fmt("scheduled for RX%u at %.6f s on %.4f MHz DR%u: ", t.window, t.start_us / 1e6, mhz(t.freq_hz), t.dr) + what,
        up.end_us);
  Bytes sent_mac = df.fport == 0 ? df.payload : df.fopts;
  if (!sent_mac.empty())
    event(&d, "mac-sent", fmt("%s (%s)", to_hex(sent_mac).c_str(), df.fport == 0 ? "port 0" : "FOpts"), up.end_us);
  m_last_downlink = &d;
  return t;
}

}  // namespace netserver
