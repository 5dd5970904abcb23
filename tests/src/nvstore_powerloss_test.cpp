// Power loss during the store's writes: real power-ups on the virtual board
// (each a forked child; the EEPROM's bytes are shared memory and survive),
// the power cut during the write cycle of each write transaction in turn,
// with the page left complete, untouched or torn.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "LoRaWANRecords.h"
#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "sim/eeprom.h"
#include "sim/powerup.h"
#include "zarvik.h"

namespace {

using Cut = sim::Eeprom24xx256::Cut;
using Image = std::vector<uint8_t>;
using LoRaWANRecords::get32;
using LoRaWANRecords::put32;

constexpr uint8_t kAddr = 0x50;
constexpr uint8_t kMsgOpened = 64;
constexpr uint32_t kActive = 2;

void bus() {
  stdio_init_all();
  i2c_init(i2c0, 400000);
  gpio_set_function(4, GPIO_FUNC_I2C);
  gpio_set_function(5, GPIO_FUNC_I2C);
  gpio_pull_up(4);
  gpio_pull_up(5);
}

// A store in use: chunk 2 active at `counter`; chunk 3 holds leftovers of an
// earlier, unfinished migration.
Image formatted(uint32_t counter) {
  Image img(sim::Eeprom24xx256::kSize, 0xFF);
  put32(&img[0x200], QuorvelNVMagic);
  put32(&img[0x204], kActive);
  for (int i = 0; i < 64; ++i) img[0x208 + i] = static_cast<uint8_t>(0x30 + i);
  img[0x248] = 10;
  img[0x249] = 1;
  img[0x24A] = 2;
  uint32_t base = chunkBase(kActive);
  put32(&img[base], QuorvelNVMagic);
  put32(&img[base + 4], counter);
  for (uint32_t i = 0; i < CHDataBlockSize; ++i) img[calcAbsAddress(base, i)] = static_cast<uint8_t>(i ^ 0xA5);
  memset(&img[chunkBase(kActive + 1)], 0x5C, CHChunkSize);
  return img;
}

// What earlier firmware left: the legacy area filled, no magic.
Image legacy() {
  Image img(sim::Eeprom24xx256::kSize, 0xFF);
  img[0] = 20;
  put32(&img[1], 4711);
  for (int i = 0; i < 290; ++i) img[0x0007 + i] = static_cast<uint8_t>(i * 3 + 1);
  for (int i = 0; i < 16; ++i) img[0x0129 + i] = static_cast<uint8_t>(0x90 + i);
  memset(&img[0x200], 0x00, 0x50);
  return img;
}

// One wake's store traffic: open, change the data block as a wake does
// (session record, counters, charging bytes, one far byte), write back.
void wake() {
  NVStore s;
  if (!s.init(i2c0, kAddr)) return;
  uint8_t session[290];
  for (int i = 0; i < 290; ++i) session[i] = static_cast<uint8_t>(i * 13 + 7);
  s.writeBlock(session, LWsession_address, sizeof session);
  uint8_t count[4] = {1, 2, 3, 4};
  s.writeBlock(count, boot_count_address, 4);
  s.writeByte(ZarvikCRGisAuto_address, 1);
  s.writeByte(manualChargeCurrent_address, 2);
  s.writeByte(500, 0x99);
  s.closeSession();
}

void open_only() {
  NVStore s;
  s.init(i2c0, kAddr);
}

struct Opened {
  bool ok = false;
  Image shadow;
};

struct CutPoint {
  int k;
  Cut cut;
  unsigned torn;
  std::string name() const {
    std::ostringstream o;
    o << "write " << k << (cut == Cut::Complete ? " complete" : cut == Cut::Untouched ? " untouched" : " torn at ");
    if (cut == Cut::Torn) o << torn;
    return o.str();
  }
};

class StorePowerLoss : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Eeprom24xx256 part{board};
  sim::PowerUpRunner runner{board};

  Image image() const { return Image(part.bytes(), part.bytes() + sim::Eeprom24xx256::kSize); }
  void load(const Image& img) { memcpy(part.bytes(), img.data(), img.size()); }
  uint64_t wear() const {
    uint64_t n = 0;
    for (uint32_t p = 0; p < sim::Eeprom24xx256::kPages; ++p) n += part.page_writes(p);
    return n;
  }

  // Runs `op` in a power-up; returns the number of write transactions it made.
  int run(const std::function<void()>& op, sim::PowerEnd expected) {
    uint64_t w0 = wear();
    sim::PowerUpResult r = runner.run(sim::WakeReason::Clock, [&] {
      bus();
      op();
    });
    EXPECT_EQ(r.end, expected) << r.uart[0];
    return static_cast<int>(wear() - w0);
  }

  // A fresh power-up that opens the store and reports the shadow.
  Opened open_fresh() {
    Opened o;
    runner.on_message(kMsgOpened, [&](const std::string& p) {
      o.ok = p[0] == 1;
      o.shadow.assign(p.begin() + 1, p.end());
      return std::string();
    });
    part.faults() = {};
    sim::PowerUpResult r = runner.run(sim::WakeReason::Clock, [] {
      bus();
      NVStore s;
      std::string p(1, static_cast<char>(s.init(i2c0, kAddr)));
      uint8_t sh[CHDataBlockSize] = {};
      s.readBlock(0, sh, sizeof sh);
      p.append(reinterpret_cast<char*>(sh), sizeof sh);
      sim::host::post(kMsgOpened, p);
    });
    EXPECT_EQ(r.end, sim::PowerEnd::Returned);
    return o;
  }

