#!/usr/bin/env bash
# bench_info_header.sh - how fast `pnmhost info --header` describes many
# small files, beside netpbm's pamfile on the same files. A benchmark, not a
# test: it prints times and asserts nothing.
#
#   tools/bench_info_header.sh [PNMHOST] [COUNT] [RUNS]
#
# PNMHOST defaults to build/default/tools/pnmhost, COUNT to 20000 files,
# RUNS to 5 (the best of them is shown). The files are made in a temporary
# directory: every PNM format, plain and raw, 8 to 64 pixels a side, with a
# comment in one header of three; they are removed at the end.
set -euo pipefail

tool=${1:-build/default/tools/pnmhost}
count=${2:-20000}
runs=${3:-5}
command -v pamfile >/dev/null || { echo "pamfile not found (Debian: netpbm)" >&2; exit 1; }
[ -x "$tool" ] || { echo "$tool: not built" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/bench_info_header.XXXXXX")
trap 'rm -rf "$dir"' EXIT

python3 - "$dir" "$count" <<'EOF'
import os, random, sys
out, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for i in range(count):
    fmt = i % 6 + 1
    w, h = rng.randint(8, 64), rng.randint(8, 64)
    maxval = 1 if fmt in (1, 4) else rng.choice([1, 15, 255, 1000, 65535])
    head = "P%d\n%s%d %d\n" % (fmt, "# made for the benchmark\n" if i % 3 == 0 else "", w, h)
    if fmt not in (1, 4):
        head += "%d\n" % maxval
    samples = w * h * (3 if fmt in (3, 6) else 1)
    if fmt == 4:
        body = bytes(rng.getrandbits(8) for _ in range((w + 7) // 8 * h))
    elif fmt in (5, 6):
        n = 2 if maxval > 255 else 1
        body = bytes(rng.getrandbits(8) for _ in range(samples * n))
    else:
        top = 1 if fmt == 1 else maxval
        body = " ".join(str(rng.randint(0, top)) for _ in range(samples)).encode() + b"\n"
    ext = ".pbm .pgm .ppm".split()[(fmt - 1) % 3]
    with open(os.path.join(out, "f%05d%s" % (i, ext)), "wb") as f:
        f.write(head.encode() + body)
EOF

# best_of NAME COMMAND...: the least wall time of RUNS runs over all the
# files (through xargs, so that no argument list is too long).
best_of() {
    local name=$1 best="" t
    shift
    for _ in $(seq "$runs"); do
        t=$( { TIMEFORMAT=%R; time (cd "$dir" && find . -name 'f*' -print0 | sort -z |
                                   xargs -0 "$@" >/dev/null); } 2>&1 )
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    done
    printf '%-40s %6s s\n' "$name" "$best"
    eval "result_${name//[^a-z0-9]/_}=$best"
}

tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
echo "$count files, best of $runs runs, $(nproc) cores"
best_of "pamfile" pamfile
best_of "pnmhost info --header" "$tool" info -q --header
best_of "pnmhost info --header -j 1" "$tool" info -q --header -j 1
best_of "pnmhost info (every line decoded)" "$tool" info -q
awk -v a="$result_pnmhost_info___header" -v b="$result_pamfile" \
    'BEGIN { printf "pnmhost info --header / pamfile: %.2f\n", a / b }'
