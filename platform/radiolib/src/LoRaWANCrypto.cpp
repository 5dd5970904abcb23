/*
 * Builds the operations LoRaWAN frames need from AES-128 and its CMAC: integrity codes, the
 * payload cipher, opening a join-accept and deriving the two session keys. Keys come in with each
 * call and no state is kept between calls. For a join-accept, joinAcceptDecrypt comes before
 * joinAcceptMicOk, which works on the decrypted bytes.
 */
#include "LoRaWANCrypto.h"

#include <string.h>

#include "Aes128.h"

namespace LoRaWANCrypto {

namespace {

// CMAC over up to two runs of bytes, without copying them together.
void cmac2(const uint8_t key[16], const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, uint8_t out[16]) {
  Aes128::Cmac m(key);
  m.update(a, alen);
  m.update(b, blen);
  m.finish(out);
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
  Aes128::encrypt(key, in, out);
  return true;
}

bool aesCmac(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t out[16]) {
  Aes128::cmac(key, data, len, out);
  return true;
}

bool joinRequestMic(const uint8_t appKey[16], const uint8_t* msg, size_t len, uint8_t mic[4]) {
  uint8_t full[16];
  Aes128::cmac(appKey, msg, len, full);
  memcpy(mic, full, 4);
  return true;
}

// The network produces a join-accept with the AES decrypt operation, so encrypting each block here
// undoes it. Byte 0 travels in clear, hence lengths of 1 + 16 and 1 + 32.
bool joinAcceptDecrypt(const uint8_t appKey[16], const uint8_t* enc, size_t len, uint8_t* out) {
  if (len != 17 && len != 33) return false;
  out[0] = enc[0];
  Aes128::Cipher c(appKey);
  for (size_t i = 1; i < len; i += 16) c.encrypt(enc + i, out + i);
  return true;
}

bool joinAcceptMicOk(const uint8_t appKey[16], const uint8_t* dec, size_t len) {
  if (len != 17 && len != 33) return false;
  uint8_t mic[4];
  return joinRequestMic(appKey, dec, len - 4, mic) && micEqual(mic, dec + len - 4);
}

bool deriveSessionKeys(const uint8_t appKey[16], uint32_t joinNonce, uint32_t netId, uint16_t devNonce,
                       uint8_t nwkSKey[16], uint8_t appSKey[16]) {
  // The blocks for the two keys differ in byte 0 alone. Integers go in low byte first, and bytes 9
  // to 15 stay zero.
  uint8_t in[16] = {};
  for (int i = 0; i < 3; ++i) {
    in[1 + i] = static_cast<uint8_t>(joinNonce >> (8 * i));
    in[4 + i] = static_cast<uint8_t>(netId >> (8 * i));
  }
  in[7] = static_cast<uint8_t>(devNonce);
  in[8] = static_cast<uint8_t>(devNonce >> 8);
  Aes128::Cipher c(appKey);
  in[0] = 0x01;
  c.encrypt(in, nwkSKey);
  in[0] = 0x02;
  c.encrypt(in, appSKey);
  return true;
}

bool cryptPayload(const uint8_t key[16], Direction dir, uint32_t devAddr, uint32_t fCnt, uint8_t* data, size_t len) {
  Aes128::Cipher c(key);
  uint8_t a[16], s[16];
  // Blocks count from 1. XOR undoes itself, so one function both encrypts and decrypts; 20 bytes
  // use block 1 and four bytes of block 2.
  for (size_t off = 0, i = 1; off < len; off += 16, ++i) {
    block(a, 0x01, dir, devAddr, fCnt, static_cast<uint8_t>(i));
    c.encrypt(a, s);
    for (size_t k = 0; k < 16 && off + k < len; ++k) data[off + k] ^= s[k];
  }
  Aes128::wipe(s, sizeof s);
  return true;
}

bool dataMic(const uint8_t nwkSKey[16], Direction dir, uint32_t devAddr, uint32_t fCnt, const uint8_t* msg, size_t len,
             uint8_t mic[4]) {
  // B0 holds the length in a single byte.
  if (len > 255) return false;
  uint8_t b0[16], full[16];
  block(b0, 0x49, dir, devAddr, fCnt, static_cast<uint8_t>(len));
  cmac2(nwkSKey, b0, 16, msg, len, full);
  memcpy(mic, full, 4);
  return true;
}

bool micEqual(const uint8_t a[4], const uint8_t b[4]) {
  uint8_t d = 0;
  // Gathers the differences without an early exit, so timing does not show which byte differed.
  for (int i = 0; i < 4; ++i) d = static_cast<uint8_t>(d | (a[i] ^ b[i]));
  return d == 0;
}

}  // namespace LoRaWANCrypto
