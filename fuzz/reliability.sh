#!/usr/bin/env bash
# Reliability checks of the filter, each in the build tree of its CMake
# preset (CMakePresets.json):
#
#   reliability.sh sanitize          presets asan and tsan: clang build of
#                                    library, host code and tests with
#                                    AddressSanitizer (leak detection on) and
#                                    UndefinedBehaviorSanitizer (function-type
#                                    check included), whole test suite; then
#                                    ThreadSanitizer on the thread test
#   reliability.sh valgrind LIBC     preset valgrind: every i386 test program
#                                    and the fuzz replay under memcheck, run
#                                    by the i386 C library unpacked in LIBC
#                                    (make deps-valgrind puts it there)
#   reliability.sh fuzz [SECONDS]    preset fuzz: libFuzzer over the seed
#                                    corpus for SECONDS (default 120), every
#                                    build of the filter, inputs of up to
#                                    FUZZ_MAX_LEN bytes (default 1024)
#   reliability.sh fuzz-long [SEC]   the same with inputs of up to
#                                    FUZZ_LONG_MAX_LEN bytes (default 16384):
#                                    rasters across several reader refills
#
# Any finding fails the step. JOBS sets the parallelism. Nothing here
# installs anything: the Makefile's dependency steps do.
set -euo pipefail

cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# build(preset): configure afresh, so that no setting lingers from an earlier
# run, and build. The configure output is kept beside the tree.
build() {
  local dir=build/$1
  mkdir -p build
  cmake --preset "$1" --fresh >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build --preset "$1" -j "$jobs"
}

# The test programs of a build tree: the gtest executables.
test_programs() {
  find "$1" -path "$1/googletest" -prune -o -type f -executable -name 'test_*' -print | sort
}

sanitize() {
  build asan
  ctest --preset asan -j "$jobs"
  build tsan
  ctest --preset tsan -j "$jobs"
}

# memcheck_one(log dir, valgrind command..., program): one program under
# valgrind, run from its own directory; its log is log dir/program name.log.
memcheck_one() {
  local logs=$1 prog=${!#}
  local name
  name=$(basename "$prog")
  set -- "${@:2:$#-2}"
  if (cd "$(dirname "$prog")" && "$@" "$prog" >"$logs/$name.log" 2>&1); then
    echo "clean: $name"
  else
    echo "FAILED: $name (see $logs/$name.log)"
    return 1
  fi
}
export -f memcheck_one

# Valgrind must find the i386 dynamic loader's symbols, which the multilib
# loader ships without. Debian's i386 C library of the same version, with
# its debug files beside it, runs the i386 programs instead.
valgrind_suite() {
  local libc=${1:?usage: reliability.sh valgrind LIBC-DIR}
  local ld=$libc/lib/i386-linux-gnu/ld-linux.so.2
  if [ ! -f "$ld.ready" ]; then
    echo "no i386 C library with debug files in $libc: run make deps-valgrind first" >&2
    return 1
  fi
  ld=$(realpath "$ld")
  build valgrind
  local dir=$PWD/build/valgrind failed=0
  local vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
            --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
            --track-origins=yes --quiet --suppressions="$PWD/fuzz/suppressions/valgrind.supp"
            "$ld" --library-path "$(dirname "$ld"):/usr/lib32")
  local log_dir=$dir/valgrind-logs
  mkdir -p "$log_dir"
  # One valgrind per program, several programs at a time.
  test_programs "$dir" | xargs -d '\n' -n 1 -P "$jobs" bash -c 'memcheck_one "$@"' _ "$log_dir" "${vg[@]}" ||
    failed=1
  if "${vg[@]}" "$dir/fuzz/pnm_fuzz_replay" fuzz/corpus fuzz/regressions >"$log_dir/pnm_fuzz_replay.log" 2>&1; then
    echo "clean: pnm_fuzz_replay ($(tail -1 "$log_dir/pnm_fuzz_replay.log"))"
  else
    echo "FAILED: pnm_fuzz_replay (see $log_dir/pnm_fuzz_replay.log)"
    failed=1
  fi
  return "$failed"
}

# fuzz(seconds, max_len): short inputs run several times faster, so the
# default run keeps them short and a run of its own takes long ones.
fuzz() {
  local seconds=${1:-120} max_len=${2:-1024} dir=build/fuzz
  build fuzz
  # The committed seeds stay as they are; what the run adds lands in run/.
  local work=$dir/run
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  local rc=0
  echo "fuzzing for $seconds s, inputs up to $max_len bytes: log in $work/fuzz.log"
  ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=0 \
    "$dir/fuzz/pnm_fuzzer" -dict=fuzz/pnm.dict -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" fuzz/corpus fuzz/regressions >"$work/fuzz.log" 2>&1 || rc=$?
  grep -E '^(#[0-9]+.*(INITED|DONE)|stat::|SUMMARY)' "$work/fuzz.log" || true
  if [ -n "$(ls -A "$work/artifacts")" ] || [ "$rc" != 0 ]; then
    echo "fuzzing found something (exit $rc): $(ls "$work/artifacts")" >&2
    tail -40 "$work/fuzz.log" >&2
    return 1
  fi
}

case "${1:-}" in
  sanitize) sanitize ;;
  valgrind) valgrind_suite "${2:-}" ;;
  fuzz) fuzz "${2:-120}" "${FUZZ_MAX_LEN:-1024}" ;;
  fuzz-long) fuzz "${2:-120}" "${FUZZ_LONG_MAX_LEN:-16384}" ;;
  *) sed -n '2,24s/^# \{0,1\}//p' "$0"; exit 2 ;;
esac
