#!/usr/bin/env bash
# Builds the fuzz targets (Clang, libFuzzer, address and undefined-behaviour
# sanitizers) and runs each for SECONDS seconds, starting from the seeds under
# fuzz/corpus/<target>/. New inputs go to <build>/corpus/<target>/, crashes to
# <build>/artifacts/. Prints each target's executions; fails when a target
# crashes or breaks a property.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   FUZZ_PARALLEL   targets run at once (default 1)
#   FUZZ_CXX        the Clang C++ compiler (default: clang++-19, else clang++)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
build=${FUZZ_BUILD_DIR:-build-fuzz}
parallel=${FUZZ_PARALLEL:-1}
cxx=${FUZZ_CXX:-$(command -v clang++-19 || command -v clang++)}

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DKESTRO_FUZZ=ON -DKESTRO_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_targets -j2

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local target=$1
  mkdir -p "$build/corpus/$target"
  # Leaks are not decoding faults here; a slow input (over 10 s) is.
  "$build/fuzz/$target" "$build/corpus/$target" "fuzz/corpus/$target" \
    -dict=fuzz/json.dict -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 \
    >"$build/logs/$target.log" 2>&1
}

failed=()
pids=()
names=()
finish() {
  local pid=$1 target=$2 status=0
  wait "$pid" || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log" | tail -1)
  if ((status == 0)); then
    printf '%-28s %12s executions, nothing found\n' "$target" "${runs:-?}"
  else
    printf '%-28s FAILED (exit %d), log: %s\n' "$target" "$status" "$build/logs/$target.log"
    grep -E 'ERROR|property does not hold|SUMMARY|Test unit written' "$build/logs/$target.log" | head -20 || true
    failed+=("$target")
  fi
}
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  names+=("$target")
  if ((${#pids[@]} >= parallel)); then
    finish "${pids[0]}" "${names[0]}"
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do finish "${pids[$i]}" "${names[$i]}"; done

if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
