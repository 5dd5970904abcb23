#include "LoRaWANMac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lorawan_net.h"

namespace {

using lorawan_net::Bytes;
using lorawan_net::Key;
using namespace LoRaWANRecords;

const Key kAppKey = lorawan_net::key_of(
    {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C});
constexpr uint64_t kJoinEUI = 0x70B3D57ED0000001ull;
constexpr uint64_t kDevEUI = 0x0004A30B001C0530ull;
constexpr uint32_t kDevAddr = 0x260B1234;
constexpr uint32_t kNetId = 0x000013;

// One node and the network's view of it: the network side uses only OpenSSL.
struct Link {
  LoRaWANSession s{};
  Key nwk{}, app{};
  uint32_t upCount = 0;    // the network's uplink counter
  uint32_t downCount = 0;  // the network's next downlink counter
  uint32_t rnd = 1;

  void begin(const LoRaWANBand_t* band, uint8_t subBand = 0) {
    ASSERT_TRUE(LoRaWANMac::begin(&s, band, subBand, kJoinEUI, kDevEUI, kAppKey.data()));
  }

  // Join request on the air, checked by the network; returns the DevNonce it carried.
  uint16_t sendJoinRequest(LoRaWANTxInfo_t* tx = nullptr) {
    LoRaWANMac::startJoin(&s);
    LoRaWANTxInfo_t t;
    EXPECT_TRUE(LoRaWANMac::joinChannel(&s, 255, rnd++, &t));
    uint8_t f[RADIOLIB_LORAWAN_JOIN_REQUEST_LEN];
    EXPECT_TRUE(LoRaWANFrame::buildJoinRequest(s.appKey, s.joinEUI, s.devEUI, s.devNonce, f));
    EXPECT_TRUE(lorawan_net::join_request_ok(kAppKey, f, sizeof f));
    uint16_t devNonce = static_cast<uint16_t>(lorawan_net::rdle(f + 17, 2));
    LoRaWANMac::joinRequestSent(&s);
    if (tx) *tx = t;
    return devNonce;
  }

  int16_t join(uint32_t joinNonce, uint8_t dlSettings = 0, uint8_t rxDelay = 1, const Bytes& cfList = {}) {
    uint16_t devNonce = sendJoinRequest();
    Bytes ja = lorawan_net::join_accept(kAppKey, joinNonce, kNetId, kDevAddr, dlSettings, rxDelay, cfList);
    LoRaWANJoinAccept_t parsed;
    EXPECT_EQ(LoRaWANFrame::parseJoinAccept(s.appKey, ja.data(), ja.size(), &parsed), LoRaWANRxResult::Ok);
    int16_t st = LoRaWANMac::acceptJoin(&s, parsed, devNonce);
    if (st == RADIOLIB_LORAWAN_NEW_SESSION) {
      lorawan_net::session_keys(kAppKey, joinNonce, kNetId, devNonce, &nwk, &app);
      upCount = 0;
      downCount = 0;
    }
    return st;
  }

  // An uplink the network opens and checks; returns what it saw.
  lorawan_net::Up uplink(size_t len = 48, LoRaWANTxInfo_t* txOut = nullptr, bool confirmed = false) {
    Bytes data(len, 0x5A);
    uint8_t frame[256];
    LoRaWANTxInfo_t tx;
    int16_t st = LoRaWANMac::prepareUplink(&s, 10, data.data(), len, confirmed, rnd++, frame, sizeof frame, &tx);
    EXPECT_EQ(st, RADIOLIB_ERR_NONE);
    if (st != RADIOLIB_ERR_NONE) return {};
    lorawan_net::Up u = lorawan_net::open_uplink(nwk, app, frame, tx.len, upCount++);
    EXPECT_TRUE(u.micOk);
    EXPECT_EQ(u.payload, data);
    if (txOut) *txOut = tx;
    return u;
  }

  Bytes downFrame(Bytes fopts, int port = -1, Bytes payload = {}, bool confirmed = false, uint8_t flags = 0) {
    lorawan_net::Down d;
    d.devAddr = kDevAddr;
    d.fCnt = downCount++;
    d.confirmed = confirmed;
    d.fCtrlFlags = flags;
    d.fOpts = std::move(fopts);
    d.port = port;
    d.payload = std::move(payload);
    return lorawan_net::downlink(nwk, app, d);
  }

  LoRaWANRxResult deliver(const Bytes& f, int8_t snr = 5, Bytes* payloadOut = nullptr) {
    uint8_t payload[RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD];
    LoRaWANDownlink_t dl;
    LoRaWANRxResult r = LoRaWANMac::processDownlink(&s, f.data(), f.size(), snr, payload, sizeof payload, &dl);
    if (r == LoRaWANRxResult::Ok && payloadOut) payloadOut->assign(payload, payload + dl.payloadLen);
    return r;
  }

  LoRaWANRxResult mac(Bytes fopts, int8_t snr = 5) { return deliver(downFrame(std::move(fopts)), snr); }

