// Runs the core in virtual time. rp2040js's own Simulator advances its clock
// by the cycles of each instruction at a fixed 125 MHz and, while the core
// sleeps, jumps to the next scheduled event, but it spins without progress
// when nothing is scheduled and knows no end of a run. This runner times
// instructions at the current clk_sys, skips sleeps and branch-to-self loops
// to the next event, and ends the run on a watchdog reboot, the time limit,
// a fault, or a core that can never run again.
//
// It is also the target of rp2040js's GDB server (executing/execute/stop).

const SLICE_INSTRUCTIONS = 200000;
// The longest polling loop recognised (instructions per iteration).
const POLL_LOOP_INSTRUCTIONS = 16;

function executable(address) {
  // Flash and its XIP aliases, 0x10000000-0x13ffffff; SRAM, 0x20000000-0x20041fff.
  return (address - 0x10000000) >>> 0 < 0x4000000 || (address - 0x20000000) >>> 0 < 0x42000;
}

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

export class Runner {
  // onEnd(ended) is called at the moment the run ends, inside the emulator;
  // onWaiting(asleep) when the core falls asleep in WFE/WFI or wakes again
  // (at the chip's time of the change: between instructions, never inside a
  // peripheral's handler).
  constructor(rp2040, { limitNanos, onSlice = () => {}, onEnd = () => {}, onWaiting = () => {} }) {
    this.rp2040 = rp2040;
    this.core = rp2040.core;
    this.clock = rp2040.clock;
    this.limitNanos = limitNanos;
    this.onSlice = onSlice;
    this.onEnd = onEnd;
    this.onWaiting = onWaiting;
    this.asleep = false;
    this.instructions = 0;
    this.paused = true;
    this.ended = null;
    this.currentPc = 0;
    this.pendingFault = null;
    this.debugger = null;
    this.stepping = false;
    this.cycleNanos = 1e9 / rp2040.clkSys;
    rp2040.addClockListener((clkSys) => {
      this.cycleNanos = 1e9 / clkSys;
    });
    this.done = new Promise((resolve) => {
      this.resolveDone = resolve;
    });
    this.scheduled = false;
    // Polling: see pollRead().
    this.polled = false;
    this.pollPc = -1;
    this.pollAt = 0;
    this.pollRegisters = new Uint32Array(15);
    this.pollFlags = 0;
    // Stores to the peripherals and SIO, counted by the core's accesses.
    this.access = rp2040.core.access ?? { peripheralWrites: 0 };
    this.pollWrites = 0;
    this.pollSkips = 0;
  }

  // A peripheral status register was read (UARTFR, SSPSR, ...): its value
  // changes only at a scheduled event. When the same instruction reads it
  // again within a few instructions with every register and flag as before
  // and no peripheral written in between, the core is in a polling loop
  // whose iterations are all alike until that event, and time skips to it
  // as for a sleep. A loop that reads the timer, counts or has an interrupt
  // to take is not skipped.
  pollRead() {
    this.polled = true;
  }

  checkPoll(pc) {
    const { core } = this;
    const registers = core.registers;
    const saved = this.pollRegisters;
    const flags = (core.N ? 1 : 0) | (core.Z ? 2 : 0) | (core.C ? 4 : 0) | (core.V ? 8 : 0) | (core.PM ? 16 : 0);
    let same = pc === this.pollPc && this.instructions - this.pollAt <= POLL_LOOP_INSTRUCTIONS &&
      this.access.peripheralWrites === this.pollWrites && flags === this.pollFlags;
    for (let i = 0; i < 15; i++) {
      if (saved[i] !== registers[i]) same = false;
      saved[i] = registers[i];
    }
    this.pollPc = pc;
    this.pollAt = this.instructions;
    this.pollWrites = this.access.peripheralWrites;
    this.pollFlags = flags;
    if (!same || core.pendingInterrupts || core.pendingSystick || core.pendingPendSV || core.pendingSVCall || core.pendingNMI) return;
    this.pollSkips++;
    this.skipToNextEvent('core polling at', pc);
  }

  // --- GDB target interface
  get executing() {
    return !this.paused && !this.ended;
  }

  execute() {
    if (this.ended || !this.paused) return;
    this.pendingFault = null;
    this.paused = false;
    this.schedule();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    setImmediate(() => {
      this.scheduled = false;
      this.slice();
    });
  }

  stop() {
    this.paused = true;
  }

  // A debugger's single step: one instruction (or, asleep, the skip to the
  // next event) timed and counted as when running.
  step() {
    if (this.ended || !this.paused) return;
    this.paused = false;
    this.stepping = true;
    this.run(1);
    this.stepping = false;
    if (!this.ended) this.paused = true;
  }

