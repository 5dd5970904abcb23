#!/usr/bin/env node
// Runs a Zarvik RP2040 image (ELF, raw .bin or UF2) on the rp2040js
// emulator, in virtual time: on a board with no device on the buses, or
// against the world's models over the co-simulation link. See docs/rp2040.md.
//
//   node sim/rp2040/harness.mjs IMAGE [--limit-ms N] [--gdb PORT]
//        [--json FILE] [--uart1-loopback] [--high PIN,PIN...]
//   node sim/rp2040/harness.mjs --cosim IMAGE [--gdb PORT]
//
// UART0 goes to stdout as it is sent; a one-line summary of how the run
// ended goes to stderr. With --cosim, stdin and stdout carry the link and
// the summary and messages go to stderr. Exit status 0 for a run that ended
// (watchdog, time-limit, lockup, fault; with --cosim also the world's power
// off), 2 for bad input, 3 for a broken co-simulation link.

import { statSync, writeFileSync, writeSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { RP2040 } from 'rp2040js';
import { attachBoard, attachCoreAccess, HarnessLogger } from './lib/board.mjs';
import { bootRom } from './lib/boot.mjs';
import { attachCosim, END_FAULT, END_HANG, END_RULE, END_WATCHDOG, sendWaiting } from './lib/cosim.mjs';
import { FLASH_BASE, FLASH_SIZE, ImageError, readImage, stackRegion } from './lib/image.mjs';
import { attachRules } from './lib/rules.mjs';
import { Link, LinkError } from './lib/link.mjs';
import { Runner } from './lib/runner.mjs';

export { ImageError } from './lib/image.mjs';
export { LinkError } from './lib/link.mjs';

export const DEFAULT_LIMIT_MS = 600000;
export const STACK_PAINT = 0xdeadbeef;

// Bad options are bad input too: UsageError, exit status 2.
export class UsageError extends Error {
  constructor(message) {
    super(message);
    this.name = 'UsageError';
  }
}

function paintStack(rp2040, { limit, top }) {
  for (let address = limit; address < top; address += 4) {
    rp2040.sramView.setUint32(address - 0x20000000, STACK_PAINT, true);
  }
}

// Deepest use: from the bottom of the region up to the first word that no
// longer holds the paint.
function stackPeak(rp2040, { limit, top }) {
  for (let address = limit; address < top; address += 4) {
    if (rp2040.sramView.getUint32(address - 0x20000000, true) !== STACK_PAINT) return top - address;
  }
  return 0;
}

// Boots the image and runs it to its end. Options:
//   image            path of the ELF, .bin or .uf2 file
//   limitMs          virtual-time limit (default 600000)
//   gdbPort          start rp2040js's GDB server there and hold the core
//                    until the debugger continues
//   uart1Loopback    UART1's TX fed back to its RX
//   high             GPIO numbers driven high from outside
//   onUart0(bytes)   receives UART0 output as it is sent (Buffer chunks)
//   log(line)        harness and emulator messages (default: stderr)
//   exactTimer       false leaves rp2040js's own alarm timing (for comparison)
//   startAt          'boot2' (default): the boot ROM's hand-over into the boot
//                    block; 'vectors': straight into the vector table at
//                    0x10000100, as the boot block leaves it (for test images
//                    without a boot block)
//   flashQuadEnabled the flash's (non-volatile) Quad Enable bit at power-on
//                    (default true: as the boot block leaves it)
// Resolves to { end, timeUs, instructions, uart0, uart1, stackPeakBytes?,
// stackBytes?, fault? }; throws ImageError or UsageError for bad input.
export async function runImage(options) {
  const {
    image: file,
    limitMs = DEFAULT_LIMIT_MS,
    gdbPort,
    uart1Loopback = false,
    high = [],
    onUart0 = () => {},
    log = (line) => process.stderr.write(line + '\n'),
    exactTimer = true,
    startAt = 'boot2',
    flashQuadEnabled = true,
  } = options;
  if (!file) throw new UsageError('no image given');
  checkStartAt(startAt);
  if (!(Number.isFinite(limitMs) && limitMs > 0)) throw new UsageError(`time limit ${limitMs} ms is not a positive number`);
  for (const pin of high) {
    if (!Number.isInteger(pin) || pin < 0 || pin > 29) throw new UsageError(`GPIO ${pin} in --high is not a pin number 0-29`);
  }

  let runner = null;
  const { rp2040, stack } = loadChip(file, log, (reason) => runner.fault(reason));

  const uart0 = [];
  const uart1 = [];
  let pending = [];
  const flushUart0 = () => {
    if (pending.length) {
      onUart0(Buffer.from(pending));
      pending = [];
    }
  };
  attachBoard(rp2040, {
    high,
    uart1Loopback,
    exactTimer,
    events: {
      onUart0: (byte) => {
        uart0.push(byte);
        pending.push(byte);
      },
      onUart1: (byte) => uart1.push(byte),
      onWatchdog: (reason) => runner.finish('watchdog', { reason: `watchdog ${reason}` }),
      warn: (message) => log(`harness: ${message}`),
    },
    watchdogFired: () => rules.watchdogFired(),
  });
  const rules = attachRules(rp2040, { fail: (end, reason) => runner.broken(end, reason), flashQuadEnabled });

  startCore(rp2040, file, stack, rules, startAt);
  runner = new Runner(rp2040, { limitNanos: limitMs * 1e6, onSlice: flushUart0 });
  const ended = await run(runner, gdbPort, log);
  flushUart0();
  const result = { ...endResult(runner, ended, stack), uart0: Buffer.from(uart0), uart1: Buffer.from(uart1) };
  rp2040.logger.flushSummary();
  return result;
}

// rp2040js erases its 16 MiB flash at every reset; flash keeps what it
// holds, so here a chip starts with the flash it is given: erased, or the
// image's flash of the last power-up, shared until the chip first writes to
// flash (it gets a copy of its own then). Every power-up still starts from
// the image alone, and no power-up pays for erasing and filling 16 MiB.
const isFlash = (address) => ((address >>> 0) - FLASH_BASE) >>> 0 < 0x4000000;
class Chip extends RP2040 {
  reset() {
    this.core.reset();
    this.pwm.reset();
  }

  useFlash(flash, shared) {
    this.flash = flash;
    this.flash16 = new Uint16Array(flash.buffer);
    this.flashView = new DataView(flash.buffer);
    this.flashShared = shared;
  }

  ownFlash() {
    this.useFlash(this.flash.slice(), false);
  }

  // rp2040js's halfword and byte writes reach flash through this one.
  writeUint32(address, value) {
    if (this.flashShared && isFlash(address)) this.ownFlash();
    super.writeUint32(address, value);
  }
}

// A chip whose emulator's messages go to `log` and whose HardFaults (as
// the harness finds them) to `onFault`; its flash `flash` (shared, see
// Chip) or erased.
function newChip(log, onFault, flash = null) {
  const rp2040 = new Chip();
  if (flash) rp2040.useFlash(flash, true);
  else rp2040.useFlash(new Uint8Array(FLASH_SIZE).fill(0xff), false);
  rp2040.logger = new HarnessLogger({ onFault, write: log });
  attachCoreAccess(rp2040, onFault);
  rp2040.onBreak = (code) => onFault(`breakpoint or undefined instruction (BKPT/UDF #${code})`);
  return rp2040;
}

// The last image loaded: its file's identity, stack region and flash.
let loaded = null;

function loadChip(file, log, onFault) {
  let stamp = '';
  try {
    const st = statSync(file);
    stamp = `${resolve(file)}:${st.dev}:${st.ino}:${st.size}:${st.mtimeMs}`;
  } catch {
    // readImage says why it cannot read the file.
  }
  if (!loaded || !stamp || loaded.stamp !== stamp) {
    loaded = null;
    const image = readImage(file);
    const stack = stackRegion(file, image);
    const flash = new Uint8Array(FLASH_SIZE).fill(0xff);
    for (const { address, bytes } of image.segments) flash.set(bytes, address - FLASH_BASE);
    loaded = { stamp, stack, flash };
  }
  return { rp2040: newChip(log, onFault, loaded.flash), stack: loaded.stack };
}

const START_AT = ['boot2', 'vectors'];
function checkStartAt(startAt) {
  if (!START_AT.includes(startAt)) throw new UsageError(`start '${startAt}' is neither ${START_AT.join(' nor ')}`);
}

// The stack is painted first: the boot ROM copies the boot block into its
// top 256 bytes, and the image's stack grows down over it.
function startCore(rp2040, file, stack, rules, startAt) {
  if (stack) paintStack(rp2040, stack);
  bootRom(rp2040, file, rules, startAt);
}

// A chip on the board with nothing on its buses and the chip's rules, as
// the boot ROM hands it over, for register-level checks: no image runs (its
// flash is erased, or holds `image` as a power-up's does). Accesses go
// through the core's bus (read, write, write8), `advance(us)` moves virtual
// time; every end the rules or the board report (rule, hang, lockup, fault,
// watchdog) is pushed to `ends`. read16, read8 and write16 are the core's
// narrow accesses.
export function chipOnBoard({ flashQuadEnabled = true, image } = {}) {
  const ends = [];
  const onFault = (reason) => ends.push({ end: 'fault', reason });
  const rp2040 = image ? loadChip(image, () => {}, onFault).rp2040 : newChip(() => {}, onFault);
  attachBoard(rp2040, {
    events: { onUart0: () => {}, onUart1: () => {}, onWatchdog: (reason) => ends.push({ end: 'watchdog', reason }), warn: () => {} },
    watchdogFired: () => rules.watchdogFired(),
  });
  const rules = attachRules(rp2040, { fail: (end, reason) => ends.push({ end, reason }), flashQuadEnabled });
  rules.romHandover();
  const { core } = rp2040;
  return {
    rp2040,
    ends,
    read: (address) => core.readUint32(address) >>> 0,
    write: (address, value) => core.writeUint32(address, value >>> 0),
    write8: (address, value) => core.writeUint8(address, value),
    read16: (address) => core.readUint16(address),
    read8: (address) => core.readUint8(address),
    write16: (address, value) => core.writeUint16(address, value),
    advance: (us) => rp2040.clock.tick(us * 1000),
  };
}

// Runs the core to the end of the run, under a debugger when gdbPort is set.
async function run(runner, gdbPort, log) {
  let server = null;
  if (gdbPort !== undefined) {
    server = await startGdb(runner, gdbPort, log);
  } else {
    runner.execute();
  }
  const ended = await runner.done;
  if (server) server.shutDown();
  if (ended.error) throw ended.error;
  return ended;
}

function endResult(runner, ended, stack) {
  const result = {
    end: ended.end,
    timeUs: Math.floor(ended.timeNanos / 1000),
    instructions: runner.instructions,
  };
  if (ended.reason) result.reason = ended.reason;
  if (ended.pc) result.pc = ended.pc;
  if (stack) {
    result.stackPeakBytes = stackPeak(runner.rp2040, stack);
    result.stackBytes = stack.top - stack.limit;
  }
  return result;
}

// One power-up against the world over the co-simulation link (inFd, outFd;
// stdin and stdout by default): the chip's bus events and pad changes go to
// the world in virtual time, the world's replies and inputs come back. The
// run ends with the chip's watchdog reboot, fault or lockup (told to the
// world with E) or with the world's power-off (O). Resolves to { end,
// timeUs, instructions, messages, stackPeakBytes?, stackBytes?, reason?, pc?,
// how? }; throws ImageError or UsageError for bad input, LinkError for a
// broken link.
export async function runCosim(options) {
  const begun = performance.now();
  const { image: file, gdbPort, inFd = 0, outFd = 1, log = (line) => writeSync(2, line + '\n'), startAt = 'boot2', flashQuadEnabled = true } = options;
  if (!file) throw new UsageError('no image given');
  checkStartAt(startAt);
  let runner = null;
  const { rp2040, stack } = loadChip(file, log, (reason) => runner.fault(reason));
  const handlers = {
    powerOff: (how) => runner.finish('power-off', { how, reason: POWER_OFF[how] }),
  };
  const link = options.link ?? new Link({ inFd, outFd, handlers });
  link.reset(handlers);
  const board = attachCosim(rp2040, link, {
    warn: (message) => log(`harness: ${message}`),
    onWatchdog: (reason) => runner.finish('watchdog', { reason: `watchdog ${reason}` }),
    onPoll: () => runner.pollRead(),
    watchdogFired: () => rules.watchdogFired(),
  });
  const rules = attachRules(rp2040, { fail: (end, reason) => runner.broken(end, reason), uartBusy: board.uartBusy, flashQuadEnabled });
  startCore(rp2040, file, stack, rules, startAt);
  runner = new Runner(rp2040, {
    limitNanos: Number.POSITIVE_INFINITY,
    onWaiting: (asleep) => sendWaiting(rp2040, link, asleep),
    onEnd: (ended) => {
      const how = { watchdog: END_WATCHDOG, fault: END_FAULT, lockup: END_FAULT, rule: END_RULE, hang: END_HANG }[ended.end] ?? 0;
      if (!how) return;
      link.begin('E', Math.floor((rp2040.clock.nanos + 0.001) / 1000));
      link.out[11] = how;
      link.final(12);
    },
  });
  const started = performance.now();
  link.start();
  const ended = await run(runner, gdbPort, log);
  const result = { ...endResult(runner, ended, stack), messages: link.messages };
  // Host time: the start-up (of the process, Node, rp2040js and the image for
  // the first power-up; of the fresh chip for the next ones) and the run.
  result.hostMs = { startup: Math.round(options.firstInProcess === false ? started - begun : started), run: Math.round(performance.now() - started) };
  if (ended.how) result.how = ended.how;
  rp2040.logger.flushSummary();
  return result;
}

// The power-ups of a whole run in one process on one link: each a fresh
// chip (loaded, reset and booted as at power-on), one after the other, until
// the world closes the link between power-ups. `onPowerUp(result)` after
// each; the debugger (gdbPort) holds the first one only.
export async function serveCosim(options) {
  const { inFd = 0, outFd = 1, onPowerUp = () => {} } = options;
  const link = new Link({ inFd, outFd, handlers: {} });
  let gdbPort = options.gdbPort;
  let count = 0;
  do {
    const result = await runCosim({ ...options, gdbPort, link, firstInProcess: count === 0 });
    gdbPort = undefined;
    count++;
    onPowerUp(result);
    if (process.env.LINKSTATS) { writeSync(2, 'SPIN ' + JSON.stringify(globalThis.__spin) + '\n'); globalThis.__spin = { polls: 0, fails: 0 }; }
  } while (link.waitNext());
  return count;
}

const POWER_OFF = { 1: 'PMU off', 2: 'power cut', 3: 'time limit' };

// rp2040js's GDB server over TCP. The core stays held until the debugger
// continues; a fault or lockup halts it and tells the debugger, and the run
// then ends when the debugger detaches.
async function startGdb(runner, port, log) {
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new UsageError(`GDB port ${port} is not a TCP port number`);
  const { GDBTCPServer } = await import('rp2040js/gdb-tcp-server');
  const server = new GDBTCPServer(runner, port);
  // At the end of the run the debugger is told the target exited ("W00").
  const sockets = new Set();
  server.socketServer.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.shutDown = () => {
    server.socketServer.close();
    for (const socket of sockets) socket.end('$W00#b7');
  };
  await new Promise((resolveListen, reject) => {
    server.socketServer.once('listening', resolveListen);
    server.socketServer.once('error', (err) => reject(new UsageError(`cannot listen for GDB on port ${port}: ${err.code ?? err.message}`)));
  });
  const { rp2040 } = runner;
  // The server steps the core itself, outside virtual time.
  rp2040.step = () => runner.step();
  const removeConnection = server.removeConnection.bind(server);
  server.removeConnection = (connection) => {
    removeConnection(connection);
    if (server.connections.size === 0) {
      // No debugger: breakpoints are faults again, as on a chip without one.
      rp2040.onBreak = (code) => runner.fault(`breakpoint or undefined instruction (BKPT/UDF #${code})`);
      runner.debuggerDetached();
    }
  };
  const addConnection = server.addConnection.bind(server);
  server.addConnection = (connection) => {
    addConnection(connection);
    runner.debugger = {
      notifyHalt: () => {
        for (const c of server.connections) c.onBreakpoint();
      },
    };
  };
  log(`harness: GDB server listening on port ${port}; the core waits for the debugger to continue`);
  return server;
}

function parseHigh(text) {
  return text.split(',').filter((s) => s !== '').map((s) => {
    if (!/^\d+$/.test(s.trim())) throw new UsageError(`--high: '${s}' is not a GPIO number`);
    return Number(s);
  });
}

function parseNumber(option, text) {
  const value = Number(text);
  if (text === undefined || text.trim() === '' || !Number.isFinite(value)) {
    throw new UsageError(`--${option}: '${text}' is not a number`);
  }
  return value;
}

export function resultJson(result) {
  const json = { end: result.end, time_us: result.timeUs };
  if (result.stackBytes !== undefined) {
    json.stack_peak_bytes = result.stackPeakBytes;
    json.stack_bytes = result.stackBytes;
  }
  json.instructions = result.instructions;
  if (result.reason) json.reason = result.reason;
  if (result.pc) json.pc = result.pc;
  return json;
}

const USAGE = 'usage: node sim/rp2040/harness.mjs IMAGE [--limit-ms N] [--gdb PORT] [--json FILE] [--uart1-loopback] [--high PIN,PIN...]\n' +
  '       node sim/rp2040/harness.mjs --cosim IMAGE [--gdb PORT]';

function summary(json) {
  const details = [`time_us=${json.time_us}`, `instructions=${json.instructions}`];
  if (json.stack_bytes !== undefined) details.push(`stack=${json.stack_peak_bytes}/${json.stack_bytes} bytes`);
  if (json.messages !== undefined) details.push(`messages=${json.messages}`, `host_ms=${json.host_ms}`);
  if (json.reason) details.push(`(${json.reason}${json.pc ? ` at pc ${json.pc}` : ''})`);
  return `harness: end=${json.end} ${details.join(' ')}\n`;
}

// --cosim: stdout carries the link, so nothing else may write there, and
// stdin and stdout are used through their descriptors only (a Node stream
// on them would make them non-blocking).
async function mainCosim(values, positionals) {
  const stderr = (text) => writeSync(2, text);
  for (const option of ['limit-ms', 'json', 'uart1-loopback', 'high']) {
    if (values[option] !== undefined) {
      stderr(`harness: --${option} does not go with --cosim (the world holds the board and the time limit)\n${USAGE}\n`);
      return 2;
    }
  }
  if (positionals.length !== 1) {
    stderr(`harness: ${positionals.length ? 'give exactly one IMAGE' : 'no IMAGE given'}\n${USAGE}\n`);
    return 2;
  }
  console.log = console.info = console.debug = (...args) => stderr(args.join(' ') + '\n');
  try {
    const gdbPort = values.gdb === undefined ? undefined : parseNumber('gdb', values.gdb);
    await serveCosim({
      image: positionals[0],
      gdbPort,
      onPowerUp: (result) => stderr(summary({ ...resultJson(result), messages: result.messages, host_ms: `${result.hostMs.startup}+${result.hostMs.run}` })),
    });
  } catch (err) {
    if (err instanceof ImageError || err instanceof UsageError) {
      stderr(`harness: ${err.message}\n`);
      return 2;
    }
    if (err instanceof LinkError) {
      stderr(`harness: co-simulation link: ${err.message}\n`);
      return 3;
    }
    throw err;
  }
  return 0;
}

export async function main(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        cosim: { type: 'boolean' },
        'limit-ms': { type: 'string' },
        gdb: { type: 'string' },
        json: { type: 'string' },
        'uart1-loopback': { type: 'boolean' },
        high: { type: 'string' },
        help: { type: 'boolean', short: 'h' },
      },
    });
  } catch (err) {
    if (!err.code?.startsWith('ERR_PARSE_ARGS')) throw err;
    writeSync(2, `harness: ${err.message}\n${USAGE}\n`);
    return 2;
  }
  const { values, positionals } = parsed;
  if (values.cosim && !values.help) return mainCosim(values, positionals);

  // A reader that goes away (| head) ends the output, not the run.
  let stdoutOpen = true;
  process.stdout.on('error', (err) => {
    if (err.code !== 'EPIPE') throw err;
    stdoutOpen = false;
  });
  let options;
  let jsonFile;
  try {
    if (values.help) {
      process.stdout.write(USAGE + '\n');
      return 0;
    }
    if (positionals.length !== 1) throw new UsageError(positionals.length ? 'give exactly one IMAGE' : 'no IMAGE given');
    jsonFile = values.json;
    options = {
      image: positionals[0],
      limitMs: values['limit-ms'] === undefined ? DEFAULT_LIMIT_MS : parseNumber('limit-ms', values['limit-ms']),
      gdbPort: values.gdb === undefined ? undefined : parseNumber('gdb', values.gdb),
      uart1Loopback: !!values['uart1-loopback'],
      high: values.high === undefined ? [] : parseHigh(values.high),
      onUart0: (bytes) => {
        if (stdoutOpen) process.stdout.write(bytes);
      },
    };
  } catch (err) {
    if (err instanceof UsageError) {
      process.stderr.write(`harness: ${err.message}\n${USAGE}\n`);
      return 2;
    }
    throw err;
  }

  let result;
  try {
    result = await runImage(options);
  } catch (err) {
    if (err instanceof ImageError || err instanceof UsageError) {
      process.stderr.write(`harness: ${err.message}\n`);
      return 2;
    }
    throw err;
  }
  const json = resultJson(result);
  process.stderr.write(summary(json));
  if (jsonFile) {
    try {
      writeFileSync(jsonFile, JSON.stringify(json) + '\n');
    } catch (err) {
      process.stderr.write(`harness: ${jsonFile}: cannot write the result (${err.code ?? err.message})\n`);
      return 2;
    }
  }
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).then((status) => {
    process.exitCode = status;
  });
}
