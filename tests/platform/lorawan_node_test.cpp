// The LoRaWAN node over the SX1276 model and the air, against a network
// written on OpenSSL (lorawan_net.h) and a gateway on the air: the frames'
// radio settings, the receive windows' timing, activation and its records,
// uplinks and downlinks with their checks, MAC commands that move the
// windows, regional limits and ADR as they show on the air.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "RadioLib.h"
#include "board_fixture.h"
#include "hardware/gpio.h"
#include "hardware/spi.h"
#include "hardware/timer.h"
#include "lorawan_air.h"
#include "lorawan_net.h"
#include "sdk_hal.h"
#include "netserver/server.h"
#include "pico/time.h"
#include "sim/air.h"
#include "sim/sx1276.h"

namespace {

using lorawan_net::Bytes;
using lorawan_net::Key;
using LoRaWANRecords::get16;
using LoRaWANRecords::get24;
using LoRaWANRecords::get32;

const Key kAppKey = lorawan_net::key_of(
    {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C});
constexpr uint64_t kJoinEUI = 0x70B3D57ED0000001ull;
constexpr uint64_t kDevEUI = 0x0004A30B001C0530ull;
constexpr uint32_t kDevAddr = 0x260B1234;
constexpr uint32_t kNetId = 0x000013;
constexpr sim::usec kSec = 1000000;

// What the network makes of one uplink.
struct Heard {
  sim::AirFrame frame;
  sim::usec end_us = 0;
  lorawan_net::Up up;
  uint32_t fCnt = 0;
};

class NodeOverAir : public zarvik_test::BoardTest {
 protected:
  sim::Air air{board};
  sim::Sx1276 chip{board, air};
  lorawan_air::Gateway gw{air};
  zarvik_test::SdkHal hal;
  Module mod{&hal, 17, 15, 13, 10};
  SX1276 radio{&mod};

  // The network's side of the session.
  Key nwk{}, app{};
  uint32_t joinNonce = 0x100;
  uint16_t lastDevNonce = 0;
  int joinRequests = 0;
  uint32_t upCount = 0, downCount = 0;
  std::vector<Heard> heard;

  void SetUp() override {
    BoardTest::SetUp();
    gpio_pull_up(17);
    board.set_signal("radio_supply", true);
    board.advance(20000);
  }

  void startRadio() {
    radio.reset();
    ASSERT_EQ(radio.begin(434.0f, 125.0f, 9, 7, 0x12, 10, 8, 0), ERR_NONE);
  }

  size_t nodeFrames() const {
    size_t n = 0;
    for (const sim::AirFrame& f : air.frames()) n += f.sender == &chip;
    return n;
  }

  // Answers join requests with an accept in `window` (0: none). `rx1` gives
  // the RX1 channel and SF for the request's; RX2 is EU868's unless given.
  void answerJoins(int window, std::function<void(const sim::AirFrame&, lorawan_air::Reply*)> rx1 = nullptr,
                   lorawan_air::Reply rx2 = {0, lorawan_air::kEu868Rx2Freq, 12, 125000, {}}, uint8_t dlSettings = 0,
                   uint8_t rxDelay = 1, Bytes cfList = {}) {
    gw.on_uplink = [=, this](const sim::AirFrame& f, sim::usec end, lorawan_air::Reply* r) {
      if (f.phy.size() != 23 || f.phy[0] != 0x00) return false;
      EXPECT_TRUE(lorawan_net::join_request_ok(kAppKey, f.phy.data(), f.phy.size()));
      ++joinRequests;
      lastDevNonce = static_cast<uint16_t>(lorawan_net::rdle(f.phy.data() + 17, 2));
      if (window == 0) return false;
      ++joinNonce;
      lorawan_net::session_keys(kAppKey, joinNonce, kNetId, lastDevNonce, &nwk, &app);
      upCount = downCount = 0;
      *r = window == 1 ? lorawan_air::Reply{end + 5 * kSec, f.freq_hz, f.sf, f.bw_hz, {}} : rx2;
      if (window == 1 && rx1) rx1(f, r);
      if (window == 2) r->t_us = end + 6 * kSec;
      r->phy = lorawan_net::join_accept(kAppKey, joinNonce, kNetId, kDevAddr, dlSettings, rxDelay, cfList);
      return true;
    };
  }

  // Uplinks are opened and checked; `answer` may put a downlink on the air.
  void answerData(std::function<bool(const Heard&, lorawan_air::Reply*)> answer = nullptr) {
    gw.on_uplink = [this, answer](const sim::AirFrame& f, sim::usec end, lorawan_air::Reply* r) {
      Heard h;
      h.frame = f;
      h.end_us = end;
      uint16_t f16 = static_cast<uint16_t>(lorawan_net::rdle(f.phy.data() + 6, 2));
      h.fCnt = (upCount & 0xFFFF0000u) | f16;
      if (h.fCnt < upCount) h.fCnt += 0x10000;
      h.up = lorawan_net::open_uplink(nwk, app, f.phy.data(), f.phy.size(), h.fCnt);
      EXPECT_TRUE(h.up.micOk) << "uplink " << h.fCnt;
      upCount = h.fCnt + 1;
      heard.push_back(h);
      return answer && answer(heard.back(), r);
    };
  }

