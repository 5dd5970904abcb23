// The library's AES-128 and AES-CMAC against the published vectors and
// against mbedTLS on random keys and messages.
#include "Aes128.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>

#include <random>
#include <vector>

#include "crypto_vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes block(const uint8_t* p) { return Bytes(p, p + 16); }

TEST(Aes128, EncryptsTheFips197AndRfc4493Blocks) {
  for (const auto& v : crypto_vectors::kAes) {
    uint8_t out[16];
    Aes128::encrypt(v.key, v.plaintext, out);
    EXPECT_EQ(block(out), block(v.ciphertext)) << v.source;
  }
}

TEST(Aes128, CmacOfTheRfc4493ExamplesInOneRunAndSplitAnywhere) {
  const uint8_t* m = crypto_vectors::kCmacMessage;
  for (const auto& v : crypto_vectors::kCmac) {
    uint8_t mac[16];
    Aes128::cmac(crypto_vectors::kCmacKey, m, v.len, mac);
    EXPECT_EQ(block(mac), block(v.mac)) << v.source;
    for (size_t a = 0; a <= v.len; ++a) {
      size_t b = a + (v.len - a) / 2;
      Aes128::Cmac c(crypto_vectors::kCmacKey);
      c.update(m, a);
      c.update(m + a, b - a);
      c.update(m + b, v.len - b);
      c.finish(mac);
      EXPECT_EQ(block(mac), block(v.mac)) << v.source << " split at " << a << " and " << b;
    }
  }
}

// The check a test program on the board runs: it passes here and names the
// first vector a faulty cipher gets wrong.
TEST(Aes128, VectorSelfCheckPassesAndCatchesAFault) {
  const char* failed = nullptr;
  EXPECT_EQ(crypto_vectors::check(Aes128::encrypt, Aes128::cmac, &failed), 0) << failed;

  auto flipOneBit = [](const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    Aes128::encrypt(key, in, out);
    out[9] ^= 0x10;
  };
  auto dropLastByte = [](const uint8_t key[16], const uint8_t* data, size_t len, uint8_t mac[16]) {
    Aes128::cmac(key, data, len ? len - 1 : 0, mac);
  };
  EXPECT_EQ(crypto_vectors::check(flipOneBit, Aes128::cmac, &failed), 3);
  EXPECT_STREQ(failed, "FIPS-197 appendix B");
  EXPECT_EQ(crypto_vectors::check(Aes128::encrypt, dropLastByte, &failed), 3);
  EXPECT_STREQ(failed, "RFC 4493 example 2");
}

Bytes mbedAes(const uint8_t key[16], const uint8_t in[16]) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  uint8_t out[16];
  EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key, 128), 0);
  EXPECT_EQ(mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in, out), 0);
  mbedtls_aes_free(&ctx);
  return block(out);
}

Bytes mbedCmac(const uint8_t key[16], const Bytes& m) {
  uint8_t out[16];
  EXPECT_EQ(
      mbedtls_cipher_cmac(mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB), key, 128, m.data(), m.size(), out),
      0);
  return block(out);
}

TEST(Aes128, AgreesWithMbedTlsOnRandomKeysBlocksAndMessages) {
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  for (int round = 0; round < 400; ++round) {
    uint8_t key[16];
    for (uint8_t& b : key) b = byte();

    // Several blocks with one key, each one's output the next input (in place).
    Aes128::Cipher c(key);
    uint8_t in[16];
    for (uint8_t& b : in) b = byte();
    for (int i = 0; i < 3; ++i) {
      Bytes want = mbedAes(key, in);
      c.encrypt(in, in);
      ASSERT_EQ(block(in), want) << "round " << round << " block " << i;
    }

    Bytes m(rng() % 301);
    for (uint8_t& b : m) b = byte();
    Bytes want = mbedCmac(key, m);
    uint8_t mac[16];
    Aes128::cmac(key, m.data(), m.size(), mac);
    ASSERT_EQ(block(mac), want) << "round " << round << " length " << m.size();

    // The same message in up to four runs, some of them empty.
    Aes128::Cmac inc(key);
    size_t at = 0;
    for (int run = 0; run < 3; ++run) {
      size_t n = rng() % (m.size() - at + 1);
      if (rng() % 4 == 0) n = 0;
      inc.update(m.data() + at, n);
      at += n;
    }
    inc.update(m.data() + at, m.size() - at);
    inc.finish(mac);
    ASSERT_EQ(block(mac), want) << "round " << round << " length " << m.size() << " in runs";
  }
}

}  // namespace
