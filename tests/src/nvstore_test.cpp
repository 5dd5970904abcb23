/*
 * Checks the NVStore against a simulated 24xx256 EEPROM on a virtual board. A test usually plants
 * an image directly in the part's memory, opens the store over I2C, changes the RAM shadow or the
 * control block, and then compares the part's bytes, its log of write transactions and the console
 * text. The control block at 0x200 names the active chunk. Chunks of 512 bytes start at 0x400,
 * each an 8-byte header (magic, write counter) followed by 504 data bytes. init must load the
 * shadow before it is used, and shadow changes reach the EEPROM when closeSession runs.
 */
#include "nvstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "LoRaWANRecords.h"
#include "board_fixture.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "sim/eeprom.h"
#include "zarvik.h"

namespace {

using LoRaWANRecords::get32;
using LoRaWANRecords::get64;
using LoRaWANRecords::put32;
using Range = sim::Eeprom24xx256::Range;

constexpr uint8_t kAddr = 0x50;

// A formatted image: control block naming `active`, that chunk's header.
void make_store(uint8_t* img, uint32_t active, uint32_t counter) {
  // put32 stores the least significant byte first, the same order in which a formatted part holds
  // the magic: C3 A9 51 7E for 0x7E51A9C3.
  put32(img + 0x200, QuorvelNVMagic);
  put32(img + 0x204, active);
  for (int i = 0; i < 8; ++i) img[0x208 + i] = static_cast<uint8_t>(0x10 + i);  // JoinEUI 0x17..10
  for (int i = 0; i < 8; ++i) img[0x210 + i] = static_cast<uint8_t>(0x20 + i);  // DevEUI 0x27..20
  for (int i = 0; i < 16; ++i) img[0x218 + i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 16; ++i) img[0x228 + i] = static_cast<uint8_t>(0xB0 + i);
  for (int i = 0; i < 16; ++i) img[0x238 + i] = static_cast<uint8_t>(i);
  img[0x248] = 10;
  img[0x249] = 0;
  img[0x24A] = 0;
  // Chunk 62 would start at 0x400 + 62 * 512 = 32768, just past the end of the 32 KiB part. Tests
  // pass such numbers on purpose, so without this guard the header would be written outside the
  // image.
  if (active < 62) {
    uint32_t base = chunkBase(active);
    put32(img + base, QuorvelNVMagic);
    put32(img + base + 4, counter);
  }
}

// Common ground for the tests: one simulated part, one store and a direct pointer to the part's
// bytes. The part attaches to the board inherited from BoardTest, and img is initialised from
// part, so part has to stay declared before img.
class Store : public zarvik_test::BoardTest {
 protected:
  sim::Eeprom24xx256 part{board};
  NVStore store;
  uint8_t* img = part.bytes();

  // Console, bus and trace are brought up here, but the store is not opened. Each test first
  // plants its image or its faults and then calls open() or init() itself.
  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
    setup_i2c();
    QuorvelTrace_Init(true);
  }

  // Opens a store already formatted, with chunk `active` at `counter` and a
  // recognisable data area; the EEPROM's write log starts empty.
  void open(uint32_t active = 0, uint32_t counter = 5) {
    make_store(img, active, counter);
    for (uint32_t i = 0; i < CHDataBlockSize; ++i) img[calcAbsAddress(chunkBase(active), i)] = static_cast<uint8_t>(i);
    ASSERT_TRUE(store.init(i2c0, kAddr));
    part.clear_writes();
  }

  // Reads the part's memory directly and not over I2C, so it works while read faults are set and
  // adds no bus transfers.
  std::vector<uint8_t> bytes(uint32_t address, uint32_t n) const {
    return std::vector<uint8_t>(part.bytes() + address, part.bytes() + address + n);
  }
  // Copies the store's RAM shadow through readBlock. It can differ from the EEPROM until
  // closeSession has written the dirty bytes back.
  std::vector<uint8_t> shadow() {
    std::vector<uint8_t> s(CHDataBlockSize);
    EXPECT_TRUE(store.readBlock(0, s.data(), CHDataBlockSize));
    return s;
  }
  // Console text since mark().
  size_t m_mark = 0;
  // Remembers the current length of the console text. Before the first call the mark is 0, so
  // text() then returns everything printed since the board started.
  void mark() { m_mark = uart_text().size(); }
  std::string text() { return uart_text().substr(m_mark); }

  // Takes the write counter from the chunk's header in the EEPROM, at offset 4 after the magic, so
  // it shows what was really written and not what the store holds in RAM.
  uint32_t counter(uint32_t chunk) const { return get32(part.bytes() + chunkBase(chunk) + 4); }

  // Write transactions of the last operation, as (address, length).
  std::vector<std::pair<uint32_t, uint32_t>> writes() const {
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (const auto& x : part.writes()) w.emplace_back(x.address, x.length);
    return w;
  }
};

// --- opening and formatting --------------------------------------------------