  Bytes down(const lorawan_net::Down& d) { return lorawan_net::downlink(nwk, app, d); }
  lorawan_net::Down nextDown(int port, Bytes payload, Bytes fOpts = {}) {
    lorawan_net::Down d;
    d.devAddr = kDevAddr;
    d.fCnt = downCount++;
    d.port = port;
    d.payload = std::move(payload);
    d.fOpts = std::move(fOpts);
    return d;
  }
  // RX1 of an EU868 uplink (offset 0), `delay` seconds after its end.
  static lorawan_air::Reply rx1Of(const Heard& h, Bytes phy, int delay = 1) {
    return {h.end_us + static_cast<sim::usec>(delay) * kSec, h.frame.freq_hz, h.frame.sf, h.frame.bw_hz,
            std::move(phy)};
  }
  static lorawan_air::Reply rx2Of(const Heard& h, Bytes phy, int delay = 2) {
    return {h.end_us + static_cast<sim::usec>(delay) * kSec, lorawan_air::kEu868Rx2Freq, 12, 125000, std::move(phy)};
  }

  void begin(LoRaWANNode& n) { ASSERT_EQ(n.beginOTAA(kJoinEUI, kDevEUI, nullptr, kAppKey.data()), RADIOLIB_ERR_NONE); }
  void join(LoRaWANNode& n) {
    startRadio();
    begin(n);
    answerJoins(1);
    ASSERT_EQ(n.activateOTAA(), RADIOLIB_LORAWAN_NEW_SESSION);
  }

