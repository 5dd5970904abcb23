// rp2040js alone, as fast as it goes: the image's code executed from its
// reset vector by the emulator's core in a bare loop (no harness, no rules,
// no board, no link), the clock ticked by each instruction's cycles at
// 125 MHz and skipped to the next alarm while the core sleeps. What it
// computes is beside the point (nothing answers on its buses); the rate is
// the ceiling for the same code on the same machine.
//
//   node bench/rp2040_raw.mjs HARNESS_DIR IMAGE.elf INSTRUCTIONS
// prints: instructions=N seconds=S instructions_per_s=R
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [harnessArg, image, countText] = process.argv.slice(2);
const harnessDir = resolve(harnessArg);
const require = createRequire(join(harnessDir, 'package.json'));
const { RP2040, ConsoleLogger, LogLevel } = await import(pathToFileURL(require.resolve('rp2040js')).href);
const { readImage, VECTOR_TABLE, FLASH_BASE } = await import(pathToFileURL(join(harnessDir, 'lib', 'image.mjs')).href);

const count = Number(countText);
const rp2040 = new RP2040();
rp2040.logger = new ConsoleLogger(LogLevel.Error);
for (const { address, bytes } of readImage(image).segments) rp2040.flash.set(bytes, address - FLASH_BASE);
const { core, clock } = rp2040;
core.VTOR = VECTOR_TABLE;
core.SP = rp2040.readUint32(VECTOR_TABLE);
core.PC = rp2040.readUint32(VECTOR_TABLE + 4) & ~1;

const cycleNanos = 8;
let executed = 0;
const started = process.hrtime.bigint();
while (executed < count) {
  if (core.waiting) {
    const next = clock.nanosToNextAlarm;
    clock.tick(next > 0 ? next : 1000);
    if (!next) core.waiting = false;
    continue;
  }
  clock.tick(core.executeInstruction() * cycleNanos);
  executed++;
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`instructions=${executed} seconds=${seconds.toFixed(4)} instructions_per_s=${Math.round(executed / seconds)}`);
