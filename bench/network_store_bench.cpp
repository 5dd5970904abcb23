// The network server's cost per uplink: a device's report taken, decoded
// and, with a database, committed (its session, event, report and ADR
// sample in one WAL transaction, synchronous=NORMAL) before the answer. The
// figure is the host's time per uplink; the difference between the two is
// the commit's cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "netserver/server.h"
#include "test_device.h"

namespace {

void uplinks(benchmark::State& state, bool with_db) {
  char dir[] = "/tmp/zarvik-bench-net-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  netserver::Settings settings;
  settings.adr = false;
  tdev::Device dev{0x70B3D57ED0000001ull, 1,
                   {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C}};
  netserver::DeviceConfig cfg;
  cfg.dev_eui = dev.dev_eui;
  cfg.join_eui = dev.join_eui;
  std::copy(dev.app_key.begin(), dev.app_key.end(), cfg.app_key.begin());
  auto server = std::make_unique<netserver::Server>(settings, with_db ? std::string(dir) + "/network.db" : "");
  std::string error;
  if (!server->load(&error)) std::abort();
  server->register_device(cfg);
  uint64_t now = 1000000;
  auto heard = [&now](const tdev::B& phy) {
    netserver::Uplink u;
    u.phy = phy;
    u.end_us = now;
    u.freq_hz = 868100000;
    u.sf = 7;
    u.snr = 7.5;
    now += 900000000ull;
    return u;
  };
  auto t = server->handle_uplink(heard(dev.join_request(1)));
  if (!t || !dev.accept(t->phy)) std::abort();
  uint32_t fcnt = 0;
  const tdev::B report(48, 0);
  for (auto _ : state) {
    auto answer = server->handle_uplink(heard(dev.uplink(fcnt++, 10, report)));
    benchmark::DoNotOptimize(answer);
  }
  if (!server->store_error().empty()) state.SkipWithError(server->store_error().c_str());
  server.reset();
  std::filesystem::remove_all(dir);
}

void BM_UplinkInMemory(benchmark::State& state) { uplinks(state, false); }
void BM_UplinkCommitted(benchmark::State& state) { uplinks(state, true); }
BENCHMARK(BM_UplinkInMemory);
BENCHMARK(BM_UplinkCommitted);

}  // namespace
