#include "world/gateway.h"

#include <gtest/gtest.h>

#include <memory>

#include "sim/board.h"
#include "sim/powerup.h"
#include "test_device.h"
#include "world/forked_host.h"
#include "world/world.h"

namespace {

using netserver::Bytes;

tdev::K key() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}; }

// The network in this process: the world's server, its host side, the air
// and the gateway on it; the test sends the node's frames itself.
class GatewayTest : public ::testing::Test {
 protected:
  netserver::Settings settings;
  std::unique_ptr<world::World> w;
  tdev::Device dev{0x70B3D57ED0000001ull, 1, key()};

  void start(uint8_t region, world::GatewayConfig* override = nullptr) {
    settings.adr = false;
    world::Config c;
    c.network = settings;
    netserver::DeviceConfig d;
    d.dev_eui = dev.dev_eui;
    d.join_eui = dev.join_eui;
    std::copy(dev.app_key.begin(), dev.app_key.end(), d.app_key.begin());
    d.region = region;
    c.devices = {d};
    if (override) c.gateway = *override;
    std::string error;
    w = world::World::open(c, &error);
    ASSERT_TRUE(w) << error;
    board().power_on(sim::WakeReason::FirstPower);
  }
  sim::Board& board() { return w->board(); }
  sim::Air& air() { return w->air(); }
  netserver::Server& server() { return w->server(); }
  world::NetworkHost& host() { return w->network(); }
  world::Gateway& gw() { return w->gateway(); }

  sim::AirFrame node_frame(const Bytes& phy, uint32_t freq, uint8_t sf, int power = 14) {
    sim::AirFrame f;
    f.t_us = board().now();
    f.freq_hz = freq;
    f.sf = sf;
    f.bw_hz = 125000;
    f.ldro = sim::lora_ldro_required(sf, 125000);
    f.power_dbm = power;
    f.dir = sim::AirDir::Up;
    f.phy = phy;
    return f;
  }

  // Sends a frame and lets 10 s pass; returns the downlinks that went out.
  std::vector<sim::AirFrame> exchange(const sim::AirFrame& f) {
    size_t before = air().frames().size();
    air().transmit(f);
    board().advance(10 * sim::kSecond);
    std::vector<sim::AirFrame> down;
    for (size_t i = before; i < air().frames().size(); ++i)
      if (air().frames()[i].dir == sim::AirDir::Down) down.push_back(air().frames()[i]);
    return down;
  }
};

TEST_F(GatewayTest, JoinAndDownlinkGoOutAtTheirWindowsAsLoRaWanDownlinks) {
  start(0);
  sim::AirFrame jr = node_frame(dev.join_request(0), 868100000, 9);
  sim::usec end = board().now() + sim::lora_airtime_us(9, 125000, 5, 8, 23, true, false, false);
  std::vector<sim::AirFrame> d = exchange(jr);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].t_us, end + 5 * sim::kSecond);
  EXPECT_EQ(d[0].freq_hz, 868100000u);
  EXPECT_EQ(d[0].sf, 9);
  EXPECT_TRUE(d[0].iq_inverted);
  EXPECT_FALSE(d[0].crc);
  EXPECT_EQ(d[0].preamble, 8);
  EXPECT_FALSE(d[0].implicit_header);
  EXPECT_EQ(d[0].sync_word, 0x34);
  ASSERT_TRUE(dev.accept(d[0].phy));
  EXPECT_EQ(gw().uplinks_forwarded(), 1u);
  EXPECT_FALSE(gw().listens(d[0])) << "its own downlink is no uplink";

  server().enqueue(dev.dev_eui, 20, {0x0F});
  sim::AirFrame up = node_frame(dev.uplink(0, 10, Bytes(48, 0)), 868500000, 7);
  end = board().now() + sim::lora_airtime_us(7, 125000, 5, 8, up.phy.size(), true, false, false);
  d = exchange(up);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].t_us, end + 1 * sim::kSecond);
  EXPECT_EQ(d[0].freq_hz, 868500000u);
  auto down = dev.downlink(d[0].phy, 0);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, Bytes{0x0F});
}

TEST_F(GatewayTest, FixedPlanGatewayHearsOnlyItsSubBand) {
  start(1);  // US915, sub-band 2: 903.9 to 905.3 MHz and 904.6 MHz at 500 kHz
  EXPECT_TRUE(exchange(node_frame(dev.join_request(0), 902300000, 8)).empty()) << "sub-band 1";
  EXPECT_EQ(gw().uplinks_forwarded(), 0u);
  EXPECT_TRUE(server().events().empty());
  std::vector<sim::AirFrame> d = exchange(node_frame(dev.join_request(1), 905300000, 8));  // channel 15
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].freq_hz, 927500000u);  // 923.3 + 0.6 * 7
  EXPECT_EQ(d[0].bw_hz, 500000u);
  EXPECT_TRUE(dev.accept(d[0].phy));
  sim::AirFrame wide = node_frame(dev.uplink(0, 10, Bytes(48, 0)), 904600000, 8);
  wide.bw_hz = 500000;
  wide.ldro = false;
  EXPECT_FALSE(exchange(wide).empty()) << "channel 65 (DR4): the channel mask goes out";
  // Wrong modulation for an uplink: inverted IQ, private sync word.
  sim::AirFrame iq = node_frame(dev.uplink(1, 10, Bytes(48, 0)), 905300000, 8);
  iq.iq_inverted = true;
  EXPECT_FALSE(gw().listens(iq));
  iq.iq_inverted = false;
  iq.sync_word = 0x12;
  EXPECT_FALSE(gw().listens(iq));
}

