// The chip's rules, each as a short sequence of register accesses that
// breaks it (the run must end, naming the rule) and the same done right
// (nothing ends). Both start from the boot ROM's hand-over. The two faults
// of earlier start-up code are among them: the reset handler's mask (ADC,
// RTC and USBCTRL taken out of reset with their clocks stopped) and a
// watchdog reboot that never selected what the watchdog resets.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { harnessPath } from './support.mjs';

const { chipOnBoard } = await import(harnessPath);

// Addresses (RP2040 datasheet).
const SET = 0x2000;
const CLR = 0x3000;
const RESETS = 0x4000c000;
const RESET_DONE = RESETS + 8;
const PSM_WDSEL = 0x40010008;
const XOSC_CTRL = 0x40024000;
const XOSC_STATUS = 0x40024004;
const XOSC_STARTUP = 0x4002400c;
const PLL_CS = 0x40028000;
const PLL_PWR = 0x40028004;
const PLL_FBDIV = 0x40028008;
const PLL_PRIM = 0x4002800c;
const CLK_REF_CTRL = 0x40008030;
const CLK_SYS_CTRL = 0x4000803c;
const CLK_SYS_DIV = 0x40008040;
const CLK_PERI_CTRL = 0x40008048;
const WATCHDOG_CTRL = 0x40058000;
const WATCHDOG_SCRATCH4 = 0x4005801c;
const WATCHDOG_TICK = 0x4005802c;
const TIMERAWL = 0x40054028;
const TIMER_ALARM0 = 0x40054010;
const UART0 = 0x40034000;
const I2C0 = 0x40044000;
const SPI0 = 0x4003c000;
const SSI = 0x18000000;
const VTOR = 0xe000ed08;
const NVIC_IPR0 = 0xe000e400;
const SIO_GPIO_OUT = 0xd0000010;
const bit = (name) => 1 << { ADC: 0, I2C0: 3, IO_BANK0: 5, IO_QSPI: 6, PADS_BANK0: 8, PADS_QSPI: 9, PLL_SYS: 12, PLL_USB: 13, RTC: 15, SPI0: 16, SPI1: 17, TIMER: 21, UART0: 22, UART1: 23, USBCTRL: 24 }[name];
const ALL = 0x01ffffff;

const crystal = [['w', XOSC_CTRL, 0xaa0], ['w', XOSC_STARTUP, 47], ['w', XOSC_CTRL + SET, 0xfab << 12], ['us', 1100]];
const pllSys = (fbdiv = 125, post1 = 6, post2 = 2) => [
  ['w', RESETS + CLR, bit('PLL_SYS')],
  ['w', PLL_CS, 1],
  ['w', PLL_FBDIV, fbdiv],
  ['w', PLL_PWR + CLR, 0x21],
  ['us', 100],
  ['w', PLL_PRIM, (post1 << 16) | (post2 << 12)],
  ['w', PLL_PWR + CLR, 0x08],
];
const sysOnPll = [['w', CLK_SYS_CTRL, 0x00], ['w', CLK_SYS_CTRL, 0x01]];
const peri = [['w', CLK_PERI_CTRL, 1 << 11]];
const clocksUp = [...crystal, ['w', CLK_REF_CTRL, 2], ...pllSys(), ...sysOnPll, ...peri];
// Today's reset handler: everything but the flash interface and the PLLs
// into reset, the clocks started, then every block but the on-demand ones
// out of reset and waited for.
const keep = bit('IO_QSPI') | bit('PADS_QSPI') | bit('PLL_SYS') | bit('PLL_USB');
const onDemand = bit('I2C0') | bit('I2C0') * 2 | bit('SPI0') | bit('SPI1') | bit('UART0') | bit('UART1');
const unused = bit('ADC') | bit('RTC') | bit('USBCTRL');
const resetHandler = (mask) => [['w', RESETS + SET, ALL & ~keep], ...clocksUp, ['w', RESETS + CLR, mask], ['poll', RESET_DONE, 25000]];
const uartUp = [...clocksUp, ['w', RESETS + CLR, bit('UART0')], ['w', UART0 + 0x24, 67], ['w', UART0 + 0x28, 52], ['w', UART0 + 0x2c, 0x70], ['w', UART0 + 0x30, 0x301]];

