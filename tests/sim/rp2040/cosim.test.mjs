// The harness's co-simulation mode (--cosim) against a small world written
// here (world.mjs): the chip's bus traffic and pins in virtual time, the
// timing rules of the link, the ends of a power-up, and the firmware image's
// first boot against a world with nothing on its buses.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { describe, test } from 'node:test';
import { fixture, harnessPath, printed, runImage } from './support.mjs';
import { runWorld } from './world.mjs';

// What cosim.elf programs (fixtures/cosim.c, fixture.h), at clk_sys =
// clk_peri = 125 MHz.
const CLK = 125e6;
const UART_BAUD = CLK / (16 * (67 + 52 / 64)); // IBRD 67, FBRD 52
const UART_BYTE_US = (10 * 1e6) / UART_BAUD; // 8N1: 10 bit times
const I2C_BIT_US = ((125 + 187) * 1e6) / CLK; // IC_FS_SCL_HCNT + LCNT
const SPI_BIT_US = (4 * (1 + 9) * 1e6) / CLK; // CPSDVSR 4, SCR 9
const BLOCK = '0123456789abcdefghijklmnopqrstuvwxyzABCD';
// Stamps are whole µs; the image's own instructions between a bus event and
// its next register access take well under this.
const SLACK_US = 2;

const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) <= SLACK_US, `${what}: ${actual}, expected ${expected.toFixed(1)}`);
const lineOf = (text, start) => text.split('\r\n').find((l) => l.startsWith(start)) ?? '';

// A world with a device at 0x50 on I2C0 (ACKs, records what it is written,
// answers reads with `memory`), an SPI device answering each byte inverted,
// GPIO 14 driven high at 150 ms and released at 151 ms, "hi" on UART0's RX.
function busWorld(options = {}) {
  const memory = [0xc3, 0x3c];
  let index = 0;
  const written = [];
  const run = runWorld(fixture('cosim.elf'), {
    devices: {
      0x50: {
        start: () => ((index = 0), 1),
        write: (byte) => (written.push(byte), 1),
        read: () => memory[index++],
      },
    },
    spi: (byte) => byte ^ 0xff,
    at: [
      { t: 150000, input: [14, 1] },
      { t: 151000, input: [14, 2] },
      { t: 160000, uart: [0, 0x68] },
      { t: 160100, uart: [0, 0x69] },
    ],
    ...options,
  });
  return run.then((world) => ({ ...world, written }));
}