  Bytes session() {
    Bytes r(RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
    LoRaWANMac::exportSession(&s, r.data());
    return r;
  }
  Bytes nonces() {
    Bytes r(RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
    LoRaWANMac::exportNonces(&s, r.data());
    return r;
  }
  Bytes queue() const { return Bytes(s.macQueue, s.macQueue + s.macQueueLen); }

  // A power-up: a fresh node given back both records.
  void restart() {
    Bytes n = nonces(), r = session();
    LoRaWANSession old = s;
    s = LoRaWANSession{};
    ASSERT_TRUE(LoRaWANMac::begin(&s, old.band, old.subBand, kJoinEUI, kDevEUI, kAppKey.data()));
    s.battery = old.battery;
    ASSERT_EQ(LoRaWANMac::importNonces(&s, n.data()), RADIOLIB_ERR_NONE);
    ASSERT_EQ(LoRaWANMac::importSession(&s, r.data()), RADIOLIB_ERR_NONE);
    ASSERT_EQ(session(), r);
  }
};

Bytes f24(uint32_t hz) {
  Bytes b;
  lorawan_net::le(b, hz / 100, 3);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- join ---------------------------------------------------------------------

TEST(LoRaWANMacJoin, JoinDerivesTheNetworksKeysAndAppliesTheAcceptsSettings) {
  Link l;
  l.begin(&EU868);
  Bytes cf = cat({f24(867100000), f24(867300000), f24(867500000), f24(867700000), f24(867900000), {0x00}});
  ASSERT_EQ(l.join(0x000001, 0x23, 5, cf), RADIOLIB_LORAWAN_NEW_SESSION);
  EXPECT_EQ(Bytes(l.s.nwkSKey, l.s.nwkSKey + 16), Bytes(l.nwk.begin(), l.nwk.end()));
  EXPECT_EQ(Bytes(l.s.appSKey, l.s.appSKey + 16), Bytes(l.app.begin(), l.app.end()));

  Bytes r = l.session();
  Bytes n = l.nonces();
  EXPECT_TRUE(session_signature_ok(r.data()));
  for (int k : {RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY, RADIOLIB_LORAWAN_SESSION_FNWK_SINT_KEY,
                RADIOLIB_LORAWAN_SESSION_SNWK_SINT_KEY})
    EXPECT_EQ(Bytes(&r[k], &r[k] + 16), Bytes(l.nwk.begin(), l.nwk.end()));
  EXPECT_EQ(Bytes(&r[RADIOLIB_LORAWAN_SESSION_APP_SKEY], &r[RADIOLIB_LORAWAN_SESSION_APP_SKEY] + 16),
            Bytes(l.app.begin(), l.app.end()));
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_DEV_ADDR]), kDevAddr);
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_HOMENET_ID]), kNetId);
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_VERSION], 0);
  EXPECT_EQ(get16(&r[RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE]), get16(&n[RADIOLIB_LORAWAN_NONCES_SIGNATURE]));
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP]), 0xFFFFFFFFu);
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_ADR_FCNT]), 0u);
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_ADR_PARAM_SETUP], 0x65);
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP], 0x23);
  EXPECT_EQ(get24(&r[RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP + 1]), 8695250u);
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP], 5);
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_LINK_ADR], EU868.defaultDr << 4);
  EXPECT_EQ(get16(&r[RADIOLIB_LORAWAN_SESSION_LINK_ADR + 1]), 0x00FF);  // 3 default + 5 CFList channels
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_LINK_ADR + 13], 1);
  // Channel entries: defaults and the CFList's, as NewChannelReq payloads.
  const uint8_t* e7 = &r[RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + 7 * 5];
  EXPECT_EQ(e7[0], 7);
  EXPECT_EQ(get24(e7 + 1), 8679000u);
  EXPECT_EQ(e7[4], 0x50);
  EXPECT_EQ(get24(&r[RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + 1]), 8681000u);
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + 8 * 5], 0);

  EXPECT_EQ(get16(&n[RADIOLIB_LORAWAN_NONCES_DEV_NONCE]), 1);
  EXPECT_EQ(get24(&n[RADIOLIB_LORAWAN_NONCES_JOIN_NONCE]), 1u);
  EXPECT_EQ(n[RADIOLIB_LORAWAN_NONCES_ACTIVE], 1);
  EXPECT_EQ(n[RADIOLIB_LORAWAN_NONCES_PLAN], 0);
  EXPECT_TRUE(nonces_signature_ok(n.data()));

  // Windows after an uplink follow the accept's settings: RX1 after 5 s at DR - 2, RX2 at DR3.
  LoRaWANTxInfo_t tx;
  ASSERT_TRUE(LoRaWANMac::setDatarate(&l.s, 5));
  l.uplink(48, &tx);
  LoRaWANRxWindow_t rx1, rx2;
  LoRaWANMac::rxWindows(&l.s, tx, &rx1, &rx2);
  EXPECT_EQ(rx1.delayMs, 5000u);
  EXPECT_EQ(rx1.freq, tx.freq);
  EXPECT_EQ(rx1.dr, 3);
  EXPECT_EQ(rx2.delayMs, 6000u);
  EXPECT_EQ(rx2.freq, 869525000u);
  EXPECT_EQ(rx2.dr, 3);
  EXPECT_EQ(rx2.sf, 9);
}

TEST(LoRaWANMacJoin, FixedPlanJoinsInItsSubBandAndTakesAMaskCfList) {
  Link l;
  l.begin(&US915, 2);
  // Requests alternate with the DevNonce: DR0 on the sub-band's 125 kHz
  // channels, DR4 on its 500 kHz channel (RP002-1.0.x, US902-928 join requests).
  for (int i = 0; i < 50; ++i) {
    l.s.devNonce = static_cast<uint16_t>(i);
    bool wide = i % 2 == 1;
    LoRaWANTxInfo_t tx;
    ASSERT_TRUE(LoRaWANMac::joinChannel(&l.s, 255, static_cast<uint32_t>(i * 7919), &tx));
    if (wide) {
      EXPECT_EQ(tx.channel, 65);
      EXPECT_EQ(tx.dr, US915.joinDr500);
      EXPECT_EQ(tx.freq, 904600000u);
    } else {
      EXPECT_GE(tx.channel, 8);
      EXPECT_LE(tx.channel, 15);
      EXPECT_EQ(tx.dr, US915.joinDr);
      EXPECT_EQ(tx.freq, 902300000u + 200000u * tx.channel);
    }
    LoRaWANRxWindow_t rx1, rx2;
    LoRaWANMac::joinRxWindows(&l.s, tx, &rx1, &rx2);
    EXPECT_EQ(rx1.freq, 923300000u + 600000u * (tx.channel % 8));
    EXPECT_EQ(rx1.dr, wide ? 13 : 10);  // DR4 or DR0 uplink, offset 0
    EXPECT_EQ(rx1.delayMs, 5000u);
    EXPECT_EQ(rx2.freq, 923300000u);
    EXPECT_EQ(rx2.dr, 8);
    EXPECT_EQ(rx2.delayMs, 6000u);
  }
  l.s.devNonce = 0;
  LoRaWANTxInfo_t tx;
  EXPECT_TRUE(LoRaWANMac::joinChannel(&l.s, 4, 3, &tx));  // the sub-band's 500 kHz channel
  EXPECT_EQ(tx.channel, 65);
  EXPECT_FALSE(LoRaWANMac::joinChannel(&l.s, 7, 3, &tx));

  // CFList type 1: channels 32..39 and 500 kHz channel 66.
  Bytes cf = {0, 0, 0, 0, 0xFF, 0x00, 0, 0, 0x04, 0x00, 0, 0, 0, 0, 0, 0x01};
  ASSERT_EQ(l.join(1, 0, 1, cf), RADIOLIB_LORAWAN_NEW_SESSION);
  EXPECT_EQ(l.s.mask0, 0xFF00000000ull);
  EXPECT_EQ(l.s.mask64, 0x04u);

  LoRaWANSession bad;
  EXPECT_FALSE(LoRaWANMac::begin(&bad, &US915, 9, kJoinEUI, kDevEUI, kAppKey.data()));
  EXPECT_EQ(bad.mask0, ~uint64_t{0});  // never past the plan: every channel
}