const CASES = [
  {
    rule: 'reset_clock: the old reset handler waits for ADC, RTC and USBCTRL, whose clocks never start',
    bad: resetHandler(ALL & ~keep & ~onDemand),
    good: resetHandler(ALL & ~keep & ~onDemand & ~unused),
    end: 'hang',
    reason: /RESET_DONE of ADC \(its clk_adc is stopped\), RTC \(its clk_rtc is stopped\), USBCTRL \(its clk_usb is stopped\)/,
  },
  {
    rule: 'reset_clock: a UART taken out of reset before clk_peri runs',
    bad: [['w', RESETS + CLR, bit('UART0')], ['poll', RESET_DONE, 25000]],
    good: [...peri, ['w', RESETS + CLR, bit('UART0')], ['poll', RESET_DONE, 25000]],
    end: 'hang',
    reason: /UART0 \(its clk_peri is stopped\)/,
  },
  {
    rule: 'reset_access: a register of a block held in reset',
    bad: [['w', UART0 + 0x30, 0x301]],
    good: [...peri, ['w', RESETS + CLR, bit('UART0')], ['w', UART0 + 0x30, 0x300]],
    reason: /write of UART0 \+ 0x030 while UART0 is held in reset.*reset_access; datasheet 2\.14/,
  },
  {
    rule: 'glitchless_aux: clk_sys\'s AUXSRC changed while SRC selects it',
    bad: [...clocksUp, ['w', CLK_SYS_CTRL, (3 << 5) | 1]],
    good: [...clocksUp, ['w', CLK_SYS_CTRL, 0x00], ['w', CLK_SYS_CTRL, 3 << 5], ['w', CLK_SYS_CTRL, (3 << 5) | 1]],
    reason: /CLK_SYS_CTRL .* changes AUXSRC with SRC on the aux mux.*glitchless_aux; datasheet 2\.15\.3\.2/,
  },
  {
    rule: 'aux_enabled: clk_peri\'s AUXSRC changed while enabled',
    bad: [...clocksUp, ['w', CLK_PERI_CTRL, (1 << 11) | (4 << 5)]],
    good: [...clocksUp, ['w', CLK_PERI_CTRL, 0], ['us', 1], ['w', CLK_PERI_CTRL, 4 << 5], ['w', CLK_PERI_CTRL, (1 << 11) | (4 << 5)]],
    reason: /CLK_PERI_CTRL .* changes AUXSRC with ENABLE set/,
  },
  {
    rule: 'aux_enabled: AUXSRC changed before the generator has stopped (2 source cycles)',
    bad: [...crystal, ['w', CLK_PERI_CTRL, 4 << 5], ['w', CLK_PERI_CTRL, (1 << 11) | (4 << 5)], ['w', CLK_PERI_CTRL, 4 << 5], ['w', CLK_PERI_CTRL, 3 << 5]],
    good: [...crystal, ['w', CLK_PERI_CTRL, 4 << 5], ['w', CLK_PERI_CTRL, (1 << 11) | (4 << 5)], ['w', CLK_PERI_CTRL, 4 << 5], ['us', 1], ['w', CLK_PERI_CTRL, 3 << 5]],
    reason: /before 2 cycles of xosc/,
  },
  {
    rule: 'source_ready: clk_ref switched to the crystal before it is stable',
    bad: [['w', XOSC_CTRL, 0xaa0], ['w', XOSC_STARTUP, 47], ['w', XOSC_CTRL + SET, 0xfab << 12], ['w', CLK_REF_CTRL, 2]],
    good: [...crystal, ['w', CLK_REF_CTRL, 2]],
    reason: /CLK_REF_CTRL 0x00000002 selects xosc, which is not ready/,
  },
  {
    rule: 'source_ready: clk_sys switched to PLL_SYS before LOCK',
    bad: [...crystal, ['w', RESETS + CLR, bit('PLL_SYS')], ['w', PLL_CS, 1], ['w', PLL_FBDIV, 125], ['w', PLL_PRIM, (6 << 16) | (2 << 12)], ['w', PLL_PWR, 0], ...sysOnPll],
    good: [...crystal, ...pllSys(), ...sysOnPll],
    reason: /CLK_SYS_CTRL 0x00000001 selects pll_sys, which is not ready/,
  },
  {
    rule: 'pll_reference: the PLL powered up before the crystal is stable',
    bad: [['w', XOSC_CTRL, 0xaa0], ['w', XOSC_STARTUP, 47], ['w', XOSC_CTRL + SET, 0xfab << 12], ...pllSys()],
    good: [...crystal, ...pllSys()],
    reason: /PLL_SYS PWR .* powers the VCO with the crystal not stable/,
  },
  {
    rule: 'pll_program: FBDIV_INT changed with the VCO running, or out of range',
    bad: [...crystal, ...pllSys(), ['w', PLL_FBDIV, 100]],
    good: [...crystal, ...pllSys(), ['w', PLL_PWR + SET, 0x21], ['w', PLL_FBDIV, 100]],
    reason: /PLL_SYS FBDIV_INT with the VCO running/,
  },
  {
    rule: 'pll_program: a VCO outside 750-1600 MHz',
    bad: [...crystal, ...pllSys(40)],
    good: [...crystal, ...pllSys(100)],
    reason: /FBDIV_INT 40 \(VCO 480 MHz\)/,
  },
  {
    rule: 'xosc_in_use: the crystal disabled under clk_ref',
    bad: [...crystal, ['w', CLK_REF_CTRL, 2], ['w', XOSC_CTRL, (0xd1e << 12) | 0xaa0]],
    good: [...crystal, ['w', CLK_REF_CTRL, 0], ['w', XOSC_CTRL, (0xd1e << 12) | 0xaa0]],
    reason: /disables the crystal while clk_ref run from it/,
  },
  {
    rule: 'overspeed: clk_sys switched to a 250 MHz PLL before its divisor is raised',
    bad: [...crystal, ...pllSys(125, 6, 1), ...sysOnPll],
    good: [...crystal, ...pllSys(125, 6, 1), ['w', CLK_SYS_DIV, 2 << 8], ...sysOnPll],
    reason: /clk_sys would run at 250\.0 MHz/,
  },
  {
    rule: 'uart_locked: UARTLCR_H written while UARTEN is set',
    bad: [...uartUp, ['w', UART0 + 0x2c, 0x60]],
    good: [...uartUp, ['w', UART0 + 0x30, 0x300], ['w', UART0 + 0x2c, 0x60], ['w', UART0 + 0x30, 0x301]],
    reason: /write of UART0 UARTLCR_H 0x00000060 while UARTEN is set/,
  },
  {
    rule: 'uart_locked: UARTIBRD written while UARTEN is set',
    bad: [...uartUp, ['w', UART0 + 0x24, 33]],
    good: [...uartUp, ['w', UART0 + 0x30, 0x300], ['w', UART0 + 0x24, 33], ['w', UART0 + 0x2c, 0x70], ['w', UART0 + 0x30, 0x301]],
    reason: /UART0 UARTIBRD .* while UARTEN is set/,
  },
  {
    rule: 'uart_latch: the UART enabled with divisors UARTLCR_H never latched',
    bad: [...clocksUp, ['w', RESETS + CLR, bit('UART0')], ['w', UART0 + 0x2c, 0x70], ['w', UART0 + 0x24, 67], ['w', UART0 + 0x28, 52], ['w', UART0 + 0x30, 0x301]],
    good: uartUp,
    reason: /enables it with UARTIBRD\/UARTFBRD written after the last UARTLCR_H/,
  },
  {
    rule: 'uart_cr: UARTCR reprogrammed while enabled',
    bad: [...uartUp, ['w', UART0 + 0x30, 0x201]],
    good: [...uartUp, ['w', UART0 + 0x30, 0x300], ['w', UART0 + 0x30, 0x200], ['w', UART0 + 0x30, 0x201]],
    reason: /UART0 UARTCR 0x00000301 -> 0x00000201 while UARTEN is set/,
  },
  {
    rule: 'i2c_locked: IC_CON and the SCL counts written while IC_ENABLE is 1',
    bad: [['w', RESETS + CLR, bit('I2C0')], ['w', I2C0 + 0x6c, 1], ['w', I2C0 + 0x1c, 75]],
    good: [['w', RESETS + CLR, bit('I2C0')], ['w', I2C0 + 0x6c, 0], ['w', I2C0 + 0x1c, 75], ['w', I2C0 + 0x6c, 1]],
    reason: /I2C0 IC_FS_SCL_HCNT 0x0000004b while IC_ENABLE is 1/,
  },
  {
    rule: 'i2c_locked: IC_TAR changed while enabled',
    bad: [['w', RESETS + CLR, bit('I2C0')], ['w', I2C0 + 0x6c, 1], ['w', I2C0 + 0x04, 0x51]],
    good: [['w', RESETS + CLR, bit('I2C0')], ['w', I2C0 + 0x6c, 0], ['w', I2C0 + 0x04, 0x51], ['w', I2C0 + 0x6c, 1]],
    reason: /I2C0 IC_TAR/,
  },
  {
    rule: 'i2c_locked: IC_TAR changed right after disabling a controller that still holds the bus',
    bad: [['device'], ['w', RESETS + CLR, bit('I2C0')], ['w', I2C0 + 0x6c, 1], ['w', I2C0 + 0x10, 0x12], ['w', I2C0 + 0x6c, 0], ['w', I2C0 + 0x04, 0x52]],
    good: [['device'], ['w', RESETS + CLR, bit('I2C0')], ['w', I2C0 + 0x6c, 1], ['w', I2C0 + 0x10, 0x212], ['w', I2C0 + 0x6c, 0], ['poll', I2C0 + 0x9c, 1], ['w', I2C0 + 0x04, 0x52]],
    reason: /I2C0 IC_TAR 0x00000052 while IC_ENABLE_STATUS\.IC_EN still reads 1/,
  },
  {
    rule: 'spi_locked: SSPCR0 written with SSE set',
    bad: [...clocksUp, ['w', RESETS + CLR, bit('SPI0')], ['w', SPI0 + 0x10, 2], ['w', SPI0 + 0x04, 2], ['w', SPI0 + 0x00, 7]],
    good: [...clocksUp, ['w', RESETS + CLR, bit('SPI0')], ['w', SPI0 + 0x10, 2], ['w', SPI0 + 0x00, 7], ['w', SPI0 + 0x04, 2]],
    reason: /SPI0 SSPCR0 0x00000007 while SSE is set/,
  },
  {
    rule: 'spi_locked: an odd prescale',
    bad: [...clocksUp, ['w', RESETS + CLR, bit('SPI0')], ['w', SPI0 + 0x10, 3]],
    good: [...clocksUp, ['w', RESETS + CLR, bit('SPI0')], ['w', SPI0 + 0x10, 4]],
    reason: /SPI0 SSPCPSR 3/,
  },
  {
    rule: 'ssi_locked: BAUDR written while SSIENR is 1',
    bad: [['w', SSI + 0x14, 4]],
    good: [['w', SSI + 0x08, 0], ['w', SSI + 0x14, 4], ['w', SSI + 0x08, 1]],
    reason: /SSI BAUDR 0x00000004 while SSIENR is 1/,
  },
  {
    rule: 'xip_disabled: flash read with the SSI disabled',
    bad: [['w', SSI + 0x08, 0], ['r', 0x10000100]],
    good: [['w', SSI + 0x08, 0], ['r', 0x20000100], ['w', SSI + 0x08, 1], ['r', 0x10000100]],
    reason: /read of flash at 0x10000100 with SSIENR 0/,
  },
  {
    rule: 'xip_disabled: flash fetched by halfword with the SSI disabled',
    bad: [['w', SSI + 0x08, 0], ['r16', 0x10000102]],
    good: [['w', SSI + 0x08, 0], ['r16', 0x20000102], ['w', SSI + 0x08, 1], ['r16', 0x10000102]],
    reason: /read of flash at 0x10000102 with SSIENR 0/,
  },
  {
    rule: 'xip_disabled: flash read by byte with the SSI disabled',
    bad: [['w', SSI + 0x08, 0], ['r8', 0x10000103]],
    good: [['w', SSI + 0x08, 0], ['r8', 0x20000103], ['w', SSI + 0x08, 1], ['r8', 0x10000103]],
    reason: /read of flash at 0x10000103 with SSIENR 0/,
  },
  {
    rule: 'xip_quad: quad XIP with the flash\'s QE bit clear',
    flash: { flashQuadEnabled: false },
    bad: [['w', SSI + 0x08, 0], ['w', SSI + 0x00, (2 << 21) | (31 << 16) | (3 << 8)], ['w', SSI + 0x08, 1]],
    good: [
      ['w', SSI + 0x08, 0], ['w', SSI + 0x00, 7 << 16], ['w', SSI + 0x08, 1],
      ['w', SSI + 0x60, 0x06], ['r', SSI + 0x28], ['w', SSI + 0x60, 0x01], ['w', SSI + 0x60, 0], ['w', SSI + 0x60, 2], ['r', SSI + 0x28],
      ['w', SSI + 0x08, 0], ['w', SSI + 0x00, (2 << 21) | (31 << 16) | (3 << 8)], ['w', SSI + 0x08, 1],
    ],
    reason: /XIP in quad mode .* QE bit clear/,
  },
  {
    rule: 'watchdog_select: the old watchdog_reboot (trigger with PSM WDSEL at its reset value 0)',
    bad: [['w', WATCHDOG_SCRATCH4, 0], ['w', WATCHDOG_CTRL + SET, 1 << 31]],
    good: [['w', WATCHDOG_SCRATCH4, 0], ['w', PSM_WDSEL, 0x1fffc], ['w', WATCHDOG_CTRL + SET, 1 << 31]],
    end: 'lockup',
    goodEnd: 'watchdog',
    reason: /PSM WDSEL = 0: nothing is reset/,
  },
  {
    rule: 'watchdog_select: a reboot that leaves part of the chip unreset',
    bad: [['w', PSM_WDSEL, 0x18000], ['w', WATCHDOG_CTRL + SET, 1 << 31]],
    good: [['w', PSM_WDSEL, 0x1ffff], ['w', WATCHDOG_CTRL + SET, 1 << 31]],
    goodEnd: 'watchdog',
    reason: /PSM WDSEL 0x18000, leaving CLOCKS, RESETS, .*SIO unreset/,
  },
  {
    rule: 'hang: polling the crystal that was never enabled',
    bad: [['poll', XOSC_STATUS, 25000]],
    good: [...crystal, ['poll', XOSC_STATUS, 25000]],
    end: 'hang',
    reason: /XOSC STATUS\.STABLE with the crystal oscillator not enabled/,
  },
  {
    rule: 'timer_tick: the timer read before the watchdog\'s tick runs',
    bad: [['w', RESETS + CLR, bit('TIMER')], ['r', TIMERAWL]],
    good: [...crystal, ['w', CLK_REF_CTRL, 2], ['w', WATCHDOG_TICK, (1 << 9) | 12], ['w', RESETS + CLR, bit('TIMER')], ['r', TIMERAWL]],
    reason: /read of TIMER \+ 0x028: the watchdog's TICK is not enabled/,
  },
  {
    rule: 'timer_tick: a tick that is not 1 µs of clk_ref',
    bad: [...crystal, ['w', CLK_REF_CTRL, 2], ['w', WATCHDOG_TICK, (1 << 9) | 6], ['w', RESETS + CLR, bit('TIMER')], ['w', TIMER_ALARM0, 1000]],
    good: [...crystal, ['w', CLK_REF_CTRL, 2], ['w', WATCHDOG_TICK, (1 << 9) | 12], ['w', RESETS + CLR, bit('TIMER')], ['w', TIMER_ALARM0, 1000]],
    reason: /write of TIMER \+ 0x010: TICK\.CYCLES 6 of a 12\.000 MHz clk_ref is not 1 µs/,
  },
  {
    rule: 'sio_alias: SIO has no atomic aliases',
    bad: [['w', SIO_GPIO_OUT + SET, 1]],
    good: [['w', SIO_GPIO_OUT + 4, 1]],
    reason: /write of SIO \+ 0x2010/,
  },
  {
    rule: 'ppb_word: an NVIC priority written by byte',
    bad: [['w8', NVIC_IPR0 + 1, 0x80]],
    good: [['w', NVIC_IPR0, 0x8000]],
    reason: /8-bit write of 0xe000e401/,
  },
  {
    rule: 'ppb_word: an NVIC priority written by halfword',
    bad: [['w16', NVIC_IPR0 + 2, 0x80]],
    good: [['w', NVIC_IPR0, 0x800000]],
    reason: /16-bit write of 0xe000e402/,
  },
  {
    rule: 'ppb_word: an NVIC priority read by byte',
    bad: [['r8', NVIC_IPR0 + 1]],
    good: [['r', NVIC_IPR0]],
    reason: /8-bit read of 0xe000e401/,
  },
  {
    rule: 'ppb_word: an NVIC priority read by halfword (looked at while XIP is off, as fetches share the path)',
    bad: [['w', SSI + 0x08, 0], ['r16', NVIC_IPR0 + 2]],
    good: [['w', SSI + 0x08, 0], ['r', NVIC_IPR0]],
    reason: /16-bit read of 0xe000e402/,
  },
  {
    rule: 'vtor_align: a vector table not on a 256-byte boundary',
    bad: [['w', VTOR, 0x20000080]],
    good: [['w', VTOR, 0x20000100]],
    reason: /write of VTOR 0x20000080/,
  },
];

