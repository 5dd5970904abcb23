#!/usr/bin/env python3
"""The worst-case stack of a linked RP2040 image: of its reset handler
(main included) and of each interrupt handler, from the compiler's
per-function frames and calls (-fstack-usage, -fcallgraph-info=su: the
.ci files) and the image's own call graph (its disassembly), with indirect
calls resolved to the functions whose address the image holds and recursion
listed. Exits 1 when the reset handler's bound plus the deepest interrupt
exceeds the stack region, or when a bound cannot be proven.

usage: stack_bound.py IMAGE.elf --objdump OBJDUMP --ci-dir DIR [--ci-dir DIR...]
                      [--irq NAME...] [--json FILE]

Frames: the .ci file's figure for every function compiled with it (the
frame the prologue allocates, saved registers included); for the others
(the C library, the compiler's run-time, assembly) the sum of the pushes
and `sub sp` in the function's code. Calls: the .ci file's edges and every
bl or b from one function into another in the disassembly. An indirect call
(blx/bx through a register other than lr, or the .ci file's
__indirect_call) may reach any function whose Thumb address appears as a
word in the flash image (vtables, function-pointer tables and initialisers,
literal pools), but for the interrupt entries, which only the hardware
calls. Interrupt entries: the flash vector table's handlers and each
function named with --irq (the handlers the SDK installs at run time in the
RAM vector table). Every interrupt runs at the same priority (nothing sets
NVIC_IPR), so no handler preempts another: the worst case is the reset
handler's bound plus the deepest handler's, plus the 32-byte exception
frame the core stacks and 4 bytes for its alignment.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys

VECTOR_TABLE = 0x10000100
VECTORS = 48
FLASH = 0x10000000
EXCEPTION_FRAME = 32 + 4
INDIRECT = "__indirect_call"

CI_NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)"')
CI_EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
CI_SIZE = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")
FUNC = re.compile(r"^([0-9a-f]{8}) <(.+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{4}\s?){1,2}\s+(\S+)\s*(.*)$")
TARGET = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")
REGS = re.compile(r"\{([^}]*)\}")


class Failure(Exception):
    pass


def local(title):
    """A .ci title's symbol name: a file-local function's comes as FILE:NAME."""
    return title.rsplit(":", 1)[-1]


def read_ci(dirs):
    """{mangled name: {"frame": bytes, "kind": str, "calls": set, "file": path}} (a name
    defined in more than one object: the largest frame, the union of calls)."""
    funcs = {}
    files = sorted({f for d in dirs for f in glob.glob(os.path.join(d, "**", "*.ci"), recursive=True)})
    if not files:
        raise Failure(f"no .ci files under {', '.join(dirs)} (the image's objects are compiled with -fcallgraph-info=su)")
    for path in files:
        defined = set()
        with open(path) as f:
            for line in f:
                m = CI_NODE.match(line)
                if m:
                    size = CI_SIZE.search(m.group(2))
                    if size:
                        name = local(m.group(1))
                        defined.add(name)
                        entry = funcs.setdefault(name, {"frame": 0, "kind": "static", "calls": set(), "file": path})
                        entry["frame"] = max(entry["frame"], int(size.group(1)))
                        if size.group(2) != "static":
                            entry["kind"] = size.group(2)
                    continue
                m = CI_EDGE.match(line)
                if m and local(m.group(1)) in funcs:
                    funcs[local(m.group(1))]["calls"].add(local(m.group(2)))
    return funcs, files


def function_symbols(readelf, elf):
    """Names of the image's FUNC symbols (its .text also holds read-only data)."""
    try:
        text = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure(f"{elf}: cannot read its symbols with {readelf}: {e}")
    names = set()
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[3] == "FUNC":
            names.add(parts[7])
    return names


LDR = re.compile(r"^(r\d+), \[(r\d+|pc|sp)(?:, #(\d+))?\]")