  int16_t send(LoRaWANNode& n, size_t len = 48, uint8_t* dl = nullptr, size_t* dlLen = nullptr,
               LoRaWANEvent_t* evUp = nullptr, LoRaWANEvent_t* evDown = nullptr) {
    uint8_t msg[64];
    for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<uint8_t>(i * 5 + 1);
    uint8_t buf[255];
    size_t l = 0;
    return n.sendReceive(msg, len, 10, dl ? dl : buf, dlLen ? dlLen : &l, false, evUp, evDown);
  }
};

TEST_F(NodeOverAir, JoinsInEitherWindowWithLoRaWANRadioSettingsAndTheNetworksKeys) {
  for (int window : {1, 2}) {
    SCOPED_TRACE(window);
    startRadio();
    LoRaWANNode n(&radio, &EU868, 0);
    begin(n);
    answerJoins(window);
    size_t before = gw.uplinks.size();
    LoRaWANJoinEvent_t ev{};
    ASSERT_EQ(n.activateOTAA(RADIOLIB_LORAWAN_DATA_RATE_UNUSED, &ev), RADIOLIB_LORAWAN_NEW_SESSION);
    ASSERT_EQ(gw.uplinks.size(), before + 1);
    const sim::AirFrame& f = gw.uplinks.back();
    // The band's join data rate (EU868 DR0), on a default channel, LoRaWAN's uplink settings.
    EXPECT_EQ(f.sf, 12);
    EXPECT_EQ(f.bw_hz, 125000u);
    EXPECT_EQ(f.cr, 5);
    EXPECT_EQ(f.sync_word, 0x34);
    EXPECT_EQ(f.preamble, 8);
    EXPECT_TRUE(f.crc);
    EXPECT_FALSE(f.iq_inverted);
    EXPECT_FALSE(f.implicit_header);
    EXPECT_TRUE(f.ldro);
    bool onDefault = false;
    for (uint32_t c : lorawan_air::kEu868Default) onDefault |= std::llabs(int64_t(f.freq_hz) - int64_t(c)) < 100;
    EXPECT_TRUE(onDefault) << f.freq_hz;
    EXPECT_EQ(f.power_dbm, 16);
    EXPECT_TRUE(ev.newSession);
    EXPECT_EQ(ev.devNonce, lastDevNonce);
    EXPECT_EQ(ev.joinNonce, joinNonce);

    const uint8_t* s = n.getBufferSession();
    EXPECT_EQ(0, memcmp(s + RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY, nwk.data(), 16));
    EXPECT_EQ(0, memcmp(s + RADIOLIB_LORAWAN_SESSION_APP_SKEY, app.data(), 16));
    EXPECT_EQ(0, memcmp(s + RADIOLIB_LORAWAN_SESSION_FNWK_SINT_KEY, nwk.data(), 16));
    EXPECT_EQ(0, memcmp(s + RADIOLIB_LORAWAN_SESSION_SNWK_SINT_KEY, nwk.data(), 16));
    EXPECT_EQ(get32(s + RADIOLIB_LORAWAN_SESSION_DEV_ADDR), kDevAddr);
    EXPECT_EQ(get32(s + RADIOLIB_LORAWAN_SESSION_HOMENET_ID), kNetId);
    EXPECT_EQ(s[RADIOLIB_LORAWAN_SESSION_VERSION], 0);
    EXPECT_TRUE(LoRaWANRecords::session_signature_ok(s));
    const uint8_t* nn = n.getBufferNonces();
    EXPECT_EQ(get16(nn + RADIOLIB_LORAWAN_NONCES_DEV_NONCE), lastDevNonce + 1);
    EXPECT_EQ(get24(nn + RADIOLIB_LORAWAN_NONCES_JOIN_NONCE), joinNonce);
    EXPECT_EQ(nn[RADIOLIB_LORAWAN_NONCES_ACTIVE], 1);
    EXPECT_TRUE(LoRaWANRecords::nonces_signature_ok(nn));
    EXPECT_TRUE(LoRaWANRecords::session_belongs_to(s, nn));
  }
}

TEST_F(NodeOverAir, WithoutAcceptTheJoinListensInBothWindowsAndReturnsWhenRx2Ends) {
  startRadio();
  LoRaWANNode n(&radio, &EU868, 0);
  begin(n);
  answerJoins(0);
  sim::usec t0 = board.since_boot();
  ASSERT_EQ(n.activateOTAA(), RADIOLIB_ERR_NO_JOIN_ACCEPT);
  sim::usec took = board.since_boot() - t0;
  ASSERT_EQ(gw.uplinks.size(), 1u);
  sim::usec toa = gw.uplinks[0].airtime_us;
  // RX2 opens 6 s after the request and listens 7 SF12 symbols (229 ms).
  EXPECT_GT(took, toa + 6 * kSec + 200000);
  EXPECT_LT(took, toa + 6 * kSec + 260000);
  const uint8_t* nn = n.getBufferNonces();
  EXPECT_EQ(get16(nn + RADIOLIB_LORAWAN_NONCES_DEV_NONCE), 1);
  EXPECT_EQ(nn[RADIOLIB_LORAWAN_NONCES_ACTIVE], 0);
  EXPECT_TRUE(LoRaWANRecords::nonces_signature_ok(nn));
  // The next attempt carries the next DevNonce.
  answerJoins(1);
  ASSERT_EQ(n.activateOTAA(), RADIOLIB_LORAWAN_NEW_SESSION);
  EXPECT_EQ(lastDevNonce, 1);
}

TEST_F(NodeOverAir, AJoinAcceptFailingItsChecksIsNoSession) {
  startRadio();
  LoRaWANNode n(&radio, &EU868, 0);
  begin(n);
  // Under another key, then a stale JoinNonce after a real join.
  gw.on_uplink = [&](const sim::AirFrame& f, sim::usec end, lorawan_air::Reply* r) {
    Key other = kAppKey;
    other[0] ^= 1;
    *r = {end + 5 * kSec, f.freq_hz, f.sf, f.bw_hz, lorawan_net::join_accept(other, 0x300, kNetId, kDevAddr, 0, 1)};
    return true;
  };
  EXPECT_EQ(n.activateOTAA(), RADIOLIB_ERR_NO_JOIN_ACCEPT);
  answerJoins(1);
  ASSERT_EQ(n.activateOTAA(), RADIOLIB_LORAWAN_NEW_SESSION);
  LoRaWANNode again(&radio, &EU868, 0);
  begin(again);
  ASSERT_EQ(again.setBufferNonces(n.getBufferNonces()), RADIOLIB_ERR_NONE);
  joinNonce -= 1;  // the network repeats the JoinNonce already taken
  answerJoins(1);
  EXPECT_EQ(again.activateOTAA(), RADIOLIB_ERR_JOIN_NONCE_INVALID);
  EXPECT_FALSE(again.isActivated());
}

// A downlink whose preamble starts `offsetUs` from the nominal RX1 moment of
// an SF7 uplink: caught within the clock tolerance and the detection
// symbols, missed before the window opens and after it has closed.
TEST_F(NodeOverAir, ReceiveWindowCatchesPreamblesWithinItsToleranceOnly) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  ASSERT_EQ(n.setDatarate(5), RADIOLIB_ERR_NONE);
  struct Case {
    int window;
    int64_t offsetUs;
    int16_t result;
  };
  // RX1 at SF7: opens 1.1 ms early, listens to 7.2 ms late; a preamble (8
  // symbols of 1.024 ms) that began before the window is still caught while
  // 4 of its symbols remain, up to 5.2 ms early. RX2 at SF12: 6 symbols of 32.8 ms.
  const Case cases[] = {{1, -6000, 0}, {1, -4500, 1}, {1, -2500, 1},  {1, -500, 1},   {1, 0, 1},
                        {1, 1100, 1},  {1, 6500, 1},  {1, 9000, 0},   {2, -500, 2},   {2, 0, 2},
                        {2, 150000, 2}, {2, 260000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "RX" << c.window << " " << c.offsetUs << " us");
    answerData([&](const Heard& h, lorawan_air::Reply* r) {
      Bytes phy = down(nextDown(13, {0x01}));
      *r = c.window == 1 ? rx1Of(h, phy) : rx2Of(h, phy);
      r->t_us = static_cast<sim::usec>(static_cast<int64_t>(r->t_us) + c.offsetUs);
      return true;
    });
    uint8_t dl[16];
    size_t len = 99;
    EXPECT_EQ(send(n, 10, dl, &len), c.result);
    EXPECT_EQ(len, c.result > 0 ? 1u : 0u);
    if (c.result == 0) --downCount;  // the frame was never taken
  }
}

