// The Semtech UDP gateway's parts that need no socket: base64 against
// OpenSSL's, the txpk's reading, the transmit schedule's TX_ACK verdicts and
// the server's address.
#include "world/udp_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "netserver/region.h"
#include "sim/air.h"

namespace {

using netserver::Bytes;
using nlohmann::json;
using world::semtech::TxError;

TEST(SemtechBase64, AgreesWithOpenSsl) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 40; ++n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    std::string ref(4 * ((n + 2) / 3) + 1, '\0');
    ref.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()), b.data(),
                                                   static_cast<int>(n))));
    EXPECT_EQ(world::semtech::base64_encode(b), ref) << n;
    EXPECT_EQ(world::semtech::base64_decode(ref), b) << ref;
    std::string bare = ref.substr(0, ref.find('='));
    EXPECT_EQ(world::semtech::base64_decode(bare), b) << "padding is optional: " << bare;
  }
  for (const char* bad : {"A", "AAAAA", "AA=A", "AA*A", "AAA==", "=AAA"})
    EXPECT_FALSE(world::semtech::base64_decode(bad)) << bad;
}

json good_txpk() {
  return {{"txpk",
           {{"imme", false}, {"tmst", 1000000}, {"freq", 868.1}, {"rfch", 0}, {"powe", 14}, {"modu", "LORA"},
            {"datr", "SF9BW125"}, {"codr", "4/5"}, {"ipol", true}, {"size", 3}, {"data", "AQID"}}}};
}

TEST(SemtechTxpk, ReadsTheFieldsAndNamesTheFaultyOne) {
  std::string why;
  auto p = world::semtech::parse_txpk(good_txpk().dump(), &why);
  ASSERT_TRUE(p) << why;
  EXPECT_EQ(p->tmst, 1000000u);
  EXPECT_EQ(p->freq_hz, 868100000u);
  EXPECT_EQ(p->sf, 9);
  EXPECT_EQ(p->bw_hz, 125000u);
  EXPECT_EQ(p->cr, 5);
  EXPECT_EQ(p->power_dbm, 14);
  EXPECT_TRUE(p->ipol);
  EXPECT_FALSE(p->ncrc);
  EXPECT_EQ(p->preamble, 8);
  EXPECT_EQ(p->phy, (Bytes{1, 2, 3}));

  struct Case {
    std::function<void(json&)> change;
    const char* why;
  };
  const Case cases[] = {
      {[](json& j) { j = json::array(); }, "no \"txpk\" object"},
      {[](json& j) { j["txpk"].erase("tmst"); }, "txpk.tmst: missing"},
      {[](json& j) { j["txpk"]["tmst"] = -5; }, "txpk.tmst: not a 32-bit unsigned count"},
      {[](json& j) { j["txpk"]["tmst"] = 4294967296ull; }, "txpk.tmst: not a 32-bit unsigned count"},
      {[](json& j) { j["txpk"]["imme"] = "yes"; }, "txpk.imme: not true or false"},
      {[](json& j) { j["txpk"].erase("freq"); }, "txpk.freq: missing"},
      {[](json& j) { j["txpk"]["freq"] = "868.1"; }, "txpk.freq: not a frequency in MHz"},
      {[](json& j) { j["txpk"]["powe"] = 14.5; }, "txpk.powe: not a whole number of dBm"},
      {[](json& j) { j["txpk"]["modu"] = "FSK"; }, "txpk.modu: 'FSK': this gateway transmits LoRa only"},
      {[](json& j) { j["txpk"]["modu"] = false; }, "txpk.modu: not a string"},
      {[](json& j) { j["txpk"]["datr"] = "SF6BW125"; }, "txpk.datr: 'SF6BW125' is not SF7..12"},
      {[](json& j) { j["txpk"]["datr"] = 50000; }, "txpk.datr: not a string"},
      {[](json& j) { j["txpk"]["codr"] = "4/9"; }, "txpk.codr: '4/9' is not 4/5 .. 4/8"},
      {[](json& j) { j["txpk"]["ncrc"] = 1; }, "txpk.ncrc: not true or false"},
      {[](json& j) { j["txpk"]["prea"] = 2; }, "txpk.prea: not a preamble of 6 to 65535 symbols"},
      {[](json& j) { j["txpk"]["data"] = "A?ID"; }, "txpk.data: not base64"},
      {[](json& j) { j["txpk"]["data"] = ""; }, "txpk.data: 0 bytes (1 to 255)"},
      {[](json& j) { j["txpk"]["size"] = 4; }, "txpk.size: does not match the data's 3 bytes"},
  };
  for (const Case& c : cases) {
    json j = good_txpk();
    c.change(j);
    EXPECT_FALSE(world::semtech::parse_txpk(j.dump(), &why)) << c.why;
    EXPECT_EQ(why.substr(0, std::string(c.why).size()), c.why);
  }
  EXPECT_FALSE(world::semtech::parse_txpk("{\"txpk\":", &why));
  EXPECT_EQ(why, "the JSON cannot be parsed");
}

