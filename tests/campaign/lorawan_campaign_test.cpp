// A certification-style campaign: the LoRaWAN node over the SX1276 model and
// the air, against a scripted network that builds and checks every frame on
// OpenSSL (lorawan_net.h) with regional facts of its own (RP002-1.0.x),
// sharing no code with the node's band table. Each case states the frames it
// expects and is its own test; the run of them all ends in one summary line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RadioLib.h"
#include "board_fixture.h"
#include "lorawan_air.h"
#include "lorawan_net.h"
#include "sdk_hal.h"
#include "sim/air.h"
#include "sim/sx1276.h"

namespace {

using lorawan_net::Bytes;
using lorawan_net::Key;
constexpr sim::usec kSec = 1000000;
const Key kAppKey = lorawan_net::key_of(
    {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C});
constexpr uint64_t kJoinEUI = 0x70B3D57ED0000001ull;
constexpr uint64_t kDevEUI = 0x0004A30B001C0530ull;
constexpr uint32_t kDevAddr = 0x260B1234;
constexpr uint32_t kNetId = 0x000013;

struct Mod {
  uint8_t sf = 0;
  uint32_t bw = 0;
};

// What the network knows of a region (RP002-1.0.x): modulations by data
// rate, the channels of the sub-band in use, the RX1 rule, RX2, join rates.
struct Region {
  const char* name;
  const LoRaWANBand_t* band;
  uint8_t subBand;
  Mod up[8];
  Mod down[16];
  std::vector<uint32_t> join125, join500;  // channels a join request may use
  uint8_t joinDr, joinDr500;
  uint32_t rx2Freq;
  uint8_t rx2Dr;
  uint8_t reportDr;  // the firmware's: its band's default, DR2 on the fixed plans
  std::function<uint32_t(uint32_t upFreq)> rx1Freq;
  std::function<uint8_t(uint8_t upDr, uint8_t offset)> rx1Dr;

  int drOf(const sim::AirFrame& f) const {
    for (int dr = 0; dr < 8; ++dr)
      if (up[dr].sf == f.sf && up[dr].bw == f.bw_hz) return dr;
    return -1;
  }
};

std::vector<uint32_t> grid(uint32_t first, uint32_t step, int from, int n) {
  std::vector<uint32_t> v;
  for (int i = from; i < from + n; ++i) v.push_back(first + step * static_cast<uint32_t>(i));
  return v;
}

const Mod k125[6] = {{12, 125000}, {11, 125000}, {10, 125000}, {9, 125000}, {8, 125000}, {7, 125000}};
uint8_t minus(uint8_t dr, uint8_t off, uint8_t floor) { return dr - off < floor ? floor : static_cast<uint8_t>(dr - off); }

const Region& eu868() {
  static const Region r{"eu868", &EU868, 0,
                        {k125[0], k125[1], k125[2], k125[3], k125[4], k125[5], {7, 250000}},
                        {k125[0], k125[1], k125[2], k125[3], k125[4], k125[5], {7, 250000}},
                        {868100000, 868300000, 868500000}, {}, 0, 0xFF, 869525000, 0, 0,
                        [](uint32_t f) { return f; }, [](uint8_t dr, uint8_t off) { return minus(dr, off, 0); }};
  return r;
}

// The fixed plans' downlink rates DR8..DR13: SF12..SF7 at 500 kHz.
#define DL500 {}, {}, {}, {}, {}, {}, {}, {}, {12, 500000}, {11, 500000}, {10, 500000}, {9, 500000}, {8, 500000}, {7, 500000}

const Region& us915() {
  // Sub-band 2: channels 8..15 (903.9..905.3 MHz) and 500 kHz channel 65 (904.6 MHz).
  static const Region r{"us915", &US915, 2,
                        {{10, 125000}, {9, 125000}, {8, 125000}, {7, 125000}, {8, 500000}},
                        {DL500},
                        grid(902300000, 200000, 8, 8), {904600000}, 0, 4, 923300000, 8, 2,
                        [](uint32_t f) {
                          unsigned ch = (f - 903000000) % 1600000 == 0 ? 64 + (f - 903000000) / 1600000
                                                                          : (f - 902300000) / 200000;
                          return 923300000u + 600000u * (ch % 8);
                        },
                        [](uint8_t dr, uint8_t off) { return minus(dr == 4 ? 13 : 10 + dr, off, 8); }};
  return r;
}

const Region& au915() {
  // Sub-band 2: channels 8..15 (916.8..918.2 MHz) and 500 kHz channel 65 (917.5 MHz).
  static const Region r{"au915", &AU915, 2,
                        {k125[0], k125[1], k125[2], k125[3], k125[4], k125[5], {8, 500000}},
                        {DL500},
                        grid(915200000, 200000, 8, 8), {917500000}, 2, 6, 923300000, 8, 2,
                        [](uint32_t f) {
                          unsigned ch = (f - 915900000) % 1600000 == 0 ? 64 + (f - 915900000) / 1600000
                                                                          : (f - 915200000) / 200000;
                          return 923300000u + 600000u * (ch % 8);
                        },
                        [](uint8_t dr, uint8_t off) { return minus(dr == 6 ? 13 : 8 + dr, off, 8); }};
  return r;
}

const Region& cn500() {
  // Sub-band 1: channels 0..7 (470.3..471.7 MHz); RX1 on 500.3 MHz + (channel mod 48) x 200 kHz.
  static const Region r{"cn500", &CN500, 1,
                        {k125[0], k125[1], k125[2], k125[3], k125[4], k125[5]},
                        {k125[0], k125[1], k125[2], k125[3], k125[4], k125[5]},
                        grid(470300000, 200000, 0, 8), {}, 0, 0xFF, 505300000, 0, 2,
                        [](uint32_t f) { return 500300000u + 200000u * (((f - 470300000) / 200000) % 48); },
                        [](uint8_t dr, uint8_t off) { return minus(dr, off, 0); }};
  return r;
}

struct Heard {
  sim::AirFrame frame;
  sim::usec end_us = 0;
  lorawan_net::Up up;
  uint32_t fCnt = 0;
  int dr = -1;
};

// A downlink the network sends after an uplink.
struct Down {
  Bytes fOpts;
  int port = -1;
  Bytes payload;
  bool confirmed = false;
  int window = 1;
  uint8_t fCtrl = 0;
  int64_t fCnt = -1;  // -1: the network's next
};

class Campaign : public zarvik_test::BoardTest {
 public:
  sim::Air air{board};
  sim::Sx1276 chip{board, air};
  lorawan_air::Gateway gw{air};
  zarvik_test::SdkHal hal;
  Module mod{&hal, 17, 15, 13, 10};
  SX1276 radio{&mod};
  const Region* r = nullptr;
  std::unique_ptr<LoRaWANNode> node;

