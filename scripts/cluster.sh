#!/usr/bin/env bash
# Runs, on this one machine and on loopback ports only, a 3-node MariaDB Galera cluster, two or
# three comm-serd daemons on it and HAProxy in front of their agent ports.
#   cluster.sh start            start every piece (data kept from an earlier run); prints the ports
#   cluster.sh stop [--clean]   stop the daemons, HAProxy and the Galera nodes (--clean: and
#                               remove the data)
#   cluster.sh status           each piece, whether it runs, and the cluster's size
# Environment:
#   TAK_CLUSTER_BASE_PORT  first port of the block of 80 the cluster uses (default 17300)
#   TAK_CLUSTER_DIR        where its data, configuration and logs go (default .run/cluster)
#   TAK_CLUSTER_DAEMONS    2 or 3 daemons (default 3)
#   TAK_CLUSTER_BUILD      the build tree with bin/comm-serd and bin/tak-keygen (default build)
#   TAK_CLUSTER_KEY_FILE   a server key file (scert.dat) for the daemons, instead of a new one
#   TAK_CLUSTER_HEARTBEAT_SECONDS, TAK_CLUSTER_NODE_TIMEOUT_SECONDS
#                          the daemons' [Cluster] HeartbeatSeconds and NodeTimeoutSeconds
#                          (default: the daemon's own, 3 and 15)
# Ports, from BASE: HAProxy's agent port BASE; Galera node i (1..3) SQL BASE+10+i, group
# communication BASE+20+i, IST BASE+30+i, SST BASE+40+i; daemon j (1..3) agents BASE+50+j,
# console BASE+60+j, admin endpoint BASE+70+j.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

base_port=${TAK_CLUSTER_BASE_PORT:-17300}
dir=${TAK_CLUSTER_DIR:-$TAK_ROOT/.run/cluster}
daemons=${TAK_CLUSTER_DAEMONS:-3}
build=${TAK_CLUSTER_BUILD:-$TAK_ROOT/build}
provider=/usr/lib/galera/libgalera_smm.so
db_user=tak
db_password=kertowan582
nodes=3

case "$daemons" in 2 | 3) ;; *) tak_die "TAK_CLUSTER_DAEMONS must be 2 or 3" ;; esac
if ! [[ "$base_port" =~ ^[0-9]+$ ]] || [ "$base_port" -lt 1024 ] || [ "$base_port" -gt 65450 ]; then
    tak_die "TAK_CLUSTER_BASE_PORT must be a number from 1024 to 65450"
fi

sql_port() { echo $((base_port + 10 + $1)); }
group_port() { echo $((base_port + 20 + $1)); }
ist_port() { echo $((base_port + 30 + $1)); }
sst_port() { echo $((base_port + 40 + $1)); }
agent_port() { echo $((base_port + 50 + $1)); }
console_port() { echo $((base_port + 60 + $1)); }
admin_port() { echo $((base_port + 70 + $1)); }
front_port() { echo "$base_port"; }

node_dir() { echo "$dir/galera-$1"; }
daemon_dir() { echo "$dir/daemon-$1"; }

