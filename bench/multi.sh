#!/usr/bin/env bash
# Several classes over one pyramid: partdet-multi with N models against N
# separate `partdet 1` runs over the same pictures, for each N of
# MULTI_MODELS: wall time and peak memory (/usr/bin/time -v) of each, the
# time saved, and whether every class's results file is the same bytes.
#
# The models are the shipped ones (models/*.card) taken in turn, voc-car,
# voc-person, pedestrian, uiuc-car, voc-car, ..., each under a class name of
# its own (voc-car-1, voc-person-2, ...); all of them scan the same pyramid
# (Interval_Test 5, BinSize_HoG 8, CellNumber_LowBound 5, extra octave).
#
# The picture's share of a run, what sharing the pyramid can save per model:
# one run with a probe model that costs next to nothing to scan (a 1 x 1 root
# with a 1 x 1 part at twice the resolution, no score above its threshold):
# its time is that of reading every picture and building its pyramid (and of
# starting the process and reading the list); its ratio to the mean time of
# the separate runs is the picture's share. The same probe with
# CellNumber_LowBound 1000 builds no level at all (every picture is smaller
# than 1000 cells): its time is that of reading the pictures alone, and the
# difference of the two probes is the time of the pyramids, whose ratio to
# the mean run is the pyramid's share.
#
# Usage: bash bench/multi.sh [BUILD_DIR]   (default build/)
# Environment: MULTI_DATA (required: a data folder in partdet's layout, for
# example a VOC year imported by `partdet-import voc`), MULTI_LIST (its list,
# default MULTI_DATA/trainval.txt), MULTI_PICTURES (the first pictures of the
# list, default 64), MULTI_MODELS (default "3 10"), MULTI_REPEAT (rounds of
# all the runs, the fastest of each run counts; default 1), MULTI_CORES (a taskset list such as
# 10-14; default none), PARTDET_THREADS (default 5), MULTI_WORK (scratch
# folder, default a new one under /tmp, removed at the end).
# Timings depend on the machine's load: state it with the figures.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
partdet="$build/partdet"
multi="$build/tools/partdet-multi"
for program in "$partdet" "$multi"; do
    [ -x "$program" ] || { echo "multi: $program missing (build it first)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "multi: /usr/bin/time missing (Debian package time)" >&2; exit 1; }
data="$(cd "${MULTI_DATA:?set MULTI_DATA to a data folder}" && pwd)"
list="${MULTI_LIST:-$data/trainval.txt}"
pictures="${MULTI_PICTURES:-64}"
counts="${MULTI_MODELS:-3 10}"
repeat="${MULTI_REPEAT:-1}"
export PARTDET_THREADS="${PARTDET_THREADS:-5}"
pin=()
[ -n "${MULTI_CORES:-}" ] && pin=(taskset -c "$MULTI_CORES")
work="${MULTI_WORK:-}"
if [ -z "$work" ]; then
    work="$(mktemp -d /tmp/partdet-multi-bench.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

{ echo "$pictures"; sed -n "2,$((pictures + 1))p" "$list"; } >"$work/list.txt"

# The probe model and its card.
zeros() { for _ in $(seq 32); do echo '      0.00000000'; done; }
{
    echo '       0       2       1       2       1 100000000.00000000 1000000000.00000000'
    echo '       0'; echo '       0       1'; echo
    echo '       0       0       1       0       0      0.00000000'
    echo '       0       0       1       1'; echo '      32       0'; echo '       1'
    zeros; echo; echo
    echo '       1       0       0       1       1      0.00000000'
    echo '       0       0       1       1'; echo '      32       4'; echo
    zeros; echo '      0.10000000      0.00000000      0.10000000      0.00000000'
    echo; echo '       0       1       0'; echo
} >"$work/probe.txt"
cat >"$work/probe.card" <<EOF
strClassName probe
strModelFileName probe.txt
Interval_Test 5
CellNumber_LowBound 5
BinSize_HoG 8
MinDetectSize 1000
Bias_Node 10
Bias_Neg 10
Overlap_NMS 0.5
EOF
sed 's/^CellNumber_LowBound .*/CellNumber_LowBound 1000/; s/^strClassName .*/strClassName read/' \
    "$work/probe.card" >"$work/read.card"

# One run of a command in folder $1 (its console in $1/console.out,
# console.err); $1/best.txt keeps "<seconds> <peak kB> <cpu seconds>" (wall
# time, peak memory, user + system time) of the fastest run so far.
timed() {
    local dir="$1" line
    shift
    (cd "$dir" && "${pin[@]}" /usr/bin/time -v -o time.txt "$@" >console.out 2>console.err) ||
        { echo "multi: failed in $dir:" >&2; tail -3 "$dir/console.err" >&2; exit 1; }
    line="$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0;
                for (i = 1; i <= n; i++) s = s * 60 + t[i]; w = s}
             /User time/ || /System time/ {c += $2}
             /Maximum resident set size/ {m = $2} END {printf "%.2f %d %.2f\n", w, m, c}' "$dir/time.txt")"
    if [ ! -s "$dir/best.txt" ] || awk -v a="${line%% *}" -v b="$(cut -d' ' -f1 "$dir/best.txt")" \
        'BEGIN {exit !(a < b)}'; then echo "$line" >"$dir/best.txt"; fi
}

