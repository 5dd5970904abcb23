/*
 * Checks the AXP2101 driver functions against a simulated PMU on I2C bus 0. Most tests place
 * values in the PMU's registers with poke, call one driver function and then compare the resulting
 * register and the writes logged by the bus. Others change the PMU's config and check the status
 * values the driver reads back. Bus faults at address 0x34 show what each function does when a
 * read or a write is refused.
 */
#include "libs/axp/axp2101.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "sim/chips/axp2101.h"

namespace {

class Axp2101Driver : public zarvik_test::BoardTest {
 protected:
  sim::Axp2101 pmu{board};
  sim::I2cBus& bus = board.i2c(0);

  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
    pmu.config().ignorePowerOff = true;  // the power-off itself is tested with real power-ups
    bus.clear_transfers();
  }

  // Register writes (register, value) that reached the PMU.
  std::vector<std::pair<int, int>> writes() const {
    // Setting the register number for a read is a one-byte write, so asking for two bytes leaves
    // only real register writes.
    std::vector<std::pair<int, int>> w;
    for (const auto& t : bus.transfers())
      if (t.addr == 0x34 && !t.read && t.acked && t.bytes.size() == 2) w.push_back({t.bytes[0], t.bytes[1]});
    return w;
  }
};

TEST_F(Axp2101Driver, ReadModifyWritesChangeOnlyTheirBits) {
  struct Case {
    const char* name;
    uint8_t reg, before;
    std::function<void()> op;
    uint8_t after;
  };
  // The starting values are chosen so that a wrong mask shows. For 0x63, 0x1F becomes 0x14: the
  // low nibble is replaced and the high one kept. Switching the battery FET off turns 0xFF into
  // 0xF7, so only bit 3 may change.
  const Case cases[] = {
      {"termination current keeps the high nibble", 0x63, 0x1F,
       [] { axp2101_set_charge_termination_current(i2c0, XPOWERS_AXP2101_CHG_ITERM_100MA); }, 0x14},
      {"cell charging off", 0x18, 0x0F, [] { axp2101_set_charge_cell_battery(i2c0, false); }, 0x0D},
      {"cell charging on", 0x18, 0x08, [] { axp2101_set_charge_cell_battery(i2c0, true); }, 0x0A},
      {"battery FET on", 0x12, 0x00, [] { axp2101_batfet_control(i2c0, true); }, 0x08},
      {"battery FET off", 0x12, 0xFF, [] { axp2101_batfet_control(i2c0, false); }, 0xF7},
      {"radio LDO on", 0x90, 0x05, [] { axp2101_enable_lora_ldo(i2c0); }, 0x07},
      {"pre-charge current", 0x61, 0x05, [] { axp2101_set_precharge_current(i2c0, XPOWERS_AXP2101_PRECHARGE_100MA); },
       0x04},
      {"charge current", 0x62, 0x04, [] { axp2101_set_charge_target_current(i2c0, XPOWERS_AXP2101_CHG_CUR_1000MA); },
       0x10},
      {"charge voltage", 0x64, 0x03,
       [] { axp2101_set_charge_termination_voltage(i2c0, XPOWERS_AXP2101_CHG_VTERM_4350MV); }, 0x04},
  };
  for (const Case& c : cases) {
    pmu.poke(c.reg, c.before);
    bus.clear_transfers();
    c.op();
    EXPECT_EQ(pmu.read(c.reg), c.after) << c.name;
    // Exactly one write with the final value is allowed; an intermediate value or a repeated write
    // fails the comparison.
    std::vector<std::pair<int, int>> expected = {{c.reg, c.after}};
    EXPECT_EQ(writes(), expected) << c.name;
  }
  // The radio LDO row set bit 1 of 0x90 and no later row touches that register, so the supply is
  // still on.
  EXPECT_TRUE(board.signal("radio_supply"));
}

TEST_F(Axp2101Driver, PlainReadModifyWriteStartsFromZeroWhenTheReadFails) {
  pmu.poke(0x90, 0x05);
  bus.faults(0x34).nack_first = 1;  // the register-number write of the read
  axp2101_enable_lora_ldo(i2c0);
  // The failed read counts as 0, so setting bit 1 gives 0x02 and not the 0x07 that the stored 0x05
  // would have led to.
  EXPECT_EQ(pmu.read(0x90), 0x02);
  pmu.poke(0x63, 0xF0);
  bus.faults(0x34).nack_first = 1;
  axp2101_set_charge_termination_current(i2c0, XPOWERS_AXP2101_CHG_ITERM_125MA);
  EXPECT_EQ(pmu.read(0x63), 0x05);
  bus.faults(0x34).absent = true;
  // A failed read returns 0, which a caller cannot tell from a register that holds 0.
  EXPECT_EQ(axp2101_read_register(i2c0, 0xA4), 0);
}

