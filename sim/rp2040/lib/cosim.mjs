// The chip's buses and pins against the world over the link (link.mjs), in
// virtual time. rp2040js completes UART, I2C and SPI transfers the moment the
// image starts them; here each takes the time it takes on the wire (from the
// peripheral's registers and clocks), is sent to the world stamped with the
// chip's time when it ends on the bus, and completes in the emulator only
// after the world's reply. The world's next event is an alarm on the
// emulator's clock, so the chip never runs past it.

import { attachChip, attachGPIO, raiseI2CTxEmptyIfIdle } from './board.mjs';
import { NONE } from './link.mjs';
import { SSPCPSR, SSPCR0, SSPCR1, SSPSR, UARTCR, UARTDR, UARTFBRD, UARTFR, UARTIBRD, UARTIFLS, UARTLCR_H } from './registers.mjs';

const code = (letter) => letter.charCodeAt(0);

// PL011
const FR_BUSY = 1 << 3;
const FR_TXFF = 1 << 5;
const FR_TXFE = 1 << 7;
const LCR_H_PEN = 1 << 1;
const LCR_H_STP2 = 1 << 3;
const UART_FIFO_DEPTH = 32;
const INT_RX = 1 << 4;
const INT_RT = 1 << 6;
// Receive trigger levels by UARTIFLS.RXIFLSEL: 1/8, 1/4, 1/2, 3/4, 7/8 full.
const RX_TRIGGER = [4, 8, 16, 24, 28];

// DW_apb_i2c
const IC_CON_TX_EMPTY_CTRL = 1 << 8;
const I2C_STATUS = new Set([0x34, 0x70, 0x74, 0x78]); // IC_RAW_INTR_STAT, IC_STATUS, IC_TXFLR, IC_RXFLR
const I2C_TX_EMPTY = 1 << 4;

// `B` message kinds.
const RATE_UART = 0;
const RATE_I2C = 1;
const RATE_SPI = 2;

// Pad drive in `G`.
const DRIVE_RELEASED = 0;
const DRIVE_LOW = 1;
const DRIVE_HIGH = 2;
// Pad pulls in `L`.
const PULL_UP = 1;
const PULL_DOWN = 2;

// The core asleep in WFE/WFI (Z): 1 from the instruction on, 0 once an
// event or interrupt wakes it.
export function sendWaiting(rp2040, link, asleep) {
  link.begin('Z', Math.floor((rp2040.clock.nanos + 0.001) / 1000));
  link.out[11] = asleep ? 1 : 0;
  link.exchange(12);
}

export const END_WATCHDOG = 1;
export const END_FAULT = 2;
export const END_RULE = 3;
export const END_HANG = 4;

