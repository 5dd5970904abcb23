#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using nstest::Bytes;
using nstest::Net;
using namespace netserver;

class Downlinks : public Net {
 protected:
  uint32_t fcnt_up = 0, fcnt_down = 0;
  // Sends the next uplink; returns the downlink as the device reads it.
  std::optional<tdev::Device::Down> next(const Bytes& fopts = {}, bool adr = false, uint32_t freq = 868100000,
                                         uint8_t sf = 7, double snr = 7.5, std::optional<Transmission>* raw = nullptr) {
    Uplink u = heard(dev.uplink(fcnt_up++, 10, Bytes(48, 0), fopts, adr), freq, sf, 125000, snr);
    std::optional<Transmission> t = server->handle_uplink(u);
    if (raw) *raw = t;
    if (!t) return std::nullopt;
    EXPECT_TRUE(t->iq_inverted);
    EXPECT_FALSE(t->crc);
    EXPECT_EQ(t->preamble, 8);
    auto d = dev.downlink(t->phy, fcnt_down);
    EXPECT_TRUE(d) << "MIC of the downlink with FCntDown " << fcnt_down;
    if (d) ++fcnt_down;
    return d;
  }
};

TEST_F(Downlinks, QueuedDownlinkGoesInTheWindowAfterTheNextUplink) {
  start();
  ASSERT_TRUE(join(0));
  EXPECT_FALSE(next()) << "nothing to say: no downlink";
  ASSERT_TRUE(server->enqueue(dev.dev_eui, 20, {0x0F, 0x01}));
  ASSERT_TRUE(server->enqueue(dev.dev_eui, 13, {0x50}));
  std::optional<Transmission> t;
  Uplink probe = heard({});  // the next uplink's end time
  now = probe.end_us;
  auto d = next({}, false, 868300000, 9, 7.5, &t);
  ASSERT_TRUE(d);
  EXPECT_EQ(t->window, 1);
  EXPECT_EQ(t->start_us, probe.end_us + 1000000);
  EXPECT_EQ(t->freq_hz, 868300000u);
  EXPECT_EQ(t->sf, 9);
  EXPECT_EQ(d->mhdr, 0x60);
  EXPECT_EQ(d->port, 20);
  EXPECT_EQ(d->payload, (Bytes{0x0F, 0x01}));
  EXPECT_TRUE(d->fctrl & 0x10) << "FPending: another one waits";
  d = next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fcnt16, 1);
  EXPECT_EQ(d->port, 13);
  EXPECT_EQ(d->payload, (Bytes{0x50}));
  EXPECT_FALSE(d->fctrl & 0x10);
  EXPECT_FALSE(next());
  EXPECT_NE(last_event("downlink").find("scheduled for RX1"), std::string::npos);
  EXPECT_FALSE(server->enqueue(0x1234, 20, {1})) << "unknown device";
  EXPECT_FALSE(server->enqueue(dev.dev_eui, 0, {1})) << "port 0 is the network's";
}

TEST_F(Downlinks, ScenarioDownlinkAfterTheNthUplinkInRx2) {
  settings.downlinks.push_back(ScheduledDownlink{2, 30, {0x1A}, Window::Rx2});
  start();
  ASSERT_TRUE(join(0));
  EXPECT_FALSE(next());
  std::optional<Transmission> t;
  now += 7;
  uint64_t end = now;
  auto d = next({}, false, 868100000, 7, 7.5, &t);
  ASSERT_TRUE(d);
  EXPECT_EQ(t->window, 2);
  EXPECT_EQ(t->start_us, end + 2000000);
  EXPECT_EQ(t->freq_hz, 869525000u);
  EXPECT_EQ(t->sf, 12);
  EXPECT_EQ(d->port, 30);
  EXPECT_EQ(d->payload, Bytes{0x1A});
  EXPECT_FALSE(next());
  // Too long for RX2 at DR0 (51 bytes): dropped, with the reason.
  server->enqueue(dev.dev_eui, 20, Bytes(52, 1), Window::Rx2);
  EXPECT_FALSE(next());
  EXPECT_NE(last_event("downlink-dropped").find("52 bytes on port 20 do not fit RX2 at DR0"), std::string::npos);
}

