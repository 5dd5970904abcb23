// The simulated gateway in front of an external network server over the
// Semtech UDP protocol: a server double on loopback, written for the test
// with the tests' own LoRaWAN on OpenSSL (lorawan_net.h), joins the node and
// answers it at once, so that no wait runs to its bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorawan_net.h"
#include "netserver/server.h"
#include "scenario.h"
#include "simulation.h"
#include "world/world.h"

namespace {

using nlohmann::json;
using lorawan_net::Bytes;
namespace fs = std::filesystem;

constexpr int64_t kMinute = 60ll * 1000000;
const lorawan_net::Key kAppKey = lorawan_net::key_of(
    {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C});
constexpr uint32_t kNetId = 0x000013, kDevAddr = 0x26011BDA;
constexpr uint64_t kGatewayEui = 0xAA555A0000000101ull;

std::string b64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes unb64(const std::string& s) {
  Bytes out(s.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  size_t pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : !s.empty() && s.back() == '=' ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One datagram the double received.
struct Seen {
  uint8_t type = 0;
  uint16_t token = 0;
  uint64_t eui = 0;
  json body;  // PUSH_DATA's and TX_ACK's JSON
};

// How the double answers one uplink: raw datagrams first, then the txpks
// one after another, each after the TX_ACK error of the one before.
struct Answer {
  std::vector<Bytes> noise;
  std::vector<json> txpks;
};

class ServerDouble {
 public:
  using Plan = std::function<Answer(const json& rxpk, const Bytes& phy)>;

  explicit ServerDouble(Plan plan) : m_plan(std::move(plan)) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~ServerDouble() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  int port = 0;

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(m_mu);
    return m_seen;
  }
  std::vector<std::pair<uint16_t, json>> sent_txpks() {
    std::lock_guard<std::mutex> l(m_mu);
    return m_sent;
  }

 private:
  void serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[65536];
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      m_peer = from;
      m_peer_len = fl;
      Seen s;
      s.type = buf[3];
      s.token = static_cast<uint16_t>(buf[1] << 8 | buf[2]);
      for (int i = 4; i < 12; ++i) s.eui = s.eui << 8 | buf[i];
      if (n > 12) s.body = json::parse(std::string(reinterpret_cast<char*>(buf + 12), static_cast<size_t>(n - 12)));
      {
        std::lock_guard<std::mutex> l(m_mu);
        m_seen.push_back(s);
      }
      if (buf[0] != 2) continue;
      if (s.type == 0 || s.type == 2) send({2, buf[1], buf[2], static_cast<uint8_t>(s.type == 0 ? 1 : 4)});
      if (s.type == 0 && s.body.contains("rxpk"))
        for (const json& r : s.body["rxpk"]) {
          Answer a = m_plan(r, unb64(r["data"].get<std::string>()));
          for (Bytes d : a.noise) {
            // An acknowledgement of nothing: a token no datagram of that kind had.
            if (d.size() == 4 && (d[3] == 1 || d[3] == 4)) {
              uint16_t t = unused_token(d[3] == 1 ? 0 : 2);
              d[1] = static_cast<uint8_t>(t >> 8), d[2] = static_cast<uint8_t>(t);
            }
            send(d);
          }
          m_attempts.assign(a.txpks.begin(), a.txpks.end());
          next_attempt();
        }
      if (s.type == 5 && s.body["txpk_ack"]["error"] != "NONE") next_attempt();
    }
  }
  uint16_t unused_token(uint8_t type) {
    std::lock_guard<std::mutex> l(m_mu);
    for (uint16_t t = 0xFFFF;; --t) {
      bool used = false;
      for (const Seen& s : m_seen) used = used || (s.type == type && s.token == t);
      if (!used) return t;
    }
  }
  void next_attempt() {
    if (m_attempts.empty()) return;
    json t = m_attempts.front();
    m_attempts.erase(m_attempts.begin());
    uint16_t tok = m_token++;
    std::string body = json{{"txpk", t}}.dump();
    // The header, then the body (filled in place: GCC 12 at -O2 warns of a
    // bounds fault that is not there in an insert after a short list).
    Bytes d(4 + body.size());
    d[0] = 2, d[1] = static_cast<uint8_t>(tok >> 8), d[2] = static_cast<uint8_t>(tok), d[3] = 3;
    std::copy(body.begin(), body.end(), d.begin() + 4);
    {
      std::lock_guard<std::mutex> l(m_mu);
      m_sent.emplace_back(tok, t);
    }
    send(d);
  }
  void send(const Bytes& d) {
    sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&m_peer), m_peer_len);
  }

  Plan m_plan;
  int m_fd = -1;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_mu;
  std::vector<Seen> m_seen;
  std::vector<std::pair<uint16_t, json>> m_sent;
  std::vector<json> m_attempts;
  uint16_t m_token = 0x4000;
  sockaddr_storage m_peer{};
  socklen_t m_peer_len = 0;
};

