// Network activation in power-ups of the virtual board: the node created from
// the store's control block, activated over the air against a network built
// on OpenSSL (sharing no code with the node), its records kept through the
// real store on the EEPROM model, and resumed at the next power-up without a
// frame on the air. Each power-up runs the wake's radio steps as the wake
// does: radio supply, begin_radio, the store, createLoRaWANNode, lwActivate
// retried once a minute with the failure count, an uplink, the session and
// counters into the store, one write-back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../platform/lorawan_net.h"
#include "LoRaWANRecords.h"
#include "board_fixture.h"
#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "lorawan.h"
#include "lorawan_air.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "radio.h"
#include "sim/air.h"
#include "sim/eeprom.h"
#include "sim/powerup.h"
#include "sim/sx1276.h"
#include "wake.h"
#include "zarvik.h"

// The board's printf, as the firmware's printf is bound to it.
extern "C" int pico_stdio_printf(const char* fmt, ...);

namespace {

using lorawan_net::Bytes;
using lorawan_net::Key;
using LoRaWANRecords::get16;
using LoRaWANRecords::get24;
using LoRaWANRecords::get32;
using LoRaWANRecords::put32;
using LoRaWANRecords::put64;

constexpr uint8_t kEepromAddr = 0x50;
constexpr uint8_t kMsgUplink = 20;         // network: a frame the gateway heard, answered with the reply
constexpr uint8_t kMsgNonces = 21;         // the nonces record after a failed attempt
constexpr uint32_t kDataArea = 0x400 + 8;  // chunk 0's data area
constexpr sim::usec kSec = 1000000;

const Key kAppKey = lorawan_net::key_of(
    {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C});
constexpr uint64_t kJoinEUI = 0x70B3D57ED0000001ull;
constexpr uint64_t kDevEUI = 0x0004A30B001C0530ull;
constexpr uint32_t kDevAddr = 0x260B5678;
constexpr uint32_t kNetId = 0x000013;

struct WireFrame {
  uint64_t t_us;
  uint32_t freq_hz;
  uint8_t sf;
  uint32_t bw_hz;
};

std::string pack(const WireFrame& w, const std::vector<uint8_t>& phy) {
  std::string s(reinterpret_cast<const char*>(&w), sizeof w);
  s.append(phy.begin(), phy.end());
  return s;
}
WireFrame unpack(const std::string& s, Bytes* phy) {
  WireFrame w;
  memcpy(&w, s.data(), sizeof w);
  phy->assign(s.begin() + sizeof w, s.end());
  return w;
}

// The wake's radio steps in one power-up; at most `attempts` activations.
void activationWake(int attempts, bool uplink) {
  stdio_init_all();
  i2c_init(i2c0, 400000);
  gpio_set_function(4, GPIO_FUNC_I2C);
  gpio_set_function(5, GPIO_FUNC_I2C);
  gpio_pull_up(4);
  gpio_pull_up(5);
  sim::board().set_signal("radio_supply", true);  // the PMU's radio LDO
  sleep_ms(500);
  begin_radio();
  if (!eeprom.init(i2c0, kEepromAddr)) return;
  eeprom.readBlock(0, reinterpret_cast<uint8_t*>(&data), sizeof data);
  if (!createLoRaWANNode()) return;
  for (int n = 1; !lwActivate(); ++n) {
    sim::host::post(kMsgNonces, std::string(reinterpret_cast<const char*>(data.LWnonces), 16));
    if (n >= attempts) return;  // the wake itself tries without limit
    uint8_t t[2];
    eeprom.readByte(boot_since_unsuccess_address, &t[0]);
    eeprom.readByte(boot_since_unsuccess_address + 1, &t[1]);
    data.boot_since_unsuccess = static_cast<uint16_t>((t[0] | t[1] << 8) + 1);
    pico_stdio_printf("Boot count since unsuccessful join: %u\n", static_cast<unsigned>(data.boot_since_unsuccess));
    t[0] = static_cast<uint8_t>(data.boot_since_unsuccess);
    t[1] = static_cast<uint8_t>(data.boot_since_unsuccess >> 8);
    eeprom.writeBlock(t, boot_since_unsuccess_address, 2);
    sleep_ms(60000);
  }
  if (uplink) {
    uint8_t msg[48] = {};
    for (int i = 0; i < 47; ++i) msg[i] = static_cast<uint8_t>(i + 1);
    uint8_t dl[255];
    size_t dlLen = 0;
    LoRaWANEvent_t up, down;
    node->setADR(true);
    node->sendReceive(msg, 48, 10, dl, &dlLen, false, &up, &down);
  }
  memcpy(data.LWsession, node->getBufferSession(), 290);
  eeprom.writeBlock(data.LWsession, LWsession_address, 290);
  data.boot_count++;
  uint8_t c[4];
  put32(c, data.boot_count);
  eeprom.writeBlock(c, boot_count_address, 4);
  uint8_t u[2] = {static_cast<uint8_t>(data.boot_since_unsuccess),
                  static_cast<uint8_t>(data.boot_since_unsuccess >> 8)};
  eeprom.writeBlock(u, boot_since_unsuccess_address, 2);
  eeprom.closeSession();
}

class ActivationPowerUps : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Eeprom24xx256 part{board};
  sim::Air air{board};
  sim::Sx1276 chip{board, air};
  lorawan_air::Gateway gw{air};
  sim::PowerUpRunner runner{board};

