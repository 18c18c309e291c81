#!/usr/bin/env bash
# Rebuilds the shipped models of models/ from the shared photographs and
# checks that each one repeats byte for byte (sha256sum -c against
# models/SHA256SUMS). Training repeats exactly whatever the thread count, so
# a model that differs means the training code or the data changed.
#
# usage: scripts/rebuild-models.sh [--update] [--keep] [NAME...]
#   NAME      uiuc-car, pedestrian, voc-car, voc-person (default: all)
#   --update  copy each rebuilt model into models/ and write its checksum
#             line, instead of checking it (for a deliberate new model)
#   --keep    keep the working folders (their logs), also on success
# Environment: PARTDET (default build/partdet), PARTDET_IMPORT (default
# build/tools/partdet-import), DATA (default ../shared/data beside the
# project), PARTDET_THREADS (the threads of each training; the models do not
# depend on it).
#
# A model whose data set is absent is skipped with a line saying so. Prints
# each model's training time and "OK" or "FAILED"; exit status 0 when every
# model that was built matches (or was updated), 1 otherwise.
#
# Training times with PARTDET_THREADS=6 on a shared 15-core machine: uiuc-car
# 10 to 25 s, pedestrian 5 to 7 minutes, voc-car and voc-person 9 to 17
# minutes each, with the load (models/<name>.md give the figures).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
update=0
keep=0
names=()
for a in "$@"; do
    case "$a" in
        --update) update=1 ;;
        --keep) keep=1 ;;
        -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
        -*) echo "rebuild-models: unknown option $a" >&2; exit 2 ;;
        *) names+=("$a") ;;
    esac
done
all=(uiuc-car pedestrian voc-car voc-person)
if [ ${#names[@]} -eq 0 ]; then names=("${all[@]}"); fi
bin="${PARTDET:-$root/build/partdet}"
import="${PARTDET_IMPORT:-$root/build/tools/partdet-import}"
data="${DATA:-$root/../shared/data}"
models="$root/models"
for tool in "$bin" "$import"; do
    if [ ! -x "$tool" ]; then
        echo "rebuild-models: no program at $tool (build first)" >&2
        exit 1
    fi
done
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
import="$(cd "$(dirname "$import")" && pwd)/$(basename "$import")"

# Lays out a working folder for one model and prints the folder training
# runs in; returns 3 when the model's data set is absent.
#   uiuc-car, pedestrian: the data set linked as data/ beside Config.txt.
#   voc-car, voc-person: the VOC import in voc-data/ and the held-out split
#   of docs/voc.md (every 4th trainval picture held out) in voc-<class>/.
prepare() {
    local name="$1" work="$2"
    case "$name" in
        uiuc-car|pedestrian)
            local set=uiuc-cars
            if [ "$name" = pedestrian ]; then set=pedestrians; fi
            [ -f "$data/$set/train.txt" ] || return 3
            ln -s "$(cd "$data/$set" && pwd)" "$work/data"
            cp "$models/$name/Config.txt" "$work/Config.txt"
            echo "$work"
            ;;
        voc-car|voc-person)
            local class="${name#voc-}"
            [ -f "$data/voc2007/ImageSets/Main/trainval.txt" ] || return 3
            "$import" voc "$data/voc2007" "$work/voc-data" --class "$class" > "$work/import.log"
            mkdir "$work/$name"
            local config="$models/$name/Config.txt"
            if [ "$name" = voc-car ]; then config="$root/examples/voc2007-car/Config.txt"; fi
            cp "$config" "$work/$name/Config.txt"
            (
                cd "$work/$name"
                awk 'NR > 1 && (NR - 1) % 4 == 0' ../voc-data/trainval.txt > heldout.ids
                awk 'NR > 1' "../voc-data/${class}_trainval.txt" | grep -vxFf heldout.ids > train.ids
                for f in heldout train; do { wc -l < $f.ids; cat $f.ids; } > $f.txt; done
            )
            echo "$work/$name"
            ;;
        *) echo "rebuild-models: unknown model $name (known: ${all[*]})" >&2; return 2 ;;
    esac
}

failed=0
for name in "${names[@]}"; do
    work="$(mktemp -d "${TMPDIR:-/tmp}/partdet-model-$name.XXXXXX")"
    status=0
    run="$(prepare "$name" "$work")" || status=$?
    if [ "$status" = 3 ]; then
        echo "rebuild-models: $name skipped, its data set is absent under $data"
        rm -rf "$work"
        continue
    elif [ "$status" != 0 ]; then
        failed=1
        rm -rf "$work"
        continue
    fi
    mkdir -p "$run/PosSet" "$run/DetModel"
    t0=$(date +%s)
    if ! (cd "$run" && "$bin" 0 > train.log 2> train.err); then
        echo "rebuild-models: $name FAILED, training stopped (see $run/train.err and train.log)" >&2
        failed=1
        continue
    fi
    seconds=$(( $(date +%s) - t0 ))
    keepThis="$keep"
    cp "$run/Model_Final.txt" "$run/$name.txt"
    if [ "$update" = 1 ]; then
        cp "$run/$name.txt" "$models/$name.txt"
        line="$(cd "$run" && sha256sum "$name.txt")"
        touch "$models/SHA256SUMS"
        { grep -v "  $name.txt\$" "$models/SHA256SUMS" || true; echo "$line"; } | sort -k2 > "$models/SHA256SUMS.new"
        mv "$models/SHA256SUMS.new" "$models/SHA256SUMS"
        echo "rebuild-models: $name updated (${seconds} s of training)"
    elif ! sum="$(grep "  $name.txt\$" "$models/SHA256SUMS")"; then
        echo "rebuild-models: $name FAILED, no checksum line for $name.txt in models/SHA256SUMS" >&2
        failed=1
        keepThis=1
    elif (cd "$run" && echo "$sum" | sha256sum -c --quiet - > /dev/null 2>&1); then
        echo "rebuild-models: $name OK, the same bytes as models/$name.txt (${seconds} s of training)"
    else
        echo "rebuild-models: $name FAILED, the rebuilt model ($run/$name.txt) differs from models/$name.txt" >&2
        failed=1
        keepThis=1
    fi
    if [ "$keepThis" = 1 ]; then echo "rebuild-models: $name worked in $run"; else rm -rf "$work"; fi
done
exit "$failed"
