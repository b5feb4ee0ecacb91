#!/usr/bin/env bash
# Installs what is missing, then runs the test jobs one after the other and
# prints the time each took:
#   main   builds with warnings as errors and runs every test
#   asan   builds with the address and undefined-behaviour sanitizers and runs every test
#   tsan   builds the concurrency tests with the thread sanitizer and runs them
#   fuzz   runs each fuzz target for KESTRO_FUZZ_SECONDS (default 10) seconds
#   format checks that every C++ file is as clang-format makes it
# KESTRO_SKIP_MAIN=1, KESTRO_SKIP_ASAN=1, KESTRO_SKIP_TSAN=1, KESTRO_SKIP_FUZZ=1 or KESTRO_SKIP_FORMAT=1
# leave a job out. BUILD_DIR names the main build folder (default build); the
# others sit beside it (<build>-asan, <build>-tsan, <build>-fuzz).
# KESTRO_BUILD_JOBS caps parallel compile jobs (default: the build tool's choice).
# Every job runs even when one before it failed; the script fails if any did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=()
if [ -n "${KESTRO_BUILD_JOBS:-}" ]; then jobs=(-j "$KESTRO_BUILD_JOBS"); fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The sanitizer jobs build with less optimisation and lighter debug
# information than the main job: they compile in about half the time, and
# their reports still name functions and lines.
sanitizer_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG -Wno-error=maybe-uninitialized"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON "${launcher[@]}" "$@" >/dev/null
}

# The keychain tests need a Secret Service: the suites run inside a private
# session bus with an unlocked keyring of its own.
job_main() {
  configure "$build"
  cmake --build "$build" "${jobs[@]}"
  bash scripts/with-secret-service.sh ctest --test-dir "$build" --output-on-failure -j2
}

job_asan() {
  local dir=${build}-asan
  configure "$dir" -DKESTRO_SANITIZE_ADDRESS=ON -DKESTRO_BUILD_BENCHMARKS=OFF "${sanitizer_flags[@]}"
  cmake --build "$dir" "${jobs[@]}"
  ASAN_OPTIONS="detect_leaks=1 detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
    bash scripts/with-secret-service.sh ctest --test-dir "$dir" --output-on-failure -j2
}

job_tsan() {
  local dir=${build}-tsan
  configure "$dir" -DKESTRO_SANITIZE_THREAD=ON -DKESTRO_BUILD_BENCHMARKS=OFF "${sanitizer_flags[@]}"
  cmake --build "$dir" "${jobs[@]}" --target concurrency_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    bash scripts/with-secret-service.sh ctest --test-dir "$dir" --output-on-failure -L concurrency
}

job_fuzz() {
  FUZZ_BUILD_DIR=${build}-fuzz bash scripts/fuzz.sh "${KESTRO_FUZZ_SECONDS:-10}"
}

job_format() {
  bash scripts/check-format.sh
}

failed=()
summary=()
for job in format main asan tsan fuzz; do
  skip=KESTRO_SKIP_${job^^}
  if [ "${!skip:-0}" = 1 ]; then
    summary+=("$(printf '%-6s skipped' "$job")")
    continue
  fi
  echo "=== job $job"
  start=$SECONDS
  status=0
  # In the background, so that errexit holds inside the job (it does not in
  # the left side of "||").
  "job_$job" &
  wait $! || status=$?
  took=$((SECONDS - start))
  if ((status == 0)); then
    summary+=("$(printf '%-6s passed in %dm%02ds' "$job" $((took / 60)) $((took % 60)))")
  else
    summary+=("$(printf '%-6s FAILED in %dm%02ds' "$job" $((took / 60)) $((took % 60)))")
    failed+=("$job")
  fi
  echo "=== job $job: ${summary[-1]#* }"
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "failed jobs: ${failed[*]}" >&2
  exit 1
fi
