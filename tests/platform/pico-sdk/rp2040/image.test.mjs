// The RP2040 images on the emulator: the firmware's first boot with no
// device on its buses, the SDK's drivers and formatter (the self-test
// image), and the flash files (boot block CRC, UF2).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

const dir = process.env.ZARVIK_RP2040_DIR;
const { runImage } = await import(process.env.ZARVIK_HARNESS);
const quiet = () => {};
const text = (bytes) => Buffer.from(bytes).toString('latin1');

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected,
// no final XOR; its catalogue check value over "123456789" is 0x0376E6E7.
function crc32mpeg2(bytes) {
  let crc = 0xffffffff;
  for (const b of bytes) {
    crc ^= b << 24;
    for (let i = 0; i < 8; i++) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    crc >>>= 0;
  }
  return crc >>> 0;
}

test('first boot with no device: banner, the unreadable-EEPROM path, a reboot after five minutes', async () => {
  const run = await runImage({ image: join(dir, 'zarvik.elf'), limitMs: 400000, log: quiet });
  const out = text(run.uart0);
  assert.match(out, /^\d{8}: === Quorvel 1 GW Zarvik v1\.1\.1 ===\r$/m);
  assert.match(out, /^WARNING - I2C: EEPROM not readable \(attempt 5 of 5\), recovering the bus\.\r$/m);
  assert.match(out, /^WARNING - EEPROM unreadable; trying again in 5 minutes\.\r$/m);
  assert.match(out, /^WARNING - Staying powered; rebooting in 5 minutes\.\r$/m);
  assert.ok(!/\n(?!\r)/.test(out.replace(/\r\n/g, '')), 'every line ends in CR LF');
  assert.equal(run.end, 'watchdog');
  // The five-minute wait was slept in WFE (the emulator skipped it), then the watchdog.
  assert.ok(run.timeUs > 300e6 && run.timeUs < 302e6, `ended at ${run.timeUs} µs`);
  assert.ok(run.stackPeakBytes > 0 && run.stackPeakBytes < run.stackBytes);
  console.log(`first boot: stack peak ${run.stackPeakBytes} of ${run.stackBytes} bytes, ` +
    `${run.instructions} instructions, ended at ${run.timeUs} µs`);
});

test('the UF2 holds the binary image in 256-byte RP2040 blocks and boots the same', async () => {
  const bin = readFileSync(join(dir, 'zarvik.bin'));
  const uf2 = readFileSync(join(dir, 'zarvik.uf2'));
  assert.equal(uf2.length % 512, 0);
  const blocks = uf2.length / 512;
  assert.equal(blocks, Math.ceil(bin.length / 256));
  const rebuilt = Buffer.alloc(blocks * 256);
  for (let n = 0; n < blocks; n++) {
    const b = uf2.subarray(n * 512, (n + 1) * 512);
    assert.equal(b.readUInt32LE(0), 0x0a324655);
    assert.equal(b.readUInt32LE(4), 0x9e5d5157);
    assert.equal(b.readUInt32LE(8), 0x00002000, 'family ID present');
    assert.equal(b.readUInt32LE(12), 0x10000000 + n * 256);
    assert.equal(b.readUInt32LE(16), 256);
    assert.equal(b.readUInt32LE(20), n);
    assert.equal(b.readUInt32LE(24), blocks);
    assert.equal(b.readUInt32LE(28), 0xe48bff56, 'RP2040 family');
    assert.equal(b.readUInt32LE(508), 0x0ab16f30);
    b.copy(rebuilt, n * 256, 32, 32 + 256);
  }
  assert.deepEqual(rebuilt.subarray(0, bin.length), bin);

  const fromElf = await runImage({ image: join(dir, 'zarvik.elf'), limitMs: 2000, log: quiet });
  const fromUf2 = await runImage({ image: join(dir, 'zarvik.uf2'), limitMs: 2000, log: quiet });
  assert.equal(text(fromUf2.uart0), text(fromElf.uart0));
});

test('the boot block ends in the CRC32 the boot ROM checks', () => {
  assert.equal(crc32mpeg2(Buffer.from('123456789')), 0x0376e6e7);
  for (const image of ['zarvik.bin', 'zarvik-selftest.bin']) {
    const bin = readFileSync(join(dir, image));
    assert.equal(bin.readUInt32LE(252), crc32mpeg2(bin.subarray(0, 252)), image);
    // The vector table follows it: stack at the top of SRAM, reset in flash.
    assert.equal(bin.readUInt32LE(256), 0x20042000);
    const reset = bin.readUInt32LE(260);
    assert.ok(reset & 1 && reset > 0x10000100 && reset < 0x10000000 + bin.length, image);
  }
});

