// Loads a firmware image into the emulator's flash: an ELF (its PT_LOAD
// segments by physical address, plus the stack symbols), a raw .bin, or a
// UF2 file. Every refusal is an ImageError naming the file and the reason.

import { readFileSync } from 'node:fs';

export const FLASH_BASE = 0x10000000;
export const FLASH_SIZE = 16 * 1024 * 1024;
export const SRAM_BASE = 0x20000000;
export const SRAM_SIZE = 264 * 1024;
// boot2 occupies the first 256 bytes of flash; the application's vector
// table follows it.
export const VECTOR_TABLE = FLASH_BASE + 0x100;

const PT_LOAD = 1;
const SHT_SYMTAB = 2;
const EM_ARM = 40;
const UF2_MAGIC0 = 0x0a324655;
const UF2_MAGIC1 = 0x9e5d5157;
const UF2_MAGIC_END = 0x0ab16f30;
const UF2_FLAG_NOT_MAIN_FLASH = 0x1;
const UF2_FLAG_FAMILY_ID = 0x2000;
const UF2_FAMILY_RP2040 = 0xe48bff56;

export class ImageError extends Error {
  constructor(file, reason) {
    super(`${file}: ${reason}`);
    this.name = 'ImageError';
    this.file = file;
    this.reason = reason;
  }
}

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

function inFlash(address, length) {
  return address >= FLASH_BASE && address + length <= FLASH_BASE + FLASH_SIZE;
}

function inSram(address) {
  return address >= SRAM_BASE && address <= SRAM_BASE + SRAM_SIZE;
}

// Returns { segments: [{address, bytes}], symbols: Map(name -> value), format }.
export function readImage(file) {
  let data;
  try {
    data = readFileSync(file);
  } catch (err) {
    throw new ImageError(file, `cannot read the file (${err.code ?? err.message})`);
  }
  if (data.length === 0) {
    throw new ImageError(file, 'the file is empty');
  }
  let image;
  if (data.length >= 4 && data.readUInt32BE(0) === 0x7f454c46) {
    image = parseElf(file, data);
  } else if (data.length >= 512 && data.readUInt32LE(0) === UF2_MAGIC0 && data.readUInt32LE(4) === UF2_MAGIC1) {
    image = parseUf2(file, data);
  } else {
    if (data.length > FLASH_SIZE) {
      throw new ImageError(file, `raw image of ${data.length} bytes does not fit the 16 MiB flash`);
    }
    image = { format: 'bin', segments: [{ address: FLASH_BASE, bytes: data }], symbols: new Map() };
  }
  checkVectorTable(file, image);
  return image;
}

function parseElf(file, data) {
  const fail = (reason) => {
    throw new ImageError(file, reason);
  };
  if (data.length < 52) fail('ELF header truncated');
  if (data[4] !== 1) fail('not a 32-bit ELF (EI_CLASS is not ELFCLASS32)');
  if (data[5] !== 1) fail('not a little-endian ELF (EI_DATA is not ELFDATA2LSB)');
  const machine = data.readUInt16LE(18);
  if (machine !== EM_ARM) fail(`ELF e_machine is ${machine}, not ARM (40)`);
  const phoff = data.readUInt32LE(28);
  const shoff = data.readUInt32LE(32);
  const phentsize = data.readUInt16LE(42);
  const phnum = data.readUInt16LE(44);
  const shentsize = data.readUInt16LE(46);
  const shnum = data.readUInt16LE(48);
  if (phnum === 0) fail('ELF has no program headers');
  if (phoff + phnum * phentsize > data.length) fail('ELF program headers lie beyond the end of the file');

  const segments = [];
  for (let i = 0; i < phnum; i++) {
    const at = phoff + i * phentsize;
    const type = data.readUInt32LE(at);
    const offset = data.readUInt32LE(at + 4);
    const paddr = data.readUInt32LE(at + 12);
    const filesz = data.readUInt32LE(at + 16);
    if (type !== PT_LOAD || filesz === 0) continue;
    if (offset + filesz > data.length) fail(`PT_LOAD segment ${i} lies beyond the end of the file`);
    if (!inFlash(paddr, filesz)) {
      fail(`PT_LOAD segment ${i} at ${hex(paddr)} (${filesz} bytes) lies outside flash ` +
        `(${hex(FLASH_BASE)}-${hex(FLASH_BASE + FLASH_SIZE - 1)})`);
    }
    segments.push({ address: paddr, bytes: data.subarray(offset, offset + filesz) });
  }
  if (segments.length === 0) fail('ELF has no PT_LOAD segment with contents');

  const symbols = new Map();
  if (shoff !== 0 && shnum !== 0 && shoff + shnum * shentsize <= data.length) {
    for (let i = 0; i < shnum; i++) {
      const at = shoff + i * shentsize;
      if (data.readUInt32LE(at + 4) !== SHT_SYMTAB) continue;
      const symOff = data.readUInt32LE(at + 16);
      const symSize = data.readUInt32LE(at + 20);
      const link = data.readUInt32LE(at + 24);
      const entsize = data.readUInt32LE(at + 36) || 16;
      const strAt = shoff + link * shentsize;
      if (link >= shnum || symOff + symSize > data.length) fail('ELF symbol table is truncated');
      const strOff = data.readUInt32LE(strAt + 16);
      const strSize = data.readUInt32LE(strAt + 20);
      if (strOff + strSize > data.length) fail('ELF string table is truncated');
      for (let s = symOff; s + 16 <= symOff + symSize; s += entsize) {
        const nameOff = data.readUInt32LE(s);
        if (nameOff === 0 || nameOff >= strSize) continue;
        const end = data.indexOf(0, strOff + nameOff);
        const name = data.toString('latin1', strOff + nameOff, end < 0 ? strOff + strSize : end);
        if (!symbols.has(name)) symbols.set(name, data.readUInt32LE(s + 4));
      }
    }
  }
  return { format: 'elf', segments, symbols };
}