TEST_F(Store, BlankEepromIsFormattedToTheStatedControlBlockAndChunkZero) {
  ASSERT_TRUE(store.init(i2c0, kAddr));
  EXPECT_EQ(bytes(0x200, 8), (std::vector<uint8_t>{0xC3, 0xA9, 0x51, 0x7E, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(0x208, 48), std::vector<uint8_t>(48, 0xFF));  // EUIs and keys
  // The serial number is formatted to zeros, while the EUIs and keys next to it keep the erased
  // value 0xFF.
  EXPECT_EQ(bytes(0x238, 16), std::vector<uint8_t>(16, 0x00));  // serial number
  // Sleep interval 15, then region and sub-band unset at 0xFF, then the five reserved bytes up to
  // 0x24F, which keep what the blank part held.
  EXPECT_EQ(bytes(0x248, 8), (std::vector<uint8_t>{15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes(0x400, 8), (std::vector<uint8_t>{0xC3, 0xA9, 0x51, 0x7E, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(0x408, CHDataBlockSize), std::vector<uint8_t>(CHDataBlockSize, 0xFF));
  EXPECT_EQ(shadow(), std::vector<uint8_t>(CHDataBlockSize, 0xFF));
  EXPECT_EQ(store.getJoinEUI(), ~0ull);
  EXPECT_EQ(store.getDevEUI(), ~0ull);
  EXPECT_EQ(std::vector<uint8_t>(store.getAppKey(), store.getAppKey() + 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(store.getNwkKey(), store.getNwkKey() + 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(store.getSerialNumber(), store.getSerialNumber() + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(store.getSleepInterval(), 15);
  EXPECT_EQ(store.getLoRaWANRegionID(), 0xFF);
  EXPECT_EQ(store.getLoRaWANSubBand(), 0xFF);
  // Chunk 0 first, then the control block from its end: bytes 0x0240.., then
  // 0x0204.., and the magic number last.
  std::vector<std::pair<uint32_t, uint32_t>> order;
  // Eight page writes, 0x400 to 0x5C0. A format sends the chunk's header and its first 56 data
  // bytes as one page, unlike a write-back, which writes the header on its own at the end.
  for (uint32_t a = 0x400; a < 0x600; a += 64) order.emplace_back(a, 64);
  order.insert(order.end(), {{0x240, 16}, {0x204, 60}, {0x200, 4}});
  EXPECT_EQ(writes(), order);
  EXPECT_EQ(bytes(0, 0x200), std::vector<uint8_t>(0x200, 0xFF));  // the legacy area is never written
}

// The legacy area holds the interval at 0x0000, the boot count at 0x0001, the session at 0x0007
// (290 bytes) and the nonces at 0x0129 (16 bytes). Formatting copies them into the control block
// and chunk 0. Only an erased interval of 0xFF is replaced by the default 15; a stored 0 is
// carried over as 0.
TEST_F(Store, LegacyImageMigratesBootCountSessionAndNonces) {
  struct Case {
    uint8_t legacy_interval, interval;
  } cases[] = {{30, 30}, {0xFF, 15}, {0, 0}};
  for (const Case& c : cases) {
    memset(img, 0xFF, sim::Eeprom24xx256::kSize);
    img[0x0000] = c.legacy_interval;
    put32(img + 0x0001, 0x00012345);
    img[0x0005] = 7;  // boots since the last unsuccessful join: not carried over
    img[0x0006] = 0;
    for (int i = 0; i < 290; ++i) img[0x0007 + i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < 16; ++i) img[0x0129 + i] = static_cast<uint8_t>(0x60 + i);
    for (int i = 0; i < 5; ++i) img[0x024B + i] = static_cast<uint8_t>(i);  // reserved bytes are kept
    std::vector<uint8_t> legacy = bytes(0, 0x200);
    // A new store for each case, so no shadow or control block copy from the previous one can hide
    // a value that was not migrated.
    NVStore s;
    ASSERT_TRUE(s.init(i2c0, kAddr));
    EXPECT_EQ(s.getSleepInterval(), c.interval);
    EXPECT_EQ(img[0x248], c.interval);
    EXPECT_EQ(bytes(0x24B, 5), (std::vector<uint8_t>{0, 1, 2, 3, 4}));
    // eeprom_data overlays the first 316 bytes of the shadow: boot_count at 0,
    // boot_since_unsuccess at 4, LWsession at 6 and LWnonces at 296. Changing a field's size or
    // position moves the stored data, and the offsets used in these tests with it.
    eeprom_data d;
    ASSERT_TRUE(s.readBlock(0, reinterpret_cast<uint8_t*>(&d), sizeof d));
    EXPECT_EQ(d.boot_count, 0x00012345u);
    EXPECT_EQ(d.boot_since_unsuccess, 0xFFFF);
    EXPECT_EQ(std::vector<uint8_t>(d.LWsession, d.LWsession + 290), bytes(0x0007, 290));
    EXPECT_EQ(std::vector<uint8_t>(d.LWnonces, d.LWnonces + 16), bytes(0x0129, 16));
    EXPECT_EQ(d.ZarvikCRGisAuto, 0xFF);
    EXPECT_EQ(d.manualChargeCurrent, 0xFF);
    EXPECT_EQ(bytes(0x408, 316),
              std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 316));
    // The rest of the data block, 504 - 316 = 188 bytes, stays erased.
    EXPECT_EQ(bytes(0x408 + 316, 188), std::vector<uint8_t>(188, 0xFF));
    EXPECT_EQ(bytes(0, 0x200), legacy);
  }
}

// A format whose writes fail never writes the magic number, so the next
// opening formats again rather than trusting a chunk 0 or control block that
// was not written.
TEST_F(Store, FormatWhoseWritesFailLeavesNoMagic) {
  // One failing byte for each stage before the magic: the second page of chunk 0, the tail of the
  // control block, and its middle piece. Ranges are half open, so {0x0440, 0x0441} covers one
  // byte.
  for (Range failing : {Range{0x0440, 0x0441}, Range{0x0240, 0x0241}, Range{0x0204, 0x0205}}) {
    memset(img, 0xFF, sim::Eeprom24xx256::kSize);
    img[0] = 25;
    part.faults().fail_write = {failing};
    NVStore s;
    // The result is deliberately not checked here. What matters is that the magic stays erased,
    // because that alone makes the next init format again.
    s.init(i2c0, kAddr);
    EXPECT_EQ(bytes(0x200, 4), std::vector<uint8_t>(4, 0xFF)) << std::hex << failing.lo;
    part.faults().fail_write.clear();
    NVStore again;
    ASSERT_TRUE(again.init(i2c0, kAddr));
    EXPECT_EQ(get32(img + 0x200), QuorvelNVMagic);
    // The second format still finds the interval 25, because the legacy area was not touched by
    // the first attempt.
    EXPECT_EQ(img[0x248], 25);
    EXPECT_EQ(get32(img + 0x404), 0u);
  }
}

// A legacy read that fails counts as erased memory.
TEST_F(Store, FailedLegacyReadsCarryOverErasedValues) {
  // Each range hits just the first byte of one field. The whole field then counts as erased while
  // the others arrive intact, which shows that the fields are read separately: a failure at 0x0001
  // turns the boot count into 0xFFFFFFFF and leaves session and nonces alone.
  struct Case {
    const char* name;
    Range range;
    uint8_t interval;
    uint32_t boot_count;
    bool session_erased, nonces_erased;
  } cases[] = {
      {"interval", {0x0000, 0x0001}, 15, 0x00012345, false, false},
      {"boot count", {0x0001, 0x0002}, 30, 0xFFFFFFFF, false, false},
      {"session", {0x0007, 0x0008}, 30, 0x00012345, true, false},
      {"nonces", {0x0129, 0x012A}, 30, 0x00012345, false, true},
  };
  for (const Case& c : cases) {
    memset(img, 0xFF, sim::Eeprom24xx256::kSize);
    img[0] = 30;
    put32(img + 1, 0x00012345);
    memset(img + 0x0007, 0x11, 290);
    memset(img + 0x0129, 0x22, 16);
    part.faults().fail_read = {c.range};
    NVStore s;
    ASSERT_TRUE(s.init(i2c0, kAddr)) << c.name;
    EXPECT_EQ(s.getSleepInterval(), c.interval) << c.name;
    EXPECT_EQ(get32(img + 0x408), c.boot_count) << c.name;
    EXPECT_EQ(bytes(0x408 + 6, 290), std::vector<uint8_t>(290, c.session_erased ? 0xFF : 0x11)) << c.name;
    EXPECT_EQ(bytes(0x408 + 296, 16), std::vector<uint8_t>(16, c.nonces_erased ? 0xFF : 0x22)) << c.name;
  }
}

// Chunk 61 occupies 0x7E00 to 0x7FFF and is the last that fits the part, so it opens; 62 would
// begin at 0x8000. 0xFFFFFFFF is the overflow case: 0x400 + 0xFFFFFFFF * 512 wraps in 32 bits to
// 0x200, so an unchecked sum would load the control block as data.
TEST_F(Store, ActiveChunkNamesWhereTheShadowIsReadFrom) {
  struct Case {
    uint32_t active;
    bool ok;
  } cases[] = {{3, true}, {60, true}, {61, true}, {62, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    memset(img, 0xFF, sim::Eeprom24xx256::kSize);
    make_store(img, c.active, 1);
    // Chunk 3's data area is 0x0A08..0x0BFF.
    if (c.active == 3) {
      EXPECT_EQ(calcAbsAddress(chunkBase(3), 0), 0x0A08u);
    }
    if (c.ok)
      for (uint32_t i = 0; i < CHDataBlockSize; ++i)
        img[calcAbsAddress(chunkBase(c.active), i)] = static_cast<uint8_t>(i + c.active);
    mark();
    board.i2c(0).clear_transfers();
    NVStore s;
    EXPECT_EQ(s.init(i2c0, kAddr), c.ok) << c.active;
    if (c.ok) {
      std::vector<uint8_t> sh(CHDataBlockSize);
      ASSERT_TRUE(s.readBlock(0, sh.data(), CHDataBlockSize));
      EXPECT_EQ(sh, bytes(calcAbsAddress(chunkBase(c.active), 0), CHDataBlockSize)) << c.active;
      EXPECT_EQ(text(), "");
    } else {
      EXPECT_EQ(text(), "WARNING - I2C: EEPROM data read failed.\r\n") << c.active;
      // No data read was even tried (no 32-bit wrap to a low address).
      EXPECT_EQ(board.i2c(0).transfers().size(), 2u);  // the control block's address and read
    }
  }
}

// The two reads of an opening fail with different messages: the control block first, then the
// active chunk's data. A part that is absent never gets as far as the second.
TEST_F(Store, UnreadableEepromFailsTheOpening) {
  board.i2c(0).faults(kAddr).absent = true;
  EXPECT_FALSE(store.init(i2c0, kAddr));
  EXPECT_EQ(text(), "WARNING - I2C: EEPROM control block read failed.\r\n");
  board.i2c(0).faults(kAddr).absent = false;
  mark();

  make_store(img, 2, 1);
  part.faults().fail_read = {{calcAbsAddress(chunkBase(2), 0), calcAbsAddress(chunkBase(2), 1)}};
  EXPECT_FALSE(store.init(i2c0, kAddr));
  EXPECT_EQ(text(), "WARNING - I2C: EEPROM data read failed.\r\n");
  part.faults().fail_read.clear();

  // A part that answers only from its third attempt opens then.
  part.faults().nack_first = 2;
  // Each opening gives up after one refused attempt and does not retry, so two NACKs cost exactly
  // two failed calls.
  EXPECT_FALSE(store.init(i2c0, kAddr));
  EXPECT_FALSE(store.init(i2c0, kAddr));
  EXPECT_TRUE(store.init(i2c0, kAddr));
}

// Looks for the lines in order, each search starting after the previous match, so other output may
// stand between them. The magic number is traced twice, as the erased value that was found and as
// the value that formatting sets. The bytes E2 80 94 are a UTF-8 dash.
TEST_F(Store, TraceOfOpeningWithTheEepromGroupOn) {
  QuorvelTrace_GroupOn(EEPROM);
  ASSERT_TRUE(store.init(i2c0, kAddr));
  std::string t = text();
  const char* lines[] = {"NVStore: init.\r\n",
                         "Magic number: FFFFFFFF\r\n",
                         "NVStore: no magic found, formatting.\r\n",
                         "NVStore: format \xE2\x80\x94 writing control block.\r\n",
                         "Magic number: 7E51A9C3\r\n",
                         "NVStore: format \xE2\x80\x94 control block written, initialising chunk 0.\r\n",
                         "NVStore: format \xE2\x80\x94 initialising LoRaWAN session data\r\n",
                         "NVStore: format \xE2\x80\x94 writing new chunk to EEPROM.\r\n",
                         "NVStore: init done. Active chunk: 0 at 0x0400.\r\n"};
  size_t at = 0;
  for (const char* l : lines) {
    size_t p = t.find(l, at);
    ASSERT_NE(p, std::string::npos) << l << "\n--- in ---\n" << t;
    at = p + strlen(l);
  }
}

// --- control block setters ---------------------------------------------------

TEST_F(Store, SettersWriteTheEepromAtOnceAndTheRamCopyFollows) {
  open();
  uint8_t interval = 30;
  EXPECT_TRUE(store.setSleepInterval(&interval));
  EXPECT_EQ(store.getSleepInterval(), 30);
  EXPECT_EQ(img[0x248], 30);
  EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x248, 1}}));

  part.clear_writes();
  uint8_t serial[16];
  for (int i = 0; i < 16; ++i) serial[i] = static_cast<uint8_t>(0xC0 + i);
  EXPECT_TRUE(store.setSerialNumber(serial));
  // The serial number runs from 0x238 to 0x247 and crosses the 64-byte page boundary at 0x240. A
  // page write must not cross it, so the field goes out as two transactions of 8 bytes. The AppKey
  // at 0x218 lies within one page and needs one.
  EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x238, 8}, {0x240, 8}}));
  EXPECT_EQ(std::vector<uint8_t>(store.getSerialNumber(), store.getSerialNumber() + 16), bytes(0x238, 16));

  part.clear_writes();
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(store.setAppKey(key));
  EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x218, 16}}));
  EXPECT_EQ(memcmp(store.getAppKey(), key, 16), 0);
  EXPECT_TRUE(store.setNwkKey(key));
  EXPECT_EQ(bytes(0x228, 16), std::vector<uint8_t>(key, key + 16));

  // EUIs in control-block order: least significant byte first.
  uint8_t eui[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(store.setJoinEUI(eui));
  EXPECT_EQ(store.getJoinEUI(), 0x0102030405060708ull);
  EXPECT_TRUE(store.setDevEUI(eui));
  EXPECT_EQ(get64(img + 0x210), 0x0102030405060708ull);
  uint8_t region = 5, sub = 2;
  EXPECT_TRUE(store.setLoRaWANRegionID(&region));
  EXPECT_TRUE(store.setLoRaWANSubBand(&sub));
  EXPECT_EQ(store.getLoRaWANRegionID(), 5);
  EXPECT_EQ(store.getLoRaWANSubBand(), 2);
  EXPECT_EQ(bytes(0x249, 2), (std::vector<uint8_t>{5, 2}));

  // A write that fails leaves EEPROM and RAM copy; a failed re-read is false too.
  part.faults().fail_write = {{0x248, 0x249}};
  interval = 45;
  EXPECT_FALSE(store.setSleepInterval(&interval));
  EXPECT_EQ(store.getSleepInterval(), 30);
  EXPECT_EQ(img[0x248], 30);
  part.faults().fail_write.clear();
  // With the read-back failing, the setter returns false although the new value 45 is already in
  // the EEPROM. False therefore does not mean that nothing was written.
  part.faults().fail_read = {{0x200, 0x201}};
  EXPECT_FALSE(store.setSleepInterval(&interval));
  EXPECT_EQ(img[0x248], 45);
}

