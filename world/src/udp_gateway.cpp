#include "world/udp_gateway.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "contract/radio.h"
#include "netserver/frame.h"
#include "sim/air.h"

namespace world {

using netserver::Bytes;
using nlohmann::json;

namespace {

int64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string hex16(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v);
  return b;
}

// UTC of an epoch time in µs: "2026-03-20T06:00:01.234567Z", or with
// `expanded` "2026-03-20 06:00:01 GMT".
std::string utc(int64_t epoch_us, bool expanded) {
  int64_t secs = epoch_us >= 0 ? epoch_us / 1000000 : (epoch_us - 999999) / 1000000;
  int64_t frac = epoch_us - secs * 1000000;
  time_t t = static_cast<time_t>(secs);
  tm u{};
  gmtime_r(&t, &u);
  char b[48];
  if (expanded)
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d GMT", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                  u.tm_hour, u.tm_min, u.tm_sec);
  else
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                  u.tm_hour, u.tm_min, u.tm_sec, static_cast<long long>(frac));
  return b;
}

const char* type_name(uint8_t t) {
  switch (t) {
    case semtech::PushData:
      return "PUSH_DATA";
    case semtech::PushAck:
      return "PUSH_ACK";
    case semtech::PullData:
      return "PULL_DATA";
    case semtech::PullResp:
      return "PULL_RESP";
    case semtech::PullAck:
      return "PULL_ACK";
    case semtech::TxAck:
      return "TX_ACK";
  }
  return "unknown";
}

}  // namespace

bool parse_host_port(const std::string& s, std::string* host, std::string* port, std::string* error) {
  size_t colon = std::string::npos;
  std::string h;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      *error = "'" + s + "' is not [IPv6 address]:PORT";
      return false;
    }
    h = s.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) {
      *error = "'" + s + "' is not HOST:PORT (an IPv6 address goes in brackets: [::1]:1700)";
      return false;
    }
    h = s.substr(0, colon);
  }
  std::string p = s.substr(colon + 1);
  bool digits = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
  if (h.empty() || !digits || std::stoul(p) == 0 || std::stoul(p) > 65535) {
    *error = "'" + s + "': " + (h.empty() ? "no host" : "the port is not a number from 1 to 65535");
    return false;
  }
  *host = h;
  *port = p;
  return true;
}