TEST(LoRaWANMacJoin, JoinNonceMustGrowOverTheRecordedOne) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(5), RADIOLIB_LORAWAN_NEW_SESSION);
  Bytes n = l.nonces();
  // Next wake: the nonces are restored, the session is dropped.
  l.begin(&EU868);
  ASSERT_EQ(LoRaWANMac::importNonces(&l.s, n.data()), RADIOLIB_ERR_NONE);
  LoRaWANMac::clearSession(&l.s);
  EXPECT_EQ(l.join(5), RADIOLIB_ERR_JOIN_NONCE_INVALID);
  EXPECT_FALSE(l.s.active);
  EXPECT_EQ(l.join(4), RADIOLIB_ERR_JOIN_NONCE_INVALID);
  EXPECT_EQ(l.join(6), RADIOLIB_LORAWAN_NEW_SESSION);
  EXPECT_EQ(get16(&l.nonces()[RADIOLIB_LORAWAN_NONCES_DEV_NONCE]), 4);  // four join requests so far

  // With cleared nonces any JoinNonce is taken, DevNonce counting from 0.
  l.begin(&EU868);
  EXPECT_EQ(l.join(2), RADIOLIB_LORAWAN_NEW_SESSION);
  EXPECT_EQ(get16(&l.nonces()[RADIOLIB_LORAWAN_NONCES_DEV_NONCE]), 1);
}

TEST(LoRaWANMacJoin, AJoinRequestWithoutAcceptLeavesTheNoncesAdvancedAndInactive) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(5), RADIOLIB_LORAWAN_NEW_SESSION);
  Bytes before = l.nonces();
  Bytes rec = l.session();
  l.sendJoinRequest();
  Bytes after = l.nonces();
  EXPECT_EQ(get16(&after[RADIOLIB_LORAWAN_NONCES_DEV_NONCE]), get16(&before[RADIOLIB_LORAWAN_NONCES_DEV_NONCE]) + 1);
  EXPECT_EQ(after[RADIOLIB_LORAWAN_NONCES_ACTIVE], 0);
  EXPECT_TRUE(nonces_signature_ok(after.data()));
  // The stored session no longer belongs to these nonces.
  l.begin(&EU868);
  ASSERT_EQ(LoRaWANMac::importNonces(&l.s, after.data()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(LoRaWANMac::importSession(&l.s, rec.data()), RADIOLIB_ERR_SESSION_DISCARDED);
}

// ---- records ------------------------------------------------------------------

TEST(LoRaWANMacRecords, NoncesRecordChecksRunInOrder) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(5), RADIOLIB_LORAWAN_NEW_SESSION);
  Bytes good = l.nonces();
  auto resigned = [](Bytes b, int off, uint8_t v) {
    b[off] = v;
    sign_nonces(b.data());
    return b;
  };
  struct {
    const char* what;
    Bytes rec;
    int16_t want;
  } cases[] = {
      {"all zero", Bytes(16, 0), RADIOLIB_ERR_NETWORK_NOT_JOINED},
      {"erased", Bytes(16, 0xFF), RADIOLIB_ERR_NONCES_DISCARDED},
      {"bad signature",
       [&] {
         Bytes b = good;
         b[8] ^= 1;
         return b;
       }(),
       RADIOLIB_ERR_CHECKSUM_MISMATCH},
      {"other key checksum", resigned(good, RADIOLIB_LORAWAN_NONCES_CHECKSUM, good[6] ^ 1),
       RADIOLIB_ERR_NONCES_DISCARDED},
      {"other region", resigned(good, RADIOLIB_LORAWAN_NONCES_PLAN, 1), RADIOLIB_ERR_NONCES_DISCARDED},
      {"other class", resigned(good, RADIOLIB_LORAWAN_NONCES_CLASS, 0x0B), RADIOLIB_ERR_NONCES_DISCARDED},
      {"other mode", resigned(good, RADIOLIB_LORAWAN_NONCES_MODE, 0x01), RADIOLIB_ERR_NONCES_DISCARDED},
      {"version 2", resigned(good, RADIOLIB_LORAWAN_NONCES_VERSION, 2), RADIOLIB_ERR_NONE},
      {"good", good, RADIOLIB_ERR_NONE},
  };
  for (auto& c : cases) {
    LoRaWANSession s;
    LoRaWANMac::begin(&s, &EU868, 0, kJoinEUI, kDevEUI, kAppKey.data());
    EXPECT_EQ(LoRaWANMac::importNonces(&s, c.rec.data()), c.want) << c.what;
    EXPECT_EQ(s.devNonce, c.want == RADIOLIB_ERR_NONE ? 1 : 0) << c.what;
    EXPECT_FALSE(s.noncesActive) << c.what;
  }
  // An active node changes nothing.
  EXPECT_EQ(LoRaWANMac::importNonces(&l.s, Bytes(16, 0).data()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(l.nonces(), good);
  // A changed AppKey gives another key checksum.
  Key other = kAppKey;
  other[15] ^= 0x80;
  LoRaWANSession s;
  LoRaWANMac::begin(&s, &EU868, 0, kJoinEUI, kDevEUI, other.data());
  EXPECT_EQ(LoRaWANMac::importNonces(&s, good.data()), RADIOLIB_ERR_NONCES_DISCARDED);
  LoRaWANMac::begin(&s, &EU868, 0, kJoinEUI, kDevEUI + 1, kAppKey.data());
  EXPECT_EQ(LoRaWANMac::importNonces(&s, good.data()), RADIOLIB_ERR_NONCES_DISCARDED);
}

TEST(LoRaWANMacRecords, SessionRecordIsRefusedWholeOrTakenWhole) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(5), RADIOLIB_LORAWAN_NEW_SESSION);
  l.uplink();
  Bytes n = l.nonces(), r = l.session();
  auto fresh = [&](bool withNonces) {
    LoRaWANSession s;
    LoRaWANMac::begin(&s, &EU868, 0, kJoinEUI, kDevEUI, kAppKey.data());
    if (withNonces) {
      EXPECT_EQ(LoRaWANMac::importNonces(&s, n.data()), RADIOLIB_ERR_NONE);
    }
    return s;
  };
  LoRaWANSession s = fresh(true);
  EXPECT_EQ(LoRaWANMac::importSession(&s, Bytes(290, 0).data()), RADIOLIB_ERR_NETWORK_NOT_JOINED);
  EXPECT_EQ(LoRaWANMac::importSession(&s, Bytes(290, 0xFF).data()), RADIOLIB_ERR_CHECKSUM_MISMATCH);
  for (size_t i = 0; i < RADIOLIB_LORAWAN_SESSION_SIGNATURE; i += 13) {
    Bytes b = r;
    b[i] ^= 0x40;
    EXPECT_EQ(LoRaWANMac::importSession(&s, b.data()), RADIOLIB_ERR_CHECKSUM_MISMATCH) << i;
  }
  EXPECT_FALSE(s.active);
  // After a refused nonces record the node's nonces are all zero.
  LoRaWANSession s2 = fresh(false);
  EXPECT_EQ(LoRaWANMac::importNonces(&s2, Bytes(16, 0xFF).data()), RADIOLIB_ERR_NONCES_DISCARDED);
  EXPECT_EQ(LoRaWANMac::importSession(&s2, r.data()), RADIOLIB_ERR_SESSION_DISCARDED);
  Bytes zeroSig = r;
  put16(&zeroSig[RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE], 0);
  sign_session(zeroSig.data());
  EXPECT_EQ(LoRaWANMac::importSession(&s2, zeroSig.data()), RADIOLIB_ERR_NONE);

  ASSERT_EQ(LoRaWANMac::importSession(&s, r.data()), RADIOLIB_ERR_NONE);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.fCntUp, 1u);
  EXPECT_EQ(s.devAddr, kDevAddr);
  Bytes back(290);
  LoRaWANMac::exportSession(&s, back.data());
  EXPECT_EQ(back, r);
  Bytes n2(16);
  LoRaWANMac::exportNonces(&s, n2.data());
  EXPECT_EQ(n2, n);                                                                   // active again, same signature
  EXPECT_EQ(LoRaWANMac::importSession(&s, Bytes(290, 0).data()), RADIOLIB_ERR_NONE);  // active: unchanged
  LoRaWANMac::exportSession(&s, back.data());
  EXPECT_EQ(back, r);
}

