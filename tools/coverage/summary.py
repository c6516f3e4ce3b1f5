#!/usr/bin/env python3
"""Coverage of one source file over several builds of it, taken together.

llvm-cov given several objects keeps one record per function: where two
builds compile a function differently (code under #if, as the SSE2 paths),
the first object's record stands for all of them, and a template's branch
figures are those of its best instance. This summary asks llvm-cov for each
build alone and takes the union: a line, or one side of a branch, counts as
covered when any build, in any template instance, ran it. Branches whose
condition is a constant in an instance ("Folded") count where they are not.
Functions that no build contains code for (constexpr helpers that only the
compiler evaluates, to fill tables) have no run-time lines and are left out.

With --raw-profiles (a file naming the raw profiles, one a line) each
build also gets figures of its own: a raw profile names by build id the
binaries whose counters it holds, and those of each build are merged apart.
The union is then taken over those per-build profiles.

Each line still not covered, or carrying a branch side not covered, is
listed with its reason from the reasons file (tab-separated: the line's
text, whitespace squeezed, then the reason; a line shorter than 16
characters, as "}", is written "previous code line | }"), or marked
UNEXPLAINED.

  summary.py --profile P --source F [--raw-profiles LIST --work DIR] [--reasons R]
             [--min-lines 98 --min-branches 97] [--markdown OUT] OBJ...

Exits 1 when a figure is below its minimum or a line is unexplained.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys

LINE = re.compile(r"^\s*(\d+)\|\s*([0-9.]+[kMGTPE]?)?\|")
BRANCH = re.compile(r"^\s*\|\s*Branch \((\d+):(\d+)\): \[True: ([^,]+), False: ([^\]]+)\]")
FOLDED = re.compile(r"^\s*\|\s*Branch \((\d+):(\d+)\): \[Folded - Ignored\]")


def nonzero(count):
    return count.strip() not in ("0", "")


def show(llvm_cov, profile, obj, source):
    out = subprocess.run([llvm_cov, "show", "-instr-profile", profile, obj, "-show-branches=count",
                          "-show-instantiations=false", source],
                         check=True, capture_output=True, text=True).stdout
    lines, branches, folded = {}, {}, set()
    for row in out.splitlines():
        m = LINE.match(row)
        if m:
            if m.group(2) is not None:
                n = int(m.group(1))
                lines[n] = lines.get(n, False) or nonzero(m.group(2))
            continue
        m = BRANCH.match(row)
        if m:
            key = (int(m.group(1)), int(m.group(2)))
            t, f = branches.get(key, (False, False))
            branches[key] = (t or nonzero(m.group(3)), f or nonzero(m.group(4)))
            continue
        m = FOLDED.match(row)
        if m:
            folded.add((int(m.group(1)), int(m.group(2))))
    return lines, branches, folded


def raw_binary_ids(path):
    """The build ids a raw profile of clang 14 (format 8) names: after the
    header's eleven 64-bit words, each id as its length and its bytes,
    padded to 8."""
    with open(path, "rb") as f:
        header = f.read(88)
        version, ids_size = struct.unpack_from("<QQ", header, 8)
        if version & 0xFFFFFFFF != 8:
            sys.exit(f"{path}: raw profile format {version & 0xFFFFFFFF}, this reads format 8")
        data = f.read(ids_size)
    ids, i = [], 0
    while i + 8 <= len(data):
        (n,) = struct.unpack_from("<Q", data, i)
        ids.append(data[i + 8:i + 8 + n].hex())
        i += 8 + (n + 7) // 8 * 8
    return ids


def elf_build_id(obj):
    out = subprocess.run(["readelf", "-n", obj], check=True, capture_output=True, text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    if not m:
        sys.exit(f"{obj}: no build id")
    return m.group(1)


def profiles_by_build(llvm_profdata, raw_list, objects, work):
    """One indexed profile per object, merged from the raw profiles that
    name its build id."""
    by_id = {elf_build_id(o): o for o in objects}
    files = {o: [] for o in objects}
    for path in open(raw_list, encoding="utf-8").read().split():
        for i in raw_binary_ids(path):
            if i in by_id:
                files[by_id[i]].append(path)
    os.makedirs(work, exist_ok=True)
    profiles = {}
    for k, o in enumerate(objects):
        if not files[o]:
            sys.exit(f"{o}: no raw profile names its build id")
        listing = os.path.join(work, f"build{k}.list")
        with open(listing, "w", encoding="utf-8") as f:
            f.write("\n".join(files[o]) + "\n")
        profiles[o] = os.path.join(work, f"build{k}.profdata")
        subprocess.run([llvm_profdata, "merge", "-f", listing, "-o", profiles[o]], check=True)
    return profiles


def figures(lines, branches):
    n_lines, c_lines = len(lines), sum(1 for v in lines.values() if v)
    n_sides = 2 * len(branches)
    c_sides = sum(int(t) + int(f) for t, f in branches.values())
    pl = 100.0 * c_lines / n_lines if n_lines else 100.0
    pb = 100.0 * c_sides / n_sides if n_sides else 100.0
    return c_lines, n_lines, pl, c_sides, n_sides, pb


def compile_time_lines(llvm_cov, llvm_profdata, profile, obj, source):
    """Lines of functions mapped in obj but absent from the profile: no
    build has code for them."""
    with_code = set()
    out = subprocess.run([llvm_profdata, "show", "--all-functions", profile],
                         check=True, capture_output=True, text=True).stdout
    for row in out.splitlines():
        if row.startswith("  ") and not row.startswith("   ") and row.endswith(":"):
            with_code.add(row.strip()[:-1])
    data = json.loads(subprocess.run([llvm_cov, "export", "-instr-profile", profile, obj,
                                      "-skip-expansions", source],
                                     check=True, capture_output=True, text=True).stdout)
    lines, names = set(), set()
    for f in data["data"][0]["functions"]:
        # Regions name their file by index; only the source's own count
        # (a header's inline function maps lines of the header).
        own = [r for r in f["regions"] if f["filenames"][r[5]] == source]
        if f["name"] in with_code or not own:
            continue
        for r in own:
            lines.update(range(r[0], r[2] + 1))
        names.add(f["name"])
    return lines, names


def squeeze(s):
    return " ".join(s.split())


def line_key(source, n):
    """A line's text, whitespace squeezed; a short line ("}", "return 0;")
    is told apart by the code line before it: "previous | line"."""
    text = squeeze(source[n - 1])
    if len(text) >= 16:
        return text
    k = n - 2
    while k >= 0 and not re.search(r"\w", source[k]):
        k -= 1
    return (squeeze(source[k]) if k >= 0 else "") + " | " + text


def load_reasons(path):
    reasons = {}
    if path:
        for row in open(path, encoding="utf-8"):
            if not row.strip() or row.startswith("#"):
                continue
            text, _, reason = row.rstrip("\n").partition("\t")
            reasons[squeeze(text)] = reason.strip()
    return reasons


def write_markdown(path, objects, per_build, union, rows):
    """The figures as a table, each build by its file name, and the lines
    not covered with their reasons, for the coverage page."""
    def cells(f):
        cl, nl, pl, cs, ns, pb = f
        return f"{cl} of {nl} | {pl:.2f} % | {cs} of {ns} | {pb:.2f} %"
    out = ["| build | lines | | branch sides | |", "|---|---:|---:|---:|---:|"]
    for obj in objects:
        if obj in per_build:
            preset = os.path.basename(os.path.dirname(obj))
            out.append(f"| {preset} `{os.path.basename(obj)}` | {cells(per_build[obj])} |")
    out.append(f"| **union of the {len(objects)} builds** | {cells(union)} |")
    out += ["", "| line | not covered | code | why |", "|---:|---|---|---|"]
    for n, what, text, reason in rows:
        code, why = text[:80].replace("|", "\\|"), reason.replace("|", "\\|")
        out.append(f"| {n} | {what} | `{code}` | {why} |")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--profile", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--raw-profiles")
    ap.add_argument("--work", default=".")
    ap.add_argument("--reasons")
    ap.add_argument("--llvm-cov", default="llvm-cov-14")
    ap.add_argument("--llvm-profdata", default="llvm-profdata-14")
    ap.add_argument("--min-lines", type=float, default=0)
    ap.add_argument("--min-branches", type=float, default=0)
    ap.add_argument("--markdown", help="also write the figures and the uncovered lines here")
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()

    source = open(args.source, encoding="utf-8").read().split("\n")
    profiles = {o: args.profile for o in args.objects}
    if args.raw_profiles:
        profiles = profiles_by_build(args.llvm_profdata, args.raw_profiles, args.objects, args.work)
    no_code, names = set(), set()
    for obj in args.objects:
        l, n = compile_time_lines(args.llvm_cov, args.llvm_profdata, args.profile, obj, args.source)
        no_code |= l
        names |= n

    lines, branches, folded = {}, {}, set()
    per_build = {}
    for obj in args.objects:
        l, b, f = show(args.llvm_cov, profiles[obj], obj, args.source)
        l = {n: c for n, c in l.items() if n not in no_code}
        b = {k: v for k, v in b.items() if k[0] not in no_code}
        per_build[obj] = figures(l, b)
        for n, c in l.items():
            lines[n] = lines.get(n, False) or c
        for k, (t, fl) in b.items():
            t0, f0 = branches.get(k, (False, False))
            branches[k] = (t0 or t, f0 or fl)
        folded |= f

    if args.raw_profiles:
        print(f"Each build alone, on its own runs, {args.source}:")
        width = max(len(o) for o in args.objects)
        for obj in args.objects:
            cl, nl, pl, cs, ns, pb = per_build[obj]
            print(f"  {obj:<{width}}  lines {cl:4d} of {nl:4d} ({pl:6.2f} %)  "
                  f"branch sides {cs:4d} of {ns:4d} ({pb:6.2f} %)")
        print()
    c_lines, n_lines, pl, c_sides, n_sides, pb = figures(lines, branches)
    print(f"Union over {len(args.objects)} builds of {args.source}:")
    print(f"  lines     {c_lines} of {n_lines} covered ({pl:.2f} %)")
    print(f"  branches  {c_sides} of {n_sides} sides covered ({pb:.2f} %)")
    if names:
        mangled = [n.split(":", 1)[-1] for n in names]
        plain = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True,
                               text=True).stdout.split("\n")
        short = sorted(p.replace("(anonymous namespace)::", "") for p in plain if p)
        print(f"  left out: {len(no_code)} lines of {len(names)} functions that no build has code for "
              f"(evaluated by the compiler only): {', '.join(short)}")

    reasons = load_reasons(args.reasons)
    gaps = {}
    for n, c in lines.items():
        if not c:
            gaps.setdefault(n, []).append("line")
    for (n, col), (t, f) in sorted(branches.items()):
        sides = [s for s, hit in (("true", t), ("false", f)) if not hit]
        if sides:
            gaps.setdefault(n, []).append(f"branch at column {col} never {' nor '.join(sides)}")
    unexplained, used, rows = 0, set(), []
    if gaps:
        print("Not covered by any build:")
    for n in sorted(gaps):
        text = squeeze(source[n - 1])
        key = line_key(source, n)
        used.add(key)
        reason = reasons.get(key)
        if reason is None:
            unexplained += 1
            reason = "UNEXPLAINED"
        rows.append((n, "; ".join(gaps[n]), text, reason))
        print(f"  {n:5d}  {'; '.join(gaps[n])}")
        print(f"         {text[:100]}")
        print(f"         {reason}")
    stale = sorted(set(reasons) - used)
    if stale:
        print("Reasons for lines that are covered now, or no longer in the source:")
        for key in stale:
            print(f"         {key[:100]}")
    if args.markdown:
        write_markdown(args.markdown, args.objects, per_build if args.raw_profiles else {},
                       (c_lines, n_lines, pl, c_sides, n_sides, pb), rows)
    ok = pl >= args.min_lines and pb >= args.min_branches and unexplained == 0
    if not ok:
        print(f"coverage below the minimum ({args.min_lines} % lines, {args.min_branches} % branches) "
              f"or {unexplained} line(s) unexplained", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
