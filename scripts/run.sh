#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job. Until the presentation client
# exists, that is the test receiver on loopback for RUN_SECONDS (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
seconds=${RUN_SECONDS:-10}
out=$(mktemp -d)
if [ -x build/default/tools/receiver/receiver ]; then
  echo "=== test receiver on 127.0.0.1 for ${seconds}s, output in ${out}"
  build/default/tools/receiver/receiver --duration "${seconds}" --output "${out}"
else
  echo "The test receiver is not built yet; nothing to run."
fi
