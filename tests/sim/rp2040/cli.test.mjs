// The harness as a command: its output streams, --json, exit statuses, bad
// input, and the GDB server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fixture, harnessPath, printed } from './support.mjs';

const dir = mkdtempSync(join(tmpdir(), 'rp2040-cli-'));

function harness(args) {
  const child = spawn(process.execPath, [harnessPath, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = [];
  const stderr = [];
  child.stdout.on('data', (d) => stdout.push(d));
  child.stderr.on('data', (d) => stderr.push(d));
  const done = new Promise((resolve) => {
    child.on('close', (status) => resolve({ status, stdout: Buffer.concat(stdout), stderr: Buffer.concat(stderr).toString() }));
  });
  return { child, done };
}
const runHarness = (...args) => harness(args).done;

describe('command line', () => {
  test('UART0 bytes on stdout, CR LF kept; the summary and --json', async () => {
    const json = join(dir, 'basics.json');
    const { status, stdout, stderr } = await runHarness(fixture('basics.elf'), '--json', json);
    assert.equal(status, 0, stderr);
    const text = stdout.toString('latin1');
    assert.ok(text.startsWith('Hello from the RP2040 harness\r\ngpio_in=0x00000030\r\nuartifls=0x00000012 0x00000024\r\nuart1 rx: \r\nstack limit='), JSON.stringify(text));
    assert.ok(text.endsWith('\r\n'));
    const result = JSON.parse(readFileSync(json, 'utf8'));
    assert.equal(result.end, 'lockup');
    const top = printed(text, 'top');
    assert.equal(result.stack_bytes, top - printed(text, 'limit'));
    assert.equal(result.stack_peak_bytes, top - printed(text, 'deepest'));
    assert.equal(typeof result.time_us, 'number');
    assert.equal(typeof result.instructions, 'number');
    assert.match(stderr, /^harness: end=lockup time_us=\d+ /m);
  });

  test('--limit-ms, --high and --uart1-loopback', async () => {
    const json = join(dir, 'timer.json');
    const timer = await runHarness(fixture('timer.elf'), '--limit-ms', '250', '--json', json);
    assert.equal(timer.status, 0, timer.stderr);
    assert.deepEqual(
      { end: JSON.parse(readFileSync(json, 'utf8')).end, time_us: JSON.parse(readFileSync(json, 'utf8')).time_us },
      { end: 'time-limit', time_us: 250000 });

    const basics = await runHarness(fixture('basics.elf'), '--high', '2,3', '--uart1-loopback');
    assert.equal(basics.status, 0, basics.stderr);
    const text = basics.stdout.toString();
    assert.equal(printed(text, 'gpio_in'), 0x3c);
    assert.match(text, /\r\nuart1 rx: ping\r\n/);
  });

  test('a raw image has no stack figures in its JSON', async () => {
    const json = join(dir, 'bin.json');
    const { status, stderr } = await runHarness(fixture('basics.bin'), '--json', json);
    assert.equal(status, 0, stderr);
    const result = JSON.parse(readFileSync(json, 'utf8'));
    assert.equal(result.end, 'lockup');
    assert.ok(!('stack_bytes' in result) && !('stack_peak_bytes' in result));
  });

  test('bad input exits 2 naming the file and the reason', async () => {
    const elf = readFileSync(fixture('basics.elf'));
    const write = (name, bytes) => {
      const file = join(dir, name);
      writeFileSync(file, bytes);
      return file;
    };
    const patched = (name, patch) => {
      const bytes = Buffer.from(elf);
      patch(bytes);
      return write(name, bytes);
    };
    const phoff = elf.readUInt32LE(28);
    const cases = [
      { file: join(dir, 'missing.elf'), reason: /cannot read the file \(ENOENT\)/ },
      { file: write('empty.bin', Buffer.alloc(0)), reason: /the file is empty/ },
      { file: write('text.bin', 'x'.repeat(300)), reason: /not an ELF, UF2 or raw RP2040 image: initial stack pointer 0x78787878/ },
      { file: write('short.bin', Buffer.from([1, 2, 3])), reason: /no vector table at 0x10000100/ },
      // The first program header's physical address moved out of flash.
      { file: patched('outside.elf', (b) => b.writeUInt32LE(0x30000000, phoff + 12)), reason: /PT_LOAD segment 0 at 0x30000000 .* lies outside flash/ },
      { file: patched('x86.elf', (b) => b.writeUInt16LE(62, 18)), reason: /e_machine is 62, not ARM/ },
      { file: write('truncated.elf', elf.subarray(0, phoff + 40)), reason: /beyond the end of the file/ },
    ];
    for (const { file, reason } of cases) {
      const { status, stderr, stdout } = await runHarness(file);
      assert.equal(status, 2, `${file}: ${stderr}`);
      assert.ok(stderr.includes(file), stderr);
      assert.match(stderr, reason);
      assert.equal(stdout.length, 0);
    }
  });

  test('bad options exit 2 with the reason', async () => {
    const cases = [
      { args: [], reason: /no IMAGE given/ },
      { args: [fixture('basics.elf'), '--limit-ms', 'soon'], reason: /--limit-ms: 'soon' is not a number/ },
      { args: [fixture('basics.elf'), '--limit-ms', '0'], reason: /time limit 0 ms is not a positive number/ },
      { args: [fixture('basics.elf'), '--high', '4,30'], reason: /GPIO 30 in --high is not a pin number 0-29/ },
      { args: [fixture('basics.elf'), '--high', 'sda'], reason: /--high: 'sda' is not a GPIO number/ },
      { args: [fixture('basics.elf'), '--speed', '2'], reason: /Unknown option '--speed'/ },
    ];
    for (const { args, reason } of cases) {
      const { status, stderr } = await runHarness(...args);
      assert.equal(status, 2, stderr);
      assert.match(stderr, reason);
    }
  });
});

// GDB remote serial protocol, just enough to talk to the server.
class Gdb {
  constructor(socket) {
    this.socket = socket;
    this.buffer = '';
    this.waiters = [];
    socket.on('data', (data) => {
      this.buffer += data.toString('latin1');
      this.deliver();
    });
  }

  deliver() {
    for (;;) {
      this.buffer = this.buffer.replace(/^\++/, '');
      const match = /^\$([^#]*)#[0-9a-f]{2}/.exec(this.buffer);
      if (!match || !this.waiters.length) return;
      this.buffer = this.buffer.slice(match[0].length);
      this.socket.write('+');
      this.waiters.shift()(match[1]);
    }
  }

  reply() {
    return new Promise((resolve) => {
      this.waiters.push(resolve);
      this.deliver();
    });
  }

  send(packet) {
    let sum = 0;
    for (const c of packet) sum = (sum + c.charCodeAt(0)) & 0xff;
    this.socket.write(`$${packet}#${sum.toString(16).padStart(2, '0')}`);
  }

  async command(packet) {
    this.send(packet);
    return this.reply();
  }
}

const freePort = () =>
  new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

async function connectWhenListening(child, port) {
  let stderr = '';
  await new Promise((resolve) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      if (stderr.includes(`listening on port ${port}`)) resolve();
    });
  });
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => resolve(socket));
    socket.on('error', reject);
  });
}