// The network the double plays: the node's join and its session, and the
// downlink each of its uplinks gets (an empty frame when the test gives
// none, so that every wait ends at once).
struct Network {
  lorawan_net::Key nwk{}, app{};
  uint32_t fcnt_down = 0;
  uint32_t join_nonce = 0;
  std::vector<lorawan_net::Up> uplinks;
  // Downlink for data uplink n (from 0): port, payload, confirmed.
  std::function<std::optional<lorawan_net::Down>(size_t n, const lorawan_net::Up& up)> downlink;
  // The txpks for a frame, before the one that goes out (each refused in turn).
  std::function<std::vector<json>(const json& good)> refused_first;

  static json txpk(const json& rxpk, const Bytes& phy, uint32_t delay_us) {
    return {{"imme", false},
            {"tmst", static_cast<uint32_t>(rxpk["tmst"].get<uint32_t>() + delay_us)},
            {"freq", rxpk["freq"]},
            {"rfch", 0},
            {"powe", 14},
            {"modu", "LORA"},
            {"datr", rxpk["datr"]},
            {"codr", "4/5"},
            {"ipol", true},
            {"size", phy.size()},
            {"data", b64(phy)}};
  }

  Answer answer(const json& rxpk, const Bytes& phy) {
    Answer a;
    json good;
    if (!phy.empty() && phy[0] == 0x00) {
      if (!lorawan_net::join_request_ok(kAppKey, phy.data(), phy.size())) return a;
      uint16_t dev_nonce = static_cast<uint16_t>(phy[17] | phy[18] << 8);
      ++join_nonce;
      lorawan_net::session_keys(kAppKey, join_nonce, kNetId, dev_nonce, &nwk, &app);
      fcnt_down = 0;
      good = txpk(rxpk, lorawan_net::join_accept(kAppKey, join_nonce, kNetId, kDevAddr, 0x00, 1), 5000000);
    } else {
      uint16_t fcnt16 = static_cast<uint16_t>(phy[6] | phy[7] << 8);
      lorawan_net::Up up = lorawan_net::open_uplink(nwk, app, phy.data(), phy.size(), fcnt16);
      if (!up.micOk) return a;
      uplinks.push_back(up);
      std::optional<lorawan_net::Down> d = downlink ? downlink(uplinks.size() - 1, up) : std::nullopt;
      lorawan_net::Down down = d.value_or(lorawan_net::Down{});
      down.devAddr = kDevAddr;
      down.fCnt = fcnt_down++;
      if (up.confirmed) down.fCtrlFlags |= 0x20;
      good = txpk(rxpk, lorawan_net::downlink(nwk, app, down), 1000000);
    }
    if (refused_first) a.txpks = refused_first(good);
    a.txpks.push_back(good);
    return a;
  }
};

struct RunResult {
  int status = -1;
  std::string out, log;
  std::vector<zsim::PowerUpRow> rows;
  std::vector<json> frames;
  world::UdpGateway::Totals totals;
};

class UdpGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zarvik-udp-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_tmp = t;
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  RunResult run(ServerDouble& server, int wakes) { return run(server.port, wakes, "20000"); }
  RunResult run(int port, int wakes, const char* wait_ms) {
    std::string path = m_tmp + "/scenario.json";
    std::ofstream(path) << R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
                                "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"}})";
    zsim::Options o;
    o.state_dir = m_tmp + "/state";
    o.scenario_path = path;
    o.wakes = wakes;
    o.frames = m_tmp + "/frames.jsonl";
    o.gateway_udp.address = "127.0.0.1:" + std::to_string(port);
    o.gateway_udp.eui = "AA555A0000000101";
    o.gateway_udp.wait_ms = wait_ms;  // the double answers at once: the bound is never reached
    RunResult r;
    o.after_power_up = [&r](int, const world::PowerUpRecord&, world::World& w) {
      r.totals = w.udp_gateway()->totals();
    };
    zsim::Scenario scenario;
    std::string error;
    if (!zsim::check_inputs(o, &scenario, &error)) {
      ADD_FAILURE() << error;
      return r;
    }
    // The gateway's messages go to standard error: kept in a file meanwhile.
    std::string log_path = m_tmp + "/stderr";
    fflush(stderr);
    int saved = dup(2);
    FILE* log = fopen(log_path.c_str(), "w");
    dup2(fileno(log), 2);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    r.status = zsim::run(o, scenario, out, &r.rows);
    fclose(out);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(log);
    r.out.assign(buf, len);
    free(buf);
    std::ifstream lf(log_path);
    r.log.assign(std::istreambuf_iterator<char>(lf), {});
    std::ifstream ff(o.frames);
    for (std::string line; std::getline(ff, line);)
      if (!line.empty()) r.frames.push_back(json::parse(line));
    return r;
  }
  std::string m_tmp;
};

