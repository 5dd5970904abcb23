/*
 * Compares the node's LoRaWAN cryptography with published vectors and with the independent
 * network-side implementation in lorawan_net. The AES and CMAC primitives come first, then the
 * join accept, session keys, payload cipher and data MIC built on them. Both sides get the same
 * inputs, so a wrong byte order or block layout on the node shows up as a mismatch.
 */
#include "LoRaWANCrypto.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto_vectors.h"
#include "lorawan_net.h"

namespace {

using lorawan_net::Bytes;
using lorawan_net::Key;

// Reads two digits per byte. An odd last digit is dropped, and std::stoi throws on text that is
// not hexadecimal.
Bytes hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Expects at most 32 digits, because the copy is bounded by the string and not by the key. A
// shorter string leaves the tail zero.
Key keyHex(const std::string& s) {
  Bytes b = hex(s);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(LoRaWANCrypto, AesAndCmacMatchPublishedVectors) {
  auto encrypt = [](const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    EXPECT_TRUE(LoRaWANCrypto::aesEncrypt(key, in, out));
  };
  auto cmac = [](const uint8_t key[16], const uint8_t* data, size_t len, uint8_t mac[16]) {
    EXPECT_TRUE(LoRaWANCrypto::aesCmac(key, data, len, mac));
  };
  const char* failed = nullptr;
  EXPECT_EQ(crypto_vectors::check(encrypt, cmac, &failed), 0) << failed;
}

TEST(LoRaWANCrypto, CmacAgreesWithOpenSslAtEveryLengthAroundBlockEdges) {
  std::mt19937 rng(7);
  Key k;
  for (auto& b : k) b = static_cast<uint8_t>(rng());
  // CMAC treats a full last block and a padded one differently. Lengths 0 to 70 cover the empty
  // message and both sides of 16, 32, 48 and 64.
  for (size_t len = 0; len <= 70; ++len) {
    Bytes m(len);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    uint8_t out[16];
    ASSERT_TRUE(LoRaWANCrypto::aesCmac(k.data(), m.data(), m.size(), out));
    EXPECT_EQ(Bytes(out, out + 16), lorawan_net::cmac(k, m)) << len;
  }
}

TEST(LoRaWANCrypto, JoinAcceptIsOpenedWithAesEncryptionAndItsMicChecked) {
  Key appKey = keyHex("2b3f4c92420bce57e3989dce43c2c7c5");
  Bytes cf(16, 0);
  cf[0] = 0x18;
  cf[1] = 0x4F;
  cf[2] = 0x84;  // 867.1 MHz
  for (const Bytes& cfList : {Bytes{}, cf}) {
    Bytes ja = lorawan_net::join_accept(appKey, 0x0A0B0C, 0x000013, 0x26011234, 0x12, 0x05, cfList);
    Bytes dec(ja.size());
    ASSERT_TRUE(LoRaWANCrypto::joinAcceptDecrypt(appKey.data(), ja.data(), ja.size(), dec.data()));
    EXPECT_EQ(dec[0], 0x20);
    // After the MHDR byte come JoinNonce (3 bytes), NetID (3), DevAddr at 7, DLSettings at 11 and
    // RxDelay at 12.
    EXPECT_EQ(lorawan_net::rdle(&dec[1], 3), 0x0A0B0Cu);
    EXPECT_EQ(lorawan_net::rdle(&dec[7], 4), 0x26011234u);
    EXPECT_EQ(dec[11], 0x12);
    EXPECT_TRUE(LoRaWANCrypto::joinAcceptMicOk(appKey.data(), dec.data(), dec.size()));
    dec[12] ^= 1;
    EXPECT_FALSE(LoRaWANCrypto::joinAcceptMicOk(appKey.data(), dec.data(), dec.size()));
  }
  uint8_t out[33];
  // A join accept is 17 bytes, or 33 with a CFList; 20 is neither and is refused.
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

  // The lengths lie around the 16-byte cipher block; 242 is the longest payload, a MACPayload of
  // 250 less 8 bytes of header and port.
  for (size_t len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{48}, size_t{242}}) {
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 13);
    for (uint8_t dir : {uint8_t{0}, uint8_t{1}}) {
      // cryptPayload works in place, so the plain data is kept for the reference side and the next
      // direction.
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