TEST_F(NodeOverAir, RestoredSessionSendsNothingAndContinuesItsCounters) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  answerData();
  ASSERT_EQ(send(n), 0);
  uint8_t nonces[16], session[290];
  memcpy(nonces, n.getBufferNonces(), 16);
  memcpy(session, n.getBufferSession(), 290);
  EXPECT_EQ(get32(session + RADIOLIB_LORAWAN_SESSION_FCNT_UP), 1u);

  LoRaWANNode next(&radio, &EU868, 0);
  begin(next);
  ASSERT_EQ(next.setBufferNonces(nonces), RADIOLIB_ERR_NONE);
  ASSERT_EQ(next.setBufferSession(session), RADIOLIB_ERR_NONE);
  size_t frames = air.frames().size();
  sim::usec t0 = board.since_boot();
  EXPECT_EQ(next.activateOTAA(), RADIOLIB_LORAWAN_SESSION_RESTORED);
  EXPECT_EQ(air.frames().size(), frames);
  EXPECT_EQ(board.since_boot(), t0);
  EXPECT_EQ(next.activateOTAA(), RADIOLIB_ERR_NONE);  // already active
  // The restored nonces record is the stored one, byte for byte.
  EXPECT_EQ(0, memcmp(next.getBufferNonces(), nonces, 16));
  ASSERT_EQ(send(next), 0);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].fCnt, 1u);
  EXPECT_EQ(heard[1].up.payload.size(), 48u);
}

TEST_F(NodeOverAir, UplinksAndDownlinksPassTheNetworksChecks) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  n.setADR(true);
  int reply = 1;
  answerData([&](const Heard& h, lorawan_air::Reply* r) {
    if (reply == 0) return false;
    Bytes phy = down(nextDown(13, {0x42}));
    *r = reply == 1 ? rx1Of(h, phy) : rx2Of(h, phy);
    return true;
  });
  for (int w : {1, 2, 0}) {
    SCOPED_TRACE(w);
    reply = w;
    uint8_t dl[16] = {};
    size_t len = 0;
    LoRaWANEvent_t up{}, dn{};
    int16_t st = send(n, 48, dl, &len, &up, &dn);
    EXPECT_EQ(st, w);
    const Heard& h = heard.back();
    EXPECT_EQ(h.up.port, 10);
    ASSERT_EQ(h.up.payload.size(), 48u);
    EXPECT_EQ(h.up.payload[47], static_cast<uint8_t>(47 * 5 + 1));
    EXPECT_FALSE(h.up.confirmed);
    EXPECT_TRUE(h.up.fCtrl & 0x80);  // ADR
    EXPECT_EQ(h.frame.sf, 12);       // EU868 uplinks start at DR0
    EXPECT_TRUE(h.frame.crc);
    EXPECT_FALSE(h.frame.iq_inverted);
    EXPECT_EQ(up.dir, RADIOLIB_LORAWAN_UPLINK);
    EXPECT_EQ(up.fCnt, h.fCnt);
    EXPECT_EQ(up.fPort, 10);
    EXPECT_EQ(up.datarate, 0);
    EXPECT_EQ(up.power, 16);
    EXPECT_NEAR(up.freq, h.frame.freq_hz / 1e6, 1e-4);
    if (w == 0) {
      EXPECT_EQ(len, 0u);
      continue;
    }
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(dl[0], 0x42);
    EXPECT_EQ(dn.dir, RADIOLIB_LORAWAN_DOWNLINK);
    EXPECT_EQ(dn.fPort, 13);
    EXPECT_EQ(dn.fCnt, downCount - 1);
    EXPECT_EQ(dn.datarate, 0);
    EXPECT_NEAR(dn.freq, (w == 1 ? h.frame.freq_hz : lorawan_air::kEu868Rx2Freq) / 1e6, 1e-4);
  }
  EXPECT_EQ(get32(n.getBufferSession() + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN), 1u);
  EXPECT_EQ(get32(n.getBufferSession() + RADIOLIB_LORAWAN_SESSION_A_FCNT_DOWN), 0u);
}

