#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the normal build,
# AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer.
# Then it runs each libFuzzer target briefly on its seed corpus, and the main command.
# Usage: scripts/test.sh [preset ...]   (default: default asan tsan, then the fuzzers)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
fuzz=0
[ ${#presets[@]} -gt 0 ] || { presets=(default asan tsan); fuzz=1; }
jobs=$(nproc)

for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
done

if [ "$fuzz" = 1 ]; then
  bash scripts/fuzz.sh
  # The main command once, briefly: Vup presenting to the test receiver on loopback.
  echo "=== the main command for 5s"
  RUN_SECONDS=5 bash scripts/run.sh
fi