describe('co-simulation: the chip against a world', async () => {
  const world = await busWorld();
  const { written } = world;
  const { events, uart0 } = world;
  const ofType = (...types) => events.filter((e) => types.includes(e.type));

  test('the run ends with the watchdog reboot told to the world; no event after the announced t_next', () => {
    assert.equal(world.status, 0, world.stderr);
    assert.deepEqual(world.violations, []);
    const last = events.at(-1);
    assert.equal(last.type, 'E');
    assert.equal(last.how, 1);
    assert.match(world.stderr, /end=watchdog .*\(watchdog trigger\)/);
  });

  test('UART0: bytes one 10-bit time apart at the programmed rate; a full FIFO and the drain hold the writer', () => {
    const bytes = ofType('U').slice(0, BLOCK.length);
    assert.equal(Buffer.from(bytes.map((e) => e.byte)).toString(), BLOCK);
    const [rate] = ofType('B').filter((e) => e.what === 0 && e.index === 0);
    assert.equal(rate.rate, Math.round(UART_BAUD));
    // The first byte starts when it is written (the rate's B), then back to back.
    bytes.forEach((e, k) => near(e.t, rate.t + (k + 1) * UART_BYTE_US, `byte ${k}`));
    const line = lineOf(uart0, 'uart ');
    // 33 bytes fit (32 in the FIFO, one in the shift register); the 40th
    // waits until 7 have gone. BUSY clears with the last stop bit.
    near(printed(line, 't1'), bytes[6].t, 'last write');
    near(printed(line, 't2'), bytes[39].t, 'BUSY clear');
  });

  test('I2C0 at 400 kHz: START + address 10 bit times, bytes 9, STOP 1; replies reach the image; a NACK aborts', () => {
    const [enable] = ofType('B').filter((e) => e.what === 1 && e.rate > 0);
    assert.equal(enable.rate, Math.round(1e6 / I2C_BIT_US));
    const bus = ofType('S', 'W', 'R', 'P');
    assert.deepEqual(bus.map(({ t, ...rest }) => rest), [
      { type: 'S', bus: 0, addr: 0x50, read: 0, restart: 0 },
      { type: 'W', bus: 0, byte: 0x12 },
      { type: 'W', bus: 0, byte: 0x34 },
      { type: 'S', bus: 0, addr: 0x50, read: 1, restart: 1 },
      { type: 'R', bus: 0, ack: 1 },
      { type: 'R', bus: 0, ack: 0 },
      { type: 'P', bus: 0 },
      { type: 'S', bus: 0, addr: 0x51, read: 0, restart: 0 },
      { type: 'P', bus: 0 },
    ]);
    const bits = [10, 9, 9, 10, 9, 9, 1];
    let t = enable.t;
    bits.forEach((n, k) => {
      t += n * I2C_BIT_US;
      near(bus[k].t, t, `${bus[k].type} #${k}`);
      t = bus[k].t; // the next phase starts when the image gives it
    });
    near(bus[8].t - bus[7].t, I2C_BIT_US, 'STOP after the NACK');
    assert.deepEqual(written, [0x12, 0x34]);
    const line = lineOf(uart0, 'i2c ');
    // TX_EMPTY (with TX_EMPTY_CTRL) rises as each byte leaves, not when the
    // controller takes it from the FIFO.
    near(printed(line, 'te1'), bus[1].t, 'TX_EMPTY after 0x12');
    near(printed(line, 'te2'), bus[2].t, 'TX_EMPTY after 0x34');
    near(printed(line, 'stop'), bus[6].t, 'STOP_DET');
    assert.deepEqual([printed(line, 'n'), printed(line, 'rx0'), printed(line, 'rx1')], [2, 0xc3, 0x3c]);
    const nack = lineOf(uart0, 'nack ');
    near(printed(nack, 'abrt'), bus[7].t, 'TX_ABRT');
    assert.equal(printed(nack, 'source'), 1, 'ABRT_7B_ADDR_NOACK');
  });

  test('SPI0: frames 8 bit times at the PL022 rate under the chip select, with the reply bytes', () => {
    const [rate] = ofType('B').filter((e) => e.what === 2 && e.rate > 0);
    assert.equal(rate.rate, Math.round(1e6 / SPI_BIT_US));
    const cs = ofType('G').filter((e) => e.pin === 17);
    const frames = ofType('X');
    assert.deepEqual(frames.map((e) => e.byte), [0xa5, 0x5a]);
    assert.deepEqual(cs.map((e) => e.value), [2, 1, 2], 'chip select: driven high, low, high');
    near(frames[0].t, cs[1].t + 8 * SPI_BIT_US, 'first frame');
    near(frames[1].t, frames[0].t + 8 * SPI_BIT_US, 'second frame');
    assert.ok(cs[2].t >= frames[1].t);
    const line = lineOf(uart0, 'spi ');
    assert.deepEqual([printed(line, 'rx0'), printed(line, 'rx1')], [0x5a, 0xa5]);
  });

  test('GPIO: function selects, pulls and SIO drive reach the world; its levels reach the image on time', () => {
    const fn = (pin) => ofType('F').filter((e) => e.pin === pin).map((e) => e.value);
    assert.deepEqual([fn(0), fn(1), fn(4), fn(5), fn(14), fn(15), fn(17)], [[2], [2], [3], [3], [5], [5], [5]]);
    assert.deepEqual(ofType('L').map((e) => [e.pin, e.value]), [[4, 1], [5, 1]], 'pull-up on, pull-down off');
    // OE set with OUT low, then high, then low.
    assert.deepEqual(ofType('G').filter((e) => e.pin === 15).map((e) => e.value), [1, 2, 1]);
    const line = lineOf(uart0, 'gpio ');
    // Released at 151000, the pad's reset pull-down takes it low.
    assert.deepEqual([printed(line, 'high'), printed(line, 'low')], [150000, 151000]);
  });

  test('notifications the world declares quiet (Q) go unanswered, with the same events at the same times', async () => {
    const quiet = await busWorld({ quiet: 1 | 2 | 4 | 8 | 16 });
    assert.equal(quiet.status, 0, quiet.stderr);
    assert.deepEqual(quiet.violations, []);
    assert.deepEqual(quiet.events, events);
  });

  test('UART0 RX: bytes from the world in the receive FIFO; below the trigger level only the time-out interrupts', () => {
    const line = lineOf(uart0, 'rx=');
    assert.ok(line.startsWith('rx=hi '), line);
    // 32 bit periods after the last byte arrived (160100).
    near(printed(line, 'rt'), 160100 + (32 * UART_BYTE_US) / 10, 'receive time-out');
    assert.equal(printed(line, 'rxris'), 0);
    assert.equal(printed(line, 'after'), 0, 'both clear once the FIFO is read empty');
  });
});

