#!/usr/bin/env bash
# Sanitizer job: builds partdet, its tests and the fuzz harnesses in
# build-san/ with AddressSanitizer and UndefinedBehaviorSanitizer (any report
# is fatal), runs the whole test suite there and replays every fuzz harness
# over its committed corpus (tests/fuzz/corpus/). Uses clang with libFuzzer
# when present, else g++ with the harnesses' replay driver. Prints a clear
# "skipped" line and exits 0 when no compiler here can build with the
# sanitizers.
#
# usage: scripts/test-sanitize.sh [BUILD_DIR]   (default build-san)
# Environment: JOBS (default: the number of cores) for the build and ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-san}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

# A compiler that links a sanitized program.
probe() {
    local cxx="$1" tmp
    command -v "$cxx" >/dev/null 2>&1 || return 1
    tmp="$(mktemp -d)"
    printf 'int main() { return 0; }\n' > "$tmp/p.cpp"
    if "$cxx" -fsanitize=address,undefined "$tmp/p.cpp" -o "$tmp/p" >/dev/null 2>&1 && "$tmp/p"; then
        rm -rf "$tmp"
        return 0
    fi
    rm -rf "$tmp"
    return 1
}

cc=""
cxx=""
if probe clang++; then
    cc=clang
    cxx=clang++
elif probe g++; then
    cc=gcc
    cxx=g++
else
    echo "test-sanitize: skipped, no compiler here builds with -fsanitize=address,undefined"
    echo "test-sanitize: (scripts/install-deps.sh installs clang and its sanitizer runtimes)"
    exit 0
fi
echo "test-sanitize: building in $dir with $cxx"
# A tree configured with another compiler is started afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -Eq "^CMAKE_CXX_COMPILER:[A-Z]+=(.*/)?${cxx//+/\\+}\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
fi
CC="$cc" CXX="$cxx" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARTDET_SANITIZE=ON \
    -DPARTDET_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
# Leaks are reported too; halt_on_error makes every report fail its test.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cd "$dir"
ctest --output-on-failure -j"$jobs"
echo "test-sanitize: ok (test suite and fuzz corpus replays under ASan + UBSan)"
