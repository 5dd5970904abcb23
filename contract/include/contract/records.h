// The LoRaWAN node's persistent records, kept byte for byte in the store's
// data block: the nonces record (16 bytes) and the session record (290
// bytes), their field offsets and their signatures. Integers little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "contract/bytes.h"

namespace contract::records {

namespace nonces {
inline constexpr size_t kBytes = 16;
inline constexpr uint32_t kVersion = 0;     // uint16_t, 1
inline constexpr uint32_t kMode = 2;        // uint16_t, 0x07AA for OTAA
inline constexpr uint32_t kClass = 4;       // 0x0A for class A
inline constexpr uint32_t kPlan = 5;        // band number (region ID)
inline constexpr uint32_t kChecksum = 6;    // uint16_t key checksum
inline constexpr uint32_t kDevNonce = 8;    // uint16_t, carried by the next join request
inline constexpr uint32_t kJoinNonce = 10;  // 24 bits
inline constexpr uint32_t kActive = 13;     // 1 while a session of these nonces is active
inline constexpr uint32_t kSignature = 14;  // checkSum16 of bytes 0..13

inline constexpr uint16_t kVersionValue = 0x0001;
inline constexpr uint16_t kModeOtaa = 0x07AA;
inline constexpr uint8_t kClassA = 0x0A;
}  // namespace nonces

namespace session {
inline constexpr size_t kBytes = 290;
inline constexpr uint32_t kNwkSEncKey = 0;
inline constexpr uint32_t kAppSKey = 16;
inline constexpr uint32_t kFNwkSIntKey = 32;
inline constexpr uint32_t kSNwkSIntKey = 48;
inline constexpr uint32_t kDevAddr = 64;
inline constexpr uint32_t kNoncesSignature = 68;
inline constexpr uint32_t kFCntUp = 70;
inline constexpr uint32_t kNFCntDown = 74;
inline constexpr uint32_t kAFCntDown = 78;
inline constexpr uint32_t kAdrFCnt = 82;
inline constexpr uint32_t kConfFCntUp = 86;
inline constexpr uint32_t kConfFCntDown = 90;
inline constexpr uint32_t kRjCount0 = 94;
inline constexpr uint32_t kRjCount1 = 96;
inline constexpr uint32_t kHomeNetId = 98;
inline constexpr uint32_t kVersion = 102;
inline constexpr uint32_t kLinkAdr = 103;  // kLinkAdrBytes
inline constexpr uint32_t kDutyCycle = 117;
inline constexpr uint32_t kRxParamSetup = 118;  // 4 bytes
inline constexpr uint32_t kRxTimingSetup = 122;
inline constexpr uint32_t kTxParamSetup = 123;
inline constexpr uint32_t kAdrParamSetup = 124;
inline constexpr uint32_t kRejoinParamSetup = 125;
inline constexpr uint32_t kUplinkChannels = 126;    // kChannelEntries of kUplinkChannelBytes
inline constexpr uint32_t kDownlinkChannels = 206;  // kChannelEntries of kDownlinkChannelBytes
inline constexpr uint32_t kAvailableChannels = 270;
inline constexpr uint32_t kMacQueue = 272;  // kMacQueueBytes
inline constexpr uint32_t kMacQueueLen = 287;
inline constexpr uint32_t kSignature = 288;  // checkSum16 of bytes 0..287

inline constexpr size_t kLinkAdrBytes = 14;
inline constexpr size_t kUplinkChannelBytes = 5;
inline constexpr size_t kDownlinkChannelBytes = 4;
inline constexpr size_t kMacQueueBytes = 15;
inline constexpr size_t kChannelEntries = 16;
static_assert(kUplinkChannels + kChannelEntries * kUplinkChannelBytes == kDownlinkChannels, "session layout");
static_assert(kDownlinkChannels + kChannelEntries * kDownlinkChannelBytes == kAvailableChannels, "session layout");
static_assert(kMacQueue + kMacQueueBytes == kMacQueueLen, "session layout");
static_assert(kSignature + 2 == kBytes, "session layout");
}  // namespace session

static_assert(nonces::kSignature + 2 == nonces::kBytes, "nonces layout");

// XOR of the run's 16-bit words, the first byte of each word its high byte;
// an odd run ends with a word whose low byte is 0.
constexpr uint16_t checkSum16(const uint8_t* data, size_t len) {
  uint16_t sum = 0;
  for (size_t i = 0; i < len; i += 2) {
    uint16_t word = static_cast<uint16_t>(data[i] << 8);
    if (i + 1 < len) word = static_cast<uint16_t>(word | data[i + 1]);
    sum ^= word;
  }
  return sum;
}

// A record's signature: the checkSum16 of the bytes before it, stored little-endian.
constexpr bool noncesSignatureOk(const uint8_t* n) {
  return checkSum16(n, nonces::kSignature) == get16(n + nonces::kSignature);
}
constexpr bool sessionSignatureOk(const uint8_t* s) {
  return checkSum16(s, session::kSignature) == get16(s + session::kSignature);
}
constexpr void signNonces(uint8_t* n) { put16(n + nonces::kSignature, checkSum16(n, nonces::kSignature)); }
constexpr void signSession(uint8_t* s) { put16(s + session::kSignature, checkSum16(s, session::kSignature)); }
// Whether the session record was made under this nonces record.
constexpr bool sessionBelongsTo(const uint8_t* s, const uint8_t* n) {
  return get16(s + session::kNoncesSignature) == get16(n + nonces::kSignature);
}

}  // namespace contract::records