// onPoll() is called on every read of a status register whose value changes
// only at a scheduled event (UARTFR, SSPSR, the I2C status and levels).
export function attachCosim(rp2040, link, { warn, onWatchdog, onPoll = () => {}, watchdogFired }) {
  const { clock } = rp2040;
  const { out } = link;

  // Chip time in whole µs (TIMER's count). The tiny offset absorbs the
  // rounding of alarms that fall due on a µs boundary.
  const now = () => Math.floor((clock.nanos + 0.001) / 1000);
  // G, F and L: t, pin, value.
  const put = (type, pin, value) => {
    link.begin(type, now());
    out[11] = pin;
    out[12] = value;
    link.exchange(13);
  };
  const warned = new Set();
  const warnOnce = (message) => {
    if (warned.has(message)) return;
    warned.add(message);
    warn(message);
  };

  // The world's next event.
  const worldAlarm = clock.createAlarm(() => {
    const t = link.tNext;
    link.begin('T', t);
    link.exchange(11);
  });
  link.handlers.timeNext = (tNext) => {
    if (tNext === NONE) {
      worldAlarm.cancel();
      return;
    }
    worldAlarm.schedule(Math.max(0, tNext * 1000 - clock.nanos));
  };

  // --- rates (B)
  const rates = new Map();
  const rate = (what, index, hz) => {
    const key = what * 2 + index;
    hz = Math.max(0, Math.min(0xffffffff, Math.round(hz)));
    if ((rates.get(key) ?? 0) === hz) return;
    rates.set(key, hz);
    link.begin('B', now());
    out[11] = what;
    out[12] = index;
    out.writeUInt32LE(hz, 13);
    link.exchange(17);
  };

  // --- GPIO: pad drive (G) and function (F); the world's levels (I)
  // The board's pull-ups are the world's: it drives those lines with I.
  const external = new Int8Array(rp2040.gpio.length).fill(-1);
  const refresh = attachGPIO(rp2040, external, []);
  const lastDrive = new Uint8Array(rp2040.gpio.length);
  const lastFunction = new Uint8Array(rp2040.gpio.length).fill(0x1f);
  const syncPin = (pin) => {
    const i = pin.index;
    const fn = pin.functionSelect;
    if (fn !== lastFunction[i]) {
      lastFunction[i] = fn;
      put('F', i, fn);
    }
    const drive = pin.outputEnable ? (pin.outputValue ? DRIVE_HIGH : DRIVE_LOW) : DRIVE_RELEASED;
    if (drive !== lastDrive[i]) {
      lastDrive[i] = drive;
      put('G', i, drive);
    }
  };
  for (const pin of rp2040.gpio) pin.addListener(() => syncPin(pin));
  // A function select write changes the pad's value only sometimes (NULL to
  // UART: released both ways); the function is followed on every write.
  const ioBank0 = rp2040.peripherals[0x40014];
  const ioWrite = ioBank0.writeUint32.bind(ioBank0);
  ioBank0.writeUint32 = (offset, value) => {
    ioWrite(offset, value);
    const index = offset >>> 3;
    if (offset < 0xf0 && offset & 4) syncPin(rp2040.gpio[index]);
  };
  // Pad pulls (L): bit 0 pull-up, bit 1 pull-down; from the reset state
  // (pull-down) on.
  const lastPulls = new Uint8Array(rp2040.gpio.length).fill(PULL_DOWN);
  const pads = rp2040.peripherals[0x4001c];
  const padsWrite = pads.writeUint32.bind(pads);
  pads.writeUint32 = (offset, value) => {
    padsWrite(offset, value);
    const index = (offset - 4) >>> 2;
    if (offset < 4 || index >= rp2040.gpio.length) return;
    const pin = rp2040.gpio[index];
    const pulls = (pin.pullupEnabled ? PULL_UP : 0) | (pin.pulldownEnabled ? PULL_DOWN : 0);
    if (pulls !== lastPulls[index]) {
      lastPulls[index] = pulls;
      put('L', index, pulls);
    }
  };
  link.handlers.input = (pin, level) => {
    external[pin] = level === 2 ? -1 : level;
    refresh(pin);
  };

  // --- UART: TX through the FIFO at the line rate (U), RX from the world (V)
  const uarts = rp2040.uart.map((uart, index) => new UartLine(rp2040, uart, index, { now, link, rate, warnOnce, onPoll }));
  link.handlers.uartRx = (index, byte) => uarts[index].receive(byte);

  // --- I2C and SPI
  const i2cs = rp2040.i2c.map((i2c, index) => new I2CBus(rp2040, i2c, index, { link, now, rate }));
  rp2040.spi.forEach((spi, index) => attachSPIBus(rp2040, spi, index, { link, now, rate, warnOnce, onPoll }));

  attachChip(rp2040, {
    events: { onWatchdog, warn },
    watchdogFired,
    onI2CWrite: (i2c) => i2cs[rp2040.i2c.indexOf(i2c)].checkRate(),
  });
  // attachChip wraps the I2C registers itself; the TX_EMPTY rule goes on top.
  for (const bus of i2cs) bus.attachTxEmptyRule();
  for (const i2c of rp2040.i2c) {
    const read = i2c.readUint32.bind(i2c);
    i2c.readUint32 = (offset) => {
      if (I2C_STATUS.has(offset)) onPoll();
      return read(offset);
    };
  }

  rp2040.addClockListener(() => {
    for (const u of uarts) u.checkRate();
    for (const bus of i2cs) bus.checkRate();
  });
  // A UART is busy while its shift register or FIFO holds a byte.
  return { uartBusy: (index) => uarts[index].shifting || uarts[index].count > 0 };
}