  // The network.
  Key appKey = kAppKey;
  std::vector<bool> accept;  // per join request in order; missing: accept
  uint32_t joinNonce = 0x40;
  std::vector<uint16_t> devNonces;
  Key nwk{}, app{};
  uint32_t upCount = 0;
  std::vector<lorawan_net::Up> uplinks;
  std::vector<uint32_t> upFCnts;
  int framesThisWake = 0;
  std::vector<Bytes> failedNonces;

  void SetUp() override {
    provision();
    gw.on_uplink = [](const sim::AirFrame& f, sim::usec end, lorawan_air::Reply* r) {
      std::string rep = sim::host::request(kMsgUplink, pack({end, f.freq_hz, f.sf, f.bw_hz}, f.phy));
      if (rep.empty()) return false;
      WireFrame w = unpack(rep, &r->phy);
      r->t_us = w.t_us, r->freq_hz = w.freq_hz, r->sf = w.sf, r->bw_hz = w.bw_hz;
      return true;
    };
    runner.on_message(kMsgUplink, [this](const std::string& p) { return network(p); });
    runner.on_message(kMsgNonces, [this](const std::string& p) {
      failedNonces.emplace_back(p.begin(), p.end());
      return std::string();
    });
  }

  std::string network(const std::string& p) {
    Bytes phy;
    WireFrame w = unpack(p, &phy);
    ++framesThisWake;
    if (phy.size() == 23 && phy[0] == 0x00) {
      EXPECT_TRUE(lorawan_net::join_request_ok(appKey, phy.data(), phy.size()));
      uint16_t dn = static_cast<uint16_t>(lorawan_net::rdle(phy.data() + 17, 2));
      devNonces.push_back(dn);
      if (devNonces.size() <= accept.size() && !accept[devNonces.size() - 1]) return std::string();
      ++joinNonce;
      lorawan_net::session_keys(appKey, joinNonce, kNetId, dn, &nwk, &app);
      upCount = 0;
      // RX1: the request's channel and data rate (EU868, offset 0), 5 s after its end.
      return pack({w.t_us + 5 * kSec, w.freq_hz, w.sf, w.bw_hz},
                  lorawan_net::join_accept(appKey, joinNonce, kNetId, kDevAddr, 0, 1));
    }
    uint32_t f16 = static_cast<uint32_t>(lorawan_net::rdle(phy.data() + 6, 2));
    uint32_t fCnt = (upCount & 0xFFFF0000u) | f16;
    lorawan_net::Up u = lorawan_net::open_uplink(nwk, app, phy.data(), phy.size(), fCnt);
    EXPECT_TRUE(u.micOk) << "uplink " << fCnt << " not under the network's session keys";
    upCount = fCnt + 1;
    uplinks.push_back(u);
    upFCnts.push_back(fCnt);
    return std::string();
  }

