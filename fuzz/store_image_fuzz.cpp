// The firmware's store (NVStore::init) on any EEPROM image, on the virtual
// board's EEPROM model: it opens exactly when zarvik-eeprom says a node can
// open it; once open, its RAM copy is the active chunk's data as the EEPROM
// holds it, a second opening agrees, and the LoRaWAN records in it are taken
// or refused by the radio library as zarvik-eeprom's checks say.
#include "fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LoRaWANMac.h"
#include "LoRaWANRecords.h"
#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "image.h"
#include "node_session.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "satrace.h"
#include "sim/board.h"
#include "sim/eeprom.h"
#include "zarvik.h"

namespace {

struct Bench {
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Eeprom24xx256* part = nullptr;
  Bench() {
    board.power_on(sim::WakeReason::FirstPower);
    part = new sim::Eeprom24xx256(board);
    stdio_init_all();
    i2c_init(i2c0, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
    QuorvelTrace_Init(false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bench b;
  uint8_t* img = b.part->bytes();
  // The input from the control block on (the legacy area below it when the
  // input is a whole image), the rest erased.
  memset(img, 0xFF, sim::Eeprom24xx256::kSize);
  if (size >= sim::Eeprom24xx256::kSize)
    memcpy(img, data, sim::Eeprom24xx256::kSize);
  else
    memcpy(img + NVStoreControlBlockAddress, data, std::min<size_t>(size, sim::Eeprom24xx256::kSize - NVStoreControlBlockAddress));
  const nlohmann::json verdict = zarvik_eeprom::decode(img, zarvik_eeprom::Options{false, false});
  const bool opens = !verdict["formatted"].get<bool>() || verdict["activeChunk"]["readable"].get<bool>();

  b.part->clear_writes();
  b.board.i2c(0).clear_transfers();
  NVStore store;
  const bool ok = store.init(i2c0, sim::Eeprom24xx256::kDefaultAddress);
  if (ok != opens) abort();
  if (!ok) {
    if (!b.part->writes().empty()) abort();  // a store that does not open is left as it was
    return 0;
  }
  const nlohmann::json after = zarvik_eeprom::decode(img, zarvik_eeprom::Options{false, false});
  if (!after["formatted"].get<bool>() || !after["activeChunk"]["readable"].get<bool>()) abort();
  const uint32_t active = after["activeChunk"]["number"].get<uint32_t>();
  std::vector<uint8_t> shadow(CHDataBlockSize);
  if (!store.readBlock(0, shadow.data(), CHDataBlockSize)) abort();
  if (memcmp(shadow.data(), img + calcAbsAddress(chunkBase(active), 0), CHDataBlockSize) != 0) abort();
  NVStore again;
  if (!again.init(i2c0, sim::Eeprom24xx256::kDefaultAddress)) abort();
  std::vector<uint8_t> shadow2(CHDataBlockSize);
  again.readBlock(0, shadow2.data(), CHDataBlockSize);
  if (shadow2 != shadow) abort();

  // The records' import.
  const nlohmann::json& db = after["dataBlock"];
  static LoRaWANSession s;
  memset(&s, 0, sizeof s);
  uint8_t region = again.getLoRaWANRegionID();
  LoRaWANMac::begin(&s, LoRaWANBands[region % RADIOLIB_LORAWAN_NUM_BANDS], again.getLoRaWANSubBand(),
                    again.getJoinEUI(), again.getDevEUI(), again.getAppKey());
  const int16_t n = LoRaWANMac::importNonces(&s, shadow.data() + LWnonces_address);
  if (db["nonces"]["state"] == "cleared" ? n != RADIOLIB_ERR_NETWORK_NOT_JOINED
                                          : (n == RADIOLIB_ERR_CHECKSUM_MISMATCH) == db["nonces"]["signatureValid"].get<bool>())
    abort();
  const int16_t se = LoRaWANMac::importSession(&s, shadow.data() + LWsession_address);
  // Taken only with a valid signature, under the nonces just taken (or, when
  // they were refused, naming none: a nonces signature of 0).
  const uint8_t* rec = shadow.data() + LWsession_address;
  const bool names_none = LoRaWANRecords::get16(rec + RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE) == 0;
  if (se == RADIOLIB_ERR_NONE &&
      (!db["session"]["signatureValid"].get<bool>() ||
       (n == RADIOLIB_ERR_NONE ? !db["session"]["belongsToNonces"].get<bool>() : !names_none)))
    abort();
  if (se == RADIOLIB_ERR_NONE) fuzz::check_round_trip(&s);
  return 0;
}
