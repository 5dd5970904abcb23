#include <gtest/gtest.h>

#include "board_fixture.h"
#include "hardware/gpio.h"

namespace {

using Gpio = zarvik_test::BoardTest;

TEST_F(Gpio, LevelFollowsOutputPullsAndExternalDrive) {
  gpio_init(6);
  EXPECT_FALSE(gpio_get(6));  // pads come up with the pull-down
  gpio_pull_up(6);
  EXPECT_TRUE(gpio_get(6));
  board.gpio().drive(6, sim::Drive::Low);
  EXPECT_FALSE(gpio_get(6));  // an external driver beats a pull
  gpio_set_dir(6, GPIO_OUT);
  gpio_put(6, true);
  EXPECT_TRUE(gpio_get(6));  // our own output beats both
  gpio_init(6);              // back to an input with the latch cleared
  EXPECT_FALSE(gpio_get_out_level(6));
  EXPECT_FALSE(gpio_get_dir(6));
  EXPECT_FALSE(gpio_get(6));
}

uint32_t g_events;
uint g_count;
void on_edge(uint, uint32_t events) {
  g_events |= events;
  ++g_count;
}

TEST_F(Gpio, DisabledEdgesDoNotInterruptAndStaleEdgesAreDroppedOnEnable) {
  g_events = 0;
  g_count = 0;
  gpio_init(15);
  board.gpio().drive(15, sim::Drive::High);  // edge before anything is enabled
  gpio_set_irq_enabled_with_callback(15, GPIO_IRQ_EDGE_FALL, true, on_edge);
  board.poll();
  EXPECT_EQ(g_count, 0u);
  board.gpio().drive(15, sim::Drive::Low);
  board.poll();
  EXPECT_EQ(g_count, 1u);
  EXPECT_EQ(g_events, static_cast<uint32_t>(GPIO_IRQ_EDGE_FALL));
  gpio_set_irq_enabled_with_callback(15, GPIO_IRQ_EDGE_FALL, false, nullptr);
  board.gpio().drive(15, sim::Drive::High);
  board.gpio().drive(15, sim::Drive::Low);
  board.poll();
  EXPECT_EQ(g_count, 1u);
}

}  // namespace
