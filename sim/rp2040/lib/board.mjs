// The board around the emulated RP2040: what is (not) on its buses and pins,
// and the chip behaviours rp2040js 1.4.1 leaves out that the firmware relies
// on. Each place where the harness supplies a behaviour says so.

import { GPIOPinState } from 'rp2040js';
import { IC_ENABLE, IC_INTR_MASK, IC_SDA_HOLD } from './registers.mjs';

const TIMER_BASE = 0x40054;
const WATCHDOG_BASE = 0x40058;

// DW_apb_i2c raw interrupt bits and controller state (rp2040js's own values).
const I2C_TX_EMPTY = 1 << 4;
const I2C_IDLE = 0;
const IC_INTR_MASK_RESET = 0x8ff;

// PL011 registers rp2040js does not implement (reads 0xFFFFFFFF, writes
// dropped with a warning), with their reset values. Only stored: receive
// errors never happen, DMA and IrDA are not modelled.
const UART_STORED = { 0x04: 0, 0x20: 0, 0x34: 0x12, 0x48: 0 }; // RSR/ECR, ILPR, IFLS, DMACR

// GPIO interrupt status bits per pin (INTR: EDGE_HIGH, EDGE_LOW).
const GPIO_EDGE_BITS = 0xc;
// PADS_BANK0 GPIOn reset value on the chip: IE, 4 mA drive, pull-down,
// Schmitt trigger.
const PAD_RESET = 0x56;
const FUNCSEL_UART = 2;
const CONSOLE_BAUD = 115200;
// Pins the board pulls up: I2C0 SDA (GPIO 4) and SCL (GPIO 5).
export const BOARD_PULL_UPS = [4, 5];
// Pins on which each UART's TX can appear (function 2).
const UART_TX_PINS = [
  [0, 12, 16, 28],
  [4, 8, 20, 24],
];

// rp2040js reports through a logger; the default one writes its debug and
// info lines to stdout, which carries UART0 here, and throws on errors. This
// one writes to stderr (each distinct message once) and turns the messages
// that mean "the chip would raise a HardFault here" into faults.
export class HarnessLogger {
  constructor({ onFault, write = (line) => process.stderr.write(line + '\n'), maxLines = 50 }) {
    this.onFault = onFault;
    this.write = write;
    this.maxLines = maxLines;
    this.seen = new Set();
    this.suppressed = 0;
  }

  emit(component, message) {
    const line = `rp2040js [${component}] ${message}`;
    if (this.seen.has(line)) return;
    if (this.seen.size >= this.maxLines) {
      this.suppressed++;
      return;
    }
    this.seen.add(line);
    this.write(line);
  }

  debug() {}

  info(component, message) {
    // SEV and YIELD are logged at info level on every execution.
    if (component === 'CortexM0Core') return;
    this.emit(component, message);
  }

  warn(component, message) {
    if (component === 'CortexM0Core' && message.startsWith('Warning: Instruction at')) {
      this.onFault('undefined instruction');
    } else if (component === 'RP2040' && message.startsWith('Read from invalid memory address')) {
      this.onFault(`read from unmapped address 0x${message.split(': ')[1].padStart(8, '0')}`);
    } else if (component === 'RP2040' && message.startsWith('Write to undefined address')) {
      this.onFault(`write to unmapped address 0x${message.split(': ')[1].padStart(8, '0')}`);
    }
    this.emit(component, message);
  }

  error(component, message) {
    if (message.includes('not 32 bit aligned')) {
      const address = /address ([0-9a-f]+)/.exec(message)?.[1] ?? '?';
      this.onFault(`unaligned word read from 0x${address.padStart(8, '0')}`);
    }
    this.emit(component, message);
  }

  flushSummary() {
    if (this.suppressed) {
      this.write(`rp2040js: ${this.suppressed} further distinct messages suppressed`);
    }
  }
}

// The core's own loads, stores and fetches go through one set of functions
// for every chip, each chip's state in `core.access`, so that the
// emulator's compiled code stays valid from one power-up's chip to the next.
// Harness-supplied: rp2040js checks the alignment of word reads only (and
// merely logs it); the Cortex-M0+ faults on any unaligned word or halfword
// access. Instruction fetches are always halfword-aligned. The chip's rules
// (rules.mjs) look at narrow accesses to the PPB and, while XIP is off, at
// reads of flash through `access.checks`; stores to the peripherals and SIO
// (0x40000000 and up) are counted (the runner's polling loops).
export class CoreAccess {
  constructor(onFault) {
    this.fault = onFault;
    this.checks = null;
    this.xipOff = false;
    this.peripheralWrites = 0;
  }
}

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;
export const isPpb = (address) => address >>> 12 === 0xe000e;
export const isXip = (address) => (address - 0x10000000) >>> 0 < 0x4000000;

