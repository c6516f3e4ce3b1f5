#!/usr/bin/env bash
# Reliability checks of the filter, each in a build tree of its own:
#
#   reliability.sh sanitize   clang build of library, host code and tests with
#                             AddressSanitizer (leak detection on) and
#                             UndefinedBehaviorSanitizer (function-type check
#                             included), whole test suite; then a
#                             ThreadSanitizer build running the thread test
#   reliability.sh valgrind   i386 build, every test program and the fuzz
#                             replay under valgrind memcheck
#   reliability.sh fuzz [s]   libFuzzer over the seed corpus for s seconds
#                             (default 120), both builds of the filter
#
# Any finding fails the step. BUILD_PREFIX (default build/ci-) names the
# build trees; JOBS the parallelism.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$PWD
prefix=${BUILD_PREFIX:-build/ci-}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
san_flags="-fno-omit-frame-pointer"
# Findings that are not the filter's, each with its cause, in suppressions/.
# UBSan applies suppressions to recoverable checks only, so the suite keeps
# them recoverable and halts at the first report through halt_on_error.
supp=$src/fuzz/suppressions
# A sanitizer's own layout, not the filter's: ASan pads every global with a
# red zone, so the file-type table's symbol is larger than its 132 bytes.
asan_excluded='^Boundary\.OverlayTableIs132BytesOfThreeEntries$'


# configure(dir, extra cmake arguments...): a fresh cache each time, so that
# flags never linger from an earlier run.
configure() {
  local dir=$1
  shift
  rm -f "$dir/CMakeCache.txt"
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

# The test programs of a build tree: the gtest executables and the replay.
test_programs() {
  find "$1" -path "$1/googletest" -prune -o -type f -executable -name 'test_*' -print | sort
}

sanitize() {
  local asan=${prefix}asan tsan=${prefix}tsan
  mkdir -p "$(dirname "$asan")"
  local flags="-fsanitize=address,undefined $san_flags"
  CC=clang-14 CXX=clang++-14 configure "$asan" "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags"
  # Leaks are checked at exit of every test program; any report fails it.
  # Two builds of one library loaded side by side define the same globals,
  # which the ODR check would take for one program's duplicates.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_odr_violation=0 \
    LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp \
    ctest --test-dir "$asan" -j "$jobs" --output-on-failure -E "$asan_excluded"

  flags="-fsanitize=thread $san_flags"
  CC=clang-14 CXX=clang++-14 configure "$tsan" "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$tsan" -j "$jobs" --output-on-failure -R 'Threads\.'
}

# Valgrind must find the i386 dynamic loader's symbols, which the multilib
# loader ships without and for which no debug package exists. Debian's i386
# C library of the same version, unpacked into the build tree with its debug
# file beside the loader (where the loader's debug link points), runs the
# i386 programs instead. Prints the loader's path.
i386_loader() {
  local dir=$1/glibc-i386
  local ld=$dir/lib/i386-linux-gnu/ld-linux.so.2
  if [ ! -f "$ld.ready" ]; then
    rm -rf "$dir"
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq >&2
    rm -rf "$dir" && mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get download -qq libc6:i386 libc6-dbg:i386 >&2 2>/dev/null)
    dpkg -x "$dir"/debs/libc6_*_i386.deb "$dir"
    dpkg -x "$dir"/debs/libc6-dbg_*_i386.deb "$dir/dbg"
    # The C library's too: valgrind redirects its string functions by symbol.
    # Debian names each debug file after the build id, and so does the link.
    local lib id
    for lib in "$(dirname "$ld")"/*.so*; do
      id=$(readelf -n "$lib" 2>/dev/null | awk '/Build ID/ {print $3}')
      [ -n "$id" ] && [ -f "$dir/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || continue
      cp "$dir/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$(dirname "$ld")/"
    done
    touch "$ld.ready"
  fi
  echo "$ld"
}

valgrind_suite() {
  local dir=${prefix}valgrind-i386 failed=0
  mkdir -p "$(dirname "$dir")"
  configure "$dir" -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32
  local ld
  ld=$(i386_loader "$PWD/$dir")
  local vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
            --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
            --track-origins=yes --quiet --suppressions="$supp/valgrind.supp"
            "$ld" --library-path "$(dirname "$ld"):/usr/lib32")
  # One valgrind per program, several programs at a time.
  local log_dir=$PWD/$dir/valgrind-logs
  mkdir -p "$log_dir"
  local progs
  mapfile -t progs < <(test_programs "$PWD/$dir")
  printf '%s\n' "${progs[@]}" | xargs -P "$jobs" -I{} bash -c \
    'p={}; n=$(basename "$p"); if (cd "$(dirname "$p")" && "$@" "$p" >"'"$log_dir"'/$n.log" 2>&1); then echo "clean: $n"; else echo "FAILED: $n (see '"$log_dir"'/$n.log)"; exit 1; fi' \
    _ "${vg[@]}" || failed=1
  if "${vg[@]}" "$dir/fuzz/pnm_fuzz_replay" fuzz/corpus fuzz/regressions >"$log_dir/pnm_fuzz_replay.log" 2>&1; then
    echo "clean: pnm_fuzz_replay ($(tail -1 "$log_dir/pnm_fuzz_replay.log"))"
  else
    echo "FAILED: pnm_fuzz_replay (see $log_dir/pnm_fuzz_replay.log)"
    failed=1
  fi
  return "$failed"
}

fuzz() {
  local seconds=${1:-120} dir=${prefix}fuzz
  mkdir -p "$(dirname "$dir")"
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all $san_flags"
  CC=clang-14 CXX=clang++-14 configure "$dir" -DVS_PBM_FUZZER=ON "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags"
  # The committed seeds stay as they are; what the run adds lands in work/.
  local work=$dir/run
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  local rc=0
  echo "fuzzing for $seconds s: log in $work/fuzz.log"
  ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=0 \
    "$dir/fuzz/pnm_fuzzer" -dict=fuzz/pnm.dict -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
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
  valgrind) valgrind_suite ;;
  fuzz) fuzz "${2:-120}" ;;
  *) sed -n '2,15s/^# \{0,1\}//p' "$0"; exit 2 ;;
esac