std::vector<json> pushed(const std::vector<Seen>& seen, const char* key) {
  std::vector<json> v;
  for (const Seen& s : seen)
    if (s.type == 0 && s.body.contains(key)) {
      if (s.body[key].is_array())
        for (const json& x : s.body[key]) v.push_back(x);
      else
        v.push_back(s.body[key]);
    }
  return v;
}

int64_t stat_epoch_s(const std::string& t) {  // "2026-03-20 04:00:38 GMT"
  tm u{};
  EXPECT_NE(strptime(t.c_str(), "%Y-%m-%d %H:%M:%S GMT", &u), nullptr) << t;
  return static_cast<int64_t>(timegm(&u));
}

std::string hex(const Bytes& b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) std::snprintf(x, sizeof x, "%02x", v), s += x;
  return s;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Wake 1 joins (the accept in RX1, 5 s after the request) and reports; its
// report is answered with an 80-minute interval on port 20. Wake 2, past the
// counter's wrap, gets a confirmed "output on" on port 13; wake 3's report
// acknowledges it.
TEST_F(UdpGateway, JoinsReportsAndObeysThroughAnExternalServer) {
  Network net;
  net.downlink = [](size_t n, const lorawan_net::Up& up) -> std::optional<lorawan_net::Down> {
    if (up.port != 10) return std::nullopt;
    lorawan_net::Down d;
    if (n == 0) d.port = 20, d.payload = {0x50};
    if (n == 1) d.port = 13, d.payload = {0x50}, d.confirmed = true;
    return d;
  };
  ServerDouble server([&net](const json& rxpk, const Bytes& phy) { return net.answer(rxpk, phy); });
  RunResult r = run(server, 3);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_TRUE(has(r.out, "Joined network")) << r.out;
  EXPECT_TRUE(has(r.out, "Received downlink, first byte: 0x50")) << r.out;
  EXPECT_EQ(r.rows[0].armed_minutes, 80);
  EXPECT_GT(r.rows[1].start_us, r.rows[0].start_us + r.rows[0].awake_us + 79 * kMinute);
  EXPECT_TRUE(r.rows[1].output_line) << "the confirmed port-13 command switched the output on";
  EXPECT_FALSE(r.rows[2].output_line);
  EXPECT_FALSE(has(r.log, "ignored")) << r.log;

  // Every uplink on the air reached the server as an rxpk with its fields;
  // every downlink the node heard is the server's frame, at the txpk's time.
  std::vector<Seen> seen = server.seen();
  std::vector<json> rx = pushed(seen, "rxpk");
  std::vector<json> up, down;
  for (const json& f : r.frames) (f["dir"] == "up" ? up : down).push_back(f);
  ASSERT_EQ(rx.size(), up.size());
  bool wrapped = false;
  for (size_t i = 0; i < up.size(); ++i) {
    const json& f = up[i];
    const json& p = rx[i];
    uint64_t end = f["t_us"].get<uint64_t>() + f["airtime_us"].get<uint64_t>();
    EXPECT_EQ(p["tmst"].get<uint64_t>(), end % (1ull << 32)) << i;
    wrapped = wrapped || end >= (1ull << 32);
    EXPECT_EQ(p["datr"], "SF" + std::to_string(f["sf"].get<int>()) + "BW125");
    EXPECT_EQ(p["codr"], "4/5");
    EXPECT_NEAR(p["freq"].get<double>() * 1e6, f["freq_hz"].get<double>(), 100.0);
    EXPECT_EQ(std::lround(p["freq"].get<double>() * 1e6) % 100000, 0) << "the channel's frequency";
    EXPECT_EQ(p["rssi"], -95);
    EXPECT_DOUBLE_EQ(p["lsnr"].get<double>(), 7.5);
    EXPECT_EQ(p["stat"], 1);
    EXPECT_EQ(p["modu"], "LORA");
    Bytes phy = unb64(p["data"].get<std::string>());
    EXPECT_EQ(hex(phy), f["phy"].get<std::string>());
    EXPECT_EQ(p["size"].get<size_t>(), phy.size());
  }
  EXPECT_TRUE(wrapped) << "wake 2 comes after 2^32 us of world time";
  std::vector<std::pair<uint16_t, json>> sent = server.sent_txpks();
  ASSERT_EQ(sent.size(), up.size());
  ASSERT_EQ(down.size(), up.size());
  for (size_t i = 0; i < down.size(); ++i) {
    EXPECT_EQ(down[i]["phy"].get<std::string>(), hex(unb64(sent[i].second["data"])));
    EXPECT_EQ(down[i]["t_us"].get<uint64_t>() % (1ull << 32), sent[i].second["tmst"].get<uint64_t>());
    EXPECT_TRUE(down[i]["heard"].get<bool>()) << "the node took the frame in its window: " << down[i];
  }
  // The join accept in the join's RX1: 5 s after the request ended.
  ASSERT_EQ(unb64(rx[0]["data"].get<std::string>()).at(0), 0x00) << "the first uplink is the join request";
  EXPECT_EQ(down[0]["t_us"].get<uint64_t>(),
            up[0]["t_us"].get<uint64_t>() + up[0]["airtime_us"].get<uint64_t>() + 5000000u);
  ASSERT_GE(net.uplinks.size(), 3u);
  EXPECT_EQ(net.uplinks.back().fCtrl & 0x20, 0x20) << "wake 3 acknowledges the confirmed downlink";

  // The protocol's bookkeeping: one PULL_DATA at least, every datagram acknowledged,
  // every txpk answered with TX_ACK NONE under the gateway's EUI and the txpk's token.
  std::vector<uint16_t> acked;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.eui, kGatewayEui);
    if (s.type == 5) {
      EXPECT_EQ(s.body["txpk_ack"]["error"], "NONE");
      acked.push_back(s.token);
    }
  }
  ASSERT_EQ(acked.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(acked[i], sent[i].first);
  // (A keepalive sent as the run ends may still wait for its PULL_ACK.)
  EXPECT_GE(r.totals.pull_ack, 1u);
  EXPECT_GE(r.totals.pull_ack + 1, r.totals.pull_data);
  EXPECT_EQ(r.totals.push_ack, r.totals.push_data);
  EXPECT_EQ(r.totals.refused, 0u);

  // Stats: one when the gateway first has something to report and then at
  // most one per 30 s of world time; their counts add up to the run's.
  std::vector<json> stats = pushed(seen, "stat");
  ASSERT_GE(stats.size(), 3u) << "each wake is more than 30 s after the one before";
  unsigned rxnb = 0, rxfw = 0, dwnb = 0, txnb = 0;
  for (size_t i = 0; i < stats.size(); ++i) {
    const json& s = stats[i];
    rxnb += s["rxnb"].get<unsigned>();
    rxfw += s["rxfw"].get<unsigned>();
    dwnb += s["dwnb"].get<unsigned>();
    txnb += s["txnb"].get<unsigned>();
    EXPECT_EQ(s["rxok"], s["rxnb"]);
    if (i > 0) {
      EXPECT_GE(stat_epoch_s(s["time"]) - stat_epoch_s(stats[i - 1]["time"]), 30) << s;
      EXPECT_DOUBLE_EQ(s["ackr"].get<double>(), 100.0) << s;
    }
  }
  // Each stat counts what came before it: the rxpks pushed and the txpks
  // answered (all taken here) up to the last one.
  unsigned before_rx = 0, before_tx = 0, stats_seen = 0;
  for (const Seen& s : seen) {
    if (s.type == 0 && s.body.contains("stat") && ++stats_seen == stats.size()) break;
    if (s.type == 0 && s.body.contains("rxpk")) ++before_rx;
    if (s.type == 5) ++before_tx;
  }
  EXPECT_EQ(rxnb, before_rx);
  EXPECT_EQ(rxfw, before_rx);
  EXPECT_EQ(dwnb, before_tx);
  EXPECT_EQ(txnb, before_tx);

  // The embedded network saw nothing.
  zsim::Scenario sc;
  std::string error;
  ASSERT_TRUE(zsim::Scenario::load(m_tmp + "/scenario.json", &sc, &error)) << error;
  netserver::Server embedded(sc.network, m_tmp + "/state/network.db");
  ASSERT_TRUE(embedded.load(&error, true)) << error;
  const netserver::DeviceState* d = embedded.device(0x70B3D57ED0000001ull);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->session.has_value());
  EXPECT_FALSE(d->pending.has_value());
}