function readUint32(address) {
  const access = this.access;
  if (access.xipOff && isXip(address)) access.checks.xipFault(address);
  return this.rp2040.readUint32(address);
}

function readUint16(address) {
  const access = this.access;
  if (access.xipOff) access.checks.read16(address);
  if (address & 1) access.fault(`unaligned halfword read from ${hex(address)}`);
  return this.rp2040.readUint16(address);
}

function readUint8(address) {
  const access = this.access;
  if (isPpb(address)) access.checks?.narrow(8, 'read', address);
  else if (access.xipOff && isXip(address)) access.checks.xipFault(address);
  return this.rp2040.readUint8(address);
}

function writeUint32(address, value) {
  const access = this.access;
  if (address >>> 0 >= 0x40000000) access.peripheralWrites++;
  if (address & 3) access.fault(`unaligned word write to ${hex(address)}`);
  this.rp2040.writeUint32(address, value);
}

function writeUint16(address, value) {
  const access = this.access;
  if (address >>> 0 >= 0x40000000) access.peripheralWrites++;
  if (isPpb(address)) access.checks?.narrow(16, 'write', address);
  if (address & 1) access.fault(`unaligned halfword write to ${hex(address)}`);
  this.rp2040.writeUint16(address, value);
}

function writeUint8(address, value) {
  const access = this.access;
  if (address >>> 0 >= 0x40000000) access.peripheralWrites++;
  if (isPpb(address)) access.checks?.narrow(8, 'write', address);
  this.rp2040.writeUint8(address, value);
}

// rp2040js gives each core a hook of its own for BL/BLX; one for all.
function blTaken() {}

export function attachCoreAccess(rp2040, onFault) {
  const { core } = rp2040;
  core.access = new CoreAccess(onFault);
  Object.assign(core, { readUint32, readUint16, readUint8, writeUint32, writeUint16, writeUint8, blTaken });
}

// Harness-supplied: rp2040js has no SCR (reads 0xFFFFFFFF, writes dropped).
// Here it holds its value, and with SEVONPEND set an interrupt becoming
// pending is a wake-up event even when it is disabled in the NVIC: it ends
// a WFE in progress, or makes the next WFE return at once.
const SCR = 0xd10;
const SCR_SEVONPEND = 1 << 4;
const WFE = 0xbf20;
function attachScr(rp2040) {
  const { core, ppb } = rp2040;
  let scr = 0;
  const read = ppb.readUint32.bind(ppb);
  const write = ppb.writeUint32.bind(ppb);
  ppb.readUint32 = (offset) => (offset === SCR ? scr : read(offset));
  ppb.writeUint32 = (offset, value) => {
    if (offset === SCR) scr = value & 0x16;
    else write(offset, value);
  };
  const setInterrupt = core.setInterrupt.bind(core);
  core.setInterrupt = (irq, value) => {
    const newlyPending = value && !(core.pendingInterrupts & (1 << irq));
    setInterrupt(irq, value);
    if (!newlyPending || !(scr & SCR_SEVONPEND)) return;
    if (!core.waiting) {
      core.eventRegistered = true;
    } else if (rp2040.readUint16(core.PC - 2) === WFE) {
      core.waiting = false;
    }
  };
}

// Harness-supplied: rp2040js sets RAW_INTR_STAT.TX_EMPTY only after a byte
// went out, never after an aborted transfer or before the first one; the
// chip raises it whenever the TX FIFO is at or below IC_TX_TL with nothing
// left in the shift register, so a "wait for TX_EMPTY" would hang here.
export function raiseI2CTxEmptyIfIdle(i2c) {
  if (i2c.enable & 1 && i2c.state === I2C_IDLE && i2c.txFIFO.itemCount <= i2c.txThreshold) {
    i2c.setInterrupts(I2C_TX_EMPTY);
  }
}

