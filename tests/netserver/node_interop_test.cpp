// The network server against the node's own LoRaWAN MAC (platform/radiolib):
// two implementations written apart, each checking the other's frames,
// keys, windows and MAC commands.
#include <gtest/gtest.h>

#include <cstring>

#include "LoRaWANMac.h"
#include "netserver/server.h"

namespace {

using netserver::Bytes;

const uint8_t kAppKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                             0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr uint64_t kDevEui = 0x70B3D57ED0000001ull, kJoinEui = 1;

class Interop : public ::testing::Test {
 protected:
  netserver::Settings settings;
  std::unique_ptr<netserver::Server> server;
  LoRaWANSession node{};
  uint64_t now = 10000000;
  uint32_t rnd = 12345;

  void start(uint8_t region, uint8_t sub_band) {
    server = std::make_unique<netserver::Server>(settings);
    netserver::DeviceConfig c;
    c.dev_eui = kDevEui;
    c.join_eui = kJoinEui;
    std::memcpy(c.app_key.data(), kAppKey, 16);
    c.region = region;
    c.sub_band = sub_band;
    server->register_device(c);
    LoRaWANMac::begin(&node, LoRaWANBands[region], sub_band, kJoinEui, kDevEui, kAppKey);
  }

  netserver::Uplink heard(const uint8_t* frame, size_t len, const LoRaWANTxInfo_t& tx) {
    netserver::Uplink u;
    u.phy.assign(frame, frame + len);
    now += 60000000;
    u.end_us = now;
    u.freq_hz = tx.freq;
    u.sf = tx.sf;
    u.bw_hz = tx.bwKHz * 1000u;
    u.rssi = -95;
    u.snr = 7.5;
    return u;
  }

  // The downlink matches one of the node's windows for that uplink.
  void expect_in_window(const netserver::Transmission& t, uint64_t end, const LoRaWANRxWindow_t& rx1,
                        const LoRaWANRxWindow_t& rx2) {
    const LoRaWANRxWindow_t& w = t.window == 1 ? rx1 : rx2;
    EXPECT_EQ(t.start_us, end + w.delayMs * 1000ull) << "RX" << int(t.window);
    EXPECT_EQ(t.freq_hz, w.freq) << "RX" << int(t.window);
    EXPECT_EQ(t.sf, w.sf) << "RX" << int(t.window);
    EXPECT_EQ(t.bw_hz, w.bwKHz * 1000u) << "RX" << int(t.window);
  }

  void join() {
    LoRaWANMac::startJoin(&node);
    LoRaWANTxInfo_t tx{};
    ASSERT_TRUE(LoRaWANMac::joinChannel(&node, 255, rnd++, &tx));
    uint8_t jr[RADIOLIB_LORAWAN_JOIN_REQUEST_LEN];
    uint16_t sent = node.devNonce;
    ASSERT_TRUE(LoRaWANFrame::buildJoinRequest(kAppKey, kJoinEui, kDevEui, sent, jr));
    LoRaWANMac::joinRequestSent(&node);
    netserver::Uplink u = heard(jr, sizeof jr, tx);
    std::optional<netserver::Transmission> t = server->handle_uplink(u);
    ASSERT_TRUE(t) << server->events().back().text;
    LoRaWANRxWindow_t rx1{}, rx2{};
    LoRaWANMac::joinRxWindows(&node, tx, &rx1, &rx2);
    expect_in_window(*t, u.end_us, rx1, rx2);
    LoRaWANJoinAccept_t ja{};
    ASSERT_EQ(LoRaWANFrame::parseJoinAccept(kAppKey, t->phy.data(), t->phy.size(), &ja), LoRaWANRxResult::Ok);
    ASSERT_EQ(LoRaWANMac::acceptJoin(&node, ja, sent), RADIOLIB_LORAWAN_NEW_SESSION);
  }

