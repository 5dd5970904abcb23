#include "LoRaWANCrypto.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lorawan_net.h"

namespace {

using lorawan_net::Bytes;
using lorawan_net::Key;

Bytes hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

Key keyHex(const std::string& s) {
  Bytes b = hex(s);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(LoRaWANCrypto, AesAndCmacMatchPublishedVectors) {
  // FIPS-197 appendix C.1.
  Key k = keyHex("000102030405060708090a0b0c0d0e0f");
  Bytes pt = hex("00112233445566778899aabbccddeeff");
  uint8_t out[16];
  ASSERT_TRUE(LoRaWANCrypto::aesEncrypt(k.data(), pt.data(), out));
  EXPECT_EQ(Bytes(out, out + 16), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

  // RFC 4493 section 4: empty, one block, 40 bytes, four blocks.
  Key ck = keyHex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes msg =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct {
    size_t len;
    const char* mac;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (auto& c : cases) {
    ASSERT_TRUE(LoRaWANCrypto::aesCmac(ck.data(), msg.data(), c.len, out));
    EXPECT_EQ(Bytes(out, out + 16), hex(c.mac)) << c.len;
  }
}

TEST(LoRaWANCrypto, CmacAgreesWithOpenSslAtEveryLengthAroundBlockEdges) {
  std::mt19937 rng(7);
  Key k;
  for (auto& b : k) b = static_cast<uint8_t>(rng());
  for (size_t len = 0; len <= 70; ++len) {
    Bytes m(len);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    uint8_t out[16];
    ASSERT_TRUE(LoRaWANCrypto::aesCmac(k.data(), m.data(), m.size(), out));
    EXPECT_EQ(Bytes(out, out + 16), lorawan_net::cmac(k, m)) << len;
  }
}

TEST(LoRaWANCrypto, JoinAcceptIsOpenedWithAesEncryptionAndItsMicChecked) {
  Key appKey = keyHex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes cf(16, 0);
  cf[0] = 0x18;
  cf[1] = 0x4F;
  cf[2] = 0x84;  // 867.1 MHz
  for (const Bytes& cfList : {Bytes{}, cf}) {
    Bytes ja = lorawan_net::join_accept(appKey, 0x0A0B0C, 0x000013, 0x26011234, 0x12, 0x05, cfList);
    Bytes dec(ja.size());
    ASSERT_TRUE(LoRaWANCrypto::joinAcceptDecrypt(appKey.data(), ja.data(), ja.size(), dec.data()));
    EXPECT_EQ(dec[0], 0x20);
    EXPECT_EQ(lorawan_net::rdle(&dec[1], 3), 0x0A0B0Cu);
    EXPECT_EQ(lorawan_net::rdle(&dec[7], 4), 0x26011234u);
    EXPECT_EQ(dec[11], 0x12);
    EXPECT_TRUE(LoRaWANCrypto::joinAcceptMicOk(appKey.data(), dec.data(), dec.size()));
    dec[12] ^= 1;
    EXPECT_FALSE(LoRaWANCrypto::joinAcceptMicOk(appKey.data(), dec.data(), dec.size()));
  }
  uint8_t out[33];
  EXPECT_FALSE(LoRaWANCrypto::joinAcceptDecrypt(appKey.data(), out, 20, out));
}

TEST(LoRaWANCrypto, SessionKeysPayloadCipherAndDataMicMatchOpenSsl) {
  Key appKey = keyHex("00112233445566778899aabbccddeeff");
  uint8_t nwk[16], app[16];
  ASSERT_TRUE(LoRaWANCrypto::deriveSessionKeys(appKey.data(), 0xABCDEF, 0x123456, 0x0102, nwk, app));
  Key nwkRef, appRef;
  lorawan_net::session_keys(appKey, 0xABCDEF, 0x123456, 0x0102, &nwkRef, &appRef);
  EXPECT_EQ(Bytes(nwk, nwk + 16), Bytes(nwkRef.begin(), nwkRef.end()));
  EXPECT_EQ(Bytes(app, app + 16), Bytes(appRef.begin(), appRef.end()));
  EXPECT_NE(Bytes(nwk, nwk + 16), Bytes(app, app + 16));

  for (size_t len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{48}, size_t{242}}) {
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 13);
    for (uint8_t dir : {uint8_t{0}, uint8_t{1}}) {
      Bytes mine = data;
      ASSERT_TRUE(LoRaWANCrypto::cryptPayload(app, static_cast<LoRaWANCrypto::Direction>(dir), 0x26011234, 0x00012345,
                                              mine.data(), mine.size()));
      EXPECT_EQ(mine, lorawan_net::crypt(appRef, dir, 0x26011234, 0x00012345, data)) << len;
      uint8_t mic[4];
      ASSERT_TRUE(LoRaWANCrypto::dataMic(nwk, static_cast<LoRaWANCrypto::Direction>(dir), 0x26011234, 0x00012345,
                                         data.data(), data.size(), mic));
      EXPECT_EQ(Bytes(mic, mic + 4), lorawan_net::data_mic(nwkRef, dir, 0x26011234, 0x00012345, data));
    }
  }
}

}  // namespace