// The gateway's verdict on one txpk at world time `now` (a second ahead
// unless the case says otherwise), its schedule empty.
struct ScheduleCase {
  const char* what;
  sim::usec now;
  std::function<void(json&)> change;
  TxError error;
  int64_t start_after_now = 0;  // of the frame, when taken
};

TEST(SemtechTxSchedule, AnswersEachTxpkAsTheGatewayCan) {
  constexpr sim::usec kS = sim::kSecond;
  constexpr sim::usec kNearWrap = (1ull << 32) - 300000;  // 0.3 s before the counter wraps
  auto at = [](int64_t us) { return [us](json& j) { j["txpk"]["tmst"] = static_cast<uint32_t>(us); }; };
  const ScheduleCase cases[] = {
      {"RX1, a second ahead", 10 * kS, at(11 * kS), TxError::None, kS},
      {"ahead across the counter's wrap", kNearWrap, at(kNearWrap + kS), TxError::None, kS},
      {"passed across the wrap", (1ull << 32) + 200000, at(kNearWrap), TxError::TooLate},
      {"a microsecond late", 10 * kS, at(10 * kS - 1), TxError::TooLate},
      {"at this very time", 10 * kS, at(10 * kS), TxError::None, 0},
      {"30 s ahead", 10 * kS, at(40 * kS), TxError::None, 30 * kS},
      {"more than 30 s ahead", 10 * kS, at(40 * kS + 1), TxError::TooEarly},
      {"immediately", 10 * kS, [](json& j) { j["txpk"]["imme"] = true; }, TxError::None, 0},
      {"at a GPS time", 10 * kS,
       [](json& j) {
         j["txpk"].erase("tmst");
         j["txpk"]["time"] = "2026-03-20T06:00:00Z";
       },
       TxError::GpsUnlocked},
      {"below the band", 10 * kS, [](json& j) { j["txpk"]["freq"] = 862.9; }, TxError::TxFreq},
      {"above the band", 10 * kS, [](json& j) { j["txpk"]["freq"] = 870.1; }, TxError::TxFreq},
      {"on the second RF chain", 10 * kS, [](json& j) { j["txpk"]["rfch"] = 1; }, TxError::TxFreq},
      {"at the gateway's highest power", 10 * kS, [](json& j) { j["txpk"]["powe"] = 27; }, TxError::None, kS},
      {"above it", 10 * kS, [](json& j) { j["txpk"]["powe"] = 28; }, TxError::TxPower},
  };
  const netserver::Band& eu = *netserver::band_by_name("EU868");
  for (const ScheduleCase& c : cases) {
    world::semtech::TxSchedule s(eu, 27, 30 * kS);
    json j = good_txpk();
    j["txpk"]["tmst"] = static_cast<uint32_t>(c.now + kS);
    c.change(j);
    std::string why;
    auto p = world::semtech::parse_txpk(j.dump(), &why);
    ASSERT_TRUE(p) << c.what << ": " << why;
    netserver::Transmission t;
    EXPECT_EQ(s.take(*p, c.now, &t), c.error) << c.what;
    if (c.error == TxError::None) {
      EXPECT_EQ(static_cast<int64_t>(t.start_us - c.now), c.start_after_now) << c.what;
    }
  }
}

TEST(SemtechTxSchedule, OneFrameAtATimeAndTheFrameAsTheTxpkGivesIt) {
  const netserver::Band& eu = *netserver::band_by_name("EU868");
  world::semtech::TxSchedule s(eu, 27, 30 * sim::kSecond);
  std::string why;
  json j = good_txpk();
  j["txpk"]["powe"] = 16;
  j["txpk"]["prea"] = 10;
  j["txpk"]["ncrc"] = true;
  auto p = world::semtech::parse_txpk(j.dump(), &why);
  ASSERT_TRUE(p) << why;
  netserver::Transmission t;
  ASSERT_EQ(s.take(*p, 0, &t), TxError::None);
  EXPECT_EQ(t.start_us, 1000000u);
  EXPECT_EQ(t.freq_hz, 868100000u);
  EXPECT_EQ(t.sf, 9);
  EXPECT_EQ(t.power_dbm, 16);
  EXPECT_EQ(t.preamble, 10);
  EXPECT_TRUE(t.iq_inverted);
  EXPECT_FALSE(t.crc);
  EXPECT_EQ(t.phy, (Bytes{1, 2, 3}));
  sim::usec air = sim::lora_airtime_us(9, 125000, 5, 10, 3, false, false, false);
  // Overlapping the booked frame: refused; just after it: taken.
  p->tmst = 1000000 + static_cast<uint32_t>(air) - 1;
  EXPECT_EQ(s.take(*p, 0, &t), TxError::CollisionPacket);
  p->tmst = 900000;
  EXPECT_EQ(s.take(*p, 0, &t), TxError::CollisionPacket) << "its end reaches into the booked frame";
  p->tmst = 1000000 + static_cast<uint32_t>(air);
  EXPECT_EQ(s.take(*p, 0, &t), TxError::None);
  // Once the booked frames are past, the time is free again.
  p->tmst = 5000000;
  EXPECT_EQ(s.take(*p, 4 * sim::kSecond, &t), TxError::None);
}

