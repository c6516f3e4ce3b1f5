#!/usr/bin/env python3
"""Writes hand-picked starting seeds for the fuzz target: small files of all
six PNM formats, each behind the eight control bytes the fuzz target reads
first (file type, stops, read lengths, a host fault, growth, and the host's
moves at each stop). The committed corpus, fuzz/corpus, is the minimized
merge of the starting seeds and every long run's corpus (fuzz/README.md).

    python3 fuzz/make_corpus.py OUTPUT-DIR
"""
import os
import sys

# c0 type/flags, c1 stop every, c2 read lengths, c3 fault, c4 held-back tail,
# c5..c7 the moves at each stop (3 bits each).
def controls(c0=0, stop=0, reads=0, fault=0, grow=0, script=0):
    return bytes([c0, stop, reads, fault, grow,
                  script & 0xFF, (script >> 8) & 0xFF, (script >> 16) & 0xFF])

def moves(*actions):
    v = 0
    for i, a in enumerate(actions[:8]):
        v |= a << (3 * i)
    return v

GO, SAVE, RESTORE, RESTART, REWIND_NEW, GROW, REWIND, REOPEN = range(8)

def plain(magic, w, h, maxval, samples, per_line=12):
    head = f"{magic}\n# a comment\n{w} {h}\n" + ("" if maxval is None else f"{maxval}\n")
    words = [str(s) for s in samples]
    lines = [" ".join(words[i:i + per_line]) for i in range(0, len(words), per_line)]
    return (head + "\n".join(lines) + "\n").encode()

def raw(magic, w, h, maxval, body):
    head = f"{magic}\n{w} {h}\n" + ("" if maxval is None else f"{maxval}\n")
    return head.encode() + bytes(body)

def images():
    w, h = 5, 4
    yield "p1", plain("P1", w, h, None, [(x + y) % 2 for y in range(h) for x in range(w)])
    yield "p1_packed", b"P1 8 2 0101010110101010"
    yield "p2_15", plain("P2", w, h, 15, [(3 * x + y) % 17 for y in range(h) for x in range(w)])
    yield "p2_255", plain("P2", w, h, 255, [(40 * x + y) % 256 for y in range(h) for x in range(w)])
    yield "p2_1", plain("P2", 9, 2, 1, [x % 2 for x in range(18)])
    yield "p2_big", plain("P2", 3, 2, 4000000000, [0, 1, 2000000000, 3999999999, 4000000001, 7])
    yield "p3", plain("P3", w, h, 255, [(7 * i) % 256 for i in range(3 * w * h)])
    yield "p3_7", plain("P3", 2, 2, 7, [i % 9 for i in range(12)])
    yield "p4", raw("P4", 10, 3, None, [0xA5, 0xC0, 0x3C, 0x40, 0xFF, 0xFF])
    yield "p5", raw("P5", w, h, 255, [(13 * i) % 256 for i in range(w * h)])
    yield "p5_12", raw("P5", 3, 3, 12, [i for i in range(9)])
    yield "p5_16bit", raw("P5", 3, 2, 65535, [i * 37 % 256 for i in range(12)])
    yield "p6", raw("P6", w, h, 255, [(11 * i) % 256 for i in range(3 * w * h)])
    yield "p6_16bit", raw("P6", 2, 2, 1000, [i * 29 % 256 for i in range(24)])
    yield "p6_cut", raw("P6", 4, 4, 255, [i for i in range(30)])
    yield "p5_tall", raw("P5", 1, 300, 255, [i % 256 for i in range(300)])
    yield "p5_2k", raw("P5", 700, 4, 255, [i * 7 % 256 for i in range(2800)])
    yield "zero_w", b"P5 0 5 255\n"
    yield "zero_h", b"P6 3 0 255\n"
    yield "bad_magic", b"P7 2 2 255\n\0\0\0\0"
    yield "p0", b"P0 1 1 1\n1"
    yield "lower_p", b"p2 2 1 3 1 2 "
    yield "comment_in_num", b"P2 2 1 10#x\n9 5 "
    yield "cr_ws", b"P3\r2\t1\r255\r1 2 3\t4 5 6\r"
    yield "empty", b""

def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    variants = [
        ("whole", controls()),
        ("stop1_save", controls(stop=1, script=moves(SAVE, GO, RESTORE, REWIND, GO, SAVE, GO, GO))),
        ("stop2_restart", controls(c0=0x08, stop=2, reads=1, script=moves(RESTART, REWIND_NEW, REOPEN, GO))),
        ("short_reads", controls(stop=3, reads=2 | (5 << 2), script=moves(SAVE, RESTORE, RESTART, GO))),
        ("read_fault", controls(c0=0x10, stop=1, reads=1, fault=1 | (9 << 2), script=moves(SAVE, GO))),
        ("seek_fault", controls(stop=1, fault=2 | (0 << 2), script=moves(SAVE, RESTORE, RESTORE, GO))),
        ("tell_fault", controls(c0=0x30, stop=1, reads=3, fault=3 | (1 << 2), script=moves(RESTART, GO))),
        ("grow", controls(stop=1, grow=128, script=moves(GO, GROW, SAVE, GO))),
    ]
    n = 0
    for name, data in images():
        for vname, c in variants:
            # Every image whole; the host's variations on the ones with lines to stop at.
            if vname != "whole" and name in ("empty", "bad_magic", "p0", "zero_h", "p1_packed"):
                continue
            if vname not in ("whole", "stop2_restart", "read_fault", "grow") and name not in (
                    "p1", "p2_15", "p3", "p4", "p5", "p6", "p5_16bit", "p5_2k", "p6_cut"):
                continue
            with open(os.path.join(out, f"{name}.{vname}"), "wb") as f:
                f.write(c + data)
            n += 1
    # File type ids: the wrong kind, one with high bits, one the filter does not know.
    for c0, vname in ((1, "as_pbm"), (4, "high_bits"), (5, "unknown_id")):
        with open(os.path.join(out, f"p6.{vname}"), "wb") as f:
            f.write(controls(c0=c0) + dict(images())["p6"])
        n += 1
    print(f"wrote {n} seeds to {out}")

if __name__ == "__main__":
    main()
