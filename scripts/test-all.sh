#!/usr/bin/env bash
# Installs, builds and runs every test: unit tests (plain, AddressSanitizer+UBSan, ThreadSanitizer),
# end-to-end tests against real brokers and clients, and a bounded fuzzing run (its targets are
# built in the AddressSanitizer tree).
# Exits non-zero when anything fails. Prints how long each step took.
#
#   scripts/test-all.sh         what CI runs: the sanitizer builds compile in the background
#                               while the end-to-end tests before them run (those mostly wait on
#                               sockets), the end-to-end tests run in several processes at once
#                               (pytest-xdist, E2E_WORKERS, default 4; 3 under ASan), and under
#                               ASan only the end-to-end tests marked "asan" (the ones through
#                               parsers, buffers and object lifetimes; see tests/e2e/conftest.py),
#                               under TSan only the unit tests of code that runs on several threads
#   scripts/test-all.sh --full  one step after the other, one test at a time, every end-to-end
#                               test that is not "slow" under ASan too, every unit test under TSan
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
FULL=0
if [ "${1:-}" = "--full" ]; then
  FULL=1
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--full]" >&2
  exit 2
fi
# ccache hits across clones in different folders
export CCACHE_BASEDIR="$ROOT"
# builds carry debug information, whose working directory would otherwise keep each clone apart
export CCACHE_NOHASHDIR=true
JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3
status=0

./scripts/install-deps.sh

# Each step's wall time, printed as a table at the end (also when a step fails).
STEPS=()
step_name=""
step_start=0
end_step() {
  if [ -n "$step_name" ]; then
    STEPS+=("$(printf '%6ds  %s' $((SECONDS - step_start)) "$step_name")")
    step_name=""
  fi
}
step() {
  end_step
  step_name="$*"
  step_start=$SECONDS
  printf '\n=== %s ===\n' "$*"
}
timings() {
  end_step
  printf '\n=== time per step ===\n'
  printf '%s\n' "${STEPS[@]}"
  printf '%6ds  total\n' "$SECONDS"
}
trap timings EXIT

# A build started ahead in the background (its output in build/<preset>.log) is waited for
# by build(); otherwise build() runs it then. Builds started ahead run one after the other (a
# lock), so that at most one compiles beside the tests.
declare -A AHEAD=()
build_ahead() { # preset [targets...]
  [ "$FULL" = 1 ] && return 0
  local preset=$1
  shift
  mkdir -p build
  (flock 9 && cmake --preset "$preset" >/dev/null &&
     cmake --build --preset "$preset" -j "$JOBS" ${1:+--target "$@"}) \
    9>build/.ahead.lock >"build/$preset.log" 2>&1 &
  AHEAD[$preset]=$!
}
build() { # preset [targets...]
  if [ -n "${AHEAD[$1]:-}" ]; then
    local pid=${AHEAD[$1]}
    unset "AHEAD[$1]"
    if wait "$pid"; then
      tail -n 1 "build/$1.log"
      return 0
    fi
    cat "build/$1.log"
    return 1
  fi
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS" ${1:+--target "$@"}
}

unit() { # preset [ctest args]
  local preset=$1
  shift
  (cd "build/$preset" && ctest --output-on-failure -j "$JOBS" --timeout 300 "$@") || status=1
}

e2e() { # preset workers [pytest args]
  local preset=$1 workers=$2
  shift 2
  # every test takes its own ports, files and processes, so tests can run side by side
  if [ "$FULL" = 0 ] && [ "$workers" -gt 1 ]; then
    set -- -n "$workers" "$@"
  fi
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
build_ahead asan
e2e dev "${E2E_WORKERS:-4}"
step "soak, 60 s (dev build; checks nothing crashed or errored, every publish acked once)"
./bench/soak.sh --ci || status=1
step "chaos soak, 2 minutes (dev build; a fault every 20 s; nothing acknowledged lost, memory and descriptors flat)"
./bench/chaos.sh --ci || status=1

step "address+undefined sanitizer build"
build asan
step "asan unit tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 unit asan
build_ahead tsan threaded_unit_tests
if [ "${MQTT_E2E_ASAN:-1}" = 1 ]; then
  step "asan end-to-end tests"
  # the slow fault tests (marked "slow") run in the dev build only
  if [ "$FULL" = 1 ]; then
    ASAN_OPTIONS=detect_leaks=1 e2e asan 1 -m "not slow"
  else
    ASAN_OPTIONS=detect_leaks=1 e2e asan "${E2E_ASAN_WORKERS:-3}" -m "asan and not slow"
  fi
fi

# ThreadSanitizer finds races only in code that runs on more than one thread: CI builds and runs
# the unit tests of those areas (label "threaded", tests/unit/CMakeLists.txt), --full all of them.
if [ "$FULL" = 1 ]; then
  step "thread sanitizer build (unit tests)"
  build tsan unit_tests
  step "tsan unit tests"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" unit tsan
else
  step "thread sanitizer build (unit tests of threaded code)"
  build tsan threaded_unit_tests
  step "tsan unit tests (threaded code)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" unit tsan -L threaded
fi

if [ -x scripts/fuzz.sh ]; then
  # the fuzz targets were built with the asan tree
  step "fuzzing (bounded)"
  ./scripts/fuzz.sh || status=1
fi

if [ $status -ne 0 ]; then
  echo "SOME TESTS FAILED"
fi
exit $status
