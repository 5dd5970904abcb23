// The file behind the board's surviving state: a file that is not one is
// refused with its name and the reason, and left as it was.
#include "sim/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/zarvik-persist-XXXXXX";
  return mkdtemp(tmpl);
}

TEST(PersistentFile, AFileOfAnotherSizeOrAFolderIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    long size;  // -1: a folder
    const char* reason;
  };
  const Case cases[] = {{"empty", 0, "is 0 bytes, expected 4096"},
                        {"short", 1000, "is 1000 bytes, expected 4096"},
                        {"long", 2 << 20, "is 2097152 bytes, expected 4096"},
                        {"a folder", -1, "cannot open"}};
  for (const Case& c : cases) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/board.bin";
    if (c.size < 0) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(c.size), 'x');
    }
    sim::Persistent p(path, 4096);
    EXPECT_FALSE(p.valid()) << c.what;
    EXPECT_NE(p.error().find(path), std::string::npos) << c.what << ": " << p.error();
    EXPECT_NE(p.error().find(c.reason), std::string::npos) << c.what << ": " << p.error();
    if (c.size >= 0) {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size) << c.what;
    }
    std::string rm = "rm -rf " + dir;
    ASSERT_EQ(std::system(rm.c_str()), 0);
  }
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A file of the right size that holds no intact directory of records is
// refused as well: formatting it would reset the clock chip, the PMU and the
// world's time behind the network's back.
TEST(PersistentFile, AFullSizeFileWithoutAnIntactDirectoryIsRefusedAndLeftAsItWas) {
  constexpr size_t kSize = 16384;
  const std::string dir = temp_dir();
  const std::string good = dir + "/good.bin";
  {
    sim::Persistent p(good, kSize);
    ASSERT_TRUE(p.valid()) << p.error();
    p.get<uint64_t>("clock") = 0x1122334455667788ull;
    p.sync();
  }
  const std::string image = read_all(good);
  ASSERT_EQ(image.size(), kSize);
  uint32_t seed = 12345;
  auto random_byte = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"zeros", [](std::string& b) { b.assign(kSize, '\0'); }},
      {"0xFF", [](std::string& b) { b.assign(kSize, '\xFF'); }},
      {"random", [&](std::string& b) { for (char& c : b) c = random_byte(); }},
      {"first 4 KiB random", [&](std::string& b) { for (size_t i = 0; i < 4096; ++i) b[i] = random_byte(); }},
      {"one byte of a record's name", [](std::string& b) { b[16] ^= 0x20; }},
      {"record past the end", [](std::string& b) { b[16 + 40 + 7] = '\x7F'; }},
  };
  for (const Case& c : cases) {
    std::string bytes = image;
    c.damage(bytes);
    const std::string path = dir + "/board.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    sim::Persistent p(path, kSize);
    EXPECT_FALSE(p.valid()) << c.what;
    EXPECT_NE(p.error().find(path), std::string::npos) << c.what << ": " << p.error();
    EXPECT_NE(p.error().find("not a board state file"), std::string::npos) << c.what << ": " << p.error();
    EXPECT_EQ(read_all(path), bytes) << c.what;
  }
  // The undamaged file opens with its record.
  sim::Persistent p(good, kSize);
  ASSERT_TRUE(p.valid()) << p.error();
  EXPECT_EQ(p.get<uint64_t>("clock"), 0x1122334455667788ull);
  std::string rm = "rm -rf " + dir;
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
