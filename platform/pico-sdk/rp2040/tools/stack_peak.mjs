#!/usr/bin/env node
// Prints the stack's deepest use in a first boot of IMAGE on the emulator,
// with no device on its buses, beside the image's size figures.
//   node stack_peak.mjs HARNESS IMAGE
import { pathToFileURL } from 'node:url';

const [harness, image] = process.argv.slice(2);
const { runImage } = await import(pathToFileURL(harness).href);
const run = await runImage({ image, limitMs: 400000, log: () => {} });
console.log(`  stack: deepest use ${run.stackPeakBytes} of ${run.stackBytes} bytes ` +
  `(first boot on rp2040js with no device, to its ${run.end} at ${(run.timeUs / 1e6).toFixed(1)} s)`);
