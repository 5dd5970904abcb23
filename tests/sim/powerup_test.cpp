/*
 * Runs small firmware functions through the power-up runner and checks what comes back to the test
 * process. Firmware runs in a child process, so its writes to ordinary variables vanish when it
 * ends, while state taken from the persistent store outlives it. Results therefore travel as
 * posted messages, as requests that wait for an answer, or in the result struct with its end,
 * times and UART text. Handlers and hooks are registered before the run that needs them.
 */
#include "sim/powerup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "hardware/watchdog.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"

extern "C" int pico_stdio_printf(const char* fmt, ...);

namespace {

struct Counter {
  uint32_t value;
};

// A global of the program: constructed once when the process starts.
int g_constructed_as = 7;

// Members are constructed in this order and destroyed in reverse. The board is built on the store
// and the runner on the board, so reordering them would pass on objects that do not exist yet.
class PowerUps : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};
  sim::PowerUpRunner runner{board};
};

TEST_F(PowerUps, GlobalsAreFreshEachPowerUpWhilePersistentStateSurvives) {
  std::string seen;
  // The handler runs in the test process, so it can append to a local here; the same write made by
  // the firmware would change only the child's copy.
  runner.on_message(16, [&](const std::string& p) {
    seen += p + ";";
    return std::string();
  });
  auto firmware = [&] {
    Counter& kept = sim::board().persistent().get<Counter>("test.counter");
    sim::host::post(16, std::to_string(g_constructed_as) + "/" + std::to_string(kept.value));
    g_constructed_as += 100;  // lost with the power
    kept.value += 1;          // kept by the hardware
  };
  for (int i = 0; i < 3; ++i) {
    sim::PowerUpResult r = runner.run(sim::WakeReason::Clock, firmware);
    EXPECT_EQ(r.end, sim::PowerEnd::Returned);
  }
  // The +100 never shows because each child starts from 7 again, while the counter is posted
  // before its increment and so reads 0, 1, 2.
  EXPECT_EQ(seen, "7/0;7/1;7/2;");
  EXPECT_EQ(persist.get<Counter>("test.counter").value, 3u);
  EXPECT_EQ(g_constructed_as, 7);
}

TEST_F(PowerUps, WorldTimeRunsOnAcrossPowerUpsAndEachBootStartsAtZero) {
  std::string boots;
  runner.on_message(17, [&](const std::string& p) {
    boots += p + ";";
    return std::string();
  });
  auto firmware = [] {
    sim::host::post(17, std::to_string(time_us_64()));
    sleep_ms(250);
  };
  sim::PowerUpResult a = runner.run(sim::WakeReason::FirstPower, firmware);
  // Moves the world on while no firmware runs. The first run has already advanced the clock by its
  // awake time, so the second starts at 250001 µs plus 60 s, yet its own timer reads 0.
  board.set_world_time(board.now() + 60 * sim::kSecond);
  sim::PowerUpResult b = runner.run(sim::WakeReason::Clock, firmware);
  EXPECT_EQ(boots, "0;0;");
  EXPECT_EQ(a.start_us, 0u);
  EXPECT_EQ(a.awake_us, 250001u);
  EXPECT_EQ(b.start_us, 250001u + 60 * sim::kSecond);
  EXPECT_EQ(persist.get<sim::WorldState>("world").power_ups, 2u);
}

TEST_F(PowerUps, ReportsHowEachPowerUpEnded) {
  runner.set_max_awake(10 * sim::kMinute);
  auto watchdog = [] {
    sleep_ms(5);
    watchdog_reboot(0, 0, 0);
    // Spins until the reboot takes effect; returning from here would end the power-up as Returned
    // instead.
    for (;;) tight_loop_contents();
  };
  sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, watchdog);
  EXPECT_EQ(r.end, sim::PowerEnd::Watchdog);
  EXPECT_EQ(r.awake_us, 5001u);

  // This loop has no exit, so the ten-minute limit set above is what ends it, in simulated time.
  sim::PowerUpResult limit = runner.run(sim::WakeReason::Watchdog, [] {
    for (;;) sleep_ms(1000);
  });
  EXPECT_EQ(limit.end, sim::PowerEnd::Limit);
  EXPECT_EQ(limit.awake_us, 10 * sim::kMinute);

  sim::PowerUpResult crash = runner.run(sim::WakeReason::Clock, [] { raise(SIGABRT); });
  EXPECT_EQ(crash.end, sim::PowerEnd::Crash);
  EXPECT_EQ(crash.signal, SIGABRT);

  sim::PowerUpResult cut = runner.run(sim::WakeReason::Clock, [] {
    // Fires 1000 µs into the 10 ms sleep, so the remaining 9 ms never count towards awake_us.
    sim::board().after(1000, [] { sim::board().lose_power(sim::PowerEnd::PowerCut); });
    sleep_ms(10);
  });
  EXPECT_EQ(cut.end, sim::PowerEnd::PowerCut);
  EXPECT_EQ(cut.awake_us, 1000u);
}