namespace semtech {

const char* to_string(TxError e) {
  switch (e) {
    case TxError::None:
      return "NONE";
    case TxError::TooLate:
      return "TOO_LATE";
    case TxError::TooEarly:
      return "TOO_EARLY";
    case TxError::CollisionPacket:
      return "COLLISION_PACKET";
    case TxError::CollisionBeacon:
      return "COLLISION_BEACON";
    case TxError::TxFreq:
      return "TX_FREQ";
    case TxError::TxPower:
      return "TX_POWER";
    case TxError::GpsUnlocked:
      return "GPS_UNLOCKED";
  }
  return "NONE";
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(const Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) v |= static_cast<uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < b.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '=' && s.size() - t.size() < 2) t.pop_back();
  if (t.size() % 4 == 1) return std::nullopt;
  if (s.size() != t.size() && s.size() % 4 != 0) return std::nullopt;  // padding only to a whole group
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    if (!p) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string datr(uint8_t sf, uint32_t bw_hz) { return "SF" + std::to_string(sf) + "BW" + std::to_string(bw_hz / 1000); }

bool parse_datr(const std::string& s, uint8_t* sf, uint32_t* bw_hz) {
  unsigned f = 0, w = 0;
  int used = 0;
  if (std::sscanf(s.c_str(), "SF%uBW%u%n", &f, &w, &used) != 2 || static_cast<size_t>(used) != s.size()) return false;
  if (f < 7 || f > 12 || (w != 125 && w != 250 && w != 500)) return false;
  *sf = static_cast<uint8_t>(f);
  *bw_hz = w * 1000;
  return true;
}

std::optional<Txpk> parse_txpk(const std::string& text, std::string* why) {
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) {
    *why = "the JSON cannot be parsed";
    return std::nullopt;
  }
  if (!root.is_object() || !root.contains("txpk") || !root["txpk"].is_object()) {
    *why = "no \"txpk\" object";
    return std::nullopt;
  }
  const json& j = root["txpk"];
  auto fail = [why](const std::string& field, const std::string& what) {
    *why = "txpk." + field + ": " + what;
    return std::nullopt;
  };
  Txpk p;
  if (j.contains("imme")) {
    if (!j["imme"].is_boolean()) return fail("imme", "not true or false");
    p.imme = j["imme"].get<bool>();
  }
  if (j.contains("tmst")) {
    if (!j["tmst"].is_number_unsigned() || j["tmst"].get<uint64_t>() > 0xFFFFFFFFull)
      return fail("tmst", "not a 32-bit unsigned count");
    p.tmst = static_cast<uint32_t>(j["tmst"].get<uint64_t>());
  }
  if (j.contains("time") && !j["time"].is_string()) return fail("time", "not a string");
  if (j.contains("tmms") && !j["tmms"].is_number()) return fail("tmms", "not a number");
  p.gps_time = !p.tmst && (j.contains("time") || j.contains("tmms"));
  if (!p.imme && !p.tmst && !p.gps_time) return fail("tmst", "missing (and neither imme nor time given)");
  if (!j.contains("freq") || !j["freq"].is_number() || !(j["freq"].get<double>() > 0) ||
      j["freq"].get<double>() > 4000)
    return fail("freq", j.contains("freq") ? "not a frequency in MHz" : "missing");
  p.freq_hz = static_cast<uint32_t>(std::llround(j["freq"].get<double>() * 1e6));
  if (j.contains("rfch")) {
    if (!j["rfch"].is_number_unsigned() || j["rfch"].get<uint64_t>() > 255) return fail("rfch", "not an RF chain");
    p.rfch = static_cast<unsigned>(j["rfch"].get<uint64_t>());
  }
  if (j.contains("powe")) {
    if (!j["powe"].is_number_integer()) return fail("powe", "not a whole number of dBm");
    int64_t v = j["powe"].get<int64_t>();
    if (v < -100 || v > 100) return fail("powe", "out of any transmitter's range");
    p.power_dbm = static_cast<int>(v);
  }
  if (j.contains("modu") && !j["modu"].is_string()) return fail("modu", "not a string");
  std::string modu = j.contains("modu") ? j["modu"].get<std::string>() : "LORA";
  if (modu != "LORA") return fail("modu", "'" + modu + "': this gateway transmits LoRa only");
  if (!j.contains("datr") || !j["datr"].is_string()) return fail("datr", j.contains("datr") ? "not a string" : "missing");
  if (!parse_datr(j["datr"].get<std::string>(), &p.sf, &p.bw_hz))
    return fail("datr", "'" + j["datr"].get<std::string>() + "' is not SF7..12 at BW125, 250 or 500");
  if (j.contains("codr")) {
    if (!j["codr"].is_string()) return fail("codr", "not a string");
    std::string c = j["codr"].get<std::string>();
    if (c.size() != 3 || c.compare(0, 2, "4/") != 0 || c[2] < '5' || c[2] > '8')
      return fail("codr", "'" + c + "' is not 4/5 .. 4/8");
    p.cr = static_cast<uint8_t>(c[2] - '0');
  }
  for (const char* f : {"ipol", "ncrc"})
    if (j.contains(f) && !j[f].is_boolean()) return fail(f, "not true or false");
  p.ipol = j.value("ipol", false);
  p.ncrc = j.value("ncrc", false);
  if (j.contains("prea")) {
    if (!j["prea"].is_number_unsigned() || j["prea"].get<uint64_t>() < 6 || j["prea"].get<uint64_t>() > 65535)
      return fail("prea", "not a preamble of 6 to 65535 symbols");
    p.preamble = static_cast<uint16_t>(j["prea"].get<uint64_t>());
  }
  if (!j.contains("data") || !j["data"].is_string()) return fail("data", j.contains("data") ? "not a string" : "missing");
  std::optional<Bytes> data = base64_decode(j["data"].get<std::string>());
  if (!data) return fail("data", "not base64");
  if (data->empty() || data->size() > 255) return fail("data", std::to_string(data->size()) + " bytes (1 to 255)");
  if (j.contains("size") && (!j["size"].is_number_unsigned() || j["size"].get<uint64_t>() != data->size()))
    return fail("size", "does not match the data's " + std::to_string(data->size()) + " bytes");
  p.phy = std::move(*data);
  return p;
}

