// The chip's rules: what the RP2040 datasheet (and, where it says so, the
// ARM PL011/PL022 manuals, the DW_apb_i2c/DW_apb_ssi register descriptions
// in the datasheet, the ARMv6-M architecture manual and the W25Q flash's
// datasheet) says software must or must not do, checked on every register
// access and state change. rp2040js does whatever it is told: a UART
// reprogrammed while enabled, a block whose clock is stopped, a watchdog
// with nothing to reset all "work" there. Here each ends the run:
//
//   rule  a register access the chip would not honour (or would honour
//         with a glitch, a lock-up or a lost write), naming the register,
//         the access, the rule and the datasheet's section;
//   hang  the core waiting on a status bit that can never come (a block
//         out of reset whose clock is stopped, an oscillator never
//         enabled), naming what it waits for.
//
// Every rule is listed with its section in RULES below and in
// docs/rp2040.md. Section numbers are the RP2040 datasheet's unless the
// source is named.

import { isPpb, isXip } from './board.mjs';
import { IC_ENABLE_STATUS, SSPCPSR, SSPCR0, UARTCR, UARTFBRD, UARTIBRD, UARTLCR_H } from './registers.mjs';

// The atomic aliases of an APB/AHB register (2.1.2): +0x1000 XOR,
// +0x2000 set, +0x3000 clear.
const atomicUpdate = (old, type, value) => (type === 1 ? old ^ value : type === 2 ? old | value : type === 3 ? old & ~value : value);

const hex = (v, digits = 8) => `0x${(v >>> 0).toString(16).padStart(digits, '0')}`;

// --- RESETS (2.14): bit per block, the clock each needs to leave reset.
export const RESET_BITS = {
  ADC: 0, BUSCTRL: 1, DMA: 2, I2C0: 3, I2C1: 4, IO_BANK0: 5, IO_QSPI: 6, JTAG: 7, PADS_BANK0: 8,
  PADS_QSPI: 9, PIO0: 10, PIO1: 11, PLL_SYS: 12, PLL_USB: 13, PWM: 14, RTC: 15, SPI0: 16, SPI1: 17,
  SYSCFG: 18, SYSINFO: 19, TBMAN: 20, TIMER: 21, UART0: 22, UART1: 23, USBCTRL: 24,
};
const RESET_ALL = 0x01ffffff;
const BLOCK_CLOCK = { ADC: 'clk_adc', RTC: 'clk_rtc', USBCTRL: 'clk_usb', UART0: 'clk_peri', UART1: 'clk_peri', SPI0: 'clk_peri', SPI1: 'clk_peri' };
const clockOf = (block) => BLOCK_CLOCK[block] ?? 'clk_sys';

// APB/AHB blocks by base >> 12 (rp2040js's peripheral table key is base >> 12
// shifted as (address >>> 14) << 2).
const BLOCKS = {
  0x40000: 'SYSINFO', 0x40004: 'SYSCFG', 0x40008: 'CLOCKS', 0x4000c: 'RESETS', 0x40010: 'PSM',
  0x40014: 'IO_BANK0', 0x40018: 'IO_QSPI', 0x4001c: 'PADS_BANK0', 0x40020: 'PADS_QSPI', 0x40024: 'XOSC',
  0x40028: 'PLL_SYS', 0x4002c: 'PLL_USB', 0x40030: 'BUSCTRL', 0x40034: 'UART0', 0x40038: 'UART1',
  0x4003c: 'SPI0', 0x40040: 'SPI1', 0x40044: 'I2C0', 0x40048: 'I2C1', 0x4004c: 'ADC', 0x40050: 'PWM',
  0x40054: 'TIMER', 0x40058: 'WATCHDOG', 0x4005c: 'RTC', 0x40060: 'ROSC', 0x40064: 'VREG_AND_CHIP_RESET',
  0x4006c: 'TBMAN', 0x50000: 'DMA', 0x18000: 'SSI',
};

// --- CLOCKS (2.15)
const CLK = {
  gpout0: 0x00, gpout1: 0x0c, gpout2: 0x18, gpout3: 0x24, ref: 0x30, sys: 0x3c, peri: 0x48, usb: 0x54, adc: 0x60, rtc: 0x6c,
};
const CLK_BY_CTRL = Object.fromEntries(Object.entries(CLK).map(([name, offset]) => [offset, name]));
const CLK_ENABLE = 1 << 11;
const CLK_KILL = 1 << 10;
// AUXSRC field masks (bits 5 up) and their sources, per generator.
const AUX_MASK = { ref: 0x60, sys: 0xe0, peri: 0xe0, usb: 0xe0, adc: 0xe0, rtc: 0xe0, gpout0: 0x1e0, gpout1: 0x1e0, gpout2: 0x1e0, gpout3: 0x1e0 };
const AUX_SOURCES = {
  ref: ['pll_usb', 'gpin0', 'gpin1'],
  sys: ['pll_sys', 'pll_usb', 'rosc', 'xosc', 'gpin0', 'gpin1'],
  peri: ['clk_sys', 'pll_sys', 'pll_usb', 'rosc', 'xosc', 'gpin0', 'gpin1'],
  usb: ['pll_usb', 'pll_sys', 'rosc', 'xosc', 'gpin0', 'gpin1'],
  adc: ['pll_usb', 'pll_sys', 'rosc', 'xosc', 'gpin0', 'gpin1'],
  rtc: ['pll_usb', 'pll_sys', 'rosc', 'xosc', 'gpin0', 'gpin1'],
};
// Source frequencies for the "2 cycles of the source clock" a generator
// takes to stop (2.15.3.2); the ring oscillator at its slowest start-up
// figure would be longer, its nominal 6.5 MHz is used.
const ROSC_HZ = 6.5e6;
// Highest frequencies (2.15.1, 5.x: clk_sys and clk_peri up to 133 MHz,
// clk_usb and clk_adc 48 MHz).
const CLK_MAX_HZ = { sys: 133e6, peri: 133e6, usb: 48e6, adc: 48e6 };

