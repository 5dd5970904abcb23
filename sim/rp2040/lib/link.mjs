// The co-simulation link to the world (docs/rp2040.md, "Co-simulation with
// the world"): framed binary messages on two file descriptors, read and
// written synchronously, so that the emulator stops at each chip event until
// the world has answered. Messages are small and many: one preallocated
// buffer each way, one write per message and, usually, one read per reply.

import { constants, openSync, readSync, writeSync } from 'node:fs';

export const NONE = Number.POSITIVE_INFINITY; // t_next u64 max: no event
const HEADER = 3; // type u8, payload length u16
const TWO32 = 0x100000000;

// The world's messages and their payload lengths.
const REPLY_LENGTH = { N: 8, K: 1, D: 1, I: 2, V: 2, O: 1, Q: 1 };
// Q's mask: the chip's notifications the world takes without replying.
const QUIET_BITS = { U: 1, G: 2, F: 4, L: 8, B: 16, Z: 32 };
const QUIET = new Uint8Array(128);
for (const [letter, bit] of Object.entries(QUIET_BITS)) QUIET[letter.charCodeAt(0)] = bit;
const code = (letter) => letter.charCodeAt(0);
const N = code('N');
const K = code('K');
const D = code('D');
const I = code('I');
const V = code('V');
const O = code('O');
const Q = code('Q');

// A broken link: the world sent something this side cannot take, or went away.
export class LinkError extends Error {
  constructor(message) {
    super(message);
    this.name = 'LinkError';
  }
}

const sleeper = new Int32Array(new SharedArrayBuffer(4));
// A reply usually comes within microseconds; waking up from a blocking read
// costs tens. The link first polls a non-blocking descriptor of the same pipe
// for up to this long, then blocks.
const SPIN_MS = 0.2;

// A second, non-blocking open file description of the input (Linux: through
// /proc), or -1.
function nonBlocking(fd) {
  try {
    return openSync(`/proc/self/fd/${fd}`, constants.O_RDONLY | constants.O_NONBLOCK);
  } catch {
    return -1;
  }
}

export class Link {
  // handlers: input(pin, level), uartRx(uart, byte), powerOff(how),
  // timeNext(tNext) after every N.
  constructor({ inFd = 0, outFd = 1, handlers }) {
    this.inFd = inFd;
    this.spinFd = nonBlocking(inFd);
    this.outFd = outFd;
    this.handlers = handlers;
    this.out = Buffer.alloc(64);
    // Notifications the world declared quiet (Q) wait here and go out with
    // the next message that needs a reply.
    this.quiet = 0;
    this.pending = Buffer.alloc(4096);
    this.pendingLength = 0;
    this.in = Buffer.alloc(4096);
    this.inStart = 0;
    this.inEnd = 0;
    this.tNext = 0;
    this.closed = false;
    this.busy = false;
    this.messages = 0;
  }

  // A new power-up on the same link: the chip's side starts afresh (the
  // world's bytes already read stay: they are the new power-up's).
  reset(handlers) {
    this.handlers = handlers;
    this.quiet = 0;
    this.pendingLength = 0;
    this.tNext = 0;
    this.closed = false;
    this.busy = false;
    this.messages = 0;
  }

  // Waits for the world's next message after a power-up has ended: true
  // when one comes (the next power-up), false when the world closed the
  // link between messages (the run is over).
  waitNext() {
    try {
      this.fill(HEADER);
      return true;
    } catch (err) {
      if (err instanceof LinkError && this.inEnd === this.inStart) return false;
      throw err;
    }
  }

  // --- Node -> world
  begin(type, t) {
    const { out } = this;
    out[0] = code(type);
    out.writeUInt32LE(t % TWO32, 3);
    out.writeUInt32LE(Math.floor(t / TWO32), 7);
    return 11;
  }

  // Sends the message built in `out` (length bytes) and handles the world's
  // reply up to its N. `expect` is 'K' or 'D' when that reply must come;
  // returns its byte.
  exchange(length, expect = null) {
    if (this.closed) return 0;
    if (this.busy) throw new LinkError(`a chip event while the world's reply to ${String.fromCharCode(this.out[0])} was being handled`);
    this.out.writeUInt16LE(length - HEADER, 1);
    if (this.quiet & QUIET[this.out[0]]) {
      this.messages++;
      this.hold(length);
      return 0;
    }
    this.busy = true;
    this.write(length);
    const reply = this.replies(expect, String.fromCharCode(this.out[0]));
    this.busy = false;
    return reply;
  }

  // The world's first N (and any inputs before it), after power-on.
  start() {
    this.replies(null, 'power-on');
  }

  // A last message that gets no reply (E).
  final(length) {
    if (this.closed) return;
    this.out.writeUInt16LE(length - HEADER, 1);
    this.write(length);
    this.closed = true;
  }

  hold(length) {
    if (this.pendingLength + length > this.pending.length) this.flush();
    this.out.copy(this.pending, this.pendingLength, 0, length);
    this.pendingLength += length;
  }

  flush() {
    const length = this.pendingLength;
    this.pendingLength = 0;
    this.send(this.pending, length);
  }

