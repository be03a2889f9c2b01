#!/usr/bin/env bash
# Sessions, handshakes, policy push, host queries, encrypted traffic and a restart of the daemon
# under its agents, in one run: builds the daemon and bench_sessions, starts a private MariaDB of
# its own (data under .run/), runs bench_sessions (arguments are passed on, e.g. --sessions 5000
# --restart 5000 --perf), and draws the RSS, handshake and restart plots with gnuplot (installed
# when missing). Prints the report's table; writes .run/bench-sessions/{report.md,sessions.dat,
# handshakes.dat,restart.dat,sessions-rss.png,handshakes.png,restart.png} and, with --perf, the daemon's profile during the traffic phase (perf-top.txt) and the
# machine's during the host queries and the policy push (queries-top.txt, push-top.txt).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
cd "$TAK_ROOT"

tak_ensure_packages
command -v gnuplot >/dev/null || tak_sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
tak_build "$TAK_ROOT/build" >/dev/null

out="$TAK_ROOT/.run/bench-sessions"
base="$TAK_ROOT/.run/bench-mariadb"
port=$(tak_free_port 13700)
scripts/mariadb.sh stop "$base"
tak_say "starting a private MariaDB on 127.0.0.1:$port"
# The registrations of 20 000 agents are 20 000 commits: without a log flush to disk for each,
# the server keeps up with them and the figures are the daemon's (TAK_MARIADB_OPTS overrides).
TAK_MARIADB_OPTS=${TAK_MARIADB_OPTS:---innodb-flush-log-at-trx-commit=2} \
    scripts/mariadb.sh start "$base" "$port" >/dev/null
trap 'scripts/mariadb.sh stop "$base"' EXIT

mkdir -p "$out"
rm -f "$out"/*.data "$out"/*.data.old "$out"/*-top.txt "$out"/*.dat "$out"/*.png
build/bin/bench_sessions --db-port "$port" --out "$out" "$@"

if [ -f "$out/perf.data" ]; then
    perf report -i "$out/perf.data" --stdio --no-children --sort dso,symbol 2>/dev/null |
        grep -E '^ +[0-9]' | head -n 25 >"$out/perf-top.txt" || true
    tak_say "the daemon's top costs during the traffic phase ($out/perf-top.txt):"
    head -n 10 "$out/perf-top.txt" >&2
fi
# The whole machine during the host queries and the policy push: the threads that had the CPUs
# (the daemon's name themselves; swapper is idle time), then the top symbols.
for phase in queries push; do
    [ -f "$out/$phase.data" ] || continue
    {
        perf report -i "$out/$phase.data" --stdio --no-children -g none --sort comm 2>/dev/null |
            grep -E '^ +[0-9]' | head -n 15
        echo
        perf report -i "$out/$phase.data" --stdio --no-children -g none --sort comm,dso,symbol \
            2>/dev/null | grep -E '^ +[0-9]' | head -n 25
    } >"$out/$phase-top.txt" || true
    tak_say "the machine's threads during the $phase phase ($out/$phase-top.txt):"
    head -n 10 "$out/$phase-top.txt" >&2
done

gnuplot <<EOF
set terminal pngcairo size 900,520 noenhanced
set grid
set key left top

set output "$out/sessions-rss.png"
set title "comm-serd: resident memory against registered idle sessions"
set xlabel "registered sessions"
set ylabel "daemon RSS (MiB)"
plot "$out/sessions.dat" using 1:(\$2/1024.0) with linespoints pt 7 ps 0.5 title "VmRSS"

set output "$out/handshakes.png"
set key right center
set title "comm-serd: handshakes per second against agents connecting at once"
set xlabel "agents connecting at once"
set ylabel "completed handshakes per second"
set logscale x 2
plot "$out/handshakes.dat" using 1:2 with linespoints pt 7 title "daemon (key offer, answer, registration)", \
     "$out/handshakes.dat" using 1:4 with lines dt 2 title "server crypto alone on all cores (keygen + sign + SM2 decrypt)", \
     "$out/handshakes.dat" using 1:5 with lines dt 3 title "SM2 decrypt of the key answer alone on all cores"
EOF
plots="$out/sessions-rss.png $out/handshakes.png"

# The restart (none with --restart 0): agents registered again against time, the CPU-bound time
# of the same run as a dashed line.
if [ -f "$out/restart.dat" ]; then
    bound=$(awk '$1 == "#" && $2 == "cpu_bound_seconds" { print $3 }' "$out/restart.dat")
    marker=""
    if [ -n "$bound" ]; then
        marker="set arrow from $bound, graph 0 to $bound, graph 1 nohead dt 2 lc rgb 'gray40'
set label 'CPU-bound time ($bound s)' at $bound, graph 0.5 left offset 0.5,0"
    fi
    gnuplot <<EOF
set terminal pngcairo size 900,520 noenhanced
set grid
set key right bottom
set output "$out/restart.png"
set title "comm-serd: agents registered again after the daemon was killed and started again"
set xlabel "seconds since the new daemon listens"
set ylabel "agents registered again"
set yrange [0:*]
$marker
plot "$out/restart.dat" using 1:2 with lines lw 2 title "agents registered again (as the agents count)", \
     "$out/restart.dat" using 1:3 with lines lw 1 dt 3 title "sessions registered (as the daemon counts)"
EOF
    plots="$plots $out/restart.png"
fi
tak_say "plots: $plots"
