// Bit-sliced AES-128: word j of a state holds bit j of every byte, state
// byte (row r, column c) in lane 4r + c. Rows are nibbles, so a column's four
// bytes sit one nibble apart and a row's four bytes share one.
#include "Aes128.h"

#include <string.h>

namespace Aes128 {

void wipe(void* p, size_t n) {
  volatile uint8_t* q = static_cast<volatile uint8_t*>(p);
  while (n--) *q++ = 0;
}

namespace {

// Rotates the 16 lanes right by s (lane p takes lane p + s).
uint32_t rot16(uint32_t x, unsigned s) { return ((x >> s) | (x << (16 - s))) & 0xFFFF; }

// r = a * b in GF(16) = GF(2)[z] / (z^4 + z + 1), four slices each; r may be a or b.
void mul16(const uint32_t a[4], const uint32_t b[4], uint32_t r[4]) {
  uint32_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  uint32_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
  uint32_t c4 = (a1 & b3) ^ (a2 & b2) ^ (a3 & b1);  // z^4 = z + 1
  uint32_t c5 = (a2 & b3) ^ (a3 & b2);              // z^5 = z^2 + z
  uint32_t c6 = a3 & b3;                            // z^6 = z^3 + z^2
  r[0] = (a0 & b0) ^ c4;
  r[1] = (a0 & b1) ^ (a1 & b0) ^ c4 ^ c5;
  r[2] = (a0 & b2) ^ (a1 & b1) ^ (a2 & b0) ^ c5 ^ c6;
  r[3] = (a0 & b3) ^ (a1 & b2) ^ (a2 & b1) ^ (a3 & b0) ^ c6;
}

// r = x^-1 in GF(16) (0 for 0): each bit of the inverse as a polynomial in x's bits.
void inv16(const uint32_t x[4], uint32_t r[4]) {
  uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  uint32_t x01 = x0 & x1, x02 = x0 & x2, x03 = x0 & x3, x12 = x1 & x2, x13 = x1 & x3, x23 = x2 & x3;
  uint32_t x012 = x01 & x2, x013 = x01 & x3, x023 = x02 & x3, x123 = x12 & x3;
  r[0] = x0 ^ x1 ^ x2 ^ x3 ^ x02 ^ x12 ^ x012 ^ x123;
  r[1] = x3 ^ x01 ^ x02 ^ x12 ^ x13 ^ x013;
  r[2] = x2 ^ x3 ^ x01 ^ x02 ^ x03 ^ x023;
  r[3] = x1 ^ x2 ^ x3 ^ x03 ^ x13 ^ x23 ^ x123;
}

// SubBytes on all 32 lanes. The inverse is taken in GF(2^8) seen as
// GF(16)[y] / (y^2 + y + L), L = z^3 + z^2 + z: there a = a1 y + a0 has the
// inverse (a1 y + a0 + a1) / (a0 (a0 + a1) + L a1^2), so one inverse and
// three products in GF(16) do. Bytes enter that field through the linear map
// taking x to the root 0x39 (a1 = 3, a0 = 9) of x^8 + x^4 + x^3 + x + 1 and
// leave through its inverse composed with the affine map (then ^ 0x63).
void subBytes(uint32_t s[8]) {
  uint32_t t0[8], t1[8];
  uint32_t* a0 = t0;
  uint32_t* a1 = t0 + 4;
  uint32_t* sum = t1;
  uint32_t* d = t1 + 4;
  a0[0] = s[0] ^ s[1] ^ s[6];
  a0[1] = s[2] ^ s[3] ^ s[6] ^ s[7];
  a0[2] = s[2] ^ s[4] ^ s[7];
  a0[3] = s[1] ^ s[2] ^ s[6] ^ s[7];
  a1[0] = s[1] ^ s[2] ^ s[3] ^ s[5] ^ s[7];
  a1[1] = s[1] ^ s[4] ^ s[5] ^ s[6];
  a1[2] = s[2] ^ s[3];
  a1[3] = s[5] ^ s[7];
  for (unsigned i = 0; i < 4; ++i) sum[i] = a0[i] ^ a1[i];
  mul16(a0, sum, d);
  d[0] ^= a1[1] ^ a1[2];  // + L a1^2
  d[1] ^= a1[0];
  d[2] ^= a1[0] ^ a1[1] ^ a1[3];
  d[3] ^= a1[0] ^ a1[1];
  inv16(d, d);
  uint32_t* c = t0;  // c0 | c1, over a0 | a1
  mul16(d, a1, c + 4);
  mul16(d, sum, c);
  s[0] = ~(c[0] ^ c[1] ^ c[5] ^ c[6]);
  s[1] = ~(c[0] ^ c[7]);
  s[2] = c[0] ^ c[1] ^ c[2] ^ c[4] ^ c[5];
  s[3] = c[0] ^ c[1];
  s[4] = c[0] ^ c[2] ^ c[3] ^ c[4] ^ c[7];
  s[5] = ~(c[1] ^ c[2] ^ c[3] ^ c[7]);
  s[6] = ~(c[4] ^ c[5] ^ c[7]);
  s[7] = c[1] ^ c[2] ^ c[7];
}

// MixColumns, then AddRoundKey with the round key also put in the high lanes
// for the next S-box. Each column's bytes are one nibble apart: a[r + 1] is
// the state rotated by one nibble. out[r] = a[r] ^ t ^ 2 (a[r] ^ a[r + 1]),
// t the column's sum.
void mixColumnsAddKey(uint32_t s[8], const uint32_t rk[8]) {
  uint32_t d[8];
  for (unsigned j = 0; j < 8; ++j) d[j] = s[j] ^ rot16(s[j], 4);
  for (unsigned j = 0; j < 8; ++j) {
    uint32_t twice = (j ? d[j - 1] : 0) ^ ((0x1B >> j) & 1 ? d[7] : 0);
    s[j] ^= d[j] ^ rot16(d[j], 8) ^ twice ^ rk[j] ^ (rk[j] << 16);
  }
}

// Doubling in GF(2^128) as RFC 4493 derives K1 and K2.
void dbl(const uint8_t in[16], uint8_t out[16]) {
  uint8_t carry = static_cast<uint8_t>(in[0] >> 7);
  for (unsigned i = 0; i < 15; ++i) out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
  out[15] = static_cast<uint8_t>((in[15] << 1) ^ (0x87 & -carry));
}

void clear(uint32_t* p, unsigned n) {
  volatile uint32_t* q = p;
  while (n--) *q++ = 0;
}

// Zeroes the stack below its caller, where encryptSliced and the functions it
// calls left the state in transit, the S-box's temporaries and spilled
// registers: 240 bytes deep below a Cmac's owner on the Cortex-M0+ at -Os,
// as -fstack-usage counts them.
__attribute__((noinline)) void wipeStackBelow() {
  uint32_t area[96];
  clear(area, 96);
}

}  // namespace

// ---------------------------------------------------------------- Cipher

Cipher::Cipher(const uint8_t key[16]) {
  for (uint32_t& w : key_) w = 0;
  slice(key_, key);
}

Cipher::~Cipher() {
  clear(key_, 8);
  clear(rk_, 8);
  clear(block_, 8);
  wipeStackBelow();
}

// A column's four bytes, read as one word (row r at bit 8r), give bit j of
// each row at 8r + j; those four bits close up to 4r, lane 4r + c once
// shifted by the column.
void Cipher::slice(uint32_t s[8], const uint8_t in[16]) {
  for (unsigned c = 0; c < 4; ++c, in += 4) {
    uint32_t w = in[0] | (in[1] << 8) | (in[2] << 16) | (uint32_t{in[3]} << 24);
    for (unsigned j = 0; j < 8; ++j) {
      uint32_t x = (w >> j) & 0x01010101;
      x = (x | (x >> 4)) & 0x00110011;
      x = (x | (x >> 8)) & 0x00001111;
      s[j] ^= x << c;
    }
  }
}

void Cipher::unslice(const uint32_t s[8], uint8_t out[16]) {
  for (unsigned c = 0; c < 4; ++c, out += 4) {
    uint32_t w = 0;
    for (unsigned j = 0; j < 8; ++j) {
      uint32_t x = (s[j] >> c) & 0x00001111;
      x = (x | (x << 8)) & 0x00110011;
      x = (x | (x << 4)) & 0x01010101;
      w |= x << j;
    }
    for (unsigned r = 0; r < 4; ++r) out[r] = static_cast<uint8_t>(w >> (8 * r));
  }
}

void Cipher::encryptSliced(uint32_t s[8]) {
  // The round key goes through the S-box with the state, in the high lanes.
  for (unsigned j = 0; j < 8; ++j) {
    rk_[j] = key_[j];
    s[j] ^= rk_[j] ^ (rk_[j] << 16);
  }
  uint32_t rcon = 1;
  for (unsigned round = 1; round <= 10; ++round) {
    subBytes(s);
    for (unsigned j = 0; j < 8; ++j) {
      // Next round key: SubWord(RotWord(w3)) ^ Rcon, in column 3 of row r
      // from row r + 1, spread over the nibble; each column is the running
      // sum of the columns before it and that word.
      uint32_t t = (rot16(s[j] >> 16, 4) & 0x8888) ^ (((rcon >> j) & 1) << 3);
      t |= t >> 1;
      t |= t >> 2;
      uint32_t k = rk_[j];
      k ^= (k << 1) & 0xEEEE;
      k ^= (k << 2) & 0xCCCC;
      rk_[j] = k ^ t;
      // ShiftRows: column c of row r takes column c + r (mod 4). Rows 2 and 3
      // turn by two (swapping columns two apart), then rows 1 and 3 by one
      // (swapping neighbours, then columns 1 and 3).
      uint32_t x = s[j] & 0xFFFF;
      uint32_t u = (x ^ (x >> 2)) & 0x3300;
      x ^= u ^ (u << 2);
      u = (x ^ (x >> 1)) & 0x5050;
      x ^= u ^ (u << 1);
      u = (x ^ (x >> 2)) & 0x2020;
      s[j] = x ^ u ^ (u << 2);
    }
    if (round < 10) {
      mixColumnsAddKey(s, rk_);
    } else {
      for (unsigned j = 0; j < 8; ++j) s[j] ^= rk_[j];
    }
    rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11B);
  }
}