TEST_F(Downlinks, FixedPlanChannelMaskAfterTheJoin) {
  start(1);  // US915, gateways on sub-band 2
  ASSERT_TRUE(join(0, 904100000, 8));
  std::optional<Transmission> t;
  auto d = next({}, false, 904100000, 8, 7.5, &t);
  ASSERT_TRUE(d);
  EXPECT_EQ(t->freq_hz, 923900000u);
  EXPECT_EQ(t->bw_hz, 500000u);
  // ChMaskCntl 7 with channel 65, then bank 0 with channels 8 to 15; DR2 kept.
  EXPECT_EQ(d->fopts, (Bytes{0x03, 0x20, 0x02, 0x00, 0x71, 0x03, 0x20, 0x00, 0xFF, 0x01}));
  EXPECT_FALSE(d->port);
  // The answer lost: asked again.
  d = next({}, false, 904100000, 8);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fopts.size(), 10u);
  // Both acknowledged: not asked again.
  EXPECT_FALSE(next({0x03, 0x07, 0x03, 0x07}, false, 904100000, 8));
  EXPECT_NE(last_event("mac").find("channel mask in use"), std::string::npos);
  EXPECT_FALSE(next({}, false, 904100000, 8));
}

// AU915 at DR2 carries one LinkADRAns beside the 48-byte report: the block's
// second answer comes an uplink later and completes the pending block.
TEST_F(Downlinks, ABlockAnsweredAcrossUplinksIsMatchedInOrder) {
  start(3);  // AU915, gateways on sub-band 2
  const uint32_t f = 916800000;
  ASSERT_TRUE(join(0, f, 10));
  auto d = next({}, false, f, 10);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fopts.size(), 10u) << "ChMaskCntl 7 with channel 65, then bank 0";
  EXPECT_FALSE(next({0x03, 0x07}, false, f, 10)) << "no new block while one answer is owed";
  EXPECT_NE(last_event("mac").find("channel mask in use (1 answered, 1 to come"), std::string::npos);
  EXPECT_FALSE(next({0x03, 0x07}, false, f, 10));
  EXPECT_NE(last_event("mac").find("1 more of the block, a wake late"), std::string::npos);
  EXPECT_FALSE(next({}, false, f, 10));
  EXPECT_TRUE(server->device(dev.dev_eui)->session->awaiting.empty());
}

// A device sends the answers it repeats until a downlink first: at AU915 DR2
// RXParamSetupAns leaves no room for a LinkADRAns, which is no sign that the
// block was lost.
TEST_F(Downlinks, AnUplinkWithoutRoomForALinkAdrAnsKeepsTheBlockPending) {
  settings.mac_commands.push_back(ScheduledMac{1, *from_hex("050968E28C")});  // RX2 DR9 at 923.3 MHz
  start(3);  // AU915, gateways on sub-band 2
  const uint32_t f = 916800000;
  ASSERT_TRUE(join(0, f, 10));
  auto d = next({}, false, f, 10);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fopts.size(), 15u) << "the block of 2 and RXParamSetupReq";
  d = next({0x05, 0x07}, false, f, 10);
  ASSERT_TRUE(d) << "a downlink ends the repetition of RXParamSetupAns";
  EXPECT_TRUE(d->fopts.empty()) << "the block is still pending, not sent again";
  EXPECT_FALSE(next({0x03, 0x07}, false, f, 10));
  EXPECT_FALSE(next({0x03, 0x07}, false, f, 10));
  EXPECT_NE(last_event("mac").find("1 more of the block, a wake late"), std::string::npos);
  EXPECT_TRUE(server->device(dev.dev_eui)->session->awaiting.empty());
}

