#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using nstest::Net;
using namespace netserver;

TEST_F(Net, JoinAcceptInTheFirstWindowWithTheBandsSettings) {
  start();
  Uplink up = heard(dev.join_request(0), 868300000, 12);
  std::optional<Transmission> t = server->handle_uplink(up);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->window, 1);
  EXPECT_EQ(t->start_us, up.end_us + 5000000);
  EXPECT_EQ(t->freq_hz, 868300000u);
  EXPECT_EQ(t->sf, 12);
  EXPECT_EQ(t->bw_hz, 125000u);
  EXPECT_TRUE(t->iq_inverted);
  EXPECT_FALSE(t->crc);
  EXPECT_EQ(t->preamble, 8);
  EXPECT_EQ(t->sync_word, 0x34);
  std::optional<tdev::Accept> a = dev.accept(t->phy);
  ASSERT_TRUE(a) << "MIC with the AppKey";
  EXPECT_EQ(a->join_nonce, 1u);
  EXPECT_EQ(a->net_id, 0x13u);
  EXPECT_EQ(a->dev_addr >> 25, 0x13u);
  EXPECT_EQ(a->dl_settings, 0x00);  // RX1 offset 0, RX2 DR0
  EXPECT_EQ(a->rx_delay, 1);
  // The five further channels of the network, 867.1 to 867.9 MHz, type 0.
  EXPECT_EQ(nstest::Bytes(a->cflist.begin(), a->cflist.begin() + 3), (nstest::Bytes{0x18, 0x4F, 0x84}));
  EXPECT_EQ(tdev::rd(&a->cflist[12], 3) * 100, 867900000u);
  EXPECT_EQ(a->cflist[15], 0);

  // Both sides derived the same keys: the server takes the device's uplink.
  EXPECT_FALSE(send(0, 10, nstest::Bytes(48, 0)));
  EXPECT_EQ(server->device(dev.dev_eui)->reports.size(), 1u);

  // A second join: JoinNonce 2, a new DevAddr.
  ASSERT_TRUE(join(1));
  EXPECT_EQ(server->device(dev.dev_eui)->join_nonce, 2u);
  EXPECT_NE(dev.dev_addr, a->dev_addr);
}

TEST_F(Net, JoinAcceptWindowSettingAndRxDelay) {
  settings.join_accept = Window::Rx2;
  settings.rx_delay = 3;
  start();
  Uplink up = heard(dev.join_request(0), 868500000, 9);
  std::optional<Transmission> t = server->handle_uplink(up);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->window, 2);
  EXPECT_EQ(t->start_us, up.end_us + 6000000);
  EXPECT_EQ(t->freq_hz, 869525000u);
  EXPECT_EQ(t->sf, 12);
  ASSERT_TRUE(dev.accept(t->phy));
  EXPECT_NE(last_event("join").find("RX2"), std::string::npos);

  // The RxDelay of the accept times the data downlinks.
  ASSERT_TRUE(server->enqueue(dev.dev_eui, 20, {0x0F}));
  Uplink u = heard(dev.uplink(0, 10, {1, 2, 3}), 868500000, 9);
  std::optional<Transmission> d = server->handle_uplink(u);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->start_us, u.end_us + 3000000);

  settings.join_accept = Window::None;
  start();
  EXPECT_FALSE(server->handle_uplink(heard(dev.join_request(1))));
  EXPECT_NE(last_event("join").find("no join accept sent"), std::string::npos);
}

TEST_F(Net, FixedPlanJoinAcceptOnTheDownstreamGrid) {
  cfg.sub_band = 2;
  start(1);                                              // US915, the gateways on sub-band 2
  Uplink up = heard(dev.join_request(0), 904100000, 8);  // channel 9, DR2
  std::optional<Transmission> t = server->handle_uplink(up);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->freq_hz, 923900000u);  // 923.3 + 0.6 * (9 mod 8)
  EXPECT_EQ(t->sf, 8);
  EXPECT_EQ(t->bw_hz, 500000u);  // DR12
  std::optional<tdev::Accept> a = dev.accept(t->phy);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dl_settings, 0x08);  // RX2 DR8
  // CFList type 1: channels 8 to 15 and 65.
  nstest::Bytes want(16, 0);
  want[1] = 0xFF;
  want[8] = 0x02;
  want[15] = 1;
  EXPECT_EQ(a->cflist, want);
  // A frequency off the band's grid is no channel of it.
  EXPECT_FALSE(server->handle_uplink(heard(dev.join_request(1), 904150000, 8)));
  EXPECT_NE(last_event("join-refused").find("not an uplink channel"), std::string::npos);
}

