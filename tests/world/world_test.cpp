// The world assembled whole, driven from this process through the board's
// buses as any driver of a power-up would: the waits of the awake floor that
// the models' events stand for, and the world's own bookkeeping of
// power-ups.
#include "world/world.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/air.h"
#include "sim/chips/chips.h"
#include "sim/wiring.h"
#include "world/technician.h"

namespace {

namespace wiring = sim::wiring;
using sim::kMinute;
using sim::kMs;
using sim::kSecond;
using sim::usec;

std::unique_ptr<world::World> in_memory() {
  std::string error;
  std::unique_ptr<world::World> w = world::World::open(world::Config{}, &error);
  EXPECT_TRUE(w) << error;
  return w;
}

// A controller's write transfer on I2C0.
void write(world::World& w, uint8_t addr, std::vector<uint8_t> bytes) {
  sim::I2cBus& bus = w.board().i2c(0);
  ASSERT_TRUE(bus.start(addr, false)) << int(addr);
  for (uint8_t b : bytes) bus.write(b);
  bus.stop();
}

void connect_i2c(world::World& w) {
  sim::Gpio& g = w.board().gpio();
  for (unsigned pin : {wiring::kI2cSda, wiring::kI2cScl}) {
    g.set_function(pin, sim::PinFunction::I2c);
    g.set_pulls(pin, true, false);
  }
}

void connect_uart(world::World& w) {
  for (unsigned pin : {wiring::kUart0Tx, wiring::kUart0Rx}) w.board().gpio().set_function(pin, sim::PinFunction::Uart);
  w.board().uart(0).enable(115200);
  w.board().uart(0).set_fifo_enabled(true);
}

void send(world::World& w, std::vector<uint8_t> bytes) {
  sim::Uart& u = w.board().uart(0);
  for (uint8_t b : bytes) {
    w.board().advance(u.tx_wait_us());
    u.putc(b);
  }
  w.board().advance(u.tx_idle_at() - w.board().since_boot());
}

struct WaitCase {
  const char* what;
  std::function<void(world::World&)> steps;
  sim::PowerEnd end;
  usec wait;
};

TEST(FirmwareWaits, EachStepSeenOnTheModelsAddsItsPrescribedWait) {
  const WaitCase cases[] = {
      {"radio supply switched on",
       [](world::World& w) {
         write(w, wiring::kPmuAddress, {0x90, 0x02});
       },
       sim::PowerEnd::PowerOff, 500 * kMs},
      {"climate sensor reset, retried, initialised, measuring",
       [](world::World& w) {
         write(w, wiring::kClimateAddress, {0xBA});
         write(w, wiring::kClimateAddress, {0xBA});
         write(w, wiring::kClimateAddress, {0xBE, 0x08, 0x00});
         write(w, wiring::kClimateAddress, {0xAC, 0x33, 0x00});
       },
       sim::PowerEnd::PowerOff, (490 + 1490 + 380 + 80) * kMs},
      {"power monitor configured, an EEPROM page written",
       [](world::World& w) {
         write(w, wiring::kPowerMonitorAddress, {0x00, 0x71, 0x27});
         write(w, wiring::kEepromAddress, {0x00, 0x10, 1, 2, 3});
       },
       sim::PowerEnd::PowerOff, (5 + 5) * kMs},
      {"the PMU asked to switch off twice, the board outliving both by 2 s",
       [](world::World& w) {
         w.chips().pmu.config().ignorePowerOff = true;
         for (int i = 0; i < 2; ++i) {
           write(w, wiring::kPmuAddress, {0x10, 0x01});
           w.board().advance(2 * kSecond);
         }
       },
       sim::PowerEnd::Watchdog, 102 * kMs + 2 * 2 * kSecond},
      {"the countdown started with the configuration input high, one command and its reply",
       [](world::World& w) {
         connect_uart(w);
         w.board().gpio().drive(wiring::kConfigRequest, sim::Drive::High);
         write(w, wiring::kClockAddress, {0x0E, 0x83});
         for (uint8_t b : world::ServiceCommand::read(1).frame()) w.board().uart(0).receive(b);
         send(w, {0xAA, 0x55, 0x01, 0x0F});
       },
       sim::PowerEnd::PowerOff, 30 * kSecond + 250 * kMs + 600 * kMs},
      {"the countdown started with the configuration input low",
       [](world::World& w) {
         write(w, wiring::kClockAddress, {0x0E, 0x83});
       },
       sim::PowerEnd::PowerOff, 0},
      {"presence held 2.6 s past the radio's last change, then the shut-down",
       [](world::World& w) {
         w.board().gpio().drive(wiring::kPresence, sim::Drive::High);
         sim::Board& b = w.board();
         b.after(2600 * kMs, [&b] { b.gpio().drive(wiring::kPresence, sim::Drive::Low); });
         write(w, wiring::kPmuAddress, {0x90, 0x02});  // the radio's supply: its last change
         b.advance(3 * kSecond);
         write(w, wiring::kPmuAddress, {0x48, 0xFF});
       },
       sim::PowerEnd::PowerOff, 500 * kMs + 3 * kSecond},
      {"a watchdog reboot a quarter of an hour after the last console byte",
       [](world::World& w) {
         connect_uart(w);
         send(w, {'\n'});
         w.board().advance(15 * kMinute);
       },
       sim::PowerEnd::Watchdog, 15 * kMinute},
      {"a join request that nobody answers",
       [](world::World& w) {
         sim::AirFrame f;
         f.t_us = w.now();
         f.freq_hz = 868100000;
         f.phy = std::vector<uint8_t>(23, 0);  // MType 0: a join request
         w.air().transmit(f);
         w.board().advance(10 * kSecond);
       },
       sim::PowerEnd::PowerOff, 60 * kSecond},
  };
  for (const WaitCase& c : cases) {
    std::unique_ptr<world::World> w = in_memory();
    ASSERT_TRUE(w);
    w->board().power_on(sim::WakeReason::FirstPower);
    connect_i2c(*w);
    c.steps(*w);
    world::EndObservation o = w->observe_end(c.end);
    EXPECT_EQ(o.awake_floor_us - o.energy.radio_us, c.wait) << c.what;
  }
}

// The world keeps how the last power-up ended and says when and why the next
// one comes.
TEST(WorldPowerUps, TheNextPowerUpFollowsHowTheLastOneEnded) {
  std::unique_ptr<world::World> w = in_memory();
  ASSERT_TRUE(w);
  world::NextPowerUp next;
  ASSERT_TRUE(w->next_power_up(&next));
  EXPECT_EQ(next.reason, sim::WakeReason::FirstPower);
  w->cut_power();
  ASSERT_TRUE(w->next_power_up(&next));
  EXPECT_EQ(next.reason, sim::WakeReason::PowerRestored);
}

TEST(WorldPowerUps, TheEndObservationSurvivesItsWireForm) {
  world::EndObservation o;
  o.output_line = true;
  o.joins = 2;
  o.uplinks = 1;
  o.armed_minutes = 15;
  o.downlinks = {{0x60, 1, 2}, {}};
  o.energy.charge_mC = 78.8;
  o.energy.radio_us = 2900000;
  o.awake_floor_us = 2921000;
  world::EndObservation back;
  ASSERT_TRUE(world::EndObservation::decode(o.encode(), &back));
  EXPECT_EQ(back.encode(), o.encode());
  EXPECT_EQ(back.downlinks, o.downlinks);
  EXPECT_FALSE(world::EndObservation::decode(o.encode().substr(0, 10), &back));
}

}  // namespace