  // The message in `out`, after any held ones, in one write.
  write(length) {
    this.messages++;
    if (this.pendingLength) {
      this.hold(length);
      this.flush();
    } else {
      this.send(this.out, length);
    }
  }

  send(buffer, length) {
    let done = 0;
    while (done < length) {
      try {
        done += writeSync(this.outFd, buffer, done, length - done);
      } catch (err) {
        if (err.code === 'EAGAIN') {
          Atomics.wait(sleeper, 0, 0, 1);
          continue;
        }
        throw new LinkError(`cannot write to the world (${err.code ?? err.message})`);
      }
    }
  }

  // --- world -> Node
  replies(expect, what) {
    let reply = -1;
    for (;;) {
      const type = this.next();
      const p = this.inStart - REPLY_LENGTH[String.fromCharCode(type)];
      const { in: buf } = this;
      switch (type) {
        case N: {
          const t = buf.readUInt32LE(p) + buf.readUInt32LE(p + 4) * TWO32;
          this.tNext = buf.readUInt32LE(p) === 0xffffffff && buf.readUInt32LE(p + 4) === 0xffffffff ? NONE : t;
          if (expect && reply < 0) throw new LinkError(`the world's reply to ${what} ended (N) without its ${expect}`);
          this.handlers.timeNext(this.tNext);
          return reply;
        }
        case K:
        case D:
          if (String.fromCharCode(type) !== expect) {
            throw new LinkError(`the world sent ${String.fromCharCode(type)} in reply to ${what}, which takes ${expect ?? 'no such reply'}`);
          }
          reply = buf[p];
          break;
        case I: {
          const pin = buf[p];
          const level = buf[p + 1];
          if (pin > 29) throw new LinkError(`I: pin ${pin} is not a GPIO 0-29`);
          if (level > 2) throw new LinkError(`I: level ${level} for GPIO ${pin} is not 0 (low), 1 (high) or 2 (released)`);
          this.handlers.input(pin, level);
          break;
        }
        case V: {
          const uart = buf[p];
          if (uart > 1) throw new LinkError(`V: UART ${uart} is not 0 or 1`);
          this.handlers.uartRx(uart, buf[p + 1]);
          break;
        }
        case Q:
          this.quiet = buf[p];
          break;
        case O: {
          const how = buf[p];
          if (how < 1 || how > 3) throw new LinkError(`O: how ${how} is not 1 (PMU off), 2 (power cut) or 3 (time limit)`);
          this.closed = true;
          this.handlers.powerOff(how);
          return reply;
        }
        default:
          throw new LinkError(`unknown message type 0x${type.toString(16).padStart(2, '0')}`);
      }
    }
  }

  // Reads the next whole message; returns its type with inStart just past it.
  next() {
    this.fill(HEADER);
    const { in: buf } = this;
    const type = buf[this.inStart];
    const length = buf.readUInt16LE(this.inStart + 1);
    const expected = REPLY_LENGTH[String.fromCharCode(type)];
    if (expected === undefined) {
      throw new LinkError(`unknown message type 0x${type.toString(16).padStart(2, '0')} (length ${length})`);
    }
    if (length !== expected) {
      throw new LinkError(`${String.fromCharCode(type)}: payload length ${length}, expected ${expected}`);
    }
    this.fill(HEADER + length);
    this.inStart += HEADER + length;
    return type;
  }

  // What the non-blocking descriptor has within SPIN_MS: bytes read, 0 at
  // the end of the input, -1 for nothing yet.
  poll() {
    let start = 0;
    // Each empty read throws; without a stack trace that is cheap.
    const limit = Error.stackTraceLimit;
    Error.stackTraceLimit = 0;
    try {
      for (let spins = 0; ; spins++) {
        try {
          return readSync(this.spinFd, this.in, this.inEnd, this.in.length - this.inEnd, null);
        } catch (err) {
          if (err.code !== 'EAGAIN') return -1;
        }
        if (spins === 0) start = performance.now();
        else if (performance.now() - start > SPIN_MS) return -1;
      }
    } finally {
      Error.stackTraceLimit = limit;
    }
  }

  // Blocks until `count` bytes are buffered from inStart.
  fill(count) {
    if (this.inEnd - this.inStart >= count) return;
    if (this.inStart > 0) {
      this.in.copy(this.in, 0, this.inStart, this.inEnd);
      this.inEnd -= this.inStart;
      this.inStart = 0;
    }
    while (this.inEnd < count) {
      let n = this.spinFd >= 0 ? this.poll() : -1;
      if (n > 0) {
        this.inEnd += n;
        continue;
      }
      try {
        n = readSync(this.inFd, this.in, this.inEnd, this.in.length - this.inEnd, null);
      } catch (err) {
        if (err.code === 'EAGAIN') {
          Atomics.wait(sleeper, 0, 0, 1);
          continue;
        }
        throw new LinkError(`cannot read from the world (${err.code ?? err.message})`);
      }
      if (n === 0) throw new LinkError(this.inEnd ? 'the world closed the link in the middle of a message' : 'the world closed the link');
      this.inEnd += n;
    }
  }
}