  // A store in use with chunk 0 active and the given identity; the data
  // block's records erased (0xFF), counters 0.
  void provision(uint8_t region = 0, uint8_t subBand = 0) {
    uint8_t* img = part.bytes();
    memset(img, 0xFF, sim::Eeprom24xx256::kSize);
    put32(img + 0x200, QuorvelNVMagic);
    put32(img + 0x204, 0);
    put64(img + 0x208, kJoinEUI);
    put64(img + 0x210, kDevEUI);
    memcpy(img + 0x218, appKey.data(), 16);
    img[0x248] = 10;
    img[0x249] = region;
    img[0x24A] = subBand;
    memset(img + 0x24B, 0, 5);
    put32(img + 0x400, QuorvelNVMagic);
    put32(img + 0x404, 0);
    memset(img + kDataArea, 0, 6);
  }
  uint8_t* stored() { return part.bytes() + kDataArea; }
  const uint8_t* storedSession() { return stored() + LWsession_address; }
  const uint8_t* storedNonces() { return stored() + LWnonces_address; }
  void setCounters(uint32_t bootCount, uint16_t sinceUnsuccess) {
    put32(stored(), bootCount);
    LoRaWANRecords::put16(stored() + 4, sinceUnsuccess);
  }

  sim::PowerUpResult wake(int attempts = 1, bool uplink = true) {
    framesThisWake = 0;
    sim::PowerUpResult r = runner.run(sim::WakeReason::Clock, [=] { activationWake(attempts, uplink); });
    EXPECT_EQ(r.end, sim::PowerEnd::Returned) << r.uart[0];
    return r;
  }
  static bool has(const sim::PowerUpResult& r, const std::string& s) { return r.uart[0].find(s) != std::string::npos; }
};

