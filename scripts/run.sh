#!/usr/bin/env bash
# Installs what is needed, builds, and shows the whole road of one presentation on this
# machine: Vup presents the media stand-in's synthetic screen (x264) to the test receiver on
# 127.0.0.1:42302 for RUN_SECONDS (default 10), with throwaway secrets and PKI, a temporary
# device root, and a private session bus. Everything it makes stays in the folder it names.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target receiver Vup

seconds=${RUN_SECONDS:-10}
build=$PWD/build/default
receiver=$build/tools/receiver/receiver
vup=$build/src/app/Vup
work=$(mktemp -d)

root=$work/root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to $2 seconds until file $1 holds a line matching $3.
wait_for() {
  local file=$1 limit=$2 pattern=$3 waited=0
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    sleep 0.2
    waited=$((waited + 1))
    if [ "$waited" -ge $((limit * 5)) ]; then return 1; fi
  done
}
hex_of() { tr -d ' \t\r\n' <"$1"; }

echo "=== secrets, PKI, device root, bus and output in $work"
mkdir -p "$work/secrets" "$work/pki" "$work/out" "$work/media" "$work/gadget" \
  "$root/etc/Vup" "$root/dev" "$root/tmp" "$root/userdata"
"$receiver" --make-secrets "$work/secrets" >/dev/null
# Vup's access token is the 32 characters of token.hex; the receiver reads its token file
# as hex bytes, so it is given those characters' hex.
token=$(hex_of "$work/secrets/token.hex")
printf '%s' "$token" | od -An -v -tx1 | tr -d ' \n' >"$work/secrets/token-for-receiver.hex"
mkfifo "$root/dev/hidg0"

# The private session bus, and a record of every client state Vup sends.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >"$work/dbus-daemon.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
dbus-monitor --session "type='signal',interface='com.kestrafin.corvash.wps',member='state'" >"$work/states.txt" 2>&1 &
pids+=($!)

"$receiver" --key-file "$work/secrets/handshake.key" --iv-file "$work/secrets/handshake.iv" \
  --seed-file "$work/secrets/seed.txt" --token-file "$work/secrets/token-for-receiver.hex" \
  --make-pki "$work/pki" --out "$work/out" --address 127.0.0.1 --port 42302 >"$work/receiver.log" 2>&1 &
receiver_pid=$!
pids+=($receiver_pid)
if ! wait_for "$work/receiver.log" 10 Listening; then
  echo "the test receiver did not start:"; cat "$work/receiver.log"; exit 1
fi

# The configuration: secrets and TLS material from the throwaway files, readable only by us.
conf=$root/etc/Vup/Vup.conf
(
  umask 077
  {
    echo "HANDSHAKE_KEY=$(hex_of "$work/secrets/handshake.key")"
    echo "HANDSHAKE_IV=$(hex_of "$work/secrets/handshake.iv")"
    echo "CHECKSUM_SEED=$(tr -d '\r\n' <"$work/secrets/seed.txt")"
    echo "ACCESS_TOKEN=$token"
    echo "LOG_KEY=$(od -An -v -N16 -tx1 /dev/urandom | tr -d ' \n')"
    echo "TLS_CA=$work/pki/ca.pem"
    echo "TLS_CERT=$work/pki/client-cert.pem"
    echo "TLS_KEY=$work/pki/client-key.pem"
    echo "DISCOVERY=false"
  } >"$conf"
)
chmod 600 "$conf" "$work/pki/client-key.pem"

# The media stand-in: a synthetic screen through x264, a tone on every sound card.
printf 'source synthetic\n' >"$work/media/video"
printf 'kind x264\n' >"$work/media/encoder"
printf 'feed * tone 440\n' >"$work/media/sound"

echo "=== Vup -L 127.0.0.1 for ${seconds}s of presenting"
VUP_ROOT=$root RKMPI_STANDIN_CONTROL=$work/media KFUVC_RECORD_DIR=$work/gadget \
  "$vup" -L 127.0.0.1 >"$work/vup.log" 2>&1 &
vup_pid=$!
pids+=($vup_pid)
if ! wait_for "$work/states.txt" 30 "int32 8"; then
  echo "Vup did not finish its start-up (no InitialFinish); its output:"
  tail -n 30 "$work/vup.log"
  exit 1
fi
# A new session is under the moderator's control: ask Vup to present, as the LED daemon would.
dbus-send --session --type=signal /com/kestrafin/corvash/sys com.kestrafin.corvash.sys.ctl int32:0
sleep "$seconds"
dbus-send --session --type=signal /com/kestrafin/corvash/sys com.kestrafin.corvash.sys.ctl int32:1
sleep 1
kill -INT "$vup_pid"
vup_status=0
wait "$vup_pid" || vup_status=$?
kill -INT "$receiver_pid" 2>/dev/null || true
wait "$receiver_pid" 2>/dev/null || true

names=(Start Stop Pause Mute Unmute DPUnsupport TessylFail RequestRestart InitialFinish NoVCDevice
  HaveVCDevice VCConnectSuccess VCConnectFail InitialVirtualVCDevice VirtualVCReady)
echo "=== Vup ended with status $vup_status; client states it sent:"
grep -o 'int32 [0-9]*' "$work/states.txt" | while read -r _ n; do echo "  $n ${names[$n]:-?}"; done
echo "=== the receiver's summary"
grep -E "stream [0-9]+ |Violation|violations" "$work/receiver.log" || true
for clip in "$work"/out/*.h264; do
  [ -e "$clip" ] || continue
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$clip")
  keys=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$clip" | grep -c K || true)
  echo "  $(basename "$clip"): $frames frames, $keys key frames"
done
echo "  thumbnails: $(find "$work/out" -name '*.jpg' | wc -l)"
for pcm in "$work"/out/*.pcm; do
  [ -e "$pcm" ] || continue
  echo "  $(basename "$pcm"): $(($(stat -c %s "$pcm") / 9600)) sound blocks of 9,600 bytes"
done
echo "  files:"
ls -l "$work/out"
echo "=== everything is in $work"
