#!/usr/bin/env bash
# End-to-end check on the UIUC car photographs: trains a car model with
# `partdet 0`, detects over the 170 test pictures with `partdet 1` and scores
# the results with VOC 11-point average precision at IoU 0.5.
#
# usage: scripts/check-uiuc.sh [--quick] [DATA_DIR [WORK_DIR]]
#   DATA_DIR  the car set in the tool's dataset layout
#             (default: ../shared/data/uiuc-cars beside the project)
#   WORK_DIR  working folder for Config.txt and every output (default: a
#             fresh temporary folder, kept so its logs can be read)
#   --quick   two CCCP iterations with one mining pass each (about half
#             the training time; the AP target still applies)
# Environment: PARTDET (default build/partdet), PARTDET_EVAL (default
# build/tools/partdet-eval; an inline scorer is used when it is missing),
# AP_TARGET (default 0.90).
#
# Prints the AP, the training and detection wall times, their peak memory
# and the core count. Exit status 0 when the AP reaches the target, 1 when
# it does not or a step fails; 0 with a "skipped" line when the data set is
# absent.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
args=()
for a in "$@"; do
    case "$a" in
        --quick) quick=1 ;;
        -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
        *) args+=("$a") ;;
    esac
done
data="${args[0]:-$root/../shared/data/uiuc-cars}"
work="${args[1]:-}"
bin="${PARTDET:-$root/build/partdet}"
evaltool="${PARTDET_EVAL:-$root/build/tools/partdet-eval}"
target="${AP_TARGET:-0.90}"

if [ ! -f "$data/train.txt" ] || [ ! -f "$data/test.txt" ]; then
    echo "check-uiuc: skipped, no data set at $data"
    exit 0
fi
if [ ! -x "$bin" ]; then
    echo "check-uiuc: no partdet binary at $bin (build first or set PARTDET)" >&2
    exit 1
fi
data="$(cd "$data" && pwd)"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ -x "$evaltool" ]; then evaltool="$(cd "$(dirname "$evaltool")" && pwd)/$(basename "$evaltool")"; fi
if [ -z "$work" ]; then work="$(mktemp -d "${TMPDIR:-/tmp}/partdet-uiuc.XXXXXX")"; fi
mkdir -p "$work"
work="$(cd "$work" && pwd)"
cd "$work"
rm -rf PosSet DetModel
mkdir -p PosSet DetModel

# Configuration. Config.txt holds only key/value pairs, so the reasons live
# here:
# - BinSize_HoG 8, Dim_HoG 32, Dim_Shape 4: the detector's fixed feature
#   layout (32 planes per 8-pixel cell, four deformation terms per part).
# - MaxV 1: every car is a 100 x 40 side view, so one aspect ratio; the
#   mirrored second component of the view covers cars facing either way.
# - MaxL 2: a root plus one level of 3 x 3 parts at twice its resolution.
# - MaxDetectSize 3900, MinDetectSize 1000: the root is sized from the box
#   area, clamped to these bounds. The boxes fill their 100 x 40 pictures;
#   the unclamped area 4000 would give a 13 x 5 cell root of 4160 pixels,
#   larger than every box, and the overlap search then accepts no positive.
#   3900 gives a 12 x 5 root (96 x 40 pixels). Detection drops boxes under
#   MinDetectSize / 2 = 500 square pixels, far below any car.
# - Interval_Train 5, Interval_Test 5: five levels per octave; the cars of
#   the test pictures are near the training scale, finer steps add time only.
# - CellNumber_LowBound 5: pyramids stop when the shorter side holds about 5
#   cells, the root's height; the 40-pixel training pictures then get one
#   root level, the test pictures (73 to 199 pixels high) their full range.
# - SVM_C 0.01: with some 10000 features of magnitude 0.1 to 0.3 per
#   placement, a margin violation of 1 weighs like a weight norm of about 10.
# - Bias_Node 10, Bias_Neg 10: large constant features let the root bias and
#   the background bias move with little regularisation.
# - SMO_epsilon 0.01, Max_KKT_Iter 1000: the objective (order 10 to 100) is
#   checked every 1000 steps; a change below 0.01 ends a solver run.
# - MaxPerInstCnt 500: a batch of at least 500 mined placements per solver
#   run (a 100 x 40 negative yields at most a few dozen placements).
# - MaxViewInstCnt 6000: 1100 positives (550 cars and their mirror images)
#   plus up to some 4900 hard negatives per view; the kernel takes
#   6000^2 doubles (275 MB of address space, touched only as slots fill).
# - Max_CCCP_Iter 3, Max_SMO_Iter 2: three relabellings; the first iteration
#   makes 4 mining passes, the later ones 2.
# - NegPicCnt_Start 500, NegPicCnt_Ratio 1: all 500 negative pictures in
#   every pass (they are small).
# - Overlap_Root 0.7: a root placement stands for a car when its box covers
#   the car with IoU of at least 0.7.
# - Overlap_NMS 0.5: a detection is dropped when more than half of its own
#   area lies inside a better-scoring kept one.
cccp=3
passes=2
if [ "$quick" = 1 ]; then cccp=2; passes=1; fi
cat > Config.txt <<EOF
strDataPathName $data
strClassName car
strModelFileName Model_Car.txt
strTrainSetFileName $data/train.txt
strTestSetFileName $data/test.txt
Interval_Train 5
Interval_Test 5
CellNumber_LowBound 5
BinSize_HoG 8
Dim_HoG 32
Dim_Shape 4
MaxV 1
MaxL 2
MaxR 1
MaxDetectSize 3900
MinDetectSize 1000
SVM_C 0.01
SMO_epsilon 0.01
Bias_Node 10
Bias_Neg 10
MaxPerInstCnt 500
MaxViewInstCnt 6000
Max_CCCP_Iter $cccp
Max_SMO_Iter $passes
Max_KKT_Iter 1000
NegPicCnt_Start 500
NegPicCnt_Ratio 1
Overlap_Root 0.7
Overlap_NMS 0.5
EOF