TEST(SemtechTxSchedule, EachBandHasItsTransmitRange) {
  struct Case {
    const char* band;
    uint32_t inside, outside;
  };
  const Case cases[] = {{"EU868", 869525000, 871000000}, {"US915", 923300000, 901000000},
                        {"AU915", 927500000, 914000000}, {"CN500", 505300000, 469000000},
                        {"AS923", 923200000, 929000000}, {"KR920", 921900000, 924000000},
                        {"IN865", 866550000, 868000000}, {"EU433", 434665000, 435000000}};
  for (const Case& c : cases) {
    auto [lo, hi] = world::semtech::tx_range(*netserver::band_by_name(c.band));
    EXPECT_TRUE(c.inside >= lo && c.inside <= hi) << c.band;
    EXPECT_FALSE(c.outside >= lo && c.outside <= hi) << c.band;
  }
}

// A server flooding the gateway with junk: a few lines of each kind a
// second, and the count of those left out, so that every datagram is
// accounted for and standard error is not flooded.
TEST(UdpGatewayLog, AFloodOfOneKindIsCountedNotRepeated) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<std::string> lines;
  world::UdpGatewayConfig c;
  c.host = "127.0.0.1";
  c.port = std::to_string(ntohs(a.sin_port));
  c.wait_ms = 1;
  c.log = [&lines](const std::string& s) { lines.push_back(s); };
  const netserver::Band* band = netserver::band_by_name("EU868");
  world::GatewayConfig gw;
  gw.channels = world::default_gateway_channels(*band, 0);
  std::string error;
  std::unique_ptr<world::UdpGateway> g = world::UdpGateway::open(c, *band, gw, 0, &error);
  ASSERT_TRUE(g) << error;
  lines.clear();  // the PULL_ACK nobody sent
  constexpr unsigned kJunk = 1000;
  std::optional<netserver::Transmission> taken;
  for (unsigned i = 0; i < kJunk; ++i) {
    const uint8_t junk[] = {7, static_cast<uint8_t>(i), 0, 3};
    g->datagram(junk, sizeof junk, 0, &taken);
  }
  EXPECT_EQ(g->totals().refused, kJunk);
  g.reset();  // the count of the last second's left-outs is said at the end
  close(fd);
  unsigned said = 0, counted = 0;
  for (const std::string& l : lines) {
    if (l.rfind("ignored: a datagram of protocol version 7", 0) == 0) {
      ++said;
    } else if (l.find(" more lines beginning \"ignored: a datagram of p\" not shown") != std::string::npos) {
      counted += static_cast<unsigned>(std::stoul(l));
    } else {
      ADD_FAILURE() << l;
    }
  }
  EXPECT_EQ(said + counted, kJunk) << "every datagram said or counted";
  EXPECT_LT(lines.size(), 100u);
  EXPECT_GT(counted, 0u);
}

TEST(SemtechAddress, HostAndPort) {
  struct Case {
    const char* text;
    const char *host, *port;  // null: refused
  };
  const Case cases[] = {{"127.0.0.1:1700", "127.0.0.1", "1700"},
                        {"localhost:1700", "localhost", "1700"},
                        {"[::1]:1700", "::1", "1700"},
                        {"::1:1700", nullptr, nullptr},
                        {"127.0.0.1", nullptr, nullptr},
                        {":1700", nullptr, nullptr},
                        {"host:0", nullptr, nullptr},
                        {"host:65536", nullptr, nullptr},
                        {"host:17x0", nullptr, nullptr},
                        {"[::1]1700", nullptr, nullptr}};
  for (const Case& c : cases) {
    std::string host, port, error;
    bool ok = world::parse_host_port(c.text, &host, &port, &error);
    EXPECT_EQ(ok, c.host != nullptr) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

}  // namespace
