#!/usr/bin/env python3
"""Writes a flash image as UF2 for the RP2040's USB boot loader: one block of
512 bytes per 256 bytes of flash, family ID RP2040 (0xE48BFF56).

usage: uf2.py IMAGE.bin BASE_ADDRESS OUT.uf2
"""
import struct
import sys

MAGIC_START0 = 0x0A324655
MAGIC_START1 = 0x9E5D5157
MAGIC_END = 0x0AB16F30
FLAG_FAMILY_ID = 0x00002000
FAMILY_RP2040 = 0xE48BFF56
PAYLOAD = 256
DATA_FIELD = 476


def blocks(image: bytes, base: int):
    count = (len(image) + PAYLOAD - 1) // PAYLOAD
    for n in range(count):
        chunk = image[n * PAYLOAD:(n + 1) * PAYLOAD].ljust(PAYLOAD, b"\0")
        header = struct.pack("<8I", MAGIC_START0, MAGIC_START1, FLAG_FAMILY_ID, base + n * PAYLOAD,
                             PAYLOAD, n, count, FAMILY_RP2040)
        yield header + chunk.ljust(DATA_FIELD, b"\0") + struct.pack("<I", MAGIC_END)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    src, base, out = argv[1], int(argv[2], 0), argv[3]
    try:
        with open(src, "rb") as f:
            image = f.read()
    except OSError as e:
        sys.stderr.write(f"uf2: {src}: {e.strerror}\n")
        return 2
    if not image:
        sys.stderr.write(f"uf2: {src}: empty image\n")
        return 2
    with open(out, "wb") as f:
        for block in blocks(image, base):
            f.write(block)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
