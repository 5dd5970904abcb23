// The UART0 receive interrupt's framing and the command ring, on the virtual
// board: bytes arrive on the RX pin at the line rate and the interrupt runs as
// it would on the board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "uart.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t rw, uint8_t code, uint8_t fill) {
  Bytes f = {0xAA, 0x55, rw, code};
  for (int i = 0; i < 16; ++i) f.push_back(static_cast<uint8_t>(fill + i));
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Framing : public zarvik_test::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
    QuorvelTrace_Init(true);
    QuorvelTrace_GroupOn(MainSections);
    uart_setup();
  }

  void send(const Bytes& bytes, unsigned uart = 0) {
    board.uart(uart).schedule_rx(board.since_boot(), bytes);
    sleep_ms(static_cast<uint32_t>(bytes.size() / 10 + 2));
  }

  std::vector<uart_command> drain() {
    std::vector<uart_command> out;
    uart_command c;
    while (uart_handler.pop(c)) out.push_back(c);
    return out;
  }
};

TEST_F(Framing, StrayByteBeforeTheStartPairIsIgnored) {
  send(cat({{0x12}, frame('w', 2, 0x40)}));
  auto cmds = drain();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].rw_command, 'w');
  EXPECT_EQ(cmds[0].command, 2);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(cmds[0].data[i], 0x40 + i) << i;
  EXPECT_FALSE(is_legit);
  EXPECT_EQ(buffer_pointer, 0);
}

TEST_F(Framing, StartPairDetection) {
  Bytes body(18, 0x01);
  struct Case {
    Bytes lead;
    size_t records;
  } cases[] = {
      {{0xAA, 0x55}, 1}, {{0xAA, 0xAA, 0x55}, 1},       {{0xAA, 0xAA, 0xAA, 0xAA, 0x55}, 1}, {{0xAA, 0x00, 0x55}, 0},
      {{0x55, 0xAA}, 0},                                 // then body: 0x01 cancels the after-AA state
      {{0x55}, 0},       {{0xAA, 0x55, 0xAA, 0x55}, 1},  // the second pair is record data
  };
  for (const Case& c : cases) {
    send(cat({c.lead, body}));
    // Whatever was left half-collected is completed by padding so that the
    // next case starts from idle.
    if (is_legit) send(Bytes(18 - buffer_pointer, 0x00));
    auto cmds = drain();
    size_t got = 0;
    for (const auto& cmd : cmds) got += (cmd.rw_command == 0x01 || cmd.rw_command == 0xAA) ? 1 : 0;
    EXPECT_EQ(got, c.records) << "case with " << c.lead.size() << " lead bytes, first " << int(c.lead[0]);
  }
}

TEST_F(Framing, DataHoldingTheStartPairIsTakenAsItComes) {
  Bytes f = {0xAA, 0x55, 'w', 4, 0xAA, 0x55, 0xAA, 0x55};
  f.resize(20, 0x55);
  // After the 18th record byte a lone 0x55 does not start a frame; a new pair does.
  send(cat({f, {0x55}, frame('r', 7, 0)}));
  auto cmds = drain();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].command, 4);
  EXPECT_EQ(cmds[0].data[0], 0xAA);
  EXPECT_EQ(cmds[0].data[1], 0x55);
  EXPECT_EQ(cmds[0].data[15], 0x55);
  EXPECT_EQ(cmds[1].rw_command, 'r');
  EXPECT_EQ(cmds[1].command, 7);
}

TEST_F(Framing, FrameInPiecesAcrossInterrupts) {
  Bytes f = frame('r', 3, 0x10);
  send(Bytes(f.begin(), f.begin() + 1));
  sleep_ms(50);
  send(Bytes(f.begin() + 1, f.begin() + 7));
  sleep_ms(300);
  EXPECT_TRUE(uart_handler.isEmpty());
  EXPECT_EQ(buffer_pointer, 5);
  send(Bytes(f.begin() + 7, f.end()));
  auto cmds = drain();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].command, 3);
  EXPECT_EQ(cmds[0].data[15], 0x1F);
}

