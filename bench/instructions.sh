#!/usr/bin/env bash
# instructions.sh - instructions per pixel of one decode, counted by callgrind:
# bench_pnm --once decodes each file once through the read floor and each
# build; callgrind counts only inside those decodes and writes one profile
# after each, so that every figure is one reader on one file. Counts do not
# depend on how busy the machine is.
#
#   bench/instructions.sh [--abi=x86_64|i386] [--scale=N] [--files=A,B] [--out=DIR] LABEL=LIB...
#
# --scale defaults to 4 (1000x750 images); --out (default build/callgrind)
# keeps the profiles for callgrind_annotate.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
abi=x86_64 scale=4 files="" out=$root/build/callgrind
builds=()
for a; do
  case $a in
    --abi=*) abi=${a#*=} ;;
    --scale=*) scale=${a#*=} ;;
    --files=*) files=${a#*=} ;;
    --out=*) out=${a#*=} ;;
    -*) sed -n '8p' "$0" | sed 's/^# //' >&2; exit 2 ;;
    *=*) builds+=("$a") ;;
    *) echo "instructions.sh: $a: give each build as LABEL=LIB" >&2; exit 2 ;;
  esac
done
case $abi in
  x86_64) runner=$root/build/default/bench/bench_pnm ;;
  i386) runner=$root/build/i386/bench/bench_pnm ;;
  *) echo "instructions.sh: unknown ABI $abi" >&2; exit 2 ;;
esac
[ ${#builds[@]} -gt 0 ] || { echo "instructions.sh: name at least one build as LABEL=LIB" >&2; exit 2; }
[ -x "$runner" ] || { echo "instructions.sh: no $runner: build the $abi preset first" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/cg.out*

labels=(read)
filters=()
for b in "${builds[@]}"; do
  labels+=("${b%%=*}")
  filters+=("--filter=$b")
done
# Callgrind honours a pattern given to both options for one of them only:
# the two spell the same functions differently.
valgrind --tool=callgrind --collect-atstart=no \
  --toggle-collect='*DecodeWithFilter*' --toggle-collect='*ReadWholeFile*' \
  --dump-after='*::DecodeWithFilter*' --dump-after='*::ReadWholeFile*' \
  --callgrind-out-file="$out/cg.out" \
  "$runner" --once --scale="$scale" ${files:+--files="$files"} --readers=read,filter "${filters[@]}" \
  >"$out/once.txt" 2>"$out/valgrind.log"

# The profiles come in the order of the decodes: for each file, read and then
# each build. once.txt names the files and their pixels.
{
  sed -n '/^file  *pixels$/,/^$/p' "$out/once.txt" | sed '1d;/^$/d'
  echo "--"
  for ((i = 1; ; i++)); do
    [ -f "$out/cg.out.$i" ] || break
    sed -n 's/^summary: //p' "$out/cg.out.$i"
  done
} | awk -v labels="${labels[*]}" -v abi="$abi" '
  $0 == "--" { counts = 1; next }
  !counts { name[++files] = $1; pixels[files] = $2; next }
  { ir[++n] = $1 }
  END {
    r = split(labels, label, " ")
    if (n != files * r) { printf "instructions.sh: %d profiles for %d files of %d readers\n", n, files, r > "/dev/stderr"; exit 1 }
    printf "instructions per pixel, %s, callgrind\n\n| file |", abi
    for (j = 1; j <= r; j++) printf " %s |", label[j]
    for (j = 3; j <= r; j++) printf " %s ÷ %s |", label[j], label[2]
    printf "\n|---|"
    for (j = 1; j <= r + (r > 2 ? r - 2 : 0); j++) printf "---|"
    printf "\n"
    for (f = 1; f <= files; f++) {
      printf "| %s |", name[f]
      for (j = 1; j <= r; j++) printf " %.2f |", ir[(f - 1) * r + j] / pixels[f]
      for (j = 3; j <= r; j++) printf " %.3f |", ir[(f - 1) * r + j] / ir[(f - 1) * r + 2]
      printf "\n"
    }
  }'