  // One uplink of the 48-byte report and, if the network answers, the node
  // taking the downlink. Returns the downlink's application payload.
  std::optional<Bytes> uplink(uint8_t* port_out = nullptr) {
    uint8_t report[48] = {};
    float t = 21.5f;
    std::memcpy(&report[36], &t, 4);
    report[46] = 87;
    uint8_t frame[255];
    LoRaWANTxInfo_t tx{};
    EXPECT_EQ(LoRaWANMac::prepareUplink(&node, 10, report, 48, false, rnd++, frame, sizeof frame, &tx), 0);
    netserver::Uplink u = heard(frame, tx.len, tx);
    size_t reports = server->device(kDevEui)->reports.size();
    std::optional<netserver::Transmission> d = server->handle_uplink(u);
    EXPECT_EQ(server->device(kDevEui)->reports.size(), reports + 1) << server->events().back().text;
    if (!d) return std::nullopt;
    LoRaWANRxWindow_t rx1{}, rx2{};
    LoRaWANMac::rxWindows(&node, tx, &rx1, &rx2);
    expect_in_window(*d, u.end_us, rx1, rx2);
    uint8_t payload[242];
    LoRaWANDownlink_t dl{};
    EXPECT_EQ(LoRaWANMac::processDownlink(&node, d->phy.data(), d->phy.size(), 7, payload, sizeof payload, &dl),
              LoRaWANRxResult::Ok);
    if (port_out) *port_out = dl.hasPort ? dl.fPort : 0;
    return Bytes(payload, payload + dl.payloadLen);
  }
};

TEST_F(Interop, Eu868JoinReportsDownlinksAndMacCommands) {
  settings.adr = true;
  settings.dev_status_every = 3;
  settings.mac_commands.push_back(netserver::ScheduledMac{2, *netserver::from_hex("0512D2AD84")});
  settings.downlinks.push_back(netserver::ScheduledDownlink{4, 20, {0x0F}, netserver::Window::Rx2});
  start(0, 0);
  join();
  // Both sides hold the same session keys.
  nlohmann::json st = server->state_json(true);
  std::string nwk = st["devices"][0]["pendingSession"]["nwkSKey"];
  EXPECT_EQ(nwk, netserver::to_hex(node.nwkSKey, 16));
  EXPECT_EQ(node.devAddr, server->device(kDevEui)->pending->dev_addr);

  uint8_t port = 0;
  node.battery = 128;
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    std::optional<Bytes> p = uplink(&port);
    if (i == 4) {
      ASSERT_TRUE(p);
      EXPECT_EQ(port, 20);
      EXPECT_EQ(*p, Bytes{0x0F});
    }
  }
  const netserver::DeviceState& d = *server->device(kDevEui);
  ASSERT_TRUE(d.session);
  EXPECT_FALSE(d.pending);
  // RXParamSetupReq taken by the node, its answer by the server.
  EXPECT_EQ(node.rx1DrOffset, 1);
  EXPECT_EQ(node.rx2Dr, 2);
  EXPECT_EQ(d.session->rx1_dr_offset, 1);
  EXPECT_EQ(d.session->rx2_dr, 2);
  // DevStatusAns with the node's battery byte.
  EXPECT_EQ(d.battery, 128);
  // ADR (the SNR here does not fall with the power): the node runs at what
  // the network asked last; its answer goes with the next uplink.
  EXPECT_EQ(node.dataRate, 5);
  EXPECT_EQ(d.session->dr, 5);
  ASSERT_FALSE(d.session->awaiting.empty());
  ASSERT_EQ(d.session->awaiting[0].cid, netserver::kLinkAdr);
  EXPECT_EQ(node.txPowerIndex, d.session->awaiting[0].args[0] & 0x0F);
  EXPECT_EQ(node.txPowerIndex, d.session->tx_power + 1);
  EXPECT_EQ(d.reports.back()["temperature"], 21.5);
  EXPECT_EQ(d.reports.back()["batteryPercent"], 87);
}

TEST_F(Interop, Us915SubBandTwoChannelMask) {
  settings.adr = false;
  start(1, 0);  // the node starts on every channel; the gateways are on sub-band 2
  // Join requests on channels the network does not use get no answer from a
  // real gateway; here every channel reaches the server, which answers on
  // the downstream channel of whichever it was.
  join();
  EXPECT_FALSE(uplink()->size()) << "the channel mask block, no application payload";
  for (uint8_t ch = 0; ch < 72; ++ch)
    EXPECT_EQ(LoRaWANMac::channelEnabled(&node, ch), (ch >= 8 && ch < 16) || ch == 65) << int(ch);
  EXPECT_FALSE(uplink()) << "mask acknowledged: nothing more to say";
  EXPECT_TRUE(server->device(kDevEui)->session->mask_sent);
}

}  // namespace
