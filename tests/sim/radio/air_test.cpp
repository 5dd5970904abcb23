// The air: a station of its own (the gateway's extension point), preamble
// timing against a receive window, the frame log and its lines across
// power-ups, and the model's time on air.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "radio_fixture.h"
#include "sim/powerup.h"

namespace {

using radio_test::bytes;
using radio_test::RadioPair;

// A gateway-like station: listens on one uplink channel, answers each
// uplink heard with a downlink (inverted IQ) `delay_us` after its end.
class EchoStation : public sim::AirStation {
 public:
  EchoStation(sim::Air& air, sim::Board& board) : m_air(air), m_board(board) { air.attach(this); }
  ~EchoStation() override { m_air.detach(this); }
  std::vector<sim::AirFrame> heard;
  sim::usec delay_us = 1000000;
  bool on_frame_end(const sim::AirFrame& f) override {
    if (f.sender == this || f.truncated) return false;
    sim::AirRxSettings rx;
    rx.freq_hz = 868100000;
    rx.sf = 7;
    rx.sync_word = 0x34;
    if (!sim::air_hears(rx, f)) return false;
    heard.push_back(f);
    sim::AirFrame d;
    d.t_us = m_board.now() + delay_us;
    d.freq_hz = 868100000;
    d.sf = 7;
    d.iq_inverted = true;
    d.crc = false;
    d.dir = sim::AirDir::Down;
    d.rssi_dbm = -80;
    d.snr_db = -3.25;
    d.power_dbm = 14;
    d.phy = f.phy;
    for (auto& b : d.phy) b ^= 0xFF;
    d.sender = this;
    m_air.transmit(d);
    return true;
  }

 private:
  sim::Air& m_air;
  sim::Board& m_board;
};

TEST_F(RadioPair, StationAnswersInAReceiveWindow) {
  EchoStation gw(air, board);
  ASSERT_EQ(a.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0), ERR_NONE);
  auto up = bytes(20);
  ASSERT_EQ(a.transmit(up.data(), up.size()), ERR_NONE);
  ASSERT_EQ(gw.heard.size(), 1u);
  sim::usec end = gw.heard[0].t_us + gw.heard[0].airtime_us;
  // Window opens 1 s after the uplink's end, less a margin.
  a.invertIQ(true);
  hal_a.delay(static_cast<unsigned long>((end + 1000000 - 5000 - board.now()) / 1000));
  uint8_t got[255];
  ASSERT_EQ(a.receive(got, sizeof got, 20000), ERR_NONE);
  ASSERT_EQ(a.getPacketLength(), up.size());
  for (size_t i = 0; i < up.size(); ++i) EXPECT_EQ(got[i], up[i] ^ 0xFF);
  EXPECT_FLOAT_EQ(a.getSNR(), -3.25f);
  EXPECT_NEAR(a.getRSSI(), -80.0f, 0.5f);  // 1 dB steps of RegPktRssiValue
  ASSERT_EQ(air.frames().size(), 2u);
  EXPECT_EQ(air.frames()[1].dir, sim::AirDir::Down);
  EXPECT_EQ(air.frames()[1].t_us, end + 1000000);
  EXPECT_TRUE(air.frames()[0].heard);
  EXPECT_TRUE(air.frames()[1].heard);
}

TEST_F(RadioPair, PreambleMustBeginInsideTheWindow) {
  // Window of 8 symbols of 1024 µs: a preamble beginning 1 µs before its
  // end is taken; one beginning at its end is not.
  for (int late : {-1, 0}) {
    SCOPED_TRACE(late);
    ASSERT_EQ(a.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0), ERR_NONE);
    a.invertIQ(true);
    ASSERT_EQ(a.startReceive(8, RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, 0), ERR_NONE);
    sim::usec window_end = board.now() - 32 + 8 * 1024;
    sim::AirFrame d;
    d.t_us = window_end + late;
    d.freq_hz = 868100000;
    d.iq_inverted = true;
    d.dir = sim::AirDir::Down;
    d.phy = bytes(5);
    air.transmit(d);
    board.advance(200000);
    EXPECT_EQ(a.checkIrq(RADIOLIB_IRQ_RX_DONE), late < 0 ? 1 : 0);
    EXPECT_EQ(a.checkIrq(RADIOLIB_IRQ_TIMEOUT), late < 0 ? 0 : 1);
    EXPECT_EQ(air.frames().back().heard, late < 0);
  }
}