TEST_F(NodeOverAir, ForgedReplayedAndForeignDownlinksChangeNothingAndTheCounterCrossesA16BitWrap) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  struct Case {
    const char* what;
    uint32_t fCnt;
    bool forge, foreign;
    int16_t result;
    uint32_t nFCntAfter;
  };
  const Case cases[] = {
      {"first", 0xFFF0, false, false, 1, 0xFFF0},
      {"bad MIC", 0xFFF1, true, false, RADIOLIB_ERR_DOWNLINK_MALFORMED, 0xFFF0},
      {"replay", 0xFFF0, false, false, RADIOLIB_ERR_N_FCNT_DOWN_INVALID, 0xFFF0},
      {"other device", 0xFFF2, false, true, 0, 0xFFF0},
      {"past the wrap", 0x10005, false, false, 1, 0x10005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answerData([&](const Heard& h, lorawan_air::Reply* r) {
      lorawan_net::Down d = nextDown(13, {0x07});
      d.fCnt = c.fCnt;
      if (c.foreign) d.devAddr = kDevAddr + 1;
      Bytes phy = down(d);
      if (c.forge) phy.back() ^= 0x01;
      *r = rx1Of(h, phy);
      return true;
    });
    uint8_t before[290];
    memcpy(before, n.getBufferSession(), 290);
    EXPECT_EQ(send(n), c.result);
    const uint8_t* s = n.getBufferSession();
    EXPECT_EQ(get32(s + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN), c.nFCntAfter);
    if (c.result <= 0) {
      // Only the uplink counter moved.
      EXPECT_EQ(get32(s + RADIOLIB_LORAWAN_SESSION_FCNT_UP), get32(before + RADIOLIB_LORAWAN_SESSION_FCNT_UP) + 1);
      EXPECT_EQ(0, memcmp(s + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN, before + RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN,
                          RADIOLIB_LORAWAN_SESSION_SIGNATURE - RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN));
    }
  }
}

TEST_F(NodeOverAir, DownlinkBufferGetsExactlyThePayloadAndMacOnlyDownlinksNone) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  n.setDeviceStatus(77);
  Bytes big(30);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(0xA0 + i);
  int step = 0;
  answerData([&](const Heard& h, lorawan_air::Reply* r) {
    if (step == 0) *r = rx1Of(h, down(nextDown(20, big)));
    if (step == 1) *r = rx1Of(h, down(nextDown(0, {0x06})));  // DevStatusReq on port 0
    return step++ < 2;
  });
  uint8_t buf[64];
  memset(buf, 0xEE, sizeof buf);
  size_t len = 0;
  LoRaWANEvent_t dn{};
  ASSERT_EQ(send(n, 48, buf, &len, nullptr, &dn), 1);
  EXPECT_EQ(len, 30u);
  EXPECT_EQ(0, memcmp(buf, big.data(), 30));
  for (size_t i = 30; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << i;

  memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(send(n, 48, buf, &len, nullptr, &dn), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(dn.fPort, 0);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
  // The answer rides on the next uplink: the battery byte as given, the margin of the downlink (SNR 7.5 dB).
  ASSERT_EQ(send(n), 0);
  EXPECT_EQ(heard.back().up.fOpts, (Bytes{0x06, 77, 7}));
}

// MAC commands that move the receive windows, taken through the air and
// through the records into a node of the next power-up.
TEST_F(NodeOverAir, RxTimingAndRxParamsMoveTheWindowsAndSurviveThePowerUp) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  ASSERT_EQ(n.setDatarate(5), RADIOLIB_ERR_NONE);
  // RXTimingSetupReq 3 s; RXParamSetupReq RX1 offset 1, RX2 DR3 at 869.525 MHz.
  Bytes cmds = {0x08, 0x03, 0x05, 0x13, 0xD2, 0xAD, 0x84};
  bool sent = false;
  answerData([&](const Heard& h, lorawan_air::Reply* r) {
    if (sent) return false;
    sent = true;
    *r = rx1Of(h, down(nextDown(-1, {}, cmds)));
    return true;
  });
  ASSERT_EQ(send(n), 1);
  ASSERT_EQ(send(n), 0);
  EXPECT_EQ(heard.back().up.fOpts, (Bytes{0x08, 0x05, 0x07}));
  const uint8_t* s = n.getBufferSession();
  EXPECT_EQ(s[RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP], 0x03);
  EXPECT_EQ(s[RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP], 0x13);
  EXPECT_EQ(get24(s + RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP + 1), 8695250u);

  uint8_t nonces[16], session[290];
  memcpy(nonces, n.getBufferNonces(), 16);
  memcpy(session, n.getBufferSession(), 290);
  LoRaWANNode next(&radio, &EU868, 0);
  begin(next);
  ASSERT_EQ(next.setBufferNonces(nonces), RADIOLIB_ERR_NONE);
  ASSERT_EQ(next.setBufferSession(session), RADIOLIB_ERR_NONE);
  ASSERT_EQ(next.activateOTAA(), RADIOLIB_LORAWAN_SESSION_RESTORED);
  // RX1 3 s after the uplink one data rate lower (SF8); RX2 4 s after at SF9.
  for (int w : {1, 2}) {
    SCOPED_TRACE(w);
    answerData([&](const Heard& h, lorawan_air::Reply* r) {
      Bytes phy = down(nextDown(13, {0x01}));
      if (w == 1)
        *r = {h.end_us + 3 * kSec, h.frame.freq_hz, static_cast<uint8_t>(h.frame.sf + 1), 125000, phy};
      else
        *r = {h.end_us + 4 * kSec, lorawan_air::kEu868Rx2Freq, 9, 125000, phy};
      return true;
    });
    EXPECT_EQ(send(next), w);
    EXPECT_EQ(heard.back().frame.sf, 7);
  }
}

