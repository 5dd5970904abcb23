// AES-128 and AES-CMAC for the network server, from OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace netserver {

using Key = std::array<uint8_t, 16>;
using Block = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

// One block of AES-128 in ECB mode.
Block aes_encrypt(const Key& key, const Block& in);
Block aes_decrypt(const Key& key, const Block& in);
// AES-CMAC (RFC 4493) over `data`.
Block aes_cmac(const Key& key, const uint8_t* data, size_t len);
inline Block aes_cmac(const Key& key, const Bytes& data) { return aes_cmac(key, data.data(), data.size()); }

}  // namespace netserver
