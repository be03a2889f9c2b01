#!/usr/bin/env bash
# Figures of a cluster on this one machine: scripts/cluster.sh with two daemons on a 3-node
# Galera cluster, HAProxy in front, and tak-agent-sim as the agents.
#
#   bench/cluster_figures.sh [--agents N] [--uploads K] [--lines L] [--failover-agents M]
#
# 1. Ingest: N agents register and each makes K uploads of L system-log lines, waiting for each
#    answer; once all to daemon 1's own port (one node), once through HAProxy (spread over two
#    nodes). Reports the lines stored per second (from the agents' start to the last row
#    committed, by the daemons' commserd_rows_stored_total) of each run and their ratio (two
#    against one); the limit measured in the same run is the one-node figure.
# 2. Failover: M agents through HAProxy that reconnect when their connection ends; daemon 2 is
#    killed (SIGKILL) once all are registered; reports how many each daemon held, how long until
#    every agent was registered again (through daemon 1), and how many devices daemon 1 had set
#    offline for the dead node by then.
#
# Builds nothing: it needs a built tree (build/, or TAK_CLUSTER_BUILD) and the packages of
# scripts/cluster.sh. The cluster runs on its own port block (TAK_CLUSTER_BASE_PORT, default
# 17500 here) and data directory (.run/cluster-bench), is made afresh, and is stopped and removed
# at the end. Never fails on a figure: it reports.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

agents=200
uploads=50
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

# metrics J: daemon J's /metrics.
metrics() {
    curl -s -H "Authorization: Bearer $(cat "$TAK_CLUSTER_DIR/keys/admin.token")" \
        "http://127.0.0.1:$(admin_port "$1")/metrics"
}
# metric J NAME [LABELS]: the value of a series on daemon J's /metrics (0 when absent).
metric() {
    metrics "$1" | awk -v name="$2" -v labels="${3:-}" '
        $1 == name labels { v = $2 } END { print (v == "" ? 0 : v) }'
}
# report FILE KEY: the value of a "key: value" line of a tak-agent-sim report.
report() { sed -n "s/^$2: //p" "$1" | head -n1; }

cluster stop --clean >/dev/null 2>&1 || true
tak_say "starting the cluster (3 Galera nodes, 2 daemons, HAProxy) on ports $base.."
cluster start >"$out/start.log" 2>&1 || { tail -n 30 "$out/start.log"; tak_die "cluster.sh start failed"; }

# stored J: the rows daemon J has committed, every table.
stored() { metrics "$1" | awk '/^commserd_rows_stored_total[{ ]/ { n += $2 } END { printf "%d", n }'; }
total_stored() { echo $(($(stored 1) + $(stored 2))); }

# run NAME PORT PREFIX: one ingest run; prints the lines stored per second, from the start of
# the agents to the last line committed.
run() {
    local name=$1 port=$2 prefix=$3 before start end want
    before=$(total_stored)
    want=$((before + agents * uploads * lines))
    start=$(date +%s.%N)
    # Held (--seconds) until every line is stored, then told to end (it reports at SIGTERM).
    "$sim" --port "$port" load --agents "$agents" --rate 0 --uploads "$uploads" --lines "$lines" \
        --mac-prefix "$prefix" --seconds 600 >"$out/$name.txt" 2>&1 &
    local pid=$!
    for _ in $(seq 1 6000); do [ "$(total_stored)" -ge "$want" ] && break; sleep 0.05; done
    end=$(date +%s.%N)
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ "$(total_stored)" -ge "$want" ] || { echo 0; return; }
    awk -v n="$((agents * uploads * lines))" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }'
}

tak_say "ingest, one node: $agents agents x $uploads uploads x $lines lines to daemon 1"
one=$(run one-node "$(agent_port 1)" b1)
tak_say "ingest, two nodes: the same through HAProxy"
two=$(run two-nodes "$front" b2)

tak_say "failover: $failover_agents agents through HAProxy, then daemon 2 killed"
rm -f "$out/failover.ready"
"$sim" --port "$front" load --agents "$failover_agents" --rate 0 --mac-prefix f1 --reconnect \
    --seconds 0 --ready-file "$out/failover.ready" >"$out/failover.txt" 2>&1 &
sim_pid=$!
for _ in $(seq 1 600); do [ -s "$out/failover.ready" ] && break; sleep 0.1; done
held1=$(metric 1 commserd_sessions '{state="registered"}')
held2=$(metric 2 commserd_sessions '{state="registered"}')
kill -KILL "$(cat "$TAK_CLUSTER_DIR/daemon-2/comm-serd.pid")"
killed_at=$(date +%s.%N)
# Every agent registered again: daemon 1 holds them all.
for _ in $(seq 1 1200); do
    [ "$(metric 1 commserd_sessions '{state="registered"}')" -ge "$failover_agents" ] && break
    sleep 0.1
done
again_at=$(date +%s.%N)
# The dead node's devices daemon 1 set offline meanwhile (none when all were back first).
reaped=$(metric 1 commserd_cluster_reaped_rows_total)
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true

echo
echo "cluster figures ($(nproc) CPUs, $(date -u +%Y-%m-%d))"
echo "ingest one node lines/s: $one"
echo "ingest two nodes lines/s: $two"
awk -v a="$one" -v b="$two" 'BEGIN { if (a > 0) printf "ingest two against one: %.2f\n", b / a }'
echo "agents per node through HAProxy: daemon 1 $held1, daemon 2 $held2"
awk -v a="$killed_at" -v b="$again_at" 'BEGIN { printf "failover all registered again s: %.2f\n", b - a }'
echo "failover last outage s (the agents' own view): $(report "$out/failover.txt" "last outage s")"
echo "failover devices set offline by daemon 1: $reaped (0 when every agent was back before the node timed out)"
echo "reports: $out"