test('the static RAM figure runs from .data to the end of .bss, the padding between them included', async () => {
  const { readImage } = await import(join(process.env.ZARVIK_HARNESS, '..', 'lib', 'image.mjs'));
  const { symbols } = readImage(join(dir, 'zarvik.elf'));
  const span = symbols.get('__bss_end__') - symbols.get('__data_start__');
  const sum = (symbols.get('__data_end__') - symbols.get('__data_start__')) + (symbols.get('__bss_end__') - symbols.get('__bss_start__'));
  const script = join(process.env.ZARVIK_HARNESS, '..', '..', '..', 'platform', 'pico-sdk', 'rp2040', 'tools', 'image_size.py');
  const out = execFileSync('python3', [script, join(dir, 'zarvik.map'), '--flash-budget', '0', '--ram-budget', '0']).toString();
  const printed = Number(/RAM .*?: (\d+) bytes/.exec(out)[1]);
  assert.equal(printed, span);
  assert.ok(span > sum, `the 256-byte aligned vector table leaves a gap: ${span} against ${sum}`);
});

test('self-test image: formatter, crypto, I2C, UART, sleeps and the watchdog on the chip', async (t) => {
  const run = await runImage({
    image: join(dir, 'zarvik-selftest.elf'), limitMs: 10000, uart1Loopback: true, log: quiet,
  });
  const out = text(run.uart0).replace(/\r\n/g, '\n');
  const line = (re) => {
    const m = out.match(re);
    assert.ok(m, `no line ${re} in:\n${out}`);
    return m;
  };

  await t.test('printf prints every firmware format as the host C library does', () => {
    const host = execFileSync(process.env.ZARVIK_FORMAT_CASES).toString('latin1');
    const board = line(/formats: begin\n([\s\S]*?)formats: end\n/)[1];
    const h = host.split('\n');
    const b = board.split('\n');
    const first = h.findIndex((l, i) => l !== b[i]);
    assert.equal(first, -1, `line ${first + 1}: host "${h[first]}", board "${b[first]}"`);
    assert.equal(b.length, h.length);
  });
  await t.test('AES-128 and AES-CMAC give the FIPS-197 and RFC 4493 vectors', () => {
    line(/^crypto: 0 wrong$/m);
  });
  await t.test('I2C to an address with no device is PICO_ERROR_GENERIC', () => {
    line(/^i2c no device: write -2, read -2, write until -2$/m);
  });
  await t.test('I2C with time limits to an address with no device is PICO_ERROR_GENERIC', () => {
    line(/^i2c limits: write until -2, read per char -2, read late -2 after \d+ us, write late -2 after \d+ us$/m);
  });
  await t.test('UART1 sends and receives (looped back outside the chip)', () => {
    line(/^uart1 loopback: ping-1$/m);
  });
  await t.test('sleeps wake on their alarm at the microsecond', () => {
    for (const us of [1, 10, 1234, 250000]) {
      const took = Number(line(new RegExp(`^sleep_us ${us}: (\\d+)$`, 'm'))[1]);
      assert.ok(took >= us && took <= us + 1, `sleep_us(${us}) took ${took} µs`);
    }
    const took = Number(line(/^sleep_ms 3000: (\d+)$/m)[1]);
    assert.ok(took >= 3000000 && took <= 3000001, `sleep_ms(3000) took ${took} µs`);
  });
  await t.test('watchdog_reboot with a delay ends the power-up after it', () => {
    const at = Number(line(/^watchdog: reboot in 20 ms at (\d+)$/m)[1]);
    assert.equal(run.end, 'watchdog');
    assert.ok(run.timeUs >= at + 20000 && run.timeUs < at + 21000, `rebooted at ${run.timeUs}, asked at ${at}`);
  });
});

