#!/usr/bin/env bash
# End-to-end check of partdet-cluster against a real Slurm on this one
# machine, on the UIUC car photographs:
#   1. installs Debian's slurmctld, slurmd, slurm-client and munge when they
#      are missing (--no-install-recommends);
#   2. starts munged, slurmctld and slurmd in the foreground of this script,
#      with a minimal slurm.conf of its own (one node of 4 CPUs, linuxproc
#      process tracking, no cgroups, ports of its own on 127.0.0.1 only,
#      state, spool and logs in a temporary folder);
#   3. `partdet-cluster train` of the class car (a one-task array, then its
#      detection and the evaluation job): a short training, AP printed;
#   4. `partdet-cluster detect` with 4 shards, 1 core each, with that model:
#      the merged results must equal a single `partdet 1` run byte for byte;
#   5. removes one shard's results: the merge must fail and name the shard;
#      then makes that shard's task fail (its model missing) and resumes it:
#      Slurm cancels the waiting merge, status reports the failed shard,
#      and once the model is back `partdet-cluster resume` runs it again and
#      the merge equals the single run again;
#   6. stops the three daemons it started, by their process ids (also when a
#      step fails), and removes the temporary folder (kept on failure).
#
# usage: scripts/check-slurm.sh [UIUC_WORK_DIR]
#   UIUC_WORK_DIR  a folder where scripts/check-uiuc.sh wrote its Config.txt
#                  (default build/check-uiuc; check-uiuc.sh --quick writes one
#                  into the temporary folder when it is missing)
# Environment: PARTDET_UIUC (default ../shared/data/uiuc-cars beside the
# project), PARTDET (default build/partdet), PARTDET_CLUSTER (default
# build/tools/partdet-cluster).
#
# Exit status 0 when every check passes, 1 when one fails; 0 with a line
# "check-slurm: skipped, <reason>" when the data set is absent or the
# Slurm daemons cannot be installed or started here.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in -h|--help) sed -n '2,35p' "$0"; exit 0 ;; esac
data="${PARTDET_UIUC:-$root/../shared/data/uiuc-cars}"
uiucwork="${1:-$root/build/check-uiuc}"
bin="${PARTDET:-$root/build/partdet}"
cluster="${PARTDET_CLUSTER:-$root/build/tools/partdet-cluster}"

say() { echo "check-slurm: $*"; }
skip() { say "skipped, $*"; exit 0; }
fail() { say "FAILED: $*" >&2; exit 1; }

[ -f "$data/test.txt" ] || skip "no data set at $data"
[ -x "$bin" ] || fail "no partdet binary at $bin (build first or set PARTDET)"
[ -x "$cluster" ] || fail "no partdet-cluster at $cluster (build first or set PARTDET_CLUSTER)"
data="$(cd "$data" && pwd)"

# 1. Packages.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || skip "not root and no password-less sudo to install or run the Slurm daemons"
    SUDO="sudo -n"
