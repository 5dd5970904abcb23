#include "console_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::string> view(const std::string& bytes, bool flush = true) {
  std::vector<std::string> lines;
  zsim::ConsoleView v([&](const std::string& l) { lines.push_back(l); });
  v.feed(bytes);
  if (flush) v.flush();
  return lines;
}

TEST(ConsoleView, DropsTheCrOfCrLfAndKeepsAPartialLastLine) {
  EXPECT_EQ(view("00000123: one\r\n\r\ntwo"), (std::vector<std::string>{"00000123: one", "", "two"}));
}

TEST(ConsoleView, ShowsReplyFramesAsHexWithKeysMasked) {
  std::string joineui = std::string("\xAA\x55\x02\x00\x11\x22\x33\x44\x55\x66\x77", 11);
  std::string appkey = std::string("\xAA\x55\x04", 3) + std::string(16, '\x5A');
  std::string ok = std::string("\xAA\x55\xC8OK", 5);
  auto lines = view("Ready!\r\n" + joineui + appkey + "Ready!\r\n" + ok);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "[reply frame] AA 55 02 00 11 22 33 44 55 66 77");
  EXPECT_EQ(
      lines[2], "[reply frame] AA 55 04" + [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += " **";
        return s;
      }());
  EXPECT_EQ(lines[4], "[reply frame] AA 55 C8 4F 4B");
}

TEST(ConsoleView, AFrameSplitAcrossFeedsAndTextAroundIt) {
  std::vector<std::string> lines;
  zsim::ConsoleView v([&](const std::string& l) { lines.push_back(l); });
  v.feed("abc\xAA");
  v.feed(std::string("\x55\x01", 2));
  v.feed(std::string("\x1E", 1));
  v.feed("def\r\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "[reply frame] AA 55 01 1E", "def"}));
}

TEST(ConsoleView, AnAaByteNotFollowedBy55StaysText) {
  EXPECT_EQ(view("x\xAAy\r\n"), (std::vector<std::string>{"x\xAAy"}));
}

}  // namespace
