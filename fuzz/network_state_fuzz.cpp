// The network server's state file: any bytes are either refused (naming the
// file) with the server unchanged, or loaded into a state that saves and
// loads back to the same state.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "netserver/server.h"

namespace {

std::string scratch_dir() {
  static std::string dir = [] {
    char t[] = "/tmp/zarvik-fuzz-state-XXXXXX";
    if (!mkdtemp(t)) abort();
    return std::string(t);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch_dir() + "/network.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  netserver::Server s(netserver::Settings{}, path);
  std::string error;
  if (!s.load(&error)) {
    if (error.rfind(path + ": ", 0) != 0) abort();  // names the file
    if (!s.state_json(true)["devices"].empty()) abort();
    return 0;
  }
  const nlohmann::json loaded = s.state_json(true);
  if (!s.save(&error)) abort();
  netserver::Server again(netserver::Settings{}, path);
  if (!again.load(&error)) {
    fprintf(stderr, "a saved state is refused: %s\n", error.c_str());
    abort();
  }
  if (again.state_json(true) != loaded) abort();
  return 0;
}
