#include "LoRaWANRecords.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace LoRaWANRecords;

TEST(CheckSum16, XorsBigEndianWordsAndPadsAnOddRun) {
  const uint8_t bytes[] = {0x01, 0x00, 0xAA, 0x07, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(checkSum16(bytes, sizeof bytes), 0xA107);
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  EXPECT_EQ(checkSum16(odd, 3), 0x1234 ^ 0x5600);
}

TEST(Records, ErasedNoncesPassTheirSignatureButAnErasedSessionDoesNot) {
  std::vector<uint8_t> nonces(RADIOLIB_LORAWAN_NONCES_BUF_SIZE, 0xFF);
  std::vector<uint8_t> session(RADIOLIB_LORAWAN_SESSION_BUF_SIZE, 0xFF);
  EXPECT_TRUE(nonces_signature_ok(nonces.data()));
  EXPECT_FALSE(session_signature_ok(session.data()));
}

TEST(Records, SigningMakesTheSignatureMatchAndAnyChangeBreaksIt) {
  std::vector<uint8_t> s(RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7);
  sign_session(s.data());
  ASSERT_TRUE(session_signature_ok(s.data()));
  for (size_t i = 0; i < RADIOLIB_LORAWAN_SESSION_SIGNATURE; i += 41) {
    s[i] ^= 0x01;
    EXPECT_FALSE(session_signature_ok(s.data())) << i;
    s[i] ^= 0x01;
  }
  std::vector<uint8_t> n(RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
  put16(&n[0], 1);
  put16(&n[2], RADIOLIB_LORAWAN_MODE_OTAA);
  sign_nonces(n.data());
  EXPECT_TRUE(nonces_signature_ok(n.data()));
  put16(&s[RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE], get16(&n[RADIOLIB_LORAWAN_NONCES_SIGNATURE]));
  EXPECT_TRUE(session_belongs_to(s.data(), n.data()));
}

TEST(Records, LittleEndianFieldsRoundTrip) {
  uint8_t b[8];
  put24(b, 0x123456);
  EXPECT_EQ(b[0], 0x56);
  EXPECT_EQ(get24(b), 0x123456u);
  put64(b, 0x0011223344556677ull);
  EXPECT_EQ(b[0], 0x77);
  EXPECT_EQ(get64(b), 0x0011223344556677ull);
}

}  // namespace
