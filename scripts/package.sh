#!/usr/bin/env bash
# Makes the Debian packages from a build and checks what they hold:
#   scripts/package.sh [BUILD_DIR]      (default build/; prints the .deb and .ddeb paths)
# comm-serd: the daemon, tak-keygen, tak-console, the unit, the sample configuration (a
# conffile), the schema, its upgrade script and the documentation, no server key, no load
# generator; comm-serd-tools: tak-agent-sim and the benchmarks; each with Debian's copyright and
# changelog, the version VERSION-REVISION of the changelog's newest entry and a real maintainer;
# their programs stripped, the debug information in NAME-dbgsym under the programs' build ids.
# The maintainer scripts must be there and parse, and are run in a root of their own
# (DPKG_ROOT) for a remove and a purge: a purge deletes the key, the admin token and the daemon's
# log files, and keeps any other file in the log directory. The packaged configuration sets the
# admin token and keeps the console port on 127.0.0.1; the set-up's block that makes the token
# is run on a directory of the check's own. The dependencies come from dpkg-shlibdeps.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$(cd "${1:-$TAK_ROOT/build}" && pwd)
out="$build/package"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$build/cpack.log" 2>&1 \
    || { cat "$build/cpack.log" >&2; tak_die "cpack failed"; }

cpack_value() { sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$build/CPackConfig.cmake"; }
upstream=$(cpack_value CPACK_PACKAGE_VERSION)
revision=$(cpack_value CPACK_DEBIAN_PACKAGE_RELEASE)
version="$upstream-$revision"
arch=$(dpkg --print-architecture)

failed=0
fail() { tak_say "package check: $*"; failed=1; }

[ -n "$revision" ] || fail "the version $upstream has no Debian revision"
main="$out/comm-serd_${version}_$arch.deb"
tools="$out/comm-serd-tools_${version}_$arch.deb"
made=$(find "$out" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) -printf '%f\n' | sort | tr '\n' ' ')
expected=$(printf '%s\n' "comm-serd_${version}_$arch.deb" "comm-serd-tools_${version}_$arch.deb" \
    "comm-serd-dbgsym_${version}_$arch.ddeb" "comm-serd-tools-dbgsym_${version}_$arch.ddeb" \
    | sort | tr '\n' ' ')
[ "$made" = "$expected" ] || tak_die "cpack made $made in $out, not $expected"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
list() { dpkg-deb -c "$1" | awk '{ print $NF }' | sed 's|^\./|/|'; }
has() { grep -qxF "$2" <<<"$1"; }

# What each package holds, and what it must not.
files=$(list "$main")
for path in /usr/sbin/comm-serd /usr/bin/tak-keygen /usr/bin/tak-console \
    /usr/lib/systemd/system/comm-serd.service /etc/comm-serd/config/config.ini \
    /usr/share/comm-serd/schema.sql /usr/share/comm-serd/upgrade.sql \
    /usr/share/comm-serd/monitoring/comm-serd-dashboard.json \
    /usr/share/comm-serd/monitoring/comm-serd-alerts.yml \
    /usr/share/comm-serd/comm-serd-setup /usr/share/doc/comm-serd/README.md \
    /usr/share/doc/comm-serd/operating.md /usr/share/doc/comm-serd/copyright \
    /usr/share/doc/comm-serd/changelog.Debian.gz /var/log/taksecSerd/; do
    has "$files" "$path" || fail "comm-serd: $path is missing"
done
if grep -q 'scert' <<<"$files"; then fail "a key file is in the package: $(grep scert <<<"$files")"; fi
if grep -q 'admin.token' <<<"$files"; then fail "an admin token is in the package"; fi
if grep -qE '^/usr/local/|/build/|/tests?/' <<<"$files"; then
    fail "files outside the layout: $(grep -E '^/usr/local/|/build/|/tests?/' <<<"$files")"
