// Configuration mode on the virtual board: command frames arrive on UART0 at
// the line rate, the loop carries them out against the store, and the replies
// and console lines are taken off the wire with the time each one began.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "node_facts.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "sim/chips/axp2101.h"
#include "sim/eeprom.h"
#include "uart.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::kMs;
using sim::kSecond;
using sim::usec;

Bytes frame(uint8_t rw, uint8_t code, const Bytes& data = {}) {
  Bytes f = {0xAA, 0x55, rw, code};
  for (size_t i = 0; i < 16; ++i) f.push_back(i < data.size() ? data[i] : 0);
  return f;
}

// What left the node's TX pin: reply frames and text lines, with times.
struct Wire {
  struct Reply {
    usec start, end;  // first and last byte done, time since boot
    uint8_t code;
    Bytes payload;
  };
  struct Line {
    usec end;
    std::string text;
  };
  std::vector<Reply> replies;
  std::vector<Line> lines;
  std::vector<std::string> order;  // "frame N" and the lines, as they came

  // A code without a command of the table is taken to carry one byte.
  static size_t payload_len(uint8_t code) {
    size_t n = node_facts::console_reply_bytes(code);
    return n ? n : 1;
  }

  void byte(usec t, uint8_t b) {
    if (in_frame) {
      cur.push_back(b);
      if (cur.size() == 1) frame_start = t_aa;
      if (cur.size() >= 1 && cur.size() == 1 + payload_len(cur[0])) {
        replies.push_back({frame_start, t, cur[0], Bytes(cur.begin() + 1, cur.end())});
        order.push_back("frame " + std::to_string(cur[0]));
        in_frame = false;
        cur.clear();
      }
      return;
    }
    if (after_aa && b == 0x55) {
      in_frame = true;
      after_aa = false;
      return;
    }
    if (after_aa) text.push_back(static_cast<char>(0xAA));
    after_aa = b == 0xAA;
    if (after_aa) {
      t_aa = t;
      return;
    }
    if (b == '\n') {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      lines.push_back({t, text});
      order.push_back(text);
      text.clear();
    } else {
      text.push_back(static_cast<char>(b));
    }
  }

  const Line* find_line(const std::string& s) const {
    for (const auto& l : lines)
      if (l.text == s) return &l;
    return nullptr;
  }

  bool after_aa = false, in_frame = false;
  usec t_aa = 0, frame_start = 0;
  Bytes cur;
  std::string text;
};

// The store on its EEPROM, and the PMU, on the board's I2C bus.
struct StoreOnBoard {
  sim::Eeprom24xx256 chip;
  NVStore nv;
  std::unique_ptr<sim::Axp2101> pmu;
  explicit StoreOnBoard(sim::Board& b) : chip(b) {}
  bool open() { return nv.init(i2c0, 0x50); }
  void set_battery(sim::Board& b, bool battery) {
    if (!pmu) pmu = std::make_unique<sim::Axp2101>(b);
    pmu->config().batteryPresent = battery;
  }
  Bytes eeprom_bytes(uint32_t a, size_t n) const { return Bytes(chip.bytes() + a, chip.bytes() + a + n); }
  // Data-block bytes as the EEPROM holds them, in the active chunk.
  Bytes stored_data(uint32_t a, size_t n) const {
    uint32_t active;
    memcpy(&active, chip.bytes() + 0x0204, 4);
    return eeprom_bytes((active + 2) * 512 + 8 + a, n);
  }
  void fill_data(uint32_t a, size_t n, uint8_t v) {
    Bytes b(n, v);
    nv.writeBlock(b.data(), a, static_cast<uint32_t>(n));
    nv.closeSession();
  }
  void fail_writes() { chip.faults().fail_writes = true; }
};

class ConfigMode : public zarvik_test::BoardTest {
 protected:
  Wire wire;
  StoreOnBoard store{board};

  void SetUp() override {
    BoardTest::SetUp();
    board.uart(0).add_sink([this](usec t, uint8_t b) { wire.byte(t, b); });
    stdio_init_all();
    QuorvelTrace_Init(true);
    QuorvelTrace_GroupOn(MainSections);
    uart_setup();
    setup_i2c();
    ASSERT_TRUE(store.open());
  }

  // Frames arriving on RX from `at` (time since boot), back to back.
  void send_at(usec at, const Bytes& bytes) { board.uart(0).schedule_rx(at, bytes); }

  void run_loop() {
    uart_handler.config_loop(store.nv);
    uart_text();  // the last line off the wire
  }
};

