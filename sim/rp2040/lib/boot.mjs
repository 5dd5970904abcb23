// A minimal stand-in for the boot ROM's hand-over to flash (rp2040js has no
// boot ROM). What the ROM does before it (watchdog scratch checks, the USB
// boot path, trying the flash in each serial read mode) is left out; what
// the boot block meets is as the ROM leaves it (datasheet 2.8.1, 2.8.2):
//
//   - the first 256 bytes of flash are the boot block; its last 4 bytes are
//     the CRC32 of the first 252 (polynomial 0x04C11DB7, initial
//     0xFFFFFFFF, not reflected, no final XOR). A mismatch: the ROM would
//     not run it (it would start its USB boot loader), an ImageError here;
//   - the block is copied to the top 256 bytes of SRAM (0x20041f00) and
//     entered there in Thumb state with LR = 0 (the boot block tells a call
//     from the ROM, which returns into the image, by it), SP just below it;
//   - VTOR at the ROM's own table (0), clocks as at power-on (clk_ref from
//     the ring oscillator, clk_sys from clk_ref, every other generator
//     stopped, XOSC off, the PLLs in reset);
//   - every block in reset but IO_QSPI and PADS_QSPI; the SSI enabled and
//     reading the flash in serial XIP mode (03h).
//
// With startAt 'vectors' the core starts where the boot block would leave
// it: the SSI in quad XIP, VTOR at the image's vector table (0x10000100),
// MSP and PC from it. That is for test images without a boot block; the
// chip always runs one.

import { ImageError, VECTOR_TABLE } from './image.mjs';

export const BOOT2_SIZE = 256;
export const BOOT2_SRAM = 0x20041f00;

export function bootCrc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte << 24;
    for (let i = 0; i < 8; i++) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
  }
  return crc >>> 0;
}

export function bootRom(rp2040, file, rules, startAt) {
  const { core } = rp2040;
  rules.romHandover();
  if (startAt === 'vectors') {
    rules.boot2Handover();
    core.VTOR = VECTOR_TABLE;
    core.SP = rp2040.readUint32(VECTOR_TABLE);
    core.PC = rp2040.readUint32(VECTOR_TABLE + 4) & ~1;
    return;
  }
  const block = rp2040.flash.subarray(0, BOOT2_SIZE);
  const stored = Buffer.from(block.subarray(252, 256)).readUInt32LE(0);
  const crc = bootCrc32(block.subarray(0, 252));
  if (stored !== crc) {
    throw new ImageError(file, `the boot block's CRC32 is 0x${stored.toString(16).padStart(8, '0')}, not 0x${crc.toString(16).padStart(8, '0')}: the boot ROM would not run this image`);
  }
  rp2040.sram.set(block, BOOT2_SRAM - 0x20000000);
  core.VTOR = 0;
  core.SP = BOOT2_SRAM;
  core.LR = 0;
  core.PC = BOOT2_SRAM;
}
