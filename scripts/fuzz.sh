#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, AddressSanitizer + UBSan) and runs the
# MQTT packet parser fuzzer for a bounded time, starting from the checked-in seed corpus.
# Exits non-zero on a crash, a sanitizer report, a leak or a timeout.
#   FUZZ_SECONDS (default 60), JOBS (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-2}" --target parse_data_fuzzer

# Run on a copy, so that the checked-in seeds stay small; findings land in build/fuzz/artifacts.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fuzz/corpus/parse_data/* "$work/"
mkdir -p build/fuzz/artifacts

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build/fuzz/tests/fuzz/parse_data_fuzzer "$work" \
    -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$PWD/build/fuzz/artifacts/"
echo "fuzzing finished without findings"
