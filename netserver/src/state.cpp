// The server's state as JSON: the file it keeps between runs, and what the
// tools print (keys masked unless asked).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "netserver/json_input.h"
#include "netserver/server.h"
#include "server_parts.h"
#include "support/write_file.h"
#include "store.h"

namespace netserver {

using nlohmann::json;
using namespace detail;

namespace {

constexpr const char* kFormat = "zarvik-netserver-state";
constexpr int kVersion = 1;
const std::string kMasked(32, '*');  // a masked key: as long as the key's hex

std::string key_hex(const Key& k) { return to_hex(k.data(), k.size()); }

// Typed reads of the file's fields. A missing field, a value of another kind
// or one outside the field's range throws, naming the field's path.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error(path + ": " + why);
}
const json& field(const json& obj, const std::string& path, const char* key) {
  if (!obj.is_object()) refuse(path, "expected an object");
  auto it = obj.find(key);
  if (it == obj.end()) refuse(json_path(path, key), "required field is missing");
  return *it;
}
const json& array_of(const json& j, const std::string& path) {
  if (!j.is_array()) refuse(path, "expected an array");
  return j;
}
std::string text_of(const json& j, const std::string& path) {
  if (!j.is_string()) refuse(path, "expected a string");
  return j.get<std::string>();
}
bool flag_of(const json& j, const std::string& path) {
  if (!j.is_boolean()) refuse(path, "expected true or false");
  return j.get<bool>();
}
int64_t whole_of(const json& j, const std::string& path, int64_t lo, int64_t hi) {
  if (!j.is_number_integer()) refuse(path, "expected a whole number");
  // Unsigned first: a value above the largest signed one has no int64_t.
  bool in = j.is_number_unsigned()
                ? j.get<uint64_t>() <= static_cast<uint64_t>(hi) && static_cast<int64_t>(j.get<uint64_t>()) >= lo
                : j.get<int64_t>() >= lo && j.get<int64_t>() <= hi;
  if (!in) refuse(path, "expected " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + j.dump());
  return j.get<int64_t>();
}
template <typename T>
T whole(const json& obj, const std::string& path, const char* key, int64_t lo = 0,
        int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max())) {
  return static_cast<T>(whole_of(field(obj, path, key), json_path(path, key), lo, hi));
}
uint64_t micros(const json& obj, const std::string& path, const char* key) {
  return static_cast<uint64_t>(whole_of(field(obj, path, key), json_path(path, key), 0, INT64_MAX));
}
double real_of(const json& j, const std::string& path) {
  if (!j.is_number() || !std::isfinite(j.get<double>())) refuse(path, "expected a finite number");
  return j.get<double>();
}
Key key_of(const json& j, const std::string& path) {
  std::optional<Bytes> b = from_hex(text_of(j, path));
  if (!b || b->size() != 16) refuse(path, "a key is 32 hex digits");
  Key k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}