TEST(LoRaWANMacRecords, ARecordWithOutOfRangeFieldsCannotPushTheNodePastItsPlan) {
  Link l;
  l.begin(&US915, 2);
  ASSERT_EQ(l.join(5), RADIOLIB_LORAWAN_NEW_SESSION);
  Bytes n = l.nonces(), r = l.session();
  r[RADIOLIB_LORAWAN_SESSION_LINK_ADR] = 0x7F;  // DR7 (reserved), power index 15
  put64(&r[RADIOLIB_LORAWAN_SESSION_LINK_ADR + 1], 0);
  put32(&r[RADIOLIB_LORAWAN_SESSION_LINK_ADR + 9], 0xFFFFFF00);  // only channels past the grid
  r[RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP] = 0x7F;
  r[RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_LEN] = 200;
  sign_session(r.data());
  LoRaWANSession s;
  LoRaWANMac::begin(&s, &US915, 2, kJoinEUI, kDevEUI, kAppKey.data());
  ASSERT_EQ(LoRaWANMac::importNonces(&s, n.data()), RADIOLIB_ERR_NONE);
  ASSERT_EQ(LoRaWANMac::importSession(&s, r.data()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(s.dataRate, US915.defaultDr);
  EXPECT_EQ(s.txPowerIndex, 0);
  EXPECT_EQ(s.mask0, 0xFF00u);
  EXPECT_EQ(s.mask64, 0x02u);
  EXPECT_EQ(s.rx2Dr, 8);
  EXPECT_EQ(s.macQueueLen, 0);
}

// ---- uplink and downlink ------------------------------------------------------

TEST(LoRaWANMacData, UplinksAndDownlinksPassTheNetworksChecks) {
  Link l;
  l.begin(&US915, 2);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  for (int i = 0; i < 20; ++i) {
    LoRaWANTxInfo_t tx;
    lorawan_net::Up u = l.uplink(48, &tx);
    EXPECT_EQ(u.fCnt16, i);
    EXPECT_EQ(u.port, 10);
    EXPECT_EQ(u.fCtrl & RADIOLIB_LORAWAN_FCTRL_ADR, RADIOLIB_LORAWAN_FCTRL_ADR);
    EXPECT_GE(tx.channel, 8);
    EXPECT_LE(tx.channel, 15);  // DR1 is a 125 kHz rate: never the 500 kHz channel
    EXPECT_EQ(tx.sf, 9);
    EXPECT_EQ(tx.powerDbm, 30);
    LoRaWANRxWindow_t rx1, rx2;
    LoRaWANMac::rxWindows(&l.s, tx, &rx1, &rx2);
    EXPECT_EQ(rx1.freq, 923300000u + 600000u * (tx.channel % 8));
    EXPECT_EQ(rx1.dr, 11);
    EXPECT_EQ(rx1.delayMs, 1000u);
    EXPECT_EQ(rx2.delayMs, 2000u);
  }
  Bytes got;
  ASSERT_EQ(l.deliver(l.downFrame({}, 13, {0x2A}), 5, &got), LoRaWANRxResult::Ok);
  EXPECT_EQ(got, Bytes{0x2A});
  EXPECT_EQ(get32(&l.session()[RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN]), 0u);
  ASSERT_EQ(l.deliver(l.downFrame({}, 20, {0x01}), 5, &got), LoRaWANRxResult::Ok);
  Bytes r = l.session();
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN]), 1u);
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_A_FCNT_DOWN]), 0u);
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_ADR_FCNT]), 20u);
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_FCNT_UP]), 20u);

  // Confirmed downlink: the next uplink acknowledges it, once.
  ASSERT_EQ(l.deliver(l.downFrame({}, -1, {}, true)), LoRaWANRxResult::Ok);
  EXPECT_EQ(get32(&l.session()[RADIOLIB_LORAWAN_SESSION_CONF_FCNT_DOWN]), 2u);
  EXPECT_EQ(l.uplink().fCtrl & RADIOLIB_LORAWAN_FCTRL_ACK, RADIOLIB_LORAWAN_FCTRL_ACK);
  EXPECT_EQ(l.uplink().fCtrl & RADIOLIB_LORAWAN_FCTRL_ACK, 0);
  // Confirmed uplink: recorded until a downlink acknowledges it.
  lorawan_net::Up cu = l.uplink(48, nullptr, true);
  EXPECT_TRUE(cu.confirmed);
  EXPECT_EQ(get32(&l.session()[RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP]), 22u);
  ASSERT_EQ(l.deliver(l.downFrame({}, -1, {}, false, RADIOLIB_LORAWAN_FCTRL_ACK)), LoRaWANRxResult::Ok);
  EXPECT_EQ(get32(&l.session()[RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP]), 0xFFFFFFFFu);
}