// A device that acknowledges ADR's data rate but sends at DR2 again (as the
// firmware does on fixed plans at every wake) is asked a bounded number of
// times, then ADR stops until the next join, with the reason recorded.
TEST_F(Downlinks, AdrAcknowledgedButNotKeptIsAskedABoundedNumberOfTimes) {
  settings.adr = true;
  start(3);
  const uint32_t f = 916800000;
  ASSERT_TRUE(join(0, f, 10));
  int blocks = 0;
  Bytes answer;
  for (int i = 0; i < 12; ++i) {
    auto d = next(answer, true, f, 10, 7.5);
    answer.clear();
    if (d && !d->fopts.empty()) {
      ++blocks;
      answer = {0x03, 0x07, 0x03, 0x07};  // acknowledged whole, and DR2 again at the next wake
    }
  }
  // The request and, each sent before the last acknowledgement proved not
  // kept, three more.
  EXPECT_EQ(blocks, 4);
  const netserver::Session& s = *server->device(dev.dev_eui)->session;
  EXPECT_TRUE(s.adr_suspended);
  EXPECT_EQ(s.adr_suspended_why, "DR5 acknowledged and not kept 3 times in a row");
  EXPECT_NE(last_event("adr").find("ADR suspended until the next join"), std::string::npos);
  ASSERT_TRUE(join(1, f, 10));
  EXPECT_FALSE(server->device(dev.dev_eui)->pending->adr_suspended);
}

TEST_F(Downlinks, ManyMacCommandsGoOnPortZero) {
  settings.gateway.sub_band = 3;
  start(4);  // CN470: six banks, 30 bytes of LinkADRReq
  ASSERT_TRUE(join(0, 470300000 + 17 * 200000, 7));
  server->enqueue(dev.dev_eui, 20, {0x05});
  auto d = next({}, false, 470300000 + 17 * 200000, 7);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->fopts.empty());
  ASSERT_EQ(d->port, 0);
  ASSERT_EQ(d->payload.size(), 30u);
  EXPECT_EQ(d->payload[0], 0x03);
  EXPECT_EQ(d->payload[5 + 2], 0xFF);  // bank 1 (channels 16..31): sub-band 3 is 16..23
  EXPECT_EQ(d->payload[5 + 3], 0x00);
  EXPECT_EQ(d->payload[5 + 4], 0x11);
  EXPECT_TRUE(d->fctrl & 0x10) << "the application's downlink waits";
  d = next({0x03, 0x07, 0x03, 0x07, 0x03, 0x07, 0x03, 0x07, 0x03, 0x07, 0x03, 0x07}, false, 470300000 + 17 * 200000, 7);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 20);
}

TEST_F(Downlinks, AdrRaisesTheRateThenLowersThePower) {
  settings.adr = true;
  start();
  ASSERT_TRUE(join(0, 868100000, 12));
  EXPECT_FALSE(next({}, false, 868100000, 12)) << "no ADR bit: no LinkADRReq";
  auto d = next({}, true, 868100000, 12, 7.5);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->fctrl & 0x80) << "the network steers ADR";
  EXPECT_EQ(d->fopts, (Bytes{0x03, 0x50, 0xFF, 0x00, 0x01})) << "DR5, full power, channels 0 to 7";
  EXPECT_NE(last_event("adr").find("DR5, TXPower 0"), std::string::npos);
  // Taken; at DR5 the margin leaves one step: lower power.
  d = next({0x03, 0x07}, true, 868100000, 7, 7.5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fopts, (Bytes{0x03, 0x51, 0xFF, 0x00, 0x01}));
  EXPECT_EQ(server->device(dev.dev_eui)->session->dr, 5);
  // Refused: the server stops asking.
  EXPECT_FALSE(next({0x03, 0x03}, true, 868100000, 7, 7.5));
  EXPECT_NE(last_event("mac").find("refused (power no, data rate ok, channel mask ok)"), std::string::npos);
  EXPECT_FALSE(next({}, true, 868100000, 7, 7.5));
}