Bytes bytes_of(const json& j, const std::string& path) {
  std::optional<Bytes> b = from_hex(text_of(j, path));
  if (!b) refuse(path, "not hex: " + j.get<std::string>());
  return *b;
}
Bytes payload_of(const json& j, const std::string& path) {
  Bytes b = bytes_of(j, path);
  if (b.size() > 242) refuse(path, "a downlink payload is at most 242 bytes");
  return b;
}
uint64_t eui_of(const json& j, const std::string& path) {
  std::optional<uint64_t> e = eui_from_string(text_of(j, path));
  if (!e) refuse(path, "not an EUI: " + j.get<std::string>());
  return *e;
}
uint32_t addr_of(const json& j, const std::string& path) {
  std::optional<Bytes> b = from_hex(text_of(j, path));
  if (!b || b->size() != 4) refuse(path, "not a DevAddr: " + j.get<std::string>());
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

std::vector<bool> mask_of(const json& j, const std::string& path, size_t size) {
  std::vector<bool> v;
  for (char c : text_of(j, path)) {
    if (c != '0' && c != '1') refuse(path, "a channel mask holds only 0 and 1");
    v.push_back(c == '1');
  }
  if (v.size() != size) refuse(path, "expected " + std::to_string(size) + " channels, not " + std::to_string(v.size()));
  return v;
}

Session session_of(const json& j, const std::string& path, const Band& band) {
  Session s;
  s.dev_addr = addr_of(field(j, path, "devAddr"), json_path(path, "devAddr"));
  s.keys.nwk_s_key = key_of(field(j, path, "nwkSKey"), json_path(path, "nwkSKey"));
  s.keys.app_s_key = key_of(field(j, path, "appSKey"), json_path(path, "appSKey"));
  s.dev_nonce = whole<uint16_t>(j, path, "devNonce");
  s.join_nonce = whole<uint32_t>(j, path, "joinNonce", 0, 0xFFFFFF);
  s.joined_us = micros(j, path, "joined_us");
  s.has_fcnt_up = !field(j, path, "fCntUp").is_null();
  if (s.has_fcnt_up) s.fcnt_up = whole<uint32_t>(j, path, "fCntUp");
  s.nfcnt_down = whole<uint32_t>(j, path, "nFCntDown");
  s.last_uplink = bytes_of(field(j, path, "lastUplink"), json_path(path, "lastUplink"));
  s.uplinks = whole<uint32_t>(j, path, "uplinks");
  s.rx1_dr_offset = whole<uint8_t>(j, path, "rx1DrOffset", 0, band.max_rx1_offset);
  s.rx2_dr = whole<uint8_t>(j, path, "rx2Dr", 0, 15);
  s.rx2_freq_hz = whole<uint32_t>(j, path, "rx2Freq");
  s.rx_delay = whole<uint8_t>(j, path, "rxDelay", 0, 15);
  s.dwell_up = flag_of(field(j, path, "dwellUp"), json_path(path, "dwellUp"));
  s.dwell_down = flag_of(field(j, path, "dwellDown"), json_path(path, "dwellDown"));
  s.dr = whole<uint8_t>(j, path, "dr", 0, 15);
  s.tx_power = whole<uint8_t>(j, path, "txPower", 0, 15);
  const std::string cp = json_path(path, "channels");
  const json& chs = array_of(field(j, path, "channels"), cp);
  if (chs.size() > 16) refuse(cp, "at most 16 channels");
  for (size_t i = 0; i < chs.size(); ++i) {
    const std::string p = json_path(cp, i);
    s.channels.push_back(Channel{whole<uint32_t>(chs[i], p, "freq"), whole<uint8_t>(chs[i], p, "minDr", 0, 15),
                                 whole<uint8_t>(chs[i], p, "maxDr", 0, 15)});
  }
  const std::string dp = json_path(path, "dlFreq");
  const json& dl = field(j, path, "dlFreq");
  if (!dl.is_object()) refuse(dp, "expected an object");
  for (auto it = dl.begin(); it != dl.end(); ++it) {
    const std::string& k = it.key();
    const std::string p = json_path(dp, k);
    if (k.empty() || k.size() > 2 || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(k) > 15)
      refuse(p, "a channel number is 0 to 15");
    s.dl_freq[static_cast<uint8_t>(std::stoul(k))] = static_cast<uint32_t>(whole_of(it.value(), p, 0, UINT32_MAX));
  }
  const size_t mask_size = band.plan == Plan::Fixed ? band.n125 + band.n500 : 0;
  s.mask = mask_of(field(j, path, "mask"), json_path(path, "mask"), mask_size);
  s.mask_sent = flag_of(field(j, path, "maskSent"), json_path(path, "maskSent"));
  s.adr_suspended = flag_of(field(j, path, "adrSuspended"), json_path(path, "adrSuspended"));
  // Written since the network matches late LinkADRAns; absent from older files.
  if (j.contains("adrSuspendedWhy")) {
    const json& why = j["adrSuspendedWhy"];
    if (!why.is_string()) refuse(json_path(path, "adrSuspendedWhy"), "expected a text");
    s.adr_suspended_why = why.get<std::string>();
  }
  if (j.contains("adrAnswered")) s.adr_answered = whole<uint32_t>(j, path, "adrAnswered");
  if (j.contains("adrQuietUplinks")) s.adr_quiet_uplinks = whole<uint32_t>(j, path, "adrQuietUplinks");
  if (j.contains("adrNotKept")) s.adr_not_kept = whole<uint32_t>(j, path, "adrNotKept");
  if (j.contains("adrAgreedDr")) s.adr_agreed_dr = whole<uint8_t>(j, path, "adrAgreedDr", 0, 15);
  const std::string sp = json_path(path, "snrHistory");
  const json& snr = array_of(field(j, path, "snrHistory"), sp);
  for (size_t i = 0; i < snr.size(); ++i) s.snr_history.push_back(real_of(snr[i], json_path(sp, i)));
  const std::string ap = json_path(path, "awaiting");
  const json& aw = array_of(field(j, path, "awaiting"), ap);
  for (size_t i = 0; i < aw.size(); ++i) {
    MacParse p = parse_downlink_mac(bytes_of(aw[i], json_path(ap, i)));
    s.awaiting.insert(s.awaiting.end(), p.commands.begin(), p.commands.end());
  }
  if (j.contains("awaitingMask"))
    s.awaiting_mask = mask_of(j["awaitingMask"], json_path(path, "awaitingMask"), mask_size);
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
  // The device's object; the database keeps its reports in their own table.
  static json device_json(const DeviceState& d, bool with_reports = true) {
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
          {"reports", with_reports ? json(d.reports) : json::array()},
          {"devStatus", d.battery ? json{{"battery", *d.battery}, {"margin", *d.margin}, {"time_us", d.dev_status_us}}
                                  : json(nullptr)}};
      if (d.config.nwk_key) j["nwkKey"] = key_hex(*d.config.nwk_key);
      return j;
  }

  static json event_json(const Event& e) {
    json j = {{"time_us", e.time_us}, {"devEUI", e.dev_eui}, {"kind", e.kind}, {"text", e.text}, {"event", e.name}};
    if (!e.reason.empty()) j["reason"] = e.reason;
    return j;
  }

  static json encode(const Server& sv) {
    json devs = json::array();
    for (auto& [eui, d] : sv.m_devices) devs.push_back(device_json(d));
    json ev = json::array();
    for (const Event& e : sv.m_events) ev.push_back(event_json(e));
    return json{{"format", kFormat},
                {"version", kVersion},
                {"nextNwkAddr", sv.m_next_nwk_addr},
                {"devices", devs},
                {"events", ev}};
  }

  // Reads `j` whole, then replaces the server's devices with its; its
  // events go to *events.
  static void decode(Server& sv, const json& j, std::vector<Event>* events_out) {
    if (!j.is_object() || !j.contains("format") || !j["format"].is_string() || j["format"].get<std::string>() != kFormat)
      throw std::runtime_error("format: not \"" + std::string(kFormat) + "\": not a network server state file");
    if (whole<int>(j, "", "version", INT32_MIN, INT32_MAX) != kVersion) refuse("version", "unknown state version");
    std::map<uint64_t, DeviceState> devs;
    const json& list = array_of(field(j, "", "devices"), "devices");
    for (size_t i = 0; i < list.size(); ++i) {
      const json& x = list[i];
      const std::string path = json_path("devices", i);
      auto at = [&](const char* key) -> const json& { return field(x, path, key); };
      auto sub = [&](const char* key) { return json_path(path, key); };
      DeviceState d;
      d.config.dev_eui = eui_of(at("devEUI"), sub("devEUI"));
      d.config.join_eui = eui_of(at("joinEUI"), sub("joinEUI"));
      d.config.app_key = key_of(at("appKey"), sub("appKey"));
      if (x.contains("nwkKey")) d.config.nwk_key = key_of(x["nwkKey"], sub("nwkKey"));
      const Band* b = band_by_name(text_of(at("region"), sub("region")));
      if (b == nullptr) refuse(sub("region"), "unknown region " + x["region"].get<std::string>());
      d.config.region = b->id;
      d.config.sub_band = whole<uint8_t>(x, path, "subBand");
      d.last_dev_nonce = whole<int>(x, path, "lastDevNonce", -1, 0xFFFF);
      const json& nonces = array_of(at("devNonces"), sub("devNonces"));
      for (size_t k = 0; k < nonces.size(); ++k)
        d.dev_nonces.push_back(static_cast<uint16_t>(whole_of(nonces[k], json_path(sub("devNonces"), k), 0, 0xFFFF)));
      d.join_nonce = whole<uint32_t>(x, path, "joinNonce", 0, 0xFFFFFF);
      if (!at("session").is_null()) d.session = session_of(x["session"], sub("session"), *b);
      if (!at("pendingSession").is_null()) d.pending = session_of(x["pendingSession"], sub("pendingSession"), *b);
      const json& queue = array_of(at("queue"), sub("queue"));
      for (size_t k = 0; k < queue.size(); ++k) {
        const std::string qp = json_path(sub("queue"), k);
        std::string w = text_of(field(queue[k], qp, "window"), json_path(qp, "window"));
        if (w != "rx1" && w != "rx2") refuse(json_path(qp, "window"), "expected rx1 or rx2");
        d.queue.push_back(QueuedDownlink{whole<uint8_t>(queue[k], qp, "port", 1, 223),
                                         payload_of(field(queue[k], qp, "hex"), json_path(qp, "hex")),
                                         window_of(w),
                                         flag_of(field(queue[k], qp, "confirmed"), json_path(qp, "confirmed"))});
      }
      for (const json& r : array_of(at("reports"), sub("reports"))) d.reports.push_back(r);
      if (!at("devStatus").is_null()) {
        const std::string sp = sub("devStatus");
        d.battery = whole<int>(x["devStatus"], sp, "battery", 0, 255);
        d.margin = whole<int>(x["devStatus"], sp, "margin", -32, 31);
        d.dev_status_us = micros(x["devStatus"], sp, "time_us");
      }
      devs[d.config.dev_eui] = std::move(d);
    }
    std::vector<Event> ev;
    const json& events = array_of(field(j, "", "events"), "events");
    for (size_t i = 0; i < events.size(); ++i) {
      const json& e = events[i];
      const std::string p = json_path("events", i);
      Event x{micros(e, p, "time_us"), text_of(field(e, p, "devEUI"), json_path(p, "devEUI")),
              text_of(field(e, p, "kind"), json_path(p, "kind")), text_of(field(e, p, "text"), json_path(p, "text")),
              "", ""};
      x.name = e.contains("event") ? text_of(e["event"], json_path(p, "event")) : event_name(x.kind);
      if (e.contains("reason")) x.reason = text_of(e["reason"], json_path(p, "reason"));
      ev.push_back(std::move(x));
    }
    uint32_t next = whole<uint32_t>(j, "", "nextNwkAddr");
    // Everything read: only now does the server take it over.
    sv.m_devices = std::move(devs);
    sv.m_by_addr_ok = false;
    *events_out = std::move(ev);
    sv.m_next_nwk_addr = next == 0 ? 1 : next;
  }
};