// --- XOSC (2.16), PLL (2.18)
const XOSC_CTRL = 0x00;
const XOSC_STATUS = 0x04;
const XOSC_STARTUP = 0x0c;
const XOSC_DISABLE_MAGIC = 0xd1e;
const XOSC_HZ = 12e6;
const PLL_CS = 0x0;
const PLL_PWR = 0x4;
const PLL_FBDIV = 0x8;
const PLL_PRIM = 0xc;
const PLL_LOCK = 1 << 31;
const PLL_PD = 1 << 0;
const PLL_POSTDIVPD = 1 << 3;
const PLL_VCOPD = 1 << 5;
const PLL_PWR_RESET = 0x2d;
// Not a datasheet figure (it gives none: software polls LOCK); long enough
// that a clock switched to a PLL without waiting for LOCK is caught.
const PLL_LOCK_NANOS = 50000;

// --- PSM (2.13), WATCHDOG (4.7), TIMER (4.6)
const PSM_WDSEL = 0x08;
const WATCHDOG_TICK = 0x2c;
const TICK_ENABLE = 1 << 9;
const TICK_RUNNING = 1 << 10;
// TIMER registers that read the count or arm an alarm on it.
const TIMER_COUNTING = new Set([0x08, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x24, 0x28]);
const PSM_DOMAINS = ['ROSC', 'XOSC', 'CLOCKS', 'RESETS', 'BUSFABRIC', 'ROM', 'SRAM0', 'SRAM1', 'SRAM2', 'SRAM3', 'SRAM4', 'SRAM5', 'XIP', 'VREG_AND_CHIP_RESET', 'SIO', 'PROC0', 'PROC1'];
// A reboot as the harness models it (a whole chip starting afresh) needs
// every domain from CLOCKS up; the oscillators may keep running.
const PSM_REBOOT = 0x1fffc;

// --- UART (4.2, PL011 TRM 3.3), I2C (4.3), SPI (4.4, PL022 TRM 3.4), SSI (4.10)
const UARTEN = 1 << 0;
const I2C_LOCKED = { 0x00: 'IC_CON', 0x04: 'IC_TAR', 0x08: 'IC_SAR', 0x14: 'IC_SS_SCL_HCNT', 0x18: 'IC_SS_SCL_LCNT', 0x1c: 'IC_FS_SCL_HCNT', 0x20: 'IC_FS_SCL_LCNT', 0x7c: 'IC_SDA_HOLD', 0xa0: 'IC_FS_SPKLEN' };
const I2C_IDLE = 0; // rp2040js's controller state
const SSE = 1 << 1;
const SSI_LOCKED = { 0x00: 'CTRLR0', 0x04: 'CTRLR1', 0x14: 'BAUDR', 0x18: 'TXFTLR', 0x1c: 'RXFTLR', 0xf0: 'RX_SAMPLE_DLY', 0xf4: 'SPI_CTRLR0' };
const SSI_CTRLR0 = 0x00;
const SSI_SSIENR = 0x08;
const SSI_BAUDR = 0x14;
const SSI_SR = 0x28;
const SSI_DR0 = 0x60;
const SSI_TMOD_EEPROM = 3;

// Polls of a status bit that can never come before the run ends as a hang:
// far more than any wait the chip really has (a PLL lock, a crystal's
// start-up) takes in reads.
const HANG_READS = 20000;

