// The non-volatile store: a 32 KB I2C EEPROM holding the legacy area of
// earlier firmware, the control block (identity, keys, settings) and sixty
// wear-levelled chunks, one of them active. During a wake the active chunk's
// data area lives in a RAM shadow; closeSession writes it back once.
//
// EEPROM image:
//   0x0000-0x01FF  legacy flat layout (read once by format, never written)
//   0x0200-0x03FF  control block (its first 80 bytes used)
//   0x0400 + n*0x200, n = 0..59  chunk n: 8-byte header, 504-byte data area
//   0x7C00-0x7FFF  not used
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hardware/i2c.h"

constexpr uint32_t NVStorageDeviceSize = 32768;
constexpr uint32_t EEPROM_ADDR_BYTES = 2;
constexpr uint32_t EepromPageSize = 64;
constexpr uint32_t NVStoreBaseOffset = 512;  // legacy area
constexpr uint32_t CHControlBlockSize = 512;
constexpr uint32_t CHChunkSize = 512;
constexpr uint32_t NVStoreChunkCapacity = 60;
constexpr uint32_t NVStoreChunkHeaderSize = 8;
constexpr uint32_t CHDataBlockSize = CHChunkSize - NVStoreChunkHeaderSize;
constexpr uint32_t QuorvelNVMagic = 0x7E51A9C3;
constexpr uint32_t NVStoreMaxChunkWrites = 950000;
constexpr uint32_t individualWriteThreshold = 3;
constexpr uint8_t DefaultSleepInterval = 15;

constexpr uint32_t NVStoreControlBlockAddress = NVStoreBaseOffset;  // 0x0200
constexpr uint32_t NVStoreControlBlockBytes = 80;

// Legacy layout of earlier firmware.
constexpr uint32_t LegacySleepIntervalAddress = 0x0000;
constexpr uint32_t LegacyBootCountAddress = 0x0001;
constexpr uint32_t LegacySessionAddress = 0x0007;
constexpr uint32_t LegacyNoncesAddress = 0x0129;

// EEPROM address of chunk n's header.
constexpr uint32_t chunkBase(uint32_t n) { return (n + 2) * CHChunkSize; }
// EEPROM address of a data-area offset in the chunk at `chunkBase`.
constexpr uint32_t calcAbsAddress(uint32_t chunkBase, uint32_t dataOffset) {
  return chunkBase + NVStoreChunkHeaderSize + dataOffset;
}

// Key bytes that no printout shows: AppKey and NwkKey in the control block
// (0x0218..0x0237), and the four session keys that open a stored session
// record (its first 64 bytes), in the legacy area (0x0007..0x0046) and in
// every chunk (data-area offsets 6..69).
constexpr uint32_t StoreSessionKeyBytes = 64;
constexpr bool isStoreKeyByte(uint32_t address) {
  if (address >= 0x0218 && address < 0x0238) return true;
  if (address >= LegacySessionAddress && address < LegacySessionAddress + StoreSessionKeyBytes) return true;
  if (address >= chunkBase(0) && address < chunkBase(NVStoreChunkCapacity)) {
    const uint32_t first = NVStoreChunkHeaderSize + 6;  // LWsession_address
    const uint32_t offset = (address - chunkBase(0)) % CHChunkSize;
    return offset >= first && offset < first + StoreSessionKeyBytes;
  }
  return false;
}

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

static_assert(sizeof(NVStore::_controlBlock) == NVStoreControlBlockBytes, "control block layout");
static_assert(offsetof(NVStore::_controlBlock, joinEUI) == 8, "control block layout");
static_assert(offsetof(NVStore::_controlBlock, appKey) == 24, "control block layout");
static_assert(offsetof(NVStore::_controlBlock, serial_number) == 56, "control block layout");
static_assert(offsetof(NVStore::_controlBlock, sleep_interval) == 72, "control block layout");
static_assert(offsetof(NVStore::_controlBlock, reserved) == 75, "control block layout");
