// Start-up: the vector table at the start of the image (0x10000100, right
// after the boot block), the reset handler, clocks and the fault path.
#include "runtime.h"

#include <string.h>

#include "hardware/irq.h"
#include "hardware/uart.h"
#include "hardware/watchdog.h"
#include "regs.h"

using namespace rp2040;

extern "C" {
// Linker symbols.
extern uint32_t __data_load__, __data_start__, __data_end__;
extern uint32_t __bss_start__, __bss_end__;
extern uint32_t __StackTop;
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);
[[noreturn]] void zarvik_reset_handler(void);
void zarvik_isr_hardfault(void);
void zarvik_isr_unhandled(void);
void zarvik_isr_timer3(void);
}

namespace {

using Vector = void (*)(void);

// The table in flash: initial stack pointer, reset, then the fault and
// interrupt entries. Interrupt handlers are installed at run time in a copy in
// RAM, which VTOR points at.
__attribute__((section(".vectors"), used)) const Vector g_flash_vectors[kVectorCount] = {
    reinterpret_cast<Vector>(&__StackTop),
    zarvik_reset_handler,
    zarvik_isr_unhandled,  // NMI
    zarvik_isr_hardfault,
    // Everything else is filled in by the RAM copy.
};

void clocks_glitchless_to_ref() {
  // clk_sys back to clk_ref and clk_ref back to the ring oscillator, so that
  // the crystal and the PLL can be changed under neither.
  hw_clear(clocks::kSysCtrl, clocks::kSysSrcAux);
  while (reg(clocks::kSysSelected) != 1u) {
  }
  hw_clear(clocks::kRefCtrl, clocks::kRefSrcMask);
  while (reg(clocks::kRefSelected) != 1u) {
  }
}

void xosc_start() {
  reg(xosc::kCtrl) = xosc::kCtrlFreqRange1To15MHz;
  // Start-up delay in units of 256 crystal cycles: about 1 ms.
  reg(xosc::kStartup) = (kXoscHz / 1000 + 128) / 256;
  hw_set(xosc::kCtrl, xosc::kCtrlEnable);
  while (!(reg(xosc::kStatus) & xosc::kStatusStable)) {
  }
}

void pll_sys_start() {
  // 12 MHz / 1 × 125 = 1500 MHz VCO, / 6 / 2 = 125 MHz.
  constexpr uint32_t kRefdiv = 1, kFbdiv = 125, kPostdiv1 = 6, kPostdiv2 = 2;
  reset_blocks(resets::kPllSys);
  reg(pll_sys::kCs) = kRefdiv;
  reg(pll_sys::kFbdivInt) = kFbdiv;
  hw_clear(pll_sys::kPwr, pll_sys::kPwrPd | pll_sys::kPwrVcoPd);
  while (!(reg(pll_sys::kCs) & pll_sys::kCsLock)) {
  }
  reg(pll_sys::kPrim) = (kPostdiv1 << pll_sys::kPrimPostdiv1Shift) | (kPostdiv2 << pll_sys::kPrimPostdiv2Shift);
  hw_clear(pll_sys::kPwr, pll_sys::kPwrPostdivPd);
}

// Copies the flash table into the RAM table, every entry not given in flash
// pointing at the unhandled-exception path.
__attribute__((aligned(256))) Vector g_ram_vectors[kVectorCount];

void vectors_init() {
  for (unsigned i = 0; i < kVectorCount; ++i)
    g_ram_vectors[i] = g_flash_vectors[i] != nullptr ? g_flash_vectors[i] : zarvik_isr_unhandled;
  g_ram_vectors[16 + 3] = zarvik_isr_timer3;
  reg(ppb::kVtor) = reinterpret_cast<uint32_t>(g_ram_vectors);
}

void run_constructors() {
  for (auto f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
  for (auto f = __init_array_start; f < __init_array_end; ++f) (*f)();
}

}  // namespace

namespace rp2040 {

Vector* ram_vectors() { return g_ram_vectors; }

void reset_blocks(uint32_t mask) {
  hw_set(resets::kReset, mask);
  unreset_blocks(mask);
}

void unreset_blocks(uint32_t mask) {
  hw_clear(resets::kReset, mask);
  while ((reg(resets::kResetDone) & mask) != mask) {
  }
}

void clocks_init() {
  reg(clocks::kSysResusCtrl) = 0;
  xosc_start();
  clocks_glitchless_to_ref();
  pll_sys_start();

  reg(clocks::kRefDiv) = clocks::kDivInt1;
  hw_write_masked(clocks::kRefCtrl, clocks::kRefSrcXosc, clocks::kRefSrcMask);
  while (reg(clocks::kRefSelected) != (1u << clocks::kRefSrcXosc)) {
  }

  reg(clocks::kSysDiv) = clocks::kDivInt1;
  hw_write_masked(clocks::kSysCtrl, clocks::kSysAuxPllSys, clocks::kSysAuxMask);
  hw_set(clocks::kSysCtrl, clocks::kSysSrcAux);
  while (reg(clocks::kSysSelected) != (1u << clocks::kSysSrcAux)) {
  }

  reg(clocks::kPeriCtrl) = 0;
  reg(clocks::kPeriCtrl) = clocks::kPeriEnable | clocks::kPeriAuxClkSys;

  // The timer and the watchdog count ticks of clk_ref / 12: microseconds.
  reg(watchdog::kTick) = watchdog::kTickEnable | (kXoscHz / 1000000);
}

[[noreturn]] void panic_reboot(const char* what, uint32_t value) {
  // Before the clocks run, UART0 could not leave reset (clk_peri is
  // stopped): the reboot goes without a word.
  if (reg(clocks::kPeriCtrl) & clocks::kPeriEnable) {
    // The console may not be set up yet, or be mid-line: start it afresh.
    uart_init(uart0, 115200);
    uart_puts(uart0, "\n");
    uart_puts(uart0, what);
    uart_puts(uart0, " 0x");
    for (int shift = 28; shift >= 0; shift -= 4) uart_putc_raw(uart0, "0123456789ABCDEF"[(value >> shift) & 0xf]);
    uart_puts(uart0, "; rebooting.\n");
    uart_tx_wait_blocking(uart0);
  }
  watchdog_reboot(0, 0, 0);
  for (;;) __asm volatile("wfe");
}

}  // namespace rp2040

extern "C" {

[[noreturn]] void zarvik_reset_handler(void) {
  memcpy(&__data_start__, &__data_load__,
         static_cast<size_t>(reinterpret_cast<char*>(&__data_end__) - reinterpret_cast<char*>(&__data_start__)));
  memset(&__bss_start__, 0,
         static_cast<size_t>(reinterpret_cast<char*>(&__bss_end__) - reinterpret_cast<char*>(&__bss_start__)));
  vectors_init();

  // Every block but the flash interface (from which this runs) and the PLLs
  // is put in reset; those the SDK's drivers use come out of reset as each is
  // started, the rest here once the clocks run.
  constexpr uint32_t kKeep = resets::kIoQspi | resets::kPadsQspi | resets::kPllSys | resets::kPllUsb;
  hw_set(resets::kReset, resets::kAll & ~kKeep);
  clocks_init();
  constexpr uint32_t kOnDemand = resets::kI2c0 | resets::kI2c1 | resets::kSpi0 | resets::kSpi1 | resets::kUart0 |
                                 resets::kUart1;
  // A block leaves reset only while its clock runs: the ADC, the RTC and
  // the USB controller, which nothing here uses, stay in reset with their
  // clocks (clk_adc, clk_rtc, clk_usb) stopped.
  constexpr uint32_t kUnused = resets::kAdc | resets::kRtc | resets::kUsbCtrl;
  unreset_blocks(resets::kAll & ~kKeep & ~kOnDemand & ~kUnused);
  timer_init();

  run_constructors();
  main();
  for (;;) __asm volatile("wfe");
}

// Hard fault: the exception frame holds the faulting PC six words up.
__attribute__((naked)) void zarvik_isr_hardfault(void) {
  __asm volatile(
      "movs r0, #4\n"
      "mov r1, lr\n"
      "tst r0, r1\n"
      "beq 1f\n"
      "mrs r0, psp\n"
      "b 2f\n"
      "1: mrs r0, msp\n"
      "2: ldr r0, [r0, #24]\n"
      "b zarvik_hardfault_report\n");
}

__attribute__((used)) [[noreturn]] void zarvik_hardfault_report(uint32_t pc) { panic_reboot("HardFault at PC", pc); }

void zarvik_isr_unhandled(void) {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  panic_reboot("Unhandled exception", ipsr);
}

}  // extern "C"
