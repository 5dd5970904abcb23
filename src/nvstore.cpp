#include "nvstore.h"

#include <stdio.h>
#include <string.h>

#include "libs/i2cbus/i2cbus.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "zarvik.h"

namespace {

constexpr uint32_t kWritePauseMs = 5;
constexpr uint32_t kDumpLineBytes = 16;

// Write segments of a chunk's data area: the area starts 8 bytes into a page,
// so the first segment (shared with the header) is 56 bytes, the other seven
// a whole page each.
constexpr uint32_t kFirstSegmentBytes = EepromPageSize - NVStoreChunkHeaderSize;
constexpr uint32_t kSegments = 1 + (CHDataBlockSize - kFirstSegmentBytes) / EepromPageSize;
static_assert(kFirstSegmentBytes + (kSegments - 1) * EepromPageSize == CHDataBlockSize, "segments cover the area");

uint32_t segmentStart(uint32_t seg) { return seg == 0 ? 0 : kFirstSegmentBytes + (seg - 1) * EepromPageSize; }
uint32_t segmentLength(uint32_t seg) { return seg == 0 ? kFirstSegmentBytes : EepromPageSize; }

// Control-block field addresses.
namespace cb = contract::store::control;
constexpr uint32_t kJoinEUIAddress = NVStoreControlBlockAddress + cb::kJoinEui;
constexpr uint32_t kDevEUIAddress = NVStoreControlBlockAddress + cb::kDevEui;
constexpr uint32_t kAppKeyAddress = NVStoreControlBlockAddress + cb::kAppKey;
constexpr uint32_t kNwkKeyAddress = NVStoreControlBlockAddress + cb::kNwkKey;
constexpr uint32_t kSerialNumberAddress = NVStoreControlBlockAddress + cb::kSerialNumber;
constexpr uint32_t kSleepIntervalAddress = NVStoreControlBlockAddress + cb::kSleepInterval;
constexpr uint32_t kRegionIDAddress = NVStoreControlBlockAddress + cb::kRegionId;
constexpr uint32_t kSubBandAddress = NVStoreControlBlockAddress + cb::kSubBand;

}  // namespace

bool eeprom_read(i2c_inst_t* i2c, int devNum, uint32_t srcAddress, uint8_t* pDest, uint32_t blockSize) {
  if (srcAddress >= NVStorageDeviceSize || blockSize > NVStorageDeviceSize - srcAddress) return false;
  if (blockSize == 0) return true;  // nothing to transfer; no zero-length transfer is sent
  const uint8_t address[EEPROM_ADDR_BYTES] = {static_cast<uint8_t>(srcAddress >> 8), static_cast<uint8_t>(srcAddress)};
  const uint8_t dev = static_cast<uint8_t>(devNum);
  if (!i2cbus_write(i2c, dev, address, EEPROM_ADDR_BYTES, true)) return false;
  return i2cbus_read(i2c, dev, pDest, blockSize, false);
}

bool eeprom_write(i2c_inst_t* i2c, int devNum, const uint8_t* pSrc, uint32_t destAddress, uint32_t blockSize) {
  if (destAddress >= NVStorageDeviceSize || blockSize > NVStorageDeviceSize - destAddress) return false;
  const uint8_t dev = static_cast<uint8_t>(devNum);
  uint8_t buffer[EEPROM_ADDR_BYTES + EepromPageSize];
  uint32_t written = 0;
  while (written < blockSize) {
    const uint32_t address = destAddress + written;
    uint32_t piece = EepromPageSize - address % EepromPageSize;
    if (piece > blockSize - written) piece = blockSize - written;
    buffer[0] = static_cast<uint8_t>(address >> 8);
    buffer[1] = static_cast<uint8_t>(address);
    memcpy(buffer + EEPROM_ADDR_BYTES, pSrc + written, piece);
    if (!i2cbus_write(i2c, dev, buffer, EEPROM_ADDR_BYTES + piece, false)) return false;
    sleep_ms(kWritePauseMs);
    written += piece;
  }
  return true;
}

