#!/usr/bin/env bash
# Fuzzes the parsers for longer than the CI replay does: builds the libFuzzer
# harnesses of tests/fuzz with clang, ASan and UBSan, every library
# instrumented for coverage, in build-fuzz/, then runs each harness for
# SECONDS (default 60) starting from its committed corpus.
#
# usage: scripts/fuzz.sh [SECONDS [HARNESS ...]]
#   HARNESS   model, picture, annotation, config, cascade, placements, boxmap, voc or coco
#             (default: all seven)
# Environment: JOBS (default: the number of cores) for the build; FORKS
# (default 1) parallel fuzzing processes per harness.
#
# New inputs go to build-fuzz/corpus/<harness>/ (the committed corpus is
# read, never written); inputs that crash, leak or allocate more than 2 GB
# are written as build-fuzz/findings/<harness>/crash-* (or leak-*, oom-*).
# To keep an input as a regression case, copy it into
# tests/fuzz/corpus/<harness>/ with a name that says what it holds, and the
# CI replay will run it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
harnesses=("$@")
if [ "${#harnesses[@]}" -eq 0 ]; then harnesses=(model picture annotation config cascade placements boxmap voc coco); fi
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
forks="${FORKS:-1}"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is needed (scripts/install-deps.sh installs it)" >&2
    exit 1
fi
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARTDET_SANITIZE=ON \
    -DPARTDET_FUZZ_COVERAGE=ON -DPARTDET_BUILD_BENCH=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PARTDET_THREADS=1
status=0
for h in "${harnesses[@]}"; do
    mkdir -p "$dir/corpus/$h" "$dir/findings/$h"
    echo "fuzz: $h for ${seconds}s"
    if ! "$dir/tests/fuzz/fuzz_$h" -max_total_time="$seconds" -fork="$forks" -rss_limit_mb=2048 \
        -malloc_limit_mb=2048 -artifact_prefix="$dir/findings/$h/" \
        "$dir/corpus/$h" "tests/fuzz/corpus/$h" 2> "$dir/findings/$h/log.txt"; then
        echo "fuzz: $h found a failing input; see $dir/findings/$h/ (log.txt and the crash-*, leak-* or oom-* file)"
        status=1
    fi
    grep -E "^#[0-9]+: cov" "$dir/findings/$h/log.txt" | tail -n 1 | sed "s/^/fuzz: $h: /" || true
done
exit $status