def disassemble(objdump, elf, functions):
    """{address: name}, {name: {"frame": bytes, "calls": set, "sites": [(address, kind, slot)]}}
    An indirect call site's kind: "vtable" (the target loaded from a table
    whose address was loaded from offset 0 of an object: a virtual call, at
    byte offset `slot` of the class's table) or "pointer" (any other)."""
    try:
        text = subprocess.run([objdump, "-d", elf], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure(f"{elf}: cannot disassemble with {objdump}: {e}")
    funcs = {}
    starts = {}
    current = None
    cur_name = None
    for line in text.splitlines():
        m = FUNC.match(line)
        if m:
            address, name = int(m.group(1), 16), m.group(2)
            if name not in functions:
                current = None
                continue
            cur_name = name
            current = funcs.setdefault(name, {"frame": 0, "calls": set(), "sites": [], "own": 0})
            current["own"] = 0
            current["defs"] = {"r0": ("this",)}
            current["pending"] = {}
            current["after_jump"] = False
            current["popped"] = set()
            starts[address] = name
            continue
        if current is None:
            continue
        m = INSN.match(line)
        if not m:
            continue
        address, op, args = int(m.group(1), 16), m.group(2), m.group(3).split(";")[0].split("@")[0].strip()
        # The registers' definitions where a forward branch lands: the
        # branch's own after an unconditional transfer, else those both
        # paths agree on.
        if address in current["pending"]:
            there = current["pending"].pop(address)
            if current["after_jump"]:
                current["defs"] = there
            else:
                current["defs"] = {r: v for r, v in current["defs"].items() if there.get(r) == v}
        elif current["after_jump"]:
            current["defs"] = {}
        current["after_jump"] = False
        defs = current["defs"]
        if op == "push":
            regs = REGS.search(args)
            current["own"] += 4 * len(regs.group(1).split(",")) if regs else 0
        elif op == "sub" and args.startswith("sp, #"):
            current["own"] += int(re.match(r"sp, #(\d+)", args).group(1))
        elif op == "bl" or op in ("b", "b.n", "b.w") or (op.startswith("b") and op[1:3] in CONDITIONS):
            t = TARGET.match(args)
            if t and not t.group(3) and (op == "bl" or t.group(2) != cur_name):
                current["calls"].add(t.group(2))
            if op != "bl":
                target = int(args.split()[0], 16) if re.match(r"[0-9a-f]+ ", args) else None
                if target is not None and target > address:
                    mine = current["pending"].get(target)
                    current["pending"][target] = dict(defs) if mine is None else {r: v for r, v in mine.items() if defs.get(r) == v}
                if op in ("b", "b.n", "b.w"):
                    current["after_jump"] = True
        elif op in ("blx", "bx") and args != "lr" or op == "mov" and args.startswith("pc,"):
            reg = args.split(",")[-1].strip() if op == "mov" else args
            if op in ("bx", "mov"):
                current["after_jump"] = True
            if op == "bx" and reg in current["popped"]:
                pass  # a return through the register the epilogue popped the return address into
            else:
                load = defs.get(reg)
                kind, slot, vptr = "pointer", None, None
                if load and load[0] == "ldr" and load[1] not in ("pc", "sp"):
                    base = load[3]
                    if base and base[0] == "ldr" and base[1] not in ("pc", "sp") and base[2] == 0:
                        kind, slot, vptr = "vtable", load[2], base
                    elif base and base[0] == "vptr+":
                        kind, slot, vptr = "vtable", load[2] + base[1], base[2]
                    else:
                        # a load through a register whose source the code
                        # before does not show: a table slot if the caller's
                        # calls are virtual
                        kind, slot = "slot", load[2]
                # whose table: the called object is the caller's own (this)
                # or another object
                owner = "unknown"
                if vptr is not None:
                    obj = vptr[3]
                    owner = "self" if obj and obj[0] == "this" else "other" if obj and obj[0] == "ldr" else "unknown"
                current["sites"].append((address, kind, slot, owner))
        if op == "pop":
            regs = REGS.search(args)
            current["popped"] = {r.strip() for r in regs.group(1).split(",")} if regs else set()
            current["after_jump"] = "pc" in current["popped"]
        else:
            current["popped"] = set() if op not in ("add",) else current["popped"]
        # The last definition of each register (a load's base and offset).
        dest = args.split(",")[0].strip() if args else ""
        am = re.fullmatch(r"(r\d+), #(\d+)", args) if op == "adds" else None
        if am and defs.get(dest, ("other",))[0] == "ldr" and defs[dest][2] == 0 and defs[dest][1] not in ("pc", "sp"):
            # a table's address plus an offset: the next load's offset adds to it
            defs[dest] = ("vptr+", int(am.group(2)), defs[dest])
        elif re.fullmatch(r"r\d+", dest or "-"):
            lm = LDR.match(args) if op == "ldr" else None
            mv = re.fullmatch(r"r\d+, (r\d+)", args) if op in ("movs", "mov") else None
            if mv:
                defs[dest] = defs.get(mv.group(1), ("other",))
                continue_def = True
            else:
                continue_def = False
            if not continue_def:
                defs[dest] = ("ldr", lm.group(2), int(lm.group(3) or 0), defs.get(lm.group(2))) if lm else ("other",)
        if op in ("bl", "blx"):
            for r in ("r0", "r1", "r2", "r3"):
                defs.pop(r, None)
        current["frame"] = max(current["frame"], current["own"])
    for d in funcs.values():
        d.pop("defs", None)
        d.pop("popped", None)
    return starts, funcs


CONDITIONS = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "hs", "lo"}


