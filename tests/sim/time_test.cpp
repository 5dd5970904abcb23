/*
 * Checks the simulator's event queue on its own, then the virtual clock behind the Pico SDK time,
 * sleep and GPIO calls. Time moves only as the firmware side sleeps or reads the clock, and events
 * scheduled with board.after run at their own due times along the way. The callbacks note the
 * board time, so a test can compare when something ran with when it was due. The two interrupt
 * tests share g_edges and must clear it first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "hardware/gpio.h"
#include "hardware/irq.h"
#include "hardware/sync.h"
#include "pico/stdlib.h"
#include "sim/time.h"

namespace {

using zarvik_test::BoardTest;

TEST(EventQueue, DeliversInTimeOrderAndSameTimeInScheduleOrder) {
  sim::EventQueue q;
  std::vector<int> order;
  q.schedule(30, [&] { order.push_back(3); });
  q.schedule(10, [&] { order.push_back(1); });
  auto id = q.schedule(20, [&] { order.push_back(99); });
  q.schedule(10, [&] { order.push_back(2); });
  EXPECT_TRUE(q.cancel(id));
  EXPECT_FALSE(q.cancel(id));
  std::vector<sim::usec> times;
  while (!q.empty()) {
    sim::usec at;
    // pop writes the due time through the pointer and returns the callback, which the trailing
    // parentheses run at once.
    q.pop (&at)();
    times.push_back(at);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(times, (std::vector<sim::usec>{10, 10, 30}));
}

using VirtualTime = BoardTest;

TEST_F(VirtualTime, ClockReadReturnsNowThenAdvancesOneMicrosecond) {
  EXPECT_EQ(time_us_64(), 0u);
  EXPECT_EQ(time_us_64(), 1u);
  sleep_ms(1500);
  // Two reads left the clock at 2, so 1500000 more gives 1500002; this read adds 1 and the next
  // sleep 7, hence 1500010.
  EXPECT_EQ(time_us_64(), 1500002u);
  sleep_us(7);
  EXPECT_EQ(board.since_boot(), 1500010u);
}

TEST_F(VirtualTime, BlockingSleepRunsEventsAtTheirOwnTimes) {
  std::vector<sim::usec> seen;
  board.after(3000, [&] { seen.push_back(board.since_boot()); });
  board.after(1000, [&] { seen.push_back(board.since_boot()); });
  board.after(20000, [&] { seen.push_back(board.since_boot()); });
  sleep_ms(10);
  EXPECT_EQ(seen, (std::vector<sim::usec>{1000, 3000}));
  EXPECT_EQ(board.since_boot(), 10000u);
  sleep_ms(10);
  EXPECT_EQ(seen.back(), 20000u);
}

std::vector<std::pair<uint, sim::usec>> g_edges;
// Packs pin and edge mask into one number: pin 22 gives 2200 plus the mask.
void record_edge(uint gpio, uint32_t events) { g_edges.push_back({gpio * 100 + events, sim::board().since_boot()}); }

TEST_F(VirtualTime, InterruptRunsWhenItsEventFallsDueDuringASleep) {
  g_edges.clear();
  gpio_init(22);
  gpio_set_irq_enabled_with_callback(22, GPIO_IRQ_EDGE_RISE | GPIO_IRQ_EDGE_FALL, true, record_edge);
  board.after(2500, [&] { board.gpio().drive(22, sim::Drive::High); });
  board.after(4000, [&] { board.gpio().drive(22, sim::Drive::Low); });
  sleep_ms(5);
  ASSERT_EQ(g_edges.size(), 2u);
  EXPECT_EQ(g_edges[0], (std::pair<uint, sim::usec>{2200 + GPIO_IRQ_EDGE_RISE, 2500}));
  EXPECT_EQ(g_edges[1], (std::pair<uint, sim::usec>{2200 + GPIO_IRQ_EDGE_FALL, 4000}));
}

TEST_F(VirtualTime, MaskedInterruptWaitsUntilRestored) {
  g_edges.clear();
  gpio_init(25);
  gpio_set_irq_enabled_with_callback(25, GPIO_IRQ_EDGE_RISE, true, record_edge);
  uint32_t saved = save_and_disable_interrupts();
  board.after(100, [&] { board.gpio().drive(25, sim::Drive::High); });
  sleep_ms(1);
  EXPECT_TRUE(g_edges.empty());
  restore_interrupts(saved);
  ASSERT_EQ(g_edges.size(), 1u);
  EXPECT_EQ(g_edges[0].second, 1000u);  // taken when unmasked, not when it happened
}

TEST_F(VirtualTime, PollingLoopEndsAtTheEventThatItWaitsFor) {
  board.after(250, [&] { board.gpio().drive(11, sim::Drive::High); });
  gpio_init(11);
  uint64_t t = 0;
  while (!gpio_get(11)) t = time_us_64();
  EXPECT_GE(board.since_boot(), 250u);
  EXPECT_LE(board.since_boot(), 252u);
  // The read that returns 249 moves the clock to 250, where the pin goes high and the loop ends.
  EXPECT_EQ(t, 249u);
}

}  // namespace
