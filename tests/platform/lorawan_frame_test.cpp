/*
 * Checks that LoRaWANFrame builds uplinks and join requests a network can open, and that it takes
 * join accepts and downlinks only when they are authentic. The peer is lorawan_net, which builds
 * or opens the other end of each exchange with the same keys. For refused input the tests look at
 * the output structure as well as the result code, as a caller must be able to rely on it being
 * left alone. The parser keeps no counter of its own: the lowest acceptable downlink counter is
 * passed in with each call.
 */
#include "LoRaWANFrame.h"

#include <gtest/gtest.h>

#include "lorawan_net.h"

namespace {

using lorawan_net::Bytes;
using lorawan_net::Key;

const Key kAppKey = lorawan_net::key_of(
    {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C});
const Key kNwk = lorawan_net::key_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
const Key kApp = lorawan_net::key_of(
    {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0});
constexpr uint32_t kDevAddr = 0x260B1234;

TEST(LoRaWANFrame, JoinRequestCarriesEuisAndDevNonceLittleEndianWithAValidMic) {
  uint8_t f[RADIOLIB_LORAWAN_JOIN_REQUEST_LEN];
  ASSERT_TRUE(LoRaWANFrame::buildJoinRequest(kAppKey.data(), 0x70B3D57ED0000001ull, 0x0004A30B001C0530ull, 0x0102, f));
  EXPECT_EQ(f[0], 0x00);
  // JoinEUI fills bytes 1 to 8, DevEUI 9 to 16 and DevNonce 17 and 18. The single-byte checks
  // beside the rdle calls fix the byte order without relying on that helper.
  EXPECT_EQ(lorawan_net::rdle(f + 1, 8), 0x70B3D57ED0000001ull);
  EXPECT_EQ(f[1], 0x01);
  EXPECT_EQ(lorawan_net::rdle(f + 9, 8), 0x0004A30B001C0530ull);
  EXPECT_EQ(f[17], 0x02);
  EXPECT_EQ(f[18], 0x01);
  EXPECT_TRUE(lorawan_net::join_request_ok(kAppKey, f, sizeof f));
  // A one-bit change of the key must break the MIC; otherwise the check above would prove nothing.
  Key other = kAppKey;
  other[0] ^= 1;
  EXPECT_FALSE(lorawan_net::join_request_ok(other, f, sizeof f));
}

TEST(LoRaWANFrame, JoinAcceptFieldsAreTakenOnlyFromAnAuthenticFrame) {
  // A frequency CFList holds 24-bit little-endian values in steps of 100 Hz: 18 4F 84 is 0x844F18
  // = 8671000, or 867.1 MHz. Unused entries are zero, and the last byte is the list type.
  Bytes cf = {0x18, 0x4F, 0x84, 0xE8, 0x56, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  for (const Bytes& cfList : {Bytes{}, cf}) {
    Bytes ja = lorawan_net::join_accept(kAppKey, 0x000102, 0x00ABCD, kDevAddr, 0x23, 0x03, cfList);
    LoRaWANJoinAccept_t out{};
    ASSERT_EQ(LoRaWANFrame::parseJoinAccept(kAppKey.data(), ja.data(), ja.size(), &out), LoRaWANRxResult::Ok);
    EXPECT_EQ(out.joinNonce, 0x000102u);
    EXPECT_EQ(out.netId, 0x00ABCDu);
    EXPECT_EQ(out.devAddr, kDevAddr);
    EXPECT_EQ(out.dlSettings, 0x23);
    EXPECT_EQ(out.rxDelay, 0x03);
    EXPECT_EQ(out.hasCfList, !cfList.empty());
    if (!cfList.empty()) {
      EXPECT_EQ(Bytes(out.cfList, out.cfList + 16), cfList);
    }
  }

  Bytes ja = lorawan_net::join_accept(kAppKey, 5, 0x13, kDevAddr, 0, 1);
  // The marker value shows whether a refused frame wrote anything to the output.
  LoRaWANJoinAccept_t untouched{};
  untouched.joinNonce = 0xDEAD;
  // A wrong type or length is reported as Malformed. A frame of the right shape that fails under
  // the key is a MicMismatch, whether the key or a byte of the frame is wrong.
  struct {
    const char* what;
    Bytes frame;
    Key key;
    LoRaWANRxResult want;
  } bad[] = {
      {"other key", ja, kNwk, LoRaWANRxResult::MicMismatch},
      {"flipped byte",
       [&] {
         Bytes b = ja;
         b[4] ^= 0x10;
         return b;
       }(),
       kAppKey, LoRaWANRxResult::MicMismatch},
      {"data MHDR",
       [&] {
         Bytes b = ja;
         b[0] = 0x60;
         return b;
       }(),
       kAppKey, LoRaWANRxResult::Malformed},
      {"truncated", Bytes(ja.begin(), ja.end() - 1), kAppKey, LoRaWANRxResult::Malformed},
      {"too long",
       [&] {
         // 20 bytes lies between the two valid lengths, 17 without and 33 with a CFList.
         Bytes b = ja;
         b.resize(20);
         return b;
       }(),
       kAppKey, LoRaWANRxResult::Malformed},
  };
  for (auto& c : bad) {
    LoRaWANJoinAccept_t out = untouched;
    EXPECT_EQ(LoRaWANFrame::parseJoinAccept(c.key.data(), c.frame.data(), c.frame.size(), &out), c.want) << c.what;
    EXPECT_EQ(out.joinNonce, 0xDEADu) << c.what;
  }
}

TEST(LoRaWANFrame, UplinkOpensWithTheNetworksKeysAndCounter) {
  Bytes payload(48);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xC0 + i);
  const uint8_t fopts[] = {0x03, 0x07, 0x06, 0xFF, 0x1E};
  LoRaWANUplink_t up{};
  up.devAddr = kDevAddr;
  up.fCnt = 0x00012345;
  up.confirmed = false;
  up.fCtrlFlags = RADIOLIB_LORAWAN_FCTRL_ADR | RADIOLIB_LORAWAN_FCTRL_ADR_ACK_REQ;
  up.fOpts = fopts;
  up.fOptsLen = sizeof fopts;
  up.hasPort = true;
  up.fPort = 10;
  up.payload = payload.data();
  up.payloadLen = payload.size();
  uint8_t f[255];
  size_t n = LoRaWANFrame::buildUplink(kNwk.data(), kApp.data(), up, f, sizeof f);
  // 12 bytes are fixed: MHDR 1, DevAddr 4, FCtrl 1, FCnt 2 and MIC 4. Then come 5 bytes of FOpts,
  // 1 of port and 48 of payload, 66 in all.
  ASSERT_EQ(n, 12u + 5 + 1 + 48);
  lorawan_net::Up u = lorawan_net::open_uplink(kNwk, kApp, f, n, 0x00012345);
  EXPECT_TRUE(u.micOk);
  EXPECT_EQ(f[0], 0x40);
  EXPECT_EQ(u.devAddr, kDevAddr);
  // The flags ADR (0x80) and ADRACKReq (0x40) share the byte with the FOpts length, 5, in the low
  // four bits.
  EXPECT_EQ(u.fCtrl, 0xC5);
  EXPECT_EQ(u.fCnt16, 0x2345);
  EXPECT_EQ(u.fOpts, Bytes(fopts, fopts + 5));
  EXPECT_EQ(u.port, 10);
  EXPECT_EQ(u.payload, payload);
  // The MIC covers the full 32-bit counter, not only the 16 bits on the air.
  EXPECT_FALSE(lorawan_net::open_uplink(kNwk, kApp, f, n, 0x2345).micOk);

  // Port 0 carries MAC commands encrypted with the network key; confirmed type.
  up.fOpts = nullptr;
  up.fOptsLen = 0;
  up.fPort = 0;
  up.confirmed = true;
  n = LoRaWANFrame::buildUplink(kNwk.data(), kApp.data(), up, f, sizeof f);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(f[0], 0x80);
  u = lorawan_net::open_uplink(kNwk, kApp, f, n, 0x00012345);
  EXPECT_TRUE(u.micOk);
  EXPECT_EQ(u.payload, payload);

  up.fPort = 10;
  // Without FOpts the frame needs 12 + 1 + 48 = 61 bytes, one more than the capacity given. A
  // length of 0 is the only sign of failure.
  EXPECT_EQ(LoRaWANFrame::buildUplink(kNwk.data(), kApp.data(), up, f, 60), 0u);  // does not fit the buffer
  // The FOpts length has four bits on the air, so 15 is the most a frame can state.
  up.fOptsLen = 16;
  up.fOpts = f;
  EXPECT_EQ(LoRaWANFrame::buildUplink(kNwk.data(), kApp.data(), up, f, sizeof f), 0u);
}

// One received frame and the outcome wanted for it. minFCnt has 64 bits so that it can pass the
// last 32-bit counter: 0x100000000 means that no counter is left. fCnt is compared only for
// accepted frames.
struct DownCase {
  const char* what;
  Bytes frame;
  uint64_t minFCnt;
  LoRaWANRxResult want;
  uint32_t fCnt;
};

TEST(LoRaWANFrame, DownlinksAreVerifiedBeforeAnythingIsTaken) {
  // Builds a network downlink; the last two parameters let a case sign with another key or address
  // another device while the rest stays valid.
  auto mk = [](uint32_t fCnt, int port, Bytes payload, Bytes fopts = {}, const Key& nwk = kNwk,
               uint32_t addr = kDevAddr) {
    lorawan_net::Down d;
    d.devAddr = addr;
    d.fCnt = fCnt;
    d.port = port;
    d.payload = std::move(payload);
    d.fOpts = std::move(fopts);
    return lorawan_net::downlink(nwk, kApp, d);
  };
  Bytes good = mk(7, 13, {0x2A});
  // A frame carries 16 counter bits, and the parser finds the full value from the minimum: 0x0003
  // on the air with a minimum of 0xFFFF becomes 0x10003. An authentic frame below the minimum must
  // be told apart as CounterReplay, not reported as a MIC mismatch, even when the old counter lies
  // in the previous 16-bit epoch.
  DownCase cases[] = {
      {"next counter", good, 0, LoRaWANRxResult::Ok, 7},
      {"counter equal to the minimum", good, 7, LoRaWANRxResult::Ok, 7},
      {"past a 16-bit wrap", mk(0x10003, 13, {1}), 0xFFFF, LoRaWANRxResult::Ok, 0x10003},
      {"far in the next epoch", mk(0x2FFFF, 13, {1}), 0x20005, LoRaWANRxResult::Ok, 0x2FFFF},
      {"replayed", good, 8, LoRaWANRxResult::CounterReplay, 0},
      {"replayed after a wrap", mk(0xFFF0, 13, {1}), 0x10001, LoRaWANRxResult::CounterReplay, 0},
      {"counter at its end", mk(0xFFFFFFFF, 13, {1}), 0xFFFFFFFF, LoRaWANRxResult::Ok, 0xFFFFFFFF},
      {"no counter left", mk(0x5, 13, {1}), 0x100000000ull, LoRaWANRxResult::CounterExhausted, 0},
      {"other network key", mk(7, 13, {1}, {}, kApp), 0, LoRaWANRxResult::MicMismatch, 0},
      {"other device", mk(7, 13, {1}, {}, kNwk, kDevAddr + 1), 0, LoRaWANRxResult::AddressMismatch, 0},
      {"flipped payload bit",
       [&] {
         Bytes b = good;
         // Byte 9 is the only payload byte, after the 8 bytes of MHDR and frame header and the
         // port at 8.
         b[9] ^= 1;
         return b;
       }(),
       0, LoRaWANRxResult::MicMismatch, 0},
      {"too short", Bytes(good.begin(), good.begin() + 11), 0, LoRaWANRxResult::Malformed, 0},
      {"uplink type",
       [&] {
         Bytes b = good;
         b[0] = 0x40;
         return b;
       }(),
       0, LoRaWANRxResult::Malformed, 0},
      {"join accept type",
       [&] {
         Bytes b = good;
         b[0] = 0x20;
         return b;
       }(),
       0, LoRaWANRxResult::Malformed, 0},
      {"major version 1",
       [&] {
         Bytes b = good;
         // The low two bits of the MHDR are the major version, and only 0 is accepted.
         b[0] = 0x61;
         return b;
       }(),
       0, LoRaWANRxResult::Malformed, 0},
      {"FOptsLen past the end",
       [&] {
         Bytes b = good;
         // Claims 15 bytes of FOpts in a frame of 14 bytes, so the length must be checked before
         // the options are read.
         b[5] = 0x0F;
         return b;
       }(),
       0, LoRaWANRxResult::Malformed, 0},
      {"port 0 with FOpts", mk(7, 0, {0x06}, {0x06}), 0, LoRaWANRxResult::Malformed, 0},
  };
  for (auto& c : cases) {
    LoRaWANDownlink_t d{};
    d.fCnt = 0xABCD;
    uint8_t payload[RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD] = {};
    LoRaWANRxResult r = LoRaWANFrame::parseDownlink(kNwk.data(), kApp.data(), kDevAddr, c.minFCnt, c.frame.data(),
                                                    c.frame.size(), &d, payload, sizeof payload);
    EXPECT_EQ(r, c.want) << c.what;
    // On refusal the marker 0xABCD must still be there.
    EXPECT_EQ(d.fCnt, r == LoRaWANRxResult::Ok ? c.fCnt : 0xABCDu) << c.what;
  }
  // Replay has a status of its own, while a wrong MIC shares the one for malformed downlinks.
  EXPECT_EQ(LoRaWANFrame::statusOf(LoRaWANRxResult::CounterReplay), RADIOLIB_ERR_N_FCNT_DOWN_INVALID);
  EXPECT_EQ(LoRaWANFrame::statusOf(LoRaWANRxResult::MicMismatch), RADIOLIB_ERR_DOWNLINK_MALFORMED);
  EXPECT_EQ(LoRaWANFrame::statusOf(LoRaWANRxResult::Ok), RADIOLIB_ERR_NONE);
}

TEST(LoRaWANFrame, DownlinkPayloadIsDecryptedWithTheKeyOfItsPort) {
  Bytes app = {0x01, 0x02, 0x03};
  lorawan_net::Down d;
  d.devAddr = kDevAddr;
  d.fCnt = 0x20001;
  d.confirmed = true;
  d.fCtrlFlags = RADIOLIB_LORAWAN_FCTRL_ACK;
  d.fOpts = {0x06};
  d.port = 30;
  d.payload = app;
  Bytes f = lorawan_net::downlink(kNwk, kApp, d);
  LoRaWANDownlink_t out{};
  uint8_t payload[RADIOLIB_LORAWAN_MAX_FRM_PAYLOAD];
  ASSERT_EQ(LoRaWANFrame::parseDownlink(kNwk.data(), kApp.data(), kDevAddr, 0x20000, f.data(), f.size(), &out, payload,
                                        sizeof payload),
            LoRaWANRxResult::Ok);
  EXPECT_TRUE(out.confirmed);
  EXPECT_EQ(out.fCtrl & RADIOLIB_LORAWAN_FCTRL_ACK, RADIOLIB_LORAWAN_FCTRL_ACK);
  EXPECT_EQ(out.fOptsLen, 1);
  EXPECT_EQ(out.fOpts[0], 0x06);
  EXPECT_EQ(out.fPort, 30);
  EXPECT_EQ(Bytes(payload, payload + out.payloadLen), app);

  // FOpts must go before port 0 is used, because a frame with MAC commands in both places is
  // malformed. The counter can stay at 0x20001, as the minimum passed in is still 0x20000.
  d.fOpts.clear();
  d.port = 0;
  d.payload = {0x06, 0x08, 0x01};
  f = lorawan_net::downlink(kNwk, kApp, d);
  ASSERT_EQ(LoRaWANFrame::parseDownlink(kNwk.data(), kApp.data(), kDevAddr, 0x20000, f.data(), f.size(), &out, payload,
                                        sizeof payload),
            LoRaWANRxResult::Ok);
  EXPECT_EQ(Bytes(payload, payload + out.payloadLen), d.payload);

  // A payload larger than the caller's buffer is refused, not cut.
  d.port = 13;
  d.payload = Bytes(100, 0x55);
  f = lorawan_net::downlink(kNwk, kApp, d);
  EXPECT_EQ(
      LoRaWANFrame::parseDownlink(kNwk.data(), kApp.data(), kDevAddr, 0x20000, f.data(), f.size(), &out, payload, 99),
      LoRaWANRxResult::Malformed);
}

}  // namespace