  // The network's view of the session.
  Key nwk{}, app{};
  uint32_t joinNonce = 0x100;
  uint32_t upCount = 0, downCount = 0;
  uint8_t rxDelay = 1, rx1Offset = 0, rx2Dr = 0;
  uint32_t rx2Freq = 0;
  std::vector<std::pair<uint32_t, uint32_t>> dlChannels;  // RX1 moved by DlChannelReq
  std::vector<sim::AirFrame> joinRequests;
  std::vector<Heard> heard;

  void SetUp() override {
    BoardTest::SetUp();
    gpio_pull_up(17);
    board.set_signal("radio_supply", true);
    board.advance(20000);
  }

  void use(const Region& region) {
    r = &region;
    rx2Dr = r->rx2Dr;
    rx2Freq = r->rx2Freq;
  }

  // A power-up: the radio started and a new node given the records of the last.
  void powerUp() {
    Bytes nonces, session;
    if (node) {
      nonces.assign(node->getBufferNonces(), node->getBufferNonces() + RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
      session.assign(node->getBufferSession(), node->getBufferSession() + RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
    }
    radio.reset();
    ASSERT_EQ(radio.begin(434.0f, 125.0f, 9, 7, 0x12, 10, 8, 0), ERR_NONE);
    node = std::make_unique<LoRaWANNode>(&radio, r->band, r->subBand);
    ASSERT_EQ(node->beginOTAA(kJoinEUI, kDevEUI, nullptr, kAppKey.data()), RADIOLIB_ERR_NONE);
    if (!nonces.empty()) {
      ASSERT_EQ(node->setBufferNonces(nonces.data()), RADIOLIB_ERR_NONE);
      node->setBufferSession(session.data());
    }
  }

  // The firmware's settings after activation: ADR on, DR2 on the fixed plans.
  int16_t activate() {
    int16_t st = node->activateOTAA();
    if (st == RADIOLIB_LORAWAN_NEW_SESSION || st == RADIOLIB_LORAWAN_SESSION_RESTORED) {
      node->setADR(true);
      if (r->band->planType == RADIOLIB_LORAWAN_PLAN_FIXED) node->setDatarate(2);
    }
    return st;
  }

  enum class Accept { Rx1, Rx2, None, WrongMic, OldJoinNonce };

  // The join request checked (MIC, channel, data rate) and answered.
  int16_t join(Accept a = Accept::Rx1) {
    gw.on_uplink = [this, a](const sim::AirFrame& heardFrame, sim::usec end, lorawan_air::Reply* rep) {
      sim::AirFrame f = channelOf(heardFrame);
      if (f.phy.size() != 23 || f.phy[0] != 0x00) return false;
      EXPECT_TRUE(lorawan_net::join_request_ok(kAppKey, f.phy.data(), f.phy.size()));
      joinRequests.push_back(f);
      int dr = r->drOf(f);
      bool wide = f.bw_hz == 500000;
      const std::vector<uint32_t>& chans = wide ? r->join500 : r->join125;
      EXPECT_NE(std::find(chans.begin(), chans.end(), f.freq_hz), chans.end()) << f.freq_hz;
      EXPECT_EQ(dr, wide ? r->joinDr500 : r->joinDr);
      if (a == Accept::None) return false;
      uint16_t devNonce = static_cast<uint16_t>(lorawan_net::rdle(f.phy.data() + 17, 2));
      if (a != Accept::OldJoinNonce) ++joinNonce;
      Key key = kAppKey;
      if (a == Accept::WrongMic) key[0] ^= 1;
      if (a != Accept::WrongMic && a != Accept::OldJoinNonce) {
        lorawan_net::session_keys(kAppKey, joinNonce, kNetId, devNonce, &nwk, &app);
        upCount = downCount = 0;
        rxDelay = 1, rx1Offset = 0, rx2Dr = r->rx2Dr, rx2Freq = r->rx2Freq;
      }
      if (a == Accept::Rx2) {
        *rep = window(2, end + 6 * kSec, f);
      } else {
        *rep = window(1, end + 5 * kSec, f, 0);
      }
      rep->phy = lorawan_net::join_accept(key, joinNonce, kNetId, kDevAddr, 0, 1);
      return true;
    };
    return activate();
  }

  // The frame with its carrier (as synthesised, within 61 Hz) on the kHz grid
  // of the channel plans.
  static sim::AirFrame channelOf(const sim::AirFrame& f) {
    sim::AirFrame c = f;
    c.freq_hz = (f.freq_hz + 500) / 1000 * 1000;
    return c;
  }

  lorawan_air::Reply window(int w, sim::usec t, const sim::AirFrame& f, int offset = -1) const {
    lorawan_air::Reply rep;
    rep.t_us = t;
    uint8_t dr = w == 1 ? r->rx1Dr(static_cast<uint8_t>(r->drOf(f)), offset < 0 ? rx1Offset : static_cast<uint8_t>(offset))
                        : rx2Dr;
    rep.freq_hz = w == 1 ? r->rx1Freq(f.freq_hz) : rx2Freq;
    for (const auto& [upFreq, dlFreq] : dlChannels)
      if (w == 1 && upFreq == f.freq_hz) rep.freq_hz = dlFreq;
    rep.sf = r->down[dr].sf;
    rep.bw_hz = r->down[dr].bw;
    return rep;
  }

  // The 48-byte report on port 10, opened and checked; `d` answers it.
  int16_t report(std::optional<Down> d = std::nullopt, bool confirmed = false) {
    gw.on_uplink = [this, d](const sim::AirFrame& heardFrame, sim::usec end, lorawan_air::Reply* rep) {
      sim::AirFrame f = channelOf(heardFrame);
      Heard h;
      h.frame = f;
      h.end_us = end;
      h.dr = r->drOf(f);
      uint16_t f16 = static_cast<uint16_t>(lorawan_net::rdle(f.phy.data() + 6, 2));
      h.fCnt = (upCount & 0xFFFF0000u) | f16;
      if (h.fCnt < upCount) h.fCnt += 0x10000;
      h.up = lorawan_net::open_uplink(nwk, app, f.phy.data(), f.phy.size(), h.fCnt);
      EXPECT_TRUE(h.up.micOk) << "uplink " << h.fCnt;
      upCount = h.fCnt + 1;
      heard.push_back(h);
      if (!d) return false;
      lorawan_net::Down dn;
      dn.devAddr = kDevAddr;
      dn.fCnt = d->fCnt >= 0 ? static_cast<uint32_t>(d->fCnt) : downCount++;
      dn.confirmed = d->confirmed;
      dn.fCtrlFlags = d->fCtrl;
      dn.fOpts = d->fOpts;
      dn.port = d->port;
      dn.payload = d->payload;
      *rep = window(d->window, end + static_cast<sim::usec>(rxDelay + (d->window == 2 ? 1 : 0)) * kSec, f);
      rep->phy = lorawan_net::downlink(nwk, app, dn);
      return true;
    };
    uint8_t msg[48];
    for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<uint8_t>(i * 5 + 1);
    uint8_t buf[255];
    size_t len = 0;
    last = {};
    int16_t st = node->sendReceive(msg, sizeof msg, 10, buf, &len, confirmed);
    last.assign(buf, buf + len);
    return st;
  }
  Bytes last;  // application payload of the last downlink

  const Heard& up() const { return heard.back(); }
  // The MAC answers of the last uplink (FOpts, or port 0).
  Bytes answers() const { return up().up.port == 0 ? up().up.payload : up().up.fOpts; }

  void joined() {
    powerUp();
    ASSERT_EQ(join(), RADIOLIB_LORAWAN_NEW_SESSION);
  }
};

struct Case {
  const char* name;
  const Region& (*region)();
  const char* expect;  // the frames the case expects
  void (*run)(Campaign&);
};

Bytes mac(std::initializer_list<uint8_t> b) { return Bytes(b); }
Down fopts(Bytes b) {
  Down d;
  d.fOpts = std::move(b);
  return d;
}
Down port0(Bytes b) {
  Down d;
  d.port = 0;
  d.payload = std::move(b);
  return d;
}

// LinkADRAns statuses of the next uplinks, until `n` have come or an uplink
// has none (at most 8 uplinks).
std::vector<uint8_t> linkAdrAnswers(Campaign& c, size_t n) {
  std::vector<uint8_t> st;
  for (int i = 0; i < 8 && st.size() < n; ++i) {
    EXPECT_GE(c.report(), 0);
    Bytes a = c.answers();
    if (a.empty()) break;
    for (size_t k = 0; k + 1 < a.size(); k += 2) {
      EXPECT_EQ(a[k], 0x03) << "only LinkADRAns are owed";
      st.push_back(a[k + 1]);
    }
  }
  return st;
}

// The MAC answers of the next uplinks, one after the other, until an uplink
// has none (at most 8 uplinks).
Bytes answersUntilNone(Campaign& c) {
  Bytes all;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(c.report(), 0);
    Bytes a = c.answers();
    if (a.empty()) break;
    all.insert(all.end(), a.begin(), a.end());
  }
  return all;
}

// A block of `n` LinkADRReq for the region's sub-band, at `dr` and power 0:
// fixed plans enable the sub-band (ChMaskCntl 7 with its 500 kHz channel or
// the bank's 16 channels), the rest repeat the last request.
Bytes adrBlock(const Region& r, int n, uint8_t dr = 2) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    if (r.band->planType == RADIOLIB_LORAWAN_PLAN_DYNAMIC)
      b.insert(b.end(), {0x03, 0x20, 0x07, 0x00, 0x01});
    else if (r.join500.empty())
      b.insert(b.end(), {0x03, 0x20, 0xFF, 0x00, 0x01});  // bank 0: channels 0..15
    else if (i == 0)
      b.insert(b.end(), {0x03, 0x20, 0x02, 0x00, 0x71});  // ChMaskCntl 7: 125 kHz off, channel 65 on
    else
      b.insert(b.end(), {0x03, 0x20, 0x00, 0xFF, 0x01});  // bank 0: channels 8..15
    b[b.size() - 4] = static_cast<uint8_t>(dr << 4);
  }
  return b;
}