TEST_F(ConfigMode, ReadJoinEuiGoesMostSignificantByteFirst) {
  uint8_t le[8] = {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  ASSERT_TRUE(store.nv.setJoinEUI(le));
  ASSERT_EQ(store.nv.getJoinEUI(), 0x0011223344556677ull);
  send_at(board.since_boot(), frame('r', 2, {0xDE, 0xAD}));  // arguments of a read are ignored
  run_loop();
  ASSERT_EQ(wire.replies.size(), 1u);
  EXPECT_EQ(wire.replies[0].code, 2);
  EXPECT_EQ(wire.replies[0].payload, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  std::string raw = uart_text();
  EXPECT_NE(raw.find(std::string("\xAA\x55\x02\x00\x11\x22\x33\x44\x55\x66\x77", 11) + "Ready!\r\n"),
            std::string::npos);
}

TEST_F(ConfigMode, WriteJoinEuiIsStoredReversedAndEchoedAsReceived) {
  Bytes wire_order = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  send_at(board.since_boot(), frame('w', 2, wire_order));
  run_loop();
  EXPECT_EQ(store.nv.getJoinEUI(), 0x0011223344556677ull);
  EXPECT_EQ(store.eeprom_bytes(0x0208, 8), (Bytes{0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  ASSERT_EQ(wire.replies.size(), 1u);
  EXPECT_EQ(wire.replies[0].payload, wire_order);
}

TEST_F(ConfigMode, EveryFieldWrittenIsReadBackAsWritten) {
  struct Case {
    uint8_t code;
    Bytes value;  // wire order
    uint16_t address;
    Bytes stored;  // control-block order
  } cases[] = {
      {1, {30}, 0x0248, {30}},
      {3, {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x00, 0x01}, 0x0210, {0x01, 0x00, 0x00, 0xD0, 0x7E, 0xD5, 0xB3, 0x70}},
      {4, Bytes(16, 0xA5), 0x0218, Bytes(16, 0xA5)},
      {5,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       0x0228,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {6, Bytes(16, 0x5E), 0x0238, Bytes(16, 0x5E)},
      {7, {1}, 0x0249, {1}},
      {8, {2}, 0x024A, {2}},
  };
  usec t = board.since_boot();
  for (const Case& c : cases) {
    send_at(t, frame('w', c.code, c.value));
    send_at(t + 1500 * kMs, frame('r', c.code));
    t += 3 * kSecond;
  }
  run_loop();
  ASSERT_EQ(wire.replies.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(wire.replies[2 * i].code, c.code);
    EXPECT_EQ(wire.replies[2 * i].payload, c.value) << "echo of w " << int(c.code);
    EXPECT_EQ(wire.replies[2 * i + 1].payload, c.value) << "r " << int(c.code);
    EXPECT_EQ(store.eeprom_bytes(c.address, c.stored.size()), c.stored) << "w " << int(c.code);
  }
  EXPECT_EQ(store.nv.getSleepInterval(), 30);
}

TEST_F(ConfigMode, IntervalZeroIsStoredAsSent) {
  send_at(board.since_boot(), frame('w', 1, {30}));
  send_at(board.since_boot() + 2 * kSecond, frame('r', 1));
  send_at(board.since_boot() + 4 * kSecond, frame('w', 1, {0}));
  send_at(board.since_boot() + 6 * kSecond, frame('r', 1));
  run_loop();
  ASSERT_EQ(wire.replies.size(), 4u);
  EXPECT_EQ(wire.replies[0].payload, Bytes{30});
  EXPECT_EQ(wire.replies[1].payload, Bytes{30});
  EXPECT_EQ(wire.replies[2].payload, Bytes{0});
  EXPECT_EQ(wire.replies[3].payload, Bytes{0});
  EXPECT_EQ(store.nv.getSleepInterval(), 0);
  EXPECT_EQ(store.eeprom_bytes(0x0248, 1), Bytes{0});
}

TEST_F(ConfigMode, VersionAndBatteryReplies) {
  send_at(board.since_boot(), frame('r', 100));
  send_at(board.since_boot() + 2 * kSecond, frame('r', 101));  // no PMU on the bus yet
  run_loop();
  ASSERT_EQ(wire.replies.size(), 2u);
  EXPECT_EQ(wire.replies[0].code, 100);
  EXPECT_EQ(wire.replies[0].payload, (Bytes{'v', '1', '.', '1', '.', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(wire.replies[1].code, 101);
  EXPECT_EQ(wire.replies[1].payload, Bytes{0xFF});

  for (bool battery : {true, false}) {
    wire = Wire{};
    store.set_battery(board, battery);
    send_at(board.since_boot(), frame('r', 101));
    run_loop();
    ASSERT_EQ(wire.replies.size(), 1u);
    EXPECT_EQ(wire.replies[0].payload, Bytes{static_cast<uint8_t>(battery ? 1 : 0)});
  }
}

TEST_F(ConfigMode, UnknownAndMalformedCommandsGetAnErrorLineThenReady) {
  Bytes bad = frame('x', 1);
  usec t = board.since_boot();
  send_at(t, frame('r', 0));
  send_at(t + 1 * kSecond, frame('w', 9));
  send_at(t + 2 * kSecond, bad);
  send_at(t + 3 * kSecond, frame('r', 200));
  run_loop();
  EXPECT_TRUE(wire.replies.empty());
  std::vector<std::string> expect = {"### Entered Config mode ###",
                                     "UART Error: Command r 0 is not implemented",
                                     "Ready!",
                                     "UART Error: Command w 9 is not implemented",
                                     "Ready!",
                                     "UART Error: Malformed RW command x",
                                     "Ready!",
                                     "UART Error: Command r 200 is not implemented",
                                     "Ready!",
                                     "### Config Timeout. Returning to normal operation. ###"};
  EXPECT_EQ(wire.order, expect);
}

TEST_F(ConfigMode, TimesOutThirtySecondsAfterEntryOrThirtyPointTwoFiveAfterTheLastCommand) {
  usec entered_at = board.since_boot();
  run_loop();
  const Wire::Line* entry = wire.find_line("### Entered Config mode ###");
  const Wire::Line* out = wire.find_line("### Config Timeout. Returning to normal operation. ###");
  ASSERT_TRUE(entry && out);
  // 120 ticks of 250 ms between the two lines (the lines' own bytes aside).
  usec line_time = 56 * board.uart(0).byte_time_us();
  EXPECT_GE(out->end - entry->end, 30 * kSecond);
  EXPECT_LT(out->end - entry->end, 30 * kSecond + line_time);
  EXPECT_GE(board.since_boot() - entered_at, 30 * kSecond);

  // Second run: after "Ready!" for the command, 121 ticks: the one of the
  // command itself and 120 idle ones.
  wire = Wire{};
  send_at(board.since_boot() + 1000 * kMs, frame('r', 1));
  run_loop();
  const Wire::Line* ready = wire.find_line("Ready!");
  out = wire.find_line("### Config Timeout. Returning to normal operation. ###");
  ASSERT_TRUE(ready && out);
  EXPECT_GE(out->end - ready->end, 30250 * kMs);
  EXPECT_LT(out->end - ready->end, 30250 * kMs + line_time);
}

TEST_F(ConfigMode, BackToBackFramesAreAnsweredOneTickApart) {
  Bytes two = frame('r', 1);
  Bytes second = frame('r', 100);
  two.insert(two.end(), second.begin(), second.end());
  send_at(board.since_boot(), two);
  run_loop();
  ASSERT_EQ(wire.replies.size(), 2u);
  EXPECT_EQ(wire.replies[0].code, 1);
  EXPECT_EQ(wire.replies[1].code, 100);
  // 100 ms after the reply, the 250 ms tick, 500 ms before the next reply.
  EXPECT_GE(wire.replies[1].start - wire.replies[0].end, 850 * kMs);
  EXPECT_EQ(wire.order[1], "frame 1");
  EXPECT_EQ(wire.order[2], "Ready!");
  EXPECT_EQ(wire.order[3], "frame 100");
}

TEST_F(ConfigMode, CommandsQueuedBeforeTheLoopRunFirstInOrder) {
  send_at(board.since_boot(), frame('w', 7, {5}));
  send_at(board.since_boot() + 5 * kMs, frame('r', 7));
  sleep_ms(100);  // the wake's set-up before configuration mode
  EXPECT_EQ(uart_handler.size(), 2u);
  run_loop();
  ASSERT_EQ(wire.replies.size(), 2u);
  EXPECT_EQ(wire.replies[1].payload, Bytes{5});
}

TEST_F(ConfigMode, EraseCommandsZeroTheRecordAndWriteTheStoreBack) {
  store.fill_data(6, 290, 0x11);
  store.fill_data(296, 16, 0x22);
  send_at(board.since_boot(), frame('w', 201));
  run_loop();
  ASSERT_EQ(wire.replies.size(), 1u);
  EXPECT_EQ(wire.replies[0].payload, (Bytes{'O', 'K'}));
  EXPECT_EQ(store.stored_data(296, 16), Bytes(16, 0x00));
  EXPECT_EQ(store.stored_data(6, 290), Bytes(290, 0x11));

  wire = Wire{};
  send_at(board.since_boot(), frame('w', 200));
  run_loop();
  ASSERT_EQ(wire.replies.size(), 1u);
  EXPECT_EQ(wire.replies[0].payload, (Bytes{'O', 'K'}));
  EXPECT_EQ(store.stored_data(6, 290), Bytes(290, 0x00));
}

TEST_F(ConfigMode, FailedStoreWriteIsSaidOnTheConsoleAndTheEchoStillSent) {
  store.fail_writes();
  send_at(board.since_boot(), frame('w', 1, {42}));
  run_loop();
  ASSERT_EQ(wire.replies.size(), 1u);
  EXPECT_EQ(wire.replies[0].payload, Bytes{42});
  ASSERT_GE(wire.order.size(), 4u);
  EXPECT_EQ(wire.order[1], "UART Error: Command w 1 failed in the store");
  EXPECT_EQ(wire.order[2], "frame 1");
  EXPECT_EQ(wire.order[3], "Ready!");
  EXPECT_NE(store.nv.getSleepInterval(), 42);
}

}  // namespace
