// The server's state as JSON: the file it keeps between runs, and what the
// tools print (keys masked unless asked).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "netserver/server.h"

namespace netserver {

using nlohmann::json;

namespace {

constexpr const char* kFormat = "zarvik-netserver-state";
constexpr int kVersion = 1;
const std::string kMasked(32, '*');  // a masked key: as long as the key's hex

std::string key_hex(const Key& k) { return to_hex(k.data(), k.size()); }
Key key_of(const json& j) {
  std::optional<Bytes> b = from_hex(j.get<std::string>());
  if (!b || b->size() != 16) throw std::runtime_error("a key is not 32 hex digits");
  Key k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}
Bytes bytes_of(const json& j) {
  std::optional<Bytes> b = from_hex(j.get<std::string>());
  if (!b) throw std::runtime_error("not hex: " + j.get<std::string>());
  return *b;
}
uint64_t eui_of(const json& j) {
  std::optional<uint64_t> e = eui_from_string(j.get<std::string>());
  if (!e) throw std::runtime_error("not an EUI: " + j.get<std::string>());
  return *e;
}
uint32_t addr_of(const json& j) {
  std::optional<Bytes> b = from_hex(j.get<std::string>());
  if (!b || b->size() != 4) throw std::runtime_error("not a DevAddr: " + j.get<std::string>());
  return static_cast<uint32_t>((*b)[0]) << 24 | static_cast<uint32_t>((*b)[1]) << 16 |
         static_cast<uint32_t>((*b)[2]) << 8 | (*b)[3];
}
std::string addr_str(uint32_t a) {
  uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                  static_cast<uint8_t>(a)};
  return to_hex(b, 4);
}
Window window_of(const std::string& s) { return s == "rx2" ? Window::Rx2 : Window::Rx1; }

json session_json(const Session& s) {
  json ch = json::array();
  for (const Channel& c : s.channels) ch.push_back({{"freq", c.freq_hz}, {"minDr", c.min_dr}, {"maxDr", c.max_dr}});
  json dl = json::object();
  for (auto& [i, f] : s.dl_freq) dl[std::to_string(i)] = f;
  std::string mask;
  for (bool b : s.mask) mask += b ? '1' : '0';
  json aw = json::array();
  for (const MacCommand& c : s.awaiting) aw.push_back(to_hex(encode_mac({c})));
  json j = {{"devAddr", addr_str(s.dev_addr)},
            {"nwkSKey", key_hex(s.keys.nwk_s_key)},
            {"appSKey", key_hex(s.keys.app_s_key)},
            {"devNonce", s.dev_nonce},
            {"joinNonce", s.join_nonce},
            {"joined_us", s.joined_us},
            {"fCntUp", s.has_fcnt_up ? json(s.fcnt_up) : json(nullptr)},
            {"nFCntDown", s.nfcnt_down},
            {"lastUplink", to_hex(s.last_uplink)},
            {"uplinks", s.uplinks},
            {"rx1DrOffset", s.rx1_dr_offset},
            {"rx2Dr", s.rx2_dr},
            {"rx2Freq", s.rx2_freq_hz},
            {"rxDelay", s.rx_delay},
            {"dwellUp", s.dwell_up},
            {"dwellDown", s.dwell_down},
            {"dr", s.dr},
            {"txPower", s.tx_power},
            {"channels", ch},
            {"dlFreq", dl},
            {"mask", mask},
            {"maskSent", s.mask_sent},
            {"adrSuspended", s.adr_suspended},
            {"adrSuspendedWhy", s.adr_suspended_why},
            {"adrAnswered", s.adr_answered},
            {"adrQuietUplinks", s.adr_quiet_uplinks},
            {"adrNotKept", s.adr_not_kept},
            {"snrHistory", s.snr_history},
            {"awaiting", aw}};
  if (s.adr_agreed_dr) j["adrAgreedDr"] = *s.adr_agreed_dr;
  if (s.awaiting_mask) {
    std::string m;
    for (bool b : *s.awaiting_mask) m += b ? '1' : '0';
    j["awaitingMask"] = m;
  }
  return j;
}

std::vector<bool> mask_of(const std::string& m) {
  std::vector<bool> v;
  for (char c : m) {
    if (c != '0' && c != '1') throw std::runtime_error("a channel mask holds other than 0 and 1");
    v.push_back(c == '1');
  }
  return v;
}

Session session_of(const json& j) {
  Session s;
  s.dev_addr = addr_of(j.at("devAddr"));
  s.keys.nwk_s_key = key_of(j.at("nwkSKey"));
  s.keys.app_s_key = key_of(j.at("appSKey"));
  s.dev_nonce = j.at("devNonce").get<uint16_t>();
  s.join_nonce = j.at("joinNonce").get<uint32_t>();
  s.joined_us = j.at("joined_us").get<uint64_t>();
  s.has_fcnt_up = !j.at("fCntUp").is_null();
  if (s.has_fcnt_up) s.fcnt_up = j.at("fCntUp").get<uint32_t>();
  s.nfcnt_down = j.at("nFCntDown").get<uint32_t>();
  s.last_uplink = bytes_of(j.at("lastUplink"));
  s.uplinks = j.at("uplinks").get<uint32_t>();
  s.rx1_dr_offset = j.at("rx1DrOffset").get<uint8_t>();
  s.rx2_dr = j.at("rx2Dr").get<uint8_t>();
  s.rx2_freq_hz = j.at("rx2Freq").get<uint32_t>();
  s.rx_delay = j.at("rxDelay").get<uint8_t>();
  s.dwell_up = j.at("dwellUp").get<bool>();
  s.dwell_down = j.at("dwellDown").get<bool>();
  s.dr = j.at("dr").get<uint8_t>();
  s.tx_power = j.at("txPower").get<uint8_t>();
  for (const json& c : j.at("channels"))
    s.channels.push_back(
        Channel{c.at("freq").get<uint32_t>(), c.at("minDr").get<uint8_t>(), c.at("maxDr").get<uint8_t>()});
  for (auto it = j.at("dlFreq").begin(); it != j.at("dlFreq").end(); ++it)
    s.dl_freq[static_cast<uint8_t>(std::stoul(it.key()))] = it.value().get<uint32_t>();
  s.mask = mask_of(j.at("mask").get<std::string>());
  s.mask_sent = j.at("maskSent").get<bool>();
  s.adr_suspended = j.at("adrSuspended").get<bool>();
  // Written since the network matches late LinkADRAns; absent from older files.
  s.adr_suspended_why = j.value("adrSuspendedWhy", std::string());
  s.adr_answered = j.value("adrAnswered", 0u);
  s.adr_quiet_uplinks = j.value("adrQuietUplinks", 0u);
  s.adr_not_kept = j.value("adrNotKept", 0u);
  if (j.contains("adrAgreedDr")) s.adr_agreed_dr = j["adrAgreedDr"].get<uint8_t>();
  for (const json& x : j.at("snrHistory")) s.snr_history.push_back(x.get<double>());
  for (const json& x : j.at("awaiting")) {
    MacParse p = parse_downlink_mac(bytes_of(x));
    s.awaiting.insert(s.awaiting.end(), p.commands.begin(), p.commands.end());
  }
  if (j.contains("awaitingMask")) s.awaiting_mask = mask_of(j["awaitingMask"].get<std::string>());
  if (s.rx2_dr > 15 || s.dr > 15 || s.rx_delay > 15 || s.channels.size() > 16 || (s.adr_agreed_dr && *s.adr_agreed_dr > 15))
    throw std::runtime_error("a session setting is out of range");
  return s;
}

void mask_keys(json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if ((k == "appKey" || k == "nwkKey" || k == "nwkSKey" || k == "appSKey") && it.value().is_string())
        it.value() = kMasked;
      else
        mask_keys(it.value());
    }
  } else if (j.is_array()) {
    for (json& x : j) mask_keys(x);
  }
}

}  // namespace