describe('co-simulation: ends of a power-up', () => {
  test('the world powers off: the harness exits at once; bytes still in the FIFO are lost', async () => {
    // The crystal's 1 ms start-up comes first; the block's bytes go out after it.
    const limitUs = 2500;
    const world = await runWorld(fixture('cosim.elf'), { limitUs });
    assert.equal(world.status, 0, world.stderr);
    assert.deepEqual(world.violations, []);
    assert.match(world.stderr, /end=power-off .*\(time limit\)/);
    const sent = world.events.filter((e) => e.type === 'U');
    assert.ok(sent.length > 0 && sent.length < BLOCK.length);
    assert.equal(world.uart0, BLOCK.slice(0, sent.length));
    assert.ok(limitUs - sent.at(-1).t < UART_BYTE_US);
    assert.equal(world.events.at(-1).type, 'T');
  });

  test('the chip ends it: watchdog reboot or time-out E 1, fault or lockup E 2, the reason on stderr', async () => {
    const cases = [
      // watchdog.elf's variant comes from GPIO 2 and 3, driven before the first N.
      { image: 'watchdog.elf', initial: [], how: 1, t: 250000, reason: /end=watchdog .*\(watchdog trigger\)/ },
      { image: 'watchdog.elf', initial: [[2, 1]], how: 1, t: 350000, reason: /end=watchdog .*\(watchdog timeout\)/ },
      { image: 'fault.elf', initial: [], how: 2, reason: /end=fault .*breakpoint/ },
      { image: 'basics.elf', initial: [], how: 2, reason: /end=lockup .*asleep/ },
    ];
    for (const { image, initial, how, t, reason } of cases) {
      const world = await runWorld(fixture(image), { initial });
      assert.equal(world.status, 0, world.stderr);
      const ends = world.events.filter((e) => e.type === 'E');
      assert.deepEqual(ends.map((e) => e.how), [how], image);
      if (t !== undefined) assert.equal(ends[0].t, t, image);
      assert.match(world.stderr, reason);
    }
  });

  test('a broken link exits 3 naming what was wrong', async () => {
    const N = (bytes) => Buffer.from([0x4e, bytes.length, 0, ...bytes]);
    const cases = [
      { send: Buffer.alloc(0), reason: /the world closed the link$/m },
      { send: Buffer.from([0x5a, 1, 0, 0]), reason: /unknown message type 0x5a/ },
      { send: N([0, 0, 0, 0]), reason: /N: payload length 4, expected 8/ },
      { send: Buffer.from([0x49, 2, 0, 30, 1]), reason: /I: pin 30 is not a GPIO 0-29/ },
      { send: Buffer.concat([N([0, 0, 0, 0, 0, 0, 0, 0])]), reason: /the world closed the link/ },
    ];
    for (const { send, reason } of cases) {
      const child = spawn(process.execPath, [harnessPath, '--cosim', fixture('cosim.elf')], { stdio: ['pipe', 'pipe', 'pipe'] });
      const stderr = [];
      child.stderr.on('data', (d) => stderr.push(d));
      child.stdout.resume();
      child.stdin.end(send);
      const status = await new Promise((resolve) => child.on('close', resolve));
      const text = Buffer.concat(stderr).toString();
      assert.equal(status, 3, text);
      assert.match(text, /^harness: co-simulation link: /m);
      assert.match(text, reason);
    }
  });
});

const firmware = process.env.ZARVIK_RP2040_IMAGE;
describe('co-simulation: the firmware image', { skip: !firmware && 'ZARVIK_RP2040_IMAGE not set (no RP2040 image built)' }, () => {
  test('first boot against a world with no I2C devices prints what the no-device board prints', async () => {
    const world = await runWorld(firmware);
    const board = await runImage({ image: firmware, log: () => {} });
    assert.equal(world.status, 0, world.stderr);
    assert.deepEqual(world.violations, []);
    // The same text but for the trace time stamps, which carry the UART's
    // and the buses' time here.
    const text = (s) => s.replace(/^\d{8}: /gm, '');
    assert.equal(text(world.uart0), text(board.uart0.toString('latin1')));
    assert.equal(board.end, 'watchdog');
    assert.equal(world.events.at(-1).type, 'E');
    assert.equal(world.events.at(-1).how, 1);
    // The SDK's sleeps wait in WFE: Z 1 as the core falls asleep, Z 0 as the
    // sleep alarm's interrupt wakes it, in turn.
    const sleeps = world.events.filter((e) => e.type === 'Z');
    assert.ok(sleeps.length >= 2, `${sleeps.length} Z messages`);
    sleeps.forEach((e, k) => assert.equal(e.asleep, k % 2 === 0 ? 1 : 0, `Z ${k} at ${e.t}`));
    const asleepUs = sleeps.reduce((sum, e, k) => sum + (k % 2 ? e.t - sleeps[k - 1].t : 0), 0);
    // The 500 ms after the radio supply goes on alone is a sleep.
    assert.ok(asleepUs >= 500000, `${asleepUs} µs asleep`);
  });
});