const Case kCases[] = {
    // ---- join
    {"join_rx1", eu868, "JoinRequest on a default channel at DR0; JoinAccept in RX1 (5 s, same channel and rate); then a report at FCnt 0",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.up().fCnt, 0u);
     }},
    {"join_rx1", us915, "JoinRequest alternating DR0 on channels 8..15 and DR4 on channel 65; JoinAccept in RX1 at DR10 or DR13",
     [](Campaign& c) {
       c.powerUp();
       for (int i = 0; i < 2; ++i) {
         c.node->clearSession();
         ASSERT_EQ(c.join(), RADIOLIB_LORAWAN_NEW_SESSION);
       }
       EXPECT_EQ(c.joinRequests[0].bw_hz, 125000u);
       EXPECT_EQ(c.joinRequests[1].bw_hz, 500000u);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.up().dr, 2);
     }},
    {"join_rx1", au915, "JoinRequest alternating DR2 on channels 8..15 and DR6 on channel 65; JoinAccept in RX1 at DR10 or DR13",
     [](Campaign& c) {
       c.powerUp();
       for (int i = 0; i < 2; ++i) {
         c.node->clearSession();
         ASSERT_EQ(c.join(), RADIOLIB_LORAWAN_NEW_SESSION);
       }
       EXPECT_EQ(c.joinRequests[0].sf, 10);
       EXPECT_EQ(c.joinRequests[1].bw_hz, 500000u);
     }},
    {"join_rx1", cn500, "JoinRequest at DR0 on channels 0..7; JoinAccept in RX1 on 500.3 MHz + channel x 200 kHz",
     [](Campaign& c) { c.joined(); }},
    {"join_rx2", eu868, "JoinRequest; JoinAccept in RX2 (6 s, 869.525 MHz DR0)",
     [](Campaign& c) {
       c.powerUp();
       EXPECT_EQ(c.join(Campaign::Accept::Rx2), RADIOLIB_LORAWAN_NEW_SESSION);
     }},
    {"join_rx2", us915, "JoinRequest; JoinAccept in RX2 (6 s, 923.3 MHz DR8)",
     [](Campaign& c) {
       c.powerUp();
       EXPECT_EQ(c.join(Campaign::Accept::Rx2), RADIOLIB_LORAWAN_NEW_SESSION);
     }},
    {"join_none", eu868, "JoinRequest, no JoinAccept: no session, nothing else sent; the next request has the next DevNonce",
     [](Campaign& c) {
       c.powerUp();
       EXPECT_EQ(c.join(Campaign::Accept::None), RADIOLIB_ERR_NO_JOIN_ACCEPT);
       EXPECT_EQ(c.join(Campaign::Accept::Rx1), RADIOLIB_LORAWAN_NEW_SESSION);
       ASSERT_EQ(c.joinRequests.size(), 2u);
       EXPECT_EQ(lorawan_net::rdle(c.joinRequests[1].phy.data() + 17, 2),
                 lorawan_net::rdle(c.joinRequests[0].phy.data() + 17, 2) + 1);
     }},
    {"join_wrong_mic", eu868, "JoinRequest; JoinAccept under another key: refused, no session",
     [](Campaign& c) {
       c.powerUp();
       EXPECT_EQ(c.join(Campaign::Accept::WrongMic), RADIOLIB_ERR_NO_JOIN_ACCEPT);
       EXPECT_FALSE(c.node->isActivated());
     }},
    {"join_replayed_join_nonce", eu868, "join; a second join answered with the same JoinNonce: refused, the first session kept",
     [](Campaign& c) {
       c.joined();
       c.node->clearSession();
       EXPECT_EQ(c.join(Campaign::Accept::OldJoinNonce), RADIOLIB_ERR_JOIN_NONCE_INVALID);
       EXPECT_FALSE(c.node->isActivated());
     }},
    // ---- frame counters
    {"fcnt_up_across_power_ups", eu868, "reports at FCnt 0, 1, 2 across two power-ups without a join",
     [](Campaign& c) {
       c.joined();
       for (uint32_t i = 0; i < 3; ++i) {
         if (i) {
           c.powerUp();
           ASSERT_EQ(c.activate(), RADIOLIB_LORAWAN_SESSION_RESTORED);
         }
         ASSERT_EQ(c.report(), 0);
         EXPECT_EQ(c.up().fCnt, i);
       }
       EXPECT_EQ(c.joinRequests.size(), 1u);
     }},
    {"fcnt_up_across_power_ups", au915, "reports at FCnt 0, 1 across a power-up, both at DR2",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(), 0);
       c.powerUp();
       ASSERT_EQ(c.activate(), RADIOLIB_LORAWAN_SESSION_RESTORED);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.up().fCnt, 1u);
       EXPECT_EQ(c.up().dr, 2);
     }},
    {"fcnt_down_rules", eu868, "downlink FCnt 0 taken; FCnt 0 again (a replay) ignored; FCnt 5 taken; FCnt 3 ignored",
     [](Campaign& c) {
       c.joined();
       auto app = [](int64_t f) {
         Down d;
         d.port = 13;
         d.payload = {0x2A};
         d.fCnt = f;
         return d;
       };
       EXPECT_EQ(c.report(app(0)), 1);
       EXPECT_EQ(c.last, Bytes{0x2A});
       EXPECT_LE(c.report(app(0)), 0);
       EXPECT_TRUE(c.last.empty());
       EXPECT_EQ(c.report(app(5)), 1);
       EXPECT_LE(c.report(app(3)), 0);
       EXPECT_TRUE(c.last.empty());
     }},
    // ---- receive windows
    {"rx2_downlink", eu868, "downlink in RX2 (2 s, 869.525 MHz DR0) received",
     [](Campaign& c) {
       c.joined();
       Down d;
       d.port = 13;
       d.payload = {1};
       d.window = 2;
       EXPECT_EQ(c.report(d), 2);
     }},
    {"rx_param_setup", eu868, "RXParamSetupReq (RX1 offset 2, RX2 DR3 at 869.525 MHz) -> RXParamSetupAns 0x07; RX1 at DR0 - 2 = DR0; RX2 downlink at DR3 received",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x05, 0x23, 0xD2, 0xAD, 0x84}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x05, 0x07}));
       c.rx1Offset = 2;
       c.rx2Dr = 3;
       Down d;
       d.port = 13;
       d.payload = {7};
       d.window = 2;
       EXPECT_EQ(c.report(d), 2);
     }},
    {"rx_param_setup", us915, "RXParamSetupReq (RX2 DR10 at 923.3 MHz) -> RXParamSetupAns 0x07; RX2 downlink at DR10 received",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x05, 0x0A, 0x68, 0xE2, 0x8C}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x05, 0x07}));
       c.rx2Dr = 10;
       Down d;
       d.port = 13;
       d.payload = {7};
       d.window = 2;
       EXPECT_EQ(c.report(d), 2);
     }},
    {"rx_param_setup_refused", eu868, "RXParamSetupReq with a frequency outside the band -> RXParamSetupAns 0x06; the windows unchanged",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x05, 0x03, 0x40, 0x42, 0x0F}))), 1);  // 100 MHz
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x05, 0x06}));
       Down d;
       d.port = 13;
       d.payload = {7};
       d.window = 2;
       EXPECT_EQ(c.report(d), 2) << "RX2 still at DR0";
     }},
    {"rx_timing_setup", eu868, "RXTimingSetupReq 3 s -> RXTimingSetupAns; a downlink 3 s after the uplink received in RX1",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x08, 0x03}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x08}));
       c.rxDelay = 3;
       Down d;
       d.port = 13;
       d.payload = {1};
       EXPECT_EQ(c.report(d), 1);
     }},
    {"sticky_answers_until_downlink", eu868, "RXTimingSetupAns in every uplink until a downlink comes, then no more",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x08, 0x01}))), 1);
       for (int i = 0; i < 3; ++i) {
         ASSERT_EQ(c.report(), 0);
         EXPECT_EQ(c.answers(), mac({0x08}));
       }
       ASSERT_EQ(c.report(fopts({})), 1);
       EXPECT_EQ(c.answers(), mac({0x08}));
       ASSERT_EQ(c.report(), 0);
       EXPECT_TRUE(c.answers().empty());
     }},
    // ---- MAC commands
    {"link_adr_single", eu868, "LinkADRReq DR3, TXPower 2, channels 0..2 -> LinkADRAns 0x07; the next uplink at DR3, 12 dBm",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x32, 0x07, 0x00, 0x01}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x03, 0x07}));
       EXPECT_EQ(c.up().dr, 3);
       EXPECT_EQ(c.up().frame.power_dbm, 12);
     }},
    {"link_adr_refused", eu868, "LinkADRReq enabling an undefined channel -> LinkADRAns 0x06; DR0 kept",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x32, 0x0F, 0x00, 0x01}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x03, 0x06}));
       EXPECT_EQ(c.up().dr, 0);
     }},
    {"link_adr_mask_with_undefined_channel", eu868, "NewChannelReq channels 4 (867.3 MHz DR0..3) and 5 (867.5 MHz DR0..5) -> NewChannelAns 0x03 twice; LinkADRReq DR5 ChMask 0x0018 (undefined 3, 4) -> 0x04; LinkADRReq DR3 ChMask 0x0017 -> 0x07; LinkADRReq DR5 ChMask 0x0028 (undefined 3, 5) -> 0x06; NewChannelReq channel 3 (867.1 MHz DR0..5), LinkADRReq DR5 TXPower 1 ChMask 0x8008 (3, undefined 15) -> 0x06; the refused ones not applied: DR3, 16 dBm",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x07, 0x04, 0xE8, 0x56, 0x84, 0x30, 0x07, 0x05, 0xB8, 0x5E, 0x84, 0x50}))), 1);
       EXPECT_EQ(answersUntilNone(c), mac({0x07, 0x03, 0x07, 0x03}));
       // Only channel 4 of the mask is defined, and it stops at DR3.
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x51, 0x18, 0x00, 0x01}))), 1);
       EXPECT_EQ(answersUntilNone(c), mac({0x03, 0x04}));
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x30, 0x17, 0x00, 0x01}))), 1);  // channels 0, 1, 2, 4
       EXPECT_EQ(answersUntilNone(c), mac({0x03, 0x07}));
       // Channel 5, off until now, carries DR5.
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x51, 0x28, 0x00, 0x01}))), 1);
       EXPECT_EQ(answersUntilNone(c), mac({0x03, 0x06}));
       ASSERT_EQ(c.report(fopts(mac({0x07, 0x03, 0x18, 0x4F, 0x84, 0x50}))), 1);
       EXPECT_EQ(answersUntilNone(c), mac({0x07, 0x03}));
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x51, 0x08, 0x80, 0x01}))), 1);
       EXPECT_EQ(answersUntilNone(c), mac({0x03, 0x06}));
       EXPECT_EQ(c.up().dr, 3);
       EXPECT_EQ(c.up().frame.power_dbm, 16);
     }},
    {"link_adr_block_final_mask", us915, "block of 2 LinkADRReq at DR4: channel 65 on (ChMaskCntl 7), then bank 0 on (channels 0..15) -> 0x07 twice; block of 2 at DR4: bank 0 on, then ChMaskCntl 7 with no 500 kHz channel -> 0x04 twice (no channel enabled); the next uplink on 904.6 MHz at DR4",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x40, 0x02, 0x00, 0x71, 0x03, 0x40, 0xFF, 0xFF, 0x01}))), 1);
       EXPECT_EQ(linkAdrAnswers(c, 2), (std::vector<uint8_t>{7, 7}));
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x40, 0xFF, 0xFF, 0x01, 0x03, 0x40, 0x00, 0x00, 0x71}))), 1);
       EXPECT_EQ(linkAdrAnswers(c, 2), (std::vector<uint8_t>{4, 4}));
       EXPECT_EQ(c.up().dr, 4);
     }},
    {"link_adr_block2", us915, "block of 2 LinkADRReq (ChMaskCntl 7, bank 0) -> 2 LinkADRAns 0x07 in the next uplink; uplinks on channels 8..15",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(adrBlock(*c.r, 2))), 1);
       EXPECT_EQ(linkAdrAnswers(c, 2), (std::vector<uint8_t>{7, 7}));
       EXPECT_EQ(c.heard.size(), 2u) << "both in one uplink";
       for (int i = 0; i < 5; ++i) ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.up().frame.bw_hz, 125000u);
       EXPECT_GE(c.up().frame.freq_hz, 903900000u);
       EXPECT_LE(c.up().frame.freq_hz, 905300000u);
     }},
    {"link_adr_block2", au915, "block of 2 LinkADRReq -> 2 LinkADRAns 0x07, one per uplink at DR2 (3 bytes of room beside the report)",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(adrBlock(*c.r, 2))), 1);
       EXPECT_EQ(linkAdrAnswers(c, 2), (std::vector<uint8_t>{7, 7}));
     }},
    {"link_adr_block2", cn500, "block of 2 LinkADRReq -> 2 LinkADRAns 0x07, one per uplink at DR2",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(adrBlock(*c.r, 2))), 1);
       EXPECT_EQ(linkAdrAnswers(c, 2), (std::vector<uint8_t>{7, 7}));
     }},
    {"link_adr_block6_asked_again", au915, "block of 6 at DR7 (LR-FHSS: refused, 0x05) on port 0; after its first answer a block of 6 at DR2: the next uplinks carry its 6 LinkADRAns 0x07, none dropped, none of the old block",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(port0(adrBlock(*c.r, 6, 7))), 1);
       ASSERT_EQ(c.report(port0(adrBlock(*c.r, 6))), 1);
       EXPECT_EQ(c.answers(), mac({0x03, 0x05}));
       EXPECT_EQ(linkAdrAnswers(c, 7), (std::vector<uint8_t>(6, 7)));
     }},
    {"link_adr_block6_asked_again", cn500, "block of 6 at DR7 (no such rate: 0x05), then after its first answer a block of 6 at DR2: 6 LinkADRAns 0x07",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(port0(adrBlock(*c.r, 6, 7))), 1);
       ASSERT_EQ(c.report(port0(adrBlock(*c.r, 6))), 1);
       EXPECT_EQ(c.answers(), mac({0x03, 0x05}));
       EXPECT_EQ(linkAdrAnswers(c, 7), (std::vector<uint8_t>(6, 7)));
     }},
    {"channel_mask_500khz_only", us915, "LinkADRReq ChMaskCntl 7 (125 kHz off, channel 65 on) at DR4 -> 0x07; the next uplink on 904.6 MHz at DR4",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x40, 0x02, 0x00, 0x71}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x03, 0x07}));
       EXPECT_EQ(c.up().frame.freq_hz, 904600000u);
       EXPECT_EQ(c.up().dr, 4);
     }},
    {"sticky_answer_first", au915, "one downlink with a block of 2 LinkADRReq and RXParamSetupReq (RX2 DR9): at DR2 (3 bytes of FOpts) RXParamSetupAns 0x07 in every uplink, alone, until a downlink (in RX2 at DR9) comes; then the 2 LinkADRAns 0x07, one per uplink; then none",
     [](Campaign& c) {
       c.joined();
       Bytes req = adrBlock(*c.r, 2);
       Bytes rx = mac({0x05, 0x09, 0x68, 0xE2, 0x8C});  // RX1 offset 0, RX2 DR9 at 923.3 MHz
       req.insert(req.end(), rx.begin(), rx.end());
       ASSERT_EQ(c.report(fopts(req)), 1);
       c.rx2Dr = 9;
       for (int i = 0; i < 2; ++i) {
         ASSERT_EQ(c.report(), 0);
         EXPECT_EQ(c.answers(), mac({0x05, 0x07})) << "uplink " << i;
       }
       Down d = fopts({});
       d.window = 2;
       ASSERT_EQ(c.report(d), 2);
       EXPECT_EQ(c.answers(), mac({0x05, 0x07}));
       EXPECT_EQ(linkAdrAnswers(c, 2), (std::vector<uint8_t>{7, 7}));
       ASSERT_EQ(c.report(), 0);
       EXPECT_TRUE(c.answers().empty());
     }},
    {"sticky_answers_beyond_room", eu868, "one downlink with RXParamSetupReq (RX2 DR3) and DlChannelReq: at DR0 (3 bytes of FOpts) RXParamSetupAns 0x07 until a downlink (in RX2 at DR3) comes, then DlChannelAns 0x03, which waited, until the next downlink; then none",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x05, 0x03, 0xD2, 0xAD, 0x84, 0x0A, 0x00, 0x98, 0x8D, 0x84}))), 1);
       c.rx2Dr = 3;
       c.dlChannels.push_back({868100000, 868700000});
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x05, 0x07}));
       Down d = fopts({});
       d.window = 2;
       ASSERT_EQ(c.report(d), 2);
       EXPECT_EQ(c.answers(), mac({0x05, 0x07}));
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x0A, 0x03})) << "DlChannelAns goes out once there is room";
       ASSERT_EQ(c.report(d), 2);
       EXPECT_EQ(c.answers(), mac({0x0A, 0x03}));
       ASSERT_EQ(c.report(), 0);
       EXPECT_TRUE(c.answers().empty());
     }},
    {"duty_cycle", eu868, "DutyCycleReq -> DutyCycleAns", [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x04, 0x03}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x04}));
     }},
    {"dev_status", eu868, "DevStatusReq -> DevStatusAns battery 255 (unknown), margin of the downlink's SNR (7 dB)",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x06}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x06, 0xFF, 0x07}));
     }},
    {"new_channel", eu868, "NewChannelReq channel 3 at 867.1 MHz DR0..5 -> NewChannelAns 0x03; uplinks use it",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x07, 0x03, 0x18, 0x4F, 0x84, 0x50}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x07, 0x03}));
       bool used = false;
       for (int i = 0; i < 30 && !used; ++i) {
         ASSERT_EQ(c.report(), 0);
         used = c.up().frame.freq_hz == 867100000u;
       }
       EXPECT_TRUE(used);
     }},
    {"dl_channel", eu868, "DlChannelReq channel 0 answers on 868.7 MHz -> DlChannelAns 0x03 until a downlink; RX1 after channel 0 on 868.7 MHz",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x0A, 0x00, 0x98, 0x8D, 0x84}))), 1);  // 868.7 MHz
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x0A, 0x03}));
       c.dlChannels.push_back({868100000, 868700000});
       // Channel 0 only (the request in RX2, which DlChannelReq does not move),
       // then a downlink in RX1 on 868.7 MHz.
       Down adr = fopts(mac({0x03, 0x0F, 0x01, 0x00, 0x01}));
       adr.window = 2;
       ASSERT_EQ(c.report(adr), 2);
       EXPECT_EQ(c.answers(), mac({0x0A, 0x03}));
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x03, 0x07})) << "DlChannelAns no more after the downlink";
       ASSERT_EQ(c.up().frame.freq_hz, 868100000u);
       Down d;
       d.port = 13;
       d.payload = {3};
       EXPECT_EQ(c.report(d), 1);
     }},
    {"tx_param_setup", au915, "TxParamSetupReq (downlink dwell on, 30 dBm) -> TxParamSetupAns", [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x09, 0x2D}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.answers(), mac({0x09}));
     }},
    {"undefined_command_ignored", eu868, "TxParamSetupReq, which EU868 does not define: no answer, the report unchanged",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x09, 0x1D}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_TRUE(c.answers().empty());
     }},
    {"undefined_command_ignored", us915, "NewChannelReq and DlChannelReq, which fixed plans do not define: no answer",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x07, 0x03, 0x18, 0x4F, 0x84, 0x50, 0x0A, 0x00, 0x98, 0x8E, 0x84}))), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_TRUE(c.answers().empty());
     }},
    {"adr_ack_req_and_back_off", eu868, "after LinkADRReq DR5, ADRACKReq from the 64th uplink without a downlink; a downlink ends it; without one full power at 96, DR4 at 128",
     [](Campaign& c) {
       c.joined();
       ASSERT_EQ(c.report(fopts(mac({0x03, 0x53, 0x07, 0x00, 0x01}))), 1);  // DR5, TXPower 3; uplink 0
       for (int i = 1; i <= 65; ++i) ASSERT_EQ(c.report(), 0);  // counted from FCnt 1, the first after the downlink
       EXPECT_TRUE(c.up().up.fCtrl & 0x40) << "ADRACKReq from the 64th";
       ASSERT_EQ(c.report(fopts({})), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_FALSE(c.up().up.fCtrl & 0x40) << "a downlink resets the count";
       for (int i = 0; i < 128; ++i) ASSERT_EQ(c.report(), 0);
       EXPECT_EQ(c.up().frame.power_dbm, 16);
       EXPECT_EQ(c.up().dr, 4);
     }},
    {"confirmed_downlink_acknowledged", eu868, "confirmed downlink; the next uplink has ACK set, the one after not",
     [](Campaign& c) {
       c.joined();
       Down d;
       d.port = 13;
       d.payload = {1};
       d.confirmed = true;
       ASSERT_EQ(c.report(d), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_TRUE(c.up().up.fCtrl & 0x20);
       ASSERT_EQ(c.report(), 0);
       EXPECT_FALSE(c.up().up.fCtrl & 0x20);
     }},
    {"confirmed_downlink_acknowledged", au915, "confirmed downlink at DR2; the next uplink has ACK set", [](Campaign& c) {
       c.joined();
       Down d;
       d.port = 13;
       d.payload = {1};
       d.confirmed = true;
       ASSERT_EQ(c.report(d), 1);
       ASSERT_EQ(c.report(), 0);
       EXPECT_TRUE(c.up().up.fCtrl & 0x20);
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.region().name << " " << c.name; }

class Conformance : public Campaign, public testing::WithParamInterface<Case> {
 public:
  void SetUp() override {
    Campaign::SetUp();
    use(GetParam().region());
  }
};

TEST_P(Conformance, Case) {
  RecordProperty("expect", GetParam().expect);
  GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(campaign, Conformance, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.region().name) + "_" + i.param.name;
                         });

// One line for the whole run: the cases passed of those run, and those that failed.
class Summary : public testing::EmptyTestEventListener {
  void OnTestProgramEnd(const testing::UnitTest& u) override {
    int run = 0, passed = 0;
    std::string failed;
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
      const testing::TestSuite* s = u.GetTestSuite(i);
      for (int k = 0; k < s->total_test_count(); ++k) {
        const testing::TestInfo* t = s->GetTestInfo(k);
        if (!t->should_run()) continue;
        ++run;
        if (t->result()->Passed()) {
          ++passed;
        } else {
          const char* n = std::strrchr(t->name(), '/');
          failed += std::string(failed.empty() ? "" : ", ") + (n ? n + 1 : t->name());
        }
      }
    }
    std::printf("lorawan campaign: %d of %d cases passed%s%s\n", passed, run, failed.empty() ? "" : "; failed: ",
                failed.c_str());
  }
};

const bool kSummary = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Summary);
  return true;
}();

}  // namespace