json Server::state_json(bool show_keys) const {
  json j = StateCodec::encode(*this);
  if (m_store) {
    json all;
    std::string error;
    if (m_store->read_state(1, true, &all, &error)) j["events"] = all["events"];
  }
  if (!show_keys) mask_keys(j);
  return j;
}

namespace {

// The database as its copy is opened: refused unless it is whole.
std::unique_ptr<Store> open_copy(const std::string& path, const Snapshot& snap, std::string* error) {
  auto store = std::make_unique<Store>();
  if (!store->open(snap.path(), true, error, path)) return nullptr;
  if (!store->blank() && !store->check_integrity(error)) return nullptr;
  return store;
}

}  // namespace

bool Server::check(std::string* error, std::vector<DeviceState>* known) {
  if (known) known->clear();
  if (m_path.empty()) return true;
  Snapshot snap;
  if (!snap.take(m_path, error)) return false;
  m_checked = true;
  if (!snap.exists()) return true;
  std::unique_ptr<Store> store = open_copy(m_path, snap, error);
  if (!store) {
    m_checked = false;
    return false;
  }
  if (store->blank()) return true;
  json j;
  Server probe(m_settings);
  std::vector<Event> none;
  try {
    if (!store->read_state(m_settings.reports_kept, false, &j, error)) throw std::runtime_error("");
    StateCodec::decode(probe, j, &none);
  } catch (const std::exception& e) {
    if (error && *e.what()) *error = m_path + ": " + e.what();
    m_checked = false;
    return false;
  }
  if (known)
    for (auto& [eui, d] : probe.m_devices) known->push_back(d);
  return true;
}

