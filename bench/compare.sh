#!/usr/bin/env bash
# compare.sh - two builds of the filter side by side on both ABIs: bench_pnm
# runs each ABI's old and new build in one process against the read floor,
# RUNS times (the ABIs taking turns), and the medians over the runs make a
# table per format: the new build's share of the read floor on x86_64 and on
# i386, the one over the other, and new ÷ old on each ABI.
#
#   bench/compare.sh --old-x86_64=LIB --old-i386=LIB [--new-x86_64=LIB] [--new-i386=LIB]
#                    [--abis=x86_64,i386] [--runs=3] [--out=DIR] [-- BENCH_PNM_FLAGS...]
#
# The new builds default to the ones of this tree (build/default, build/i386);
# an ABI without an old build has no new ÷ old column. Flags after -- go to
# every bench_pnm run, for example --files=P5_255,P4 --scale=4 --time=1.
# Each run's figures stay in DIR (default build/bench-compare) as TSV files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
declare -A old=() new=([x86_64]=$root/build/default/libvs_pbm.so [i386]=$root/build/i386/libvs_pbm.so)
declare -A runner=([x86_64]=$root/build/default/bench/bench_pnm [i386]=$root/build/i386/bench/bench_pnm)
abis=x86_64,i386 runs=3 out=$root/build/bench-compare
usage() { sed -n '8,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --old-x86_64=* | --old-i386=*) a=${1#--old-}; old[${a%%=*}]=${a#*=} ;;
    --new-x86_64=* | --new-i386=*) a=${1#--new-}; new[${a%%=*}]=${a#*=} ;;
    --bench-x86_64=* | --bench-i386=*) a=${1#--bench-}; runner[${a%%=*}]=${a#*=} ;;
    --abis=*) abis=${1#*=} ;;
    --runs=*) runs=${1#*=} ;;
    --out=*) out=${1#*=} ;;
    --) shift; break ;;
    *) usage ;;
  esac
  shift
done
IFS=, read -r -a abi_list <<<"$abis"
for abi in "${abi_list[@]}"; do
  [ -n "${runner[$abi]+set}" ] || { echo "compare.sh: unknown ABI $abi" >&2; exit 2; }
  [ -x "${runner[$abi]}" ] || { echo "compare.sh: no ${runner[$abi]}: build the $abi preset first" >&2; exit 1; }
  for lib in "${new[$abi]}" ${old[$abi]:+"${old[$abi]}"}; do
    [ -f "$lib" ] || { echo "compare.sh: no library $lib" >&2; exit 1; }
  done
done
mkdir -p "$out"
rm -f "$out"/*.tsv "$out"/*.log
failed=()

# The ABIs take turns, so that a slow spell of the machine falls on both.
for ((run = 1; run <= runs; run++)); do
  for abi in "${abi_list[@]}"; do
    builds=()
    [ -n "${old[$abi]:-}" ] && builds+=("--filter=old=${old[$abi]}")
    builds+=("--filter=new=${new[$abi]}")
    echo "run $run of $runs, $abi: ${runner[$abi]} --readers=read,filter ${builds[*]} $*" >&2
    # A run that fails (a build that does not deliver, or delivers other
    # lines than the old one) still gives its figures; its notes end the output.
    "${runner[$abi]}" --readers=read,filter "${builds[@]}" --tsv="$out/$abi.$run.tsv" "$@" \
      >"$out/$abi.$run.log" || failed+=("$out/$abi.$run.log")
  done
done

# TSV lines: FILE KIND LABEL VALUE, KIND one of rate (MB/s), share (of the
# read floor, paired in each round), ratio (against the first build).
awk -F'\t' -v abis="$abis" -v runs="$runs" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    if (n == 0) return 0
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function cell(x, fmt) { return x > 0 ? sprintf(fmt, x) : "–" }
  FNR == 1 { abi = FILENAME; sub(/.*\//, "", abi); sub(/\..*/, "", abi) }
  /^# cpu/ { cpu = $2; next }
  /^# clock/ { clock = $2; next }
  /^# load_start/ { load[abi] = load[abi] (load[abi] == "" ? "" : "; ") $2; next }
  /^# load_end/ { load[abi] = load[abi] " → " $2; next }
  /^#/ { next }
  {
    if (!($1 in seen)) { seen[$1] = 1; order[++files] = $1 }
    k = abi SUBSEP $1 SUBSEP $2 SUBSEP $3
    val[k] = val[k] " " $4
  }
  function m(abi, file, kind, label) { return median(val[abi, file, kind, label]) }
  END {
    n = split(abis, a, ",")
    has64 = 0; has32 = 0
    for (i = 1; i <= n; i++) { if (a[i] == "x86_64") has64 = 1; if (a[i] == "i386") has32 = 1 }
    printf "CPU: %s; %s runs per ABI, medians; time: %s\n", cpu, runs, clock == "wall" ? "wall clock" : "thread CPU time"
    for (i = 1; i <= n; i++) printf "load average (1, 5, 15 min) at start → end of each %s run: %s\n", a[i], load[a[i]]
    printf "\n| format | x86_64 share | i386 share | i386 ÷ x86_64 | new ÷ old x86_64 | new ÷ old i386 |\n"
    printf "|---|---|---|---|---|---|\n"
    for (f = 1; f <= files; f++) {
      file = order[f]
      s64 = m("x86_64", file, "share", "new"); s32 = m("i386", file, "share", "new")
      r64 = m("x86_64", file, "ratio", "new"); r32 = m("i386", file, "ratio", "new")
      printf "| %s | %s | %s | %s | %s | %s |\n", file, cell(s64, "%.3f"), cell(s32, "%.3f"),
        cell(s64 > 0 && s32 > 0 ? s32 / s64 : 0, "%.2f"), cell(r64, "%.3f"), cell(r32, "%.3f")
      for (i = 1; i <= n; i++) {
        r = m(a[i], file, "ratio", "new")
        if (r > 0) { if (!(a[i] in lo) || r < lo[a[i]]) lo[a[i]] = r; if (!(a[i] in hi) || r > hi[a[i]]) hi[a[i]] = r }
      }
    }
    printf "\nInput MB/s, medians over the runs\n\n| format |"
    for (i = 1; i <= n; i++) printf " %s read | %s new | %s old |", a[i], a[i], a[i]
    printf "\n|---|"
    for (i = 1; i <= n; i++) printf "---|---|---|"
    printf "\n"
    for (f = 1; f <= files; f++) {
      file = order[f]
      printf "| %s |", file
      for (i = 1; i <= n; i++)
        printf " %s | %s | %s |", cell(m(a[i], file, "rate", "read"), "%.0f"),
          cell(m(a[i], file, "rate", "new"), "%.0f"), cell(m(a[i], file, "rate", "old"), "%.0f")
      printf "\n"
    }
    printf "\n"
    for (i = 1; i <= n; i++)
      if (a[i] in lo) printf "new ÷ old on %s over all formats: %.3f to %.3f\n", a[i], lo[a[i]], hi[a[i]]
  }' $(for ((run = 1; run <= runs; run++)); do for abi in "${abi_list[@]}"; do echo "$out/$abi.$run.tsv"; done; done)
for log in "${failed[@]}"; do
  grep '^bench_pnm: ' "$log" | sed "s|^|$log: |" >&2
done
[ ${#failed[@]} -eq 0 ]
