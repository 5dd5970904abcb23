// LoRaWAN 1.0.x cryptography over the library's own AES-128 and AES-CMAC (Aes128.h).
//
// Byte order: DevAddr, frame counters, JoinNonce, NetID and DevNonce are given
// as integers and laid out little-endian where the blocks need them. Keys are
// 16-byte arrays in the order AES uses them. A MIC is the first four bytes of
// the CMAC, in frame order.
//
//   aesEncrypt / aesCmac          the primitives
//   joinRequestMic                MIC over MHDR | JoinEUI | DevEUI | DevNonce
//   joinAcceptDecrypt             the network encrypts a join accept with AES
//                                 decryption, so the node decrypts with AES encryption
//   joinAcceptMic                 MIC over the decrypted MHDR .. CFList
//   deriveSessionKeys             NwkSKey and AppSKey from AppKey, JoinNonce, NetID, DevNonce
//   cryptPayload                  FRMPayload encryption / decryption (A blocks)
//   dataMic                       data frame MIC (B0 block)
//
// The functions return false only for a length they do not take; the rest
// cannot fail and return true.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RADIOLIB_AES128_KEY_SIZE 16
#define RADIOLIB_LORAWAN_MIC_SIZE 4

namespace LoRaWANCrypto {

enum Direction : uint8_t { Uplink = 0, Downlink = 1 };

bool aesEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
bool aesCmac(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t out[16]);

bool joinRequestMic(const uint8_t appKey[16], const uint8_t* msg, size_t len, uint8_t mic[4]);

// `enc` is the whole join accept (MHDR first, 17 or 33 bytes); `out` receives
// the same length with MHDR copied and the rest decrypted.
bool joinAcceptDecrypt(const uint8_t appKey[16], const uint8_t* enc, size_t len, uint8_t* out);
// `dec` is a decrypted join accept including its MIC; true when the MIC is right.
bool joinAcceptMicOk(const uint8_t appKey[16], const uint8_t* dec, size_t len);

bool deriveSessionKeys(const uint8_t appKey[16], uint32_t joinNonce, uint32_t netId, uint16_t devNonce,
                       uint8_t nwkSKey[16], uint8_t appSKey[16]);

// XORs `data` in place with the key stream of (key, dir, devAddr, fCnt).
bool cryptPayload(const uint8_t key[16], Direction dir, uint32_t devAddr, uint32_t fCnt, uint8_t* data, size_t len);

// MIC of `msg` (MHDR .. FRMPayload); `len` at most 255.
bool dataMic(const uint8_t nwkSKey[16], Direction dir, uint32_t devAddr, uint32_t fCnt, const uint8_t* msg, size_t len,
             uint8_t mic[4]);

// Constant-time comparison of two MICs.
bool micEqual(const uint8_t a[4], const uint8_t b[4]);

}  // namespace LoRaWANCrypto
