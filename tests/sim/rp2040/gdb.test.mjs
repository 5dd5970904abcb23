// A debugger on the emulated chip: Debian's gdb-multiarch, in batch mode,
// attached to `zarvik-sim --cpu rp2040 --gdb PORT` with the image's symbols
// and debug information. It stops at a firmware function, reads a local and
// a global (checked against what the firmware then prints on its console),
// steps over a line, stops in the SDK under the radio library and prints the
// backtrace down to the reset handler, and lets the power-up run to the
// power-off.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

const sim = process.env.ZARVIK_SIM;
const image = process.env.ZARVIK_RP2040_IMAGE;

function gdbMissing() {
  if (!sim || !image) return 'ZARVIK_SIM and ZARVIK_RP2040_IMAGE are not set (ctest sets them when the build has the image)';
  try {
    execFileSync('gdb-multiarch', ['--version'], { stdio: 'ignore' });
  } catch {
    return 'gdb-multiarch is not installed (scripts/install-deps installs it)';
  }
  return null;
}
const missing = gdbMissing();
if (missing) console.log(`# the GDB session is skipped: ${missing}`);

const dir = mkdtempSync(join(tmpdir(), 'rp2040-gdb-'));
after(() => rmSync(dir, { recursive: true, force: true }));

// A TCP port nobody listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function collect(child) {
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  out.done = new Promise((resolve) => child.on('close', (status) => resolve(status)));
  return out;
}

const SCENARIO = {
  device: { devEUI: '70B3D57ED0000001', joinEUI: '0000000000000001', appKey: '2B7E151628AED2A6ABF7158809CF4F3C', region: 'EU868' },
};

test('gdb-multiarch: breakpoint, a local and a global, next, a backtrace through the SDK, on to the power-off', { skip: missing ?? false, timeout: 240000 }, async () => {
  const port = await freePort();
  const scenario = join(dir, 'scenario.json');
  writeFileSync(scenario, JSON.stringify(SCENARIO));
  const run = spawn(sim, ['--state', join(dir, 'node'), '--scenario', scenario, '--wakes', '1', '--cpu', 'rp2040', '--gdb', String(port)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const simOut = collect(run);
  // The debugger starts once the chip's GDB server says it listens.
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no GDB server announced:\n${simOut.stderr}`)), 60000);
    const look = () => {
      if (new RegExp(`GDB server listening on port ${port}\\b`).test(simOut.stderr)) {
        clearTimeout(timer);
        resolve();
      }
    };
    run.stderr.on('data', look);
    look();
  });

  const commands = [
    'set pagination off',
    'set confirm off',
    'set backtrace past-main on',
    `target remote 127.0.0.1:${port}`,
    'break sendReport',
    'continue',
    'next',
    'printf "local msg.temperature=%f\\n", msg.temperature',
    'printf "global data.boot_count=%u\\n", data.boot_count',
    'delete',
    'break spi_write_read_blocking',
    'continue',
    'bt',
    'delete',
    'continue',
  ];
  const script = join(dir, 'session.gdb');
  writeFileSync(script, commands.join('\n') + '\n');
  const gdb = spawn('gdb-multiarch', ['-nx', '-batch', '-x', script, image], { stdio: ['ignore', 'pipe', 'pipe'] });
  const gdbOut = collect(gdb);
  const gdbStatus = await gdbOut.done;
  const simStatus = await simOut.done;
  const session = gdbOut.stdout + gdbOut.stderr;
  assert.equal(gdbStatus, 0, session);
  assert.equal(simStatus, 0, simOut.stderr);

  // Stopped in the firmware, at the source line, then one line on.
  assert.match(session, /Breakpoint 1, sendReport \(.*\) at \S*src\/report\.cpp:(\d+)\n\1\t\s*takeReadings\(pir, fall, &msg\);/);
  assert.match(session, /\n\d+\t\s*node->setDeviceStatus\(deviceStatusBattery\(msg\.batteryVoltage\)\);/);
  // The local holds the reading the firmware then prints; the global the
  // boot count it printed.
  const temperature = Number(/local msg\.temperature=(-?[\d.]+)/.exec(session)?.[1]);
  const printedTemperature = Number(/Temperature = (-?[\d.]+), humidity/.exec(simOut.stdout)?.[1]);
  assert.ok(Number.isFinite(printedTemperature), simOut.stdout);
  assert.ok(Math.abs(temperature - printedTemperature) < 1e-5, `gdb read ${temperature}, the console says ${printedTemperature}`);
  const bootCount = /global data\.boot_count=(\d+)/.exec(session)?.[1];
  assert.equal(bootCount, /Boot count: (\d+)/.exec(simOut.stdout)?.[1], session);

  // The backtrace: the SDK's SPI driver, the radio library's HAL, the
  // firmware, main, and the SDK's reset handler below it.
  const frames = [...session.matchAll(/^#(\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*\) at (\S+):\d+$/gm)].map((m) => ({ n: Number(m[1]), fn: m[2], file: m[3] }));
  const names = frames.map((f) => f.fn);
  assert.equal(names[0], 'spi_write_read_blocking', session);
  assert.match(frames[0].file, /platform\/pico-sdk\/rp2040\/src\/spi\.cpp$/);
  for (const fn of ['PicoHal::spiTransfer', 'LoRaWANNode::sendReceive', 'sendReport', 'main', 'zarvik_reset_handler']) {
    assert.ok(names.includes(fn), `${fn} is not in the backtrace:\n${session}`);
  }
  assert.deepEqual(frames.map((f) => f.n), frames.map((_, i) => i), 'the frames are numbered without a gap');
  assert.equal(names.at(-1), 'zarvik_reset_handler');
  assert.match(frames.at(-1).file, /platform\/pico-sdk\/rp2040\/src\/runtime\.cpp$/);

  // On to the power-off: the debugger sees the target go, the power-up ends
  // as without a debugger.
  assert.match(session, /\[Inferior 1 \(Remote target\) exited normally\]/);
  assert.match(simOut.stderr, /harness: end=power-off .*\(PMU off\)/);
});
