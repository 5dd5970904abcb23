// A 24xx256 serial EEPROM: 32768 bytes behind a two-byte word address (most
// significant byte first). Sequential reads run on across the array and wrap
// at its end; a page write wraps inside its 64-byte page; after each write
// the part runs its internal write cycle, during which it does not
// acknowledge its address. The bytes live in shared memory (anonymous, or an
// image file mapped into it), so they outlive power-ups and, with a file,
// runs; the write cycles per page (wear) live in the board's persistent state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/i2c.h"
#include "sim/persist.h"
#include "sim/time.h"
#include "sim/wiring.h"

namespace sim {

class Board;

class Eeprom24xx256 : public I2cDevice {
 public:
  static constexpr uint32_t kSize = 32768;
  static constexpr uint32_t kPageSize = 64;
  static constexpr uint32_t kPages = kSize / kPageSize;
  static constexpr uint8_t kDefaultAddress = wiring::kEepromAddress;
  static constexpr usec kDefaultWriteCycleUs = 5000;

  // What a power cut during the write cycle of the chosen transaction leaves
  // of the bytes that transaction carried.
  enum class Cut : uint8_t {
    Complete,   // every byte written
    Untouched,  // none written
    Torn,       // the first `torn_bytes` bytes (in the order sent) written, the rest as before
  };

  struct Range {
    uint32_t lo, hi;  // word addresses lo .. hi-1
    bool contains(uint32_t a) const { return a >= lo && a < hi; }
  };

  // Faults of this power-up (a new power-up starts from the values set
  // before it). Writes are counted as they start a write cycle: a refused
  // write, or one that sends only the word address, does not count.
  struct Faults {
    int nack_first = 0;             // the first n address attempts from now on are not acknowledged
    bool fail_writes = false;       // every write's first data byte is not acknowledged; nothing written
    std::vector<Range> fail_write;  // the same for writes whose word address lies in one of these
    std::vector<Range> fail_read;   // reads from an address in one of these: address not acknowledged
    int cut_at_write = 0;           // the board loses power in the write cycle of the k-th write (from 1; 0: never)
    Cut cut = Cut::Complete;
    unsigned torn_bytes = 0;
  };

  // A new board's part: every byte 0xFF. Attaches itself to I2C0 at `addr`.
  explicit Eeprom24xx256(Board& board, uint8_t addr = kDefaultAddress);
  // The image file at `path`, exactly 32768 bytes; a missing file is a new
  // part (created all 0xFF). Check valid() and error().
  Eeprom24xx256(Board& board, const std::string& path, uint8_t addr = kDefaultAddress);
  ~Eeprom24xx256() override;
  Eeprom24xx256(const Eeprom24xx256&) = delete;
  Eeprom24xx256& operator=(const Eeprom24xx256&) = delete;

  bool valid() const { return m_bytes.valid(); }
  const std::string& error() const { return m_error; }

  // The array itself (tests and tools read and preset it directly).
  uint8_t* bytes() { return m_bytes.data(); }
  const uint8_t* bytes() const { return m_bytes.data(); }
  bool sync(std::string* error = nullptr) { return m_bytes.sync(error); }

  uint8_t address() const { return m_addr; }
  void set_address(uint8_t addr);
  void set_write_cycle_us(usec t) { m_cycle_us = t; }
  usec write_cycle_us() const { return m_cycle_us; }
  bool busy() const;  // in its write cycle

  Faults& faults() { return m_faults; }

  // Write cycles per page since the part was new.
  uint32_t page_writes(uint32_t page) const { return page < kPages ? m_wear->cycles[page] : 0; }

  // Write transactions of this power-up that started a write cycle, in order.
  struct Write {
    uint32_t address;  // word address of the first byte
    uint32_t length;   // data bytes sent
  };
  const std::vector<Write>& writes() const { return m_writes; }
  void clear_writes() { m_writes.clear(); }

  // I2cDevice
  bool i2c_start(bool read) override;
  bool i2c_write(uint8_t byte) override;
  uint8_t i2c_read(bool ack) override;
  void i2c_stop() override;

 private:
  struct Wear {
    uint32_t cycles[kPages];
  };
  void attach_wear();
  static bool in(const std::vector<Range>& ranges, uint32_t a);
  void commit(size_t n);

  Board& m_board;
  uint8_t m_addr;
  std::string m_error;  // before m_bytes: the file constructor fills it
  SharedRegion m_bytes;
  Wear* m_wear = nullptr;
  usec m_cycle_us = kDefaultWriteCycleUs;
  usec m_busy_until = 0;  // world time
  Faults m_faults;

  enum class Mode : uint8_t { Idle, Write, Read } m_mode = Mode::Idle;
  uint32_t m_ptr = 0;  // internal address counter
  int m_addr_bytes = 0;
  uint8_t m_addr_hi = 0;
  uint32_t m_write_start = 0;
  bool m_write_failing = false;
  std::vector<std::pair<uint32_t, uint8_t>> m_pending;  // (address, byte) in the order sent
  int m_write_count = 0;                                // write cycles started in this power-up
  std::vector<Write> m_writes;
};

}  // namespace sim