TEST(LoRaWANMacData, DownlinkCounterIsRebuiltPastA16BitWrapAndSurvivesAPowerUp) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  l.uplink();
  l.downCount = 0xFFFE;
  ASSERT_EQ(l.deliver(l.downFrame({})), LoRaWANRxResult::Ok);
  l.restart();
  l.downCount = 0x10002;  // two frames lost across the wrap
  ASSERT_EQ(l.deliver(l.downFrame({}, 13, {7})), LoRaWANRxResult::Ok);
  EXPECT_EQ(get32(&l.session()[RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN]), 0x10002u);
  l.restart();
  l.downCount = 0x10002;
  EXPECT_EQ(l.deliver(l.downFrame({})), LoRaWANRxResult::CounterReplay);
}

TEST(LoRaWANMacData, ReplayedForgedAndMalformedDownlinksChangeNothing) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  ASSERT_EQ(l.mac({0x08, 0x02}), LoRaWANRxResult::Ok);  // RXTimingSetupAns now queued
  l.uplink();
  Bytes replay = l.downFrame({0x04, 0x05, 0x06});
  ASSERT_EQ(l.deliver(replay), LoRaWANRxResult::Ok);
  l.uplink();
  LoRaWANSession before = l.s;
  Bytes rec = l.session();

  Bytes forged = l.downFrame({0x04, 0x07});
  forged[forged.size() - 1] ^= 0x01;
  Bytes otherKey = [&] {
    Key k = l.nwk;
    k[3] ^= 1;
    lorawan_net::Down d;
    d.devAddr = kDevAddr;
    d.fCnt = l.downCount;
    d.fOpts = {0x04, 0x07};
    return lorawan_net::downlink(k, l.app, d);
  }();
  Bytes notMine = [&] {
    lorawan_net::Down d;
    d.devAddr = kDevAddr ^ 0x100;
    d.fCnt = l.downCount;
    d.fOpts = {0x06};
    return lorawan_net::downlink(l.nwk, l.app, d);
  }();
  Bytes cut = l.downFrame({0x06});
  cut.resize(10);
  struct {
    const char* what;
    Bytes f;
    LoRaWANRxResult want;
  } cases[] = {{"replay", replay, LoRaWANRxResult::CounterReplay},
               {"forged MIC", forged, LoRaWANRxResult::MicMismatch},
               {"other key", otherKey, LoRaWANRxResult::MicMismatch},
               {"other device", notMine, LoRaWANRxResult::AddressMismatch},
               {"truncated", cut, LoRaWANRxResult::Malformed}};
  for (auto& c : cases) {
    EXPECT_EQ(l.deliver(c.f), c.want) << c.what;
    EXPECT_EQ(l.session(), rec) << c.what;
    EXPECT_EQ(l.queue(), Bytes(before.macQueue, before.macQueue + before.macQueueLen)) << c.what;
    EXPECT_EQ(l.s.lastSnr, before.lastSnr) << c.what;
  }
  EXPECT_EQ(LoRaWANFrame::statusOf(LoRaWANRxResult::CounterReplay), RADIOLIB_ERR_N_FCNT_DOWN_INVALID);
}

// ---- payload limits -----------------------------------------------------------

TEST(LoRaWANMacLimits, ReportFitsOnlyWhereTheDataRateCarriesIt) {
  Link l;
  l.begin(&US915, 2);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  uint8_t data[48] = {}, frame[256];
  LoRaWANTxInfo_t tx;
  ASSERT_TRUE(LoRaWANMac::setDatarate(&l.s, 0));
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 10, data, 48, false, 1, frame, sizeof frame, &tx),
            RADIOLIB_ERR_PACKET_TOO_LONG);
  EXPECT_EQ(l.s.fCntUp, 0u);
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 10, data, 11, false, 1, frame, sizeof frame, &tx), RADIOLIB_ERR_NONE);
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 10, data, 12, false, 1, frame, sizeof frame, &tx),
            RADIOLIB_ERR_PACKET_TOO_LONG);
  ASSERT_TRUE(LoRaWANMac::setDatarate(&l.s, 2));
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 10, data, 48, false, 1, frame, sizeof frame, &tx), RADIOLIB_ERR_NONE);
  EXPECT_EQ(tx.len, 61u);
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 0, data, 4, false, 1, frame, sizeof frame, &tx), RADIOLIB_ERR_INVALID_PORT);
  EXPECT_FALSE(LoRaWANMac::setDatarate(&l.s, 5));  // LR-FHSS: not for this node
}

