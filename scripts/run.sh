#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job. Until the presentation client
# exists, that is the test receiver on loopback (127.0.0.1:42302) for RUN_SECONDS
# (default 10), with throwaway secrets and PKI made in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target receiver
seconds=${RUN_SECONDS:-10}
work=$(mktemp -d)
receiver=build/default/tools/receiver/receiver
mkdir -p "$work/pki"
"$receiver" --make-secrets "$work"
echo "=== test receiver on 127.0.0.1:42302 for ${seconds}s; secrets, PKI and output in ${work}"
"$receiver" --key-file "$work/handshake.key" --iv-file "$work/handshake.iv" \
  --seed-file "$work/seed.txt" --token-file "$work/token.hex" \
  --make-pki "$work/pki" --out "$work/out" --duration "$seconds"