bool NVStore::init(i2c_inst_t* i2c, int i2cDeviceNumber) {
  m_i2c = i2c;
  m_i2cDeviceNumber = i2cDeviceNumber;
  QuorvelTrace_Entry(EEPROM, "NVStore: init.\n");
  if (!set_controlblock()) {
    puts("WARNING - I2C: EEPROM control block read failed.");
    return false;
  }
  if (QuorvelTrace_IsGroupOn(EEPROM)) printControlBlock();
  if (m_controlBlock.magicNumber != QuorvelNVMagic) {
    QuorvelTrace_Entry(EEPROM, "NVStore: no magic found, formatting.\n");
    format();
  }
  // The whole chunk must lie inside the device (active chunk at most 61),
  // tested without 32-bit wrap-around.
  const uint64_t base = (static_cast<uint64_t>(m_controlBlock.activeChunk) + 2) * CHChunkSize;
  if (base + CHChunkSize > NVStorageDeviceSize ||
      !eeprom_read(m_i2c, m_i2cDeviceNumber, static_cast<uint32_t>(base) + NVStoreChunkHeaderSize, m_shadow,
                   DataBlockSize)) {
    puts("WARNING - I2C: EEPROM data read failed.");
    return false;
  }
  m_chunkBaseAddress = static_cast<uint32_t>(base);
  memset(m_dirty, 0, sizeof m_dirty);
  if (QuorvelTrace_IsGroupOn(EEPROM))
    printf("NVStore: init done. Active chunk: %d at 0x%04X.\n", static_cast<int>(m_controlBlock.activeChunk),
           static_cast<unsigned>(m_chunkBaseAddress));
  return true;
}

bool NVStore::set_controlblock() {
  return eeprom_read(m_i2c, m_i2cDeviceNumber, NVStoreControlBlockAddress, reinterpret_cast<uint8_t*>(&m_controlBlock),
                     NVStoreControlBlockBytes);
}

// Brings a store without the magic number into use, carrying over the boot
// count, session and nonces that earlier firmware left in the legacy area.
//
// Write order: chunk 0 first, then the control block's bytes 0x0240..0x024F,
// then 0x0204..0x023F, and the magic number (0x0200..0x0203) last. Until the
// magic is written whole, the next init finds no magic and formats again
// from the legacy area, which is never written; so a power loss anywhere in
// here never leaves a control block that names a chunk 0 not yet written,
// or that holds stale interval, region and sub-band bytes, or whose magic is
// valid while the active-chunk number beside it is half written. A write
// that fails stops the sequence before the magic for the same reason. The
// trace lines keep their order (the control block is filled in RAM first).
bool NVStore::format() {
  QuorvelTrace_Entry(EEPROM, "NVStore: format — writing control block.\n");

  // Decided here: a legacy read that fails counts as erased memory (0xFF),
  // like an unused legacy area. An unreadable interval becomes the default
  // 15 minutes and an unreadable boot count 0xFFFFFFFF; an unreadable
  // session or nonces buffer stays 0xFF (bytes of a partial read are
  // discarded too).
  uint8_t legacyInterval = 0xFF;
  if (!eeprom_read(m_i2c, m_i2cDeviceNumber, LegacySleepIntervalAddress, &legacyInterval, 1)) legacyInterval = 0xFF;
  uint8_t legacyBootCount[4];
  if (!eeprom_read(m_i2c, m_i2cDeviceNumber, LegacyBootCountAddress, legacyBootCount, sizeof legacyBootCount))
    memset(legacyBootCount, 0xFF, sizeof legacyBootCount);

  m_controlBlock.magicNumber = QuorvelNVMagic;
  m_controlBlock.activeChunk = 0;
  m_controlBlock.joinEUI = ~0ull;
  m_controlBlock.devEUI = ~0ull;
  memset(m_controlBlock.appKey, 0xFF, sizeof m_controlBlock.appKey);
  memset(m_controlBlock.nwkKey, 0xFF, sizeof m_controlBlock.nwkKey);
  memset(m_controlBlock.serial_number, 0x00, sizeof m_controlBlock.serial_number);
  m_controlBlock.sleep_interval = legacyInterval == 0xFF ? DefaultSleepInterval : legacyInterval;
  m_controlBlock.lorawanRegionID = 0xFF;
  m_controlBlock.lorawanSubBand = 0xFF;
  if (QuorvelTrace_IsGroupOn(EEPROM)) printControlBlock();

  QuorvelTrace_Entry(EEPROM, "NVStore: format — control block written, initialising chunk 0.\n");
  // The shadow serves as the image of chunk 0's data area; init reads the
  // area back from the EEPROM afterwards.
  memset(m_shadow, 0xFF, sizeof m_shadow);
  const ChunkHeader header = {QuorvelNVMagic, 0};
  m_chunkBaseAddress = chunkBase(0);

  QuorvelTrace_Entry(EEPROM, "NVStore: format — initialising LoRaWAN session data\n");
  memcpy(m_shadow + boot_count_address, legacyBootCount, sizeof legacyBootCount);
  uint8_t* session = m_shadow + LWsession_address;
  if (!eeprom_read(m_i2c, m_i2cDeviceNumber, LegacySessionAddress, session, sizeof eeprom_data::LWsession))
    memset(session, 0xFF, sizeof eeprom_data::LWsession);
  uint8_t* nonces = m_shadow + LWnonces_address;
  if (!eeprom_read(m_i2c, m_i2cDeviceNumber, LegacyNoncesAddress, nonces, sizeof eeprom_data::LWnonces))
    memset(nonces, 0xFF, sizeof eeprom_data::LWnonces);

  QuorvelTrace_Entry(EEPROM, "NVStore: format — writing new chunk to EEPROM.\n");
  uint8_t firstPage[EepromPageSize];
  memcpy(firstPage, &header, sizeof header);
  memcpy(firstPage + sizeof header, m_shadow, kFirstSegmentBytes);
  const uint8_t* cb = reinterpret_cast<const uint8_t*>(&m_controlBlock);
  constexpr uint32_t kMagicBytes = sizeof m_controlBlock.magicNumber;
  bool ok = eeprom_write(m_i2c, m_i2cDeviceNumber, firstPage, m_chunkBaseAddress, EepromPageSize) &&
            eeprom_write(m_i2c, m_i2cDeviceNumber, m_shadow + kFirstSegmentBytes, m_chunkBaseAddress + EepromPageSize,
                         DataBlockSize - kFirstSegmentBytes) &&
            eeprom_write(m_i2c, m_i2cDeviceNumber, cb + EepromPageSize, NVStoreControlBlockAddress + EepromPageSize,
                         NVStoreControlBlockBytes - EepromPageSize) &&
            eeprom_write(m_i2c, m_i2cDeviceNumber, cb + kMagicBytes, NVStoreControlBlockAddress + kMagicBytes,
                         EepromPageSize - kMagicBytes) &&
            eeprom_write(m_i2c, m_i2cDeviceNumber, cb, NVStoreControlBlockAddress, kMagicBytes);
  (void)ok;  // not reported: init goes on to read chunk 0 either way
  return true;
}

