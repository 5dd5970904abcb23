// The non-volatile store: a 32 KB I2C EEPROM holding the legacy area of
// earlier firmware, the control block (identity, keys, settings) and sixty
// wear-levelled chunks, one of them active (layout: contract/store.h).
// During a wake the active chunk's data area lives in a RAM shadow;
// closeSession writes it back once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "contract/store.h"
#include "hardware/i2c.h"

constexpr uint32_t NVStorageDeviceSize = contract::store::kDeviceSize;
constexpr uint32_t EEPROM_ADDR_BYTES = contract::store::kAddressBytes;
constexpr uint32_t EepromPageSize = contract::store::kPageSize;
constexpr uint32_t NVStoreBaseOffset = contract::store::kLegacyAreaSize;  // legacy area
constexpr uint32_t CHControlBlockSize = contract::store::kControlBlockAreaSize;
constexpr uint32_t CHChunkSize = contract::store::kChunkSize;
constexpr uint32_t NVStoreChunkCapacity = contract::store::kChunkCount;
constexpr uint32_t NVStoreChunkHeaderSize = contract::store::kChunkHeaderSize;
constexpr uint32_t CHDataBlockSize = CHChunkSize - NVStoreChunkHeaderSize;
constexpr uint32_t QuorvelNVMagic = contract::store::kMagic;
constexpr uint32_t NVStoreMaxChunkWrites = contract::store::kMaxChunkWrites;
constexpr uint32_t individualWriteThreshold = 3;
constexpr uint8_t DefaultSleepInterval = contract::store::kDefaultSleepInterval;

constexpr uint32_t NVStoreControlBlockAddress = contract::store::kControlBlockAddress;  // 0x0200
constexpr uint32_t NVStoreControlBlockBytes = contract::store::kControlBlockBytes;

// Legacy layout of earlier firmware.
constexpr uint32_t LegacySleepIntervalAddress = contract::store::legacy::kSleepInterval;
constexpr uint32_t LegacyBootCountAddress = contract::store::legacy::kBootCount;
constexpr uint32_t LegacySessionAddress = contract::store::legacy::kSession;
constexpr uint32_t LegacyNoncesAddress = contract::store::legacy::kNonces;

// EEPROM address of chunk n's header.
constexpr uint32_t chunkBase(uint32_t n) { return contract::store::chunkBase(n); }
// EEPROM address of a data-area offset in the chunk at `chunkBase`.
constexpr uint32_t calcAbsAddress(uint32_t chunkBase, uint32_t dataOffset) {
  return contract::store::dataAddress(chunkBase, dataOffset);
}

// Key bytes that no printout shows (AppKey, NwkKey, the session keys).
constexpr bool isStoreKeyByte(uint32_t address) { return contract::store::isKeyByte(address); }

struct ChunkHeader {
  uint32_t magicNumber;
  uint32_t writeCounter;  // write-backs into this chunk
};

struct Chunk {
  ChunkHeader header;
  uint8_t data[CHDataBlockSize];
};

static_assert(sizeof(ChunkHeader) == NVStoreChunkHeaderSize, "chunk header layout");
static_assert(sizeof(Chunk) == CHChunkSize, "chunk layout");

// Reads `blockSize` bytes from EEPROM address `srcAddress`; false when the
// range leaves the device or a transfer fails.
bool eeprom_read(i2c_inst_t* i2c, int devNum, uint32_t srcAddress, uint8_t* pDest, uint32_t blockSize);
// Writes in page-sized transactions that never cross a 64-byte page, each
// followed by a 5 ms pause; stops at the first failed transaction.
bool eeprom_write(i2c_inst_t* i2c, int devNum, const uint8_t* pSrc, uint32_t destAddress, uint32_t blockSize);

class NVStore {
 public:
  // The control block: the memory image of EEPROM 0x0200-0x024F.
  struct _controlBlock {
    uint32_t magicNumber;
    uint32_t activeChunk;
    uint64_t joinEUI;  // little-endian in the image
    uint64_t devEUI;
    uint8_t appKey[16];
    uint8_t nwkKey[16];
    uint8_t serial_number[16];
    uint8_t sleep_interval;  // minutes
    uint8_t lorawanRegionID;
    uint8_t lorawanSubBand;
    uint8_t reserved[5];  // carried along unchanged
  };