// --- shadow --------------------------------------------------------------------

TEST_F(Store, ShadowOperationsOutOfRangeChangeNothing) {
  open();
  std::vector<uint8_t> before = shadow();
  uint8_t v = 0x5A;
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(store.writeByte(504, v));
  EXPECT_FALSE(store.readByte(504, &v));
  EXPECT_EQ(v, 0x5A);
  EXPECT_FALSE(store.writeBlock(block, 500, 5));
  EXPECT_FALSE(store.writeBlock(block, 0xFFFFFFFE, 4));  // no wrap-around
  EXPECT_FALSE(store.readBlock(504, block, 1));
  EXPECT_FALSE(store.readBlock(500, block, 5));
  EXPECT_FALSE(store.readBlock(8, block, 0xFFFFFFFC));
  EXPECT_EQ(shadow(), before);
  EXPECT_TRUE(store.writeBlock(block, 499, 5));  // the last five bytes
  EXPECT_TRUE(store.writeBlock(block, 504, 0));  // an empty block, marking nothing
  EXPECT_TRUE(store.readByte(503, &v));
  EXPECT_EQ(v, 5);
  eeprom_data d;
  EXPECT_TRUE(store.readBlock(0, reinterpret_cast<uint8_t*>(&d), 316));
  EXPECT_EQ(d.boot_count, 0x03020100u);
  // Only the five bytes written are written back (one segment: 5 > 3, a page).
  EXPECT_TRUE(store.closeSession());
  // Offsets 499 to 503 lie in the last segment, which starts at 440, or 0x5C0 in the part. The
  // refused writes before it have marked nothing dirty, so this page and the header are the only
  // transactions.
  EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{calcAbsAddress(0x400, 440), 64}, {0x400, 8}}));
}

