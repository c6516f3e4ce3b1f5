#!/usr/bin/env bash
# Source-based coverage of the filter (clang -fprofile-instr-generate
# -fcoverage-mapping), every build of it merged: the fast and the per-pixel
# library of each preset (default and i386), exercised by the whole test
# suite and by the fuzz replay of fuzz/corpus and fuzz/regressions.
#
#   coverage.sh [report|show]
#     report  (default) llvm-cov's table for the filter source, then
#             (tools/coverage/summary.py) each build's own figures and the
#             union over the builds: lines and branch sides that some build
#             ran, and each one none ran with its reason from
#             tools/coverage/reasons.tsv. Fails on an unexplained line,
#             or below COVERAGE_MIN_LINES (default 98) per cent of lines
#             or COVERAGE_MIN_BRANCHES (default 97) of branch sides (some
#             sides no run through the interface can take, each listed
#             with its reason: docs/coverage.md has the figures). The
#             figures and the list are also written as Markdown to
#             build/coverage/summary.md.
#     show    llvm-cov's annotated source, uncovered lines and branches marked
#
# The build trees are build/coverage/PRESET; profiles and the merged
# profile land in build/coverage/profiles. PRESETS (default "default i386")
# picks the builds, JOBS the parallelism. The tests that inspect the
# library file itself (tests/abi: exports, dynamic section, writable data)
# are left out: an instrumented library has the profile run-time's data
# and symbols in it by design.
set -euo pipefail

cd "$(dirname "$0")/../.."
src=$PWD
out=$src/build/coverage
jobs=${JOBS:-4}
presets=${PRESETS:-default i386}
mode=${1:-report}
llvm_cov=${LLVM_COV:-llvm-cov-14}
llvm_profdata=${LLVM_PROFDATA:-llvm-profdata-14}
# Atomic counters: the thread tests decode on several threads at once, and
# increments lost to a race would make the counts derived from others wrong
# (a loop's exit counted where none ran).
flags="-fprofile-instr-generate -fcoverage-mapping -fprofile-update=atomic"
source_file=$src/src/vs_pbm.cpp

mkdir -p "$out"
rm -rf "$out/profiles"
mkdir -p "$out/profiles"

objects=()
for preset in $presets; do
  tree=$out/$preset
  echo "coverage: building preset $preset in $tree" >&2
  # Through the environment, so that the flags add to the preset's own
  # (the i386 toolchain's -m32); --fresh, as CMake reads them only then.
  # The i386 suite compares its differential digests with the x86_64
  # tree's: those of this run's, not of the presets' own trees.
  CC=clang-14 CXX=clang++-14 CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS=-fprofile-instr-generate \
    cmake --preset "$preset" -B "$tree" --fresh -DBUILD_TESTING=ON \
    -DVS_PBM_NATIVE_DIGEST_DIR="$out/default/conformance/differential" >"$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log"; exit 1; }
  cmake --build "$tree" -j "$jobs" >"$tree.build.log" 2>&1 || { tail -50 "$tree.build.log"; exit 1; }

  # One raw profile per process and module; %m keeps the libraries' apart.
  export LLVM_PROFILE_FILE="$out/profiles/$preset-%p-%m.profraw"
  echo "coverage: test suite of $preset" >&2
  ctest --test-dir "$tree" -j "$jobs" -E '^abi\.' --output-on-failure >"$tree.ctest.log" 2>&1 ||
    { tail -40 "$tree.ctest.log"; echo "coverage: the suite failed on $preset" >&2; exit 1; }
  echo "coverage: fuzz replay of $preset" >&2
  "$tree/fuzz/pnm_fuzz_replay" fuzz/corpus fuzz/regressions 2>"$tree.replay.log" ||
    { tail -20 "$tree.replay.log"; exit 1; }
  unset LLVM_PROFILE_FILE

  # Every library built from the filter source: the fast and per-pixel
  # builds, and any other the tree makes from it.
  for dir in "$tree"/CMakeFiles/*.dir; do
    [ -f "$dir/src/vs_pbm.cpp.o" ] || continue
    lib=$(sed -n 's/.* -o \([^ ]*\).*/\1/p' "$dir/link.txt")
    objects+=("$tree/$lib")
  done
done

# Not sparse: functions that ran nowhere keep their (zero) records, which
# tells them from functions no build has code for.
find "$out/profiles" -name '*.profraw' >"$out/profiles/list.txt"
"$llvm_profdata" merge -f "$out/profiles/list.txt" -o "$out/merged.profdata"

args=(-instr-profile "$out/merged.profdata" "${objects[0]}")
for o in "${objects[@]:1}"; do args+=(-object "$o"); done

case "$mode" in
  report)
    echo "llvm-cov report, the builds given as objects of one report:"
    "$llvm_cov" report "${args[@]}" "$source_file"
    echo
    python3 "$src/tools/coverage/summary.py" --llvm-cov "$llvm_cov" --llvm-profdata "$llvm_profdata" \
      --profile "$out/merged.profdata" --raw-profiles "$out/profiles/list.txt" --work "$out/builds" \
      --source "$source_file" --reasons "$src/tools/coverage/reasons.tsv" \
      --min-lines "${COVERAGE_MIN_LINES:-98}" --min-branches "${COVERAGE_MIN_BRANCHES:-97}" \
      --markdown "$out/summary.md" "${objects[@]}"
    ;;
  show)
    "$llvm_cov" show "${args[@]}" -show-branches=count -show-line-counts-or-regions "$source_file"
    ;;
  *) sed -n '2,20s/^# \{0,1\}//p' "$0"; exit 2 ;;
esac