std::pair<uint32_t, uint32_t> tx_range(const netserver::Band& band) {
  // The bands' frequency ranges (the Regional Parameters' bands).
  switch (band.id) {
    case 0:
      return {863000000, 870000000};
    case 1:
      return {902000000, 928000000};
    case 2:
      return {433050000, 434790000};
    case 3:
      return {915000000, 928000000};
    case 4:
      return {470000000, 510000000};
    case 9:
      return {920900000, 923300000};
    case 10:
      return {865000000, 867000000};
    default:  // the AS923 groups
      return {915000000, 928000000};
  }
}

TxSchedule::TxSchedule(const netserver::Band& band, int max_power_dbm, sim::usec max_advance_us)
    : m_band(band), m_max_power(max_power_dbm), m_max_advance(max_advance_us) {}

TxError TxSchedule::take(const Txpk& p, sim::usec now, netserver::Transmission* tx) {
  auto [lo, hi] = tx_range(m_band);
  if (p.rfch != 0 || p.freq_hz < lo || p.freq_hz > hi) return TxError::TxFreq;
  int power = p.power_dbm.value_or(m_band.downlink_power_dbm);
  if (power > m_max_power) return TxError::TxPower;
  sim::usec start = now;
  if (!p.imme) {
    if (p.gps_time) return TxError::GpsUnlocked;
    // The counter's difference, across its wrap.
    int64_t ahead = static_cast<int32_t>(*p.tmst - static_cast<uint32_t>(now));
    if (ahead < 0) return TxError::TooLate;
    if (ahead > static_cast<int64_t>(m_max_advance)) return TxError::TooEarly;
    start = now + static_cast<sim::usec>(ahead);
  }
  bool ldro = sim::lora_ldro_required(p.sf, p.bw_hz);
  sim::usec end = start + sim::lora_airtime_us(p.sf, p.bw_hz, p.cr, p.preamble, p.phy.size(), !p.ncrc, false, ldro);
  std::erase_if(m_booked, [now](const auto& b) { return b.second <= now; });
  for (const auto& [s, e] : m_booked)
    if (start < e && s < end) return TxError::CollisionPacket;
  m_booked.emplace_back(start, end);
  netserver::Transmission t;
  t.phy = p.phy;
  t.start_us = start;
  t.freq_hz = p.freq_hz;
  t.sf = p.sf;
  t.bw_hz = p.bw_hz;
  t.cr = p.cr;
  t.power_dbm = power;
  t.iq_inverted = p.ipol;
  t.crc = !p.ncrc;
  t.explicit_header = true;
  t.preamble = p.preamble;
  t.sync_word = contract::radio::kSyncWordLoRaWAN;
  t.dr = m_band.dr_of(p.sf, p.bw_hz).value_or(0);
  *tx = std::move(t);
  return TxError::None;
}

}  // namespace semtech

// ---- the gateway -----------------------------------------------------------

UdpGateway::UdpGateway(const UdpGatewayConfig& c, const netserver::Band& band, const GatewayConfig& gateway,
                       int64_t start_epoch_us)
    : m_config(c),
      m_gateway(gateway),
      m_epoch_us(start_epoch_us),
      m_where(c.host.find(':') != std::string::npos ? "[" + c.host + "]:" + c.port : c.host + ":" + c.port),
      m_rng(std::random_device{}()),
      m_schedule(band, c.max_power_dbm, c.max_advance_us) {}

UdpGateway::~UdpGateway() {
  for (auto& [kind, b] : m_bursts) say_suppressed(kind, b);
  if (m_fd >= 0) close(m_fd);
}

