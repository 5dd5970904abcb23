// The LoRaWAN node's persistent records: the nonces record (16 bytes) and the
// session record (290 bytes), their field offsets and their checksum. The
// node exports and takes back these exact bytes; the store keeps them from
// wake to wake, and the image inspector decodes them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RADIOLIB_LORAWAN_NONCES_BUF_SIZE 16
#define RADIOLIB_LORAWAN_SESSION_BUF_SIZE 290

// Nonces record.
#define RADIOLIB_LORAWAN_NONCES_VERSION 0      // uint16_t, 1
#define RADIOLIB_LORAWAN_NONCES_MODE 2         // uint16_t, 0x07AA for OTAA
#define RADIOLIB_LORAWAN_NONCES_CLASS 4        // 0x0A for class A
#define RADIOLIB_LORAWAN_NONCES_PLAN 5         // band number (region ID)
#define RADIOLIB_LORAWAN_NONCES_CHECKSUM 6     // uint16_t key checksum
#define RADIOLIB_LORAWAN_NONCES_DEV_NONCE 8    // uint16_t, carried by the next join request
#define RADIOLIB_LORAWAN_NONCES_JOIN_NONCE 10  // 24 bits
#define RADIOLIB_LORAWAN_NONCES_ACTIVE 13      // 1 while a session of these nonces is active
#define RADIOLIB_LORAWAN_NONCES_SIGNATURE 14   // checkSum16 of bytes 0..13

#define RADIOLIB_LORAWAN_NONCES_VERSION_VAL 0x0001
#define RADIOLIB_LORAWAN_MODE_OTAA 0x07AA
#define RADIOLIB_LORAWAN_CLASS_A 0x0A

// Session record.
#define RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY 0
#define RADIOLIB_LORAWAN_SESSION_APP_SKEY 16
#define RADIOLIB_LORAWAN_SESSION_FNWK_SINT_KEY 32
#define RADIOLIB_LORAWAN_SESSION_SNWK_SINT_KEY 48
#define RADIOLIB_LORAWAN_SESSION_DEV_ADDR 64
#define RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE 68
#define RADIOLIB_LORAWAN_SESSION_FCNT_UP 70
#define RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN 74
#define RADIOLIB_LORAWAN_SESSION_A_FCNT_DOWN 78
#define RADIOLIB_LORAWAN_SESSION_ADR_FCNT 82
#define RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP 86
#define RADIOLIB_LORAWAN_SESSION_CONF_FCNT_DOWN 90
#define RADIOLIB_LORAWAN_SESSION_RJ_COUNT0 94
#define RADIOLIB_LORAWAN_SESSION_RJ_COUNT1 96
#define RADIOLIB_LORAWAN_SESSION_HOMENET_ID 98
#define RADIOLIB_LORAWAN_SESSION_VERSION 102
#define RADIOLIB_LORAWAN_SESSION_LINK_ADR 103  // 14 bytes
#define RADIOLIB_LORAWAN_SESSION_DUTY_CYCLE 117
#define RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP 118  // 4 bytes
#define RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP 122
#define RADIOLIB_LORAWAN_SESSION_TX_PARAM_SETUP 123
#define RADIOLIB_LORAWAN_SESSION_ADR_PARAM_SETUP 124
#define RADIOLIB_LORAWAN_SESSION_REJOIN_PARAM_SETUP 125
#define RADIOLIB_LORAWAN_SESSION_UL_CHANNELS 126  // 16 entries of 5 bytes
#define RADIOLIB_LORAWAN_SESSION_DL_CHANNELS 206  // 16 entries of 4 bytes
#define RADIOLIB_LORAWAN_SESSION_AVAILABLE_CHANNELS 270
#define RADIOLIB_LORAWAN_SESSION_MAC_QUEUE 272  // 15 bytes
#define RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_LEN 287
#define RADIOLIB_LORAWAN_SESSION_SIGNATURE 288  // checkSum16 of bytes 0..287

#define RADIOLIB_LORAWAN_SESSION_LINK_ADR_LEN 14
#define RADIOLIB_LORAWAN_SESSION_UL_CHANNEL_LEN 5
#define RADIOLIB_LORAWAN_SESSION_DL_CHANNEL_LEN 4
#define RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE 15
#define RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS 16

namespace LoRaWANRecords {

// XOR of the run's 16-bit words, the first byte of each word its high byte;
// an odd run ends with a word whose low byte is 0.
inline uint16_t checkSum16(const uint8_t* data, size_t len) {
  uint16_t sum = 0;
  for (size_t i = 0; i < len; i += 2) {
    uint16_t word = static_cast<uint16_t>(data[i] << 8);
    if (i + 1 < len) word = static_cast<uint16_t>(word | data[i + 1]);
    sum ^= word;
  }
  return sum;
}

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}
inline uint32_t get32(const uint8_t* p) { return get24(p) | static_cast<uint32_t>(p[3]) << 24; }
inline uint64_t get64(const uint8_t* p) {
  return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put24(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void put32(uint8_t* p, uint32_t v) {
  put24(p, v);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A record's signature: the checkSum16 of the bytes before it, stored little-endian.
inline bool nonces_signature_ok(const uint8_t* n) {
  return checkSum16(n, RADIOLIB_LORAWAN_NONCES_SIGNATURE) == get16(n + RADIOLIB_LORAWAN_NONCES_SIGNATURE);
}
inline bool session_signature_ok(const uint8_t* s) {
  return checkSum16(s, RADIOLIB_LORAWAN_SESSION_SIGNATURE) == get16(s + RADIOLIB_LORAWAN_SESSION_SIGNATURE);
}
inline void sign_nonces(uint8_t* n) {
  put16(n + RADIOLIB_LORAWAN_NONCES_SIGNATURE, checkSum16(n, RADIOLIB_LORAWAN_NONCES_SIGNATURE));
}
inline void sign_session(uint8_t* s) {
  put16(s + RADIOLIB_LORAWAN_SESSION_SIGNATURE, checkSum16(s, RADIOLIB_LORAWAN_SESSION_SIGNATURE));
}
// Whether the session record was made under this nonces record.
inline bool session_belongs_to(const uint8_t* s, const uint8_t* n) {
  return get16(s + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE) == get16(n + RADIOLIB_LORAWAN_NONCES_SIGNATURE);
}

}  // namespace LoRaWANRecords