// --- write-back ---------------------------------------------------------------

// Transactions of a write-back, measured on the EEPROM.
TEST_F(Store, WriteBackCostsOnePageForMoreThanThreeDirtyBytesElseOneTransactionEach) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dirty;
    size_t transactions;
  };
  std::vector<uint32_t> four_each, three_each;
  for (uint32_t seg = 0; seg < 8; ++seg) {
    // Segment starts are 0, 56, 120 and so on up to 440, relative to the data area. The steps of 5
    // and 7 below keep the chosen bytes well inside their segment.
    uint32_t start = seg == 0 ? 0 : 56 + 64 * (seg - 1);
    for (uint32_t i = 0; i < 4; ++i) four_each.push_back(start + i * 5);
    for (uint32_t i = 0; i < 3; ++i) three_each.push_back(start + i * 7);
  }
  const Case cases[] = {
      {"nothing dirty", {}, 1},
      {"more than three in every segment", four_each, 9},
      {"three in every segment", three_each, 25},
      {"three in one segment", {60, 61, 100}, 4},
      {"four in the first segment", {0, 1, 2, 55}, 2},
      {"55 and 56 in different segments", {55, 56}, 3},
  };
  for (const Case& c : cases) {
    NVStore s;
    make_store(img, 0, 7);
    ASSERT_TRUE(s.init(i2c0, kAddr));
    part.clear_writes();
    for (uint32_t a : c.dirty) s.writeByte(a, static_cast<uint8_t>(a ^ 0x5A));
    EXPECT_TRUE(s.closeSession());
    EXPECT_EQ(part.writes().size(), c.transactions) << c.name;
    EXPECT_EQ(part.writes().back().address, 0x400u) << c.name;  // the header last
    EXPECT_EQ(part.writes().back().length, 8u) << c.name;
    for (uint32_t a : c.dirty) EXPECT_EQ(img[0x408 + a], static_cast<uint8_t>(a ^ 0x5A)) << c.name << " @" << a;
    EXPECT_EQ(get32(img + 0x404), 8u) << c.name;
    for (const auto& w : part.writes()) {
      // The possible lengths are a single byte, the header (8), the first segment (56) and a full
      // page (64).
      EXPECT_TRUE(w.length == 1 || w.length == 8 || w.length == 56 || w.length == 64) << c.name;
      EXPECT_EQ(w.address / 64, (w.address + w.length - 1) / 64) << c.name;  // inside one page
    }
  }
}

