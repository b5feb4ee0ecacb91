#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
# Then builds the concurrency tests with the thread sanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON >/dev/null
cmake --build "$build"

# The keychain tests need a Secret Service: run the suite inside a private
# session bus with an unlocked keyring of its own.
bash scripts/with-secret-service.sh ctest --test-dir "$build" --output-on-failure -j2

if [ "${KESTRO_SKIP_TSAN:-0}" != 1 ]; then
  tsan=${build}-tsan
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON \
    -DKESTRO_SANITIZE_THREAD=ON -DKESTRO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$tsan" --target concurrency_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    bash scripts/with-secret-service.sh ctest --test-dir "$tsan" --output-on-failure -L concurrency
fi
