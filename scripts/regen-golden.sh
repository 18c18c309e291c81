#!/usr/bin/env bash
# Rewrites the expected files of the training identity pin
# (tests/data/golden/expected) from a 1-thread run of the tiny training, then
# runs the pin with 1 and 4 threads against them. Regenerate only when a
# change is meant to alter trained models or their texts, and say so in the
# commit; a speed-up must leave every expected file unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"${JOBS:-6}" --target partdet test_golden
PARTDET_REGEN_GOLDEN=1 build/tests/test_golden --gtest_filter='Threads/TinyTraining.*'
build/tests/test_golden
git status --short tests/data/golden/expected
