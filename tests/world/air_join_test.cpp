// The node's side as far as it exists below the firmware: the node's
// LoRaWAN MAC, the SX1276 driver and the transceiver model, joining the
// network server through the air and its gateway, then sending a report and
// taking a downlink.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "LoRaWANMac.h"
#include "SX127x.h"
#include "libs/radiolib/PicoHal.h"
#include "sim/board.h"
#include "sim/sx1276.h"
#include "world/world.h"

namespace {

using netserver::Bytes;

const uint8_t kAppKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                             0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr uint64_t kDevEui = 0x70B3D57ED0000001ull, kJoinEui = 1;

class AirJoin : public ::testing::Test {
 protected:
  netserver::Settings settings;
  std::unique_ptr<world::World> w;
  PicoHal hal{spi0, 16, 19, 18};
  Module mod{&hal, 17, 15, 13, 10};
  SX1276 radio{&mod};
  LoRaWANSession node{};

  // The world in this process, its board switched on here.
  void start(uint8_t region, uint8_t sub_band) {
    world::Config wc;
    wc.network = settings;
    netserver::DeviceConfig c;
    c.dev_eui = kDevEui;
    c.join_eui = kJoinEui;
    std::memcpy(c.app_key.data(), kAppKey, 16);
    c.region = region;
    wc.devices = {c};
    std::string error;
    w = world::World::open(wc, &error);
    ASSERT_TRUE(w) << error;
    sim::Board& board = w->board();
    board.power_on(sim::WakeReason::FirstPower);
    board.set_signal(sim::wiring::kRadioSupply, true);
    board.advance(20 * sim::kMs);
    ASSERT_EQ(radio.begin(868.1f, 125.0f, 9, 5, RADIOLIB_SX127X_SYNC_WORD_LORAWAN, 14, 8), 0);
    LoRaWANMac::begin(&node, LoRaWANBands[region], sub_band, kJoinEui, kDevEui, kAppKey);
  }

  void tune(uint32_t freq, uint8_t sf, uint16_t bw_khz, bool downlink) {
    ASSERT_EQ(radio.setFrequency(freq / 1e6f), 0);
    ASSERT_EQ(radio.setSpreadingFactor(sf), 0);
    ASSERT_EQ(radio.setBandwidth(bw_khz), 0);
    ASSERT_EQ(radio.invertIQ(downlink), 0);
    ASSERT_EQ(radio.setCRC(!downlink), 0);
  }

  // Sends `frame` as the MAC says; returns the world time its transmission ended.
  sim::usec send(const uint8_t* frame, size_t len, const LoRaWANTxInfo_t& tx) {
    tune(tx.freq, tx.sf, tx.bwKHz, false);
    radio.setOutputPower(tx.powerDbm > 20 ? 20 : tx.powerDbm);
    EXPECT_EQ(radio.transmit(frame, len), 0);
    for (const sim::AirFrame& f : w->air().frames())
      if (f.dir == sim::AirDir::Up && f.phy == Bytes(frame, frame + len)) return f.t_us + f.airtime_us;
    ADD_FAILURE() << "the frame is not on the air";
    return 0;
  }

  // Listens from just before a window opens; the frame received, if any.
  std::optional<Bytes> listen(sim::usec end, const LoRaWANRxWindow_t& win) {
    w->board().advance_to(end + win.delayMs * sim::kMs - 2 * sim::kMs);
    tune(win.freq, win.sf, win.bwKHz, true);
    EXPECT_EQ(radio.startReceive(), 0);
    // Until the frame is in (the longest join accept takes 1.8 s at SF12).
    for (int i = 0; i < 300 && !radio.checkIrq(RADIOLIB_IRQ_RX_DONE); ++i) w->board().advance(10 * sim::kMs);
    if (!radio.checkIrq(RADIOLIB_IRQ_RX_DONE)) {
      radio.standby();
      return std::nullopt;
    }
    uint8_t buf[256];
    size_t n = radio.getPacketLength();
    EXPECT_EQ(radio.readData(buf, sizeof buf), 0);
    radio.standby();
    return Bytes(buf, buf + n);
  }

