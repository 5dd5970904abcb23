#include "protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace zc = zarvik_config;

namespace {

const zc::Field& field(const char* name) { return *zc::find_field(name); }

TEST(ConfigInput, ValuesBecomeTheBytesOfTheWriteCommand) {
  struct Case {
    const char* field;
    std::string text;
    zc::Bytes bytes;
  } cases[] = {
      {"joineui", "0011223344556677", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {"deveui", "0xA1b2C3d4E5f60718", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}},
      {"appkey", std::string(30, '0') + "1F", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F}},
      {"region", "EU868", {0}},
      {"region", "us915", {1}},
      {"region", "AS923-2", {6}},
      {"region", "IN865", {10}},
      {"region", "3", {3}},
      {"subband", "2", {2}},
      {"interval", "0", {0}},
      {"interval", "255", {255}},
  };
  for (const Case& c : cases) {
    std::string err;
    auto v = zc::parse_value(field(c.field), c.text, &err);
    ASSERT_TRUE(v) << c.field << " " << c.text << ": " << err;
    EXPECT_EQ(*v, c.bytes) << c.field << " " << c.text;
  }
}

TEST(ConfigInput, BadValuesAreRefusedWithAMessageThatNamesTheProblem) {
  const std::string key_like = "C0FFEE" + std::string(24, 'A') + "Z1";
  struct Case {
    const char* field;
    std::string text;
    const char* message_part;
  } cases[] = {
      {"joineui", "001122334455667", "expected 16 hex digits, got 15"},
      {"deveui", "00112233445566778", "expected 16 hex digits, got 17"},
      {"joineui", "00112233445566GG", "character 15 is not a hex digit ('G')"},
      {"appkey", key_like, "appkey: character 31 is not a hex digit"},
      {"nwkkey", "", "expected 32 hex digits, got 0"},
      {"serial", std::string(31, '1'), "expected 32 hex digits, got 31"},
      {"region", "EU999", "no region 'EU999'"},
      {"region", "11", "no region '11'"},
      {"region", "255", "no region '255'"},
      {"subband", "256", "expected a number from 0 to 255"},
      {"subband", "-1", "expected a number from 0 to 255"},
      {"interval", "1000", "expected minutes from 0 to 255"},
      {"interval", "15m", "expected minutes from 0 to 255"},
      {"version", "v2", "version cannot be written"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(zc::parse_value(field(c.field), c.text, &err)) << c.field << " " << c.text;
    EXPECT_NE(err.find(c.message_part), std::string::npos) << err;
  }
  // A mistyped key is not repeated, not even the bad character.
  std::string err;
  zc::parse_value(field("appkey"), key_like, &err);
  EXPECT_EQ(err.find("C0FFEE"), std::string::npos);
  EXPECT_EQ(err.find('Z'), std::string::npos);
}

TEST(ConfigOutput, KeysAreMaskedUnlessAskedFor) {
  zc::Bytes key(16, 0x5A);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "5A";
  EXPECT_EQ(zc::format_value(field("appkey"), key, false), std::string(32, '*'));
  EXPECT_EQ(zc::format_value(field("nwkkey"), key, false), std::string(32, '*'));
  EXPECT_EQ(zc::format_value(field("nwkkey"), key, true), hex);
  EXPECT_EQ(zc::format_value(field("appkey"), zc::Bytes(16, 0xFF), false), "not set");
  EXPECT_EQ(zc::format_value(field("serial"), key, false), hex);  // not a secret
}

TEST(ConfigOutput, RepliesReadAsPeopleExpect) {
  struct Case {
    const char* field;
    zc::Bytes payload;
    const char* text;
  } cases[] = {
      {"joineui", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, "0011223344556677"},
      {"region", {5}, "AS923 (5)"},
      {"region", {0xFF}, "not set (255)"},
      {"region", {42}, "unknown (42)"},
      {"subband", {0xFF}, "not set (255)"},
      {"interval", {30}, "30"},
      {"version", {'v', '1', '.', '1', '.', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "v1.1.1"},
      {"battery", {1}, "present"},
      {"battery", {0}, "absent"},
      {"battery", {0xFF}, "unknown (the power-management unit did not answer)"},
      {"interval", {1, 2}, "(malformed reply)"},
  };
  for (const Case& c : cases) EXPECT_EQ(zc::format_value(field(c.field), c.payload, false), c.text) << c.field;
}

TEST(ReplyScanner, FindsFramesAmongTextLinesInAnyPieces) {
  std::string stream = std::string("boot line\r\n### Entered Config mode ###\r\n") + "\xAA\x55\x02" +
                       std::string("\x00\x11\x22\x33\x44\x55\x66\x77", 8) + "Ready!\r\n" + "\xAA\xAA\x55\x01\x1E" +
                       "Ready!\r\nodd \xAA byte\n" + "\xAA\x55\x09";
  // Whole, and one byte at a time.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
    zc::ReplyScanner s;
    for (size_t i = 0; i < stream.size(); i += piece) {
      size_t n = std::min(piece, stream.size() - i);
      s.feed(reinterpret_cast<const uint8_t*>(stream.data() + i), n);
    }
    auto ev = s.take();
    ASSERT_EQ(ev.size(), 8u) << piece;
    EXPECT_EQ(ev[0].line, "boot line");
    EXPECT_EQ(ev[1].line, "### Entered Config mode ###");
    ASSERT_EQ(ev[2].type, zc::ReplyScanner::Event::Frame);
    EXPECT_EQ(ev[2].code, 2);
    EXPECT_EQ(ev[2].payload, (zc::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    EXPECT_EQ(ev[3].line, "Ready!");
    ASSERT_EQ(ev[4].type, zc::ReplyScanner::Event::Frame);  // after a doubled 0xAA
    EXPECT_EQ(ev[4].payload, zc::Bytes{0x1E});
    EXPECT_EQ(ev[5].line, "\xAAReady!");  // the first 0xAA was text of the line the frame interrupted
    EXPECT_EQ(ev[6].line, "odd \xAA byte");
    EXPECT_EQ(ev[7].type, zc::ReplyScanner::Event::BadFrame);  // no command 9
    EXPECT_EQ(ev[7].code, 9);
  }
}

}  // namespace
