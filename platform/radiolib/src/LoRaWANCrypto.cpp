#include "LoRaWANCrypto.h"

#include <string.h>

#include "mbedtls/aes.h"
#include "mbedtls/cipher.h"
#include "mbedtls/cmac.h"

namespace LoRaWANCrypto {

namespace {

// CMAC over up to two runs of bytes, without copying them together.
bool cmac2(const uint8_t key[16], const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, uint8_t out[16]) {
  const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
  if (info == nullptr) return false;
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  bool ok = mbedtls_cipher_setup(&ctx, info) == 0 && mbedtls_cipher_cmac_starts(&ctx, key, 128) == 0 &&
            (alen == 0 || mbedtls_cipher_cmac_update(&ctx, a, alen) == 0) &&
            (blen == 0 || mbedtls_cipher_cmac_update(&ctx, b, blen) == 0) && mbedtls_cipher_cmac_finish(&ctx, out) == 0;
  mbedtls_cipher_free(&ctx);
  return ok;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The A and B0 blocks share one form: first byte, four zero bytes, Dir,
// DevAddr, FCnt, a zero byte, last byte.
void block(uint8_t b[16], uint8_t first, Direction dir, uint32_t devAddr, uint32_t fCnt, uint8_t last) {
  memset(b, 0, 16);
  b[0] = first;
  b[5] = dir;
  put32(b + 6, devAddr);
  put32(b + 10, fCnt);
  b[15] = last;
}

}  // namespace

bool aesEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  bool ok =
      mbedtls_aes_setkey_enc(&ctx, key, 128) == 0 && mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in, out) == 0;
  mbedtls_aes_free(&ctx);
  return ok;
}

bool aesCmac(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t out[16]) {
  return cmac2(key, data, len, nullptr, 0, out);
}

bool joinRequestMic(const uint8_t appKey[16], const uint8_t* msg, size_t len, uint8_t mic[4]) {
  uint8_t full[16];
  if (!aesCmac(appKey, msg, len, full)) return false;
  memcpy(mic, full, 4);
  return true;
}

bool joinAcceptDecrypt(const uint8_t appKey[16], const uint8_t* enc, size_t len, uint8_t* out) {
  if (len != 17 && len != 33) return false;
  out[0] = enc[0];
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  bool ok = mbedtls_aes_setkey_enc(&ctx, appKey, 128) == 0;
  for (size_t i = 1; ok && i < len; i += 16)
    ok = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, enc + i, out + i) == 0;
  mbedtls_aes_free(&ctx);
  return ok;
}

bool joinAcceptMicOk(const uint8_t appKey[16], const uint8_t* dec, size_t len) {
  if (len != 17 && len != 33) return false;
  uint8_t mic[4];
  return joinRequestMic(appKey, dec, len - 4, mic) && micEqual(mic, dec + len - 4);
}

bool deriveSessionKeys(const uint8_t appKey[16], uint32_t joinNonce, uint32_t netId, uint16_t devNonce,
                       uint8_t nwkSKey[16], uint8_t appSKey[16]) {
  uint8_t in[16] = {};
  for (int i = 0; i < 3; ++i) {
    in[1 + i] = static_cast<uint8_t>(joinNonce >> (8 * i));
    in[4 + i] = static_cast<uint8_t>(netId >> (8 * i));
  }
  in[7] = static_cast<uint8_t>(devNonce);
  in[8] = static_cast<uint8_t>(devNonce >> 8);
  in[0] = 0x01;
  if (!aesEncrypt(appKey, in, nwkSKey)) return false;
  in[0] = 0x02;
  return aesEncrypt(appKey, in, appSKey);
}

bool cryptPayload(const uint8_t key[16], Direction dir, uint32_t devAddr, uint32_t fCnt, uint8_t* data, size_t len) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  bool ok = mbedtls_aes_setkey_enc(&ctx, key, 128) == 0;
  for (size_t off = 0, i = 1; ok && off < len; off += 16, ++i) {
    uint8_t a[16], s[16];
    block(a, 0x01, dir, devAddr, fCnt, static_cast<uint8_t>(i));
    ok = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, a, s) == 0;
    for (size_t k = 0; ok && k < 16 && off + k < len; ++k) data[off + k] ^= s[k];
  }
  mbedtls_aes_free(&ctx);
  return ok;
}

bool dataMic(const uint8_t nwkSKey[16], Direction dir, uint32_t devAddr, uint32_t fCnt, const uint8_t* msg, size_t len,
             uint8_t mic[4]) {
  if (len > 255) return false;
  uint8_t b0[16], full[16];
  block(b0, 0x49, dir, devAddr, fCnt, static_cast<uint8_t>(len));
  if (!cmac2(nwkSKey, b0, 16, msg, len, full)) return false;
  memcpy(mic, full, 4);
  return true;
}

bool micEqual(const uint8_t a[4], const uint8_t b[4]) {
  uint8_t d = 0;
  for (int i = 0; i < 4; ++i) d = static_cast<uint8_t>(d | (a[i] ^ b[i]));
  return d == 0;
}

}  // namespace LoRaWANCrypto