  void join() {
    LoRaWANMac::startJoin(&node);
    LoRaWANTxInfo_t tx{};
    ASSERT_TRUE(LoRaWANMac::joinChannel(&node, 255, 7, &tx));
    uint8_t jr[RADIOLIB_LORAWAN_JOIN_REQUEST_LEN];
    uint16_t sent = node.devNonce;
    ASSERT_TRUE(LoRaWANFrame::buildJoinRequest(kAppKey, kJoinEui, kDevEui, sent, jr));
    sim::usec end = send(jr, sizeof jr, tx);
    LoRaWANMac::joinRequestSent(&node);
    LoRaWANRxWindow_t rx1{}, rx2{};
    LoRaWANMac::joinRxWindows(&node, tx, &rx1, &rx2);
    std::optional<Bytes> ja_frame = listen(end, rx1);
    ASSERT_TRUE(ja_frame) << (w->server().events().empty() ? "" : w->server().events().back().text);
    LoRaWANJoinAccept_t ja{};
    ASSERT_EQ(LoRaWANFrame::parseJoinAccept(kAppKey, ja_frame->data(), ja_frame->size(), &ja), LoRaWANRxResult::Ok);
    ASSERT_EQ(LoRaWANMac::acceptJoin(&node, ja, sent), RADIOLIB_LORAWAN_NEW_SESSION);
  }
};

TEST_F(AirJoin, NodeJoinsThroughTheAirReportsAndTakesTheDownlink) {
  settings.adr = false;
  start(0, 0);
  join();
  ASSERT_TRUE(w->server().device(kDevEui)->pending);

  ASSERT_TRUE(w->server().enqueue(kDevEui, 20, {0x0F}));
  uint8_t report[48] = {};
  report[46] = 87;
  uint8_t frame[255];
  LoRaWANTxInfo_t tx{};
  ASSERT_EQ(LoRaWANMac::prepareUplink(&node, 10, report, 48, false, 3, frame, sizeof frame, &tx), 0);
  sim::usec end = send(frame, tx.len, tx);
  LoRaWANRxWindow_t rx1{}, rx2{};
  LoRaWANMac::rxWindows(&node, tx, &rx1, &rx2);
  std::optional<Bytes> down = listen(end, rx1);
  ASSERT_TRUE(down);
  uint8_t payload[242];
  LoRaWANDownlink_t dl{};
  ASSERT_EQ(LoRaWANMac::processDownlink(&node, down->data(), down->size(), 7, payload, sizeof payload, &dl),
            LoRaWANRxResult::Ok);
  EXPECT_EQ(dl.fPort, 20);
  ASSERT_EQ(dl.payloadLen, 1u);
  EXPECT_EQ(payload[0], 0x0F);
  const netserver::DeviceState& d = *w->server().device(kDevEui);
  ASSERT_EQ(d.reports.size(), 1u);
  EXPECT_EQ(d.reports[0]["batteryPercent"], 87);

  // On the air: the node's frames with CRC and normal IQ, the gateway's
  // without CRC and inverted, each as the other side expected.
  int ups = 0, downs = 0;
  for (const sim::AirFrame& f : w->air().frames()) {
    if (f.dir == sim::AirDir::Up) {
      ++ups;
      EXPECT_TRUE(f.crc);
      EXPECT_FALSE(f.iq_inverted);
      EXPECT_TRUE(f.heard);
    } else {
      ++downs;
      EXPECT_FALSE(f.crc);
      EXPECT_TRUE(f.iq_inverted);
      EXPECT_TRUE(f.heard) << "the node's transceiver took it";
    }
    EXPECT_EQ(f.sync_word, 0x34);
    EXPECT_EQ(f.preamble, 8);
  }
  EXPECT_EQ(ups, 2);
  EXPECT_EQ(downs, 2);
}

}  // namespace
