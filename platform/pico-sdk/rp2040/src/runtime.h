// What the SDK's parts share on the board: start-up steps, block resets and
// the fault path.
#pragma once

#include <stdint.h>

namespace rp2040 {

// Holds the blocks of `mask` in reset, then releases them and waits until
// they are out of reset.
void reset_blocks(uint32_t mask);
void unreset_blocks(uint32_t mask);

// XOSC at 12 MHz, PLL_SYS at 125 MHz, clk_ref 12 MHz from the crystal,
// clk_sys 125 MHz from the PLL, clk_peri from clk_sys, 1 µs watchdog ticks.
void clocks_init();
void timer_init();

// Prints `what` and `value` in hex on UART0, then reboots.
[[noreturn]] void panic_reboot(const char* what, uint32_t value);

}  // namespace rp2040