TEST(LoRaWANMacLimits, As923DwellTimeLimitsTheReportUntilTheNetworkLiftsIt) {
  Link l;
  l.begin(&AS923);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  ASSERT_TRUE(LoRaWANMac::uplinkDwell(&l.s));
  uint8_t data[48] = {}, frame[256];
  LoRaWANTxInfo_t tx;
  ASSERT_TRUE(LoRaWANMac::setDatarate(&l.s, 2));
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 10, data, 48, false, 1, frame, sizeof frame, &tx),
            RADIOLIB_ERR_DWELL_TIME_EXCEEDED);
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 10, data, 11, false, 1, frame, sizeof frame, &tx), RADIOLIB_ERR_NONE);
  EXPECT_LE(tx.timeOnAirUs, 400000u);
  ASSERT_TRUE(LoRaWANMac::setDatarate(&l.s, 3));
  EXPECT_EQ(LoRaWANMac::prepareUplink(&l.s, 10, data, 48, false, 1, frame, sizeof frame, &tx), RADIOLIB_ERR_NONE);
  EXPECT_EQ(tx.timeOnAirUs, 369664u);
  l.upCount = 2;

  // TxParamSetupReq: uplink dwell off, downlink dwell on, MaxEIRP 14 dBm (code 4).
  ASSERT_EQ(l.mac({0x09, 0x24}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue(), (Bytes{0x09}));
  EXPECT_EQ(l.session()[RADIOLIB_LORAWAN_SESSION_TX_PARAM_SETUP], 0x24);
  EXPECT_FALSE(LoRaWANMac::uplinkDwell(&l.s));
  ASSERT_TRUE(LoRaWANMac::setDatarate(&l.s, 2));
  l.uplink(48, &tx);
  EXPECT_EQ(tx.powerDbm, 14);
  l.restart();
  EXPECT_FALSE(LoRaWANMac::uplinkDwell(&l.s));
  EXPECT_TRUE(LoRaWANMac::downlinkDwell(&l.s));

  // Bands without the command ignore it and read on.
  Link e;
  e.begin(&EU868);
  ASSERT_EQ(e.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  ASSERT_EQ(e.mac({0x09, 0x00, 0x04, 0x02}), LoRaWANRxResult::Ok);
  EXPECT_EQ(e.queue(), (Bytes{0x04}));
  EXPECT_EQ(e.session()[RADIOLIB_LORAWAN_SESSION_TX_PARAM_SETUP], 0);
}

TEST(LoRaWANMacLimits, AnswersThatDoNotFitBesideTheReportWaitForTheNextUplink) {
  Link l;
  l.begin(&US915, 2);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  // DR1 carries 61 bytes of MACPayload: the 48-byte report leaves room for 5 bytes of answers.
  l.s.battery = 200;
  ASSERT_EQ(l.mac({0x06, 0x04, 0x01, 0x06}, -5), LoRaWANRxResult::Ok);
  Bytes q = {0x06, 200, 0x3B, 0x04, 0x06, 200, 0x3B};
  ASSERT_EQ(l.queue(), q);
  EXPECT_EQ(l.uplink().fOpts, (Bytes{0x06, 200, 0x3B, 0x04}));
  EXPECT_EQ(l.queue(), (Bytes{0x06, 200, 0x3B}));
  l.restart();  // the rest survives a power-up in the record
  EXPECT_EQ(l.uplink().fOpts, (Bytes{0x06, 200, 0x3B}));
  EXPECT_TRUE(l.queue().empty());

  // The queue holds 15 bytes; answers beyond are dropped.
  Bytes many(8, 0x06);
  ASSERT_EQ(l.deliver(l.downFrame({}, 0, many)), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue().size(), 15u);
  EXPECT_EQ(l.s.macQueueLen, 15);
}

// ---- MAC commands -------------------------------------------------------------

TEST(LoRaWANMacCommands, EachCommandAnswersAndWritesItsRecordFieldWhichSurvivesAPowerUp) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  struct {
    const char* what;
    Bytes cmd;
    Bytes answer;
    int field;
    Bytes value;
  } cases[] = {
      {"DutyCycleReq", {0x04, 0x07}, {0x04}, RADIOLIB_LORAWAN_SESSION_DUTY_CYCLE, {0x07}},
      {"RXParamSetupReq",
       cat({{0x05, 0x25}, f24(869100000)}),
       {0x05, 0x07},
       RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP,
       cat({{0x25}, f24(869100000)})},
      {"RXParamSetupReq bad offset",
       cat({{0x05, 0x65}, f24(869100000)}),
       {0x05, 0x03},
       RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP,
       cat({{0x25}, f24(869100000)})},
      {"RXParamSetupReq bad frequency",
       cat({{0x05, 0x10}, f24(915000000)}),
       {0x05, 0x06},
       RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP,
       cat({{0x25}, f24(869100000)})},
      {"RXTimingSetupReq", {0x08, 0x03}, {0x08}, RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP, {0x03}},
      {"NewChannelReq",
       cat({{0x07, 0x03}, f24(867100000), {0x50}}),
       {0x07, 0x03},
       RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + 15,
       cat({{0x03}, f24(867100000), {0x50}})},
      {"NewChannelReq on a default channel",
       cat({{0x07, 0x01}, f24(867300000), {0x50}}),
       {0x07, 0x00},
       RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + 5,
       cat({{0x01}, f24(868300000), {0x50}})},
      {"NewChannelReq out of band",
       cat({{0x07, 0x04}, f24(880000000), {0x50}}),
       {0x07, 0x02},
       RADIOLIB_LORAWAN_SESSION_UL_CHANNELS + 20,
       Bytes(5, 0)},
      {"DlChannelReq",
       cat({{0x0A, 0x03}, f24(869300000)}),
       {0x0A, 0x03},
       RADIOLIB_LORAWAN_SESSION_DL_CHANNELS + 12,
       cat({{0x03}, f24(869300000)})},
      {"DlChannelReq on an undefined channel",
       cat({{0x0A, 0x09}, f24(869300000)}),
       {0x0A, 0x01},
       RADIOLIB_LORAWAN_SESSION_DL_CHANNELS + 36,
       Bytes(4, 0)},
      {"LinkADRReq",
       {0x03, 0x53, 0x0F, 0x00, 0x02},
       {0x03, 0x07},
       RADIOLIB_LORAWAN_SESSION_LINK_ADR,
       {0x53, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}},
      {"LinkADRReq with an undefined channel",
       {0x03, 0x20, 0x1F, 0x00, 0x00},
       {0x03, 0x06},
       RADIOLIB_LORAWAN_SESSION_LINK_ADR,
       {0x53, 0x0F}},
      {"LinkADRReq keeping DR and power",
       {0x03, 0xFF, 0x01, 0x00, 0x60},
       {0x03, 0x07},
       RADIOLIB_LORAWAN_SESSION_LINK_ADR,
       {0x53, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}},
      {"LinkADRReq power beyond the steps",
       {0x03, 0x28, 0x01, 0x00, 0x00},
       {0x03, 0x03},
       RADIOLIB_LORAWAN_SESSION_LINK_ADR,
       {0x53}},
      {"DevStatusReq", {0x06}, {0x06, 0x80, 0x3B}, -1, {}},
  };
  l.s.battery = 0x80;
  for (auto& c : cases) {
    l.s.macQueueLen = 0;
    ASSERT_EQ(l.mac(c.cmd, -5), LoRaWANRxResult::Ok) << c.what;
    EXPECT_EQ(l.queue(), c.answer) << c.what;
    if (c.field >= 0) {
      Bytes r = l.session();
      EXPECT_EQ(Bytes(&r[c.field], &r[c.field] + c.value.size()), c.value) << c.what;
    }
  }
  // Several requests of a command that is answered until the next downlink:
  // each gets its own answer.
  l.s.macQueueLen = 0;
  ASSERT_EQ(l.mac(cat({{0x0A, 0x03}, f24(869300000), {0x0A, 0x09}, f24(869300000)}), -5), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue(), (Bytes{0x0A, 0x03, 0x0A, 0x01}));
  l.s.macQueueLen = 0;
  l.restart();
  EXPECT_EQ(l.s.dutyCycle, 0x07);
  EXPECT_EQ(l.s.rx1DrOffset, 2);
  EXPECT_EQ(l.s.rx2Dr, 5);
  EXPECT_EQ(l.s.rx2Freq, 869100000u);
  EXPECT_EQ(l.s.channels[3].freq, 867100000u);
  EXPECT_EQ(l.s.dlFreq[3], 869300000u);
  EXPECT_EQ(l.s.dataRate, 5);
  EXPECT_EQ(l.s.txPowerIndex, 3);
  EXPECT_EQ(l.s.nbTrans, 2);
  // The restored settings drive the next windows: channel 3's downlink frequency, 3 s RX1 delay.
  l.s.mask0 = 0x8;
  LoRaWANTxInfo_t tx;
  l.uplink(48, &tx);
  EXPECT_EQ(tx.channel, 3);
  EXPECT_EQ(tx.powerDbm, 10);
  LoRaWANRxWindow_t rx1, rx2;
  LoRaWANMac::rxWindows(&l.s, tx, &rx1, &rx2);
  EXPECT_EQ(rx1.freq, 869300000u);
  EXPECT_EQ(rx1.dr, 3);
  EXPECT_EQ(rx1.delayMs, 3000u);
  EXPECT_EQ(rx2.freq, 869100000u);
  EXPECT_EQ(rx2.delayMs, 4000u);
}

