#!/usr/bin/env python3
"""Prints a linked image's flash and static RAM use by part, from the
linker's map file, against the image's budget; exits 1 when over it.

usage: image_size.py IMAGE.map --flash-budget BYTES --ram-budget BYTES
(a budget of 0: figures only)
"""
import argparse
import re
import sys

# Output sections and where they live: flash, RAM, or both (.data: its
# initial values in flash, the variables in RAM).
SECTIONS = {".boot2": "flash", ".text": "flash", ".ARM.exidx": "flash", ".data": "both", ".bss": "ram"}

PARTS = [
    ("boot block", re.compile(r"rp2040_boot2")),
    ("firmware", re.compile(r"libzarvik_firmware\.a")),
    ("radio library", re.compile(r"libradiolib_board\.a")),
    ("SDK", re.compile(r"libpico_sdk_rp2040\.a")),
    ("C library", re.compile(r"libc_nano\.a|libc\.a|libm\.a")),
    ("compiler run-time", re.compile(r"libgcc\.a|libstdc\+\+")),
]

INPUT = re.compile(r"^ (?:(\S+)\s+|\s+)0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT = re.compile(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
SYMBOL = re.compile(r"^\s+0x([0-9a-f]+)\s+(__StackLimit|__StackTop|__bss_end__)\s+=")


def part_of(path):
    for name, pattern in PARTS:
        if pattern.search(path):
            return name
    return "the image's own objects"


def read_map(path):
    with open(path) as f:
        text = f.read()
    start = text.find("Linker script and memory map")
    if start < 0:
        raise ValueError("no memory map in it")
    lines = text[start:].splitlines()
    sizes = {}  # (part, region) -> bytes
    totals = {}  # output section -> bytes
    starts = {}  # output section -> address
    symbols = {}
    section = None
    pending = False  # an input section name alone on its line
    for line in lines:
        m = OUTPUT.match(line)
        if m:
            section = m.group(1) if m.group(1) in SECTIONS else None
            if section:
                totals[section] = int(m.group(3), 16)
                starts[section] = int(m.group(2), 16)
            continue
        m = SYMBOL.match(line)
        if m:
            symbols[m.group(2)] = int(m.group(1), 16)
        if section is None:
            continue
        if re.match(r"^ \S+$", line):
            pending = True
            continue
        m = INPUT.match(line)
        if not m or (m.group(1) is None and not pending):
            pending = False
            continue
        pending = False
        name, size, where = m.group(1), int(m.group(3), 16), m.group(4)
        if name == "*fill*" or size == 0 or where.startswith("0x"):
            continue
        region = SECTIONS[section]
        key = part_of(where)
        for r in (("flash", "ram") if region == "both" else (region,)):
            sizes[(key, r)] = sizes.get((key, r), 0) + size
    return sizes, totals, starts, symbols


def static_ram(totals, starts, symbols):
    """Static SRAM from the start of .data to the end of .bss, the padding
    between them (the alignment of what .bss holds) included."""
    if ".data" in starts and "__bss_end__" in symbols:
        return symbols["__bss_end__"] - starts[".data"]
    return sum(v for s, v in totals.items() if SECTIONS[s] in ("ram", "both"))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("map")
    ap.add_argument("--flash-budget", type=int, required=True)
    ap.add_argument("--ram-budget", type=int, required=True)
    args = ap.parse_args(argv[1:])
    try:
        sizes, totals, starts, symbols = read_map(args.map)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"image_size: {args.map}: {e}\n")
        return 2

    flash = sum(v for s, v in totals.items() if SECTIONS[s] in ("flash", "both"))
    ram = static_ram(totals, starts, symbols)
    name = args.map.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    print(f"{name}.elf (RP2040 image):")
    budget = lambda used, b: f" of a {b}-byte budget" if b else ""
    print(f"  flash (text + data): {flash} bytes{budget(flash, args.flash_budget)}")
    print(f"  RAM   (data + bss, with the padding between them): {ram} bytes{budget(ram, args.ram_budget)}")
    if {"__StackLimit", "__StackTop", "__bss_end__"} <= symbols.keys():
        stack = symbols["__StackTop"] - symbols["__StackLimit"]
        heap = symbols["__StackLimit"] - symbols["__bss_end__"]
        print(f"  reserved beside it: stack {stack} bytes, heap {heap} bytes")
    print(f"  {'part':<24}{'flash':>8}{'RAM':>8}")
    names = [p for p, _ in PARTS] + ["the image's own objects"]
    accounted_flash = accounted_ram = 0
    for p in names:
        f, r = sizes.get((p, "flash"), 0), sizes.get((p, "ram"), 0)
        if f or r:
            print(f"  {p:<24}{f:>8}{r:>8}")
        accounted_flash += f
        accounted_ram += r
    print(f"  {'alignment':<24}{flash - accounted_flash:>8}{ram - accounted_ram:>8}")

    over = []
    if args.flash_budget and flash > args.flash_budget:
        over.append(f"flash by {flash - args.flash_budget} bytes")
    if args.ram_budget and ram > args.ram_budget:
        over.append(f"static RAM by {ram - args.ram_budget} bytes")
    if over:
        sys.stderr.write(f"image_size: {name}.elf is over its budget: {', '.join(over)}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