std::unique_ptr<UdpGateway> UdpGateway::open(const UdpGatewayConfig& c, const netserver::Band& band,
                                             const GatewayConfig& gateway, int64_t start_epoch_us,
                                             std::string* error) {
  std::unique_ptr<UdpGateway> g(new UdpGateway(c, band, gateway, start_epoch_us));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(c.host.c_str(), c.port.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "--gateway-udp " + g->m_where + ": the host cannot be resolved: " + gai_strerror(rc);
    return nullptr;
  }
  std::string why = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = strerror(errno);
      continue;
    }
    // Connected: only the server's datagrams come in.
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      g->m_fd = fd;
      break;
    }
    why = strerror(errno);
    close(fd);
  }
  freeaddrinfo(res);
  if (g->m_fd < 0) {
    *error = "--gateway-udp " + g->m_where + ": no socket to it: " + why;
    return nullptr;
  }
  // The route first: the server learns where to send its PULL_RESPs.
  g->send_pull_data();
  int64_t deadline = wall_ms() + c.wait_ms;
  std::optional<netserver::Transmission> none;
  g->m_refused = false;
  while (g->m_pull_token && !g->m_refused) {
    int64_t left = deadline - wall_ms();
    if (left <= 0 || !g->receive(static_cast<int>(left), 0, &none)) break;
  }
  if (g->m_pull_token && !g->m_refused)
    g->log("no PULL_ACK from " + g->m_where + " within " + std::to_string(c.wait_ms) + " ms; going on without it");
  return g;
}

void UdpGateway::emit(const std::string& s) const {
  if (m_config.log)
    m_config.log(s);
  else
    std::fprintf(stderr, "gateway-udp: %s\n", s.c_str());
}

// A flood of one kind of line (a server sending junk) is said at most
// kBurstLines times a second of wall time; what was left out is counted
// and said when the next second's first line of that kind comes, or at the
// end.
void UdpGateway::log(const std::string& s) const {
  constexpr int64_t kBurstMs = 1000;
  const std::string kind = s.substr(0, kKindChars);
  Burst& b = m_bursts[kind];
  const int64_t now = wall_ms();
  if (now - b.since_ms >= kBurstMs) {
    say_suppressed(kind, b);
    b = Burst{now, 0, 0};
  }
  if (b.said < kBurstLines) {
    ++b.said;
    emit(s);
  } else {
    ++b.suppressed;
  }
}

void UdpGateway::say_suppressed(const std::string& kind, Burst& b) const {
  if (b.suppressed == 0) return;
  emit(std::to_string(b.suppressed) + " more lines beginning \"" + kind + "\" not shown (at most " +
       std::to_string(kBurstLines) + " a second of each kind)");
  b.suppressed = 0;
}

uint16_t UdpGateway::token() { return static_cast<uint16_t>(m_rng()); }

void UdpGateway::send(const std::vector<uint8_t>& d) {
  if (::send(m_fd, d.data(), d.size(), 0) < 0) {
    if (errno == ECONNREFUSED) return refused();
    if (!m_unreachable) log(std::string(type_name(d[3])) + " to " + m_where + " not sent: " + strerror(errno));
    m_unreachable = true;
  }
}

// The server's host said that nothing listens there (ICMP port
// unreachable): no answer will come to what was sent.
void UdpGateway::refused() {
  if (!m_unreachable)
    log(m_where + " refuses datagrams (nothing listens on that port?); the gateway waits for no answer while it does");
  m_unreachable = true;
  m_refused = true;
  ++m_totals.refusals;
}

namespace {
std::vector<uint8_t> header(uint16_t tok, uint8_t type, uint64_t eui) {
  std::vector<uint8_t> d = {semtech::kVersion, static_cast<uint8_t>(tok >> 8), static_cast<uint8_t>(tok), type};
  for (int i = 7; i >= 0; --i) d.push_back(static_cast<uint8_t>(eui >> (8 * i)));
  return d;
}
}  // namespace

void UdpGateway::send_pull_data() {
  uint16_t t = token();
  send(header(t, semtech::PullData, m_config.gateway_eui));
  m_pull_token = t;
  m_last_pull_wall_ms = wall_ms();
  ++m_totals.pull_data;
}