// One PL011's line. The TX FIFO (32 bytes with FEN, else a 1-byte holding
// register) feeds the shift register; a byte takes start + data + parity +
// stop bits at the baud rate IBRD/FBRD give from clk_peri, and reaches the
// world (U) when its stop bit ends. UARTFR's TXFF, TXFE and BUSY follow.
class UartLine {
  constructor(rp2040, uart, index, { now, link, rate, warnOnce, onPoll }) {
    Object.assign(this, { rp2040, uart, index, now, link, rateFn: rate, warnOnce });
    this.fifo = new Uint8Array(UART_FIFO_DEPTH);
    this.head = 0;
    this.count = 0;
    this.shifting = false;
    this.shiftByte = 0;
    this.alarm = rp2040.clock.createAlarm(() => this.stopBitEnd());
    this.timeout = rp2040.clock.createAlarm(() => this.receiveTimeout());
    uart.onByte = (byte) => this.write(byte);
    uart.onBaudRateChange = () => this.checkRate();
    const read = uart.readUint32.bind(uart);
    const write = uart.writeUint32.bind(uart);
    uart.readUint32 = (offset) => {
      const value = read(offset);
      if (offset === UARTDR) this.updateRx();
      if (offset !== UARTFR) return value;
      onPoll();
      return (value & ~(FR_TXFE | FR_TXFF | FR_BUSY)) |
        (this.count === 0 ? FR_TXFE : 0) |
        (this.count >= this.depth ? FR_TXFF : 0) |
        (this.shifting ? FR_BUSY : 0);
    };
    uart.writeUint32 = (offset, value) => {
      write(offset, value);
      if (offset === UARTIBRD || offset === UARTFBRD || offset === UARTLCR_H || offset === UARTCR) this.checkRate();
    };
  }

  get depth() {
    return this.uart.fifosEnabled ? UART_FIFO_DEPTH : 1;
  }

  checkRate() {
    const { uart } = this;
    const hz = uart.enabled && uart.baudDivider ? this.rp2040.clkPeri / (16 * uart.baudDivider) : 0;
    this.rateFn(RATE_UART, this.index, hz);
  }

  byteNanos() {
    const { uart, rp2040 } = this;
    const bits = this.bitsPerByte();
    if (!rp2040.clocks.periFreq) this.warnOnce(`UART${this.index} sends with clk_peri stopped; timed at ${rp2040.clkPeri} Hz`);
    let divider = uart.baudDivider;
    if (!divider) {
      this.warnOnce(`UART${this.index} sends with IBRD/FBRD unset; timed at 115200 baud`);
      divider = rp2040.clkPeri / (16 * 115200);
    }
    return (bits * 16 * divider * 1e9) / rp2040.clkPeri;
  }

  write(byte) {
    const { uart } = this;
    if (!uart.enabled || !uart.txEnabled) {
      this.warnOnce(`UART${this.index} written with UARTEN or TXE clear: the byte is not sent`);
      return;
    }
    if (!this.shifting) {
      this.shift(byte);
    } else if (this.count < this.depth) {
      this.fifo[(this.head + this.count) % UART_FIFO_DEPTH] = byte;
      this.count++;
    }
    // A write to a full FIFO is lost, as on the chip.
  }

  shift(byte) {
    this.shifting = true;
    this.shiftByte = byte;
    this.alarm.schedule(this.byteNanos());
  }

  stopBitEnd() {
    const byte = this.shiftByte;
    if (this.count) {
      const next = this.fifo[this.head];
      this.head = (this.head + 1) % UART_FIFO_DEPTH;
      this.count--;
      this.shift(next);
    } else {
      this.shifting = false;
    }
    const { link } = this;
    link.begin('U', this.now());
    link.out[11] = this.index;
    link.out[12] = byte;
    link.exchange(13);
  }