TEST_F(Framing, EleventhFrameIsDroppedWithAnErrorLine) {
  Bytes all;
  for (int i = 0; i < 11; ++i) all = cat({all, frame('r', static_cast<uint8_t>(i + 1), 0)});
  send(all);
  EXPECT_TRUE(uart_handler.isFull());
  EXPECT_EQ(uart_handler.size(), 10u);
  EXPECT_NE(uart_text().find("Error adding new command\r\n"), std::string::npos);
  auto cmds = drain();
  ASSERT_EQ(cmds.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cmds[i].command, i + 1) << i;
  // Framing starts afresh after the dropped record.
  send(frame('r', 42, 0));
  cmds = drain();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].command, 42);
}

TEST_F(Framing, Uart1BytesNeverReachTheRing) {
  send(frame('r', 1, 0), 1);
  sleep_ms(20);
  EXPECT_TRUE(uart_handler.isEmpty());
  EXPECT_FALSE(uart_is_readable(uart1));  // drained by its interrupt
  EXPECT_FALSE(is_legit);
}

TEST_F(Framing, ReceiveTraceShowsKeyBytesMasked) {
  QuorvelTrace_GroupOn(UART);
  // Each traced byte costs a console line, so the frames come one at a time.
  send(frame('w', 4, 0xC0));
  sleep_ms(200);
  send(frame('w', 6, 0xC0));
  sleep_ms(200);
  std::string text = uart_text();
  EXPECT_NE(text.find("Breaking down command: w 4 ********************************\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Breaking down command: w 6 C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF\r\n"), std::string::npos);
  EXPECT_NE(text.find("Char received on UART0 *, **, Buffer: 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("Char received on UART0 w, 77, Buffer: 0\r\n"), std::string::npos);
  EXPECT_NE(text.find("command size 18\r\n"), std::string::npos);
  // No key byte appears in hex in the frame for command 4.
  size_t w6 = text.find("Breaking down command: w 4");
  EXPECT_EQ(text.substr(0, w6).find(", C0,"), std::string::npos);
}

class Ring : public zarvik_test::BoardTest {
 protected:
  UARTHandler ring;
  static uart_command make(uint8_t n) {
    uart_command c{};
    c.rw_command = 'r';
    c.command = n;
    c.data[15] = n;
    return c;
  }
};

TEST_F(Ring, PopOnEmptyLeavesTheCommandUntouched) {
  uart_command c = make(99);
  EXPECT_FALSE(ring.pop(c));
  EXPECT_FALSE(ring.peek(c));
  EXPECT_EQ(c.command, 99);
  EXPECT_TRUE(ring.isEmpty());
}

TEST_F(Ring, KeepsOrderAcrossWrapAroundAndRefusesWhenFull) {
  for (int round = 0; round < 3; ++round) {
    for (uint8_t i = 0; i < 10; ++i) EXPECT_TRUE(ring.push(make(i)));
    EXPECT_TRUE(ring.isFull());
    EXPECT_FALSE(ring.push(make(77)));
    uart_command c;
    ASSERT_TRUE(ring.peek(c));
    EXPECT_EQ(c.command, 0);
    for (uint8_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(ring.pop(c));
      EXPECT_EQ(c.command, i);
      EXPECT_EQ(c.data[15], i);
    }
    EXPECT_EQ(ring.size(), 0u);
    // Partly filled rounds move the indexes off zero; a full round brings
    // them back to where they were.
    for (uint8_t i = 0; i < 3; ++i) ring.push(make(static_cast<uint8_t>(50 + i)));
    for (uint8_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(ring.pop(c));
      EXPECT_EQ(c.command, 50 + i);
    }
  }
  ring.push(make(1));
  ring.clear();
  EXPECT_TRUE(ring.isEmpty());
}

}  // namespace