# Runs one mode, keeping its console output; prints "seconds peakMB".
run_mode() {
    local mode="$1" out="$2" t0 t1 peak="?"
    t0=$(date +%s.%N)
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -v -o "$out.time" "$bin" "$mode" > "$out" 2> "$out.err" || return 1
        peak=$(awk -F: '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$out.time")
    else
        "$bin" "$mode" > "$out" 2> "$out.err" || return 1
    fi
    t1=$(date +%s.%N)
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') $peak"
}

echo "check-uiuc: working in $work"
if ! train=$(run_mode 0 train.log); then
    echo "check-uiuc: training failed (see $work/train.log.err)" >&2
    exit 1
fi
if ! detect=$(run_mode 1 detect.log); then
    echo "check-uiuc: detection failed (see $work/detect.log.err)" >&2
    exit 1
fi
results=comp3_det_test_car.txt

if [ -x "$evaltool" ]; then
    ap=$("$evaltool" "$data" "$data/test.txt" car "$results" | awk '$1 == "AP11" {print $2}')
else
    # Inline scorer: VOC 11-point AP at IoU 0.5, boxes 1-based inclusive,
    # one hit per object, objects with the exclude flag neither count nor
    # penalise.
    ap=$(python3 - "$data" "$results" <<'PY'
import sys, os
data, results = sys.argv[1], sys.argv[2]
ids = open(os.path.join(data, "test.txt")).read().split()[1:]
gt = {}
npos = 0
for i in ids:
    lines = open(os.path.join(data, "Annotations", i + ".txt")).read().splitlines()
    n = int(lines[2].split()[0])
    rest = "\n".join(lines[3:]).split("\n")
    objs = []
    k = 0
    for _ in range(n):
        while not rest[k].startswith("#"):
            k += 1
        tok = " ".join(rest[k + 1:]).split()
        cls, excl, cnt = tok[0].lower(), int(tok[3]), int(tok[4])
        pts = list(map(int, tok[5:5 + 2 * cnt]))
        xs, ys = pts[0::2], pts[1::2]
        k += 1
        if cls == "car":
            objs.append([min(xs), min(ys), max(xs), max(ys), excl, False])
            npos += 0 if excl else 1
    gt[i] = objs
dets = []
for line in open(results):
    f = line.split()
    if len(f) == 6:
        dets.append((float(f[1]), f[0], list(map(float, f[2:]))))
dets.sort(key=lambda d: -d[0])
tp, fp = [], []
for s, i, b in dets:
    best, bo = 0.0, None
    for o in gt.get(i, []):
        iw = min(b[2], o[2]) - max(b[0], o[0]) + 1
        ih = min(b[3], o[3]) - max(b[1], o[1]) + 1
        if iw > 0 and ih > 0:
            inter = iw * ih
            u = (b[2] - b[0] + 1) * (b[3] - b[1] + 1) + (o[2] - o[0] + 1) * (o[3] - o[1] + 1) - inter
            if inter / u > best:
                best, bo = inter / u, o
    if best >= 0.5 and bo[4]:
        continue
    if best >= 0.5 and not bo[5]:
        bo[5] = True
        tp.append(1); fp.append(0)
    else:
        tp.append(0); fp.append(1)
rec, prec, ctp, cfp = [], [], 0, 0
for a, b in zip(tp, fp):
    ctp += a; cfp += b
    rec.append(ctp / max(npos, 1)); prec.append(ctp / (ctp + cfp))
ap = 0.0
for t in [x / 10 for x in range(11)]:
    p = [pp for rr, pp in zip(rec, prec) if rr >= t]
    ap += (max(p) if p else 0.0) / 11
print("%.4f" % ap)
PY
)
fi

read -r train_s train_mb <<< "$train"
read -r detect_s detect_mb <<< "$detect"
cores=$(nproc 2>/dev/null || echo "?")
mode="full"
if [ "$quick" = 1 ]; then mode="quick"; fi
echo "check-uiuc ($mode): AP11 $ap (target $target)"
echo "check-uiuc: training ${train_s}s, peak ${train_mb} MB; detection ${detect_s}s, peak ${detect_mb} MB; ${cores} cores"
if awk -v a="$ap" -v t="$target" 'BEGIN {exit !(a + 0 >= t + 0)}'; then
    exit 0
fi
echo "check-uiuc: AP below target" >&2
exit 1
