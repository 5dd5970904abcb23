// A LoRaWAN 1.0.x device written for the tests, independent of the
// server's codec: raw AES from libcrypto, CMAC built on it (RFC 4493).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tdev {

using B = std::vector<uint8_t>;
using K = std::array<uint8_t, 16>;

inline std::array<uint8_t, 16> aes(const K& key, const uint8_t* in, bool decrypt = false) {
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, decrypt ? 0 : 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

inline void dbl(uint8_t* k) {  // multiply by x in GF(2^128)
  uint8_t carry = k[0] & 0x80;
  for (int i = 0; i < 15; ++i) k[i] = static_cast<uint8_t>(k[i] << 1 | k[i + 1] >> 7);
  k[15] = static_cast<uint8_t>(k[15] << 1);
  if (carry) k[15] ^= 0x87;
}

inline std::array<uint8_t, 16> cmac(const K& key, const B& m) {
  uint8_t zero[16] = {};
  auto l = aes(key, zero);
  uint8_t k1[16], k2[16];
  std::memcpy(k1, l.data(), 16);
  dbl(k1);
  std::memcpy(k2, k1, 16);
  dbl(k2);
  size_t n = (m.size() + 15) / 16;
  bool complete = n > 0 && m.size() % 16 == 0;
  if (n == 0) n = 1;
  uint8_t x[16] = {};
  for (size_t i = 0; i < n; ++i) {
    uint8_t blk[16] = {};
    size_t take = std::min<size_t>(16, m.size() - std::min(m.size(), i * 16));
    std::memcpy(blk, m.data() + std::min(m.size(), i * 16), take);
    if (i == n - 1) {
      if (complete) {
        for (int j = 0; j < 16; ++j) blk[j] ^= k1[j];
      } else {
        blk[take] = 0x80;
        for (int j = 0; j < 16; ++j) blk[j] ^= k2[j];
      }
    }
    for (int j = 0; j < 16; ++j) x[j] ^= blk[j];
    auto y = aes(key, x);
    std::memcpy(x, y.data(), 16);
  }
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), x, 16);
  return out;
}