// UF2 (Microsoft's USB flashing format): 512-byte blocks, each with a target
// address and up to 476 payload bytes.
function parseUf2(file, data) {
  if (data.length % 512 !== 0) throw new ImageError(file, `UF2 file length ${data.length} is not a multiple of 512`);
  const segments = [];
  for (let at = 0, block = 0; at < data.length; at += 512, block++) {
    if (data.readUInt32LE(at) !== UF2_MAGIC0 || data.readUInt32LE(at + 4) !== UF2_MAGIC1 ||
      data.readUInt32LE(at + 508) !== UF2_MAGIC_END) {
      throw new ImageError(file, `UF2 block ${block} has bad magic numbers`);
    }
    const flags = data.readUInt32LE(at + 8);
    if (flags & UF2_FLAG_NOT_MAIN_FLASH) continue;
    if (flags & UF2_FLAG_FAMILY_ID && data.readUInt32LE(at + 28) !== UF2_FAMILY_RP2040) {
      throw new ImageError(file, `UF2 block ${block} has family ID ${hex(data.readUInt32LE(at + 28))}, not RP2040 (${hex(UF2_FAMILY_RP2040)})`);
    }
    const address = data.readUInt32LE(at + 12);
    const size = data.readUInt32LE(at + 16);
    if (size > 476) throw new ImageError(file, `UF2 block ${block} payload size ${size} exceeds 476`);
    if (!inFlash(address, size)) throw new ImageError(file, `UF2 block ${block} at ${hex(address)} lies outside flash`);
    segments.push({ address, bytes: data.subarray(at + 32, at + 32 + size) });
  }
  if (segments.length === 0) throw new ImageError(file, 'UF2 file has no block for the main flash');
  return { format: 'uf2', segments, symbols: new Map() };
}

function wordAt(image, address) {
  for (const { address: base, bytes } of image.segments) {
    if (address >= base && address + 4 <= base + bytes.length) {
      return bytes.readUInt32LE(address - base);
    }
  }
  return undefined;
}

// What the boot ROM and boot2 would jump through: the initial stack pointer
// and the reset vector at 0x10000100. An image without a plausible pair there
// is not a program for this chip.
function checkVectorTable(file, image) {
  const sp = wordAt(image, VECTOR_TABLE);
  const pc = wordAt(image, VECTOR_TABLE + 4);
  const what = image.format === 'bin' ? 'not an ELF, UF2 or raw RP2040 image' : 'not an RP2040 image';
  if (sp === undefined || pc === undefined) {
    throw new ImageError(file, `${what}: no vector table at ${hex(VECTOR_TABLE)}`);
  }
  if (!inSram(sp)) {
    throw new ImageError(file, `${what}: initial stack pointer ${hex(sp)} at ${hex(VECTOR_TABLE)} is not in SRAM`);
  }
  const entry = (pc & ~1) >>> 0;
  if (!(pc & 1) || (!inFlash(entry, 2) && !inSram(entry))) {
    throw new ImageError(file, `${what}: reset vector ${hex(pc)} at ${hex(VECTOR_TABLE + 4)} is not a Thumb address in flash or SRAM`);
  }
}

// The stack region [__StackLimit, __StackTop) from the linker's symbols, or
// null when the image has none (raw and UF2 images).
export function stackRegion(file, image) {
  const limit = image.symbols.get('__StackLimit');
  const top = image.symbols.get('__StackTop');
  if (limit === undefined || top === undefined) return null;
  if (!(limit < top) || !inSram(limit) || !inSram(top)) {
    throw new ImageError(file, `stack symbols __StackLimit ${hex(limit)} and __StackTop ${hex(top)} do not bound a region of SRAM`);
  }
  return { limit, top };
}