TEST(LoRaWANMacCommands, StickyAnswersRepeatUntilADownlinkArrives) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  ASSERT_TRUE(LoRaWANMac::setDatarate(&l.s, 5));  // DR0 would leave room for only 3 bytes beside the report
  ASSERT_EQ(l.mac(cat({{0x08, 0x02, 0x05, 0x00}, f24(869525000), {0x04, 0x01}})), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.uplink().fOpts, (Bytes{0x08, 0x05, 0x07, 0x04}));
  EXPECT_EQ(l.uplink().fOpts, (Bytes{0x08, 0x05, 0x07}));
  l.restart();
  EXPECT_EQ(l.uplink().fOpts, (Bytes{0x08, 0x05, 0x07}));
  // A new request replaces its queued answer instead of adding a second one.
  ASSERT_EQ(l.mac({0x08, 0x01}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue(), (Bytes{0x08}));
  // A downlink before the answer has gone out does not end it.
  ASSERT_EQ(l.mac({}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.uplink().fOpts, (Bytes{0x08}));
  ASSERT_EQ(l.mac({}), LoRaWANRxResult::Ok);
  EXPECT_TRUE(l.uplink().fOpts.empty());
}

TEST(LoRaWANMacCommands, UnknownOrCutCommandEndsTheParsing) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  ASSERT_EQ(l.mac({0x04, 0x01, 0x0C, 0x65, 0x06}), LoRaWANRxResult::Ok);  // ADRParamSetupReq is not 1.0.x
  EXPECT_EQ(l.queue(), (Bytes{0x04}));
  EXPECT_EQ(l.session()[RADIOLIB_LORAWAN_SESSION_ADR_PARAM_SETUP], 0x65);
  l.s.macQueueLen = 0;
  ASSERT_EQ(l.mac({0x02, 0x10, 0x01, 0x06, 0x05, 0x00}), LoRaWANRxResult::Ok);  // LinkCheckAns skipped; cut RXParam
  EXPECT_EQ(l.queue(), (Bytes{0x06, 0xFF, 0x05}));
}

