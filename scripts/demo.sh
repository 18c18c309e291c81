#!/usr/bin/env bash
# One-command demo: installs what is missing, builds partdet and its tools in
# build/, draws a small synthetic data set (houses on cluttered, textured
# backgrounds), trains a model with `partdet 0`, detects with `partdet 1`,
# scores the detections and draws pictures of some of them and of the model.
# Everything the run writes goes into demo-run/ (replaced on every run).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
start=$(date +%s)
stamp() { echo "[demo $(( $(date +%s) - start ))s] $*"; }

stamp "installing dependencies (when missing)"
bash scripts/install-deps.sh

stamp "building partdet and its tools in build/"
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# A first build takes a few minutes: its progress is echoed every tenth of
# the way, the full output goes to build/demo-build.log.
set +o pipefail
cmake --build build -j"$jobs" --target partdet partdet-tools 2>&1 | tee build/demo-build.log |
  awk -v start="$start" '
    match($0, /^\[ *[0-9]+%\]/) {
      p = substr($0, RSTART + 1, RLENGTH - 3) + 0
      if (p >= next_p) { printf "[demo %ds]   build %d%%\n", systime() - start, p; fflush(); next_p = int(p / 10) * 10 + 10 }
    }'
status=${PIPESTATUS[0]}
set -o pipefail
if [ "$status" -ne 0 ]; then
  tail -n 40 build/demo-build.log >&2
  echo "demo: build failed (full log: build/demo-build.log)" >&2
  exit 1
fi
bin="$root/build"
tools="$root/build/tools"

run="$root/demo-run"
rm -rf "$run"
mkdir -p "$run/PosSet" "$run/DetModel"
cd "$run"

stamp "drawing the synthetic data set into demo-run/data"
"$tools/partdet-makedemo" data --config Config.txt

t0=$(date +%s)
stamp "training (partdet 0; console in demo-run/train.log)"
# The console goes to train.log; the end of each CCCP iteration is echoed.
if ! "$bin/partdet" 0 2>&1 | tee train.log | awk -v RS='[\r\n]+' '
    /^Iter:/ { iter = $2 }
    /^Time - All/ && iter != "" { printf "  CCCP iteration %s: %s s\n", iter, $5; fflush(); iter = "" }'; then
  tail -c 2000 train.log | tr '\r' '\n' | tail -n 20 >&2
  echo "demo: training failed (see demo-run/train.log)" >&2
  exit 1
fi
t1=$(date +%s)
[ -s house_model.txt ] || { echo "demo: training wrote no model file" >&2; exit 1; }

stamp "detecting on the test pictures (partdet 1; console in demo-run/detect.log)"
if ! "$bin/partdet" 1 >detect.log 2>&1; then
  tail -c 2000 detect.log | tr '\r' '\n' | tail -n 20 >&2
  echo "demo: detection failed (see demo-run/detect.log)" >&2
  exit 1
fi
t2=$(date +%s)
[ -f comp3_det_test_house.txt ] || { echo "demo: detection wrote no results file" >&2; exit 1; }

stamp "scoring"
"$tools/partdet-eval" data data/test.txt house comp3_det_test_house.txt \
  --plot pr.png --csv pr.csv --model house_model.txt | tee eval.txt

# Boxes are drawn above the threshold the trained model stores (the lowest
# score of a training positive), which hides the weak overlapping ones.
shown_threshold="$(awk 'NR == 1 { print $7 }' house_model.txt)"
"$tools/partdet-show" detections data data/test.txt comp3_det_test_house.txt detections \
  --limit 12 --min-score "$shown_threshold" >/dev/null
"$tools/partdet-show" model house_model.txt model.png >/dev/null

ap="$(awk '$1 == "AP11" { print $2 }' eval.txt)"
aparea="$(awk '$1 == "AParea" { print $2 }' eval.txt)"
echo
echo "demo finished in $(( $(date +%s) - start )) s (training $(( t1 - t0 )) s, detection $(( t2 - t1 )) s)"
echo "  average precision: AP11 $ap, AParea $aparea"
echo "  model:             demo-run/house_model.txt, picture demo-run/model.png"
echo "  detections:        demo-run/comp3_det_test_house.txt, pictures in demo-run/detections/"
echo "  precision/recall:  demo-run/pr.png, demo-run/pr.csv"
