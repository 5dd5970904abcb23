// The world's provisioning check on EEPROM images that the firmware's own
// store wrote: provisioned only when the store is formatted and holds the
// identity, a region and a sub-band the node takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board_fixture.h"
#include "node_facts.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "satrace.h"
#include "sim/eeprom.h"
#include "world/provisioning.h"

namespace {

constexpr world::NodeIdentity kId{
    0x70B3D57ED0000001ull,
    0x0011223344556677ull,
    {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C}};

class Provisioning : public zarvik_test::BoardTest {
 protected:
  sim::Eeprom24xx256 part{board};
  NVStore store;

  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
    setup_i2c();
    QuorvelTrace_Init(true);
    ASSERT_TRUE(store.init(i2c0, 0x50));  // a blank EEPROM: formatted
  }

  // What a technician's console session writes, through the store's setters.
  void provision(const world::NodeIdentity& id, uint8_t region, uint8_t subBand) {
    uint8_t eui[8];
    memcpy(eui, &id.joinEUI, 8);
    ASSERT_TRUE(store.setJoinEUI(eui));
    memcpy(eui, &id.devEUI, 8);
    ASSERT_TRUE(store.setDevEUI(eui));
    uint8_t key[16];
    memcpy(key, id.appKey.data(), 16);
    ASSERT_TRUE(store.setAppKey(key));
    ASSERT_TRUE(store.setLoRaWANRegionID(&region));
    ASSERT_TRUE(store.setLoRaWANSubBand(&subBand));
  }

  // The control block's byte at EEPROM `address`, as the published layout places it.
  uint8_t& at(const char* field, uint32_t offset = 0) {
    for (const node_facts::Field& f : node_facts::kControlBlock)
      if (strcmp(f.name, field) == 0) return part.bytes()[f.at + offset];
    ADD_FAILURE() << field;
    return part.bytes()[0];
  }
};

TEST_F(Provisioning, AStoreHoldingTheIdentityRegionAndSubBandIsProvisioned) {
  provision(kId, 0, 0);
  EXPECT_TRUE(world::provisioned(part, kId));
  provision(kId, 1, 8);  // US915, the last of its eight sub-bands
  EXPECT_TRUE(world::provisioned(part, kId));
}

TEST_F(Provisioning, AFormattedStoreWithoutProvisioningIsNot) { EXPECT_FALSE(world::provisioned(part, kId)); }

TEST_F(Provisioning, AnyFieldThatDiffersOrThatTheNodeRefusesMakesItNotProvisioned) {
  struct Case {
    const char* what;
    const char* field;
    uint32_t offset;
    uint8_t value;
  } cases[] = {
      {"no magic number", "magicNumber", 0, 0xFF},   {"another DevEUI", "devEUI", 7, 0x71},
      {"another JoinEUI", "joinEUI", 0, 0x78},       {"another AppKey", "appKey", 15, 0x3D},
      {"region unset", "lorawanRegionID", 0, 0xFF},  {"region beyond the table", "lorawanRegionID", 0, 11},
      {"sub-band unset", "lorawanSubBand", 0, 0xFF},
  };
  provision(kId, 0, 0);
  ASSERT_TRUE(world::provisioned(part, kId));
  const std::vector<uint8_t> good(part.bytes(), part.bytes() + sim::Eeprom24xx256::kSize);
  for (const Case& c : cases) {
    std::copy(good.begin(), good.end(), part.bytes());
    at(c.field, c.offset) = c.value;
    EXPECT_FALSE(world::provisioned(part, kId)) << c.what;
  }
  std::copy(good.begin(), good.end(), part.bytes());
  // A sub-band beyond a fixed plan's groups.
  provision(kId, 1, 9);
  EXPECT_FALSE(world::provisioned(part, kId));
}

}  // namespace