  // A byte whole on the RX line (the world knows the pin functions): into
  // the RX FIFO when the receiver is on and there is room (else lost, an
  // overrun).
  receive(byte) {
    const { uart } = this;
    if (!uart.enabled || !uart.rxEnabled) return;
    if (uart.rxFIFO.itemCount >= this.depth) return;
    uart.feedByte(byte);
    this.updateRx();
    // The receive time-out: 32 bit periods without a new byte.
    this.timeout.schedule((32 * this.byteNanos()) / this.bitsPerByte());
  }

  bitsPerByte() {
    const lcr = this.uart.lineCtrlRegister;
    return 1 + this.uart.wordLength + (lcr & LCR_H_PEN ? 1 : 0) + (lcr & LCR_H_STP2 ? 2 : 1);
  }

  // rp2040js raises the receive interrupt for every byte and drops it only
  // when the FIFO is empty; the PL011 raises it while the FIFO holds at
  // least its trigger level (any byte without FEN), and the receive
  // time-out interrupt when bytes have waited 32 bit periods, until the
  // FIFO is empty.
  updateRx() {
    const { uart } = this;
    const level = uart.rxFIFO.itemCount;
    const trigger = uart.fifosEnabled ? RX_TRIGGER[(uart.readUint32(UARTIFLS) >> 3) & 7] ?? 16 : 1;
    if (level >= trigger) uart.interruptStatus |= INT_RX;
    else uart.interruptStatus &= ~INT_RX;
    if (level === 0) uart.interruptStatus &= ~INT_RT;
    uart.checkInterrupts();
  }

  receiveTimeout() {
    const { uart } = this;
    if (uart.rxFIFO.itemCount === 0) return;
    uart.interruptStatus |= INT_RT;
    uart.checkInterrupts();
  }
}

// One DW_apb_i2c as master. Each bus phase takes its bit times at the SCL
// rate from IC_*_SCL_HCNT + LCNT over clk_sys: START and the address 10, a
// byte 9 (with its ACK bit), STOP 1. The world hears of a phase when it ends
// (S, W, R, P) and its answer completes the phase in the emulator.
class I2CBus {
  constructor(rp2040, i2c, index, { link, now, rate }) {
    Object.assign(this, { rp2040, i2c, index, link, now, rateFn: rate });
    this.phase = 0;
    this.restart = false;
    this.address = 0;
    this.read = false;
    this.byte = 0;
    this.masterAck = false;
    this.onBus = false;
    this.inFlight = false;
    this.alarm = rp2040.clock.createAlarm(() => this.phaseEnd());
    i2c.onStart = (restart) => {
      // A repeated START only while the controller holds the bus.
      this.restart = !!restart && this.onBus;
      i2c.completeStart();
    };
    i2c.onConnect = (address, mode) => {
      this.address = address & 0x7f;
      this.read = mode === 1;
      this.begin(code('S'), 10);
    };
    i2c.onWriteByte = (byte) => {
      this.byte = byte;
      this.begin(code('W'), 9);
    };
    i2c.onReadByte = (ack) => {
      this.masterAck = !!ack;
      this.begin(code('R'), 9);
    };
    i2c.onStop = () => {
      if (!this.onBus) {
        // Nothing was started on the bus.
        i2c.completeStop();
        raiseI2CTxEmptyIfIdle(i2c);
        return;
      }
      this.begin(code('P'), 1);
    };
  }

  // With IC_CON.TX_EMPTY_CTRL the chip raises TX_EMPTY only once the most
  // recently popped command has left the shift register; rp2040js raises it
  // when the command is popped.
  attachTxEmptyRule() {
    const { i2c } = this;
    const setInterrupts = i2c.setInterrupts.bind(i2c);
    i2c.setInterrupts = (mask) => {
      if (mask & I2C_TX_EMPTY && this.inFlight && i2c.control & IC_CON_TX_EMPTY_CTRL) mask &= ~I2C_TX_EMPTY;
      if (mask) setInterrupts(mask);
    };
  }