// writeByte marks a byte dirty without comparing it with the old value, so byte 57 is written back
// although it has not changed.
TEST_F(Store, ThreeAndFourDirtyBytesAndUnchangedValues) {
  open();
  // Three dirty bytes of segment 56..119, one of them rewritten with the value it holds.
  uint8_t held = 0;
  ASSERT_TRUE(store.readByte(57, &held));
  store.writeByte(56, 0xE0);
  store.writeByte(57, held);
  store.writeByte(119, 0xE1);
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{
                          {0x408 + 56, 1}, {0x408 + 57, 1}, {0x408 + 119, 1}, {0x400, 8}}));
  // A fourth makes it one page write of the whole segment.
  part.clear_writes();
  img[0x408 + 80] = 0x00;  // not dirty: rewritten from the shadow
  // Bytes 56, 57 and 119 are still dirty from the first write-back, because closeSession does not
  // clear the marks. This one is therefore the fourth in the segment and tips it over to a page
  // write.
  store.writeByte(100, 0xE2);
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x408 + 56, 64}, {0x400, 8}}));
  EXPECT_EQ(img[0x408 + 80], 80);
  EXPECT_EQ(bytes(0x408, CHDataBlockSize), shadow());
}

// The dirty marks last as long as the store object, so the second closeSession writes byte 10
// again and restores it. Each call costs one byte and one header, hence four transactions and a
// counter that goes from 5 to 7.
TEST_F(Store, TwoWriteBacksInOneWakeWriteTheDirtyBytesTwice) {
  open(0, 5);
  store.writeByte(10, 0x77);
  EXPECT_TRUE(store.closeSession());
  img[0x408 + 10] = 0x00;
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(img[0x408 + 10], 0x77);
  EXPECT_EQ(counter(0), 7u);
  EXPECT_EQ(writes().size(), 4u);
}

