// The harness run through its module interface, on the test images in
// fixtures/: what the image sees of the board, and how and when runs end.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fixture, harnessPath, printed, quiet, runImage } from './support.mjs';

const run = (name, options = {}) => runImage({ image: fixture(name), log: quiet, ...options });
const lines = (result) => result.uart0.toString('latin1').split('\r\n');

// At most this many cycles per instruction (a PUSH/POP of all eight low
// registers and LR takes 10), at the images' 125 MHz.
const MAX_CYCLES_PER_INSTRUCTION = 10;
const busyMicros = (instructions) => (instructions * MAX_CYCLES_PER_INSTRUCTION) / 125;

describe('board seen by the image', () => {
  test('UART0 carries the text, .data included, byte for byte', async () => {
    const result = await run('basics.elf');
    assert.deepEqual(lines(result).slice(0, 3), ['Hello from the RP2040 harness', 'gpio_in=0x00000030', 'uartifls=0x00000012 0x00000024']);
  });

  test('GPIO inputs: board pull-ups on 4 and 5, pins driven high from outside, the rest low', async () => {
    const cases = [
      { high: [], expected: (1 << 4) | (1 << 5) },
      { high: [7, 11, 29], expected: (1 << 4) | (1 << 5) | (1 << 7) | (1 << 11) | (1 << 29) },
      { high: [4], expected: (1 << 4) | (1 << 5) },
    ];
    for (const { high, expected } of cases) {
      const result = await run('basics.elf', { high });
      assert.equal(printed(result.uart0.toString(), 'gpio_in'), expected, `--high ${high}`);
    }
  });

  test('UART1 output is collected; with loopback it arrives on its own RX', async () => {
    for (const uart1Loopback of [false, true]) {
      const result = await run('basics.elf', { uart1Loopback });
      assert.equal(result.uart1.toString(), 'ping');
      assert.equal(lines(result)[3], uart1Loopback ? 'uart1 rx: ping' : 'uart1 rx: ');
    }
  });

  test('UART bytes the chip could not send draw warnings; a set-up image draws none', async () => {
    const cases = [
      { image: 'bare.elf', warnings: [/UART0 sent a byte although no TX pin \(GPIO 0\/12\/16\/28\) has function UART/, /UART0 is not at the console's 115200 baud: clk_peri \d+ Hz gives \d+ baud/] },
      { image: 'basics.elf', warnings: [] },
    ];
    for (const { image, warnings } of cases) {
      const log = [];
      const result = await run(image, { log: (line) => log.push(line) });
      assert.ok(result.uart0.length > 0);
      const harnessLines = log.filter((line) => line.startsWith('harness:') || line.startsWith('rp2040js'));
      assert.equal(harnessLines.length, warnings.length, harnessLines.join('\n'));
      warnings.forEach((pattern, i) => assert.match(harnessLines[i], pattern));
    }
  });

  test('I2C with no device: address NACK, abort and stop; SPI reads 0x00', async () => {
    const result = await run('buses.elf');
    const [reset, write, read, spi] = lines(result);
    assert.equal(reset, 'i2c reset intr_mask=0x000008ff');
    for (const [line, what] of [[write, 'i2c write 0x50'], [read, 'i2c read 0x68']]) {
      assert.ok(line.startsWith(what), line);
      // TX_EMPTY with the TX FIFO empty before the transfer; the "wait for
      // TX_EMPTY" and "wait for STOP_DET" loops after it both ended.
      assert.equal(printed(line, 'idle_tx_empty'), 1, line);
      assert.equal(printed(line, 'tx_empty'), 1, line);
      assert.equal(printed(line, 'stop'), 1, line);
      assert.equal(printed(line, 'tx_abrt'), 1, line);
      // IC_INTR_MASK was set to TX_ABRT | STOP_DET.
      assert.equal(printed(line, 'intr_stat'), (1 << 6) | (1 << 9), line);
      // Abort source bits 16:0: ABRT_7B_ADDR_NOACK (bit 0) alone.
      assert.equal(printed(line, 'abort_source') & 0x1ffff, 0x1, line);
      assert.equal(printed(line, 'rxflr'), 0, line);
    }
    assert.equal(printed(spi, 'rx'), 0x00);
  });
});

describe('virtual time', () => {
  test('a TIMER alarm wakes WFE at the programmed microsecond, through its handler or SEVONPEND', async () => {
    for (const high of [[], [2]]) {
      const result = await run('timer.elf', { limitMs: 200, high });
      const first = lines(result)[0];
      assert.equal(printed(first, 'woke'), printed(first, 'target'), `--high ${high}`);
    }
  });

  test('sleeps are skipped: periodic wakes on time up to the time limit', async () => {
    const limitMs = 1000;
    const result = await run('timer.elf', { limitMs });
    assert.equal(result.end, 'time-limit');
    assert.equal(result.timeUs, limitMs * 1000);
    const text = lines(result);
    const target = printed(text[0], 'target');
    const ticks = text.filter((l) => l.startsWith('tick')).map((l) => Number(l.split(' ')[1]));
    const expected = [];
    for (let t = target + 100000; t <= limitMs * 1000; t += 100000) expected.push(t);
    assert.deepEqual(ticks, expected);
    // The instructions executed could not have taken a hundredth of that time.
    assert.ok(busyMicros(result.instructions) < result.timeUs / 100, `${result.instructions} instructions`);
  });
});

describe('start-up through the boot block', () => {
  test('the boot ROM\'s hand-over runs the boot block into the image; with the flash\'s QE bit clear it sets it first', async () => {
    const set = await run('basics.elf');
    const clear = await run('basics.elf', { flashQuadEnabled: false });
    for (const result of [set, clear]) {
      assert.equal(result.end, 'lockup', result.reason);
      assert.equal(lines(result)[0], 'Hello from the RP2040 harness');
    }
    // Writing the status registers keeps the flash busy for its tW (10 ms),
    // which the boot block polls before it goes on.
    assert.ok(clear.timeUs - set.timeUs >= 10000, `${clear.timeUs} against ${set.timeUs} µs`);
  });

  test('a boot block whose CRC32 does not match is refused, as the boot ROM would', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'zarvik-boot2-'));
    const image = readFileSync(fixture('basics.bin'));
    image[8] ^= 0x01;
    const broken = join(dir, 'broken.bin');
    writeFileSync(broken, image);
    await assert.rejects(runImage({ image: broken, log: quiet }), (err) => err.name === 'ImageError' && /boot block's CRC32 is 0x[0-9a-f]{8}, not 0x[0-9a-f]{8}/.test(err.message));
    // Straight into the vector table, as for images without a boot block.
    const result = await runImage({ image: broken, log: quiet, startAt: 'vectors' });
    assert.equal(lines(result)[0], 'Hello from the RP2040 harness');
  });
});