TEST_F(NodeOverAir, DlChannelMovesRx1AndSurvivesThePowerUp) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  ASSERT_EQ(n.setDatarate(5), RADIOLIB_ERR_NONE);
  // DlChannelReq for the three default channels: RX1 on 867.9 MHz.
  Bytes cmds;
  for (uint8_t ch = 0; ch < 3; ++ch) {
    const uint8_t req[5] = {0x0A, ch, 0x58, 0x6E, 0x84};
    for (uint8_t b : req) cmds.push_back(b);
  }
  bool sent = false;
  answerData([&](const Heard& h, lorawan_air::Reply* r) {
    if (sent) return false;
    sent = true;
    *r = rx1Of(h, down(nextDown(-1, {}, cmds)));
    return true;
  });
  ASSERT_EQ(send(n, 10), 1);
  ASSERT_EQ(send(n, 10), 0);
  const Bytes& ans = heard.back().up.fOpts;
  ASSERT_GE(ans.size(), 2u);
  EXPECT_EQ(ans[0], 0x0A);
  EXPECT_EQ(ans[1], 0x03);

  uint8_t nonces[16], session[290];
  memcpy(nonces, n.getBufferNonces(), 16);
  memcpy(session, n.getBufferSession(), 290);
  LoRaWANNode next(&radio, &EU868, 0);
  begin(next);
  ASSERT_EQ(next.setBufferNonces(nonces), RADIOLIB_ERR_NONE);
  ASSERT_EQ(next.setBufferSession(session), RADIOLIB_ERR_NONE);
  ASSERT_EQ(next.activateOTAA(), RADIOLIB_LORAWAN_SESSION_RESTORED);
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved);
    answerData([&](const Heard& h, lorawan_air::Reply* r) {
      *r = rx1Of(h, down(nextDown(13, {0x01})));
      if (moved) r->freq_hz = 867900000;
      return true;
    });
    EXPECT_EQ(send(next, 10), moved ? 1 : 0);
    if (!moved) --downCount;
  }
}

TEST_F(NodeOverAir, NewChannelIsUsedByUplinksChosenAtRandom) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  ASSERT_EQ(n.setDatarate(5), RADIOLIB_ERR_NONE);
  // NewChannelReq: channel 3 at 867.1 MHz, DR0..DR5.
  Bytes cmd = {0x07, 0x03, 0x18, 0x4F, 0x84, 0x50};
  bool sent = false;
  answerData([&](const Heard& h, lorawan_air::Reply* r) {
    if (sent) return false;
    sent = true;
    *r = rx1Of(h, down(nextDown(-1, {}, cmd)));
    return true;
  });
  ASSERT_EQ(send(n), 1);
  std::set<uint32_t> freqs;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(send(n, 10), 0);
    freqs.insert(static_cast<uint32_t>((heard.back().frame.freq_hz + 50000) / 100000 * 100000));
  }
  EXPECT_EQ(heard[1].up.fOpts, (Bytes{0x07, 0x03}));
  EXPECT_EQ(freqs, (std::set<uint32_t>{867100000, 868100000, 868300000, 868500000}));
}