inline void le(B& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t rd(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

struct Accept {
  uint32_t join_nonce, net_id, dev_addr;
  uint8_t dl_settings, rx_delay;
  B cflist;
};

struct Device {
  uint64_t dev_eui, join_eui;
  K app_key;
  K nwk_s{}, app_s{};
  uint32_t dev_addr = 0;
  uint16_t dev_nonce = 0;
  uint32_t fcnt_up = 0;

  B join_request(uint16_t nonce) {
    dev_nonce = nonce;
    B m{0x00};
    le(m, join_eui, 8);
    le(m, dev_eui, 8);
    le(m, nonce, 2);
    auto c = cmac(app_key, m);
    m.insert(m.end(), c.begin(), c.begin() + 4);
    return m;
  }

  // Decrypts and checks a join accept; takes the session on success.
  std::optional<Accept> accept(const B& phy) {
    if (phy.empty() || phy[0] != 0x20 || (phy.size() != 17 && phy.size() != 33)) return std::nullopt;
    B m{phy[0]};
    for (size_t i = 1; i < phy.size(); i += 16) {
      auto e = aes(app_key, &phy[i]);  // the device encrypts to read
      m.insert(m.end(), e.begin(), e.end());
    }
    B body(m.begin(), m.end() - 4);
    auto c = cmac(app_key, body);
    if (std::memcmp(c.data(), &m[m.size() - 4], 4) != 0) return std::nullopt;
    Accept a{static_cast<uint32_t>(rd(&m[1], 3)),
             static_cast<uint32_t>(rd(&m[4], 3)),
             static_cast<uint32_t>(rd(&m[7], 4)),
             m[11],
             m[12],
             B(m.begin() + 13, m.end() - 4)};
    auto derive = [&](uint8_t t) {
      uint8_t in[16] = {t};
      in[1] = m[1], in[2] = m[2], in[3] = m[3], in[4] = m[4], in[5] = m[5], in[6] = m[6];
      in[7] = static_cast<uint8_t>(dev_nonce), in[8] = static_cast<uint8_t>(dev_nonce >> 8);
      K k;
      auto o = aes(app_key, in);
      std::copy(o.begin(), o.end(), k.begin());
      return k;
    };
    nwk_s = derive(1);
    app_s = derive(2);
    dev_addr = a.dev_addr;
    fcnt_up = 0;
    return a;
  }

  B crypt(const K& key, uint32_t fcnt, bool down, const B& data) const {
    B out = data;
    for (size_t i = 0; i < data.size(); ++i) {
      if (i % 16 == 0) {
        uint8_t a[16] = {1, 0, 0, 0, 0, static_cast<uint8_t>(down)};
        for (int k = 0; k < 4; ++k) a[6 + k] = static_cast<uint8_t>(dev_addr >> (8 * k));
        for (int k = 0; k < 4; ++k) a[10 + k] = static_cast<uint8_t>(fcnt >> (8 * k));
        a[15] = static_cast<uint8_t>(i / 16 + 1);
        auto s = aes(key, a);
        for (size_t j = i; j < i + 16 && j < data.size(); ++j) out[j] ^= s[j - i];
      }
    }
    return out;
  }

  uint32_t mic(const B& msg, uint32_t fcnt, bool down) const {
    B b{0x49, 0, 0, 0, 0, static_cast<uint8_t>(down)};
    le(b, dev_addr, 4);
    le(b, fcnt, 4);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(msg.size()));
    b.insert(b.end(), msg.begin(), msg.end());
    auto c = cmac(nwk_s, b);
    return static_cast<uint32_t>(rd(c.data(), 4));
  }

  // An uplink with the 32-bit counter `fcnt` (its low half on the air).
  B uplink(uint32_t fcnt, std::optional<uint8_t> port, const B& payload, const B& fopts = {}, bool adr = false,
           bool confirmed = false, bool adr_ack_req = false) const {
    B m{static_cast<uint8_t>(confirmed ? 0x80 : 0x40)};
    le(m, dev_addr, 4);
    m.push_back(static_cast<uint8_t>((adr ? 0x80 : 0) | (adr_ack_req ? 0x40 : 0) | fopts.size()));
    le(m, fcnt & 0xFFFF, 2);
    m.insert(m.end(), fopts.begin(), fopts.end());
    if (port) {
      m.push_back(*port);
      B e = crypt(*port == 0 ? nwk_s : app_s, fcnt, false, payload);
      m.insert(m.end(), e.begin(), e.end());
    }
    le(m, mic(m, fcnt, false), 4);
    return m;
  }

  struct Down {
    uint8_t mhdr, fctrl;
    uint16_t fcnt16;
    B fopts;
    std::optional<uint8_t> port;
    B payload;  // decrypted
  };
  // Checks a downlink with the 32-bit counter `fcnt`; nullopt on a bad MIC.
  std::optional<Down> downlink(const B& phy, uint32_t fcnt) const {
    if (phy.size() < 12) return std::nullopt;
    B msg(phy.begin(), phy.end() - 4);
    if (mic(msg, fcnt, true) != rd(&phy[phy.size() - 4], 4)) return std::nullopt;
    if (rd(&phy[1], 4) != dev_addr) return std::nullopt;
    Down d{phy[0], phy[5], static_cast<uint16_t>(rd(&phy[6], 2)), {}, std::nullopt, {}};
    size_t fl = phy[5] & 15;
    d.fopts.assign(phy.begin() + 8, phy.begin() + 8 + static_cast<long>(fl));
    size_t p = 8 + fl;
    if (p < msg.size()) {
      d.port = phy[p];
      d.payload = crypt(*d.port == 0 ? nwk_s : app_s, fcnt, true, B(msg.begin() + static_cast<long>(p) + 1, msg.end()));
    }
    return d;
  }
};

}  // namespace tdev