describe('end of a run', () => {
  test('watchdog reboot: CTRL.TRIGGER, or the count reaching zero unfed', async () => {
    const cases = [
      { high: [], timeUs: 250000, reason: 'watchdog trigger', feeds: 0 },
      { high: [2], timeUs: 300000 + 50000, reason: 'watchdog timeout', feeds: 0 },
      { high: [3], timeUs: 300000 + 3 * 30000 + 50000, reason: 'watchdog timeout', feeds: 3 },
    ];
    for (const { high, timeUs, reason, feeds } of cases) {
      const result = await run('watchdog.elf', { high });
      assert.equal(result.end, 'watchdog', `variant --high ${high}`);
      assert.equal(result.reason, reason);
      assert.equal(result.timeUs, timeUs, `variant --high ${high}`);
      assert.equal(lines(result).filter((l) => l === 'fed').length, feeds);
      // The spinning core was not emulated cycle by cycle while waiting: the
      // instructions are the start-up's (polling the crystal's 1 ms start-up
      // among them), not the wait's.
      assert.ok(busyMicros(result.instructions) < timeUs / 25, `${result.instructions} instructions`);
    }
  });

  test('what the chip answers with a HardFault ends the run as a fault', async () => {
    const cases = [
      { high: [], reason: /^breakpoint or undefined instruction \(BKPT\/UDF #1\)$/ },
      { high: [2], reason: /^read from unmapped address 0x30000000$/ },
      { high: [3], reason: /^execution in the boot ROM area at 0x00000200/ },
      { high: [2, 3], reason: /^undefined instruction$/ },
      { high: [6], reason: /^unaligned word read from 0x20000002$/ },
      { high: [2, 6], reason: /^unaligned word write to 0x20000001$/ },
      { high: [3, 6], reason: /^unaligned halfword write to 0x20000003$/ },
      { high: [2, 3, 6], reason: /^unaligned halfword read from 0x20000001$/ },
    ];
    for (const [variant, { high, reason }] of cases.entries()) {
      const result = await run('fault.elf', { high });
      assert.equal(result.end, 'fault', `variant ${variant}`);
      assert.match(result.reason, reason);
      assert.match(result.pc, /^0x100[0-9a-f]{5}$/);
      assert.deepEqual(lines(result), [`variant ${variant}`, '']);
    }
  });

  test('a core asleep with nothing left to wake it is a lockup', async () => {
    const result = await run('basics.elf');
    assert.equal(result.end, 'lockup');
    assert.match(result.reason, /asleep/);
  });
});

describe('images and stack', () => {
  test('each chip starts with the image\'s flash: one that writes to flash leaves the next chip\'s as it was', async () => {
    const { chipOnBoard } = await import(harnessPath);
    const image = fixture('basics.elf');
    const first = chipOnBoard({ image });
    const stackTop = first.read(0x10000100);
    const resetVector = first.read(0x10000104);
    first.write(0x10000100, 0x11223344);
    first.write8(0x10000105, 0xaa);
    assert.equal(first.read(0x10000100), 0x11223344);
    assert.equal(first.read(0x10000104), ((resetVector & ~0xff00) | 0xaa00) >>> 0);
    const second = chipOnBoard({ image });
    assert.equal(second.read(0x10000100), stackTop);
    assert.equal(second.read(0x10000104), resetVector);
    // The rest of the flash is erased, as on a chip whose image ends there.
    assert.equal(second.read(0x10f00000), 0xffffffff);
    assert.equal(chipOnBoard().read(0x10000100), 0xffffffff);
    assert.deepEqual([...first.ends, ...second.ends], []);
  });

  test('stack high-water mark from the painted region', async () => {
    const result = await run('basics.elf');
    const text = lines(result)[4];
    const top = printed(text, 'top');
    assert.equal(result.stackBytes, top - printed(text, 'limit'));
    // The image's probe wrote the word 2048 bytes under its stack pointer,
    // the deepest any of its code reaches.
    assert.equal(result.stackPeakBytes, top - printed(text, 'deepest'));
  });

  test('raw .bin and UF2 run like the ELF, without stack figures', async () => {
    const elf = await run('basics.elf');
    const dir = mkdtempSync(join(tmpdir(), 'rp2040-harness-'));
    const uf2 = join(dir, 'basics.uf2');
    writeFileSync(uf2, toUf2(readFileSync(fixture('basics.bin')), 0x10000000));
    for (const image of [fixture('basics.bin'), uf2]) {
      const result = await runImage({ image, log: quiet });
      assert.deepEqual(result.uart0, elf.uart0, image);
      assert.equal(result.end, elf.end);
      assert.equal(result.stackBytes, undefined);
      assert.equal(result.stackPeakBytes, undefined);
    }
  });
});

// UF2 as its format description gives it: 512-byte blocks of magic numbers,
// flags (0x2000: family ID present), target address, 256 payload bytes,
// block number and count, family ID, data padded to 476 bytes, final magic.
function toUf2(bin, base) {
  const count = Math.ceil(bin.length / 256);
  const out = Buffer.alloc(count * 512);
  for (let i = 0; i < count; i++) {
    const block = out.subarray(i * 512, (i + 1) * 512);
    block.writeUInt32LE(0x0a324655, 0);
    block.writeUInt32LE(0x9e5d5157, 4);
    block.writeUInt32LE(0x00002000, 8);
    block.writeUInt32LE(base + i * 256, 12);
    block.writeUInt32LE(256, 16);
    block.writeUInt32LE(i, 20);
    block.writeUInt32LE(count, 24);
    block.writeUInt32LE(0xe48bff56, 28);
    bin.copy(block, 32, i * 256, Math.min(bin.length, (i + 1) * 256));
    block.writeUInt32LE(0x0ab16f30, 508);
  }
  return out;
}