bool Server::load(std::string* error, bool read_only) {
  if (m_path.empty()) return true;
  std::unique_ptr<Store> store;
  if (read_only) {
    // The copy is read: SQLite would write beside the database itself.
    auto snap = std::make_unique<Snapshot>();
    if (!snap->take(m_path, error)) return false;
    if (!snap->exists()) {
      if (error) *error = m_path + ": " + std::strerror(ENOENT);
      return false;
    }
    store = open_copy(m_path, *snap, error);
    if (!store) return false;
    if (store->blank()) {
      if (error) *error = m_path + ": an empty database";
      return false;
    }
    m_snapshot = std::move(snap);
  } else {
    if (!m_checked && !check(error)) return false;
    store = std::make_unique<Store>();
    if (!store->open(m_path, false, error)) return false;
  }
  json j;
  if (!store->read_state(m_settings.reports_kept, false, &j, error)) return false;
  try {
    // Devices registered before the load keep their (newer) identity.
    std::map<uint64_t, DeviceConfig> registered;
    for (auto& [eui, d] : m_devices) registered[eui] = d.config;
    std::vector<Event> none;
    StateCodec::decode(*this, j, &none);
    for (auto& [eui, c] : registered) {
      m_devices[eui].config = c;
      m_dirty.insert(eui);
    }
  } catch (const std::exception& e) {
    if (error) *error = m_path + ": " + e.what();
    return false;
  }
  // Read and taken: only now is the database written.
  if (!read_only && !store->activate(error)) return false;
  m_store = std::move(store);
  m_loaded = !read_only;
  return true;
}

