// The network server's state file of the JSON format: any bytes are either
// refused (naming the file) with the server unchanged, or imported into a
// database that loads back to the same state.
#include "fuzz_target.h"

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
  const std::string db = scratch_dir() + "/network.db";
  for (const char* end : {"", "-wal", "-shm"}) unlink((db + end).c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  nlohmann::json loaded;
  {
    netserver::Server s(netserver::Settings{}, db);
    std::string error;
    if (!s.load(&error)) abort();
    if (!s.import_json(path, &error)) {
      if (error.rfind(path + ": ", 0) != 0) abort();  // names the file
      if (!s.state_json(true)["devices"].empty()) abort();
      return 0;
    }
    loaded = s.state_json(true);
  }
  // What the database gives back: the same state (its latest 500 reports
  // a device in memory).
  for (auto& d : loaded["devices"]) {
    auto& r = d["reports"];
    if (r.size() > 500) r.erase(r.begin(), r.end() - 500);
  }
  netserver::Server again(netserver::Settings{}, db);
  std::string error;
  if (!again.load(&error)) {
    fprintf(stderr, "an imported state is refused: %s\n", error.c_str());
    abort();
  }
  if (again.state_json(true) != loaded) abort();
  return 0;
}