// The SDK's I2C time limits against a device on the bus, in bus time: the
// self-test image in a world with a device at 0x50 (tests/sim/rp2040/world.mjs).
test('self-test image: I2C deadlines and per-byte limits pass at their microsecond on the bus', async () => {
  const { runWorld } = await import('../../../sim/rp2040/world.mjs');
  const written = [];
  const world = await runWorld(join(dir, 'zarvik-selftest.elf'), {
    devices: { 0x50: { write: (byte) => (written.push(byte), 1), read: () => 0x5a } },
    quiet: 1,
  });
  assert.deepEqual(world.violations, []);
  const line = world.uart0.split('\r\n').find((l) => l.startsWith('i2c limits:'));
  const m = /^i2c limits: write until 4, read per char 2, read late -1 after (\d+) us, write late -1 after (\d+) us$/.exec(line);
  assert.ok(m, `i2c limits line: ${line}`);
  // PICO_ERROR_TIMEOUT once the count passes the limit (N + 1 µs after its
  // start), seen at the next look at the alarm. The deadline counts from
  // before the call, the per-byte limit from the byte's start a few µs into it.
  const [charTook, untilTook] = [Number(m[1]), Number(m[2])];
  assert.ok(charTook >= 31 && charTook <= 36, `a 30 µs per-byte limit timed out after ${charTook} µs`);
  assert.ok(untilTook >= 41 && untilTook <= 43, `a 40 µs deadline timed out after ${untilTook} µs`);
  // The write in time reached the device whole (after the two bytes of the
  // no-device check, which here finds one).
  assert.deepEqual(written.slice(2, 6), [0x00, 0x10, 0x20, 0x30]);
});

// The stack bound (tools/stack_bound.py, run by the image build): as built,
// proven and above what the image is seen to use; refused, naming why, when
// the resolution of the indirect calls is taken away or wrong.
test('stack bound: proven as built, refused without the indirect calls resolved', async (t) => {
  const tool = join(new URL('../../../../platform/pico-sdk/rp2040/tools', import.meta.url).pathname, 'stack_bound.py');
  const ciDirs = ['CMakeFiles/zarvik.dir', 'CMakeFiles/zarvik_firmware.dir', 'CMakeFiles/radiolib_board.dir', 'sdk/CMakeFiles/pico_sdk_rp2040.dir'];
  const irqs = ['isr_bank0', 'zarvik_isr_timer3', 'uart0_irq_routine', 'uart1_irq_routine'];
  const scratch = mkdtempSync(join(tmpdir(), 'stack-bound-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const bound = (calls) => {
    const args = [tool, join(dir, 'zarvik.elf'), ...ciDirs.flatMap((d) => ['--ci-dir', join(dir, d)]), ...irqs.flatMap((i) => ['--irq', i])];
    if (calls !== undefined) {
      const file = join(scratch, 'stack-bound-test-calls.txt');
      writeFileSync(file, calls);
      args.push('--calls', file);
    }
    try {
      return { status: 0, out: execFileSync('python3', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }) };
    } catch (err) {
      return { status: err.status, out: `${err.stdout}${err.stderr}` };
    }
  };
  const built = JSON.parse(readFileSync(join(dir, 'zarvik.stack.json'), 'utf8'));
  assert.equal(built.stack_bytes, 8192);
  assert.ok(built.total <= built.stack_bytes);
  const run = await runImage({ image: join(dir, 'zarvik.elf'), limitMs: 400000, log: quiet });
  assert.ok(run.stackPeakBytes > 0 && run.stackPeakBytes <= built.entries[built.reset], `painted ${run.stackPeakBytes}, bound ${built.entries[built.reset]}`);

  const ok = bound();
  assert.equal(ok.status, 0, ok.out);
  assert.match(ok.out, new RegExp(`zarvik_reset_handler\\s+${built.entries[built.reset]} bytes`));

  const table = readFileSync(tool.replace('stack_bound.py', 'indirect_calls.txt'), 'utf8');
  const cases = [
    { name: 'no resolution at all', calls: '', says: [/unresolved: isr_bank0 calls through a pointer at 0x[0-9a-f]{8}/, /zarvik_reset_handler calls through a pointer/] },
    { name: 'the virtual calls on any class', calls: table.split('\n').filter((l) => !l.includes(' virtual:')).join('\n'), says: [/no bound \(recursion\)/, /recursion: .*SX127x::/] },
    { name: 'a target whose address the image does not hold', calls: table.replace('isr_bank0: gpio_to_radio_action', 'isr_bank0: gpio_to_radio_action, main'), says: [/isr_bank0 calls main, whose address the image does not hold/] },
    { name: 'a function pointer target left out', calls: table.replace('pico_format::Out::put: put', 'pico_format::Out::put:'), says: [/put: its address is in the image, but no line of \S+ names it as a target/] },
    { name: 'a line without a colon', calls: 'isr_bank0 gpio_to_radio_action\n', says: [/stack-bound-test-calls\.txt:1: expected 'caller: target, target\.\.\.'/] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = bound(c.calls);
      assert.equal(r.status, 1, r.out);
      for (const says of c.says) assert.match(r.out, says);
    });
  }
});