// US915 sub-band 2: joins and sends only on channels 8..15 (and 65), and the
// report does not fit at DR0 but does at DR2.
TEST_F(NodeOverAir, Us915SubBand2JoinsAndSendsInItsGroupWithinThePayloadLimits) {
  startRadio();
  LoRaWANNode n(&radio, &US915, 2);
  begin(n);
  auto rx1 = [](const sim::AirFrame& f, lorawan_air::Reply* r) {
    // 125 kHz channel ch: 902.3 + 0.2 ch MHz; RX1 923.3 + 0.6 (ch % 8) MHz at DR10..13 (SF10..7, 500 kHz).
    int ch = f.bw_hz == 500000 ? 64 + static_cast<int>((f.freq_hz - 903000000 + 800000) / 1600000)
                               : static_cast<int>((f.freq_hz - 902300000 + 100000) / 200000);
    int upDr = f.bw_hz == 500000 ? 4 : 10 - f.sf;
    int rxDr = upDr + 10 > 13 ? 13 : upDr + 10;
    r->freq_hz = 923300000 + 600000 * static_cast<uint32_t>(ch % 8);
    r->sf = static_cast<uint8_t>(12 - (rxDr - 8));
    r->bw_hz = 500000;
  };
  answerJoins(1, rx1, {0, 923300000, 12, 500000, {}});
  ASSERT_EQ(n.activateOTAA(), RADIOLIB_LORAWAN_NEW_SESSION);
  auto inSubBand2 = [](const sim::AirFrame& f) {
    if (f.bw_hz == 500000) return std::llabs(int64_t(f.freq_hz) - 904600000) < 1000;
    int64_t off = int64_t(f.freq_hz) - 903900000;
    return off > -1000 && off < 1400000 + 1000 && (off + 1000) % 200000 < 2000;
  };
  EXPECT_TRUE(inSubBand2(gw.uplinks.back())) << gw.uplinks.back().freq_hz;

  EXPECT_EQ(n.setDatarate(0), RADIOLIB_ERR_NONE);
  answerData();
  EXPECT_EQ(send(n), RADIOLIB_ERR_PACKET_TOO_LONG);
  EXPECT_TRUE(heard.empty());  // nothing went out
  EXPECT_EQ(n.setDatarate(2), RADIOLIB_ERR_NONE);
  std::set<uint32_t> freqs;
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(send(n), 0);
    EXPECT_TRUE(inSubBand2(heard.back().frame)) << heard.back().frame.freq_hz;
    EXPECT_EQ(heard.back().frame.sf, 8);
    freqs.insert(heard.back().frame.freq_hz);
  }
  EXPECT_GT(freqs.size(), 3u);
  EXPECT_EQ(heard.front().fCnt, 0u);  // the refused report used no counter
}

TEST_F(NodeOverAir, As923DwellTimeRefusesTheReportAtDr2) {
  startRadio();
  LoRaWANNode n(&radio, &AS923, 0);
  begin(n);
  // The accept in RX2: 923.2 MHz at DR2 (SF10).
  answerJoins(2, nullptr, {0, 923200000, 10, 125000, {}});
  ASSERT_EQ(n.activateOTAA(), RADIOLIB_LORAWAN_NEW_SESSION);
  answerData();
  ASSERT_EQ(n.setDatarate(2), RADIOLIB_ERR_NONE);
  EXPECT_EQ(send(n), RADIOLIB_ERR_DWELL_TIME_EXCEEDED);
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(n.setDatarate(3), RADIOLIB_ERR_NONE);
  EXPECT_EQ(send(n), 0);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_LE(heard[0].frame.airtime_us, 400000u);
}

// ADR over many uplinks without a downlink, as the air shows it: ADRACKReq
// from the 64th, full power after 32 more, then one data rate lower per 32.
TEST_F(NodeOverAir, AdrAcknowledgementRequestAndBackOff) {
  LoRaWANNode n(&radio, &EU868, 0);
  join(n);
  // LinkADRReq: DR5, TXPower 3 (10 dBm), channels 0..2.
  bool sent = false;
  answerData([&](const Heard& h, lorawan_air::Reply* r) {
    if (sent) return false;
    sent = true;
    *r = rx1Of(h, down(nextDown(-1, {}, {0x03, 0x53, 0x07, 0x00, 0x00})));
    return true;
  });
  ASSERT_EQ(send(n, 10), 1);  // uplink 0; the downlink resets the ADR count at FCnt 1
  for (int i = 0; i < 140; ++i) ASSERT_EQ(send(n, 10), 0);
  for (const Heard& h : heard) {
    uint32_t cnt = h.fCnt - 1;
    if (h.fCnt == 0) continue;
    SCOPED_TRACE(h.fCnt);
    EXPECT_EQ((h.up.fCtrl & 0x40) != 0, cnt >= 64);
    EXPECT_EQ(h.frame.power_dbm, cnt >= 96 ? 16 : 10);
    EXPECT_EQ(h.frame.sf, cnt >= 128 ? 8 : 7);
  }
}

TEST_F(NodeOverAir, ATransceiverThatIsNotThereFailsTheJoinWithATransmitTimeOut) {
  enum Fault { NeverStarted, Unpowered, Absent };
  for (Fault fault : {NeverStarted, Unpowered, Absent}) {
    SCOPED_TRACE(fault);
    if (fault != NeverStarted) startRadio();
    if (fault == Unpowered) board.set_signal("radio_supply", false);
    chip.set_absent(fault == Absent);
    LoRaWANNode n(&radio, &EU868, 0);
    begin(n);
    answerJoins(1);
    EXPECT_EQ(n.activateOTAA(), RADIOLIB_ERR_TX_TIMEOUT);
    EXPECT_EQ(nodeFrames(), 0u);
    EXPECT_FALSE(n.isActivated());
    // The DevNonce handed to the transceiver is not used again.
    EXPECT_EQ(get16(n.getBufferNonces() + RADIOLIB_LORAWAN_NONCES_DEV_NONCE), 1);
    board.set_signal("radio_supply", true);
    chip.set_absent(false);
    board.advance(20000);
  }
  uint8_t key2[16] = {};
  LoRaWANNode n(&radio, &EU868, 0);
  EXPECT_EQ(n.beginOTAA(kJoinEUI, kDevEUI, key2, kAppKey.data()), RADIOLIB_ERR_INVALID_REVISION);
  EXPECT_EQ(n.activateOTAA(), RADIOLIB_ERR_NETWORK_NOT_JOINED);
}