// A data byte that cannot be written does not stop the write-back: byte 11 and the header still go
// out, and closeSession returns true. Its result in the in-place case does not prove that each
// byte arrived.
TEST_F(Store, FailedWritesAreSkippedAndTheHeaderStillCounts) {
  open(0, 5);
  store.writeByte(10, 0x77);
  store.writeByte(11, 0x78);
  part.faults().fail_write = {{0x408 + 10, 0x408 + 11}};
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(img[0x408 + 10], 10);
  EXPECT_EQ(img[0x408 + 11], 0x78);
  EXPECT_EQ(counter(0), 6u);
}

// Decided: a header that cannot be read is counted on from 0.
TEST_F(Store, UnreadableHeaderCountsOnFromZero) {
  // With a readable header this counter would become 950001 and force a migration. The failed read
  // makes it 0 + 1 instead, so chunk 4 stays active.
  open(4, 950000);
  store.writeByte(0, 0x42);
  part.faults().fail_read = {{chunkBase(4), chunkBase(4) + 1}};
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(counter(4), 1u);
  EXPECT_EQ(img[calcAbsAddress(chunkBase(4), 0)], 0x42);
  EXPECT_EQ(get32(img + 0x204), 4u);  // no migration
}

// The counter is raised first and then compared: 949999 becomes 950000 and is still written in
// place, while 950001 exceeds the limit and moves the store to the next chunk.
TEST_F(Store, CounterAtTheLimitWritesInPlaceAndPastItMigrates) {
  open(0, 949999);
  store.writeByte(3, 0x33);
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(counter(0), 950000u);
  EXPECT_EQ(get32(img + 0x204), 0u);
  EXPECT_EQ(writes().size(), 2u);

  part.clear_writes();
  std::vector<uint8_t> old_chunk = bytes(chunkBase(0), CHChunkSize);
  store.writeByte(4, 0x44);  // dirty or not, the whole shadow moves
  QuorvelTrace_GroupOn(EEPROM);
  mark();
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(text(),
            "NVStore: closeSession chunk 0, write counter 950001.\r\n"
            "NVStore: chunk 0 write limit reached, migrating to chunk 1.\r\n");
  // Order of a migration: data of the new chunk (56 bytes, then seven full pages), its header, and
  // finally the control block in two pieces. Naming the new chunk last keeps the old one valid
  // until the new one is complete.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x608, 56}};
  for (uint32_t a = 0x640; a < 0x800; a += 64) expected.emplace_back(a, 64);
  expected.insert(expected.end(), {{0x600, 8}, {0x200, 64}, {0x240, 16}});
  EXPECT_EQ(writes(), expected);  // 11 transactions
  EXPECT_EQ(counter(1), 1u);
  EXPECT_EQ(get32(img + 0x600), QuorvelNVMagic);
  EXPECT_EQ(get32(img + 0x204), 1u);
  EXPECT_EQ(bytes(0x608, CHDataBlockSize), shadow());
  EXPECT_EQ(bytes(chunkBase(0), CHChunkSize), old_chunk);  // the old chunk is left as it was

  // The next write-back of the wake goes into the new chunk.
  part.clear_writes();
  store.writeByte(5, 0x55);
  EXPECT_TRUE(store.closeSession());
  EXPECT_EQ(counter(1), 2u);
  EXPECT_EQ(img[0x608 + 5], 0x55);
  // The old chunk keeps its earlier value; the store's RAM copy of the control block already
  // points to chunk 1.
  EXPECT_EQ(img[0x408 + 5], 5);
  NVStore next;
  ASSERT_TRUE(next.init(i2c0, kAddr));
  uint8_t v = 0;
  next.readByte(5, &v);
  EXPECT_EQ(v, 0x55);
}