void UdpGateway::push(const std::string& text) {
  uint16_t t = token();
  std::vector<uint8_t> d = header(t, semtech::PushData, m_config.gateway_eui);
  d.insert(d.end(), text.begin(), text.end());
  send(d);
  m_push_tokens.push_back(t);
  if (m_push_tokens.size() > 64) m_push_tokens.erase(m_push_tokens.begin());
  ++m_pushed;
  ++m_totals.push_data;
}

void UdpGateway::keepalive() {
  if (wall_ms() - m_last_pull_wall_ms >= m_config.keepalive_ms) send_pull_data();
}

void UdpGateway::stat_if_due(sim::usec now) {
  if (m_last_stat && now < *m_last_stat + m_config.stat_interval_us) return;
  m_last_stat = now;
  double ackr = m_pushed ? 100.0 * m_acked / m_pushed : 0.0;
  json s = {{"time", utc(m_epoch_us + static_cast<int64_t>(now), true)},
            {"rxnb", m_rxnb},
            {"rxok", m_rxnb},
            {"rxfw", m_rxfw},
            {"ackr", std::round(ackr * 10) / 10},
            {"dwnb", m_dwnb},
            {"txnb", m_txnb}};
  m_rxnb = m_rxfw = m_dwnb = m_txnb = m_pushed = m_acked = 0;
  ++m_totals.stats;
  push(json{{"stat", s}}.dump());
}

int UdpGateway::channel_of(uint32_t freq_hz, uint32_t bw_hz, uint32_t* centre_hz) const {
  *centre_hz = freq_hz;
  int n = 0;
  for (const GatewayChannel& c : m_gateway.channels) {
    int64_t df = static_cast<int64_t>(c.freq_hz) - static_cast<int64_t>(freq_hz);
    if (c.bw_hz == bw_hz && 4 * std::llabs(df) <= static_cast<int64_t>(bw_hz)) {
      *centre_hz = c.freq_hz;
      return bw_hz == 125000 ? n % 8 : 8;  // the wide channel has a demodulator of its own
    }
    if (c.bw_hz == 125000) ++n;
  }
  return 0;
}

std::string UdpGateway::rxpk(const netserver::Uplink& up, const HeardFrame& h) const {
  // The channel's frequency, as a concentrator reports it (the node's
  // synthesiser lands a few Hz off).
  uint32_t centre = 0;
  int chan = channel_of(up.freq_hz, up.bw_hz, &centre);
  json p = {{"time", utc(m_epoch_us + static_cast<int64_t>(up.end_us), false)},
            {"tmst", static_cast<uint32_t>(up.end_us)},
            {"chan", chan},
            {"rfch", 0},
            {"freq", centre / 1e6},
            {"stat", 1},
            {"modu", "LORA"},
            {"datr", semtech::datr(up.sf, up.bw_hz)},
            {"codr", "4/" + std::to_string(h.cr)},
            {"rssi", std::lround(up.rssi)},
            {"lsnr", std::round(up.snr * 10) / 10},
            {"size", up.phy.size()},
            {"data", semtech::base64_encode(up.phy)}};
  return json{{"rxpk", json::array({p})}}.dump();
}

std::vector<netserver::Transmission> UdpGateway::uplink(const netserver::Uplink& up, const HeardFrame& h) {
  std::vector<netserver::Transmission> out;
  std::optional<netserver::Transmission> taken;
  m_refused = false;
  // What came in since, judged now: a txpk still ahead goes out too.
  while (receive(0, up.end_us, &taken))
    if (taken) out.push_back(std::move(*taken)), taken.reset();
  stat_if_due(up.end_us);
  ++m_rxnb;
  keepalive();
  push(rxpk(up, h));
  ++m_rxfw;
  // World time stands still here: the answer is awaited in wall time, until
  // a txpk is taken, the bound has passed or the server's host refuses the
  // datagram (then nothing will answer it).
  int64_t deadline = wall_ms() + m_config.wait_ms;
  while (!taken && !m_refused) {
    int64_t left = deadline - wall_ms();
    if (left <= 0) break;
    receive(static_cast<int>(left), up.end_us, &taken);
    keepalive();
  }
  if (taken) out.push_back(std::move(*taken));
  return out;
}