  // --- ends of a run
  finish(end, detail = {}) {
    if (this.ended) return;
    const timeNanos = end === 'time-limit' ? this.limitNanos : this.clock.nanos;
    this.ended = { end, timeNanos, ...detail };
    this.paused = true;
    this.onEnd(this.ended);
    this.resolveDone(this.ended);
  }

  // A fault or a lockup. With a debugger attached the core halts and the
  // debugger is told, so that it can look; the run ends when it detaches.
  halt(end, reason, pc = this.core.registers[15]) {
    if (this.ended) return;
    const detail = { reason, pc: hex(pc) };
    if (this.debugger) {
      this.pendingFault = { end, detail, timeNanos: this.clock.nanos };
      this.paused = true;
      // A step's own reply tells the debugger where the core stopped.
      if (!this.stepping) this.debugger.notifyHalt();
    } else {
      this.finish(end, detail);
    }
  }

  // Called from rp2040js while an instruction executes: the fault belongs to
  // that instruction.
  fault(reason) {
    this.halt('fault', reason, this.currentPc);
  }

  // A chip rule broken ('rule'), a wait that never ends ('hang') or a
  // watchdog with nothing to reset ('lockup'), found by the rules while an
  // instruction executes.
  broken(end, reason) {
    this.halt(end, reason, this.currentPc);
  }

  // A debugger that leaves a halted fault ends the run with it; one that
  // leaves a core it merely stopped lets it run on.
  debuggerDetached() {
    this.debugger = null;
    if (this.ended) return;
    if (this.pendingFault) {
      const { end, detail, timeNanos } = this.pendingFault;
      this.ended = { end, timeNanos, ...detail };
      this.paused = true;
      this.onEnd(this.ended);
      this.resolveDone(this.ended);
    } else {
      this.execute();
    }
  }

  // Virtual time jumps to the next scheduled event (a timer alarm, the
  // watchdog's count reaching zero, SysTick, ...), whose handler may wake
  // the core. Nothing scheduled: nothing can ever change again.
  // `what` (and the address `pc`, when given) names what waits, for the
  // lockup's reason.
  skipToNextEvent(what, pc) {
    const { clock } = this;
    const alarm = clock.nextAlarm;
    if (!alarm) {
      const where = pc === undefined ? what : `${what} ${hex(pc)}`;
      this.halt('lockup', `${where} with no timer, watchdog or other event left to wake it`);
      return;
    }
    if (alarm.nanos > this.limitNanos) {
      clock.tick(Math.max(0, this.limitNanos - clock.nanos));
      this.finish('time-limit');
      return;
    }
    clock.tick(Math.max(0, alarm.nanos - clock.nanos));
    if (clock.nanos >= this.limitNanos) this.finish('time-limit');
  }

  // An exception from inside the emulator (a broken co-simulation link)
  // ends the run with it.
  slice() {
    try {
      this.run(SLICE_INSTRUCTIONS);
    } catch (error) {
      this.finish('error', { error });
      return;
    }
    this.onSlice();
    if (!this.paused) this.schedule();
  }

  run(budget) {
    const { core, clock, limitNanos } = this;
    const registers = core.registers;
    while (budget-- > 0 && !this.paused) {
      // The WFE/WFI that set `waiting` has executed; an interrupt (in an
      // alarm or a world reply during the skip) clears it.
      if (core.waiting !== this.asleep) {
        this.asleep = core.waiting;
        this.onWaiting(this.asleep);
        if (this.paused) break;
      }
      if (core.waiting) {
        this.skipToNextEvent('core asleep (WFI/WFE)');
        continue;
      }
      const pc = registers[15];
      this.currentPc = pc;
      const cycles = core.executeInstruction();
      this.instructions++;
      clock.tick(cycles * this.cycleNanos);
      if (this.polled) {
        this.polled = false;
        if (!this.paused) this.checkPoll(pc);
      }
      const next = registers[15];
      if (next === pc && !core.waiting && !this.paused) {
        // A branch to itself changes nothing but time until an interrupt.
        this.skipToNextEvent('core in a branch-to-self loop at', pc);
      } else if (!executable(next)) {
        this.halt('fault', next < 0x4000
          ? `execution in the boot ROM area at ${hex(next)} (rp2040js has no boot ROM)`
          : `execution at ${hex(next)}, outside flash and SRAM`, pc);
      }
      if (clock.nanos >= limitNanos) this.finish('time-limit');
    }
  }
}
