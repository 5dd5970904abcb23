// The board's formatter against the host's C library: the firmware's format
// cases, then random values under every flag, width and precision.
#include "format.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "format_cases.h"

namespace {

std::vector<std::string> g_mismatches;

std::string board_format(const char* fmt, va_list ap) {
  char buf[2048];
  pico_format::vformat_buffer(buf, sizeof buf, fmt, ap);
  return buf;
}

int both(const char* fmt, ...) {
  va_list a, b;
  va_start(a, fmt);
  va_copy(b, a);
  char host[2048];
  const int n = vsnprintf(host, sizeof host, fmt, a);
  const std::string board = board_format(fmt, b);
  va_end(b);
  va_end(a);
  if (board != host) g_mismatches.push_back(std::string(fmt) + " host \"" + host + "\" board \"" + board + "\"");
  return n;
}

TEST(BoardFormat, FirmwareFormatCasesMatchTheHostLibrary) {
  g_mismatches.clear();
  print_format_cases(both);
  EXPECT_TRUE(g_mismatches.empty()) << g_mismatches.size() << " differ, first: " << g_mismatches.front();
}

TEST(BoardFormat, RandomValuesUnderEveryFlagMatchTheHostLibrary) {
  g_mismatches.clear();
  std::mt19937_64 rng(20261225);
  const char* flags[] = {"", "-", "+", " ", "#", "0", "-+", "0+", "# ", "-0"};
  const char* widths[] = {"", "1", "8", "20"};
  const char* precisions[] = {"", ".0", ".1", ".6", ".12"};
  for (int round = 0; round < 400; ++round) {
    const uint64_t bits = rng();
    double d;
    static_assert(sizeof d == sizeof bits);
    memcpy(&d, &bits, sizeof d);
    const double scaled = static_cast<double>(static_cast<int64_t>(bits)) / static_cast<double>(1ull << (bits % 62));
    for (const char* f : flags)
      for (const char* w : widths)
        for (const char* p : precisions) {
          const std::string spec = std::string("%") + f + w + p;
          both((spec + "lld").c_str(), static_cast<long long>(bits));
          both((spec + "llu").c_str(), static_cast<unsigned long long>(bits));
          both((spec + "llx").c_str(), static_cast<unsigned long long>(bits));
          both((spec + "llX").c_str(), static_cast<unsigned long long>(bits));
          both((spec + "o").c_str(), static_cast<unsigned>(bits));
          both((spec + "d").c_str(), static_cast<int>(bits));
          both((spec + "hhd").c_str(), static_cast<int>(bits));
          both((spec + "hu").c_str(), static_cast<unsigned>(bits));
          both((spec + "f").c_str(), scaled);
          both((spec + "f").c_str(), static_cast<double>(static_cast<float>(scaled)));
          if (round % 8 == 0) both((spec + "f").c_str(), d);
        }
  }
  EXPECT_TRUE(g_mismatches.empty()) << g_mismatches.size() << " differ, first: " << g_mismatches.front();
}

TEST(BoardFormat, BufferIsTerminatedAndReportsTheFullLength) {
  char buf[6];
  auto fmt = [&](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    const int n = pico_format::vformat_buffer(buf, sizeof buf, f, ap);
    va_end(ap);
    return n;
  };
  EXPECT_EQ(fmt("%d-%s", 1234, "abcdef"), 11);
  EXPECT_STREQ(buf, "1234-");
  EXPECT_EQ(fmt("ab"), 2);
  EXPECT_STREQ(buf, "ab");
}

TEST(BoardFormat, UnknownConversionsAreCopiedAsWritten) {
  char buf[64];
  auto fmt = [&](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    pico_format::vformat_buffer(buf, sizeof buf, f, ap);
    va_end(ap);
  };
  fmt("[%e] [%5g] [%d]", 7);
  EXPECT_STREQ(buf, "[%e] [%5g] [7]");
  fmt("100%");
  EXPECT_STREQ(buf, "100%");
}

}  // namespace
