#!/usr/bin/env bash
# One run of the speed figures, each fast path against its plain path, as
# ratios:
#   - the filter-response kernel (one thread): GFLOP/s, share of the core's
#     measured double peak (fused multiply-add chains), ratio to the plain
#     loop of the same sums, and that ratio on a map with a zero frame (whose
#     zero terms the fast path leaves out);
#   - HOG feature map of a 500 x 375 picture against its plain reference, and
#     the whole pyramid (interval 10, extra octave), in fresh memory and in
#     buffers kept from the previous picture;
#   - one picture's scan (detectInImage, interval 10) at 1, 2, 4 and 8
#     threads: speed-up and parallel efficiency against one thread;
#   - test-set detection (partdet 1, whole runs) on real photographs at 1,
#     2, 4 and 8 threads: speed-up, efficiency T1 / (n * Tn), peak memory,
#     and whether every thread count writes the same results bytes;
#   - one SMO run on a store of VOC size (6000 slots), one thread against
#     PARTDET_THREADS threads, and the dual objective against its plain loop
#     (a store summed on one thread, and one large enough for the threads),
#     and the blocked running sum of its additions against the plain loop;
#   - one whole UIUC training and detection (scripts/check-uiuc.sh) when the
#     photographs are there; with PARTDET_BASELINE=<another partdet binary>
#     (for example a build of an earlier commit) the same run with it, the
#     ratio, and whether models and results files are the same bytes;
#   - with PARTDET_TRAIN_CONFIG=<Config.txt> (absolute paths inside, for
#     example a VOC class on a subset of its list), one `partdet 0` of that
#     configuration, and with PARTDET_BASELINE the same training with the
#     other binary: the ratio, and whether every model (DetModel/CCCP-*.txt
#     and the final one), the example lists and the training log (times
#     masked) are the same bytes; the same training with the dense scan
#     (PARTDET_SCAN=dense) and with bounds (PARTDET_SCAN=exact) against the
#     default scan, models, lists and log compared likewise;
#   - with RATIOS_VOC_MODEL=<model file>, RATIOS_VOC_DATA=<imported VOC
#     folder> and RATIOS_VOC_LIST=<picture list, count line first>: VOC
#     detection (partdet 1, Interval_Test 10) side by side on the same
#     pictures: PARTDET_BASELINE (when set), the dense scan, the default scan,
#     the exact scan with bounds and, with PARTDET_CASCADE=<cascade file>, the
#     cascade (partdet 1 --cascade FILE); on one thread (RATIOS_VOC_PICTURES
#     pictures, default 20) and on PARTDET_THREADS threads
#     (RATIOS_VOC_MANY pictures, default 64, with the efficiency
#     T1 / (n x Tn) against the one-thread run of the same scan); ratios to
#     the baseline and whether each results file is the dense scan's bytes
#     (the cascade is approximate: its file is only counted).
#
# Usage: bash bench/ratios.sh [BUILD_DIR]   (default build/)
# Environment: PARTDET_THREADS (threads of the multi-thread figures, default
# 6), PARTDET_BENCH_MODEL (model file for the scan figures, default a random
# 3-view model; for the test-set detection the detection pin's small model),
# PARTDET_BASELINE, PARTDET_TRAIN_CONFIG (see above), PARTDET_BENCH_CASCADE
# (a cascade file for PARTDET_BENCH_MODEL: the test-set detection again with
# `partdet 1 --cascade` on 1 and 8 threads), RATIOS_PICTURES (VOC
# pictures of the test-set detection, default 32), RATIOS_SKIP_TESTSET=1,
# RATIOS_SKIP_TRAINING=1 (no UIUC run), RATIOS_VOC_MODEL, RATIOS_VOC_DATA,
# RATIOS_VOC_LIST, RATIOS_VOC_PICTURES, RATIOS_VOC_MANY, PARTDET_CASCADE (see
# above).
# Timings depend on the machine's load: run it on an otherwise idle machine
# and read the figures with that in mind.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
threads="${PARTDET_THREADS:-6}"
bench="$build/bench"
for b in bench_detect_bench bench_features_bench bench_train_bench; do
    if [ ! -x "$bench/$b" ]; then
        echo "ratios: $bench/$b missing (build with Google Benchmark installed)" >&2
        exit 1
    fi