// Chunk 59 is the last one that migration uses, although an image naming chunk 60 or 61 can still
// be opened. Once its counter is at the limit, closeSession fails on each call before it writes
// anything.
TEST_F(Store, LastChunkAtTheLimitIsEndOfLife) {
  open(59, 950000);
  std::vector<uint8_t> image = bytes(0, sim::Eeprom24xx256::kSize);
  store.writeByte(0, 1);
  mark();
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(store.closeSession());
  EXPECT_TRUE(part.writes().empty());
  EXPECT_EQ(bytes(0, sim::Eeprom24xx256::kSize), image);
  EXPECT_EQ(text(),
            "NVStore closeSession: EEPROM end of life, all chunks exhausted.\r\n"
            "NVStore closeSession: EEPROM end of life, all chunks exhausted.\r\n");
  // Reads and control-block writes go on working.
  uint8_t v = 0;
  EXPECT_TRUE(store.readByte(1, &v));
  EXPECT_EQ(v, 1);
  uint8_t interval = 20;
  EXPECT_TRUE(store.setSleepInterval(&interval));
}

// The control block names the new chunk only when its data and header were
// written; otherwise the old chunk stays active and whole, and the next
// write-back migrates again.
TEST_F(Store, MigrationThatCannotWriteTheNewChunkKeepsTheOldOne) {
  // Chunk 6 is at its limit, so the write-back has to create chunk 7 at 0x400 + 7 * 512 = 0x1200.
  // The cases break each stage in turn: data, header, control block.
  struct Case {
    const char* name;
    Range failing;
  } cases[] = {
      {"data page", {0x1280, 0x12C0}},  // chunk 7 at 0x1200
      {"new header", {0x1200, 0x1201}},
      {"control block", {0x200, 0x201}},
  };
  for (const Case& c : cases) {
    memset(img, 0xFF, sim::Eeprom24xx256::kSize);
    NVStore s;
    make_store(img, 6, 950000);
    ASSERT_TRUE(s.init(i2c0, kAddr));
    std::vector<uint8_t> old_chunk = bytes(chunkBase(6), CHChunkSize);
    s.writeByte(300, 0x30);
    part.faults().fail_write = {c.failing};
    EXPECT_FALSE(s.closeSession()) << c.name;
    EXPECT_EQ(get32(img + 0x204), 6u) << c.name;
    EXPECT_EQ(bytes(chunkBase(6), CHChunkSize), old_chunk) << c.name;
    part.faults().fail_write.clear();
    part.clear_writes();
    EXPECT_TRUE(s.closeSession()) << c.name;  // migrates again, from the start
    // Eleven transactions show a full migration. Had the failed attempt already switched the RAM
    // copy to chunk 7, this call would have been a short write-back in place.
    EXPECT_EQ(part.writes().size(), 11u) << c.name;
    EXPECT_EQ(get32(img + 0x204), 7u) << c.name;
    EXPECT_EQ(counter(7), 1u) << c.name;
    EXPECT_EQ(img[calcAbsAddress(chunkBase(7), 300)], 0x30) << c.name;
  }
}

// --- dumps ----------------------------------------------------------------------

std::string dump_line(uint32_t address, const std::vector<std::string>& cols, const std::string& text) {
  char a[8];
  snprintf(a, sizeof a, "%04X - ", address);
  std::string l = a;
  for (size_t i = 0; i < 16; ++i) {
    l += i < cols.size() ? cols[i] + " " : "   ";
    if (i == 7) l += " ";
  }
  return l + text + "\r\n";
}

// A range must be non-empty and end at or before 32768. 32760 + 9 ends one byte too late, 32752 +
// 16 ends exactly there, and 16 + 0xFFFFFFF8 would wrap to 8. A refused range prints nothing.
TEST_F(Store, DumpRefusesRangesOutsideTheDevice) {
  open();
  mark();
  EXPECT_FALSE(store.hexASCIIDump(0, 0));
  EXPECT_FALSE(store.hexASCIIDump(32760, 9));
  EXPECT_FALSE(store.hexASCIIDump(32768, 1));
  EXPECT_FALSE(store.hexASCIIDump(16, 0xFFFFFFF8));  // no wrap-around
  EXPECT_EQ(text(), "");
  EXPECT_TRUE(store.hexASCIIDump(32752, 16));
  std::string t = text();
  EXPECT_EQ(t.rfind("7FF0 - ", 0), 0u) << t;
  EXPECT_EQ(t, dump_line(0x7FF0, std::vector<std::string>(16, "FF"), "................"));
}

TEST_F(Store, WakeDumpIsNinetySixLinesReadSixteenBytesAtATime) {
  open();
  board.i2c(0).clear_transfers();
  mark();
  EXPECT_TRUE(store.hexASCIIDump(0, 1536));
  int reads = 0;
  for (const auto& t : board.i2c(0).transfers())
    if (t.read) {
      ++reads;
      EXPECT_EQ(t.bytes.size(), 16u);
    }
  EXPECT_EQ(reads, 96);
  std::string t = text();
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 96);
  // Counts back from the end over CR LF, 16 text characters, 49 characters of columns (16 * 3 + 1)
  // and the 7 of the address. The last line starts at 1536 - 16 = 0x05F0.
  EXPECT_EQ(t.substr(t.size() - 2 - 16 - 49 - 7, 7), "05F0 - ");
}