def read_elf_flash(elf, objcopy):
    """The flash image's bytes from 0x10000000 (what objcopy -O binary makes)."""
    out = elf + ".stack-bound.bin"
    try:
        subprocess.run([objcopy, "-O", "binary", elf, out], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure(f"{elf}: cannot read its flash image with {objcopy}: {e}")
    finally:
        if os.path.exists(out):
            os.unlink(out)


def words(data):
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - 3, 4)]


def demangler(cxxfilt, names):
    """{mangled: readable} through c++filt (names as they are without it)."""
    names = sorted(names)
    try:
        out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", check=True, capture_output=True,
                             text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        out = names
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def short(readable):
    """A readable name without its parameters and anonymous namespace."""
    readable = readable.replace("(anonymous namespace)::", "")
    depth, end = 0, len(readable)
    for i in range(len(readable) - 1, -1, -1):
        if readable[i] == ")":
            depth += 1
        elif readable[i] == "(":
            depth -= 1
            if depth == 0:
                end = i
                break
    return readable[:end] if readable.endswith(")") else readable


def read_table(path):
    """The resolution of calls through function pointers: {caller: [targets]}."""
    table = {}
    try:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                line = line.split("#")[0].strip()
                if not line:
                    continue
                parts = re.split(r":(?:\s+|$)", line, maxsplit=1)
                if len(parts) != 2:
                    raise Failure(f"{path}:{number}: expected 'caller: target, target...'")
                caller, targets = parts
                table[caller.strip()] = [t.strip() for t in targets.split(",") if t.strip()]
    except OSError as e:
        raise Failure(f"{path}: cannot be read: {e.strerror}")
    return table


def classes_of(table, caller):
    """The virtual tables a caller's virtual calls may use ({class: ...} lines of
    the table: "Class::*" for every member of a class), or None for any."""
    scope = caller.rsplit("::", 1)[0] + "::*" if "::" in caller else None
    listed = table.get(caller + " virtual", table.get(scope + " virtual") if scope else None)
    if listed is None:
        return None
    out = {"self": set(), "other": set()}
    for item in listed:
        side, _, name = item.partition(" ")
        if side not in out or not name:
            raise Failure(f"'{caller}': a virtual line's classes are 'self CLASS' or 'other CLASS', not '{item}'")
        out[side].add("_ZTV" + str(len(name)) + name)
    out["all"] = out["self"] | out["other"]
    return out


def vtables(readelf, elf, flash):
    """[(name, [word...])]: each C++ virtual table's entries from its address point on."""
    text = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    out = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[3] == "OBJECT" and parts[7].startswith("_ZTV"):
            address, size = int(parts[1], 16), int(parts[2])
            if FLASH <= address < FLASH + len(flash):
                out.append((parts[7], words(flash[address - FLASH + 8:address - FLASH + size])))
    return out