bool NVStore::setField(uint32_t address, uint8_t* value, uint32_t len) {
  if (!eeprom_write(m_i2c, m_i2cDeviceNumber, value, address, len)) return false;
  return set_controlblock();
}

bool NVStore::setJoinEUI(uint8_t* joinEUI) { return setField(kJoinEUIAddress, joinEUI, 8); }
bool NVStore::setDevEUI(uint8_t* devEUI) { return setField(kDevEUIAddress, devEUI, 8); }
bool NVStore::setAppKey(uint8_t* appKey) { return setField(kAppKeyAddress, appKey, 16); }
bool NVStore::setNwkKey(uint8_t* nwkKey) { return setField(kNwkKeyAddress, nwkKey, 16); }
bool NVStore::setSerialNumber(uint8_t* serialNumber) { return setField(kSerialNumberAddress, serialNumber, 16); }
bool NVStore::setSleepInterval(uint8_t* sleepInterval) { return setField(kSleepIntervalAddress, sleepInterval, 1); }
bool NVStore::setLoRaWANRegionID(uint8_t* regionID) { return setField(kRegionIDAddress, regionID, 1); }
bool NVStore::setLoRaWANSubBand(uint8_t* subBand) { return setField(kSubBandAddress, subBand, 1); }

// --- shadow ------------------------------------------------------------------

bool NVStore::readByte(uint32_t srcAddress, uint8_t* pDest) {
  if (srcAddress >= DataBlockSize) return false;
  *pDest = m_shadow[srcAddress];
  return true;
}

bool NVStore::writeByte(uint32_t destAddress, uint8_t value) {
  if (destAddress >= DataBlockSize) return false;
  m_shadow[destAddress] = value;
  m_dirty[destAddress / 8] |= static_cast<uint8_t>(1u << (destAddress % 8));
  return true;
}

