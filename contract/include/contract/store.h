// The node's EEPROM image: the legacy area of earlier firmware, the control
// block (identity, keys, settings) and sixty wear-levelled chunks, one of
// them active, each an 8-byte header and a 504-byte data area whose start
// holds the data block. Integers are little-endian.
//
//   0x0000-0x01FF  legacy flat layout (read once by a format, never written)
//   0x0200-0x03FF  control block (its first 80 bytes used)
//   0x0400 + n*0x200, n = 0..59  chunk n
//   0x7C00-0x7FFF  not used
#pragma once

#include <stdint.h>

#include "contract/records.h"

namespace contract::store {

inline constexpr uint32_t kDeviceSize = 32768;
inline constexpr uint32_t kAddressBytes = 2;  // word address, high byte first
inline constexpr uint32_t kPageSize = 64;
inline constexpr uint32_t kLegacyAreaSize = 512;
inline constexpr uint32_t kControlBlockAreaSize = 512;
inline constexpr uint32_t kChunkSize = 512;
inline constexpr uint32_t kChunkCount = 60;
inline constexpr uint32_t kChunkHeaderSize = 8;
inline constexpr uint32_t kDataAreaSize = kChunkSize - kChunkHeaderSize;
inline constexpr uint32_t kMagic = 0x7E51A9C3;  // control block and chunk headers of a formatted store
inline constexpr uint32_t kMaxChunkWrites = 950000;
inline constexpr uint8_t kDefaultSleepInterval = 15;  // minutes, when the legacy area has none

inline constexpr uint32_t kControlBlockAddress = kLegacyAreaSize;  // 0x0200
inline constexpr uint32_t kControlBlockBytes = 80;

// EEPROM address of chunk n's header.
constexpr uint32_t chunkBase(uint32_t n) { return (n + 2) * kChunkSize; }

// Control block: offsets from kControlBlockAddress.
namespace control {
inline constexpr uint32_t kMagicNumber = 0;     // uint32_t
inline constexpr uint32_t kActiveChunk = 4;     // uint32_t
inline constexpr uint32_t kJoinEui = 8;         // uint64_t
inline constexpr uint32_t kDevEui = 16;         // uint64_t
inline constexpr uint32_t kAppKey = 24;         // 16 bytes in key order
inline constexpr uint32_t kNwkKey = 40;         // 16 bytes
inline constexpr uint32_t kSerialNumber = 56;   // 16 bytes
inline constexpr uint32_t kSleepInterval = 72;  // minutes
inline constexpr uint32_t kRegionId = 73;
inline constexpr uint32_t kSubBand = 74;
inline constexpr uint32_t kReserved = 75;  // carried along unchanged
inline constexpr uint32_t kEuiBytes = 8;
inline constexpr uint32_t kKeyBytes = 16;
inline constexpr uint32_t kSerialBytes = 16;
inline constexpr uint32_t kReservedBytes = 5;
static_assert(kReserved + kReservedBytes == kControlBlockBytes, "control block layout");
}  // namespace control

// Chunk header: offsets from the chunk's base.
namespace chunk {
inline constexpr uint32_t kMagicNumber = 0;   // uint32_t
inline constexpr uint32_t kWriteCounter = 4;  // uint32_t, write-backs into the chunk
}  // namespace chunk

// Data block: offsets into the active chunk's data area (store addresses).
namespace data {
inline constexpr uint32_t kBootCount = 0;              // uint32_t
inline constexpr uint32_t kBootSinceUnsuccess = 4;     // uint16_t
inline constexpr uint32_t kSession = 6;                // the LoRaWAN session record
inline constexpr uint32_t kNonces = 296;               // the LoRaWAN nonces record
inline constexpr uint32_t kChargeAuto = 312;           // 0 manual, other automatic, 0xFF not set
inline constexpr uint32_t kManualChargeCurrent = 313;  // charge-current selector
inline constexpr uint32_t kBlockBytes = 316;           // with two bytes of padding
static_assert(kSession + records::session::kBytes == kNonces, "data block layout");
static_assert(kNonces + records::nonces::kBytes == kChargeAuto, "data block layout");
static_assert(kBlockBytes <= kDataAreaSize, "data block layout");
}  // namespace data

// Legacy area of earlier firmware: EEPROM addresses.
namespace legacy {
inline constexpr uint32_t kSleepInterval = 0x0000;
inline constexpr uint32_t kBootCount = 0x0001;           // uint32_t
inline constexpr uint32_t kBootSinceUnsuccess = 0x0005;  // uint16_t, not carried over
inline constexpr uint32_t kSession = 0x0007;
inline constexpr uint32_t kNonces = 0x0129;
}  // namespace legacy

// EEPROM address of a data-area offset in the chunk at `base`.
constexpr uint32_t dataAddress(uint32_t base, uint32_t dataOffset) { return base + kChunkHeaderSize + dataOffset; }

// Key bytes that no printout shows: AppKey and NwkKey in the control block,
// and the four session keys that open a stored session record (its first 64
// bytes), in the legacy area and in every chunk.
inline constexpr uint32_t kSessionKeyBytes = 64;
constexpr bool isKeyByte(uint32_t address) {
  const uint32_t keys = kControlBlockAddress + control::kAppKey;
  if (address >= keys && address < keys + 2 * control::kKeyBytes) return true;
  if (address >= legacy::kSession && address < legacy::kSession + kSessionKeyBytes) return true;
  if (address >= chunkBase(0) && address < chunkBase(kChunkCount)) {
    const uint32_t first = kChunkHeaderSize + data::kSession;
    const uint32_t offset = (address - chunkBase(0)) % kChunkSize;
    return offset >= first && offset < first + kSessionKeyBytes;
  }
  return false;
}

}  // namespace contract::store
