#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz) and runs each over its seed corpus in fuzz/corpus/<target>/
# plus a bounded number of new inputs from a fixed seed. New inputs that add coverage go to
# build/fuzz/corpus/<target>/, findings to build/fuzz/artifacts/.
#
#   bash scripts/fuzz.sh                          every target, the bounded run of the tests
#   bash scripts/fuzz.sh json_fuzz                one target
#   bash scripts/fuzz.sh -runs=-1 -max_total_time=3600 -seed=0   longer: later flags win
set -euo pipefail
cd "$(dirname "$0")/.."

# Inputs per target in the bounded run: each takes some seconds.
declare -A runs=(
  [json_fuzz]=300000
  [login_token_fuzz]=200000
  [job_file_fuzz]=20000
  [telemetry_map_fuzz]=2000
  [game_log_fuzz]=10000
  [discord_frame_fuzz]=20000
)
order=(json_fuzz login_token_fuzz job_file_fuzz telemetry_map_fuzz game_log_fuzz discord_frame_fuzz)

targets=()
flags=()
for arg in "$@"; do
  if [[ "$arg" == -* ]]; then flags+=("$arg"); else targets+=("$arg"); fi
done
if [ "${#targets[@]}" -eq 0 ]; then targets=("${order[@]}"); fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out=build/fuzz
mkdir -p "$out/artifacts" "$out/logs"
failed=0
for t in "${targets[@]}"; do
  if [ -z "${runs[$t]:-}" ]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  mkdir -p "$out/corpus/$t"
  start=$SECONDS
  if "$out/fuzz/$t" -runs="${runs[$t]}" -seed=1 -timeout=30 -rss_limit_mb=4096 \
      -artifact_prefix="$out/artifacts/$t-" "${flags[@]}" \
      "$out/corpus/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -E '^Done [0-9]+ runs' "$out/logs/$t.log" || echo done), $((SECONDS - start)) s"
  else
    echo "fuzz $t FAILED (log: $out/logs/$t.log):" >&2
    grep -A12 -E 'ORACLE|ERROR: ' "$out/logs/$t.log" | head -40 >&2 || tail -40 "$out/logs/$t.log" >&2
    failed=1
  fi
done
exit "$failed"