bool NVStore::readBlock(uint32_t srcAddress, uint8_t* pDest, uint32_t blockSize) {
  if (srcAddress >= DataBlockSize || blockSize > DataBlockSize - srcAddress) return false;
  memcpy(pDest, m_shadow + srcAddress, blockSize);
  return true;
}

bool NVStore::writeBlock(const uint8_t* pSrc, uint32_t destAddress, uint32_t blockSize) {
  if (destAddress > DataBlockSize || blockSize > DataBlockSize - destAddress) return false;
  for (uint32_t i = 0; i < blockSize; ++i) writeByte(destAddress + i, pSrc[i]);
  return true;
}

uint32_t NVStore::countDirtyBytesInRange(uint32_t start, uint32_t len) const {
  uint32_t n = 0;
  for (uint32_t i = start; i < start + len && i < DataBlockSize; ++i) n += (m_dirty[i / 8] >> (i % 8)) & 1u;
  return n;
}

bool NVStore::closeSession() {
  // Decided here: when the header cannot be read, the write-back counts on
  // from 0 (the header then says 1). A bus fault thus never starts a
  // migration or ends the store's life; at worst it under-counts the wear of
  // this chunk. Bytes of a partial read are not used.
  ChunkHeader header = {QuorvelNVMagic, 0};
  if (!eeprom_read(m_i2c, m_i2cDeviceNumber, m_chunkBaseAddress, reinterpret_cast<uint8_t*>(&header), sizeof header))
    header = {QuorvelNVMagic, 0};
  header.writeCounter += 1;
  if (QuorvelTrace_IsGroupOn(EEPROM))
    printf("NVStore: closeSession chunk %d, write counter %d.\n", static_cast<int>(m_controlBlock.activeChunk),
           static_cast<int>(header.writeCounter));
  if (header.writeCounter > NVStoreMaxChunkWrites) return migrate();
  writeBackInPlace(header);
  return true;
}

// Data first, header last. A power loss after the data leaves updated data
// with an uncounted write-back; one during the data leaves a record half old,
// half new (the 290-byte session record spans five pages). Its checksum then
// refuses the record and the next wake joins again: nothing is lost, but that
// wake costs a join (about 15 s awake instead of 3). A second copy of the
// session record would avoid the join, but the 188 bytes left in a chunk's
// data area after the data block cannot hold one.
void NVStore::writeBackInPlace(ChunkHeader& header) {
  header.magicNumber = QuorvelNVMagic;
  for (uint32_t seg = 0; seg < kSegments; ++seg) {
    const uint32_t start = segmentStart(seg);
    const uint32_t len = segmentLength(seg);
    const uint32_t dirty = countDirtyBytesInRange(start, len);
    if (dirty > individualWriteThreshold) {
      eeprom_write(m_i2c, m_i2cDeviceNumber, m_shadow + start, calcAbsAddress(m_chunkBaseAddress, start), len);
    } else if (dirty > 0) {
      for (uint32_t i = start; i < start + len; ++i) {
        if (!((m_dirty[i / 8] >> (i % 8)) & 1u)) continue;
        // A failed byte is skipped; the next dirty byte is still written.
        eeprom_write(m_i2c, m_i2cDeviceNumber, m_shadow + i, calcAbsAddress(m_chunkBaseAddress, i), 1);
      }
    }
  }
  eeprom_write(m_i2c, m_i2cDeviceNumber, reinterpret_cast<const uint8_t*>(&header), m_chunkBaseAddress, sizeof header);
}

