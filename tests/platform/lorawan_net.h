// The network side of LoRaWAN 1.0.x for tests, written on OpenSSL's libcrypto
// and sharing no code with the node: it builds join accepts and downlinks and
// checks and opens the node's frames.
#pragma once

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lorawan_net {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

// Runs whole AES blocks with padding turned off, so the input length must be a multiple of 16;
// otherwise the final step fails and the function throws. The context is freed on both paths.
inline Bytes aes_ecb(const Key& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One spare block beyond the input gives EVP room to write; the resize at the end trims to the
  // bytes produced.
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("openssl aes");
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Returns the full 16-byte AES-CMAC.
inline Bytes cmac(const Key& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  // A size of 0 makes OpenSSL take the string's length itself. The array is non-const because the
  // constructor wants a char pointer.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t n = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, out.data(), &n, 16) == 1;
  // Both objects are released before the result is tested, so the throw leaks nothing.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok || n != 16) throw std::runtime_error("openssl cmac");
  return out;
}

// Appends the low n bytes of v, least significant first: 0x1234 with n = 2 adds 34 12. Higher bits
// are dropped silently, which is how 24-bit fields are cut from 32-bit arguments.
inline void le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Inverse of le: starts at the last byte, so 34 12 reads back as 0x1234.
inline uint64_t rdle(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The MIC is the first four CMAC bytes in order, so it can be appended or compared without byte
// swapping.
inline Bytes mic4(const Key& key, const Bytes& msg) {
  Bytes c = cmac(key, msg);
  return Bytes(c.begin(), c.begin() + 4);
}

// Join request check: MIC with the AppKey.
inline bool join_request_ok(const Key& appKey, const uint8_t* f, size_t len) {
  // 23 bytes are 1 header, 8 + 8 identifiers, 2 nonce and 4 MIC. The MIC covers the first 19.
  if (len != 23 || f[0] != 0x00) return false;
  Bytes body(f, f + 19);
  return mic4(appKey, body) == Bytes(f + 19, f + 23);
}

// A join accept as the network sends it: MIC over the clear fields, then the
// fields and MIC run through AES decryption.
inline Bytes join_accept(const Key& appKey, uint32_t joinNonce, uint32_t netId, uint32_t devAddr, uint8_t dlSettings,
                         uint8_t rxDelay, const Bytes& cfList = {}) {
  Bytes clear = {0x20};
  le(clear, joinNonce, 3);
  le(clear, netId, 3);
  le(clear, devAddr, 4);
  clear.push_back(dlSettings);
  clear.push_back(rxDelay);
  clear.insert(clear.end(), cfList.begin(), cfList.end());
  Bytes mic = mic4(appKey, clear);
  // The header byte is covered by the MIC but stays outside the cipher. Without cfList the rest is
  // 12 + 4 = 16 bytes, one block; a 16-byte cfList makes it 32. A cfList that breaks the block
  // multiple makes aes_ecb throw.
  Bytes body(clear.begin() + 1, clear.end());
  body.insert(body.end(), mic.begin(), mic.end());
  // Decrypting here lets the node recover the fields with AES encryption alone.
  Bytes enc = aes_ecb(appKey, body, false);
  // The fill value also sets the header at index 0; the copy overwrites everything after it.
  Bytes out(1 + enc.size(), 0x20);
  std::copy(enc.begin(), enc.end(), out.begin() + 1);
  return out;
}

// The two keys differ only in the leading byte of the block: 1 yields nwk, 2 yields app. Both
// output pointers must be valid.
inline void session_keys(const Key& appKey, uint32_t joinNonce, uint32_t netId, uint16_t devNonce, Key* nwk, Key* app) {
  for (uint8_t t : {uint8_t{1}, uint8_t{2}}) {
    Bytes in = {t};
    le(in, joinNonce, 3);
    le(in, netId, 3);
    le(in, devNonce, 2);
    // The fields take 1 + 3 + 3 + 2 = 9 bytes, so seven zeros complete the block.
    in.resize(16, 0);
    Bytes k = aes_ecb(appKey, in, true);
    std::memcpy(t == 1 ? nwk->data() : app->data(), k.data(), 16);
  }
}

// XORs data with a keystream of encrypted counter blocks, so the same call encrypts and decrypts.
// dir is 1 for downlinks and 0 for uplinks, and fCnt is the full 32-bit counter.
inline Bytes crypt(const Key& key, uint8_t dir, uint32_t devAddr, uint32_t fCnt, const Bytes& data) {
  Bytes out = data;
  // Block numbers start at 1. For 20 bytes, block 1 covers the first 16 and block 2 the last 4,
  // its remaining keystream unused.
  for (size_t off = 0, i = 1; off < data.size(); off += 16, ++i) {
    Bytes a = {0x01, 0, 0, 0, 0, dir};
    le(a, devAddr, 4);
    le(a, fCnt, 4);
    a.push_back(0);
    a.push_back(static_cast<uint8_t>(i));
    Bytes s = aes_ecb(key, a, true);
    for (size_t k = 0; k < 16 && off + k < data.size(); ++k) out[off + k] ^= s[k];
  }
  return out;
}

// Prefixes msg with a 16-byte block binding direction, address, full counter and length, none of
// which is transmitted as such. The length is a single byte, so msg must not exceed 255 bytes.
inline Bytes data_mic(const Key& nwk, uint8_t dir, uint32_t devAddr, uint32_t fCnt, const Bytes& msg) {
  Bytes b0 = {0x49, 0, 0, 0, 0, dir};
  le(b0, devAddr, 4);
  le(b0, fCnt, 4);
  b0.push_back(0);
  b0.push_back(static_cast<uint8_t>(msg.size()));
  b0.insert(b0.end(), msg.begin(), msg.end());
  return mic4(nwk, b0);
}

struct Down {
  uint32_t devAddr = 0;
  uint32_t fCnt = 0;
  bool confirmed = false;
  uint8_t fCtrlFlags = 0;  // ADR / ACK / FPending bits
  Bytes fOpts;
  int port = -1;  // -1: no FPort
  Bytes payload;  // clear
};

// Payload encryption comes before the MIC, which covers the frame as sent.
inline Bytes downlink(const Key& nwk, const Key& app, const Down& d) {
  Bytes f = {static_cast<uint8_t>(d.confirmed ? 0xA0 : 0x60)};
  le(f, d.devAddr, 4);
  // The options length shares this byte with the flags, so fOpts may hold at most 15 bytes and
  // fCtrlFlags must leave the low four bits clear.
  f.push_back(static_cast<uint8_t>(d.fCtrlFlags | d.fOpts.size()));
  // Only the low half of the counter is sent: 0x00010002 goes out as 02 00. The cipher and MIC
  // below still use all 32 bits.
  le(f, d.fCnt & 0xFFFF, 2);
  f.insert(f.end(), d.fOpts.begin(), d.fOpts.end());
  // With a negative port, payload is ignored. Port 0 selects the network key.
  if (d.port >= 0) {
    f.push_back(static_cast<uint8_t>(d.port));
    Bytes enc = crypt(d.port == 0 ? nwk : app, 1, d.devAddr, d.fCnt, d.payload);
    f.insert(f.end(), enc.begin(), enc.end());
  }
  Bytes mic = data_mic(nwk, 1, d.devAddr, d.fCnt, f);
  f.insert(f.end(), mic.begin(), mic.end());
  return f;
}

struct Up {
  bool micOk = false;
  bool confirmed = false;
  uint32_t devAddr = 0;
  uint8_t fCtrl = 0;
  uint16_t fCnt16 = 0;
  Bytes fOpts;
  int port = -1;
  Bytes payload;  // decrypted
};

// Opens an uplink, its 32-bit counter given by the network's own count.
inline Up open_uplink(const Key& nwk, const Key& app, const uint8_t* f, size_t len, uint32_t fCnt32) {
  Up u;
  // 8 header bytes plus a 4-byte MIC is the minimum; anything shorter returns the defaults, with
  // micOk false.
  if (len < 12) return u;
  u.confirmed = f[0] == 0x80;
  u.devAddr = static_cast<uint32_t>(rdle(f + 1, 4));
  u.fCtrl = f[5];
  u.fCnt16 = static_cast<uint16_t>(rdle(f + 6, 2));
  size_t fo = f[5] & 0x0F;
  u.fOpts.assign(f + 8, f + 8 + fo);
  Bytes body(f, f + len - 4);
  // The MIC is checked against the caller's fCnt32, not the counter in the frame, so a wrong upper
  // half also fails. Decoding continues regardless, so test micOk before relying on other fields.
  u.micOk = data_mic(nwk, 0, u.devAddr, fCnt32, body) == Bytes(f + len - 4, f + len);
  // Bytes between the options and the MIC mean a port is present. With len 20 and 2 option bytes,
  // the port is at index 10 and the payload at 11 to 15.
  if (8 + fo < len - 4) {
    u.port = f[8 + fo];
    Bytes enc(f + 9 + fo, f + len - 4);
    u.payload = crypt(u.port == 0 ? nwk : app, 0, u.devAddr, fCnt32, enc);
  }
  return u;
}

// Bytes not listed stay zero; the list must not exceed 16 entries.
inline Key key_of(std::initializer_list<uint8_t> b) {
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace lorawan_net
