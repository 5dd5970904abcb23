// The file behind the board's surviving state (board.bin) with any content
// and size: it opens exactly when it is of the expected size with an intact
// directory of records, is never changed when refused (the refusal names the
// file), and an opened one keeps its records across a reopening.
#include "fuzz_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/persist.h"

namespace {

constexpr size_t kSize = 8192;  // small, so that inputs of the right size are found

std::string path() {
  static std::string p = [] {
    char t[] = "/tmp/zarvik-fuzz-board-XXXXXX";
    if (!mkdtemp(t)) abort();
    return std::string(t) + "/board.bin";
  }();
  return p;
}

std::string read_all(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string p = path();
  // The first byte stretches the input to the expected size (or not).
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 'F') bytes.resize(kSize, bytes.back());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  sim::Persistent s(p, kSize);
  if (!s.valid()) {
    if (s.error().find(p) == std::string::npos) abort();
    if (read_all(p) != bytes) abort();  // left as it was
    return 0;
  }
  if (bytes.size() != kSize) abort();
  // A file from before the directory carried its checksum (0 there) is taken
  // on its structure alone; records are added only to files this build wrote.
  if (bytes.size() >= 16 && bytes.compare(12, 4, std::string(4, '\0')) == 0) return 0;
  uint32_t& a = s.get<uint32_t>("a");
  a += 1;
  const uint32_t value = a;
  s.get<uint64_t>("b");
  s.sync();
  sim::Persistent again(p, kSize);
  if (!again.valid()) abort();  // what it wrote itself is intact
  if (again.get<uint32_t>("a") != value) abort();
  return 0;
}
