#include "netserver/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace netserver {
namespace {

// A failing primitive means a broken libcrypto: nothing sensible can go on.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "netserver: libcrypto failure in %s\n", what);
  std::abort();
}

Block ecb(const Key& key, const Block& in, bool encrypt) {
  Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) crypto_failure("EVP_CIPHER_CTX_new");
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1 && n + m == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) crypto_failure("AES-128-ECB");
  return out;
}

}  // namespace

Block aes_encrypt(const Key& key, const Block& in) { return ecb(key, in, true); }
Block aes_decrypt(const Key& key, const Block& in) { return ecb(key, in, false); }

Block aes_cmac(const Key& key, const uint8_t* data, size_t len) {
  Block out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  if (mac == nullptr) crypto_failure("EVP_MAC_fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) crypto_failure("EVP_MAC_CTX_new");
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  size_t outlen = 0;
  static const uint8_t kNothing = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, len != 0 ? data : &kNothing, len) == 1 &&
            EVP_MAC_final(ctx, out.data(), &outlen, out.size()) == 1 && outlen == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) crypto_failure("AES-CMAC");
  return out;
}

}  // namespace netserver