done

# csv rows of a benchmark run: name,iterations,real_time,cpu_time,unit,...
run() {
    local program="$1" filter="$2"
    shift 2
    "$bench/$program" --benchmark_filter="$filter" --benchmark_format=csv "$@" 2>/dev/null | grep '^"'
}
# real time (in the benchmark's unit) of the row whose name is $2
timeOf() { awk -F, -v n="\"$2\"" '$1 == n {print $3}' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "ratios: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), threads $threads"
echo

# BM_PeakFma: 2^22 rounds of 12 chains x 4 lanes x 2 flops per iteration.
peakTime=$(timeOf "$(PARTDET_THREADS=1 run bench_detect_bench 'BM_PeakFma')" "BM_PeakFma")
peak=$(awk -v t="${peakTime:-0}" 'BEGIN {if (t > 0) printf "%.1f", 4194304 * 96 / (t * 1e-3) * 1e-9}')
echo "core peak (fused multiply-add chains): ${peak:-?} GFLOP/s"
kernel=$(PARTDET_THREADS=1 run bench_detect_bench 'BM_FilterResponses')
for size in "6/6" "16/12"; do
    fast=$(timeOf "$kernel" "BM_FilterResponses/$size/0")
    plain=$(timeOf "$kernel" "BM_FilterResponses/$size/1")
    w=${size%/*}
    h=${size#*/}
    gflops=$(awk -v t="$fast" -v w="$w" -v h="$h" 'BEGIN {printf "%.1f", 2 * 160 * 160 * w * h * 32 / (t * 1e-3) * 1e-9}')
    share=$(awk -v g="$gflops" -v p="${peak:-0}" 'BEGIN {if (p > 0) printf "%.0f %%", 100 * g / p; else print "?"}')
    echo "filter responses ${w}x${h}, 160 x 160 positions: $fast ms, $gflops GFLOP/s ($share of peak), plain loop $plain ms: x$(ratio "$plain" "$fast")"
done
# The same 6 x 6 filter on a map with a zero frame, as HOG maps have: the
# fast path leaves out the terms on zero entries outside each plane's extent.
fast=$(timeOf "$kernel" "BM_FilterResponses/6/6/2")
plain=$(timeOf "$kernel" "BM_FilterResponses/6/6/3")
echo "filter responses 6x6 on a map with a zero frame (150 x 150 cells inside 208 x 208): $fast ms, plain loop $plain ms: x$(ratio "$plain" "$fast")"
echo

# (One filter per run: the CSV output refuses benchmarks with different
# counters in one run.)
features=$(PARTDET_THREADS=1 run bench_features_bench 'BM_FeatureMap')
fast=$(timeOf "$features" "BM_FeatureMap500x375")
plain=$(timeOf "$features" "BM_FeatureMapReference500x375")
echo "HOG map 500 x 375 (one thread): $fast ms, plain $plain ms: x$(ratio "$plain" "$fast")"
pyramids1=$(PARTDET_THREADS=1 run bench_features_bench 'BM_Pyramid')
pyramidsN=$(PARTDET_THREADS=$threads run bench_features_bench 'BM_Pyramid')
pyr1=$(timeOf "$pyramids1" "BM_Pyramid500x375Interval10ExtraOctave")
pyrN=$(timeOf "$pyramidsN" "BM_Pyramid500x375Interval10ExtraOctave")
echo "pyramid 500 x 375, interval 10: 1 thread $pyr1 ms, $threads threads $pyrN ms: x$(ratio "$pyr1" "$pyrN")"
kept1=$(timeOf "$pyramids1" "BM_Pyramid500x375Interval10ExtraOctaveKeptBuffers")
keptN=$(timeOf "$pyramidsN" "BM_Pyramid500x375Interval10ExtraOctaveKeptBuffers")
echo "  in buffers kept from the previous picture: 1 thread $kept1 ms (x$(ratio "$pyr1" "$kept1")), $threads threads $keptN ms (x$(ratio "$pyrN" "$keptN"))"
echo

scan=$(run bench_detect_bench 'BM_DetectInImage/[1248]/')
one=$(timeOf "$scan" "BM_DetectInImage/1/min_time:3.000")
echo "one picture's scan (500 x 375, interval 10, ${PARTDET_BENCH_MODEL:-random 3-view model}):"
for t in 1 2 4 8; do
    tt=$(timeOf "$scan" "BM_DetectInImage/$t/min_time:3.000")
    echo "  $t threads: $tt ms, speed-up x$(ratio "$one" "$tt"), efficiency $(awk -v a="$one" -v b="$tt" -v t="$t" 'BEGIN {printf "%.2f", a / b / t}')"
done
echo

# Test-set detection (partdet 1) on real photographs at 1, 2, 4 and 8 threads:
# whole runs, decode, scan, suppression and writing included, pictures in
# parallel. VOC 2007 pictures (imported by partdet-import, every 4th
# trainval picture as in the VOC example of docs/voc.md, the first RATIOS_PICTURES of
# them) when ../shared/data/voc2007 is there, else the UIUC test list. Model:
# PARTDET_BENCH_MODEL, else the small house model of the detection pin.
testset() {
    local data list model work config class interval lowBound minSize maxSize
    work="$(mktemp -d "${TMPDIR:-/tmp}/partdet-testset.XXXXXX")"
    local voc="$root/../shared/data/voc2007" uiuc="$root/../shared/data/uiuc-cars"
    if [ -d "$voc/JPEGImages" ]; then
        "$build/tools/partdet-import" voc "$voc" "$work/voc-data" --class car >/dev/null
        data="$work/voc-data"
        awk 'NR > 1 && (NR - 1) % 4 == 0' "$data/trainval.txt" | head -n "${RATIOS_PICTURES:-32}" >"$work/ids"
        { wc -l <"$work/ids"; cat "$work/ids"; } >"$work/list.txt"
        what="VOC 2007 pictures"
    elif [ -f "$uiuc/test.txt" ]; then
        data="$uiuc"
        cp "$uiuc/test.txt" "$work/list.txt"
        what="UIUC test pictures"
    else
        echo "test-set detection: skipped, no VOC or UIUC pictures under $root/../shared/data"
        rm -rf "$work"
        return 0
    fi
    if [ -n "${PARTDET_BENCH_MODEL:-}" ]; then
        model="$(cd "$(dirname "$PARTDET_BENCH_MODEL")" && pwd)/$(basename "$PARTDET_BENCH_MODEL")"
        class=car interval=10 lowBound=5 minSize=1000 maxSize=3000
    else
        model="$root/tests/data/detect-pin/model.txt"
        class=house interval=10 lowBound=3 minSize=700 maxSize=1100
    fi
    local one="" t secs same=yes first=""
    local -A exactWall
    echo "test-set detection, $(($(head -1 "$work/list.txt"))) $what, interval $interval, model $model:"
    for t in 1 2 4 8; do
        mkdir -p "$work/t$t"
        printf '%s\n' "strDataPathName $data" "strClassName $class" "strModelFileName $model" \
            "strTestSetFileName $work/list.txt" "Interval_Test $interval" "CellNumber_LowBound $lowBound" \
            "BinSize_HoG 8" "Dim_HoG 32" "Dim_Shape 4" "Bias_Node 10" "Bias_Neg 10" \
            "MinDetectSize $minSize" "MaxDetectSize $maxSize" "Overlap_NMS 0.5" >"$work/t$t/Config.txt"
        local t0 t1 wall rss="?"
        t0=$(date +%s.%N)
        if [ -x /usr/bin/time ]; then
            (cd "$work/t$t" && PARTDET_THREADS=$t /usr/bin/time -o "$work/t$t.rss" -f '%M' "$build/partdet" 1 >/dev/null)
            rss=$(($(tail -1 "$work/t$t.rss") / 1024))
        else
            (cd "$work/t$t" && PARTDET_THREADS=$t "$build/partdet" 1 >/dev/null)
        fi
        t1=$(date +%s.%N)
        wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
        [ -z "$one" ] && one=$wall
        exactWall[$t]=$wall
        if [ -z "$first" ]; then
            first="$work/t$t/comp3_det_test_$class.txt"
        elif ! cmp -s "$first" "$work/t$t/comp3_det_test_$class.txt"; then
            same=no
        fi
        echo "  $t threads: $wall s, speed-up x$(ratio "$one" "$wall"), efficiency $(awk -v a="$one" -v b="$wall" -v t="$t" 'BEGIN {printf "%.2f", a / (t * b)}'), peak RSS $rss MB"
    done
    echo "  same results bytes for every thread count: $same"
    # With PARTDET_BENCH_CASCADE=<cascade file made by partdet-cascade for
    # PARTDET_BENCH_MODEL> the same pictures with `partdet 1 --cascade` on 1
    # and 8 threads, against the exact scan's times above.
    if [ -n "${PARTDET_BENCH_CASCADE:-}" ]; then
        local cascade exactLines
        cascade="$(cd "$(dirname "$PARTDET_BENCH_CASCADE")" && pwd)/$(basename "$PARTDET_BENCH_CASCADE")"
        exactLines=$(wc -l <"$first")
        for t in 1 8; do
            t0=$(date +%s.%N)
            (cd "$work/t$t" && PARTDET_THREADS=$t "$build/partdet" 1 --cascade "$cascade" >/dev/null)
            t1=$(date +%s.%N)
            wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
            echo "  cascade, $t threads: $wall s, x$(ratio "${exactWall[$t]}" "$wall") against the exact scan," \
                "$(wc -l <"$work/t$t/comp3_det_test_$class.txt") results lines against its $exactLines"
        done
    fi
    rm -rf "$work"
}
if [ "${RATIOS_SKIP_TESTSET:-0}" != 1 ]; then testset; fi
echo

smo1=$(PARTDET_THREADS=1 run bench_train_bench 'BM_SolveDual/1100/4900|BM_DualObjective/(500|3000)/|BM_ChainSum')
smoN=$(PARTDET_THREADS=$threads run bench_train_bench 'BM_SolveDual/1100/4900|BM_DualObjective/(500|3000)/')
a=$(timeOf "$smo1" "BM_SolveDual/1100/4900/256")
b=$(timeOf "$smoN" "BM_SolveDual/1100/4900/256")
echo "SMO run, 6000 slots: 1 thread $a ms, $threads threads $b ms: x$(ratio "$a" "$b")"
for size in 500 3000; do
    plain=$(timeOf "$smo1" "BM_DualObjective/$size/1")
    a=$(timeOf "$smo1" "BM_DualObjective/$size/0")
    b=$(timeOf "$smoN" "BM_DualObjective/$size/0")
    echo "dual objective, $((2 * size)) outputs: plain loop $plain ms; 1 thread $a ms (x$(ratio "$plain" "$a")), $threads threads $b ms (x$(ratio "$plain" "$b"))"
done
plain=$(timeOf "$smo1" "BM_ChainSum/1")
a=$(timeOf "$smo1" "BM_ChainSum/0")
echo "running sum of 65536 terms (the dual objective's additions): plain loop $plain us, blocked $a us: x$(ratio "$plain" "$a")"
echo

work="$(mktemp -d "${TMPDIR:-/tmp}/partdet-ratios.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# One training of $PARTDET_TRAIN_CONFIG with binary $1 in folder $2; prints
# the seconds.
trainSeconds() {
    local bin="$1" dir="$2" t0 t1
    mkdir -p "$dir"
    cp "$PARTDET_TRAIN_CONFIG" "$dir/Config.txt"
    t0=$(date +%s.%N)
    (cd "$dir" && PARTDET_THREADS=$threads "$bin" 0 >console.txt 2>&1) || echo "  (exit status $? in $dir)" >&2
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}'
}
# The training log with its time readings masked.
maskedLog() {
    sed -E -e 's/^(TimeCost: ).*$/\1<time>/' -e 's/^( *[0-9]+ --- +[0-9]+ --- ) *[0-9.]+( --- .*)$/\1<time>\2/' "$1"
}
# Whether two training folders hold the same models, lists and log.
sameTraining() {
    local a="$1" b="$2" same=yes f
    for f in Model_Final.txt PosSet.txt NegSet.txt $(cd "$a" && ls DetModel 2>/dev/null | sed 's|^|DetModel/|'); do
        cmp -s "$a/$f" "$b/$f" || same="no ($f)"
    done
    cmp -s <(maskedLog "$a/Log_Train.txt") <(maskedLog "$b/Log_Train.txt") || same="no (Log_Train.txt)"
    echo "$same"
}
if [ -n "${PARTDET_TRAIN_CONFIG:-}" ]; then
    new=$(trainSeconds "$build/partdet" "$work/train-new")
    echo "training of $PARTDET_TRAIN_CONFIG, $threads threads: $new s"
    dense=$(PARTDET_SCAN=dense trainSeconds "$build/partdet" "$work/train-dense")
    echo "  dense scan (PARTDET_SCAN=dense): $dense s, default x$(ratio "$dense" "$new") faster; same models, lists and log: $(sameTraining "$work/train-new" "$work/train-dense")"
    exact=$(PARTDET_SCAN=exact trainSeconds "$build/partdet" "$work/train-exact")
    echo "  exact scan with bounds (PARTDET_SCAN=exact): $exact s, x$(ratio "$dense" "$exact") the dense scan; same models, lists and log: $(sameTraining "$work/train-new" "$work/train-exact")"
    if [ -n "${PARTDET_BASELINE:-}" ]; then
        base=$(trainSeconds "$PARTDET_BASELINE" "$work/train-base")
        same=yes
        for f in Model_Final.txt PosSet.txt NegSet.txt $(cd "$work/train-new" && ls DetModel 2>/dev/null | sed 's|^|DetModel/|'); do
            cmp -s "$work/train-new/$f" "$work/train-base/$f" || same="no ($f)"
        done
        cmp -s <(maskedLog "$work/train-new/Log_Train.txt") <(maskedLog "$work/train-base/Log_Train.txt") ||
            same="no (Log_Train.txt)"
        echo "  baseline $PARTDET_BASELINE: $base s: x$(ratio "$base" "$new"); same models, lists and log: $same"
    fi
    echo