  bitNanos() {
    const { i2c, rp2040 } = this;
    const cycles = Math.max(1, i2c.sclHighPeriod + i2c.sclLowPeriod);
    return (cycles * 1e9) / rp2040.clkSys;
  }

  // The SCL rate whenever the controller is enabled (the SDK disables it
  // between transfers: that is not a change of rate).
  checkRate() {
    const { i2c, rp2040 } = this;
    if (i2c.enable & 1) this.rateFn(RATE_I2C, this.index, rp2040.clkSys / Math.max(1, i2c.sclHighPeriod + i2c.sclLowPeriod));
  }

  begin(phase, bits) {
    this.phase = phase;
    this.inFlight = phase !== code('P');
    if (phase === code('S')) this.onBus = true;
    this.alarm.schedule(bits * this.bitNanos());
  }

  phaseEnd() {
    const { i2c, link, index } = this;
    const { out } = link;
    const phase = this.phase;
    link.begin(String.fromCharCode(phase), this.now());
    out[11] = index;
    this.inFlight = false;
    switch (phase) {
      case code('S'): {
        out[12] = this.address;
        out[13] = this.read ? 1 : 0;
        out[14] = this.restart ? 1 : 0;
        const ack = link.exchange(15, 'K');
        i2c.completeConnect(!!ack);
        break;
      }
      case code('W'): {
        out[12] = this.byte;
        const ack = link.exchange(13, 'K');
        i2c.completeWrite(!!ack);
        break;
      }
      case code('R'): {
        out[12] = this.masterAck ? 1 : 0;
        const byte = link.exchange(13, 'D');
        i2c.completeRead(byte);
        break;
      }
      case code('P'):
        link.exchange(12);
        this.onBus = false;
        i2c.completeStop();
        raiseI2CTxEmptyIfIdle(i2c);
        return;
      default:
        return;
    }
    // The byte has left the shift register: TX_EMPTY when nothing else was
    // popped and the FIFO is at or below its threshold.
    if (!this.inFlight && i2c.enable & 1 && i2c.txFIFO.itemCount <= i2c.txThreshold) {
      i2c.setInterrupts(I2C_TX_EMPTY);
    }
  }
}

// One PL022 as master: a frame takes its data bits at clk_peri / (CPSDVSR ×
// (1 + SCR)); the world gets the byte when the frame ends (X) and its reply
// is the byte received. With SSE clear nothing is clocked: the frame reads
// 0x00 at once (and a warning).
function attachSPIBus(rp2040, spi, index, { link, now, rate, warnOnce, onPoll }) {
  let pending = 0;
  const alarm = rp2040.clock.createAlarm(() => {
    link.begin('X', now());
    link.out[11] = index;
    link.out[12] = pending & 0xff;
    spi.completeTransmit(link.exchange(13, 'D'));
  });
  spi.onTransmit = (value) => {
    if (!spi.enabled || !spi.clockFrequency) {
      warnOnce(`SPI${index} written with SSE clear or no clock: nothing is clocked out, the frame reads 0x00`);
      spi.completeTransmit(0);
      return;
    }
    if (spi.dataBits !== 8) warnOnce(`SPI${index} sends ${spi.dataBits}-bit frames; the world gets their low 8 bits`);
    pending = value;
    alarm.schedule((spi.dataBits * 1e9) / spi.clockFrequency);
  };
  const checkRate = () => rate(RATE_SPI, index, spi.enabled ? spi.clockFrequency : 0);
  const read = spi.readUint32.bind(spi);
  spi.readUint32 = (offset) => {
    if (offset === SSPSR) onPoll();
    return read(offset);
  };
  const write = spi.writeUint32.bind(spi);
  spi.writeUint32 = (offset, value) => {
    write(offset, value);
    if (offset === SSPCR0 || offset === SSPCR1 || offset === SSPCPSR) checkRate();
  };
  rp2040.addClockListener(checkRate);
}

