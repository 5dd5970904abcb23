#!/usr/bin/env python3
"""Pads a second-stage boot loader to 252 bytes, appends the CRC32 that the
RP2040's boot ROM checks (polynomial 0x04C11DB7, initial value 0xFFFFFFFF,
not reflected, no final XOR, stored little-endian), and writes the 256-byte
block as an assembly source for the image's .boot2 section.

usage: boot2_block.py BOOT2.bin OUT.S
"""
import sys

BLOCK = 256
BODY = BLOCK - 4


def crc32_mpeg2(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    src, out = argv[1], argv[2]
    try:
        with open(src, "rb") as f:
            body = f.read()
    except OSError as e:
        sys.stderr.write(f"boot2_block: {src}: {e.strerror}\n")
        return 2
    if len(body) > BODY:
        sys.stderr.write(f"boot2_block: {src}: {len(body)} bytes, the boot loader must fit in {BODY}\n")
        return 2
    body = body.ljust(BODY, b"\0")
    block = body + crc32_mpeg2(body).to_bytes(4, "little")
    lines = ["/* Generated from the second-stage boot loader: 252 bytes and their CRC32. */",
             '  .section .boot2, "ax"']
    for i in range(0, BLOCK, 16):
        lines.append("  .byte " + ", ".join(f"0x{b:02x}" for b in block[i:i + 16]))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