export const RULES = {
  reset_access: { section: '2.14', text: 'a block\'s registers are accessible only once it is out of reset and RESET_DONE shows it' },
  reset_clock: { section: '2.14, 2.15', text: 'a block comes out of reset (RESET_DONE) only while its clock runs; the clock generators reset with ENABLE = 0' },
  glitchless_aux: { section: '2.15.3.2', text: 'clk_ref\'s and clk_sys\'s AUXSRC may change only while their glitchless mux (SRC) selects another source' },
  aux_enabled: { section: '2.15.3.2', text: 'a generator without a glitchless mux changes AUXSRC only while disabled, 2 source cycles after ENABLE is cleared' },
  source_ready: { section: '2.16, 2.18', text: 'a clock is switched to the crystal or a PLL only once XOSC STATUS.STABLE or PLL CS.LOCK is set and its post-dividers are powered' },
  pll_reference: { section: '2.18', text: 'a PLL is powered up only once its reference, the crystal, is stable' },
  pll_program: { section: '2.18', text: 'REFDIV and FBDIV_INT are set while the PLL\'s VCO is powered down; FBDIV_INT 16-320, VCO 750-1600 MHz' },
  xosc_in_use: { section: '2.16, XOSC CTRL.ENABLE', text: 'the crystal is not disabled while clk_ref, clk_sys or a PLL runs from it' },
  overspeed: { section: '2.15.1', text: 'no clock runs over its highest frequency (clk_sys, clk_peri 133 MHz; clk_usb, clk_adc 48 MHz): divisors are raised before a faster source is selected' },
  uart_locked: { section: '4.2; PL011 TRM 3.3.7, UARTLCR_H', text: 'UARTLCR_H, UARTIBRD and UARTFBRD are not changed while UARTEN is set or the UART is still sending' },
  uart_cr: { section: '4.2; PL011 TRM 3.3.8, UARTCR', text: 'UARTCR is reprogrammed with the UART disabled: clear UARTEN, let the last character out, change the bits, enable again' },
  uart_latch: { section: '4.2; PL011 TRM 3.3.6, UARTFBRD', text: 'new UARTIBRD/UARTFBRD values take effect with the next UARTLCR_H write: the UART is enabled only after it' },
  i2c_locked: { section: '4.3.10.3, 4.3.17 (IC_CON, IC_TAR, IC_SAR, IC_*_SCL_*CNT, IC_SDA_HOLD, IC_FS_SPKLEN)', text: 'written only while IC_ENABLE[0] is 0 and IC_ENABLE_STATUS.IC_EN reads 0 (a controller disabled mid-transfer stays active until it has finished); writes at other times are lost' },
  spi_locked: { section: 'ours, from the PL022 TRM\'s disable-before-reprogramming practice; CPSDVSR from its SSPCPSR description', text: 'SSPCR0 and SSPCPSR are changed only while SSE is clear; CPSDVSR is even, 2-254' },
  ssi_locked: { section: '4.10.13 (CTRLR0, CTRLR1, BAUDR, TXFTLR, RXFTLR, RX_SAMPLE_DLY, SPI_CTRLR0)', text: 'written only while SSIENR is 0' },
  xip_disabled: { section: '4.10, 2.6.3', text: 'flash is read through XIP only while the SSI is enabled in EEPROM-read mode (TMOD = 3)' },
  xip_quad: { section: 'W25Q datasheet, Status Register 2', text: 'quad I/O reads need the flash\'s Quad Enable bit set' },
  watchdog_select: { section: '4.7, 2.13', text: 'a watchdog reboot resets only the PSM domains WDSEL selects: nothing selected is no reboot; the harness models a whole chip restarting (every domain from CLOCKS up)' },
  timer_tick: { section: '4.6, 4.7 (TICK)', text: 'the timer counts the watchdog\'s tick: it is read or armed only once TICK is enabled with CYCLES making 1 µs of clk_ref' },
  sio_alias: { section: '2.1.2', text: 'SIO has no atomic set/clear/XOR aliases' },
  ppb_word: { section: 'ARMv6-M ARM B3.2', text: 'System Control Space registers (NVIC, SCB, SysTick) are accessed as words only' },
  vtor_align: { section: 'ARMv6-M ARM B3.2, VTOR', text: 'VTOR holds a table aligned to its size rounded up to a power of two (256 bytes for the RP2040\'s 48 entries)' },
};

// The chip's rules on `rp2040`. `fail(end, reason)` ends the run (end
// 'rule' or 'hang' or 'lockup'); it is called at most once per violation,
// from inside the instruction that caused it. `uartBusy(index)` says
// whether a UART is still sending (the board's line model knows).
const resetUart = (uart) => {
  uart.ctrlRegister = 0x300; // TXE | RXE
  uart.lineCtrlRegister = 0;
  uart.intDivisor = 0;
  uart.fracDivisor = 0;
};
const resetSpi = (spi) => {
  spi.control0 = 0;
  spi.control1 = 0;
  spi.clockDivisor = 0;
};

// The rules on the core's own accesses (board.mjs, CoreAccess): methods,
// not closures, so that every chip's core calls the same functions; they
// call `broken` and `xipFault` only when a rule is broken.
class AccessChecks {
  constructor(broken, xipFault) {
    this.broken = broken;
    this.xipFault = xipFault;
  }

  narrow(size, what, address) {
    this.broken('ppb_word', `${size}-bit ${what} of ${hex(address)}`);
  }

  read16(address) {
    if (isPpb(address)) this.broken('ppb_word', `16-bit read of ${hex(address)}`);
    else if (isXip(address)) this.xipFault(address);
  }
}