// Inverted IQ needs RegInvertIQ2 (0x3B) set to match RegInvertIQ (0x33); a
// window opened after the preamble began still takes the frame while 4 of
// its 8 up-chirps (1024 µs each at SF7) are to come.
TEST_F(RadioPair, InvertedIqNeedsBothRegistersAndALateWindowNeedsFourPreambleSymbols) {
  struct Case {
    const char* what;
    int reg3b;          // -1: as the driver sets it
    sim::usec late_us;  // window opened this long after the preamble began
    bool heard;
  } cases[] = {
      {"both registers", -1, 0, true},
      {"driver forgets 0x3B", 0x1D, 0, false},
      {"0x3B alone", 0x19, 0, false},
      {"3 symbols in", -1, 3 * 1024, true},
      {"3.5 symbols in", -1, 3 * 1024 + 512, true},
      {"4.5 symbols in", -1, 4 * 1024 + 512, false},
      {"6 symbols in", -1, 6 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(a.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0), ERR_NONE);
    a.invertIQ(std::string(c.what) != "0x3B alone");
    if (c.reg3b >= 0) a.getMod()->SPIwriteRegister(0x3B, static_cast<uint8_t>(c.reg3b));
    sim::AirFrame d;
    d.t_us = board.now() + 1000;
    d.freq_hz = 868100000;
    d.iq_inverted = true;
    d.dir = sim::AirDir::Down;
    d.phy = bytes(5);
    air.transmit(d);
    board.advance(1000 + c.late_us);
    ASSERT_EQ(a.startReceive(8, RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, 0), ERR_NONE);
    board.advance(200000);
    EXPECT_EQ(a.checkIrq(RADIOLIB_IRQ_RX_DONE), c.heard ? 1 : 0);
    EXPECT_EQ(air.frames().back().heard, c.heard);
    a.standby();
  }
}

TEST_F(RadioPair, ModelTimeOnAirMatchesTheDriverAndPublishedFigures) {
  struct Case {
    uint8_t sf;
    size_t len;
    sim::usec us;
  } cases[] = {{7, 13, 46336}, {10, 13, 288768}, {12, 13, 1155072}, {12, 64, 2793472}};
  for (const Case& c : cases) {
    begin_both(868.1f, 125.0f, c.sf);
    auto p = bytes(c.len);
    ASSERT_EQ(a.transmit(p.data(), p.size()), ERR_NONE);
    EXPECT_EQ(air.frames().back().airtime_us, c.us);
    EXPECT_EQ(a.getTimeOnAir(c.len), c.us);
    EXPECT_EQ(air.frames().back().ldro, c.sf >= 11);
  }
  EXPECT_EQ(sim::lora_airtime_us(8, 500000, 5, 8, 13, true, false, false), 20608u);
}