  // Every cut point of an operation that makes `n` write transactions.
  static std::vector<CutPoint> cut_points(int n) {
    std::vector<CutPoint> v;
    for (int k = 1; k <= n; ++k) {
      v.push_back({k, Cut::Complete, 0});
      v.push_back({k, Cut::Untouched, 0});
      for (unsigned j : {1u, 2u, 3u, 5u, 8u, 33u, 63u}) v.push_back({k, Cut::Torn, j});
    }
    return v;
  }

  // Runs `op` from `before` with the power cut at `c`; checks that every
  // byte holds its old value or the one being written (`after`, the result
  // of the same operation without a cut), and returns what the cut left.
  Image cut_at(const Image& before, const Image& after, const std::function<void()>& op, const CutPoint& c) {
    load(before);
    part.faults() = {};
    part.faults().cut_at_write = c.k;
    part.faults().cut = c.cut;
    part.faults().torn_bytes = c.torn;
    run(op, sim::PowerEnd::PowerCut);
    Image left = image();
    int mixed = 0;
    for (size_t i = 0; i < left.size(); ++i)
      if (left[i] != before[i] && left[i] != after[i] && mixed++ < 5)
        ADD_FAILURE() << c.name() << ": byte 0x" << std::hex << i << " is 0x" << int(left[i]) << ", was 0x"
                      << int(before[i]) << ", written 0x" << int(after[i]);
    return left;
  }

  // The operation's result without a cut, and its number of write transactions.
  Image reference(const Image& before, const std::function<void()>& op, int* n) {
    load(before);
    part.faults() = {};
    *n = run(op, sim::PowerEnd::Returned);
    return image();
  }

  Image chunk(const Image& img, uint32_t n) const {
    return Image(img.begin() + chunkBase(n), img.begin() + chunkBase(n) + CHChunkSize);
  }
};

// A power loss anywhere in a format leaves a store that the next power-up
// formats again (the legacy area is never written), or one already complete.
TEST_F(StorePowerLoss, FormatOfABlankOrLegacyEeprom) {
  for (const Image& before : {Image(sim::Eeprom24xx256::kSize, 0xFF), legacy()}) {
    int n = 0;
    Image after = reference(before, open_only, &n);
    ASSERT_EQ(n, 11);  // chunk 0's eight pages and the control block's three pieces
    for (const CutPoint& c : cut_points(n)) {
      Image left = cut_at(before, after, open_only, c);
      bool magic = get32(&left[0x200]) == QuorvelNVMagic;
      // The magic goes last: with it, everything else is already written.
      if (magic) {
        EXPECT_EQ(left, after) << c.name();
      }
      Opened o = open_fresh();
      EXPECT_TRUE(o.ok) << c.name();
      EXPECT_EQ(image(), after) << c.name();
      EXPECT_EQ(o.shadow, Image(after.begin() + 0x408, after.begin() + 0x600)) << c.name();
    }
  }
}

// In place: data first, header last. A cut leaves the control block and the
// active chunk as they were, data bytes old or new, and the write-back
// counted only when the header was written.
TEST_F(StorePowerLoss, WriteBackInPlace) {
  Image before = formatted(100);
  int n = 0;
  Image after = reference(before, wake, &n);
  ASSERT_EQ(n, 9);  // five session pages, two single bytes, the far byte, the header
  EXPECT_EQ(get32(&after[chunkBase(kActive) + 4]), 101u);
  for (const CutPoint& c : cut_points(n)) {
    Image left = cut_at(before, after, wake, c);
    EXPECT_EQ(Image(left.begin() + 0x200, left.begin() + 0x400), Image(before.begin() + 0x200, before.begin() + 0x400))
        << c.name();
    Opened o = open_fresh();
    EXPECT_TRUE(o.ok) << c.name();
    uint32_t base = chunkBase(kActive);
    EXPECT_EQ(o.shadow, Image(left.begin() + base + 8, left.begin() + base + CHChunkSize)) << c.name();
    uint32_t counter = get32(&left[base + 4]);
    EXPECT_TRUE(counter == 100 || counter == 101) << c.name() << ": " << counter;
  }
}

// Migration: new data, new header, then the control block. Until the control
// block names the new chunk the old one stays active and whole, and the next
// wake migrates again over the half-written new chunk.
TEST_F(StorePowerLoss, MigrationToTheNextChunk) {
  Image before = formatted(NVStoreMaxChunkWrites);
  int n = 0;
  Image after = reference(before, wake, &n);
  ASSERT_EQ(n, 11);
  ASSERT_EQ(get32(&after[0x204]), kActive + 1);
  for (const CutPoint& c : cut_points(n)) {
    Image left = cut_at(before, after, wake, c);
    uint32_t active = get32(&left[0x204]);
    if (c.k <= 9) {  // the new chunk's data and header
      EXPECT_EQ(active, kActive) << c.name();
    }
    Opened o = open_fresh();
    EXPECT_TRUE(o.ok) << c.name();
    if (active == kActive) {
      EXPECT_EQ(chunk(left, kActive), chunk(before, kActive)) << c.name();
      EXPECT_EQ(o.shadow, Image(before.begin() + chunkBase(kActive) + 8, before.begin() + chunkBase(kActive + 1)));
      // The next wake migrates again and completes.
      int again = run(wake, sim::PowerEnd::Returned);
      EXPECT_EQ(again, 11) << c.name();
      EXPECT_EQ(get32(part.bytes() + 0x204), kActive + 1) << c.name();
      EXPECT_EQ(chunk(image(), kActive + 1), chunk(after, kActive + 1)) << c.name();
    } else {
      ASSERT_EQ(active, kActive + 1) << c.name();
      EXPECT_EQ(chunk(left, kActive + 1), chunk(after, kActive + 1)) << c.name();
      EXPECT_EQ(o.shadow, Image(after.begin() + chunkBase(kActive + 1) + 8, after.begin() + chunkBase(kActive + 2)));
    }
  }
}

}  // namespace
