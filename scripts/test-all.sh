#!/usr/bin/env bash
# Installs, builds and runs every test: unit tests (plain, AddressSanitizer+UBSan, ThreadSanitizer),
# end-to-end tests against real brokers and clients, and a bounded fuzzing run.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# ccache hits across clones in different folders
export CCACHE_BASEDIR="$ROOT"
# builds carry debug information, whose working directory would otherwise keep each clone apart
export CCACHE_NOHASHDIR=true
JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3
status=0

./scripts/install-deps.sh

step() { printf '\n=== %s ===\n' "$*"; }

build() { # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
}

unit() { # preset
  (cd "build/$1" && ctest --output-on-failure -j "$JOBS" --timeout 300) || status=1
}

e2e() { # preset [pytest args]
  local preset=$1
  shift
  if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
    MQTT_BUILD_DIR="$ROOT/build/$preset" $PY -m pytest -q -p no:cacheprovider "$@" tests/e2e \
      || status=1
  fi
}

step "dev build"
build dev
step "dev unit tests"
unit dev
step "dev end-to-end tests"
e2e dev
step "soak, 60 s (dev build; checks nothing crashed or errored, every publish acked once)"
./bench/soak.sh --ci || status=1
step "chaos soak, 2 minutes (dev build; a fault every 20 s; nothing acknowledged lost, memory and descriptors flat)"
./bench/chaos.sh --ci || status=1

step "address+undefined sanitizer build"
build asan
step "asan unit tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 unit asan
if [ "${MQTT_E2E_ASAN:-1}" = 1 ]; then
  step "asan end-to-end tests"
  # the slow fault tests (marked "slow") run in the dev build only
  ASAN_OPTIONS=detect_leaks=1 e2e asan -m "not slow"
fi

step "thread sanitizer build"
build tsan
step "tsan unit tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" unit tsan

if [ -x scripts/fuzz.sh ]; then
  step "fuzzing (bounded)"
  ./scripts/fuzz.sh || status=1
fi

if [ $status -ne 0 ]; then
  echo "SOME TESTS FAILED"
fi
exit $status