def analyse(elf, tools, ci_dirs, irqs, table_path):
    ci, ci_files = read_ci(ci_dirs)
    starts, code = disassemble(tools["objdump"], elf, function_symbols(tools["readelf"], elf))
    readable = {n: short(r) for n, r in demangler(tools["cxxfilt"], code).items()}
    by_short = {}
    for n, r in readable.items():
        by_short.setdefault(r, []).append(n)
    flash = read_elf_flash(elf, tools["objcopy"])
    table = read_table(table_path)
    vector = words(flash[VECTOR_TABLE - FLASH:VECTOR_TABLE - FLASH + 4 * VECTORS])
    if len(vector) < VECTORS:
        raise Failure(f"{elf}: no vector table at 0x{VECTOR_TABLE:08x}")
    reset = starts.get(vector[1] & ~1)
    if reset is None:
        raise Failure(f"{elf}: the reset vector 0x{vector[1]:08x} is not the start of a function")
    handlers = []
    for v in vector[2:]:
        if v and (v & ~1) in starts and starts[v & ~1] not in handlers:
            handlers.append(starts[v & ~1])
    problems = []

    def lookup(wanted, what):
        found = [wanted] if wanted in code else by_short.get(wanted, [])
        if not found:
            problems.append(f"{what}: {wanted} is not a function of the image")
        return found

    for wanted in irqs:
        for name in lookup(wanted, "--irq"):
            if name not in handlers:
                handlers.append(name)
    entries = set(handlers) | {reset}
    taken = set()
    for v in words(flash):
        if v & 1 and (v & ~1) in starts and starts[v & ~1] not in entries:
            taken.add(starts[v & ~1])
    tables = vtables(tools["readelf"], elf, flash)

    frames, calls, unresolved, jumps = {}, {}, [], []
    for name, d in code.items():
        c = ci.get(name)
        frames[name] = c["frame"] if c else d["frame"]
        if c and c["kind"] not in ("static", "dynamic,bounded"):
            problems.append(f"{readable[name]}: a frame of unbounded size ({c['kind']})")
        edges = set(t for t in d["calls"] if t in code)
        if c:
            edges |= {t for t in c["calls"] if t in code}
        classes = classes_of(table, readable[name])
        for address, kind, slot, owner in d["sites"]:
            if kind == "slot" and classes is not None:
                kind = "vtable"
            if kind == "vtable":
                allowed = None if classes is None else classes["all"] if owner == "unknown" else classes[owner]
                targets = {starts[t[1][slot // 4] & ~1] for t in tables
                           if (allowed is None or t[0] in allowed)
                           and slot // 4 < len(t[1]) and (t[1][slot // 4] & ~1) in starts}
                if targets:
                    edges |= targets
                    continue
            if classes is not None:
                # a call whose table slot the disassembly does not show: any
                # entry of the caller's classes' tables
                edges |= {starts[w & ~1] for t in tables if t[0] in classes["all"] for w in t[1] if (w & ~1) in starts}
                continue
            listed = table.get(readable[name], table.get(name))
            if listed is None:
                if not c:
                    # code the compiler here did not see (the C library, the
                    # run-time): listed, taken as a jump within the function
                    jumps.append(f"{readable[name]} at 0x{address:08x}")
                    continue
                unresolved.append(f"{readable[name]} calls through a pointer at 0x{address:08x}")
                continue
            for t in listed:
                for target in lookup(t, f"{table_path}, {readable[name]}"):
                    if target not in taken:
                        problems.append(f"{table_path}: {readable[name]} calls {t}, whose address the image does not hold")
                    edges.add(target)
        calls[name] = edges
    problems += [f"unresolved: {u} (list its targets in {os.path.basename(table_path)})" for u in unresolved]
    # Every function whose address the image holds is an entry of a virtual
    # table or a listed target: one that is neither could be called through
    # a pointer the table does not know of.
    in_tables = {starts[w & ~1] for t in tables for w in t[1] if (w & ~1) in starts}
    named = {n for targets in table.values() for t in targets for n in ([t] if t in code else by_short.get(t, []))}
    for name in sorted(taken - in_tables - named):
        problems.append(f"{readable[name]}: its address is in the image, but no line of "
                        f"{os.path.basename(table_path)} names it as a target")

    # Worst case of each function by depth-first search; a call back into a
    # function on the path is recursion, which has no bound.
    memo, path, recursion = {}, [], []

    def worst(name):
        if name in memo:
            return memo[name]
        if name in path:
            recursion.append(path[path.index(name):] + [name])
            return None
        path.append(name)
        best, via, ok = 0, [], True
        for t in sorted(calls[name]):
            r = worst(t)
            if r is None:
                ok = False
            elif r[0] > best:
                best, via = r
        path.pop()
        result = (frames[name] + best, [name] + via) if ok else None
        memo[name] = result
        return result

    results = {name: worst(name) for name in [reset] + handlers}
    return {
        "reset": reset, "handlers": handlers, "results": results, "recursion": recursion, "problems": problems,
        "taken": sorted(taken), "functions": len(code), "with_ci": sum(1 for n in code if n in ci),
        "readable": readable, "ci_files": len(ci_files),
        "sites": sum(len(d["sites"]) for n, d in code.items() if n in ci), "jumps": jumps,
    }


def stack_region(elf, nm):
    try:
        text = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure(f"{elf}: cannot read its symbols with {nm}: {e}")
    syms = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    if "__StackTop" not in syms or "__StackLimit" not in syms:
        raise Failure(f"{elf}: no __StackLimit/__StackTop symbols")
    return syms["__StackTop"] - syms["__StackLimit"]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("elf")
    p.add_argument("--objdump", default="arm-none-eabi-objdump")
    p.add_argument("--objcopy", default="arm-none-eabi-objcopy")
    p.add_argument("--nm", default="arm-none-eabi-nm")
    p.add_argument("--cxxfilt", default="arm-none-eabi-c++filt")
    p.add_argument("--readelf", default="arm-none-eabi-readelf")
    p.add_argument("--calls", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "indirect_calls.txt"),
                   help="the targets of calls through function pointers")
    p.add_argument("--ci-dir", action="append", required=True)
    p.add_argument("--irq", action="append", default=[])
    p.add_argument("--json")
    a = p.parse_args(argv)
    name = os.path.basename(a.elf)
    try:
        region = stack_region(a.elf, a.nm)
        tools = {"objdump": a.objdump, "objcopy": a.objcopy, "cxxfilt": a.cxxfilt, "readelf": a.readelf}
        r = analyse(a.elf, tools, a.ci_dir, a.irq, a.calls)
        rd = lambda n: r["readable"].get(n, n)
    except Failure as e:
        print(f"stack_bound.py: {e}", file=sys.stderr)
        return 1
    failed = False
    print(f"  stack bound (worst case over the call graph of {r['functions']} functions, {r['with_ci']} with the "
          f"compiler's frames; {r['sites']} indirect calls resolved by virtual table slot or {os.path.basename(a.calls)}):")
    deepest_irq, deepest_name = 0, None
    for entry in [r["reset"]] + r["handlers"]:
        res = r["results"][entry]
        if res is None:
            print(f"    {rd(entry):28s} no bound (recursion)")
            failed = True
            continue
        depth, via = res
        print(f"    {rd(entry):28s} {depth:5d} bytes  deepest: {' > '.join(rd(v) for v in via[1:5])}{' > ...' if len(via) > 5 else ''}")
        if entry != r["reset"] and depth > deepest_irq:
            deepest_irq, deepest_name = depth, entry
    if r["jumps"]:
        print(f"    computed branches in code without the compiler's call graph, taken as jumps within the function: "
              f"{', '.join(r['jumps'])}")
    for cycle in r["recursion"][:10]:
        print(f"    recursion: {' > '.join(rd(c) for c in cycle)}")
    for problem in r["problems"]:
        print(f"    {problem}")
        failed = True
    main_bound = r["results"][r["reset"]]
    if main_bound is not None:
        total = main_bound[0] + (deepest_irq + EXCEPTION_FRAME if deepest_name else 0)
        print(f"    {rd(r['reset'])} + the deepest interrupt ({rd(deepest_name)}, with its {EXCEPTION_FRAME}-byte exception "
              f"frame): {total} of {region} bytes")
        if total > region:
            print(f"{name}: the stack bound {total} bytes exceeds the {region}-byte stack region", file=sys.stderr)
            failed = True
    if a.json:
        out = {"stack_bytes": region, "entries": {rd(k): (v[0] if v else None) for k, v in r["results"].items()},
               "paths": {rd(k): ([rd(n) for n in v[1]] if v else None) for k, v in r["results"].items()},
               "reset": rd(r["reset"]),
               "exception_frame": EXCEPTION_FRAME, "recursion": r["recursion"]}
        if main_bound is not None:
            out["total"] = total
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)
            f.write("\n")
    if failed:
        print(f"{name}: no proven stack bound within the {region}-byte stack region", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