socket_path() {
    # A Unix socket path must stay short; fall back to /tmp for a deep tree.
    local s
    s="$(node_dir "$1")/mysqld.sock"
    if [ ${#s} -gt 100 ]; then s="/tmp/tak-galera-$(printf '%s' "$s" | md5sum | cut -c1-12).sock"; fi
    printf '%s' "$s"
}

client() {
    local node=$1
    shift
    mariadb --no-defaults --socket="$(socket_path "$node")" -uroot "$@"
}

# pid_alive FILE: true when FILE names a process that runs.
pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# stop_pid FILE WHAT: SIGTERM, then wait (up to 120 s) for the end; SIGKILL after that.
stop_pid() {
    local file=$1 what=$2 pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    if kill -0 "$pid" 2>/dev/null; then
        tak_say "stopping $what (PID $pid)"
        kill -TERM "$pid"
        for _ in $(seq 1 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then
            tak_say "$what did not end in 120 s: killing it"
            kill -KILL "$pid"
        fi
    fi
    rm -f "$file"
}

status_var() { client "$1" -N -B -e "show status like '$2'" 2>/dev/null | awk '{print $2}'; }

# ---- Galera nodes -------------------------------------------------------------------------

write_node_config() {
    local i=$1 d user_line="" cluster_address="gcomm://" j sst_method=rsync sst_auth=""
    # A joiner's full copy: mariabackup leaves the donor writable meanwhile; rsync (the
    # fallback) cannot write as root into a private data folder it does not own.
    if command -v mariabackup >/dev/null; then
        sst_method=mariabackup
        # The donor's backup logs in on its socket as root, whom mariadb-install-db made
        # without a password (reachable only through the socket and 127.0.0.1).
        sst_auth="wsrep_sst_auth = root:"
    fi
    d=$(node_dir "$i")
    for j in $(seq 1 "$nodes"); do
        cluster_address+="127.0.0.1:$(group_port "$j"),"
    done
    cluster_address=${cluster_address%,}
    [ "$(id -u)" -eq 0 ] && user_line="user = root"
    cat >"$d/my.cnf" <<EOF
[mysqld]
$user_line
datadir = $d/data
tmpdir = $d/tmp
socket = $(socket_path "$i")
pid-file = $d/mariadbd.pid
log-error = $d/error.log
port = $(sql_port "$i")
bind-address = 127.0.0.1
skip-name-resolve
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
innodb-buffer-pool-size = 64M
binlog_format = ROW
default_storage_engine = InnoDB
innodb_autoinc_lock_mode = 2
wsrep_on = ON
wsrep_provider = $provider
wsrep_cluster_name = tak-cluster-$base_port
wsrep_cluster_address = $cluster_address
wsrep_node_name = galera-$i
wsrep_node_address = 127.0.0.1:$(group_port "$i")
wsrep_provider_options = "gmcast.listen_addr=tcp://127.0.0.1:$(group_port "$i");ist.recv_addr=127.0.0.1:$(ist_port "$i");gcache.size=64M"
wsrep_sst_method = $sst_method
wsrep_sst_receive_address = 127.0.0.1:$(sst_port "$i")
$sst_auth
EOF
}

# wait_synced NODE: polls the node until it reports Synced; fails when it ends or takes 180 s.
wait_synced() {
    local i=$1 d state=""
    d=$(node_dir "$i")
    for _ in $(seq 1 1800); do
        pid_alive "$d/node.pid" ||
            { tail -n 30 "$d/error.log" >&2; tak_die "Galera node $i ended at start-up (log: $d/error.log)"; }
        state=$(status_var "$i" wsrep_local_state_comment || true)
        [ "$state" = Synced ] && return 0
        sleep 0.1
    done
    tak_die "Galera node $i is not Synced after 180 s (state: ${state:-no answer}; log: $d/error.log)"
}

start_node() {
    local i=$1 d extra=()
    d=$(node_dir "$i")
    if pid_alive "$d/node.pid"; then
        tak_say "Galera node $i runs already (PID $(cat "$d/node.pid"))"
        return 0
    fi
    local p
    for p in "$(sql_port "$i")" "$(group_port "$i")" "$(ist_port "$i")" "$(sst_port "$i")"; do
        tak_port_in_use "$p" && tak_die "port $p (Galera node $i) is taken; choose another TAK_CLUSTER_BASE_PORT"
    done
    # A folder of temporary files of its own: a MariaDB server at its start deletes every #sql*
    # file in its tmpdir, which in a shared /tmp are other servers' temporary tables in use (the
    # bootstrap of mariadb-install-db fails on losing one).
    mkdir -p "$d/tmp"
    write_node_config "$i"
    if [ ! -d "$d/data/mysql" ]; then
        TMPDIR="$d/tmp" mariadb-install-db --no-defaults --datadir="$d/data" "${user_args[@]}" \
            --auth-root-authentication-method=normal --skip-test-db --force >"$d/install.log" 2>&1 ||
            { cat "$d/install.log" >&2; tak_die "mariadb-install-db failed for Galera node $i"; }
    fi
    if [ "$i" -eq 1 ]; then
        # Node 1 starts a new cluster. After a stop in the reverse order it was the last to
        # end and may; after a crash of the whole cluster it is declared so by hand here.
        extra=(--wsrep-new-cluster)
        [ -f "$d/data/grastate.dat" ] &&
            sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$d/data/grastate.dat"
    fi
    rm -f "$(socket_path "$i")"
    tak_say "starting Galera node $i (SQL 127.0.0.1:$(sql_port "$i"))"
    mariadbd --defaults-file="$d/my.cnf" "${extra[@]}" </dev/null >"$d/stdout.log" 2>&1 &
    echo $! >"$d/node.pid"
    wait_synced "$i"
}

load_schema() {
    local esc_pw=${db_password//\'/\'\'}
    [ -f "$dir/schema-loaded" ] && return 0
    tak_say "loading sql/schema.sql and the account $db_user through Galera node 1"
    client 1 <<SQL
CREATE DATABASE IF NOT EXISTS security_dev CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS auditEvent_dev CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$esc_pw';
CREATE USER IF NOT EXISTS '$db_user'@'localhost' IDENTIFIED BY '$esc_pw';
GRANT ALL PRIVILEGES ON security_dev.* TO '$db_user'@'127.0.0.1', '$db_user'@'localhost';
GRANT ALL PRIVILEGES ON auditEvent_dev.* TO '$db_user'@'127.0.0.1', '$db_user'@'localhost';
SQL
    client 1 <"$TAK_ROOT/sql/schema.sql"
    touch "$dir/schema-loaded"
}

# ---- daemons ------------------------------------------------------------------------------

# The Galera nodes in the order daemon j tries them: its own first, then the others.
daemon_hosts() {
    local j=$1 k n list=""
    for k in $(seq 0 $((nodes - 1))); do
        n=$(((j - 1 + k) % nodes + 1))
        list+="127.0.0.1:$(sql_port "$n"), "
    done
    printf '%s' "${list%, }"
}

write_daemon_config() {
    local j=$1 d
    d=$(daemon_dir "$j")
    mkdir -p "$d/config" "$d/log" "$d/spool"
    cat >"$d/config/config.ini" <<EOF
; comm-serd $j of the cluster made by scripts/cluster.sh (rewritten at every start)
[IPInfo]
IP = 127.0.0.1
PORT = $(agent_port "$j")

[Database]
Host = $(daemon_hosts "$j")
User = $db_user
Password = $db_password

[Rpc]
Bind = 127.0.0.1
Port = $(console_port "$j")

[Log]
Dir = $d/log/
Console = off
Level = INFO

[Admin]
Listen = 127.0.0.1:$(admin_port "$j")
TokenFile = admin.token

[Limits]
StopDrainSeconds = 20

[Spool]
Dir = $d/spool/

[Cluster]
NodeId = node-$j
Advertise = 127.0.0.1:$(console_port "$j")
EOF
    if [ -n "${TAK_CLUSTER_HEARTBEAT_SECONDS:-}" ]; then
        echo "HeartbeatSeconds = $TAK_CLUSTER_HEARTBEAT_SECONDS" >>"$d/config/config.ini"
    fi
    if [ -n "${TAK_CLUSTER_NODE_TIMEOUT_SECONDS:-}" ]; then
        echo "NodeTimeoutSeconds = $TAK_CLUSTER_NODE_TIMEOUT_SECONDS" >>"$d/config/config.ini"
    fi
    ln -sf "$dir/keys/scert.dat" "$d/config/scert.dat"
    ln -sf "$dir/keys/admin.token" "$d/config/admin.token"
}

make_keys() {
    mkdir -p "$dir/keys"
    if [ ! -f "$dir/keys/scert.dat" ] && [ -n "${TAK_CLUSTER_KEY_FILE:-}" ]; then
        cp "$TAK_CLUSTER_KEY_FILE" "$dir/keys/scert.dat"
    elif [ ! -f "$dir/keys/scert.dat" ]; then
        tak_say "making the daemons' key file (one for all: an agent may reach any of them)"
        "$build/bin/tak-keygen" --dir "$dir/keys" >/dev/null
    fi
    if [ ! -f "$dir/keys/admin.token" ]; then
        (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/keys/admin.token" &&
            echo >>"$dir/keys/admin.token")
    fi
}

healthz() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$(admin_port "$1")/healthz" || true; }

start_daemon() {
    local j=$1 d code=""
    d=$(daemon_dir "$j")
    if pid_alive "$d/comm-serd.pid"; then
        tak_say "daemon $j runs already (PID $(cat "$d/comm-serd.pid"))"
        return 0
    fi
    local p
    for p in "$(agent_port "$j")" "$(console_port "$j")" "$(admin_port "$j")"; do
        tak_port_in_use "$p" && tak_die "port $p (daemon $j) is taken; choose another TAK_CLUSTER_BASE_PORT"
    done
    write_daemon_config "$j"
    tak_say "starting daemon $j (agents $(agent_port "$j"), console $(console_port "$j"), admin $(admin_port "$j"); database $(daemon_hosts "$j"))"
    # A session of its own, so that a Ctrl-C meant for the caller does not reach it.
    setsid "$build/bin/comm-serd" --config "$d/config" </dev/null >"$d/stdout.log" 2>&1 &
    echo $! >"$d/comm-serd.pid"
    for _ in $(seq 1 600); do
        pid_alive "$d/comm-serd.pid" ||
            { tail -n 20 "$d/stdout.log" >&2; tak_die "daemon $j ended at start-up (see $d/stdout.log and $d/log/)"; }
        code=$(healthz "$j")
        [ "$code" = 200 ] && return 0
        sleep 0.1
    done
    tak_die "daemon $j is not healthy after 60 s (/healthz: ${code:-no answer}; see $d/log/)"
}

# ---- HAProxy ------------------------------------------------------------------------------

haproxy_socket() {
    local s="$dir/haproxy.sock"
    if [ ${#s} -gt 100 ]; then s="/tmp/tak-haproxy-$(printf '%s' "$s" | md5sum | cut -c1-12).sock"; fi
    printf '%s' "$s"
}

start_haproxy() {
    local j
    if pid_alive "$dir/haproxy.pid"; then
        tak_say "HAProxy runs already (PID $(cat "$dir/haproxy.pid"))"
        return 0
    fi
    tak_port_in_use "$(front_port)" && tak_die "port $(front_port) (HAProxy) is taken; choose another TAK_CLUSTER_BASE_PORT"
    {
        cat <<EOF
# Made by scripts/cluster.sh (rewritten at every start).
global
    maxconn 5000
    stats socket $(haproxy_socket) mode 600 level admin

defaults
    mode tcp
    timeout connect 5s
    # Agents keep their connection for hours; the daemon's keepalive probes an idle one.
    timeout client 2h
    timeout server 2h
    timeout check 2s

frontend agents
    bind 127.0.0.1:$(front_port)
    default_backend daemons

backend daemons
    balance leastconn
    option httpchk GET /healthz
    default-server inter 1s fall 2 rise 2
    # A connection refused by a daemon that has just ended (before its checks have failed) is
    # tried again, the last time at another daemon.
    retries 2
    option redispatch
EOF
        for j in $(seq 1 "$daemons"); do
            echo "    server daemon-$j 127.0.0.1:$(agent_port "$j") check port $(admin_port "$j")"
        done
    } >"$dir/haproxy.cfg"
    haproxy -c -q -f "$dir/haproxy.cfg" || tak_die "HAProxy refuses $dir/haproxy.cfg"
    tak_say "starting HAProxy (agents 127.0.0.1:$(front_port))"
    haproxy -D -f "$dir/haproxy.cfg" -p "$dir/haproxy.pid" >"$dir/haproxy.log" 2>&1 ||
        { cat "$dir/haproxy.log" >&2; tak_die "HAProxy did not start"; }
}

# wait_haproxy_up: polls HAProxy's stats until it counts every daemon up (one started again under
# a running HAProxy is taken back only once its checks pass); fails after 30 s.
wait_haproxy_up() {
    local up=0
    for _ in $(seq 1 300); do
        up=$(echo "show stat" | socat - "UNIX-CONNECT:$(haproxy_socket)" 2>/dev/null |
            awk -F, '$1 == "daemons" && $2 != "BACKEND" && $18 == "UP"' | wc -l) || up=0
        [ "$up" -eq "$daemons" ] && return 0
        sleep 0.1
    done
    tak_die "HAProxy counts $up of $daemons daemons up after 30 s (see $dir/haproxy.cfg)"
}

# ---- commands -----------------------------------------------------------------------------

user_args=()
[ "$(id -u)" -eq 0 ] && user_args=(--user=root)

cmd_start() {
    command -v haproxy >/dev/null || tak_die "haproxy is not installed (apt-get install haproxy)"
    command -v socat >/dev/null || tak_die "socat is not installed (apt-get install socat)"
    [ -f "$provider" ] || tak_die "no Galera provider at $provider (apt-get install galera-4)"
    [ -x "$build/bin/comm-serd" ] || tak_die "no $build/bin/comm-serd: build first (or set TAK_CLUSTER_BUILD)"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    local i j
    start_node 1
    load_schema
    for i in $(seq 2 "$nodes"); do start_node "$i"; done
    # The daemons' own first node is the first of their list; the others stand by.
    make_keys
    for j in $(seq 1 "$daemons"); do start_daemon "$j"; done
    start_haproxy
    wait_haproxy_up
    tak_say "cluster up: agents at 127.0.0.1:$(front_port) (HAProxy); wsrep_cluster_size $(status_var 1 wsrep_cluster_size)"
}

cmd_stop() {
    local clean=0 i j
    [ "${1:-}" = --clean ] && clean=1
    [ -d "$dir" ] || return 0
    dir=$(cd "$dir" && pwd)
    for j in $(seq 1 3); do stop_pid "$(daemon_dir "$j")/comm-serd.pid" "daemon $j"; done
    stop_pid "$dir/haproxy.pid" HAProxy
    # In the reverse order of their start: node 1, the last to end, may start the cluster again.
    for i in $(seq "$nodes" -1 1); do
        local d
        d=$(node_dir "$i")
        stop_pid "$d/node.pid" "Galera node $i"
    done
    if [ "$clean" -eq 1 ]; then
        tak_say "removing $dir"
        rm -rf "$dir"
    fi
}

cmd_status() {
    local i j d state size code up=0
    dir=$(cd "$dir" 2>/dev/null && pwd) || { echo "no cluster under ${TAK_CLUSTER_DIR:-.run/cluster}"; return 1; }
    for i in $(seq 1 "$nodes"); do
        d=$(node_dir "$i")
        if pid_alive "$d/node.pid"; then
            state=$(status_var "$i" wsrep_local_state_comment || true)
            size=$(status_var "$i" wsrep_cluster_size || true)
            echo "galera-$i   127.0.0.1:$(sql_port "$i")  running (PID $(cat "$d/node.pid")) state ${state:-?} wsrep_cluster_size ${size:-?}"
            up=$((up + 1))
        else
            echo "galera-$i   127.0.0.1:$(sql_port "$i")  stopped"
        fi
    done
    for j in $(seq 1 3); do
        d=$(daemon_dir "$j")
        [ -d "$d" ] || continue
        if pid_alive "$d/comm-serd.pid"; then
            code=$(healthz "$j")
            echo "daemon-$j   agents 127.0.0.1:$(agent_port "$j")  running (PID $(cat "$d/comm-serd.pid")) /healthz ${code:-no answer}"
        else
            echo "daemon-$j   agents 127.0.0.1:$(agent_port "$j")  stopped"
        fi
    done
    if pid_alive "$dir/haproxy.pid"; then
        echo "haproxy    agents 127.0.0.1:$(front_port)  running (PID $(cat "$dir/haproxy.pid"))"
        if command -v socat >/dev/null; then
            echo "show stat" | socat - "UNIX-CONNECT:$(haproxy_socket)" 2>/dev/null |
                awk -F, '$1 == "daemons" && $2 != "BACKEND" { print "  " $2 " " $18 }' || true
        fi
    else
        echo "haproxy    agents 127.0.0.1:$(front_port)  stopped"
    fi
    [ "$up" -gt 0 ]
}

case "${1:-}" in
start) cmd_start ;;
stop) cmd_stop "${2:-}" ;;
status) cmd_status ;;
*) tak_die "usage: cluster.sh start|stop [--clean]|status" ;;
esac