// What the gateway refuses: datagrams it cannot use (logged, nothing
// answered), and txpks it cannot send (TX_ACK with the reason, the server
// trying again as a network server does, until one goes out).
// Nothing listens on the server's port: its host refuses every datagram, so
// no wait for an answer goes on (the bound here is ten minutes a request:
// waiting it out would run into the test's time-out). Said once, and the
// run goes on as with no network: a virtual day of join requests, each
// refused, none waited for.
TEST_F(UdpGateway, ARefusingPortIsNotWaitedFor) {
  int port = 0;
  {
    // A port that was free a moment ago.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port = ntohs(a.sin_port);
    close(fd);
  }
  RunResult r = run(port, 1, "600000");
  ASSERT_EQ(r.rows.size(), 1u) << r.out;
  EXPECT_EQ(r.rows[0].end, "limit") << "the node asks on, unanswered, until --max-awake (24 h)";
  EXPECT_GT(r.rows[0].joins, 1000);
  size_t said = 0;
  for (size_t at = r.log.find("refuses datagrams"); at != std::string::npos; at = r.log.find("refuses datagrams", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << r.log;
  EXPECT_GE(r.totals.refusals, static_cast<unsigned>(r.rows[0].joins)) << "each request's datagram refused";
  EXPECT_EQ(r.totals.push_ack, 0u);
}

TEST_F(UdpGateway, RefusesBadDatagramsAndAnswersTxAckErrors) {
  auto datagram = [](std::vector<uint8_t> head, const std::string& body) {
    head.insert(head.end(), body.begin(), body.end());
    return head;
  };
  Network net;
  net.refused_first = [](const json& good) {
    std::vector<json> v;
    json t = good;
    t["tmst"] = good["tmst"].get<uint32_t>() - 6000000u;  // before the uplink's end
    v.push_back(t);
    t = good;
    t["freq"] = 915.0;
    v.push_back(t);
    t = good;
    t["powe"] = 30;
    v.push_back(t);
    t = good;
    t.erase("tmst");
    t["time"] = "2026-03-20T04:00:44Z";
    v.push_back(t);
    t = good;
    t["tmst"] = good["tmst"].get<uint32_t>() + 60000000u;
    v.push_back(t);
    return v;
  };
  ServerDouble server([&net, &datagram](const json& rxpk, const Bytes& phy) {
    Answer a = net.answer(rxpk, phy);
    a.noise = {
        {2, 0},
        datagram({1, 0, 1, 3}, R"({"txpk":{}})"),
        datagram({2, 0, 2, 3}, R"({"txpk":{"imme":true,)"),
        datagram({2, 0, 3, 3}, R"({"txpk":{"imme":true,"freq":868.1,"datr":"SF7BW125"}})"),
        datagram({2, 0, 4, 3}, R"({"txpk":{"imme":true,"freq":868.1,"datr":"SF7BW125","data":"AAE","size":3}})"),
        {2, 0xFF, 0xFE, 1},
        {2, 0xFF, 0xFD, 4},
        datagram({2, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0}, "{}"),
    };
    return a;
  });
  RunResult r = run(server, 1);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_TRUE(has(r.out, "Joined network")) << r.out;
  for (const char* why : {"ignored: a datagram of 2 bytes, shorter than the protocol's header",
                          "ignored: a datagram of protocol version 1 (this gateway speaks version 2)",
                          "PULL_RESP with token 0x0002: the JSON cannot be parsed (no TX_ACK)",
                          "PULL_RESP with token 0x0003: txpk.data: missing (no TX_ACK)",
                          "PULL_RESP with token 0x0004: txpk.size: does not match the data's 2 bytes (no TX_ACK)",
                          "answers no PUSH_DATA sent", "answers no PULL_DATA sent",
                          "ignored: a TX_ACK datagram (type 5), not one a server sends"})
    EXPECT_TRUE(has(r.log, why)) << why << "\n" << r.log;

  // Each uplink: five refusals in turn, then the frame that goes out.
  std::vector<std::string> errors;
  for (const Seen& s : server.seen())
    if (s.type == 5) errors.push_back(s.body["txpk_ack"]["error"]);
  const std::vector<std::string> turn = {"TOO_LATE", "TX_FREQ", "TX_POWER", "GPS_UNLOCKED", "TOO_EARLY", "NONE"};
  ASSERT_GE(errors.size(), 2 * turn.size()) << "the join and the report";
  ASSERT_EQ(errors.size() % turn.size(), 0u);
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], turn[i % turn.size()]) << i;
  EXPECT_TRUE(has(r.log, "refused: TX_POWER")) << r.log;
  size_t uplinks = errors.size() / turn.size();
  EXPECT_EQ(r.totals.refused, 8 * uplinks) << "every datagram of the noise, for each uplink";
}

}  // namespace
