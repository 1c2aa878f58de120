#!/usr/bin/env bash
# Builds the libFuzzer targets (in the tree of preset "asan": clang, AddressSanitizer + UBSan)
# and runs them, starting from the checked-in corpora in tests/fuzz/corpus/<target>.
# Exits non-zero on a crash, a sanitizer report, a leak or a timeout; findings land in
# build/fuzz/artifacts.
#
#   scripts/fuzz.sh                 every target for FUZZ_SECONDS (default 60, 20 for the others)
#                                   on a copy of its corpus: the short bounded run CI does
#   scripts/fuzz.sh --long N [T..]  each target (or the targets T named) for N executions; the
#                                   corpus grows in build/fuzz/corpus/<target>; at the end the
#                                   inputs that add coverage are merged into
#                                   tests/fuzz/corpus/<target> (libFuzzer -merge=1)
#   JOBS (default 2) for the build; FUZZ_WORKERS (default 1): processes per target in --long
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

TARGETS=(parse_data_fuzzer broker_message_fuzzer configuration_fuzzer sparkplug_payload_fuzzer properties_fuzzer)
corpus_of() { # target -> corpus folder name
  case "$1" in
    parse_data_fuzzer) echo parse_data ;;
    broker_message_fuzzer) echo broker_message ;;
    configuration_fuzzer) echo configuration ;;
    sparkplug_payload_fuzzer) echo sparkplug_payload ;;
    properties_fuzzer) echo properties ;;
  esac
}

long=""
if [ "${1:-}" = "--long" ]; then
  long=${2:?"--long needs a number of executions"}
  shift 2
  if [ $# -gt 0 ]; then TARGETS=("$@"); fi
fi

cmake --preset asan >/dev/null
cmake --build --preset asan -j "${JOBS:-2}" --target "${TARGETS[@]}"
# build/fuzz holds what the runs produce (artifacts, grown corpora, worker logs), not a build
mkdir -p build/fuzz/artifacts

# Smaller quarantine than the default 256 MB: one input frees little, and cycling through 256 MB of
# fresh pages made page faults a large part of each execution.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=32
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run() { # target corpus-dir [libFuzzer options...]
  local target=$1 dir=$2
  shift 2
  local dict=()
  if [ -f "tests/fuzz/$(corpus_of "$target").dict" ]; then
    dict=(-dict="tests/fuzz/$(corpus_of "$target").dict")
  fi
  "build/asan/tests/fuzz/$target" "$dir" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$ROOT/build/fuzz/artifacts/$target-" "${dict[@]}" "$@"
}

for target in "${TARGETS[@]}"; do
  seeds="tests/fuzz/corpus/$(corpus_of "$target")"
  printf '\n=== %s ===\n' "$target"
  if [ -z "$long" ]; then
    # On a copy, so that the checked-in seeds stay as they are.
    work=$(mktemp -d)
    cp "$seeds"/* "$work/"
    if [ "$target" = parse_data_fuzzer ]; then
      seconds=${FUZZ_SECONDS:-60}
    else
      seconds=${FUZZ_SECONDS:-20}
    fi
    run "$target" "$work" -max_total_time="$seconds"
    rm -rf "$work"
  else
    grown="build/fuzz/corpus/$(corpus_of "$target")"
    mkdir -p "$grown"
    workers=${FUZZ_WORKERS:-1}
    if [ "$workers" -le 1 ]; then
      # One process: nobody else adds to the corpus, so it is never read again from disk.
      run "$target" "$grown" "$seeds" -runs="$long" -reload=0
    else
      # Several processes on one grown corpus, each taking up what the others found
      # (-reload=1), sharing the executions; their output goes to build/fuzz/<target>-<n>.log.
      rm -f "build/fuzz/$target"-[0-9]*.log # an earlier run's, so the counts below are this run's
      wpids=()
      for w in $(seq 1 "$workers"); do
        run "$target" "$grown" "$seeds" -runs=$(((long + workers - 1) / workers)) -reload=1 \
          > "build/fuzz/$target-$w.log" 2>&1 &
        wpids+=($!)
      done
      failed=0
      for p in "${wpids[@]}"; do wait "$p" || failed=1; done
      grep -h "stat::number_of_executed_units" "build/fuzz/$target"-[0-9]*.log || true
      if [ "$failed" = 1 ]; then
        echo "$target: a worker stopped with a finding, see build/fuzz/$target-<n>.log" >&2
        exit 1
      fi
    fi
    # Back into the repository: only the inputs that add coverage to what is there already.
    run "$target" -merge=1 "$seeds" "$grown" >/dev/null 2>&1
    echo "$target: $(ls "$seeds" | wc -l) inputs kept in $seeds"
  fi
done
echo "fuzzing finished without findings"