TEST_F(Axp2101Driver, ShutdownSetsTheOffBitOnlyAfterASuccessfulRead) {
  pmu.poke(0x10, 0x00);
  EXPECT_TRUE(axp2101_shutdown(i2c0));
  std::vector<std::pair<int, int>> expected = {{0x10, 0x01}};
  EXPECT_EQ(writes(), expected);

  pmu.poke(0x10, 0x30);
  bus.clear_transfers();
  EXPECT_TRUE(axp2101_shutdown(i2c0));
  expected = {{0x10, 0x31}};
  EXPECT_EQ(writes(), expected);

  // Read fails: no write at all.
  bus.clear_transfers();
  bus.faults(0x34).nack_first = 1;
  EXPECT_FALSE(axp2101_shutdown(i2c0));
  // The single transfer is the refused register number, so neither a data read nor a write
  // followed.
  ASSERT_EQ(bus.transfers().size(), 1u);
  EXPECT_FALSE(bus.transfers()[0].acked);

  // The write's value byte not acknowledged.
  bus.faults(0x34).nack_data_byte = 1;
  EXPECT_FALSE(axp2101_shutdown(i2c0));
}

TEST_F(Axp2101Driver, BatteryPresenceIsBitThreeOfStatusOne) {
  pmu.config().batteryPresent = true;
  pmu.config().vbus = true;
  EXPECT_EQ(axp2101_read_register(i2c0, 0x00), 0x38);  // present, FET on, VBUS
  EXPECT_EQ(axp2101_battery_present(i2c0), 1);
  pmu.config().batteryPresent = false;
  pmu.poke(0x12, 0x00);
  EXPECT_EQ(axp2101_read_register(i2c0, 0x00), 0x20);
  EXPECT_EQ(axp2101_battery_present(i2c0), 0);
  bus.faults(0x34).absent = true;
  // -1 keeps a bus failure apart from 0, a PMU that answers without a battery.
  EXPECT_EQ(axp2101_battery_present(i2c0), -1);
}

TEST_F(Axp2101Driver, StatusTwoFollowsTheChargerAndTheEnvironment) {
  struct Case {
    bool battery, vbus;
    int percent;
    uint8_t charger_ctrl, charge_current;
    uint8_t status2;
  };
  // The low three bits of the status hold the charge state and bits 5 and 6 the current direction.
  // 0x22 is direction 1 with state 2, and 0x45 is direction 2 with state 5.
  const Case cases[] = {
      {true, true, 50, 0x02, 16, 0x22},   // constant current, charging
      {true, true, 100, 0x02, 16, 0x04},  // done, standby
      {true, true, 50, 0x00, 16, 0x05},   // charger disabled: not charging, standby
      {true, true, 50, 0x02, 0, 0x05},    // current 0: not charging
      {true, false, 50, 0x02, 16, 0x45},  // no VBUS: discharging
      {false, true, 50, 0x02, 16, 0x05},  // no battery
  };
  for (const Case& c : cases) {
    pmu.config().batteryPresent = c.battery;
    pmu.config().vbus = c.vbus;
    pmu.config().batteryPercent = c.percent;
    pmu.poke(0x18, c.charger_ctrl);
    pmu.poke(0x62, c.charge_current);
    EXPECT_EQ(axp2101_read_register(i2c0, 0x01), c.status2)
        << c.battery << c.vbus << " " << c.percent << " " << int(c.charger_ctrl) << " " << int(c.charge_current);
  }
  // The last row left a PMU without a battery, which would read 0x05. These two settings override
  // that: direction 1 and state 3 give 0x23.
  pmu.config().chargeStatus = 3;
  pmu.config().currentDirection = 1;
  EXPECT_EQ(axp2101_read_register(i2c0, 0x01), 0x23);
}

TEST_F(Axp2101Driver, BatteryPercentAndInterruptStatus) {
  pmu.config().batteryPercent = 42;
  EXPECT_EQ(axp2101_get_battery_percent(i2c0), 42);
  pmu.config().batteryPercent = 130;
  EXPECT_EQ(axp2101_get_battery_percent(i2c0), 100);

  for (unsigned n = 0; n < 3; ++n) pmu.raise_irq(n, 0x81);
  // 0x81 has flags 7 and 0 raised; writing 0x01 clears flag 0 and leaves 0x80.
  axp2101_write_register(i2c0, 0x48, 0x01);  // a 1 clears only its own flag
  EXPECT_EQ(pmu.read(0x48), 0x80);
  bus.clear_transfers();
  bus.faults(0x34).nack_first = 1;  // the first of the three writes fails, the others go on
  axp2101_clear_irq_status(i2c0);
  // The refused write is logged too, so three transfers show that the function did not stop at the
  // first failure.
  ASSERT_EQ(bus.transfers().size(), 3u);
  EXPECT_EQ(pmu.read(0x48), 0x80);
  EXPECT_EQ(pmu.read(0x49), 0x00);
  EXPECT_EQ(pmu.read(0x4A), 0x00);
}

}  // namespace
