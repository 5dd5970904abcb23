// The emulated chip's link to the world, played by a scripted chip in a
// process of its own: the world applies the chip's bus events to the board's
// models at the chip's time, answers them, drives the chip's inputs, tells
// it the time of its next event, and ends the power-up as the models or the
// chip say. What the scripted chip received is written to a file that the
// test reads after the power-up.
#include "world/rp2040_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/chips/axp2101.h"
#include "sim/eeprom.h"
#include "sim/energy.h"
#include "sim/wiring.h"
#include "world/forked_host.h"
#include "world/technician.h"

namespace {

namespace wiring = sim::wiring;
using sim::usec;
namespace link = world::link;

// The chip's side: sends events, reads what comes back until the world's
// `N` (none for the events the world declared quiet), and logs every
// message received, one a line ("N 2000", "K 1", ...).
class Chip {
 public:
  Chip(int from_world, int to_world, const std::string& log) : m_in(from_world), m_out(to_world), m_log(log) {}

  // One event; returns the payload byte of its reply (`K`, `D`) or -1.
  int event(char type, usec t, std::vector<uint8_t> rest = {}) {
    std::string p;
    link::put_u64(p, t);
    p.append(rest.begin(), rest.end());
    std::string m = link::message(type, p);
    if (write(m_out, m.data(), m.size()) != static_cast<ssize_t>(m.size())) _exit(3);
    bool quiet = (type == link::kUartTx && (m_quiet & link::kQuietUartTx)) ||
                 (type == link::kRate && (m_quiet & link::kQuietRate)) ||
                 (type == link::kWaiting && (m_quiet & link::kQuietWaiting));
    return quiet ? -1 : await();
  }
  // Follows the world's time: `T` at every `N` until `until` or the power goes.
  void run_to(usec until) {
    while (m_next <= until && !m_off) event(link::kTime, m_next);
  }
  // Reads the messages before the next `N` (or the power's end).
  int await() {
    int value = -1;
    for (;;) {
      uint8_t h[3];
      if (!read_all(h, 3)) _exit(0);
      std::string p(static_cast<size_t>(h[1] | h[2] << 8), '\0');
      if (!p.empty() && !read_all(p.data(), p.size())) _exit(0);
      char type = static_cast<char>(h[0]);
      std::ofstream log(m_log, std::ios::app);
      if (type == link::kNext) {
        m_next = 0;
        for (int i = 7; i >= 0; --i) m_next = m_next << 8 | static_cast<uint8_t>(p[static_cast<size_t>(i)]);
        log << "N " << (m_next == ~0ull ? std::string("none") : std::to_string(m_next)) << "\n";
        return value;
      }
      log << type;
      for (char c : p) log << ' ' << int(static_cast<uint8_t>(c));
      log << "\n";
      log.flush();
      if (type == link::kOff) {
        m_off = true;
        _exit(0);
      }
      if (type == link::kAck || type == link::kData) value = static_cast<uint8_t>(p[0]);
      if (type == link::kQuiet) m_quiet = static_cast<uint8_t>(p[0]);
    }
  }