// Moves the shadow into the next chunk. The control block names the new
// chunk only once the new chunk's data and header are written: until then
// the old chunk stays active and whole, and a failed write leaves it so
// (false; the next write-back migrates again), so no data block is lost and
// the nonces never move backwards.
bool NVStore::migrate() {
  const uint32_t oldChunk = m_controlBlock.activeChunk;
  const uint32_t newChunk = oldChunk + 1;
  if (newChunk >= NVStoreChunkCapacity) {
    puts("NVStore closeSession: EEPROM end of life, all chunks exhausted.");
    return false;
  }
  if (QuorvelTrace_IsGroupOn(EEPROM))
    printf("NVStore: chunk %d write limit reached, migrating to chunk %d.\n", static_cast<int>(oldChunk),
           static_cast<int>(newChunk));
  const uint32_t newBase = chunkBase(newChunk);
  if (!eeprom_write(m_i2c, m_i2cDeviceNumber, m_shadow, calcAbsAddress(newBase, 0), DataBlockSize)) return false;
  const ChunkHeader header = {QuorvelNVMagic, 1};
  if (!eeprom_write(m_i2c, m_i2cDeviceNumber, reinterpret_cast<const uint8_t*>(&header), newBase, sizeof header))
    return false;
  _controlBlock cb = m_controlBlock;
  cb.activeChunk = newChunk;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&cb);
  // The first piece holds the active-chunk number; the second carries bytes
  // the EEPROM already holds.
  if (!eeprom_write(m_i2c, m_i2cDeviceNumber, bytes, NVStoreControlBlockAddress, EepromPageSize)) return false;
  m_controlBlock.activeChunk = newChunk;
  m_chunkBaseAddress = newBase;
  eeprom_write(m_i2c, m_i2cDeviceNumber, bytes + EepromPageSize, NVStoreControlBlockAddress + EepromPageSize,
               NVStoreControlBlockBytes - EepromPageSize);
  return true;
}

// --- dumps -------------------------------------------------------------------

// Decided here: a dump line whose EEPROM read failed shows "??" for each of
// its bytes in the hex columns and "?" in the text part (key bytes still as
// asterisks), so that a failed read never passes for erased or stale data.
bool NVStore::hexASCIIDump(uint32_t srcAddress, uint32_t dumpSize) const {
  const uint64_t end = static_cast<uint64_t>(srcAddress) + dumpSize;
  if (dumpSize == 0 || srcAddress > NVStorageDeviceSize || end > NVStorageDeviceSize) return false;
  for (uint32_t line = srcAddress; line < end; line += kDumpLineBytes) {
    printf("%04X - ", static_cast<unsigned>(line));
    uint32_t width = static_cast<uint32_t>(end - line);
    if (width > kDumpLineBytes) width = kDumpLineBytes;
    uint8_t bytes[kDumpLineBytes];
    const bool ok = eeprom_read(m_i2c, m_i2cDeviceNumber, line, bytes, width);
    for (uint32_t col = 0; col < kDumpLineBytes; ++col) {
      if (col >= width)
        printf("   ");
      else if (isStoreKeyByte(line + col))
        printf("** ");
      else if (!ok)
        printf("?? ");
      else
        printf("%02X ", static_cast<unsigned>(bytes[col]));
      if (col == 7) printf(" ");
    }
    for (uint32_t col = 0; col < width; ++col) {
      char c = '.';
      if (isStoreKeyByte(line + col))
        c = '*';
      else if (!ok)
        c = '?';
      else if (bytes[col] >= 0x20 && bytes[col] <= 0x7E)
        c = static_cast<char>(bytes[col]);
      putchar(c);
    }
    printf("\n");
  }
  return true;
}

bool NVStore::printControlBlock() const {
  puts("-- NVStore control block --------");
  printf("Magic number: %08X\n", static_cast<unsigned>(m_controlBlock.magicNumber));
  printf("Active chunk: %d\n", static_cast<int>(m_controlBlock.activeChunk));
  printf("JoinEUI: %016llX\n", static_cast<unsigned long long>(m_controlBlock.joinEUI));
  printf("DevEUI: %016llX\n", static_cast<unsigned long long>(m_controlBlock.devEUI));
  printf("AppKey: ");
  for (size_t i = 0; i < sizeof m_controlBlock.appKey; ++i) printf("**");
  printf("\n");
  printf("NwkKey: ");
  for (size_t i = 0; i < sizeof m_controlBlock.nwkKey; ++i) printf("**");
  printf("\n");
  printf("Serial Number: ");
  for (size_t i = 0; i < sizeof m_controlBlock.serial_number; ++i)
    printf("%02X", static_cast<unsigned>(m_controlBlock.serial_number[i]));
  printf("\n");
  printf("Sleep time: %d\n", static_cast<int>(m_controlBlock.sleep_interval));
  printf("LoRaWAN Region ID: %d\n", static_cast<int>(m_controlBlock.lorawanRegionID));
  printf("LoRAWAN Sub-Band: %d\n", static_cast<int>(m_controlBlock.lorawanSubBand));
  puts("-------------------------");
  return true;
}