TEST_F(Net, JoinRefusalsAreRecordedWithTheirReason) {
  start();
  ASSERT_TRUE(join(5));
  struct Case {
    const char* what;
    nstest::Bytes frame;
    const char* reason;
    const char* word;  // Event::reason
  };
  tdev::Device stranger = dev;
  stranger.dev_eui = 0x70B3D57ED0000099ull;
  tdev::Device other_join_eui = dev;
  other_join_eui.join_eui = 2;
  tdev::Device wrong_key = dev;
  wrong_key.app_key[3] ^= 1;
  nstest::Bytes truncated = dev.join_request(9);
  truncated.pop_back();
  Case cases[] = {{"unknown DevEUI", stranger.join_request(6), "unknown DevEUI 70B3D57ED0000099", "unknown_deveui"},
                  {"JoinEUI", other_join_eui.join_request(6), "JoinEUI 0000000000000002", "unknown_joineui"},
                  {"bad MIC", wrong_key.join_request(6), "MIC mismatch", "bad_mic"},
                  {"same DevNonce", dev.join_request(5), "DevNonce 5 does not increase (last taken 5)", "devnonce_reused"},
                  {"lower DevNonce", dev.join_request(4), "DevNonce 4 does not increase", "devnonce_reused"},
                  {"malformed", truncated, "malformed join request", "malformed"}};
  for (const Case& c : cases) {
    size_t before = server->events().size();
    EXPECT_FALSE(server->handle_uplink(heard(c.frame))) << c.what;
    ASSERT_EQ(server->events().size(), before + 1) << c.what;
    EXPECT_EQ(server->events().back().kind, "join-refused") << c.what;
    EXPECT_EQ(server->events().back().name, "join_refused") << c.what;
    EXPECT_EQ(server->events().back().reason, c.word) << c.what;
    EXPECT_NE(server->events().back().text.find(c.reason), std::string::npos) << server->events().back().text;
  }
  EXPECT_EQ(server->device(dev.dev_eui)->join_nonce, 1u) << "refusals use no JoinNonce";
  Event e{12345678, "70B3D57ED0000001", "join-refused", "MIC mismatch", "join_refused", "bad_mic"};
  EXPECT_EQ(to_string(e), "[   12.345678 s] 70B3D57ED0000001 join-refused: MIC mismatch");
  e.dev_eui.clear();
  EXPECT_EQ(to_string(e), "[   12.345678 s] join-refused: MIC mismatch");
  EXPECT_TRUE(join(6));
}

// After the node's nonces are erased its DevNonce restarts from 0 and it
// retries once a minute: a strict server refuses until the DevNonce passes
// the last one taken; a lenient one refuses only the values seen before.
TEST_F(Net, RestartedDevNonceStrictAndLenient) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    settings.strict_dev_nonce = strict;
    start();
    for (uint16_t n : {0, 1, 2, 4, 7}) ASSERT_TRUE(join(n));
    std::vector<uint16_t> accepted;
    int refused = 0;
    for (uint16_t n = 0; n < 10; ++n) {
      if (join(n))
        accepted.push_back(n);
      else
        ++refused;
      now += 60 * 1000000ull;
    }
    if (strict) {
      EXPECT_EQ(accepted, (std::vector<uint16_t>{8, 9}));
      EXPECT_EQ(refused, 8);
    } else {
      EXPECT_EQ(accepted, (std::vector<uint16_t>{3, 5, 6, 8, 9}));
      EXPECT_NE(last_event("join-refused").find("DevNonce 7 was used before"), std::string::npos);
    }
  }
}

}  // namespace
