// Bytes at the console's line rate into UART0 of a node in configuration
// mode: its receive interrupt, framing and command parser, on the EEPROM
// model with a provisioned, joined store. Whatever arrives, the store opens
// again afterwards with its RAM copy equal to the EEPROM's active chunk, and
// no byte of the EEPROM changes outside the fields a command may write (the
// control block's fields, the session and nonces records, the chunk header).
#include "fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "LoRaWANRecords.h"
#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "satrace.h"
#include "sim/board.h"
#include "sim/chips/axp2101.h"
#include "sim/eeprom.h"
#include "uart.h"
#include "zarvik.h"

#ifndef ZARVIK_CONSOLE_IMAGE
#error "ZARVIK_CONSOLE_IMAGE: the store image the console works on"
#endif

namespace {

struct Bench {
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Eeprom24xx256* part;
  sim::Axp2101* pmu;
  std::vector<uint8_t> image;
  Bench() {
    board.power_on(sim::WakeReason::FirstPower);
    part = new sim::Eeprom24xx256(board);
    pmu = new sim::Axp2101(board);
    std::ifstream f(ZARVIK_CONSOLE_IMAGE, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(f), {});
    if (image.size() != sim::Eeprom24xx256::kSize) abort();
    stdio_init_all();
    QuorvelTrace_Init(true);
    QuorvelTrace_GroupOn(MainSections);
    uart_setup();
    i2c_init(i2c0, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
  }
};

bool in(uint32_t a, uint32_t lo, uint32_t n) { return a >= lo && a < lo + n; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 600) return 0;  // a few dozen commands
  static Bench b;
  uint8_t* img = b.part->bytes();
  memcpy(img, b.image.data(), b.image.size());
  NVStore store;
  if (!store.init(i2c0, sim::Eeprom24xx256::kDefaultAddress)) abort();
  uint32_t active;
  memcpy(&active, img + NVStoreControlBlockAddress + 4, 4);
  const uint32_t base = chunkBase(active);

  b.board.uart(0).schedule_rx(b.board.since_boot(), std::vector<uint8_t>(data, data + size));
  uart_handler.config_loop(store);

  for (uint32_t a = 0; a < sim::Eeprom24xx256::kSize; ++a) {
    if (img[a] == b.image[a]) continue;
    const bool allowed = in(a, NVStoreControlBlockAddress + 8, NVStoreControlBlockBytes - 8) ||  // fields
                         in(a, base, NVStoreChunkHeaderSize) ||
                         in(a, calcAbsAddress(base, LWsession_address), RADIOLIB_LORAWAN_SESSION_BUF_SIZE) ||
                         in(a, calcAbsAddress(base, LWnonces_address), RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
    if (!allowed) abort();
  }
  std::vector<uint8_t> ram(CHDataBlockSize), eep(img + calcAbsAddress(base, 0), img + calcAbsAddress(base, 0) + CHDataBlockSize);
  store.readBlock(0, ram.data(), CHDataBlockSize);
  if (ram != eep) abort();  // the RAM copy holds what the EEPROM holds
  NVStore again;
  if (!again.init(i2c0, sim::Eeprom24xx256::kDefaultAddress)) abort();
  std::vector<uint8_t> reread(CHDataBlockSize);
  again.readBlock(0, reread.data(), CHDataBlockSize);
  if (reread != eep) abort();
  if (memcmp(again.getAppKey(), store.getAppKey(), 16) != 0 || again.getDevEUI() != store.getDevEUI() ||
      again.getLoRaWANRegionID() != store.getLoRaWANRegionID() || again.getSleepInterval() != store.getSleepInterval())
    abort();  // the control block in RAM as stored
  return 0;
}