TEST_F(PowerUps, ConsoleTextReachesTheParentAndRequestsAreAnswered) {
  runner.on_message(20, [](const std::string& p) { return "echo:" + p; });
  std::string live;
  runner.on_uart([&](unsigned u, const std::string& bytes) {
    if (u == 0) live += bytes;
  });
  sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, [] {
    stdio_init_all();
    pico_stdio_printf("hello\n");
    std::string reply = sim::host::request(20, "ping");
    pico_stdio_printf("%s\n", reply.c_str());
    // Lets the text leave the UART before the firmware ends; the next test shows unsent bytes
    // being lost.
    stdio_flush();
  });
  EXPECT_EQ(r.uart[0], "hello\r\necho:ping\r\n");
  EXPECT_EQ(live, r.uart[0]);
}

TEST_F(PowerUps, BytesStillInTheUartAtPowerLossAreLost) {
  sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, [] {
    stdio_init_all();
    pico_stdio_printf("0123456789");
    sim::board().lose_power(sim::PowerEnd::PowerOff);
  });
  EXPECT_EQ(r.end, sim::PowerEnd::PowerOff);
  EXPECT_EQ(r.uart[0], "");  // none had finished leaving the wire
}

}  // namespace

namespace {

TEST(PowerLossHooks, RunInTheChildBeforeThePowerGoes) {
  sim::Persistent persist;
  sim::Board board{persist};
  sim::PowerUpRunner runner{board};
  std::string seen;
  runner.on_message(18, [&](const std::string& p) {
    seen = p;
    return std::string();
  });
  // Registered here but run in the child, hence the post: a write to `seen` from the hook would
  // not reach this process.
  board.on_power_loss([](sim::PowerEnd how) {
    sim::host::post(18, std::string(sim::to_string(how)) + "@" + std::to_string(sim::board().since_boot()));
  });
  sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, [] {
    sleep_ms(3);
    sim::board().lose_power(sim::PowerEnd::PowerOff);
  });
  EXPECT_EQ(r.end, sim::PowerEnd::PowerOff);
  EXPECT_EQ(seen, "power-off@3000");
}

// A fork server: each child comes from the server's copy of this process,
// prepared there with the request; the children's messages, requests and
// ends reach this process as without it, and a crash is a crash.
TEST(ForkServer, ChildrenComeFromThePreparedServer) {
  sim::Persistent persist;
  sim::Board board{persist};
  sim::PowerUpRunner runner{board};
  std::string seen;
  runner.on_message(19, [&](const std::string& p) {
    seen += p + ";";
    return std::string("ok");
  });
  static int prepared = 0;  // the server's, not this process's
  runner.start_server(
      [] {
        Counter& kept = sim::board().persistent().get<Counter>("test.counter");
        kept.value += 1;
        if (sim::host::request(19, std::to_string(prepared) + "/" + std::to_string(kept.value)) != "ok") abort();
        // Comes after the request, so the crashing run still delivers its message first.
        if (prepared == 3) abort();
        sleep_ms(5);
      },
      {}, [](const std::string& request) { prepared = std::stoi(request); });
  ASSERT_TRUE(runner.serving());
  for (int n : {1, 2}) {
    // The firmware argument stays empty because the server already holds it; the last argument is
    // the request text that the prepare function parses into `prepared`.
    sim::PowerUpResult r = runner.run(sim::WakeReason::Clock, {}, {}, std::to_string(n));
    EXPECT_EQ(r.end, sim::PowerEnd::Returned);
    EXPECT_EQ(r.awake_us, 5000u);
  }
  EXPECT_EQ(seen, "1/1;2/2;");
  EXPECT_EQ(prepared, 0);
  // Read before the third run, whose firmware also increments the counter.
  EXPECT_EQ(persist.get<Counter>("test.counter").value, 2u);
  sim::PowerUpResult crashed = runner.run(sim::WakeReason::Clock, {}, {}, "3");
  EXPECT_EQ(crashed.end, sim::PowerEnd::Crash);
  EXPECT_EQ(crashed.signal, SIGABRT);
}

}  // namespace