// Harness-supplied: rp2040js reads IC_INTR_MASK but drops writes to it (so
// IC_INTR_STAT and the I2C interrupt stay 0) and starts it at 0; the chip's
// reset value is 0x8ff. IC_SDA_HOLD is kept as written (rp2040js reads 1 and
// warns on writes). `onWrite(offset)` follows every register write.
function attachI2CRegisters(i2c, onWrite = () => {}) {
  i2c.intEnable = IC_INTR_MASK_RESET;
  let sdaHold = 1;
  const read = i2c.readUint32.bind(i2c);
  const write = i2c.writeUint32.bind(i2c);
  i2c.readUint32 = (offset) => (offset === IC_SDA_HOLD ? sdaHold : read(offset));
  i2c.writeUint32 = (offset, value) => {
    if (offset === IC_INTR_MASK) {
      i2c.intEnable = value & 0x1fff;
      i2c.checkInterrupts();
    } else if (offset === IC_SDA_HOLD) {
      sdaHold = value & 0xffffff;
    } else {
      write(offset, value);
      if (offset === IC_ENABLE) raiseI2CTxEmptyIfIdle(i2c);
    }
    onWrite(offset);
  };
}

// Nothing answers on I2C0/I2C1: every address is NACKed. rp2040js completes
// the whole transfer at once: start, address NACK (TX_ABRT with
// ABRT_7B_ADDR_NOACK, TX FIFO flushed), stop (STOP_DET).
function attachI2CNoDevice(i2c) {
  i2c.onStart = () => i2c.completeStart();
  i2c.onConnect = () => i2c.completeConnect(false);
  i2c.onWriteByte = () => i2c.completeWrite(false);
  i2c.onReadByte = () => i2c.completeRead(0xff);
  i2c.onStop = () => {
    i2c.completeStop();
    raiseI2CTxEmptyIfIdle(i2c);
  };
}

// Nothing on SPI0/SPI1 either. MISO floats; the pad's reset pull-down holds
// it low, so every received frame is 0x00.
function attachSPI(spi) {
  spi.onTransmit = () => spi.completeTransmit(0x00);
}

// Harness-supplied pad behaviour: rp2040js feeds GPIO inputs only from
// outside (setInputValue) and ignores pulls and the pin's own output. Here a
// pin reads what it drives when its output is enabled; otherwise what the
// outside drives (`external[pin]`: 0 low, 1 high, -1 nothing); otherwise high
// when the board pulls it up (`pullUps`) or its pad pull-up is on, with both
// pulls on (bus keeper) its last level, else low (the pad's pull-down or
// nothing at all). Returns refresh(pin), to call when `external` changes.
export function attachGPIO(rp2040, external, pullUps = BOARD_PULL_UPS) {
  const boardPullUp = new Set(pullUps);
  const level = (pin) => {
    switch (pin.value) {
      case GPIOPinState.High:
        return true;
      case GPIOPinState.Low:
        return false;
      default:
        break;
    }
    const outside = external[pin.index];
    if (outside >= 0) return outside === 1;
    if (boardPullUp.has(pin.index)) return true;
    if (pin.value === GPIOPinState.InputBusKeeper) return pin.rawInputValue;
    return pin.value === GPIOPinState.InputPullUp;
  };
  const update = (pin) => {
    const value = level(pin);
    if (value !== pin.rawInputValue) pin.setInputValue(value);
  };
  for (const pin of rp2040.gpio) {
    // Harness-supplied: rp2040js resets the pads to 0x36 (input disabled);
    // the chip's reset value has the input enabled.
    pin.padValue = PAD_RESET;
    pin.lastValue = pin.value;
    pin.setInputValue(level(pin));
    pin.irqStatus &= ~GPIO_EDGE_BITS; // no edge has happened at reset
    pin.addListener(() => update(pin));
  }
  return (index) => update(rp2040.gpio[index]);
}

// Harness-supplied: rp2040js arms ALARMn for (target - now) whole
// microseconds counted from the current fractional time, so the alarm fires
// up to 1 µs before TIMERAWL reaches the target. The chip fires when the
// counter equals the target; here the alarm falls due exactly at the start of
// that microsecond (at once when the target is the current count, after the
// 32-bit wrap when it is in the past).
function attachTimer(rp2040) {
  const timer = rp2040.peripherals[TIMER_BASE];
  const { clock } = rp2040;
  const write = timer.writeUint32.bind(timer);
  timer.writeUint32 = (offset, value) => {
    if (offset < 0x10 || offset > 0x1c) {
      write(offset, value);
      return;
    }
    const alarm = timer.alarms[(offset - 0x10) >> 2];
    const nowNanos = clock.nanos;
    const nowMicros = Math.floor(nowNanos / 1000);
    const delta = (value - nowMicros) >>> 0;
    alarm.armed = true;
    alarm.targetMicros = value >>> 0;
    alarm.clockAlarm.schedule(delta === 0 ? 0 : (nowMicros + delta) * 1000 - nowNanos);
  };
}

