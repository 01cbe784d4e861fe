#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Quick when everything is already present: apt is asked only for what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang pkg-config ccache
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries of the protocol library
  libssl-dev openssl libcrypto++-dev rapidjson-dev
  # test receiver and end-to-end tests
  libsodium-dev ffmpeg
  # fuzzers and sanitizer runtimes for clang
  libclang-rt-14-dev libfuzzer-14-dev
  # tests: network namespaces, JSON checks
  iproute2 jq util-linux
  valgrind  # instruction counts of the benchmarks (callgrind)
  strace    # system-call counts of the send-path benchmark
  # media stand-in and engines: H.264, sound, scaling, JPEG
  libx264-dev libasound2-dev libyuv-dev libjpeg62-turbo-dev
  # session bus of Vup and the daemons; its test daemon and tools
  libdbus-1-dev dbus-daemon dbus-bin
  # discovery tests: captures and an outside SSDP peer
  tshark gupnp-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