bool Server::save(std::string* error) const {
  if (m_error.empty()) return true;
  if (error) *error = m_error;
  return false;
}

bool Server::import_json(const std::string& json_path, std::string* error) {
  if (!m_store || !m_loaded) {
    if (error) *error = json_path + ": no database to import it into";
    return false;
  }
  if (!m_store->meta("importedFrom").empty()) return true;
  if (!m_store->empty()) {
    if (error)
      *error = json_path + ": not imported: " + m_path + " beside it already holds a network (move one of them away)";
    return false;
  }
  std::ifstream in(json_path);
  if (!in) {
    if (error) *error = json_path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<Event> events;
  try {
    std::stringstream text;
    text << in.rdbuf();
    json j;
    std::string why;
    if (!parse_json(text.str(), &j, &why)) throw std::runtime_error(why);
    std::map<uint64_t, DeviceConfig> registered;
    for (auto& [eui, d] : m_devices) registered[eui] = d.config;
    StateCodec::decode(*this, j, &events);
    for (auto& [eui, c] : registered) m_devices[eui].config = c;
  } catch (const std::exception& e) {
    if (error) *error = json_path + ": " + e.what();
    return false;
  }
  // One transaction: the devices, their reports, the events, and the mark
  // that this database was made from the file.
  hold();
  for (auto& [eui, d] : m_devices) {
    m_dirty.insert(eui);
    for (const json& r : d.reports) m_unsaved_reports.emplace_back(eui, r);
  }
  m_unsaved_events.insert(m_unsaved_events.begin(), events.begin(), events.end());
  std::string err;
  if (!m_store->put_meta("importedFrom", json_path, &err)) {
    if (error) *error = err;
    return false;
  }
  if (!release()) {
    if (error) *error = m_error;
    return false;
  }
  return true;
}

bool Server::export_json(const std::string& json_path, std::string* error) const {
  json j;
  if (m_store) {
    if (!m_store->read_state(Store::kAllReports, true, &j, error)) return false;
  } else {
    j = StateCodec::encode(*this);
  }
  // Every text was read as UTF-8 and every record as JSON: the dump cannot
  // fail on them, and what fails is said rather than thrown.
  std::string text;
  try {
    text = j.dump(1) + "\n";
  } catch (const std::exception& e) {
    if (error) *error = m_path + ": cannot be exported: " + e.what();
    return false;
  }
  return support::write_file_atomically(json_path, text, 0600, error);
}

// Everything not yet committed, in one transaction; then the observers hear
// of the events. A failed commit rolls back (the database as it was) and
// stops the server.
bool Server::flush() {
  if (!m_error.empty()) {
    m_dirty.clear();
    m_unsaved_events.clear();
    m_unsaved_reports.clear();
    m_unsaved_adr.clear();
    return false;
  }
  if (m_store && m_loaded) {
    std::string err;
    bool ok = m_store->begin(&err);
    for (uint64_t eui : m_dirty) {
      auto it = m_devices.find(eui);
      if (ok && it != m_devices.end()) ok = m_store->put_device(StateCodec::device_json(it->second, false), &err);
    }
    for (const Event& e : m_unsaved_events)
      ok = ok && m_store->put_event(e.time_us, e.dev_eui, e.name, e.reason, e.kind, e.text, &err);
    for (const auto& [eui, r] : m_unsaved_reports) ok = ok && m_store->put_report(eui_to_string(eui), r, &err);
    for (const AdrSample& a : m_unsaved_adr)
      ok = ok && m_store->put_adr(eui_to_string(a.dev_eui), a.time_us, a.fcnt, a.dr, a.snr, &err);
    ok = ok && m_store->put_meta("nextNwkAddr", std::to_string(m_next_nwk_addr), &err);
    ok = ok && m_store->commit(&err);
    if (!ok) {
      m_store->rollback();
      m_error = err + " (this change and every later one were not kept; the database holds the network as it was "
                      "before it)";
      return flush();
    }
  }
  std::vector<Event> done = std::move(m_unsaved_events);
  m_unsaved_events.clear();
  m_dirty.clear();
  m_unsaved_reports.clear();
  m_unsaved_adr.clear();
  for (const Event& e : done)
    for (auto& fn : m_observers) fn(e);
  return true;
}

}  // namespace netserver
