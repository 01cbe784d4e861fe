#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus for a
# short fixed time (FUZZ_SECONDS, default 20), several at once (FUZZ_JOBS, default
# half the cores). A crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
# Undefined behaviour fails a run like a crash does.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/fuzz/ubsan.supp"
export FUZZ_SECONDS=$seconds

# One target: copies its seeds into a scratch corpus, runs, and prints its result as one
# block so that targets running side by side do not mix their lines.
run_one() {
  local src=$1 name bin seeds work
  name=$(basename "$src" .cpp)
  bin=build/fuzz/tests/fuzz/$name
  seeds=tests/fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  if ! "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work" >"$work/log" 2>&1; then
    { echo "=== fuzz ${name} for ${FUZZ_SECONDS}s"; tail -40 "$work/log"
      echo "fuzz ${name}: FAILED (artifacts in $work)"; }
    return 1
  fi
  echo "=== fuzz ${name} for ${FUZZ_SECONDS}s: $(grep -E '^#[0-9]+.*DONE' "$work/log" | tail -1)"
  rm -rf "$work"
}
export -f run_one

shopt -s nullglob
targets=(tests/fuzz/*_fuzz.cpp)
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