void UdpGateway::service(sim::usec now) {
  std::optional<netserver::Transmission> late;
  while (receive(0, now, &late)) {
  }
  if (late) log("a txpk taken between power-ups goes out with no node awake to hear it");
  keepalive();
  stat_if_due(now);
}

bool UdpGateway::receive(int timeout_ms, sim::usec now, std::optional<netserver::Transmission>* taken) {
  pollfd p{m_fd, POLLIN, 0};
  int rc = poll(&p, 1, timeout_ms);
  if (rc <= 0) return false;
  uint8_t buf[65536];
  ssize_t n = recv(m_fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == ECONNREFUSED) {
      refused();
      return true;
    }
    log(std::string("receiving from ") + m_where + ": " + strerror(errno));
    return false;
  }
  if (m_unreachable) log(m_where + " answers again");
  m_unreachable = false;
  handle(buf, static_cast<size_t>(n), now, taken);
  return true;
}

void UdpGateway::handle(const uint8_t* d, size_t n, sim::usec now, std::optional<netserver::Transmission>* taken) {
  auto refuse = [this](const std::string& why) {
    ++m_totals.refused;
    log("ignored: " + why);
  };
  if (n < 4) return refuse("a datagram of " + std::to_string(n) + " bytes, shorter than the protocol's header");
  if (d[0] != semtech::kVersion)
    return refuse("a datagram of protocol version " + std::to_string(d[0]) + " (this gateway speaks version 2)");
  uint16_t tok = static_cast<uint16_t>(d[1] << 8 | d[2]);
  switch (d[3]) {
    case semtech::PushAck: {
      auto it = std::find(m_push_tokens.begin(), m_push_tokens.end(), tok);
      if (it == m_push_tokens.end()) return refuse("PUSH_ACK with token " + hex16(tok) + " answers no PUSH_DATA sent");
      m_push_tokens.erase(it);
      ++m_acked;
      ++m_totals.push_ack;
      return;
    }
    case semtech::PullAck:
      if (!m_pull_token || *m_pull_token != tok)
        return refuse("PULL_ACK with token " + hex16(tok) + " answers no PULL_DATA sent" +
                      (m_pull_token ? " (the last one's is " + hex16(*m_pull_token) + ")" : ""));
      m_pull_token.reset();
      ++m_totals.pull_ack;
      return;
    case semtech::PullResp:
      return handle_pull_resp(d, n, now, taken);
    default:
      return refuse(std::string("a ") + type_name(d[3]) + " datagram (type " + std::to_string(d[3]) +
                    "), not one a server sends");
  }
}

void UdpGateway::handle_pull_resp(const uint8_t* d, size_t n, sim::usec now,
                                  std::optional<netserver::Transmission>* taken) {
  ++m_dwnb;
  ++m_totals.pull_resp;
  uint16_t tok = static_cast<uint16_t>(d[1] << 8 | d[2]);
  std::string why;
  std::optional<semtech::Txpk> p = semtech::parse_txpk(std::string(reinterpret_cast<const char*>(d + 4), n - 4), &why);
  if (!p) {
    ++m_totals.refused;
    log("ignored: PULL_RESP with token " + hex16(tok) + ": " + why + " (no TX_ACK)");
    return;
  }
  netserver::Transmission t;
  semtech::TxError e = m_schedule.take(*p, now, &t);
  std::vector<uint8_t> ack = header(tok, semtech::TxAck, m_config.gateway_eui);
  std::string body = json{{"txpk_ack", {{"error", semtech::to_string(e)}}}}.dump();
  ack.insert(ack.end(), body.begin(), body.end());
  send(ack);
  ++m_totals.tx_ack;
  if (e != semtech::TxError::None) {
    char b[160];
    std::snprintf(b, sizeof b, "txpk with token %s refused: %s (%.6f MHz, %s, tmst %s)", hex16(tok).c_str(),
                  semtech::to_string(e), p->freq_hz / 1e6, semtech::datr(p->sf, p->bw_hz).c_str(),
                  p->tmst ? std::to_string(*p->tmst).c_str() : p->imme ? "imme" : "none");
    log(b);
    return;
  }
  ++m_txnb;
  *taken = std::move(t);
}

}  // namespace world
