// The scripted technician against a small stand-in node whose behaviour each
// test chooses (the real configuration loop is exercised with the store in the
// firmware's own tests).
#include "world/technician.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "hardware/gpio.h"
#include "hardware/uart.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "sim/powerup.h"
#include "uart.h"

extern "C" int pico_stdio_puts(const char* s);
extern "C" int pico_stdio_printf(const char* fmt, ...);

namespace {

// A node that answers every command with the command's own data as payload,
// except code 9, which it leaves without "Ready!".
void stand_in_node(int idle_ticks = 120) {
  gpio_init(11);
  if (!gpio_get(11)) return;
  pico_stdio_puts("### Entered Config mode ###");
  for (int idle = 0; idle < idle_ticks;) {
    uart_command c;
    if (uart_handler.pop(c)) {
      if (c.rw_command != 'r' && c.rw_command != 'w') {
        pico_stdio_printf("UART Error: Malformed RW command %c\n", c.rw_command);
      } else if (c.command != 9) {
        sleep_ms(500);
        uart_putc_raw(uart0, static_cast<char>(0xAA));
        uart_putc_raw(uart0, 0x55);
        uart_putc_raw(uart0, static_cast<char>(c.command));
        for (size_t i = 0; i < world::service_reply_length(c.command); ++i)
          uart_putc_raw(uart0, static_cast<char>(c.data[i]));
        uart_tx_wait_blocking(uart0);
        sleep_ms(100);
      }
      if (c.command != 9) pico_stdio_puts("Ready!");
      idle = 0;
    } else {
      ++idle;
    }
    sleep_ms(250);
  }
  pico_stdio_puts("### Config Timeout. Returning to normal operation. ###");
  uart_tx_wait_blocking(uart0);
}

void start_node() {
  stdio_init_all();
  uart_setup();
}

std::vector<uint8_t> seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(from + i));
  return v;
}

class TechnicianInProcess : public zarvik_test::BoardTest {};

TEST_F(TechnicianInProcess, SendsEachCommandAfterTheReadyOfThePrevious) {
  world::Technician tech(board);
  tech.add_command(world::ServiceCommand::write(2, seq(0x00, 8)));
  tech.add_command(world::ServiceCommand::read(1));
  tech.add_command(world::ServiceCommand::write(4, seq(0xA0, 16)));
  tech.arm();
  EXPECT_TRUE(board.gpio().level(world::Technician::kConfigPin));
  start_node();
  stand_in_node();
  ASSERT_TRUE(tech.entered());
  ASSERT_TRUE(tech.left());
  EXPECT_FALSE(board.gpio().level(world::Technician::kConfigPin));  // released at the end
  const auto& ex = tech.exchanges();
  ASSERT_EQ(ex.size(), 3u);
  for (const auto& e : ex) {
    EXPECT_TRUE(e.replied);
    EXPECT_TRUE(e.ready);
    EXPECT_EQ(e.reply_code, e.command.code);
    EXPECT_EQ(e.payload.size(), world::service_reply_length(e.command.code));
  }
  EXPECT_EQ(ex[0].payload, seq(0x00, 8));
  EXPECT_EQ(ex[2].payload, seq(0xA0, 16));  // recorded as received
  // Each command went out after the previous "Ready!", which the node prints
  // 100 ms after its reply.
  EXPECT_GE(ex[1].sent_at, ex[0].reply_at + 100 * sim::kMs);
  EXPECT_GE(ex[2].sent_at, ex[1].reply_at + 100 * sim::kMs);
  EXPECT_GE(ex[0].reply_at, ex[0].sent_at + 500 * sim::kMs);

  std::string t = tech.transcript();
  EXPECT_NE(t.find("w 2 00010203040506070000000000000000 -> 02 0001020304050607, Ready!"), std::string::npos) << t;
  EXPECT_NE(t.find("w 4 " + std::string(32, '*') + " -> 04 " + std::string(32, '*') + ", Ready!"), std::string::npos)
      << t;
  EXPECT_EQ(t.find("A0A1"), std::string::npos);
}

TEST_F(TechnicianInProcess, MovesOnFiveSecondsAfterACommandWithoutReady) {
  world::Technician tech(board);
  tech.add_command(world::ServiceCommand::write(9, {1}));
  tech.add_command(world::ServiceCommand::read(7));
  tech.arm();
  start_node();
  stand_in_node();
  const auto& ex = tech.exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_FALSE(ex[0].ready);
  EXPECT_FALSE(ex[0].replied);
  EXPECT_EQ(ex[1].sent_at - ex[0].sent_at, world::Technician::kReadyWait);
  EXPECT_TRUE(ex[1].ready);
  EXPECT_NE(tech.transcript().find("w 9 01000000000000000000000000000000 -> no reply, no Ready!"), std::string::npos);
}

TEST_F(TechnicianInProcess, RawScriptsArriveAtTheirTimesWhateverTheConsoleSays) {
  world::Technician tech(board);
  std::vector<uint8_t> noise_then_split = {0x12, 0xAA, 0x00, 0x55};
  auto f = world::ServiceCommand::read(8).frame();
  noise_then_split.insert(noise_then_split.end(), f.begin(), f.begin() + 5);
  tech.add_raw(100 * sim::kMs, noise_then_split);
  tech.add_raw(900 * sim::kMs, std::vector<uint8_t>(f.begin() + 5, f.end()));
  std::vector<uint8_t> bad = world::ServiceCommand::read(1).frame();
  bad[2] = 'x';
  tech.add_raw(3 * sim::kSecond, bad);
  tech.arm();
  start_node();
  stand_in_node(20);
  const auto& ex = tech.exchanges();
  ASSERT_EQ(ex.size(), 2u) << tech.transcript();
  EXPECT_EQ(ex[0].command.rw, 0);  // not one of the scripted commands
  EXPECT_EQ(ex[0].reply_code, 8);
  // The second half of the split frame came at 0.9 s; the reply 0.5 s after
  // the tick that took it.
  EXPECT_GE(ex[0].reply_at, 1400 * sim::kMs);
  EXPECT_FALSE(ex[1].replied);
  ASSERT_EQ(ex[1].lines.size(), 1u);
  EXPECT_EQ(ex[1].lines[0], "UART Error: Malformed RW command x");
}

TEST(TechnicianPowerUps, ActsAtTheArmedPowerUpOnlyAndReportsToTheParent) {
  sim::Persistent persist;
  sim::Board board(persist);
  sim::PowerUpRunner runner(board);
  world::Technician tech(board);
  tech.listen(runner);
  tech.add_command(world::ServiceCommand::write(6, seq(0x30, 16)));
  auto firmware = [] {
    start_node();
    stand_in_node(8);
  };
  sim::PowerUpResult plain = runner.run(sim::WakeReason::FirstPower, firmware);
  EXPECT_EQ(plain.uart[0].find("Entered Config mode"), std::string::npos);
  EXPECT_TRUE(tech.exchanges().empty());
  tech.arm();
  sim::PowerUpResult held = runner.run(sim::WakeReason::Clock, firmware);
  EXPECT_NE(held.uart[0].find("### Entered Config mode ###"), std::string::npos);
  ASSERT_EQ(tech.exchanges().size(), 1u);
  EXPECT_EQ(tech.exchanges()[0].payload, seq(0x30, 16));
  EXPECT_TRUE(tech.entered());
  EXPECT_TRUE(tech.left());
  // Armed once: the next power-up is a normal one again.
  sim::PowerUpResult after = runner.run(sim::WakeReason::Clock, firmware);
  EXPECT_EQ(after.uart[0].find("Entered Config mode"), std::string::npos);
}

}  // namespace
