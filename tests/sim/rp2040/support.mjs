// Where the test images and the harness are: ctest passes both (see
// CMakeLists.txt); run by hand, set them the same way.
import { join } from 'node:path';

const fixtures = process.env.ZARVIK_RP2040_FIXTURES;
const harness = process.env.ZARVIK_RP2040_HARNESS;
if (!fixtures || !harness) {
  throw new Error('set ZARVIK_RP2040_FIXTURES (the built test images) and ZARVIK_RP2040_HARNESS (sim/rp2040/harness.mjs); ctest does');
}

export const harnessPath = harness;
export const fixture = (name) => join(fixtures, name);
export const { runImage } = await import(harness);

// Messages from the harness and the emulator, kept out of the test output.
export const quiet = () => {};

// Numbers the image printed as "key=value" (decimal or 0x hex).
export function printed(text, key) {
  const match = new RegExp(`\\b${key}=(0x[0-9a-f]+|\\d+)`).exec(text);
  if (!match) throw new Error(`no ${key}= in ${JSON.stringify(text)}`);
  return Number(match[1]);
}