fi

# VOC detection side by side: one partdet 1 of $2 pictures with threads $3
# and the scan environment $4 ("dense", "", "exact", "cascade", "baseline")
# in folder $1; prints the seconds.
vocRun() {
    local dir="$1" count="$2" t="$3" scan="$4" bin="$build/partdet" t0 t1
    local -a extra=()
    mkdir -p "$dir"
    { echo "$count"; sed -n "2,$((count + 1))p" "$RATIOS_VOC_LIST"; } >"$dir/list.txt"
    printf '%s\n' "strDataPathName $RATIOS_VOC_DATA" "strClassName car" "strModelFileName $RATIOS_VOC_MODEL" \
        "strTestSetFileName list.txt" "Interval_Test 10" "CellNumber_LowBound 5" "BinSize_HoG 8" "Dim_HoG 32" \
        "Dim_Shape 4" "Bias_Node 10" "Bias_Neg 10" "MinDetectSize 1000" "MaxDetectSize 3000" \
        "Overlap_NMS 0.5" >"$dir/Config.txt"
    [ "$scan" = baseline ] && bin="$PARTDET_BASELINE"
    [ "$scan" = cascade ] && extra=(--cascade "$PARTDET_CASCADE")
    local env=()
    case "$scan" in dense | exact) env=("PARTDET_SCAN=$scan") ;; esac
    t0=$(date +%s.%N)
    (cd "$dir" && env "${env[@]}" PARTDET_THREADS="$t" "$bin" 1 "${extra[@]}" >/dev/null 2>&1) || echo "  (exit status $? in $dir)" >&2
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}'
}
if [ -n "${RATIOS_VOC_MODEL:-}" ] && [ -n "${RATIOS_VOC_DATA:-}" ] && [ -n "${RATIOS_VOC_LIST:-}" ]; then
    scans="dense default exact"
    [ -n "${PARTDET_BASELINE:-}" ] && scans="baseline $scans"
    # The cascade column: filled when a cascade file is given.
    [ -n "${PARTDET_CASCADE:-}" ] && scans="$scans cascade"
    for shape in "1 ${RATIOS_VOC_PICTURES:-20}" "$threads ${RATIOS_VOC_MANY:-64}"; do
        t=${shape% *}
        n=${shape#* }
        echo "VOC car detection, $n pictures of $RATIOS_VOC_LIST, interval 10, $t thread(s):"
        declare -A secs=() ones=()
        for scan in $scans; do
            secs[$scan]=$(vocRun "$work/voc-$t-$scan" "$n" "$t" "${scan/default/}")
            [ "$t" != 1 ] && ones[$scan]=$(vocRun "$work/voc-1x$n-$scan" "$n" 1 "${scan/default/}")
        done
        for scan in $scans; do
            line="  $scan: ${secs[$scan]} s"
            [ -n "${secs[baseline]:-}" ] && line="$line, x$(ratio "${secs[baseline]}" "${secs[$scan]}") the baseline"
            [ "$t" != 1 ] && line="$line, efficiency $(awk -v a="${ones[$scan]}" -v b="${secs[$scan]}" -v t="$t" \
                'BEGIN {printf "%.2f", a / (t * b)}') (one thread ${ones[$scan]} s)"
            results="$work/voc-$t-$scan/comp3_det_test_car.txt"
            if [ "$scan" = cascade ]; then
                line="$line, $(wc -l <"$results") results lines"
            elif cmp -s "$results" "$work/voc-$t-dense/comp3_det_test_car.txt"; then
                line="$line, same results bytes as the dense scan"
            else
                line="$line, results differ from the dense scan"
            fi
            echo "$line"
        done
        unset secs ones
        [ -z "${PARTDET_CASCADE:-}" ] && echo "  cascade: - (PARTDET_CASCADE=<cascade file> adds it)"
    done
    echo
fi

if [ "${RATIOS_SKIP_TRAINING:-0}" = 1 ]; then exit 0; fi
data="$root/../shared/data/uiuc-cars"
if [ ! -f "$data/train.txt" ]; then
    echo "UIUC training: skipped, no data set at $data"
    exit 0
fi
seconds() {
    local bin="$1" dir="$2" t0 t1
    t0=$(date +%s.%N)
    PARTDET="$bin" PARTDET_THREADS=$threads bash "$root/scripts/check-uiuc.sh" "$data" "$dir" >"$dir.out" 2>&1
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}'
}
mkdir -p "$work/new"
new=$(seconds "$build/partdet" "$work/new")
echo "UIUC training + detection, $threads threads: $new s ($(grep 'training' "$work/new.out" | tail -1))"
if [ -n "${PARTDET_BASELINE:-}" ]; then
    mkdir -p "$work/base"
    base=$(seconds "$PARTDET_BASELINE" "$work/base")
    same=yes
    for f in Model_Car.txt comp3_det_test_car.txt DetModel/CCCP-0001.txt; do
        cmp -s "$work/new/$f" "$work/base/$f" || same=no
    done
    echo "  baseline $PARTDET_BASELINE: $base s ($(grep 'training' "$work/base.out" | tail -1)): x$(ratio "$base" "$new"); same model and results bytes: $same"
fi