fi
missing=""
for p in slurmctld slurmd slurm-client munge; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    say "installing$missing"
    if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
            --no-install-recommends $missing; } >/dev/null 2>&1; then
        skip "the Debian packages$missing could not be installed"
    fi
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/partdet-slurm.XXXXXX")"
chmod 755 "$tmp"
pids=()
ok=0
stop_daemons() {
    # The run's own jobs first, then the daemons in reverse start order.
    if [ -f "$tmp/conf/slurm.conf" ] && [ ${#pids[@]} -gt 0 ]; then
        for f in "$tmp"/runs/*/jobs.txt; do
            [ -f "$f" ] && awk '{print $2}' "$f" | xargs -r env SLURM_CONF="$tmp/conf/slurm.conf" scancel 2>/dev/null || true
        done
    fi
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[$i]}" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.2; done
        kill -9 "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    if [ "$ok" = 1 ]; then rm -rf "$tmp"; else say "kept $tmp (logs in $tmp/log)"; fi
}
trap stop_daemons EXIT

# A free TCP port on 127.0.0.1, from a start value upwards.
free_port() {
    local p="$1"
    while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
    echo "$p"
}
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    local seconds="$1"; shift
    for _ in $(seq $((seconds * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
    return 1
}
log_tail() { tail -n 5 "$1" 2>/dev/null | sed 's/^/    /' >&2 || true; }

# 2. Daemons.
mkdir -p "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/log" "$tmp/conf" "$tmp/runs"
chmod 755 "$tmp/munge"
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge/munge.key"
user="$(id -un)"
ctldport="$(free_port $((16800 + $$ % 500)))"
slurmdport="$(free_port $((ctldport + 1)))"
export SLURM_CONF="$tmp/conf/slurm.conf"
cat > "$SLURM_CONF" <<EOF
ClusterName=partdetcheck
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctldport
SlurmdPort=$slurmdport
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=$user
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/munge.socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/state/slurmctld.pid
SlurmdPidFile=$tmp/spool/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=check Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF

$SUDO munged -F --key-file="$tmp/munge/munge.key" --socket="$tmp/munge/munge.socket" \
    --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/munged.seed" \
    --log-file="$tmp/log/munged.log" >"$tmp/log/munged.out" 2>&1 &
pids+=($!)
if ! wait_for 10 test -S "$tmp/munge/munge.socket"; then
    log_tail "$tmp/log/munged.out"
    skip "munged did not start on this machine (log above)"
fi
$SUDO slurmctld -D -i -f "$SLURM_CONF" >"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
$SUDO slurmd -D -N localhost -f "$SLURM_CONF" >"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
node_idle() { [ "$(sinfo --noheader --nodes=localhost --format=%t 2>/dev/null)" = "idle" ]; }
if ! wait_for 30 node_idle; then
    log_tail "$tmp/log/slurmctld.out"
    log_tail "$tmp/log/slurmd.out"
    skip "slurmctld and slurmd did not come up on this machine (logs above)"
fi
say "Slurm $(sinfo --version | awk '{print $2}') up: slurmctld on 127.0.0.1:$ctldport, slurmd on 127.0.0.1:$slurmdport (pids ${pids[*]})"

# Waits until every job listed in a run's jobs.txt has left the queue.
wait_run() {
    local run="$1"
    queued() { squeue --me --noheader --format=%F 2>/dev/null | grep -qxF -f <(awk '{print $2}' "$run/jobs.txt"); }
    for _ in $(seq 1500); do queued || return 0; sleep 0.2; done
    fail "jobs of $run still queued after 300 s: $(paste -sd' ' "$run/jobs.txt")"
}

# The UIUC configuration, shortened to one CCCP iteration of one mining pass.
if [ ! -f "$uiucwork/Config.txt" ]; then
    uiucwork="$tmp/uiuc"
    PARTDET="$bin" bash "$root/scripts/check-uiuc.sh" --quick "$data" "$uiucwork" >/dev/null
fi
mkdir -p "$tmp/base"
{ cat "$uiucwork/Config.txt"; printf 'Max_CCCP_Iter 1\nMax_SMO_Iter 1\n'; } > "$tmp/base/Config.txt"

# 3. Training run: one class, then its detection and the evaluation.
train="$tmp/runs/train"
"$cluster" train "$tmp/base/Config.txt" --classes car --cpus-per-task 4 --run-dir "$train" --partdet "$bin"
wait_run "$train"
[ -f "$train/evaluation.txt" ] || { log_tail "$train/logs/train-0.out"; log_tail "$train/logs/evaluate.out"; fail "the training run wrote no evaluation"; }
cat "$train/evaluation.txt"
awk '$1 == "car" {exit !($2 + 0 >= 0.5)}' "$train/evaluation.txt" || fail "AP11 of car below 0.5"
model="$train/classes/car/Model_car.txt"

# A single detection run over the whole test list with that model, 4 threads.
mkdir -p "$tmp/single"
{ grep -v "^strModelFileName " "$train/classes/car/Config.txt"; echo "strModelFileName $model"; } > "$tmp/single/Config.txt"
t0=$(date +%s.%N)
(cd "$tmp/single" && PARTDET_THREADS=4 "$bin" 1 > detect.log)
t1=$(date +%s.%N)
single="$tmp/single/comp3_det_test_car.txt"
cmp -s "$single" "$train/classes/car/comp3_det_test_car.txt" ||
    fail "the training run's detection differs from a single run with its model"

# 4. Sharded detection, 4 shards of 1 core.
shards="$tmp/runs/detect"
t2=$(date +%s.%N)
"$cluster" detect "$tmp/single/Config.txt" --shards 4 --cpus-per-task 1 --run-dir "$shards" --partdet "$bin"
wait_run "$shards"
t3=$(date +%s.%N)
merged="$shards/comp3_det_test_car.txt"
[ -f "$merged" ] || { "$cluster" status "$shards" >&2 || true; log_tail "$shards/logs/merge.out"; fail "no merged results"; }
cmp "$merged" "$single" || fail "the merged results of 4 shards differ from the single run"
say "4 shards merged = single run, byte for byte ($(wc -l < "$merged") detections)"
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN {
    printf "check-slurm: wall time: single run (4 threads) %.1f s; 4 shards x 1 core through Slurm %.1f s (submission to merged file)\n", b - a, d - c }'

# 5. A removed shard must stop the merge, by name; resume repairs it.
rm "$shards/shards/0002/comp3_det_test_car.txt"
if "$cluster" merge "$shards" > "$tmp/merge.out" 2> "$tmp/merge.err"; then
    fail "the merge accepted a run with a removed shard"
fi
grep -q "shard 0002" "$tmp/merge.err" || { cat "$tmp/merge.err" >&2; fail "the merge's refusal does not name shard 0002"; }
say "merge without shard 0002 refused: $(head -n 2 "$tmp/merge.err" | tail -n 1 | sed 's/^ *//')"
cmp -s "$merged" "$single" || fail "the refused merge changed the merged file"

# A task that fails for real (its model missing): Slurm cancels the waiting
# merge, status names the shard, and resume runs it once the fault is gone.
config="$shards/shards/0002/Config.txt"
cp "$config" "$tmp/Config.kept"
echo "strModelFileName $tmp/no-such-model.txt" >> "$config"
rm "$merged"
"$cluster" resume "$shards"
wait_run "$shards"
[ ! -f "$merged" ] || fail "a merged file appeared although shard 0002 failed"
"$cluster" status "$shards" > "$tmp/status.out"
grep -q "shard 0002 (task 2): detect failed (exit status 1)" "$tmp/status.out" ||
    { cat "$tmp/status.out" >&2; fail "status does not report shard 0002 as failed"; }
say "failed shard 0002 reported: $(grep "shard 0002" "$tmp/status.out" | sed 's/^ *//; s/; log.*//')"
cp "$tmp/Config.kept" "$config"
"$cluster" resume "$shards"
wait_run "$shards"
cmp "$merged" "$single" || fail "after resume the merged results differ from the single run"
say "resume ran shard 0002 again; merged = single run"
ok=1
say "passed"