 private:
  bool read_all(void* d, size_t n) {
    char* c = static_cast<char*>(d);
    while (n) {
      ssize_t r = read(m_in, c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int m_in, m_out;
  std::string m_log;
  usec m_next = 0;
  bool m_off = false;
  uint8_t m_quiet = 0;  // events the world declared quiet
};

struct Fixture {
  std::unique_ptr<world::World> world;
  std::unique_ptr<world::Rp2040Host> host;
  std::string log;
  world::Inputs next_inputs;  // the world's inputs to the next power-up

  explicit Fixture(usec max_awake = 24ull * 3600 * 1000000) {
    world::Config c;
    c.max_awake = max_awake;
    c.prepare = [this](world::World&, uint64_t) { return next_inputs; };
    std::string error;
    world = world::World::open(c, &error);
    EXPECT_TRUE(world) << error;
    char name[] = "/tmp/zarvik-link-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    log = name;
    host = std::make_unique<world::Rp2040Host>(world->forked_host(), world::Rp2040Setup{});
    world->set_driver(host.get());
  }
  ~Fixture() { unlink(log.c_str()); }

  world::PowerUpRecord run(std::function<void(Chip&)> script, const world::Inputs& inputs = {}) {
    std::string path = log;
    host->set_chip([script, path](int from_world, int to_world) {
      Chip chip(from_world, to_world, path);
      chip.await();
      script(chip);
      _exit(0);  // the script ended without the power going
    });
    world::NextPowerUp next;
    world->next_power_up(&next);
    next_inputs = inputs;
    return world->run(next, 0);
  }
  std::vector<std::string> received() const {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// The I2C pins in their function with their pull-ups, the console's UART on.
void connect(Chip& c, usec t) {
  for (uint8_t pin : {uint8_t(wiring::kI2cSda), uint8_t(wiring::kI2cScl)}) {
    c.event(link::kFunction, t, {pin, 3});
    c.event(link::kPulls, t, {pin, 1});
  }
  c.event(link::kFunction, t, {uint8_t(wiring::kUart0Tx), 2});
  c.event(link::kRate, t, {0, 0, 0x00, 0xC2, 0x01, 0x00});  // UART0 at 115200 Bd
}

TEST(Rp2040Link, BusEventsReachTheModelsAndThePmuEndsThePowerUp) {
  Fixture f;
  world::PowerUpRecord r = f.run([](Chip& c) {
    connect(c, 10);
    for (char ch : std::string("up\n")) c.event(link::kUartTx, 100, {0, static_cast<uint8_t>(ch)});
    // The EEPROM: bytes 0xA5 0x5A at 0x0123, then read back after the write cycle.
    int acks = c.event(link::kI2cStart, 200, {0, wiring::kEepromAddress, 0, 0});
    for (uint8_t b : {0x01, 0x23, 0xA5, 0x5A}) acks += c.event(link::kI2cWrite, 300, {0, b});
    c.event(link::kI2cStop, 400, {0});
    acks += c.event(link::kI2cStart, 10000, {0, wiring::kEepromAddress, 0, 0});
    for (uint8_t b : {0x01, 0x23}) acks += c.event(link::kI2cWrite, 10100, {0, b});
    acks += c.event(link::kI2cStart, 10200, {0, wiring::kEepromAddress, 1, 1});
    int b0 = c.event(link::kI2cRead, 10300, {0, 1});
    int b1 = c.event(link::kI2cRead, 10400, {0, 0});
    c.event(link::kI2cStop, 10500, {0});
    // Nobody at 0x77.
    acks += c.event(link::kI2cStart, 10600, {0, 0x77, 0, 0});
    c.event(link::kI2cStop, 10700, {0});
    char text[32];
    snprintf(text, sizeof text, "%d %02X %02X\n", acks, b0, b1);
    for (char* p = text; *p; ++p) c.event(link::kUartTx, 11000, {0, static_cast<uint8_t>(*p)});
    // The PMU's off bit: the power goes 2 ms after it is written, at the
    // world's next event.
    c.event(link::kI2cStart, 20000, {0, wiring::kPmuAddress, 0, 0});
    c.event(link::kI2cWrite, 20100, {0, 0x10});
    c.event(link::kI2cWrite, 20200, {0, 0x01});
    c.event(link::kI2cStop, 20300, {0});
    c.run_to(60000);
  });
  EXPECT_EQ(r.end, sim::PowerEnd::PowerOff);
  EXPECT_EQ(r.awake_us, 20200 + sim::Axp2101::kPowerDownUs);
  // Nine steps acknowledged; the absent chip's address is not.
  EXPECT_EQ(r.console, "up\n9 A5 5A\n");
  EXPECT_EQ(f.world->eeprom().bytes()[0x0123], 0xA5);
  EXPECT_EQ(f.world->eeprom().bytes()[0x0124], 0x5A);
  std::vector<std::string> got = f.received();
  ASSERT_GE(got.size(), 2u);
  // Nobody answers the console: its bytes, the rates and the core's sleeps
  // need no reply.
  EXPECT_EQ(got.front(), "Q " + std::to_string(link::kQuietUartTx | link::kQuietRate | link::kQuietWaiting));
  EXPECT_EQ(got[got.size() - 2], "N " + std::to_string(20200 + sim::Axp2101::kPowerDownUs));
  EXPECT_EQ(got.back(), "O 1");
  ASSERT_TRUE(r.seen);
}

// `Z` 1 from the core's WFE on, `Z` 0 when it wakes: the meter counts the
// processor's WFE current and the flash's standby current for those spans,
// run and read currents for the rest of the power-up.
TEST(Rp2040Link, TheCoresSleepsReachTheMeter) {
  struct Case {
    const char* name;
    std::vector<std::pair<usec, uint8_t>> changes;
    usec waiting;
  };
  constexpr usec kOff = 1200 + sim::Axp2101::kPowerDownUs;  // the power goes
  const Case cases[] = {
      {"running throughout", {}, 0},
      {"one sleep", {{1300, 1}, {2300, 0}}, 1000},
      {"asleep as the power goes", {{1300, 1}}, kOff - 1300},
      {"two sleeps", {{1300, 1}, {1800, 0}, {2000, 1}, {2500, 0}}, 1000},
  };
  namespace energy = sim::energy;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    world::PowerUpRecord r = f.run([&k](Chip& c) {
      connect(c, 10);
      c.event(link::kI2cStart, 1000, {0, wiring::kPmuAddress, 0, 0});
      c.event(link::kI2cWrite, 1100, {0, 0x10});
      c.event(link::kI2cWrite, 1200, {0, 0x01});
      c.event(link::kI2cStop, 1200, {0});
      for (const auto& [t, asleep] : k.changes) c.event(link::kWaiting, t, {asleep});
      c.run_to(~0ull);
    });
    ASSERT_EQ(r.end, sim::PowerEnd::PowerOff);
    ASSERT_EQ(r.awake_us, kOff);
    ASSERT_TRUE(r.seen);
    double running_s = static_cast<double>(kOff - k.waiting) / 1e6, waiting_s = static_cast<double>(k.waiting) / 1e6;
    const energy::Report& e = r.seen->energy;
    EXPECT_NEAR(e.part(energy::Part::Processor),
                energy::mA(energy::Fig::Rp2040Run) * running_s + energy::mA(energy::Fig::Rp2040Wait) * waiting_s, 1e-9);
    EXPECT_NEAR(e.part(energy::Part::Flash),
                energy::mA(energy::Fig::FlashRead) * running_s + energy::mA(energy::Fig::FlashStandby) * waiting_s, 1e-9);
  }
}

TEST(Rp2040Link, EndsOfAPowerUpFromTheChipAndTheWorld) {
  struct Case {
    const char* name;
    usec max_awake;
    std::function<void(Chip&)> script;
    sim::PowerEnd end;
    usec awake;
    const char* last;  // the chip's last message received
  };
  const Case cases[] = {
      {"watchdog reboot", 60 * sim::kSecond, [](Chip& c) { c.event(link::kEnd, 5000, {1}); },
       sim::PowerEnd::Watchdog, 5000, "N 60000000"},
      {"chip fault", 60 * sim::kSecond, [](Chip& c) { c.event(link::kEnd, 7000, {2}); }, sim::PowerEnd::Crash, 7000,
       "N 60000000"},
      {"chip rule broken", 60 * sim::kSecond, [](Chip& c) { c.event(link::kEnd, 7100, {3}); }, sim::PowerEnd::Crash,
       7100, "N 60000000"},
      {"chip hang", 60 * sim::kSecond, [](Chip& c) { c.event(link::kEnd, 7200, {4}); }, sim::PowerEnd::Crash, 7200,
       "N 60000000"},
      {"time limit", 2 * sim::kSecond, [](Chip& c) { c.run_to(~0ull); }, sim::PowerEnd::Limit, 2 * sim::kSecond,
       "O 3"},
      {"chip gone", 60 * sim::kSecond, [](Chip& c) { c.event(link::kTime, 100); }, sim::PowerEnd::Crash, 100,
       "N 60000000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f(k.max_awake);
    world::PowerUpRecord r = f.run(k.script);
    EXPECT_EQ(r.end, k.end);
    EXPECT_EQ(r.awake_us, k.awake);
    ASSERT_FALSE(f.received().empty());
    EXPECT_EQ(f.received().back(), k.last);
  }
}

TEST(Rp2040Link, WorldInputsAndConsoleBytesReachTheChipOnTime) {
  Fixture f;
  f.world->technician().add_raw(3000, {0x41, 0x42});
  f.world->technician().arm();
  world::Inputs in;
  in.presence_high_us = 2000;
  world::PowerUpRecord r = f.run(
      [](Chip& c) {
        c.event(link::kFunction, 0, {uint8_t(wiring::kUart0Rx), 2});
        c.event(link::kRate, 0, {0, 0, 0x00, 0xC2, 0x01, 0x00});
        c.run_to(10000);
        c.event(link::kEnd, 10000, {1});
      },
      in);
  EXPECT_EQ(r.end, sim::PowerEnd::Watchdog);
  std::vector<std::string> got = f.received();
  auto at = [&](const std::string& line) {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] == line) return static_cast<int>(i);
    return -1;
  };
  std::ostringstream all;
  for (const std::string& l : got) all << l << " | ";
  // The presence input high from power-on, low 2 ms later; the technician's
  // bytes whole, each at the end of its stop bit (87 µs a byte at 115200 Bd).
  // The technician answers the console: its bytes need the world's reply.
  EXPECT_EQ(got.front(), "Q " + std::to_string(link::kQuietRate | link::kQuietWaiting));
  EXPECT_GE(at("I 22 1"), 0) << all.str();
  EXPECT_LT(at("I 22 1"), at("N 2000")) << all.str();
  EXPECT_GE(at("I 11 1"), 0) << all.str();
  EXPECT_EQ(got[static_cast<size_t>(at("I 22 0")) - 1], "N 2000") << all.str();
  EXPECT_GT(at("V 0 65"), at("N 3087")) << all.str();
  EXPECT_GT(at("V 0 66"), at("N 3174")) << all.str();
}

}  // namespace
