#!/usr/bin/env bash
# Runs the daemon in the foreground on a fresh Debian 12 machine: installs the packages it
# lacks, builds, starts a private MariaDB with the schema (data under .run/), makes a key file
# and an admin token if none exists and starts comm-serd in the working tree. Ctrl-C stops the daemon and the
# private MariaDB.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$TAK_ROOT"

tak_ensure_packages
tak_build "$TAK_ROOT/build"

cfg=config/config.ini
db_port=$(tak_ini_get "$cfg" Database Port 3306)
db_user=$(tak_ini_get "$cfg" Database User tak)
db_password=$(tak_ini_get "$cfg" Database Password kertowan582)
if tak_port_in_use "$db_port"; then
    tak_die "port $db_port is already held by another database server. The daemon would use that server, not a private one. Either stop it (for example: systemctl stop mariadb), or set a free port under [Database] Port in $cfg, and run this command again."
fi

base="$TAK_ROOT/.run/mariadb-$db_port"
tak_say "starting a private MariaDB on 127.0.0.1:$db_port (data in $base)"
scripts/mariadb.sh start "$base" "$db_port" "$db_user" "$db_password" >/dev/null
trap 'tak_say "stopping the private MariaDB"; scripts/mariadb.sh stop "$base"' EXIT

if [ ! -f config/scert.dat ]; then
    tak_say "no key file: making config/scert.dat and the agents' public key"
    build/bin/tak-keygen --dir config
fi
# The admin endpoint's token ([Admin] TokenFile = admin.token in the sample configuration).
if [ ! -f config/admin.token ]; then
    tak_say "no admin token: making config/admin.token (tak-console --admin-token-file config/admin.token status)"
    (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >config/admin.token && echo >>config/admin.token)
fi

# The daemon reads config/config.ini as it stands, except that its spool is kept in the working
# tree (.run/spool/) rather than in /var/lib.
rundir="$TAK_ROOT/.run/config"
mkdir -p "$rundir"
awk -v dir="$TAK_ROOT/.run/spool/" '
    /^[[:space:]]*\[/ { section = tolower($0); gsub(/[][[:space:]]/, "", section) }
    section == "spool" && tolower($0) ~ /^[[:space:]]*dir[[:space:]]*=/ { print "Dir = " dir; seen = 1; next }
    { print }
    END { if (!seen) { print ""; print "[Spool]"; print "Dir = " dir } }' "$cfg" >"$rundir/config.ini"
ln -sf "$TAK_ROOT/config/scert.dat" "$rundir/scert.dat"
ln -sf "$TAK_ROOT/config/admin.token" "$rundir/admin.token"

tak_say "starting comm-serd (agents on port $(tak_ini_get "$cfg" IPInfo PORT 7300), console RPC on port $(tak_ini_get "$cfg" Rpc Port 7400), spool in .run/spool/); Ctrl-C stops it"
status=0
build/bin/comm-serd --config "$rundir" || status=$?
exit "$status"
