#!/usr/bin/env bash
# Sets up the machine (Debian packages, CImg header), builds partdet in
# build/, runs the whole test suite with ctest and the Python module's tests
# with pytest, runs the C++ suite again under the
# sanitizers in build-san/ (with the fuzz corpus replays), then the
# end-to-end checks on the UIUC car photographs when they are present: one
# machine, then a Slurm cluster of one machine.
# Environment: JOBS (default: the number of cores) for builds and ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
cd build
ctest --output-on-failure -j"$jobs"
cd ..
# The Python module's tests (tests/python), with Debian's interpreter the
# module is built for; they skip with a message when it was not built.
if /usr/bin/python3 -c "import pytest, numpy" 2>/dev/null; then
    PARTDET_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs tests/python
else
    echo "test: the Python tests are skipped: /usr/bin/python3 has no pytest or numpy (python3-pytest, python3-numpy)"
fi
# The same suite and the fuzz corpus replays under ASan + UBSan, built in
# build-san/ (prints "skipped" when no compiler here has the sanitizers).
JOBS="$jobs" bash scripts/test-sanitize.sh build-san
# End-to-end check on real photographs: train on the UIUC car set, detect
# over its 170 test pictures and require AP >= 0.90 (skips when the data
# set is not next to the project).
bash scripts/check-uiuc.sh "$PWD/../shared/data/uiuc-cars" "$PWD/build/check-uiuc"
# Sharded detection and a training run through a real Slurm on this machine:
# installs and starts its own munged, slurmctld and slurmd on 127.0.0.1 and
# stops them again (skips when they cannot start or the data set is absent).
bash scripts/check-slurm.sh "$PWD/build/check-uiuc"