export function attachRules(rp2040, { fail, uartBusy = () => false, flashQuadEnabled = true }) {
  const { clock } = rp2040;
  const broken = (rule, what) => {
    const r = RULES[rule];
    fail('rule', `${what}: ${r.text} (${rule}; ${/^\d/.test(r.section) ? 'datasheet ' : ''}${r.section})`);
  };

  // --- state the harness keeps beside rp2040js's
  const state = {
    reset: RESET_ALL,
    done: 0,
    xoscEnabled: false,
    xoscStableAt: Infinity,
    pllPwr: { PLL_SYS: PLL_PWR_RESET, PLL_USB: PLL_PWR_RESET },
    pllLockAt: { PLL_SYS: Infinity, PLL_USB: Infinity },
    clkStoppedAt: {}, // generator -> nanos its ENABLE was cleared
    uartLatched: [true, true], // the divisors' last write was latched by LCR_H
    tick: 0, // WATCHDOG TICK as written (rp2040js keeps only its enable bit)
    xipChecked: false,
    hangKey: '',
    hangReads: 0,
  };
  const pll = { PLL_SYS: rp2040.pllSys, PLL_USB: rp2040.pllUsb };
  // The PLLs' reset values (2.18.4): powered down, post-dividers 7 and 7.
  const resetPll = (p) => {
    p.pwr = PLL_PWR_RESET;
    p.prim = 0x77000;
  };
  for (const p of Object.values(pll)) resetPll(p);
  // rp2040js keeps a block's registers through RESETS: the ones these rules
  // read go back to their reset values when the block is put in reset.
  const resetRegisters = {
    UART0: () => resetUart(rp2040.uart[0]),
    UART1: () => resetUart(rp2040.uart[1]),
    SPI0: () => resetSpi(rp2040.spi[0]),
    SPI1: () => resetSpi(rp2040.spi[1]),
    I2C0: () => (rp2040.i2c[0].enable = 0),
    I2C1: () => (rp2040.i2c[1].enable = 0),
    PLL_SYS: () => resetPll(pll.PLL_SYS),
    PLL_USB: () => resetPll(pll.PLL_USB),
  };
  const clocks = rp2040.clocks;
  // The blocks' own reads, below the rules (filled in as they are wrapped).
  const raw = {};
  const ctrlOf = (name) => raw.CLOCKS(CLK[name]);

  const xoscStable = () => state.xoscEnabled && clock.nanos >= state.xoscStableAt;
  // CS.LOCK: the VCO powered and its lock time gone by.
  const pllLocked = (name) => !(state.pllPwr[name] & (PLL_PD | PLL_VCOPD)) && clock.nanos >= state.pllLockAt[name];
  // A source for the clocks: out of reset, locked, its post-dividers powered.
  const pllRunning = (name) =>
    !(state.reset & (1 << RESET_BITS[name])) && !(state.pllPwr[name] & PLL_POSTDIVPD) && pllLocked(name);
  const sourceRunning = (source) => {
    switch (source) {
      case 'rosc':
      case 'clk_sys':
        return true;
      case 'xosc':
        return xoscStable();
      case 'pll_sys':
        return pllRunning('PLL_SYS');
      case 'pll_usb':
        return pllRunning('PLL_USB');
      default:
        return false; // GPIN0/1: nothing is wired to them
    }
  };
  const auxSource = (name, ctrl) => AUX_SOURCES[name]?.[(ctrl & AUX_MASK[name]) >>> 5];
  const generatorRunning = (name) => {
    if (name === 'sys' || name === 'ref') return true; // always on
    const ctrl = ctrlOf(name);
    return !!(ctrl & CLK_ENABLE) && !(ctrl & CLK_KILL) && sourceRunning(auxSource(name, ctrl));
  };
  const blockClockRuns = (block) => {
    const c = clockOf(block);
    return c === 'clk_sys' || generatorRunning(c.slice(4));
  };
  // Blocks out of reset whose reset-done comes once their clock runs.
  const settleResets = () => {
    if ((~state.reset & ~state.done & RESET_ALL) === 0) return;
    for (const [block, bit] of Object.entries(RESET_BITS)) {
      const m = 1 << bit;
      if (!(state.reset & m) && !(state.done & m) && blockClockRuns(block)) state.done |= m;
    }
  };

  // What a poll of this status register waits for that can never come by
  // itself; '' when it can.
  const stuck = (block, offset, value) => {
    if (block === 'RESETS' && offset === 0x8) {
      const waiting = Object.entries(RESET_BITS).filter(([, bit]) => !(state.reset & (1 << bit)) && !(value & (1 << bit)));
      if (!waiting.length) return '';
      return `RESET_DONE of ${waiting.map(([b]) => `${b} (its ${clockOf(b)} is stopped)`).join(', ')}`;
    }
    if (block === 'XOSC' && offset === XOSC_STATUS && !state.xoscEnabled) return 'XOSC STATUS.STABLE with the crystal oscillator not enabled';
    if ((block === 'PLL_SYS' || block === 'PLL_USB') && offset === PLL_CS && !(value & PLL_LOCK) && state.pllPwr[block] & (PLL_PD | PLL_VCOPD)) {
      return `${block} CS.LOCK with the PLL powered down`;
    }
    return '';
  };
  const watchRead = (block, offset, value) => {
    const why = stuck(block, offset, value);
    if (!why) {
      state.hangReads = 0;
      return;
    }
    const key = `${block}:${offset}:${value}`;
    if (key !== state.hangKey) {
      state.hangKey = key;
      state.hangReads = 0;
    }
    if (++state.hangReads >= HANG_READS) fail('hang', `waiting for ${why}: it never comes`);
  };

  const accessible = (block, offset, access) => {
    const bit = RESET_BITS[block];
    if (bit === undefined) return true;
    if (state.done & (1 << bit)) return true;
    const why = state.reset & (1 << bit) ? 'held in reset' : `out of reset but not done (its ${clockOf(block)} is stopped)`;
    broken('reset_access', `${access} of ${block} + ${hex(offset, 3)} while ${block} is ${why}`);
    return false;
  };

  // --- per-block checks of a write: old and new values of watched registers.
  const checkClocks = (offset, old, next) => {
    const name = CLK_BY_CTRL[offset];
    if (!name) return;
    const auxChanged = ((old ^ next) & AUX_MASK[name]) !== 0;
    if (name === 'ref' || name === 'sys') {
      // SRC = 1 is the aux mux for both.
      const srcMask = name === 'ref' ? 3 : 1;
      if (auxChanged && ((old & srcMask) === 1 || (next & srcMask) === 1)) {
        broken('glitchless_aux', `write of CLK_${name.toUpperCase()}_CTRL ${hex(old)} -> ${hex(next)} changes AUXSRC with SRC on the aux mux`);
        return;
      }
      const src = name === 'ref' ? ['rosc', 'aux', 'xosc'][next & 3] : ['clk_ref', 'aux'][next & 1];
      const source = src === 'aux' ? auxSource(name, next) : src;
      if (source && source !== 'clk_ref' && !sourceRunning(source)) {
        broken('source_ready', `write of CLK_${name.toUpperCase()}_CTRL ${hex(next)} selects ${source}, which is not ready`);
      }
      return;
    }
    const CTRL = `CLK_${name.toUpperCase()}_CTRL`;
    if (auxChanged) {
      if (old & CLK_ENABLE || next & CLK_ENABLE) {
        broken('aux_enabled', `write of ${CTRL} ${hex(old)} -> ${hex(next)} changes AUXSRC with ENABLE set`);
        return;
      }
      const since = clock.nanos - (state.clkStoppedAt[name] ?? -Infinity);
      const source = auxSource(name, old);
      const hz = source === 'xosc' ? XOSC_HZ : source === 'rosc' ? ROSC_HZ : source === 'clk_sys' ? rp2040.clkSys : pll[source === 'pll_sys' ? 'PLL_SYS' : 'PLL_USB']?.frequency;
      if (hz && since < 2e9 / hz) {
        broken('aux_enabled', `write of ${CTRL} changes AUXSRC ${since.toFixed(0)} ns after ENABLE was cleared, before 2 cycles of ${source}`);
        return;
      }
    }
    if (old & CLK_ENABLE && !(next & CLK_ENABLE)) state.clkStoppedAt[name] = clock.nanos;
    if (next & CLK_ENABLE && !(next & CLK_KILL) && !sourceRunning(auxSource(name, next))) {
      broken('source_ready', `write of ${CTRL} ${hex(next)} enables it from ${auxSource(name, next)}, which is not ready`);
    }
  };
  const checkSpeeds = () => {
    const freqs = { sys: clocks.sysFreq, peri: clocks.periFreq };
    for (const [name, hz] of Object.entries(freqs)) {
      if (hz > CLK_MAX_HZ[name]) broken('overspeed', `clk_${name} would run at ${(hz / 1e6).toFixed(1)} MHz`);
    }
  };
  const xoscInUse = () => {
    const ref = ctrlOf('ref');
    const sys = ctrlOf('sys');
    const users = [];
    if ((ref & 3) === 2) users.push('clk_ref');
    if ((sys & 1) === 1 && auxSource('sys', sys) === 'xosc') users.push('clk_sys');
    for (const name of ['PLL_SYS', 'PLL_USB']) if (!(state.pllPwr[name] & (PLL_PD | PLL_VCOPD))) users.push(name);
    return users;
  };
  const checkXosc = (offset, old, next) => {
    if (offset !== XOSC_CTRL) return;
    const enable = (next >>> 12) & 0xfff;
    if (enable === XOSC_DISABLE_MAGIC) {
      const users = xoscInUse();
      if (users.length) broken('xosc_in_use', `write of XOSC CTRL disables the crystal while ${users.join(', ')} run from it`);
      state.xoscEnabled = false;
      state.xoscStableAt = Infinity;
    } else if (enable !== 0 && !state.xoscEnabled) {
      // Any other non-zero code enables it too (2.16, XOSC CTRL.ENABLE).
      const startup = raw.XOSC(XOSC_STARTUP);
      const cycles = (startup & 0x3fff) * 256 * (startup & (1 << 20) ? 4 : 1);
      state.xoscEnabled = true;
      state.xoscStableAt = clock.nanos + (cycles * 1e9) / XOSC_HZ;
    }
  };
  const checkPll = (name, offset, old, next) => {
    const vcoOn = !(state.pllPwr[name] & (PLL_PD | PLL_VCOPD));
    if ((offset === PLL_FBDIV || (offset === PLL_CS && ((old ^ next) & 0x3f))) && vcoOn) {
      broken('pll_program', `write of ${name} ${offset === PLL_FBDIV ? 'FBDIV_INT' : 'CS.REFDIV'} with the VCO running`);
      return;
    }
    if (offset === PLL_PWR) {
      const wasOn = vcoOn;
      state.pllPwr[name] = next;
      const on = !(next & (PLL_PD | PLL_VCOPD));
      if (on && !wasOn) {
        if (!xoscStable()) {
          broken('pll_reference', `write of ${name} PWR ${hex(next)} powers the VCO with the crystal not stable`);
          return;
        }
        const p = pll[name];
        const fbdiv = p.fbdivInt & 0xfff;
        const vco = (XOSC_HZ / ((p.cs & 0x3f) || 1)) * fbdiv;
        if (fbdiv < 16 || fbdiv > 320 || vco < 750e6 || vco > 1600e6) {
          broken('pll_program', `write of ${name} PWR ${hex(next)} powers the VCO with FBDIV_INT ${fbdiv} (VCO ${(vco / 1e6).toFixed(0)} MHz)`);
          return;
        }
        state.pllLockAt[name] = clock.nanos + PLL_LOCK_NANOS;
      } else if (!on) {
        state.pllLockAt[name] = Infinity;
      }
    }
  };
  const checkUart = (index, offset, old, next) => {
    const uart = rp2040.uart[index];
    const cr = uart.ctrlRegister;
    const name = { [UARTIBRD]: 'UARTIBRD', [UARTFBRD]: 'UARTFBRD', [UARTLCR_H]: 'UARTLCR_H' }[offset];
    if (name) {
      const busy = uartBusy(index);
      if (cr & UARTEN || busy) {
        broken('uart_locked', `write of UART${index} ${name} ${hex(next)} while ${cr & UARTEN ? 'UARTEN is set' : 'it is still sending'}`);
        return;
      }
      state.uartLatched[index] = offset === UARTLCR_H;
      return;
    }
    if (offset !== UARTCR) return;
    if (next & UARTEN && !(old & UARTEN) && !state.uartLatched[index]) {
      broken('uart_latch', `write of UART${index} UARTCR enables it with UARTIBRD/UARTFBRD written after the last UARTLCR_H`);
    } else if (old & UARTEN && next & UARTEN && (old ^ next) & ~UARTEN & 0xffff) {
      broken('uart_cr', `write of UART${index} UARTCR ${hex(old)} -> ${hex(next)} while UARTEN is set`);
    }
  };
  const checkI2c = (index, offset, next) => {
    const name = I2C_LOCKED[offset];
    if (!name) return;
    const i2c = rp2040.i2c[index];
    if (i2c.enable & 1) broken('i2c_locked', `write of I2C${index} ${name} ${hex(next)} while IC_ENABLE is 1`);
    else if (i2c.state !== I2C_IDLE) broken('i2c_locked', `write of I2C${index} ${name} ${hex(next)} while IC_ENABLE_STATUS.IC_EN still reads 1 (the controller holds the bus)`);
  };
  const checkSpi = (index, offset, next) => {
    if (offset !== SSPCR0 && offset !== SSPCPSR) return;
    const spi = rp2040.spi[index];
    const name = offset === SSPCR0 ? 'SSPCR0' : 'SSPCPSR';
    if (spi.control1 & SSE) {
      broken('spi_locked', `write of SPI${index} ${name} ${hex(next)} while SSE is set`);
    } else if (offset === SSPCPSR && ((next & 0xff) < 2 || next & 1)) {
      broken('spi_locked', `write of SPI${index} SSPCPSR ${next & 0xff}`);
    }
  };

  // --- the SSI and the flash behind it (boot block)
  const ssi = rp2040.peripherals[0x18000];
  // The flash's Quad Enable bit is non-volatile: set once, by the first boot.
  const flash = { sr1: 0, sr2: flashQuadEnabled ? 0x02 : 0, wel: false, busyUntil: 0, tx: [], rx: [] };
  const FLASH_WRITE_SR_NANOS = 10e6; // tW, W25Q16JV: 10 ms typical
  let xipOff = false;
  let watchXip = () => {};
  const xipMode = () => ssi.ssienr & 1 && ((ssi.crtlr0 >>> 8) & 3) === SSI_TMOD_EEPROM;
  const ssiChanged = () => {
    xipOff = !xipMode();
    watchXip(xipOff);
    if (xipOff) return;
    const quad = ((ssi.crtlr0 >>> 21) & 3) === 2;
    if (quad && !(flash.sr2 & 0x02)) broken('xip_quad', `XIP in quad mode (CTRLR0 ${hex(ssi.crtlr0)}) with the flash's QE bit clear`);
  };
  // A serial transaction ends when the transmit FIFO has drained (the
  // chip select is the SSI's own, released with an empty FIFO).
  const flashTransaction = () => {
    const bytes = flash.tx;
    flash.tx = [];
    if (!bytes.length) return;
    const busy = clock.nanos < flash.busyUntil;
    const sr1 = (flash.sr1 & ~3) | (busy ? 1 : 0) | (flash.wel ? 2 : 0);
    const out = bytes.map(() => 0xff);
    switch (bytes[0]) {
      case 0x05:
        out.fill(sr1, 1);
        break;
      case 0x35:
        out.fill(flash.sr2, 1);
        break;
      case 0x06:
        if (!busy) flash.wel = true;
        break;
      case 0x01:
        if (!busy && flash.wel) {
          if (bytes.length > 1) flash.sr1 = bytes[1] & 0xfc;
          if (bytes.length > 2) flash.sr2 = bytes[2];
          flash.wel = false;
          flash.busyUntil = clock.nanos + FLASH_WRITE_SR_NANOS;
        }
        break;
      default:
        break;
    }
    flash.rx.push(...out);
  };
  const ssiRead = ssi.readUint32.bind(ssi);
  const ssiWrite = ssi.writeUint32.bind(ssi);
  ssi.readUint32 = (offset) => {
    if (offset === SSI_SR) {
      flashTransaction();
      return 0x06 | (flash.rx.length ? 0x08 : 0); // TFNF | TFE | RFNE, never BUSY
    }
    if (offset === SSI_DR0 && !xipMode()) return flash.rx.length ? flash.rx.shift() : 0;
    return ssiRead(offset);
  };
  ssi.writeUint32 = (offset, value) => {
    if (offset === SSI_DR0 && ssi.ssienr & 1 && !xipMode()) flash.tx.push(value & 0xff);
    else if (offset === SSI_SSIENR && !(value & 1)) {
      flash.tx = [];
      flash.rx = [];
    }
    ssiWrite(offset, value);
    if (offset === SSI_SSIENR || offset === SSI_CTRLR0) ssiChanged();
  };
  const checkSsi = (offset, next) => {
    const name = SSI_LOCKED[offset];
    if (name && ssi.ssienr & 1) broken('ssi_locked', `write of SSI ${name} ${hex(next)} while SSIENR is 1`);
    else if (offset === SSI_BAUDR && (next & 1 || (next & 0xffff) < 2)) broken('ssi_locked', `write of SSI BAUDR ${next}: SCKDV is even, 2-65534`);
  };

  // --- the wrapped blocks
  let inAtomic = false;
  const watched = (block, offset) => {
    switch (block) {
      case 'CLOCKS':
        return offset in CLK_BY_CTRL;
      case 'XOSC':
        return offset === XOSC_CTRL;
      case 'PLL_SYS':
      case 'PLL_USB':
        return offset <= PLL_PRIM;
      case 'UART0':
      case 'UART1':
        return offset === UARTIBRD || offset === UARTFBRD || offset === UARTLCR_H || offset === UARTCR;
      case 'RESETS':
        return offset <= 0x8;
      case 'PSM':
        return offset === PSM_WDSEL;
      case 'WATCHDOG':
        return offset === WATCHDOG_TICK;
      default:
        return false;
    }
  };
  // Why the timer would not count microseconds now ('' when it does).
  const tickWrong = () => {
    const cycles = state.tick & 0x1ff;
    if (!(state.tick & TICK_ENABLE)) return 'the watchdog\'s TICK is not enabled: the timer stands still';
    const ref = clocks.refFreq;
    if (!cycles || Math.abs(ref / cycles - 1e6) > 1e3) return `TICK.CYCLES ${cycles} of a ${(ref / 1e6).toFixed(3)} MHz clk_ref is not 1 µs`;
    return '';
  };
  const checkTimer = (offset, access) => {
    if (!TIMER_COUNTING.has(offset)) return;
    const why = tickWrong();
    if (why) broken('timer_tick', `${access} of TIMER + ${hex(offset, 3)}: ${why}`);
  };
  const onWrite = (block, offset, old, next) => {
    switch (block) {
      case 'CLOCKS':
        checkClocks(offset, old, next);
        return;
      case 'XOSC':
        checkXosc(offset, old, next);
        return;
      case 'PLL_SYS':
      case 'PLL_USB':
        checkPll(block, offset, old, next);
        return;
      case 'UART0':
      case 'UART1':
        checkUart(block === 'UART0' ? 0 : 1, offset, old, next);
        return;
      case 'I2C0':
      case 'I2C1':
        checkI2c(block === 'I2C0' ? 0 : 1, offset, next);
        return;
      case 'SPI0':
      case 'SPI1':
        checkSpi(block === 'SPI0' ? 0 : 1, offset, next);
        return;
      case 'SSI':
        checkSsi(offset, next);
        return;
      case 'TIMER':
        checkTimer(offset, 'write');
        return;
      case 'WATCHDOG':
        if (offset === WATCHDOG_TICK) state.tick = next & 0x3ff;
        return;
      default:
        return;
    }
  };
  // After a write to RESETS or to what drives a clock.
  const afterWrite = (block, offset, next) => {
    if (block === 'RESETS' && offset === 0x0) {
      const asserted = next & ~state.reset;
      state.reset = next & RESET_ALL;
      state.done &= ~state.reset;
      for (const [name, bit] of Object.entries(RESET_BITS)) {
        if (!(asserted & (1 << bit))) continue;
        resetRegisters[name]?.();
        if (name in state.pllPwr) {
          state.pllPwr[name] = PLL_PWR_RESET;
          state.pllLockAt[name] = Infinity;
        }
        if (name === 'UART0' || name === 'UART1') state.uartLatched[name === 'UART0' ? 0 : 1] = true;
      }
    }
    // Only these change a clock, and so what may complete its reset.
    if (block !== 'RESETS') checkSpeeds();
    settleResets();
  };
  // Reads the harness answers from its own state.
  const readOverride = (block, offset) => {
    if (block === 'RESETS') {
      if (offset === 0x0) return state.reset;
      if (offset === 0x8) {
        settleResets();
        return state.done;
      }
    }
    if (block === 'XOSC' && offset === XOSC_STATUS) {
      const range = raw.XOSC(XOSC_CTRL) & 3;
      return (xoscStable() ? 1 << 31 : 0) | (state.xoscEnabled ? 1 << 12 : 0) | range;
    }
    if ((block === 'PLL_SYS' || block === 'PLL_USB') && offset === PLL_CS) {
      return (pll[block].cs & ~PLL_LOCK) | (pllLocked(block) ? PLL_LOCK : 0);
    }
    if ((block === 'PLL_SYS' || block === 'PLL_USB') && offset === PLL_PWR) return state.pllPwr[block];
    if (block === 'WATCHDOG' && offset === WATCHDOG_TICK) return (state.tick & 0x3ff & ~TICK_RUNNING) | (state.tick & TICK_ENABLE ? TICK_RUNNING : 0);
    // IC_EN stays 1 after IC_ENABLE is cleared until the controller is idle.
    if ((block === 'I2C0' || block === 'I2C1') && offset === IC_ENABLE_STATUS) {
      const i2c = rp2040.i2c[block === 'I2C0' ? 0 : 1];
      return (raw[block](IC_ENABLE_STATUS) & ~1) | (i2c.enable & 1 || i2c.state !== I2C_IDLE ? 1 : 0);
    }
    return undefined;
  };

  for (const [key, block] of Object.entries(BLOCKS)) {
    const p = rp2040.peripherals[Number(key)];
    if (!p) continue;
    const read = p.readUint32.bind(p);
    raw[block] = read;
    const atomic = p.writeUint32Atomic.bind(p);
    // The common case kept short: a block with no reset bit, no register
    // the harness answers and no status that can hang.
    const bit = RESET_BITS[block] === undefined ? 0 : 1 << RESET_BITS[block];
    const answers = ['RESETS', 'XOSC', 'PLL_SYS', 'PLL_USB', 'I2C0', 'I2C1', 'WATCHDOG'].includes(block);
    const timer = block === 'TIMER';
    // Writes these blocks' checks look at; the rest only pass through.
    const checksWrites = ['CLOCKS', 'XOSC', 'PLL_SYS', 'PLL_USB', 'UART0', 'UART1', 'RESETS', 'PSM', 'WATCHDOG', 'SSI', 'TIMER', 'I2C0', 'I2C1', 'SPI0', 'SPI1'].includes(block);
    const followsWrites = ['CLOCKS', 'XOSC', 'PLL_SYS', 'PLL_USB', 'RESETS'].includes(block);
    const canHang = ['RESETS', 'XOSC', 'PLL_SYS', 'PLL_USB'].includes(block);
    p.readUint32 = (offset) => {
      if (inAtomic) return answers ? readOverride(block, offset & 0xfff) ?? read(offset) : read(offset);
      const reg = offset & 0xfff;
      if (bit && !(state.done & bit) && !accessible(block, reg, 'read')) return 0;
      const value = answers ? readOverride(block, reg) ?? read(offset) : read(offset);
      if (canHang) watchRead(block, reg, value);
      else state.hangReads = 0;
      if (timer) checkTimer(reg, 'read');
      return value;
    };
    p.writeUint32Atomic = (offset, value, type) => {
      if (bit && !(state.done & bit) && !accessible(block, offset, 'write')) return;
      state.hangReads = 0;
      let old = 0;
      let next = value;
      inAtomic = true;
      try {
        if (checksWrites) {
          old = watched(block, offset) ? p.readUint32(offset) >>> 0 : 0;
          next = type ? atomicUpdate(old, type, value) >>> 0 : value >>> 0;
          onWrite(block, offset, old, next);
        }
        atomic(offset, value, type);
      } finally {
        inAtomic = false;
      }
      if (followsWrites) afterWrite(block, offset, next);
    };
  }

  // SIO: no atomic aliases (2.1.2). PPB: words only; VTOR aligned.
  const { core, sio, ppb } = rp2040;
  const sioWrite = sio.writeUint32.bind(sio);
  sio.writeUint32 = (offset, value) => {
    if (offset >= 0x1000) broken('sio_alias', `write of SIO + ${hex(offset, 4)}`);
    sioWrite(offset, value);
  };
  const ppbWrite = ppb.writeUint32.bind(ppb);
  ppb.writeUint32 = (offset, value) => {
    if (offset === 0xd08 && value & 0xff) broken('vtor_align', `write of VTOR ${hex(value)}`);
    ppbWrite(offset, value);
  };
  // Narrow accesses to the PPB; while the SSI is not in XIP mode, every
  // fetch and load of flash. Halfword reads are the instruction fetches'
  // path too: they are looked at only while XIP is off.
  core.access.checks = new AccessChecks(broken, (address) => xipFault(address));
  watchXip = (off) => {
    core.access.xipOff = off;
  };
  watchXip(xipOff);
  const xipFault = (address) => {
    if (state.xipChecked) return;
    state.xipChecked = true;
    broken('xip_disabled', `read of flash at ${hex(address)} with SSIENR ${ssi.ssienr & 1} and CTRLR0 ${hex(ssi.crtlr0)}`);
  };

  return {
    state,
    // The state the boot ROM hands over in (see docs/rp2040.md): the QSPI
    // pads and pins out of reset, the SSI reading flash in serial XIP mode
    // (03h), everything else as at power-on.
    romHandover() {
      state.reset = RESET_ALL & ~((1 << RESET_BITS.IO_QSPI) | (1 << RESET_BITS.PADS_QSPI));
      state.done = ~state.reset & RESET_ALL;
      ssi.ssienr = 1;
      ssi.crtlr0 = (31 << 16) | (SSI_TMOD_EEPROM << 8);
      ssi.spictlr0 = (0x03 << 24) | (2 << 8) | (6 << 2);
      ssi.baudr = 6;
      xipOff = false;
      watchXip(false);
    },
    // What boot2 leaves besides: the SSI in quad XIP, the flash's QE set.
    boot2Handover() {
      flash.sr2 = 0x02;
      ssi.crtlr0 = (2 << 21) | (31 << 16) | (SSI_TMOD_EEPROM << 8);
      ssi.spictlr0 = (0xa0 << 24) | (4 << 11) | (2 << 0) | (8 << 2);
    },
    // A watchdog trigger or time-out: true when it is the reboot the
    // harness models, else the run has been ended here.
    watchdogFired() {
      const wdsel = rp2040.peripherals[0x40010].wdsel >>> 0;
      if (wdsel === 0) {
        fail('lockup', `the watchdog fired with PSM WDSEL = 0: nothing is reset and the core stays where it was (${RULES.watchdog_select.section})`);
        return false;
      }
      if ((wdsel & PSM_REBOOT) !== PSM_REBOOT) {
        const missing = PSM_DOMAINS.filter((_, i) => PSM_REBOOT & (1 << i) && !(wdsel & (1 << i)));
        broken('watchdog_select', `the watchdog fired with PSM WDSEL ${hex(wdsel, 5)}, leaving ${missing.join(', ')} unreset`);
        return false;
      }
      return true;
    },
  };
}