TEST_F(Downlinks, DevStatusEveryNAndTheAnswerRecorded) {
  settings.dev_status_every = 2;
  start();
  ASSERT_TRUE(join(0));
  EXPECT_FALSE(next());
  auto d = next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fopts, Bytes{0x06});
  EXPECT_FALSE(next({0x06, 0xFE, 0x3F}));
  const DeviceState* s = server->device(dev.dev_eui);
  EXPECT_EQ(s->battery, 254);
  EXPECT_EQ(s->margin, -1) << "six-bit signed";
  d = next({});
  ASSERT_TRUE(d);
  EXPECT_FALSE(next({0x06, 0x00, 0x1F}));
  EXPECT_EQ(server->device(dev.dev_eui)->margin, 31);
  EXPECT_NE(last_event("mac").find("battery external power, margin 31 dB"), std::string::npos);
}

TEST_F(Downlinks, RawMacCommandsAndTheRxSetupAnswers) {
  settings.mac_commands.push_back(ScheduledMac{1, *from_hex("0502D2AD84")});
  settings.mac_commands.push_back(ScheduledMac{3, *from_hex("0801FF0102")});
  start();
  ASSERT_TRUE(join(0));
  auto d = next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fopts, *from_hex("0502D2AD84"));
  // The answer needs a downlink to stop its repetition: an empty one.
  d = next({0x05, 0x07});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->fopts.empty());
  EXPECT_FALSE(d->port);
  const Session& s = *server->device(dev.dev_eui)->session;
  EXPECT_EQ(s.rx2_dr, 2);
  EXPECT_EQ(s.rx2_freq_hz, 869525000u);
  // Passed on as given, even past a command the network cannot read.
  d = next({0x05, 0x07});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fopts, *from_hex("0801FF0102"));
  EXPECT_NE(last_event("mac").find("RXParamSetupAns 0x07 repeated"), std::string::npos);
  d = next({0x08});
  ASSERT_TRUE(d) << "RXTimingSetupAns is answered with a downlink";
  EXPECT_EQ(server->device(dev.dev_eui)->session->rx_delay, 1);
  // RX2 now at DR2.
  server->enqueue(dev.dev_eui, 20, {0x0F}, Window::Rx2);
  std::optional<Transmission> t;
  d = next({}, false, 868100000, 7, 7.5, &t);
  ASSERT_TRUE(d);
  EXPECT_EQ(t->sf, 10);
}

TEST_F(Downlinks, ConfirmedUplinkAckedAndLinkCheckAnswered) {
  start();
  ASSERT_TRUE(join(0));
  Uplink u = heard(dev.uplink(fcnt_up++, 10, Bytes(48, 0), {0x02}, false, true));
  std::optional<Transmission> t = server->handle_uplink(u);
  ASSERT_TRUE(t);
  auto d = dev.downlink(t->phy, 0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->fctrl & 0x20) << "ACK";
  EXPECT_EQ(d->fopts, (Bytes{0x02, 15, 1})) << "SNR 7.5 over SF7's -7.5 dB";
  // The acknowledgement lost, the node sends the frame again: acknowledged again.
  u.end_us = now;
  t = server->handle_uplink(u);
  ASSERT_TRUE(t);
  d = dev.downlink(t->phy, 1);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->fctrl & 0x20);
  EXPECT_EQ(server->device(dev.dev_eui)->reports.size(), 1u) << "the report counted once";
  // An unconfirmed frame again is only dropped.
  Uplink v = heard(dev.uplink(fcnt_up++, 10, Bytes(48, 0)));
  server->handle_uplink(v);
  EXPECT_FALSE(server->handle_uplink(v));
}

}  // namespace