// A device on I2C0 that acknowledges its address and every byte.
function ackEverything(i2c) {
  i2c.onConnect = () => i2c.completeConnect(true);
  i2c.onWriteByte = () => i2c.completeWrite(true);
}

// Op sequences: [op, ...] with 'w' address value, 'r' address, 'poll'
// address times, 'us' microseconds, 'w8'/'w16' address value, 'r8'/'r16'
// address, 'device' (I2C0).
function play(ops, options) {
  const chip = chipOnBoard(options);
  for (const [op, a, b] of ops) {
    if (chip.ends.length) break;
    if (op === 'w') chip.write(a, b);
    else if (op === 'w8') chip.write8(a, b);
    else if (op === 'w16') chip.write16(a, b);
    else if (op === 'r8') chip.read8(a);
    else if (op === 'r16') chip.read16(a);
    else if (op === 'r') chip.read(a);
    else if (op === 'us') chip.advance(a);
    else if (op === 'poll') for (let i = 0; i < b && !chip.ends.length; i++) chip.read(a);
    else if (op === 'device') ackEverything(chip.rp2040.i2c[0]);
    else throw new Error(`unknown op ${op}`);
  }
  return chip.ends;
}

describe('the chip\'s rules, each broken and kept', () => {
  for (const c of CASES) {
    test(c.rule, () => {
      const bad = play(c.bad, c.flash);
      assert.ok(bad.length > 0, 'the broken rule went unnoticed');
      assert.equal(bad[0].end, c.end ?? 'rule', bad[0].reason);
      assert.match(bad[0].reason, c.reason);
      const good = play(c.good, c.flash);
      assert.deepEqual(good.map((e) => e.end), c.goodEnd ? [c.goodEnd] : [], good.map((e) => e.reason).join('; '));
    });
  }
});
