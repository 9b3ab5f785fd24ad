#!/usr/bin/env bash
# Installs what is missing, builds the tracker and its tools, and runs the tracker on a
# simulated drive against the local fake web service (and a fake Discord), until the simulated
# game closes. Everything it writes stays below build/run-demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ferrowyn ferrowyn-map ferrowyn-dump

bin=$root/build/release
run=$root/build/run-demo
rm -rf "$run"
mkdir -p "$run/programdata" "$run/service" "$run/discord" "$run/documents/Euro Truck Simulator 2"
printf '%s\n' \
  ' : [mods] Active local mod demo_lights (name: Demo Lights, version: 1.0)' \
  'Selected language: en_gb' > "$run/documents/Euro Truck Simulator 2/game.log.txt"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The fake web service prints one JSON line with its URLs once it listens.
coproc SERVICE { exec /usr/bin/python3 tools/fake_service/fake_service.py \
  --folder "$run/service" --settings "$bin/ferrowyn-settings.env"; }
pids+=("$SERVICE_PID")
read -r ready <&"${SERVICE[0]}"
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$ready" "$1"; }

/usr/bin/python3 tools/fake_discord.py --dir "$run/discord" --record "$run/discord/frames.jsonl" \
  > "$run/discord/out.txt" 2>&1 &
pids+=("$!")
for _ in $(seq 50); do [ -S "$run/discord/discord-ipc-0" ] && break; sleep 0.1; done

export ProgramData="$run/programdata"
export XDG_RUNTIME_DIR="$run/discord"
export XDG_CONFIG_HOME="$run/config" HOME="$run"
mkdir -p "$run/config" && echo "XDG_DOCUMENTS_DIR=\"$run/documents\"" > "$run/config/user-dirs.dirs"
export FERROWYN_API_URL; FERROWYN_API_URL=$(field api_url)
export FERROWYN_LATEST_VERSION_URL; FERROWYN_LATEST_VERSION_URL=$(field latest_version_url)
export FERROWYN_GATEWAY_URL; FERROWYN_GATEWAY_URL=$(field gateway_url)
export FERROWYN_CA_BUNDLE; FERROWYN_CA_BUNDLE=$(field ca_file)
export FERROWYN_MAP_NAME="Local\\FerrowynDemo$$"

# The game is running before the tracker starts; the drive goes on beside it.
"$bin/tools/ferrowyn-map" --name "$FERROWYN_MAP_NAME" zero set game.sdkActive=true
/usr/bin/python3 tools/simulate_drive.py --map-tool "$bin/tools/ferrowyn-map" \
  --name "$FERROWYN_MAP_NAME" &
pids+=("$!")

status=0
"$bin/src/tracker/ferrowyn" || status=$?
"$bin/tools/ferrowyn-map" --name "$FERROWYN_MAP_NAME" unlink || true

echo
echo "Tracker ended with status $status."
echo "Log file: $run/programdata/Ferrowyn/last.log.txt"
echo "What the fake service received:"
/usr/bin/python3 - "$run/service/records.jsonl" "$run/discord/frames.jsonl" <<'PY'
import collections, json, sys

def lines(path):
    try:
        return [json.loads(l) for l in open(path).read().splitlines() if l.strip()]
    except FileNotFoundError:
        return []

counts = collections.Counter()
for r in lines(sys.argv[1]):
    if r.get("kind") == "http":
        counts[f"{r['method']} {r['path']}"] += 1
    else:
        counts[f"gateway {r.get('kind')}"] += 1
for what, n in counts.items():
    print(f"  {n:4d} x {what}")
print(f"  {len(lines(sys.argv[2])):4d} x Discord frames (fake Discord)")
PY
exit "$status"