TEST(LoRaWANMacCommands, LinkAdrBlocksOnUs915SubBand2) {
  Link l;
  l.begin(&US915, 1);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  ASSERT_EQ(l.s.mask0, 0xFFu);
  // All 125 kHz channels off with 500 kHz channel 65 on, then channels 8..15 on; DR3, power 2, NbTrans 1.
  ASSERT_EQ(l.mac({0x03, 0x32, 0x02, 0x00, 0x70, 0x03, 0x32, 0x00, 0xFF, 0x01}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue(), (Bytes{0x03, 0x07, 0x03, 0x07}));
  EXPECT_EQ(l.s.mask0, 0xFF00u);
  EXPECT_EQ(l.s.mask64, 0x02u);
  Bytes r = l.session();
  EXPECT_EQ(r[RADIOLIB_LORAWAN_SESSION_LINK_ADR], 0x32);
  EXPECT_EQ(get64(&r[RADIOLIB_LORAWAN_SESSION_LINK_ADR + 1]), 0xFF00u);
  EXPECT_EQ(get32(&r[RADIOLIB_LORAWAN_SESSION_LINK_ADR + 9]), 0x02u);
  EXPECT_EQ(get16(&r[RADIOLIB_LORAWAN_SESSION_AVAILABLE_CHANNELS]), 0xFF00u);
  for (int i = 0; i < 30; ++i) {
    LoRaWANTxInfo_t tx;
    lorawan_net::Up u = l.uplink(48, &tx);
    EXPECT_GE(tx.channel, 8);
    EXPECT_LE(tx.channel, 15);
    EXPECT_EQ(tx.dr, 3);
    EXPECT_EQ(tx.powerDbm, 26);
    if (i == 0) {
      EXPECT_EQ(u.fOpts, (Bytes{0x03, 0x07, 0x03, 0x07}));
    }
  }
  l.restart();
  EXPECT_EQ(l.s.mask0, 0xFF00u);
  EXPECT_EQ(l.s.mask64, 0x02u);

  // A block that would leave no channel on is refused whole: each request NACKs the
  // mask, and the data rate, which no channel would allow.
  l.s.macQueueLen = 0;
  ASSERT_EQ(l.mac({0x03, 0x20, 0x00, 0x00, 0x70, 0x03, 0x20, 0x00, 0x00, 0x00}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue(), (Bytes{0x03, 0x04, 0x03, 0x04}));
  EXPECT_EQ(l.s.mask0, 0xFF00u);
  EXPECT_EQ(l.s.dataRate, 3);
  // DR4 needs the 500 kHz channel: refused when the block switches it off.
  l.s.macQueueLen = 0;
  ASSERT_EQ(l.mac({0x03, 0x40, 0x00, 0xFF, 0x00, 0x03, 0x40, 0x00, 0x00, 0x40}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue(), (Bytes{0x03, 0x05, 0x03, 0x05}));
  EXPECT_EQ(l.s.mask64, 0x02u);
  // ChMaskCntl 5: banks of eight and their 500 kHz channel; bank 3 alone.
  l.s.macQueueLen = 0;
  ASSERT_EQ(l.mac({0x03, 0x40, 0x04, 0x00, 0x50}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.queue(), (Bytes{0x03, 0x07}));
  EXPECT_EQ(l.s.mask0, 0xFF0000u);
  EXPECT_EQ(l.s.mask64, 0x04u);
  EXPECT_EQ(l.s.dataRate, 4);
  LoRaWANTxInfo_t tx;
  l.uplink(48, &tx);
  EXPECT_EQ(tx.channel, 66);
  EXPECT_EQ(tx.bwKHz, 500);
}

TEST(LoRaWANMacCommands, Cn500MasksCoverNinetySixChannels) {
  Link l;
  l.begin(&CN500, 12);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  EXPECT_EQ(l.s.mask64, 0xFF000000u);
  ASSERT_EQ(l.mac({0x03, 0x20, 0x0F, 0x00, 0x50}), LoRaWANRxResult::Ok);  // block 5: channels 80..95
  EXPECT_EQ(l.queue(), (Bytes{0x03, 0x07}));
  EXPECT_EQ(l.s.mask64, 0x000F0000u);
  LoRaWANTxInfo_t tx;
  l.uplink(48, &tx);
  EXPECT_GE(tx.channel, 80);
  EXPECT_LE(tx.channel, 83);
  EXPECT_EQ(tx.freq, 470300000u + 200000u * tx.channel);
  LoRaWANRxWindow_t rx1, rx2;
  LoRaWANMac::rxWindows(&l.s, tx, &rx1, &rx2);
  EXPECT_EQ(rx1.freq, 500300000u + 200000u * (tx.channel % 48));
  l.s.macQueueLen = 0;
  ASSERT_EQ(l.mac({0x03, 0x20, 0x00, 0x00, 0x70}), LoRaWANRxResult::Ok);  // ChMaskCntl 7 is not defined here
  EXPECT_EQ(l.queue(), (Bytes{0x03, 0x06}));
}

// ---- ADR ------------------------------------------------------------------------

TEST(LoRaWANMacAdr, BackOffOverManyUplinksStopsAtTheLowestRateThatCarriesTheReport) {
  Link l;
  l.begin(&AS923);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  l.uplink();
  // Channel 2 only, DR5, power index 2.
  ASSERT_EQ(l.mac(cat({{0x07, 0x02}, f24(923600000), {0x50}, {0x03, 0x52, 0x04, 0x00, 0x01}})), LoRaWANRxResult::Ok);
  ASSERT_EQ(l.queue(), (Bytes{0x07, 0x03, 0x03, 0x07}));
  ASSERT_EQ(l.s.adrFCnt, 1u);
  // ADR_ACK_LIMIT 64, ADR_ACK_DELAY 32; counts are uplinks since the downlink.
  for (uint32_t cnt = 0; cnt < 260; ++cnt) {
    LoRaWANTxInfo_t tx;
    lorawan_net::Up u = l.uplink(48, &tx);
    bool ackReq = (u.fCtrl & RADIOLIB_LORAWAN_FCTRL_ADR_ACK_REQ) != 0;
    uint8_t wantDr = cnt < 128 ? 5 : cnt < 160 ? 4 : 3;  // report needs DR3 under the dwell limit
    EXPECT_EQ(tx.dr, wantDr) << cnt;
    EXPECT_EQ(tx.powerDbm, cnt < 96 ? 12 : 16) << cnt;
    EXPECT_EQ(ackReq, cnt >= 64 && cnt < 192) << cnt;
    if (cnt < 192) {
      EXPECT_EQ(tx.channel, 2) << cnt;
    }
  }
  EXPECT_EQ(l.s.adrFCnt, 0xFFFFFFFFu);
  EXPECT_EQ(l.s.mask0, 0x7u);  // default channels on again, channel 2 kept
  EXPECT_EQ(get32(&l.session()[RADIOLIB_LORAWAN_SESSION_ADR_FCNT]), 0xFFFFFFFFu);
  l.restart();
  EXPECT_EQ(l.uplink().fCtrl & RADIOLIB_LORAWAN_FCTRL_ADR_ACK_REQ, 0);
  // A downlink restarts the count.
  ASSERT_EQ(l.mac({}), LoRaWANRxResult::Ok);
  EXPECT_EQ(l.s.adrFCnt, l.s.fCntUp);

  // With ADR off there is no request and no back-off.
  l.s.adrEnabled = false;
  for (int i = 0; i < 200; ++i) {
    lorawan_net::Up u = l.uplink();
    EXPECT_EQ(u.fCtrl & (RADIOLIB_LORAWAN_FCTRL_ADR | RADIOLIB_LORAWAN_FCTRL_ADR_ACK_REQ), 0);
  }
  EXPECT_EQ(l.s.dataRate, 3);
}

TEST(LoRaWANMacAdr, BackOffWithoutDwellGoesDownToTheBandsLowestRate) {
  Link l;
  l.begin(&EU868);
  ASSERT_EQ(l.join(1), RADIOLIB_LORAWAN_NEW_SESSION);
  l.uplink();
  ASSERT_EQ(l.mac({0x03, 0x22, 0x07, 0x00, 0x01}), LoRaWANRxResult::Ok);
  for (int i = 0; i < 64 + 32 * 4; ++i) l.uplink();
  EXPECT_EQ(l.s.dataRate, 0);
  EXPECT_EQ(l.s.txPowerIndex, 0);
  EXPECT_NE(l.s.adrFCnt, 0xFFFFFFFFu);
  for (int i = 0; i < 32; ++i) l.uplink();
  EXPECT_EQ(l.s.adrFCnt, 0xFFFFFFFFu);
}

}  // namespace
