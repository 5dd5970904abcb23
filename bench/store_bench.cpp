// closeSession on a fully dirty shadow: the store's write-back of every data
// segment and the chunk header to the EEPROM model, on a board switched on
// in this process, in virtual time. The figure is the host's time per call;
// the virtual (board) time a call takes is shown as a counter beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "nvstore.h"
#include "sim/board.h"
#include "sim/eeprom.h"

namespace {

struct StoreRig {
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Eeprom24xx256 eep{board};
  NVStore store;
  bool ready = false;

  StoreRig() {
    board.power_on(sim::WakeReason::FirstPower);
    i2c_init(i2c0, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
    ready = store.init(i2c0, 0x50);
  }
};

// One board per process: made at first use, kept for every run.
StoreRig& rig() {
  static StoreRig* r = new StoreRig;
  return *r;
}

void BM_CloseSessionAllDirty(benchmark::State& state) {
  StoreRig& r = rig();
  if (!r.ready) {
    state.SkipWithError("the store did not start on the EEPROM model");
    return;
  }
  // Two patterns that differ in every byte, taken in turn: each call finds
  // the whole shadow dirty.
  std::vector<uint8_t> a(CHDataBlockSize), b(CHDataBlockSize);
  for (uint32_t i = 0; i < CHDataBlockSize; ++i) {
    a[i] = static_cast<uint8_t>(i * 7 + 1);
    b[i] = static_cast<uint8_t>(~a[i]);
  }
  bool flip = false;
  sim::usec virtual_us = 0;
  uint64_t writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    r.store.writeBlock(flip ? a.data() : b.data(), 0, CHDataBlockSize);
    r.eep.clear_writes();
    sim::usec t0 = r.board.now();
    state.ResumeTiming();
    bool ok = r.store.closeSession();
    state.PauseTiming();
    if (!ok) state.SkipWithError("closeSession failed");
    virtual_us += r.board.now() - t0;
    writes += r.eep.writes().size();
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["virtual_ms"] = benchmark::Counter(static_cast<double>(virtual_us) / 1000.0 / n);
  state.counters["eeprom_writes"] = benchmark::Counter(static_cast<double>(writes) / n);
  state.counters["bytes"] = benchmark::Counter(CHDataBlockSize);
}
BENCHMARK(BM_CloseSessionAllDirty)->Unit(benchmark::kMicrosecond);

}  // namespace
