// The file behind the board's surviving state: a file that is not one is
// refused with its name and the reason, and left as it was.
#include "sim/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

}  // namespace