TEST_F(Store, DumpLayoutShortLastLineAndMasking) {
  ASSERT_TRUE(store.init(i2c0, kAddr));  // formats the blank part
  mark();
  EXPECT_TRUE(store.hexASCIIDump(512, 5));
  EXPECT_EQ(text(), dump_line(0x200, {"C3", "A9", "51", "7E", "00"}, "..Q~."));

  uint8_t eui[8] = {0x41, 0x0A, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  ASSERT_TRUE(store.setDevEUI(eui));
  mark();
  // Three lines that cross both edges of the masked area: the DevEUI up to 0x217 is shown, the two
  // keys from 0x218 to 0x237 are starred in both columns, and the serial number from 0x238 is
  // shown again. The EUI's 0x0A is not printable and appears as a dot.
  EXPECT_TRUE(store.hexASCIIDump(0x210, 0x30));
  std::vector<std::string> stars(16, "**");
  EXPECT_EQ(
      text(),
      dump_line(0x210, {"41", "0A", "42", "43", "44", "45", "46", "47", "**", "**", "**", "**", "**", "**", "**", "**"},
                "A.BCDEFG********") +
          dump_line(0x220, stars, "****************") +
          dump_line(0x230,
                    {"**", "**", "**", "**", "**", "**", "**", "**", "00", "00", "00", "00", "00", "00", "00", "00"},
                    "********........"));
}

// Masking depends on the address alone, so inactive chunks are covered too. The session record
// starts at 0x07 in the legacy area and at offset 8 + 6 = 14 in a chunk; its first 64 bytes are
// hidden, giving 0x07 to 0x46 and 14 to 77. Chunk 60 is beyond the chunks in use and is printed
// plainly. The dumped lines straddle these edges.
TEST_F(Store, DumpMasksTheSessionKeysInTheLegacyAreaAndEveryChunk) {
  for (uint32_t i = 0; i < sim::Eeprom24xx256::kSize; ++i) img[i] = 0x41;
  put32(img + 0x200, QuorvelNVMagic);
  put32(img + 0x204, 0);
  for (uint32_t a :
       {0x0000u, 0x0040u, chunkBase(0), chunkBase(0) + 64, chunkBase(59), chunkBase(59) + 64, chunkBase(60)}) {
    ASSERT_TRUE(store.init(i2c0, kAddr));
    mark();
    ASSERT_TRUE(store.hexASCIIDump(a, 16));
    std::string t = text();
    // The last 18 characters are the 16 of the text column and CR LF.
    std::string text = t.substr(t.size() - 18, 16);
    std::string expect(16, 'A');
    for (uint32_t i = 0; i < 16; ++i) {
      uint32_t x = a + i;
      bool key =
          (x >= 0x07 && x <= 0x46) || (x >= chunkBase(0) && x < chunkBase(60) && (x % 512) >= 14 && (x % 512) <= 77);
      if (key) expect[i] = '*';
    }
    EXPECT_EQ(text, expect) << std::hex << a;
  }
}

// Decided: a line whose read failed shows "??" and "?" for its bytes.
TEST_F(Store, DumpLineWhoseReadFailedShowsQuestionMarks) {
  open();
  part.faults().fail_read = {{0x0400, 0x0401}, {0x0460, 0x0461}};
  mark();
  EXPECT_TRUE(store.hexASCIIDump(0x0400, 0x70));
  std::vector<std::string> q(16, "??");
  // Masking wins over the failed read: key positions show stars even when no byte was obtained.
  for (int i = 14; i < 16; ++i) q[i] = "**";  // 0x040E: the session keys begin
  std::string t = text();
  EXPECT_EQ(t.rfind(dump_line(0x0400, q, "??????????????**"), 0), 0u) << t;
  EXPECT_NE(t.find(dump_line(0x0460, std::vector<std::string>(16, "??"), "????????????????")), std::string::npos) << t;
  EXPECT_NE(
      t.find(dump_line(0x0440,
                       {"**", "**", "**", "**", "**", "**", "**", "**", "**", "**", "**", "**", "**", "**", "46", "47"},
                       "**************FG")),
      std::string::npos)
      << t;
}

// The keys are masked with two stars per byte even while they are still erased, so the printout
// does not reveal whether a key has been set. Region and sub-band print their unset value 0xFF as
// 255.
TEST_F(Store, PrintControlBlockAfterFormattingABlankPart) {
  ASSERT_TRUE(store.init(i2c0, kAddr));
  mark();
  EXPECT_TRUE(store.printControlBlock());
  EXPECT_EQ(text(),
            "-- NVStore control block --------\r\n"
            "Magic number: 7E51A9C3\r\n"
            "Active chunk: 0\r\n"
            "JoinEUI: FFFFFFFFFFFFFFFF\r\n"
            "DevEUI: FFFFFFFFFFFFFFFF\r\n"
            "AppKey: ********************************\r\n"
            "NwkKey: ********************************\r\n"
            "Serial Number: 00000000000000000000000000000000\r\n"
            "Sleep time: 15\r\n"
            "LoRaWAN Region ID: 255\r\n"
            "LoRAWAN Sub-Band: 255\r\n"
            "-------------------------\r\n");
}

}  // namespace