// The node against the network server on the air: joins, reports, a queued
// application downlink, the server's own MAC commands (the channel mask of
// a fixed plan, ADR, DevStatusReq) and a session carried into the node of a
// next power-up through its records; the server drops nothing.
TEST_F(NodeOverAir, WorksWithTheNetworkServerAcrossAPowerUp) {
  struct Case {
    uint8_t region, subBand, dr;  // dr 255: the band's default
  };
  // AU915 keeps its default DR2 dwell limit: DR2 would not carry the report there.
  for (Case c : {Case{0, 0, 255}, Case{1, 2, 2}, Case{5, 0, 255}, Case{3, 2, 3}}) {
    SCOPED_TRACE(testing::Message() << "region " << int(c.region) << " sub-band " << int(c.subBand));
    netserver::Settings settings;
    settings.dev_status_every = 3;
    settings.gateway.sub_band = c.subBand;
    netserver::Server server(settings);
    netserver::DeviceConfig dev;
    dev.dev_eui = kDevEUI;
    dev.join_eui = kJoinEUI;
    dev.app_key = kAppKey;
    dev.region = c.region;
    dev.sub_band = c.subBand;
    server.register_device(dev);
    gw.on_uplink = [&](const sim::AirFrame& f, sim::usec end, lorawan_air::Reply* r) {
      std::optional<netserver::Transmission> t =
          server.handle_uplink(netserver::Uplink{f.phy, end, f.freq_hz, f.sf, f.bw_hz, f.rssi_dbm, f.snr_db});
      if (!t) return false;
      EXPECT_TRUE(t->iq_inverted && !t->crc && t->preamble == 8 && t->cr == 5);
      *r = {t->start_us, t->freq_hz, t->sf, t->bw_hz, t->phy};
      return true;
    };
    startRadio();
    std::optional<LoRaWANNode> n;
    n.emplace(&radio, LoRaWANBands[c.region], c.subBand);
    begin(*n);
    ASSERT_EQ(n->activateOTAA(), RADIOLIB_LORAWAN_NEW_SESSION);
    n->setADR(true);
    if (c.dr != 255) {
      ASSERT_EQ(n->setDatarate(c.dr), RADIOLIB_ERR_NONE);
    }
    n->setDeviceStatus(200);
    ASSERT_TRUE(server.enqueue(kDevEUI, 13, {0x01}));
    int got13 = 0;
    for (int i = 0; i < 12; ++i) {
      if (i == 6) {
        // The next power-up: the records into a new node.
        uint8_t nonces[16], session[290];
        memcpy(nonces, n->getBufferNonces(), 16);
        memcpy(session, n->getBufferSession(), 290);
        n.emplace(&radio, LoRaWANBands[c.region], c.subBand);
        begin(*n);
        ASSERT_EQ(n->setBufferNonces(nonces), RADIOLIB_ERR_NONE);
        ASSERT_EQ(n->setBufferSession(session), RADIOLIB_ERR_NONE);
        ASSERT_EQ(n->activateOTAA(), RADIOLIB_LORAWAN_SESSION_RESTORED);
        n->setADR(true);
        n->setDeviceStatus(200);
      }
      uint8_t dl[255];
      size_t len = 0;
      LoRaWANEvent_t dn{};
      int16_t st = send(*n, 48, dl, &len, nullptr, &dn);
      ASSERT_GE(st, 0) << i;
      if (st > 0 && len == 1 && dn.fPort == 13 && dl[0] == 0x01) ++got13;
    }
    EXPECT_EQ(got13, 1);
    for (const netserver::Event& e : server.events())
      EXPECT_TRUE(e.kind != "uplink-dropped" && e.kind != "join-refused") << e.kind << ": " << e.text;
    const netserver::DeviceState* d = server.device(kDevEUI);
    ASSERT_TRUE(d && d->session);
    EXPECT_EQ(d->session->fcnt_up, 11u);
    EXPECT_EQ(d->battery, 200);
    if (c.subBand != 0) {
      // The channel-mask block of the fixed plan was agreed, and every frame stayed in sub-band 2.
      EXPECT_TRUE(d->session->mask_sent);
      uint32_t lo = c.region == 1 ? 903900000 : 916800000, hi = lo + 1400000,
               wide = c.region == 1 ? 904600000 : 917500000;
      for (const sim::AirFrame& f : gw.uplinks) {
        bool ok = f.bw_hz == 500000 ? std::llabs(int64_t(f.freq_hz) - wide) < 1000
                                    : f.freq_hz + 1000 >= lo && f.freq_hz <= hi + 1000;
        EXPECT_TRUE(ok) << f.freq_hz;
      }
    }
    gw.uplinks.clear();
  }
}

}  // namespace
