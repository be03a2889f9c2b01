#!/usr/bin/env bash
# Figures of a cluster on this one machine: scripts/cluster.sh with two daemons on a 3-node
# Galera cluster, HAProxy in front, and tak-agent-sim as the agents.
#
#   bench/cluster_figures.sh [--agents N] [--uploads K] [--lines L] [--failover-agents M]
#
# 1. Ingest: N agents register and each makes K uploads of L system-log lines, waiting for each
#    answer; once all to daemon 1's own port (one node), once through HAProxy (spread over two
#    nodes). Reports the lines answered per second of each run and their ratio (two against one);
#    the limit measured in the same run is the one-node figure.
# 2. Agents per node: the sessions each daemon holds after the spread run (its /metrics).
# 3. Failover: M agents through HAProxy that reconnect when their connection ends; daemon 2 is
#    killed (SIGKILL) once all are registered; reports how long until every agent was registered
#    again (through daemon 1) and how many devices daemon 1 set offline for the dead node.
#
# Builds nothing: it needs a built tree (build/, or TAK_CLUSTER_BUILD) and the packages of
# scripts/cluster.sh. The cluster runs on its own port block (TAK_CLUSTER_BASE_PORT, default
# 17500 here) and data directory (.run/cluster-bench), is made afresh, and is stopped and removed
# at the end. Never fails on a figure: it reports.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

agents=200
uploads=20
lines=100
failover_agents=200
while [ $# -gt 0 ]; do
    case "$1" in
    --agents) agents=$2; shift 2 ;;
    --uploads) uploads=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --failover-agents) failover_agents=$2; shift 2 ;;
    *) tak_die "unknown option: $1 (see the head of $0)" ;;
    esac
done

export TAK_CLUSTER_BASE_PORT=${TAK_CLUSTER_BASE_PORT:-17500}
export TAK_CLUSTER_DIR=${TAK_CLUSTER_DIR:-$TAK_ROOT/.run/cluster-bench}
export TAK_CLUSTER_DAEMONS=2
build=${TAK_CLUSTER_BUILD:-$TAK_ROOT/build}
sim=$build/bin/tak-agent-sim
[ -x "$sim" ] || tak_die "no $sim: build first"
base=$TAK_CLUSTER_BASE_PORT
front=$base
agent_port() { echo $((base + 50 + $1)); }
admin_port() { echo $((base + 70 + $1)); }
out=$TAK_CLUSTER_DIR-results
mkdir -p "$out"

cluster() { "$TAK_ROOT/scripts/cluster.sh" "$@"; }
cleanup() { cluster stop --clean >/dev/null 2>&1 || true; }
trap cleanup EXIT

# metric J NAME [LABELS]: the value of a series on daemon J's /metrics (0 when absent).
metric() {
    local token
    token=$(cat "$TAK_CLUSTER_DIR/keys/admin.token")
    curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$(admin_port "$1")/metrics" |
        awk -v name="$2" -v labels="${3:-}" '
            $1 == name labels { v = $2 } END { print (v == "" ? 0 : v) }'
}
# report FILE KEY: the value of a "key: value" line of a tak-agent-sim report.
report() { sed -n "s/^$2: //p" "$1" | head -n1; }

cluster stop --clean >/dev/null 2>&1 || true
tak_say "starting the cluster (3 Galera nodes, 2 daemons, HAProxy) on ports $base.."
cluster start >"$out/start.log" 2>&1 || { tail -n 30 "$out/start.log"; tak_die "cluster.sh start failed"; }

# run NAME PORT PREFIX: one ingest run; prints lines per second.
run() {
    local name=$1 port=$2 prefix=$3
    "$sim" --port "$port" load --agents "$agents" --rate 0 --uploads "$uploads" --lines "$lines" \
        --mac-prefix "$prefix" --seconds 1 >"$out/$name.txt" 2>&1 || true
    local answered seconds
    answered=$(report "$out/$name.txt" "uploads answered")
    seconds=$(report "$out/$name.txt" "run s")
    awk -v a="${answered:-0}" -v l="$lines" -v s="${seconds:-0}" \
        'BEGIN { if (s > 1) printf "%.0f", a * l / (s - 1); else print 0 }'
}

tak_say "ingest, one node: $agents agents x $uploads uploads x $lines lines to daemon 1"
one=$(run one-node "$(agent_port 1)" b1)
tak_say "ingest, two nodes: the same through HAProxy"
two=$(run two-nodes "$front" b2)
held1=$(metric 1 commserd_sessions '{state="registered"}')
held2=$(metric 2 commserd_sessions '{state="registered"}')

tak_say "failover: $failover_agents agents through HAProxy, then daemon 2 killed"
"$sim" --port "$front" load --agents "$failover_agents" --rate 0 --mac-prefix f1 --reconnect \
    --seconds 0 --ready-file "$out/failover.ready" >"$out/failover.txt" 2>&1 &
sim_pid=$!
for _ in $(seq 1 600); do [ -s "$out/failover.ready" ] && break; sleep 0.1; done
on2=$(metric 2 commserd_sessions '{state="registered"}')
kill -KILL "$(cat "$TAK_CLUSTER_DIR/daemon-2/comm-serd.pid")"
killed_at=$(date +%s.%N)
# Every agent registered again: daemon 1 holds them all.
for _ in $(seq 1 1200); do
    [ "$(metric 1 commserd_sessions '{state="registered"}')" -ge "$failover_agents" ] && break
    sleep 0.1
done
again_at=$(date +%s.%N)
# The dead node's devices set offline by daemon 1 (after [Cluster] NodeTimeoutSeconds).
for _ in $(seq 1 600); do
    [ "$(metric 1 commserd_cluster_reaped_rows_total)" != 0 ] && break
    sleep 0.1
done
reaped=$(metric 1 commserd_cluster_reaped_rows_total)
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true

echo
echo "cluster figures ($(nproc) CPUs, $(date -u +%Y-%m-%d))"
echo "ingest one node lines/s: $one"
echo "ingest two nodes lines/s: $two"
awk -v a="$one" -v b="$two" 'BEGIN { if (a > 0) printf "ingest two against one: %.2f\n", b / a }'
echo "agents per node after the spread run: daemon 1 $held1, daemon 2 $held2"
echo "failover agents on daemon 2 when killed: $on2"
awk -v a="$killed_at" -v b="$again_at" 'BEGIN { printf "failover all registered again s: %.2f\n", b - a }'
echo "failover last outage s (the agents' own view): $(report "$out/failover.txt" "last outage s")"
echo "failover devices set offline by daemon 1: $reaped"
echo "reports: $out"