  // Opens the store: reads the control block (formatting a store without the
  // magic number) and the active chunk's data area into the shadow.
  bool init(i2c_inst_t* i2c, int i2cDeviceNumber);

  // The control block as held in RAM.
  uint64_t getJoinEUI() const { return m_controlBlock.joinEUI; }
  uint64_t getDevEUI() const { return m_controlBlock.devEUI; }
  const uint8_t* getAppKey() const { return m_controlBlock.appKey; }
  const uint8_t* getNwkKey() const { return m_controlBlock.nwkKey; }
  const uint8_t* getSerialNumber() const { return m_controlBlock.serial_number; }
  uint8_t getSleepInterval() const { return m_controlBlock.sleep_interval; }
  uint8_t getLoRaWANRegionID() const { return m_controlBlock.lorawanRegionID; }
  uint8_t getLoRaWANSubBand() const { return m_controlBlock.lorawanSubBand; }

  // Each writes its field (control-block byte order) straight to the EEPROM
  // and re-reads the whole control block; true only when both succeeded.
  bool setJoinEUI(uint8_t* joinEUI);
  bool setDevEUI(uint8_t* devEUI);
  bool setAppKey(uint8_t* appKey);
  bool setNwkKey(uint8_t* nwkKey);
  bool setSerialNumber(uint8_t* serialNumber);
  bool setSleepInterval(uint8_t* sleepInterval);
  bool setLoRaWANRegionID(uint8_t* regionID);
  bool setLoRaWANSubBand(uint8_t* subBand);

  // The shadow: store addresses 0..503. Writes mark their bytes dirty.
  bool readByte(uint32_t srcAddress, uint8_t* pDest);
  bool writeByte(uint32_t destAddress, uint8_t value);
  bool readBlock(uint32_t srcAddress, uint8_t* pDest, uint32_t blockSize);
  bool writeBlock(const uint8_t* pSrc, uint32_t destAddress, uint32_t blockSize);
  // Writes the dirty bytes back and counts the write-back in the chunk's
  // header, moving to the next chunk when this one is worn; false when the
  // store is out of chunks (or a migration could not be completed).
  bool closeSession();

  // Console dumps (key bytes masked).
  bool hexASCIIDump(uint32_t srcAddress, uint32_t dumpSize) const;
  bool printControlBlock() const;

 private:
  static constexpr uint32_t DataBlockSize = CHDataBlockSize;
  static constexpr uint32_t DirtySetSize = (DataBlockSize + 7) / 8;

  bool format();
  bool set_controlblock();
  uint32_t countDirtyBytesInRange(uint32_t start, uint32_t len) const;
  bool setField(uint32_t address, uint8_t* value, uint32_t len);
  void writeBackInPlace(ChunkHeader& header);
  bool migrate();

  i2c_inst_t* m_i2c = nullptr;
  int m_i2cDeviceNumber = 0;
  uint32_t m_chunkBaseAddress = chunkBase(0);
  uint8_t m_shadow[DataBlockSize] = {};
  uint8_t m_dirty[DirtySetSize] = {};
  _controlBlock m_controlBlock = {};
};

namespace nvstore_layout {
namespace cb = contract::store::control;
using CB = NVStore::_controlBlock;
static_assert(sizeof(CB) == NVStoreControlBlockBytes, "control block layout");
static_assert(offsetof(CB, magicNumber) == cb::kMagicNumber && offsetof(CB, activeChunk) == cb::kActiveChunk,
              "control block layout");
static_assert(offsetof(CB, joinEUI) == cb::kJoinEui && offsetof(CB, devEUI) == cb::kDevEui, "control block layout");
static_assert(offsetof(CB, appKey) == cb::kAppKey && offsetof(CB, nwkKey) == cb::kNwkKey, "control block layout");
static_assert(offsetof(CB, serial_number) == cb::kSerialNumber, "control block layout");
static_assert(offsetof(CB, sleep_interval) == cb::kSleepInterval && offsetof(CB, lorawanRegionID) == cb::kRegionId &&
                  offsetof(CB, lorawanSubBand) == cb::kSubBand && offsetof(CB, reserved) == cb::kReserved,
              "control block layout");
static_assert(offsetof(ChunkHeader, magicNumber) == contract::store::chunk::kMagicNumber &&
                  offsetof(ChunkHeader, writeCounter) == contract::store::chunk::kWriteCounter,
              "chunk header layout");
}  // namespace nvstore_layout