std::string temp_dir() {
  char tmpl[] = "/tmp/zarvik-air-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

std::vector<nlohmann::json> read_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST_F(RadioPair, FrameLogHasOneLinePerFrameInStartOrder) {
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/frames.jsonl";
  std::string err;
  ASSERT_TRUE(air.open_log(path, &err)) << err;
  EchoStation gw(air, board);
  gw.delay_us = 2000000;
  begin_both(868.1f, 125.0f, 7, 5, 0x34, 14);
  auto up = bytes(4, 0xA0);
  ASSERT_EQ(a.transmit(up.data(), up.size()), ERR_NONE);  // heard by the station; its answer goes unheard
  // A long SF12 frame from b that begins later than the station's answer is
  // scheduled but ends after it: lines still come in start order.
  board.advance(2500000);
  air.close_log();
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  const auto& u = lines[0];
  EXPECT_EQ(u["dir"], "up");
  EXPECT_EQ(u["heard"], true);
  EXPECT_EQ(u["sf"], 7);
  EXPECT_EQ(u["bw_hz"], 125000);
  EXPECT_EQ(u["cr"], 5);
  EXPECT_EQ(u["iq_inverted"], false);
  EXPECT_EQ(u["sync_word"], 0x34);
  EXPECT_EQ(u["crc"], true);
  EXPECT_EQ(u["preamble"], 8);
  EXPECT_EQ(u["power_dbm"], 14);
  EXPECT_EQ(u["phy"], "a0a7aeb5");
  EXPECT_EQ(u["airtime_us"], a.getTimeOnAir(4));
  EXPECT_EQ(u["freq_hz"], air.frames()[0].freq_hz);
  EXPECT_TRUE(u["t_us"].is_number_unsigned());
  const auto& d = lines[1];
  EXPECT_EQ(d["dir"], "down");
  EXPECT_EQ(d["heard"], false);
  EXPECT_EQ(d["iq_inverted"], true);
  EXPECT_EQ(d["t_us"].get<uint64_t>(), u["t_us"].get<uint64_t>() + u["airtime_us"].get<uint64_t>() + 2000000);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(AirLog, OrderOfStartsWhenAnEarlierFrameEndsLater) {
  sim::Persistent persist;
  sim::Board board(persist);
  board.power_on(sim::WakeReason::FirstPower);
  sim::Air air(board);
  std::string dir = temp_dir();
  std::string path = dir + "/f.jsonl";
  ASSERT_TRUE(air.open_log(path, nullptr));
  sim::AirFrame longf;
  longf.sf = 12;
  longf.ldro = true;
  longf.phy = bytes(30);
  longf.t_us = board.now() + 1000;
  sim::AirFrame shortf;
  shortf.sf = 7;
  shortf.phy = bytes(3);
  shortf.t_us = board.now() + 5000;
  air.transmit(shortf);  // sent first, begins later, ends first
  air.transmit(longf);
  board.advance(3000000);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["sf"], 12);
  EXPECT_EQ(lines[1]["sf"], 7);
  EXPECT_LT(lines[0]["t_us"].get<uint64_t>(), lines[1]["t_us"].get<uint64_t>());
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(AirLog, LinesOfEveryPowerUpAreKept) {
  sim::Persistent persist;
  sim::Board board(persist);
  sim::Air air(board);
  sim::Sx1276 chip(board, air);
  sim::PowerUpRunner runner(board);
  std::string dir = temp_dir();
  std::string path = dir + "/f.jsonl";
  ASSERT_TRUE(air.open_log(path, nullptr));
  auto firmware = [] {
    sim::board().set_signal("radio_supply", true);
    PicoHal hal(spi0, 16, 19, 18, 500000);
    Module mod(&hal, 17, 15, 13, 10);
    SX1276 r(&mod);
    r.reset();
    if (r.begin(868.1f, 125.0f, 7, 5, 0x34, 14, 8, 0) != ERR_NONE) return;
    uint8_t p[3] = {static_cast<uint8_t>(sim::board().now() / 1000000), 2, 3};
    r.transmit(p, sizeof p);
  };
  for (int i = 0; i < 3; ++i) {
    sim::PowerUpResult res = runner.run(sim::WakeReason::Clock, firmware);
    EXPECT_EQ(res.end, sim::PowerEnd::Returned);
    board.set_world_time(board.now() + 60 * sim::kSecond);
  }
  EXPECT_TRUE(air.frames().empty());  // the frames were the power-ups' own
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_GT(lines[i]["t_us"].get<uint64_t>(), lines[i - 1]["t_us"].get<uint64_t>() + 59 * sim::kSecond);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