fi
if grep -qE '/tak-agent-sim$|/bench' <<<"$files"; then
    fail "comm-serd holds the tools: $(grep -E '/tak-agent-sim$|/bench' <<<"$files")"
fi
tool_files=$(list "$tools")
for path in /usr/bin/tak-agent-sim /usr/share/doc/comm-serd-tools/copyright \
    /usr/share/doc/comm-serd-tools/changelog.Debian.gz; do
    has "$tool_files" "$path" || fail "comm-serd-tools: $path is missing"
done
for bench in "$build"/bin/bench_*; do
    [ -x "$bench" ] || continue
    has "$tool_files" "/usr/lib/comm-serd/bench/$(basename "$bench")" \
        || fail "comm-serd-tools: the benchmark $(basename "$bench") is missing"
done
if grep -qE '^/etc/|/sbin/|/usr/bin/tak-(keygen|console)$' <<<"$tool_files"; then
    fail "comm-serd-tools holds the server's files: $(grep -E '^/etc/|/sbin/|/usr/bin/tak-(keygen|console)$' <<<"$tool_files")"
fi

# The control fields.
control() { dpkg-deb -f "$1" "$2"; }
for deb in "$out"/*.deb "$out"/*.ddeb; do
    name=$(basename "$deb")
    [ "$(control "$deb" Version)" = "$version" ] \
        || fail "$name: Version is $(control "$deb" Version), not $version"
    maintainer=$(control "$deb" Maintainer)
    [[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] \
        || fail "$name: Maintainer is not NAME <ADDRESS>: $maintainer"
    case "$maintainer" in *@localhost*) fail "$name: Maintainer is $maintainer" ;; esac
done
depends=$(control "$main" Depends)
for lib in libc6 libssl3 libthrift libprotobuf libmariadb3 libsystemd0 adduser; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(control "$main" Recommends)" = mariadb-server ] || fail "Recommends is not mariadb-server"
# tak-agent-sim was in comm-serd before the revision that moved it: without these the tools
# package cannot be installed over such a comm-serd.
for field in Replaces Breaks; do
    [ "$(control "$tools" "$field")" = "comm-serd (<< 1.0.0-1)" ] \
        || fail "comm-serd-tools: $field is not comm-serd (<< 1.0.0-1): $(control "$tools" "$field")"
done

# Debian's copyright (machine-readable) and changelog (gzip -9n, its newest entry this version)
# in the documentation of each package.
for deb in "$main" "$tools"; do
    package=$(control "$deb" Package)
    tree="$work/$package"
    dpkg-deb -x "$deb" "$tree"
    doc="$tree/usr/share/doc/$package"
    [ -f "$doc/copyright" ] || continue
    [ "$(head -n 1 "$doc/copyright")" = \
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] \
        || fail "$package: copyright is not in the machine-readable format"
    for field in 'Files: \*' 'Copyright: .' 'License: .'; do
        grep -q "^$field" "$doc/copyright" || fail "$package: copyright has no ${field%% *}"
    done
    [ -f "$doc/changelog.Debian.gz" ] || continue
    # gzip -9n: no file name, no time stamp, the best compression.
    header=$(od -An -tx1 -N9 "$doc/changelog.Debian.gz" | tr -d ' \n')
    [ "$header" = 1f8b08000000000002 ] \
        || fail "$package: changelog.Debian.gz is not made by gzip -9n (header $header)"
    gzip -dc "$doc/changelog.Debian.gz" >"$work/changelog"
    newest=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>"$work/parse.err") || true
    [ ! -s "$work/parse.err" ] || fail "$package: changelog: $(cat "$work/parse.err")"
    [ "$newest" = "$version" ] || fail "$package: the changelog's newest entry is $newest, not $version"
    [ "$(dpkg-parsechangelog -l "$work/changelog" -S Source)" = comm-serd ] \
        || fail "$package: the changelog is not comm-serd's"
done

# The packaged configuration keeps the console port on this host and asks for the admin token
# that the set-up makes.
conffile="$work/comm-serd/etc/comm-serd/config/config.ini"
[ "$(tak_ini_get "$conffile" Admin TokenFile '')" = admin.token ] \
    || fail "config.ini: [Admin] TokenFile is not admin.token"
[ "$(tak_ini_get "$conffile" Rpc Bind '')" = 127.0.0.1 ] \
    || fail "config.ini: [Rpc] Bind is not 127.0.0.1"
# The set-up's block that makes the token, as packaged, run on a directory of the check's own
# (the rest of the script changes the host: its users, /var, the server key): a token of 32
# random bytes in hexadecimal, mode 0640, the service's group; run again, it keeps the token.
setup="$work/comm-serd/usr/share/comm-serd/comm-serd-setup"
block=$(sed -n '/^if \[ ! -e "\$confdir\/admin.token" \]; then$/,/^fi$/p' "$setup")
if [ -z "$block" ]; then
    fail "comm-serd-setup has no block that makes admin.token"
else
    tokendir="$work/token"
    mkdir -p "$tokendir"
    group=$(id -gn)
    make_token() { confdir="$tokendir" user="$group" sh -ec "$block" >/dev/null; }
    make_token || fail "the set-up's token block failed"
    token_file="$tokendir/admin.token"
    [ "$(stat -c '%a %G' "$token_file" 2>/dev/null)" = "640 $group" ] \
        || fail "admin.token is not mode 0640, group $group: $(stat -c '%a %G' "$token_file" 2>&1)"
    grep -qxE '[0-9a-f]{64}' "$token_file" && [ "$(wc -l <"$token_file")" = 1 ] \
        || fail "admin.token is not one line of 64 hexadecimal digits"
    first=$(cat "$token_file")
    make_token || fail "the set-up's token block failed when run again"
    [ "$(cat "$token_file")" = "$first" ] || fail "the set-up replaced an existing admin.token"
    [ ! -e "$token_file.new" ] || fail "the set-up left admin.token.new behind"
fi

# The programs are stripped; their debug information is in the dbgsym package under their
# build id.
for deb in "$main" "$tools"; do
    package=$(control "$deb" Package)
    dbgsym="$out/${package}-dbgsym_${version}_$arch.ddeb"
    dbgtree="$work/$package-dbgsym"
    dpkg-deb -x "$dbgsym" "$dbgtree"
    [ "$(control "$dbgsym" Depends)" = "$package (= $version)" ] \
        || fail "$package-dbgsym: Depends is not $package (= $version)"
    programs=0
    while IFS= read -r -d '' program; do
        kind=$(file -b "$program")
        [[ "$kind" == ELF* ]] || continue
        programs=$((programs + 1))
        path=${program#"$work/$package"}
        [[ "$kind" == *", stripped"* ]] || fail "$package: $path is not stripped: $kind"
        id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
        [ -n "$id" ] || { fail "$package: $path has no build id"; continue; }
        debug="$dbgtree/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
        if [ ! -f "$debug" ]; then
            fail "$package-dbgsym: no debug file for $path (build id $id)"
        elif ! readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null; then
            fail "$package-dbgsym: the debug file of $path has no .debug_info"
        fi
    done < <(find "$work/$package" -type f -perm -u+x -print0)
    [ "$programs" -gt 0 ] || fail "$package: no program found"
done

# The maintainer scripts, and what a remove and a purge do in a root of their own. dpkg runs
# prerm remove and postrm remove for a remove, and postrm purge after them for a purge. In
# that root the scripts may touch nothing outside it: rm and rmdir are wrapped to refuse any
# other path, and systemctl (the running system's) must not be called at all.
dpkg-deb -e "$main" "$work/control"
[ "$(cat "$work/control/conffiles" 2>/dev/null)" = /etc/comm-serd/config/config.ini ] \
    || fail "conffiles is not exactly /etc/comm-serd/config/config.ini"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || { fail "no executable $script"; continue; }
    sh -n "$work/control/$script" || fail "$script does not parse"
done

guard="$work/guard"
mkdir -p "$guard"
for tool in rm rmdir; do
    cat >"$guard/$tool" <<EOF
#!/bin/sh
for arg in "\$@"; do
    case "\$arg" in
    -*) ;;
    "\$DPKG_ROOT"/*) ;;
    *) echo "$tool outside the root: \$arg" >>"\$TAK_GUARD_LOG"; exit 1 ;;
    esac
done
exec $(command -v "$tool") "\$@"
EOF
done
printf '#!/bin/sh\necho "systemctl $*" >>"$TAK_GUARD_LOG"\n' >"$guard/systemctl"
chmod +x "$guard"/*

# Each case: the action, the files in the root before it and those left after it (relative
# to the root; the directories that remain end with /).
daemon_logs="var/log/taksecSerd/20261210_104128.log.1.txt var/log/taksecSerd/20261210_104128.log.2.txt var/log/taksecSerd/20261213_220000.log.31.txt"
keys="etc/comm-serd/config/scert.dat etc/comm-serd/config/scert-pub.pem etc/comm-serd/config/scert-pub.hex etc/comm-serd/config/admin.token"
foreign="var/log/taksecSerd/notes.txt var/log/taksecSerd/20261210_104128.log.1.txt.gz var/log/taksecSerd/20261210_104128.log.x.txt"
spool="var/lib/comm-serd/spool/00000001.seg"
cases=(
    "purge: the key and the logs go, the spool stays|purge|$keys $daemon_logs $spool|var/lib/comm-serd/ var/lib/comm-serd/spool/ $spool"
    "purge: a foreign file keeps the log directory|purge|$keys $daemon_logs $foreign|var/log/taksecSerd/ $foreign"
    "purge: the configuration directory stays with a file in it|purge|$keys etc/comm-serd/config/local.ini|etc/comm-serd/ etc/comm-serd/config/ etc/comm-serd/config/local.ini"
    "remove: everything stays|remove|$keys $daemon_logs $spool|etc/comm-serd/ etc/comm-serd/config/ $keys var/log/taksecSerd/ $daemon_logs var/lib/comm-serd/ var/lib/comm-serd/spool/ $spool"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r what action before after <<<"$entry"
    root="$work/root"
    rm -rf "$root"
    mkdir -p "$root"
    for path in $before; do
        mkdir -p "$root/$(dirname "$path")"
        printf 'x\n' >"$root/$path"
    done
    : >"$work/guard.log"
    : >"$work/scripts.err"
    steps=("prerm remove" "postrm remove")
    [ "$action" = purge ] && steps+=("postrm purge")
    for step in "${steps[@]}"; do
        read -r script argument <<<"$step"
        DPKG_ROOT="$root" TAK_GUARD_LOG="$work/guard.log" PATH="$guard:$PATH" \
            "$work/control/$script" "$argument" 2>>"$work/scripts.err" \
            || fail "$what: $script $argument failed: $(cat "$work/scripts.err")"
    done
    [ ! -s "$work/guard.log" ] || fail "$what: outside its root: $(cat "$work/guard.log")"
    left=$(cd "$root" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \) \
        | { grep -vxE '(etc|var|var/log|var/lib)/' || true; } | sort)
    wanted=$(for path in $after; do printf '%s\n' "$path"; done | sort)
    [ "$left" = "$wanted" ] \
        || fail "$what: left [ $(tr '\n' ' ' <<<"$left")] instead of [ $(tr '\n' ' ' <<<"$wanted")]"
done

[ "$failed" -eq 0 ] || tak_die "the packages in $out failed their checks"
tak_say "packages $(basename "$main") ($(wc -l <<<"$files") entries), $(basename "$tools"), their dbgsym: checked"
ls -1 "$out"/*.deb "$out"/*.ddeb