TEST_F(ActivationPowerUps, JoinsStoresBothRecordsAndResumesWithoutAFrame) {
  // Erased records: the nonces refused, the session with them; a join.
  sim::PowerUpResult r = wake();
  EXPECT_TRUE(has(r,
                  "Boot count: 0\r\nBeginOTAA state: ERR_NONE\r\nNonces state: RADIOLIB_ERR_NONCES_DISCARDED\r\n"
                  "ActivateOTAA state: RADIOLIB_LORAWAN_NEW_SESSION\r\nJoined network\r\n"))
      << r.uart[0];
  ASSERT_EQ(devNonces, (std::vector<uint16_t>{0}));
  ASSERT_EQ(uplinks.size(), 1u);
  // Both records in the EEPROM, the keys the network derived, the nonces advanced and active.
  EXPECT_EQ(0, memcmp(storedSession() + RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY, nwk.data(), 16));
  EXPECT_EQ(0, memcmp(storedSession() + RADIOLIB_LORAWAN_SESSION_APP_SKEY, app.data(), 16));
  EXPECT_EQ(get32(storedSession() + RADIOLIB_LORAWAN_SESSION_DEV_ADDR), kDevAddr);
  EXPECT_EQ(get32(storedSession() + RADIOLIB_LORAWAN_SESSION_FCNT_UP), 1u);
  EXPECT_TRUE(LoRaWANRecords::session_signature_ok(storedSession()));
  EXPECT_EQ(get16(storedNonces() + RADIOLIB_LORAWAN_NONCES_DEV_NONCE), 1);
  EXPECT_EQ(get24(storedNonces() + RADIOLIB_LORAWAN_NONCES_JOIN_NONCE), joinNonce);
  EXPECT_EQ(storedNonces()[RADIOLIB_LORAWAN_NONCES_ACTIVE], 1);
  EXPECT_TRUE(LoRaWANRecords::session_belongs_to(storedSession(), storedNonces()));
  EXPECT_EQ(get32(stored()), 1u);

  for (int i = 0; i < 2; ++i) {
    uint32_t boot = get32(stored());
    SCOPED_TRACE(boot);
    r = wake(1, false);
    EXPECT_EQ(framesThisWake, 0);  // nothing on the air
    EXPECT_TRUE(has(r, "Boot count: " + std::to_string(boot) +
                           "\r\nBeginOTAA state: ERR_NONE\r\nNonces state: ERR_NONE\r\n"
                           "ActivateOTAA state: RADIOLIB_LORAWAN_SESSION_RESTORED\r\nJoined network\r\n"))
        << r.uart[0];
    r = wake();
    EXPECT_EQ(framesThisWake, 1);  // the uplink only
  }
  EXPECT_EQ(devNonces.size(), 1u);
  EXPECT_EQ(upFCnts, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(get32(stored()), 5u);
}

TEST_F(ActivationPowerUps, BootAndFailureCountsForceAJoinAtTheirMultiples) {
  wake();
  std::vector<uint8_t> joined(part.bytes(), part.bytes() + sim::Eeprom24xx256::kSize);
  struct Case {
    uint32_t boot;
    uint16_t since;
    const char* line;  // nullptr: the session is resumed
  };
  const char* kBoot = "Clearing session\r\n";
  const char* kTen = "Clearing session because of 10 unsuccessful joins\r\n";
  const Case cases[] = {{0, 0, nullptr},  {1000, 0, kBoot}, {2000, 0, kBoot},  {7, 9, nullptr},  {7, 10, kTen},
                        {7, 11, nullptr}, {7, 20, kTen},    {3000, 10, kBoot}, {999, 0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.boot << " " << c.since);
    memcpy(part.bytes(), joined.data(), joined.size());
    setCounters(c.boot, c.since);
    size_t joinsBefore = devNonces.size();
    sim::PowerUpResult r = wake(1, false);
    EXPECT_TRUE(has(r, "Boot count: " + std::to_string(c.boot) + "\r\n")) << r.uart[0];
    EXPECT_EQ(devNonces.size(), joinsBefore + (c.line ? 1 : 0));
    EXPECT_EQ(has(r, kBoot), c.line == kBoot) << r.uart[0];
    EXPECT_EQ(has(r, "Clearing session because"), c.line == kTen) << r.uart[0];
    EXPECT_TRUE(has(r, c.line ? "RADIOLIB_LORAWAN_NEW_SESSION" : "RADIOLIB_LORAWAN_SESSION_RESTORED")) << r.uart[0];
    EXPECT_EQ(get16(stored() + 4), 0);
  }
}

// Records the node must refuse; each then joins with the DevNonce shown.
TEST_F(ActivationPowerUps, RefusedRecordsLeadToAJoin) {
  wake();
  std::vector<uint8_t> joined(part.bytes(), part.bytes() + sim::Eeprom24xx256::kSize);
  struct Case {
    const char* what;
    std::function<void(uint8_t* img)> change;  // on the EEPROM image
    const char* noncesState;
    uint16_t devNonce;
  };
  auto flip = [](size_t off) { return [off](uint8_t* img) { img[kDataArea + LWsession_address + off] ^= 0x01; }; };
  const Case cases[] = {
      {"all zero", [](uint8_t* img) { memset(img + kDataArea + 6, 0, 306); }, "RADIOLIB_ERR_NETWORK_NOT_JOINED", 0},
      {"erased", [](uint8_t* img) { memset(img + kDataArea + 6, 0xFF, 306); }, "RADIOLIB_ERR_NONCES_DISCARDED", 0},
      {"session byte 0", flip(0), "ERR_NONE", 1},
      {"session byte 70", flip(70), "ERR_NONE", 1},
      {"session byte 200", flip(200), "ERR_NONE", 1},
      {"session byte 287", flip(287), "ERR_NONE", 1},
      {"session signature", flip(289), "ERR_NONE", 1},
      {"nonces signature", [](uint8_t* img) { img[kDataArea + LWnonces_address + 15] ^= 0x10; },
       "RADIOLIB_ERR_CHECKSUM_MISMATCH", 0},
      {"AppKey", [](uint8_t* img) { img[0x218 + 15] ^= 0x01; }, "RADIOLIB_ERR_NONCES_DISCARDED", 0},
      {"JoinEUI", [](uint8_t* img) { img[0x208] ^= 0x01; }, "RADIOLIB_ERR_NONCES_DISCARDED", 0},
      {"DevEUI", [](uint8_t* img) { img[0x217] ^= 0x80; }, "RADIOLIB_ERR_NONCES_DISCARDED", 0},
      {"region", [](uint8_t* img) { img[0x249] = 2; }, "RADIOLIB_ERR_NONCES_DISCARDED", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memcpy(part.bytes(), joined.data(), joined.size());
    c.change(part.bytes());
    appKey = kAppKey;
    memcpy(appKey.data(), part.bytes() + 0x218, 16);
    size_t joinsBefore = devNonces.size();
    sim::PowerUpResult r = wake(1, false);
    EXPECT_TRUE(has(r, std::string("Nonces state: ") + c.noncesState + "\r\n")) << r.uart[0];
    EXPECT_TRUE(has(r, "ActivateOTAA state: RADIOLIB_LORAWAN_NEW_SESSION\r\nJoined network\r\n")) << r.uart[0];
    ASSERT_EQ(devNonces.size(), joinsBefore + 1);
    EXPECT_EQ(devNonces.back(), c.devNonce);
    EXPECT_TRUE(LoRaWANRecords::session_belongs_to(storedSession(), storedNonces()));
  }
}

TEST_F(ActivationPowerUps, FailedJoinsAreCountedAndAdvanceTheDevNonce) {
  accept = {false, false, true};
  sim::PowerUpResult r = wake(3);
  EXPECT_TRUE(has(r,
                  "ActivateOTAA state: RADIOLIB_ERR_NO_JOIN_ACCEPT\r\nJoin failed\r\n"
                  "Boot count since unsuccessful join: 1\r\n"))
      << r.uart[0];
  EXPECT_TRUE(has(r, "Boot count since unsuccessful join: 2\r\n")) << r.uart[0];
  EXPECT_EQ(devNonces, (std::vector<uint16_t>{0, 1, 2}));
  // The nonces record after each failed request: DevNonce one higher, not active, signed.
  ASSERT_EQ(failedNonces.size(), 2u);
  for (size_t i = 0; i < failedNonces.size(); ++i) {
    EXPECT_EQ(get16(failedNonces[i].data() + RADIOLIB_LORAWAN_NONCES_DEV_NONCE), i + 1);
    EXPECT_EQ(failedNonces[i][RADIOLIB_LORAWAN_NONCES_ACTIVE], 0);
    EXPECT_TRUE(LoRaWANRecords::nonces_signature_ok(failedNonces[i].data()));
  }
  EXPECT_EQ(get16(stored() + 4), 0);
  EXPECT_EQ(get16(storedNonces() + RADIOLIB_LORAWAN_NONCES_DEV_NONCE), 3);

  // Nine failures stored and a session that is refused: the tenth failure
  // makes the next attempt drop the session explicitly.
  setCounters(get32(stored()), 9);
  stored()[LWsession_address + 288] ^= 0x01;
  devNonces.clear();
  accept = {false, true};
  r = wake(2);
  EXPECT_TRUE(has(r, "Boot count since unsuccessful join: 10\r\n")) << r.uart[0];
  EXPECT_TRUE(has(r, "Clearing session because of 10 unsuccessful joins\r\n")) << r.uart[0];
  EXPECT_EQ(devNonces.size(), 2u);
}

// The new session reaches the EEPROM with the join: a wake that loses its
// power after the join, before its normal end, leaves records the next
// power-up resumes (no second join reusing the DevNonce), and the network
// takes its uplinks.
TEST_F(ActivationPowerUps, ANewSessionSurvivesAPowerLossBeforeTheWakesEnd) {
  sim::PowerUpResult r = runner.run(sim::WakeReason::Clock, [] {
    stdio_init_all();
    i2c_init(i2c0, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
    sim::board().set_signal("radio_supply", true);
    sleep_ms(500);
    begin_radio();
    eeprom.init(i2c0, kEepromAddr);
    eeprom.readBlock(0, reinterpret_cast<uint8_t*>(&data), sizeof data);
    createLoRaWANNode();
    lwActivate();
    sim::board().lose_power(sim::PowerEnd::PowerCut);  // during the presence wait
  });
  EXPECT_EQ(r.end, sim::PowerEnd::PowerCut);
  ASSERT_EQ(devNonces.size(), 1u);
  r = wake();
  EXPECT_TRUE(has(r, "ActivateOTAA state: RADIOLIB_LORAWAN_SESSION_RESTORED")) << r.uart[0];
  EXPECT_EQ(devNonces.size(), 1u);
  ASSERT_EQ(uplinks.size(), 1u);
  EXPECT_TRUE(uplinks.back().micOk);
}

// A power cut tears the session record while a wake's end writes it back:
// the next power-up refuses it and joins again (its nonces record intact, the
// DevNonce continued), and the records it then stores are resumed.
TEST_F(ActivationPowerUps, ASessionRecordTornByAPowerCutIsRefusedAndTheNodeJoinsAgain) {
  wake();
  part.faults().cut_at_write = 2;
  part.faults().cut = sim::Eeprom24xx256::Cut::Torn;
  part.faults().torn_bytes = 40;
  sim::PowerUpResult r = runner.run(sim::WakeReason::Clock, [] { activationWake(1, true); });
  EXPECT_EQ(r.end, sim::PowerEnd::PowerCut);
  part.faults() = {};
  ASSERT_EQ(devNonces.size(), 1u);
  EXPECT_FALSE(LoRaWANRecords::session_signature_ok(storedSession()));
  EXPECT_TRUE(LoRaWANRecords::nonces_signature_ok(storedNonces()));

  r = wake();
  EXPECT_TRUE(has(r, "Nonces state: ERR_NONE\r\nActivateOTAA state: RADIOLIB_LORAWAN_NEW_SESSION")) << r.uart[0];
  ASSERT_EQ(devNonces.size(), 2u);
  EXPECT_EQ(devNonces.back(), 1);
  r = wake();
  EXPECT_TRUE(has(r, "ActivateOTAA state: RADIOLIB_LORAWAN_SESSION_RESTORED")) << r.uart[0];
  EXPECT_EQ(devNonces.size(), 2u);
  EXPECT_TRUE(uplinks.back().micOk);
}

// createLoRaWANNode on the control block as stored.
class NodeCreation : public zarvik_test::BoardTest {
 protected:
  sim::Eeprom24xx256 part{board};
};

TEST_F(NodeCreation, UnconfiguredOrUnusableIdentityRegionOrSubBandCreatesNoNode) {
  struct Case {
    const char* what;
    int offset;  // control-block byte changed, -1: none
    std::vector<uint8_t> bytes;
    uint8_t region, subBand;
    bool created;
  };
  const std::vector<uint8_t> ff8(8, 0xFF), ff16(16, 0xFF);
  std::vector<uint8_t> key15(16, 0xFF);
  key15[7] = 0x00;
  const Case cases[] = {
      {"configured", -1, {}, 0, 0, true},
      {"JoinEUI unset", 0x08, ff8, 0, 0, false},
      {"DevEUI unset", 0x10, ff8, 0, 0, false},
      {"AppKey unset", 0x18, ff16, 0, 0, false},
      {"AppKey with one set byte", 0x18, key15, 0, 0, true},
      {"NwkKey unset", 0x28, ff16, 0, 0, true},
      {"region unset", -1, {}, 0xFF, 0, false},
      {"region 11", -1, {}, 11, 0, false},
      {"region 254", -1, {}, 254, 0, false},
      {"IN865", -1, {}, 10, 0, true},
      {"sub-band unset", -1, {}, 0, 0xFF, false},
      {"US915 sub-band 8", -1, {}, 1, 8, true},
      {"US915 sub-band 9", -1, {}, 1, 9, false},
      {"AU915 sub-band 9", -1, {}, 3, 9, false},
      {"CN500 sub-band 12", -1, {}, 4, 12, true},
      {"CN500 sub-band 13", -1, {}, 4, 13, false},
      {"EU868 sub-band 3", -1, {}, 0, 3, true},
  };
  stdio_init_all();
  setup_i2c();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* img = part.bytes();
    memset(img, 0xFF, sim::Eeprom24xx256::kSize);
    put32(img + 0x200, QuorvelNVMagic);
    put32(img + 0x204, 0);
    put64(img + 0x208, kJoinEUI);
    put64(img + 0x210, kDevEUI);
    memcpy(img + 0x218, kAppKey.data(), 16);
    if (c.offset >= 0) memcpy(img + 0x200 + c.offset, c.bytes.data(), c.bytes.size());
    img[0x249] = c.region;
    img[0x24A] = c.subBand;
    put32(img + 0x400, QuorvelNVMagic);
    put32(img + 0x404, 0);
    ASSERT_TRUE(eeprom.init(i2c0, kEepromAddr));
    size_t before = uart_text().size();
    node = nullptr;
    subBand = 0x42;
    EXPECT_EQ(createLoRaWANNode(), c.created);
    EXPECT_EQ(subBand, c.subBand);
    std::string out = uart_text().substr(before);
    EXPECT_EQ(out, c.created ? "" : "WARNING - LoRaWAN EUIs, Keys, Region, or Sub-Band are not configured\r\n");
    EXPECT_EQ(node != nullptr, c.created);
    delete node;
    node = nullptr;
  }
}

}  // namespace