void Cipher::encrypt(const uint8_t in[16], uint8_t out[16]) {
  for (uint32_t& w : block_) w = 0;
  slice(block_, in);
  encryptSliced(block_);
  unslice(block_, out);
}

// ---------------------------------------------------------------- CMAC

Cmac::Cmac(const uint8_t key[16]) : cipher_(key) {
  for (uint32_t& w : x_) w = 0;
}

Cmac::~Cmac() {
  wipe(x_, sizeof x_);
  wipe(buf_, sizeof buf_);
}

void Cmac::update(const uint8_t* data, size_t len) {
  while (len > 0) {
    if (n_ == 16) {  // a full block is absorbed only once more bytes follow it
      Cipher::slice(x_, buf_);
      cipher_.encryptSliced(x_);
      n_ = 0;
    }
    size_t take = 16u - n_ < len ? 16u - n_ : len;
    memcpy(buf_ + n_, data, take);
    n_ = static_cast<uint8_t>(n_ + take);
    data += take;
    len -= take;
  }
}

void Cmac::finish(uint8_t mac[16]) {
  uint8_t k[16];
  for (uint8_t& b : k) b = 0;
  cipher_.encrypt(k, k);  // L
  dbl(k, k);              // K1
  if (n_ < 16) {
    dbl(k, k);  // K2, for a padded last block
    buf_[n_] = 0x80;
    for (unsigned i = n_ + 1u; i < 16; ++i) buf_[i] = 0;
  }
  for (unsigned i = 0; i < 16; ++i) buf_[i] ^= k[i];
  Cipher::slice(x_, buf_);
  cipher_.encryptSliced(x_);
  Cipher::unslice(x_, mac);
  wipe(k, sizeof k);
}

// ---------------------------------------------------------------- one-shot

void encrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  Cipher c(key);
  c.encrypt(in, out);
}

void cmac(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t mac[16]) {
  Cmac m(key);
  m.update(data, len);
  m.finish(mac);
}

}  // namespace Aes128
