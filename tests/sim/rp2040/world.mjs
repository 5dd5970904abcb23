// A small world for the co-simulation tests: plays the C++ side of the link
// (docs/rp2040.md, "Co-simulation with the world") against the harness
// spawned with --cosim, with I2C devices by address, an SPI device, timed
// pin levels and UART bytes for the chip, and a time limit. It records every
// chip event and every breach of the timing rules.
import { spawn } from 'node:child_process';
import { harnessPath } from './support.mjs';

const NONE = 0xffffffffffffffffn;
// Payload lengths of the chip's messages.
const LENGTH = { T: 8, G: 10, F: 10, L: 10, S: 12, W: 10, R: 10, P: 9, X: 10, U: 10, B: 14, Z: 9, E: 9 };
const QUIET = { U: 1, G: 2, F: 4, L: 8, B: 16, Z: 32 };

function message(type, ...bytes) {
  const out = Buffer.alloc(3 + bytes.length);
  out[0] = type.charCodeAt(0);
  out.writeUInt16LE(bytes.length, 1);
  bytes.forEach((b, i) => (out[3 + i] = b));
  return out;
}

function next(t) {
  const out = Buffer.alloc(11);
  out[0] = 'N'.charCodeAt(0);
  out.writeUInt16LE(8, 1);
  out.writeBigUInt64LE(t === undefined ? NONE : BigInt(t), 3);
  return out;
}

function decode(type, p) {
  const t = Number(p.readBigUInt64LE(0));
  switch (type) {
    case 'G':
    case 'F':
    case 'L':
      return { type, t, pin: p[8], value: p[9] };
    case 'S':
      return { type, t, bus: p[8], addr: p[9], read: p[10], restart: p[11] };
    case 'W':
    case 'X':
      return { type, t, bus: p[8], byte: p[9] };
    case 'R':
      return { type, t, bus: p[8], ack: p[9] };
    case 'P':
      return { type, t, bus: p[8] };
    case 'U':
      return { type, t, uart: p[8], byte: p[9] };
    case 'B':
      return { type, t, what: p[8], index: p[9], rate: p.readUInt32LE(10) };
    case 'E':
      return { type, t, how: p[8] };
    case 'Z':
      return { type, t, asleep: p[8] };
    default:
      return { type, t };
  }
}

// Runs one power-up. Options:
//   devices    { [address]: { start(read, restart) -> ack, write(byte) -> ack,
//              read(ack) -> byte, stop() } } on I2C0; missing methods ACK / read 0xff
//   spi(byte)  -> the byte the selected device answers (default 0x00)
//   at         [{ t, input: [pin, level] } | { t, uart: [uart, byte] }]
//   initial    [[pin, level]] driven before the first N
//   limitUs    the world's time limit: O 3 there (none: run until E)
//   quiet      Q mask sent first: U 1, G 2, F 4, L 8, B 16, Z 32 get no reply
// Resolves to { status, stderr, events, violations, uart0 (text) }.
export function runWorld(image, { devices = {}, spi = () => 0, at = [], initial = [], limitUs, quiet = 0, args = [] } = {}) {
  const child = spawn(process.execPath, [harnessPath, '--cosim', image, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const events = [];
  const violations = [];
  const stderr = [];
  const agenda = [...at].sort((a, b) => a.t - b.t);
  let tNext;
  let last = 0;
  let active = null;
  let buffer = Buffer.alloc(0);

  const announce = () => {
    tNext = agenda.length ? agenda[0].t : limitUs;
    if (limitUs !== undefined && tNext > limitUs) tNext = limitUs;
    child.stdin.write(next(tNext));
  };
  const reply = (...buffers) => child.stdin.write(Buffer.concat(buffers));

  const handle = (ev) => {
    events.push(ev);
    if (tNext !== undefined && ev.t > tNext) violations.push(`${ev.type} at ${ev.t} after t_next ${tNext}`);
    if (ev.t < last) violations.push(`${ev.type} at ${ev.t} before an earlier event at ${last}`);
    if (ev.type === 'T' && ev.t !== tNext) violations.push(`T at ${ev.t}, announced ${tNext}`);
    last = ev.t;
    switch (ev.type) {
      case 'T': {
        const out = [];
        while (agenda.length && agenda[0].t <= ev.t) {
          const item = agenda.shift();
          if (item.input) out.push(message('I', ...item.input));
          if (item.uart) out.push(message('V', ...item.uart));
        }
        if (limitUs !== undefined && ev.t >= limitUs) {
          reply(...out, message('O', 3));
          child.stdin.end();
          return;
        }
        reply(...out);
        announce();
        return;
      }
      case 'S': {
        active = ev.bus === 0 ? devices[ev.addr] ?? null : null;
        const ack = active ? active.start?.(ev.read, ev.restart) ?? 1 : 0;
        if (!ack) active = null;
        reply(message('K', ack));
        break;
      }
      case 'W':
        reply(message('K', active ? active.write?.(ev.byte) ?? 1 : 0));
        break;
      case 'R':
        reply(message('D', active ? active.read?.(ev.ack) ?? 0xff : 0xff));
        break;
      case 'P':
        active?.stop?.();
        active = null;
        break;
      case 'X':
        reply(message('D', spi(ev.byte)));
        break;
      case 'E':
        child.stdin.end();
        return;
      default:
        if (quiet & QUIET[ev.type]) return;
        break;
    }
    announce();
  };

  child.stdout.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 3) {
      const type = String.fromCharCode(buffer[0]);
      const length = buffer.readUInt16LE(1);
      if (LENGTH[type] !== length) {
        violations.push(`message ${JSON.stringify(type)} with payload length ${length}`);
        buffer = Buffer.alloc(0);
        child.kill();
        return;
      }
      if (buffer.length < 3 + length) break;
      const ev = decode(type, buffer.subarray(3, 3 + length));
      buffer = buffer.subarray(3 + length);
      handle(ev);
    }
  });
  child.stderr.on('data', (d) => stderr.push(d));
  child.stdin.on('error', () => {}); // the harness may exit before reading the last reply

  if (quiet) reply(message('Q', quiet));
  if (initial.length) reply(...initial.map((pinLevel) => message('I', ...pinLevel)));
  announce();

  return new Promise((resolve) => {
    child.on('close', (status) => {
      const uart0 = Buffer.from(events.filter((e) => e.type === 'U' && e.uart === 0).map((e) => e.byte)).toString('latin1');
      resolve({ status, stderr: Buffer.concat(stderr).toString(), events, violations, uart0 });
    });
  });
}
