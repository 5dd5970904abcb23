// AES-128 encryption (FIPS-197) and AES-CMAC (RFC 4493), portable C++ with
// no library beneath it: the same code runs on the host and on the board.
// Only the forward cipher exists; LoRaWAN 1.0.x needs no other.
//
//   Cipher c(key); c.encrypt(in, out)            one key, any number of blocks
//   Cmac m(key); m.update(..)...; m.finish(mac)  CMAC over runs of bytes in turn
//   encrypt(key, in, out) / cmac(key, data, len, mac)   one-shot forms
//   wipe(p, n)                                   zeroes memory the compiler may not skip
//
// Constant time: no table is indexed and no branch is taken by a secret. The
// state is bit-sliced (eight 32-bit words, word j holding bit j of every
// byte) and the S-box is computed for all bytes at once: the inverse in
// GF(2^8) taken through GF(16) (one inverse and three products there) between
// two linear maps, about 190 logic operations. The 16 state bytes use the low
// half of each word; the round key rides in the high half through SubBytes,
// so the key schedule runs alongside the rounds at no extra S-box cost and no
// expanded key is kept.
//
// On the Cortex-M0+ at -Os this takes 1.7 KB of flash, under 600 bytes of
// stack and about 18.5k cycles a block (0.15 ms at 125 MHz; the MIC of the
// node's uplink, 77 bytes, 0.9 ms). A byte-wise cipher over a 256-byte S-box
// table takes about 10k cycles a block in 0.6 KB, but its lookups follow the
// data, and from flash the RP2040's XIP cache; the constant-time form costs
// under two milliseconds a frame against a power-up that lasts seconds.
//
// Every object wipes its key and state when it goes out of scope, and the
// stack below it that the rounds used.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Aes128 {

// Zeroes `n` bytes at `p` through volatile stores.
void wipe(void* p, size_t n);

class Cipher {
 public:
  explicit Cipher(const uint8_t key[16]);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  void encrypt(const uint8_t in[16], uint8_t out[16]);

 private:
  friend class Cmac;

  // Bit-sliced form of one block: bit j of byte i (FIPS-197 input order, row
  // i % 4, column i / 4) is bit 4 * (i % 4) + i / 4 of word j.
  static void slice(uint32_t s[8], const uint8_t in[16]);  // s ^= slices of `in`
  static void unslice(const uint32_t s[8], uint8_t out[16]);
  void encryptSliced(uint32_t s[8]);

  uint32_t key_[8];    // the cipher key, sliced
  uint32_t rk_[8];     // the round key in use
  uint32_t block_[8];  // the block of encrypt()
};

class Cmac {
 public:
  explicit Cmac(const uint8_t key[16]);
  ~Cmac();
  Cmac(const Cmac&) = delete;
  Cmac& operator=(const Cmac&) = delete;

  void update(const uint8_t* data, size_t len);
  // Writes the 16-byte MAC of everything updated so far; call once.
  void finish(uint8_t mac[16]);

 private:
  Cipher cipher_;
  uint32_t x_[8];    // chaining value, sliced
  uint8_t buf_[16];  // the block not yet absorbed (the last one is kept for finish)
  uint8_t n_ = 0;    // bytes in buf_
};

void encrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
void cmac(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t mac[16]);

}  // namespace Aes128