// Harness-supplied: the PL011 registers rp2040js lacks hold what is written.
function attachUARTRegisters(uart) {
  const stored = { ...UART_STORED };
  const read = uart.readUint32.bind(uart);
  const write = uart.writeUint32.bind(uart);
  uart.readUint32 = (offset) => (offset in stored ? stored[offset] : read(offset));
  uart.writeUint32 = (offset, value) => {
    if (offset === 0x04) stored[offset] = 0; // writing RSR/ECR clears the errors
    else if (offset in stored) stored[offset] = value & 0xffff;
    else write(offset, value);
  };
}

// UART bytes: UART0 to `onUart0`, UART1 collected and optionally looped back
// into its own receive FIFO. rp2040js sends each byte the moment it is
// written, whatever the enable bits and pin functions say; the chip would
// not, so the first byte sent that way gets a warning.
function attachUARTs(rp2040, { onUart0, onUart1, uart1Loopback, warn }) {
  rp2040.uart.forEach((uart, index) => {
    let checked = false;
    uart.onByte = (byte) => {
      if (!checked) {
        checked = true;
        const problems = [];
        if (!uart.enabled || !uart.txEnabled) problems.push('UARTCR has UARTEN or TXE clear');
        if (!UART_TX_PINS[index].some((pin) => rp2040.gpio[pin].functionSelect === FUNCSEL_UART)) {
          problems.push(`no TX pin (GPIO ${UART_TX_PINS[index].join('/')}) has function UART`);
        }
        if (problems.length) warn(`UART${index} sent a byte although ${problems.join(' and ')}; the chip would not send it`);
        // The console runs at 115200 baud; rp2040js sends at any rate, even
        // with clk_peri stopped.
        const clkPeri = rp2040.clocks.periFreq;
        const baud = uart.baudDivider && clkPeri ? Math.round(clkPeri / (uart.baudDivider * 16)) : 0;
        if (index === 0 && Math.abs(baud - CONSOLE_BAUD) > CONSOLE_BAUD * 0.02) {
          const why = !clkPeri ? 'clk_peri is stopped' : !uart.baudDivider ? 'IBRD/FBRD are not set' : `clk_peri ${clkPeri} Hz gives ${baud} baud`;
          warn(`UART0 is not at the console's ${CONSOLE_BAUD} baud: ${why}`);
        }
      }
      if (index === 0) {
        onUart0(byte);
      } else {
        onUart1(byte);
        if (uart1Loopback) uart.feedByte(byte);
      }
    };
  });
}

// The chip behaviours every board needs (see above), and the watchdog's
// reboot as the end of a run: `events.onWatchdog(reason)`, once
// `watchdogFired()` (the chip's rules) says it is one. `onI2CWrite(i2c,
// offset)` follows every I2C register write.
export function attachChip(rp2040, { exactTimer = true, events, onI2CWrite, watchdogFired = () => true }) {
  attachScr(rp2040);
  for (const i2c of rp2040.i2c) attachI2CRegisters(i2c, onI2CWrite && ((offset) => onI2CWrite(i2c, offset)));
  for (const uart of rp2040.uart) attachUARTRegisters(uart);
  if (exactTimer) attachTimer(rp2040);
  // rp2040js counts the watchdog down itself (at 2 MHz: the chip decrements
  // twice per 1 µs tick, erratum RP2040-E1) and calls this hook on the
  // CTRL.TRIGGER write or when the count reaches zero, but only logs by
  // default. The reboot that follows is the end of a run here. The count
  // stops too: rp2040js re-arms its alarm at a count of zero, which falls due
  // at once, again and again, within the same clock tick.
  const watchdog = rp2040.peripherals[WATCHDOG_BASE];
  watchdog.onWatchdogTrigger = () => {
    watchdog.alarm.enable = false;
    watchdog.timer.enable = false;
    if (watchdogFired()) events.onWatchdog(watchdog.reason & 2 ? 'trigger' : 'timeout');
  };
}

// The board with nothing on its buses. `events` receives onUart0/onUart1
// bytes, onWatchdog(reason), and warnings.
export function attachBoard(rp2040, { high = [], uart1Loopback = false, exactTimer = true, events, watchdogFired }) {
  attachChip(rp2040, { exactTimer, events, watchdogFired });
  for (const i2c of rp2040.i2c) attachI2CNoDevice(i2c);
  for (const spi of rp2040.spi) attachSPI(spi);
  const external = new Int8Array(rp2040.gpio.length).fill(-1);
  for (const pin of high) external[pin] = 1;
  attachGPIO(rp2040, external);
  attachUARTs(rp2040, { ...events, uart1Loopback });
}