struct StateCodec {
  static json encode(const Server& sv) {
    json devs = json::array();
    for (auto& [eui, d] : sv.m_devices) {
      json q = json::array();
      for (const QueuedDownlink& x : d.queue)
        q.push_back({{"port", x.port},
                     {"hex", to_hex(x.payload)},
                     {"window", to_string(x.window)},
                     {"confirmed", x.confirmed}});
      json j = {
          {"devEUI", eui_to_string(d.config.dev_eui)},
          {"joinEUI", eui_to_string(d.config.join_eui)},
          {"appKey", key_hex(d.config.app_key)},
          {"region", d.band().name},
          {"subBand", d.config.sub_band},
          {"lastDevNonce", d.last_dev_nonce},
          {"devNonces", d.dev_nonces},
          {"joinNonce", d.join_nonce},
          {"session", d.session ? session_json(*d.session) : json(nullptr)},
          {"pendingSession", d.pending ? session_json(*d.pending) : json(nullptr)},
          {"queue", q},
          {"reports", json(d.reports)},
          {"devStatus", d.battery ? json{{"battery", *d.battery}, {"margin", *d.margin}, {"time_us", d.dev_status_us}}
                                  : json(nullptr)}};
      if (d.config.nwk_key) j["nwkKey"] = key_hex(*d.config.nwk_key);
      devs.push_back(j);
    }
    json ev = json::array();
    for (const Event& e : sv.m_event_log)
      ev.push_back({{"time_us", e.time_us}, {"devEUI", e.dev_eui}, {"kind", e.kind}, {"text", e.text}});
    return json{{"format", kFormat},
                {"version", kVersion},
                {"nextNwkAddr", sv.m_next_nwk_addr},
                {"devices", devs},
                {"events", ev}};
  }