shipped=(voc-car voc-person pedestrian uiuc-car)
nameOf() { echo "${shipped[$((($1 - 1) % ${#shipped[@]}))]}"; }
echo "pictures: $pictures of $list; threads: $PARTDET_THREADS${MULTI_CORES:+ on cores $MULTI_CORES}; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# The folders: one per separate run (its Config.txt) and one per partdet-multi.
for n in $counts; do
    mkdir -p "$work/multi-$n"
    rm -f "$work/multi-$n/best.txt"
    for k in $(seq "$n"); do
        name="$(nameOf "$k")"
        dir="$work/separate-$n/$name-$k"
        mkdir -p "$dir"
        rm -f "$dir/best.txt"
        { grep -v -e '^Draw_MinScore' -e '^Class_Default' -e '^strModelFileName' -e '^strClassName' \
              "$root/models/$name.card"
          echo "strClassName $name-$k"
          echo "strModelFileName $root/models/$name.txt"
          echo "strDataPathName $data"
          echo "strTestSetFileName $work/list.txt"; } >"$dir/Config.txt"
    done
done
mkdir -p "$work/probe" "$work/read"
rm -f "$work/probe/best.txt" "$work/read/best.txt"

# Rounds of every run, one after the other, so that a change of the
# machine's load falls on all of them alike; the fastest of each counts.
for _ in $(seq "$repeat"); do
    timed "$work/probe" "$multi" --data "$data" --list "$work/list.txt" "$work/probe.card"
    timed "$work/read" "$multi" --data "$data" --list "$work/list.txt" "$work/read.card"
    for n in $counts; do
        words=()
        for k in $(seq "$n"); do
            name="$(nameOf "$k")"
            words+=("$root/models/$name.card=$name-$k")
            timed "$work/separate-$n/$name-$k" "$partdet" 1
        done
        timed "$work/multi-$n" "$multi" --data "$data" --list "$work/list.txt" "${words[@]}"
    done
done

read -r probeTime probeKb probeCpu <"$work/probe/best.txt"
echo "probe run (read every picture, build its pyramid, scan nothing): ${probeTime} s (cpu ${probeCpu} s), peak ${probeKb} kB"
read -r readTime readKb readCpu <"$work/read/best.txt"
echo "probe run without pyramids (read every picture): ${readTime} s (cpu ${readCpu} s), peak ${readKb} kB"
for n in $counts; do
    sepTime=0 sepKb=0 sepCpu=0 same=yes
    for k in $(seq "$n"); do
        name="$(nameOf "$k")"
        dir="$work/separate-$n/$name-$k"
        read -r t kb cpu <"$dir/best.txt"
        sepTime="$(awk -v a="$sepTime" -v b="$t" 'BEGIN {printf "%.2f", a + b}')"
        sepCpu="$(awk -v a="$sepCpu" -v b="$cpu" 'BEGIN {printf "%.2f", a + b}')"
        [ "$kb" -gt "$sepKb" ] && sepKb="$kb"
        file="comp3_det_test_$name-$k.txt"
        cmp -s "$work/multi-$n/$file" "$dir/$file" || same=no
    done
    read -r multiTime multiKb multiCpu <"$work/multi-$n/best.txt"
    awk -v n="$n" -v s="$sepTime" -v sk="$sepKb" -v m="$multiTime" -v mk="$multiKb" -v p="$probeTime" \
        -v r="$readTime" -v same="$same" -v sc="$sepCpu" -v mc="$multiCpu" -v pc="$probeCpu" -v rc="$readCpu" \
        'BEGIN {
            run = s / n; share = p / run; pyramids = (p - r) / run; saved = (s - m) / s
            printf "%2d models: separate runs %.2f s in all (peak %.0f MB, the largest run), partdet-multi %.2f s (peak %.0f MB)\n", n, s, sk / 1024, m, mk / 1024
            printf "           saved %.2f s = %.1f %% of the separate runs\n", s - m, 100 * saved
            printf "           cpu time: separate %.2f s, partdet-multi %.2f s, saved %.1f %%; pyramids %.1f %% of a mean run'"'"'s cpu time\n", sc, mc, 100 * (sc - mc) / sc, 100 * (pc - rc) / (sc / n)
            printf "           share of a mean run (%.2f s): the picture (probe) %.1f %%, its pyramid alone %.1f %%; %d - 1 of %d pictures saved would be %.1f %%\n", run, 100 * share, 100 * pyramids, n, n, 100 * share * (n - 1) / n
            printf "           saved at least the pyramid'"'"'s share: %s; results files the same bytes: %s\n", (saved >= pyramids ? "yes" : "no"), same
        }'
done
