#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus for a
# short fixed time (FUZZ_SECONDS, default 20). A crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
# Undefined behaviour fails a run like a crash does.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/fuzz/ubsan.supp"
shopt -s nullglob
status=0
for src in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  bin=build/fuzz/tests/fuzz/$name
  seeds=tests/fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "=== fuzz ${name} for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work" >"$work/log" 2>&1; then
    tail -40 "$work/log"
    echo "fuzz ${name}: FAILED (artifacts in $work)"
    status=1
  else
    grep -E '^#[0-9]+.*DONE' "$work/log" | tail -1 || true
    rm -rf "$work"
  fi
done
exit $status