  static void decode(Server& sv, const json& j) {
    if (!j.is_object() || j.value("format", "") != kFormat) throw std::runtime_error("not a network server state file");
    if (j.at("version").get<int>() != kVersion) throw std::runtime_error("unknown state version");
    std::map<uint64_t, DeviceState> devs;
    for (const json& x : j.at("devices")) {
      DeviceState d;
      d.config.dev_eui = eui_of(x.at("devEUI"));
      d.config.join_eui = eui_of(x.at("joinEUI"));
      d.config.app_key = key_of(x.at("appKey"));
      if (x.contains("nwkKey")) d.config.nwk_key = key_of(x["nwkKey"]);
      const Band* b = band_by_name(x.at("region").get<std::string>());
      if (b == nullptr) throw std::runtime_error("unknown region " + x.at("region").get<std::string>());
      d.config.region = b->id;
      d.config.sub_band = x.at("subBand").get<uint8_t>();
      d.last_dev_nonce = x.at("lastDevNonce").get<int>();
      d.dev_nonces = x.at("devNonces").get<std::vector<uint16_t>>();
      d.join_nonce = x.at("joinNonce").get<uint32_t>();
      if (!x.at("session").is_null()) d.session = session_of(x["session"]);
      if (!x.at("pendingSession").is_null()) d.pending = session_of(x["pendingSession"]);
      for (const json& q : x.at("queue"))
        d.queue.push_back(QueuedDownlink{q.at("port").get<uint8_t>(), bytes_of(q.at("hex")),
                                         window_of(q.at("window").get<std::string>()), q.at("confirmed").get<bool>()});
      for (const json& r : x.at("reports")) d.reports.push_back(r);
      if (!x.at("devStatus").is_null()) {
        d.battery = x["devStatus"].at("battery").get<int>();
        d.margin = x["devStatus"].at("margin").get<int>();
        d.dev_status_us = x["devStatus"].at("time_us").get<uint64_t>();
      }
      devs[d.config.dev_eui] = std::move(d);
    }
    std::deque<Event> ev;
    for (const json& e : j.at("events"))
      ev.push_back(Event{e.at("time_us").get<uint64_t>(), e.at("devEUI").get<std::string>(),
                         e.at("kind").get<std::string>(), e.at("text").get<std::string>()});
    uint32_t next = j.at("nextNwkAddr").get<uint32_t>();
    // Everything read: only now does the server take it over.
    sv.m_devices = std::move(devs);
    sv.m_event_log = std::move(ev);
    sv.m_next_nwk_addr = next == 0 ? 1 : next;
  }
};

json Server::state_json(bool show_keys) const {
  json j = StateCodec::encode(*this);
  if (!show_keys) mask_keys(j);
  return j;
}

bool Server::load(std::string* error) {
  if (m_path.empty()) return true;
  std::ifstream in(m_path);
  if (!in) {
    if (errno == ENOENT) {  // a new network
      m_loaded = true;
      return true;
    }
    if (error) *error = m_path + ": " + std::strerror(errno);
    return false;
  }
  try {
    json j = json::parse(in);
    // Devices registered before the load keep their (newer) identity.
    std::map<uint64_t, DeviceConfig> registered;
    for (auto& [eui, d] : m_devices) registered[eui] = d.config;
    StateCodec::decode(*this, j);
    for (auto& [eui, c] : registered) m_devices[eui].config = c;
    m_loaded = true;
  } catch (const std::exception& e) {
    if (error) *error = m_path + ": " + e.what();
    return false;
  }
  return true;
}

bool Server::save(std::string* error) const {
  if (m_path.empty()) return true;
  std::string text = StateCodec::encode(*this).dump(1) + "\n";
  std::string tmp = m_path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // created owner-only (0600)
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + name.data() + ": " + std::strerror(errno);
    return false;
  };
  if (fd < 0) return fail("cannot create");
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    bool r = fail("cannot write");
    unlink(name.data());
    return r;
  }
  if (rename(name.data(), m_path.c_str()) != 0) {
    bool r = fail("cannot rename");
    unlink(name.data());
    return r;
  }
  return true;
}

}  // namespace netserver