describe('GDB server', () => {
  test('holds the core at reset until continued; a halt at the lockup; the run ends on detach', async () => {
    const port = await freePort();
    const json = join(dir, 'gdb.json');
    const { child, done } = harness([fixture('basics.elf'), '--gdb', String(port), '--json', json]);
    const socket = await connectWhenListening(child, port);
    const gdb = new Gdb(socket);

    // Registers r0..r15 and xPSR, little-endian hex words: the core waits
    // where the boot ROM hands over, at the boot block's copy on top of SRAM
    // (0x20041f00) with LR = 0; the copy is flash's first 256 bytes.
    const word = (regs, n) => Buffer.from(regs.slice(n * 8, n * 8 + 8), 'hex').readUInt32LE(0);
    const regs = await gdb.command('g');
    assert.equal(word(regs, 15), 0x20041f00);
    assert.equal(word(regs, 14), 0);
    assert.equal(await gdb.command('m20041f00,100'), await gdb.command('m10000000,100'));

    gdb.send('c');
    const stop = await gdb.reply(); // OK for the continue
    assert.equal(stop, 'OK');
    assert.equal(await gdb.reply(), 'S05'); // halted: asleep with nothing to wake it
    socket.end();

    const { status, stdout, stderr } = await done;
    assert.equal(status, 0, stderr);
    assert.ok(stdout.toString().startsWith('Hello from the RP2040 harness\r\n'));
    assert.equal(JSON.parse(readFileSync(json, 'utf8')).end, 'lockup');
  });
});