TEST_F(GatewayTest, LossBothWaysAndTheLinkBudget) {
  world::GatewayConfig gc = world::gateway_config(settings, *netserver::band_by_id(0));
  gc.loss_down = 1.0;
  start(0, &gc);
  EXPECT_TRUE(exchange(node_frame(dev.join_request(0), 868100000, 7)).empty());
  EXPECT_EQ(host().lost_down(), 1u);
  EXPECT_EQ(server().events().back().kind, "gateway");
  EXPECT_EQ(server().device(dev.dev_eui)->join_nonce, 1u) << "the server answered; the air lost it";

  gc.loss_down = 0.0;
  gc.loss_up = 1.0;
  host().set_config(gc);
  EXPECT_TRUE(exchange(node_frame(dev.join_request(1), 868100000, 7)).empty());
  EXPECT_EQ(host().lost_up(), 1u);
  EXPECT_EQ(server().device(dev.dev_eui)->join_nonce, 1u);

  // Half lost, drawn from the seed: the same seed loses the same frames.
  gc.loss_up = 0.5;
  std::vector<bool> seq[2];
  for (auto& s : seq) {
    world::NetworkHost h(server(), gc);
    for (int i = 0; i < 40; ++i) {
      world::HeardFrame f;
      f.phy = {0xE0};  // proprietary: the server drops it
      s.push_back(h.uplink(f).heard);
    }
  }
  EXPECT_EQ(seq[0], seq[1]);
  EXPECT_NE(std::count(seq[0].begin(), seq[0].end(), true), 0);
  EXPECT_NE(std::count(seq[0].begin(), seq[0].end(), false), 0);

  // The measured SNR follows the power: 6 dB weaker, 6 dB less.
  gc.loss_up = 0.0;
  host().set_config(gc);
  ASSERT_EQ(exchange(node_frame(dev.join_request(2), 868100000, 7, 14)).size(), 1u);
  ASSERT_TRUE(dev.accept(air().frames().back().phy));
  exchange(node_frame(dev.uplink(0, 10, Bytes(48, 0)), 868100000, 7, 8));
  std::string text;
  for (const auto& e : server().events())
    if (e.kind == "uplink") text = e.text;
  EXPECT_NE(text.find("RSSI -101.0 dBm, SNR 1.5 dB"), std::string::npos) << text;
}

// The bridge: the gateway in each power-up's child, the server in the parent.
TEST(GatewayBridge, ServerInTheParentGatewayInTheChild) {
  tdev::Device dev{0x70B3D57ED0000001ull, 1, key()};
  world::Config c;
  netserver::DeviceConfig d;
  d.dev_eui = dev.dev_eui;
  d.join_eui = dev.join_eui;
  std::copy(dev.app_key.begin(), dev.app_key.end(), d.app_key.begin());
  c.devices = {d};
  std::string error;
  std::unique_ptr<world::World> w = world::World::open(c, &error);
  ASSERT_TRUE(w) << error;
  sim::PowerUpRunner& runner = w->forked_host().runner();
  netserver::Server& server = w->server();
  sim::Air& air = w->air();
  std::string downlinks;
  runner.on_message(17, [&](const std::string& p) {
    downlinks += p;
    return std::string();
  });

  for (uint16_t nonce : {0, 1}) {
    Bytes jr = dev.join_request(nonce);
    sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, [&] {
      sim::AirFrame f;
      f.t_us = sim::board().now();
      f.freq_hz = 868300000;
      f.sf = 7;
      f.phy = jr;
      air.transmit(f);
      sim::board().advance(7 * sim::kSecond);
      for (const sim::AirFrame& x : air.frames())
        if (x.dir == sim::AirDir::Down)
          sim::host::post(17, netserver::to_hex(x.phy) + "@" + std::to_string(x.t_us - f.t_us) + ";");
    });
    EXPECT_EQ(r.end, sim::PowerEnd::Returned);
  }
  // Both joins reached the parent's server, which kept its state between them.
  EXPECT_EQ(server.device(dev.dev_eui)->join_nonce, 2u);
  ASSERT_EQ(std::count(downlinks.begin(), downlinks.end(), ';'), 2);
  Bytes second = *netserver::from_hex(downlinks.substr(downlinks.find(';') + 1, 66));
  auto a = dev.accept(second);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->join_nonce, 2u);
  sim::usec airtime = sim::lora_airtime_us(7, 125000, 5, 8, 23, true, false, false);
  std::string at = "@";
  at += std::to_string(airtime + 5 * sim::kSecond);
  at += ';';
  EXPECT_NE(downlinks.find(at), std::string::npos) << downlinks;
}

}  // namespace
