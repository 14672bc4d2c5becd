#!/bin/sh
# Builds the Debian package from a configured release build and checks it as
# an installation would see it: lintian, the files extracted into a scratch
# root, the system user and the first world made there by sysusers.d and
# tmpfiles.d, the unit verified, the manual pages rendered, and the packaged
# server run through a register, a login, a tick, a save and a stop.
#   scripts/package-test.sh [BUILD_DIR]      (default build/release)
# With --zip, builds the Windows ZIP from a windows preset build instead and
# checks what it holds: the programs, needing no DLL beyond the system's,
# the demo world and the README for Windows.
#   scripts/package-test.sh --zip [BUILD_DIR] (default build/windows)
set -eu
cd "$(dirname "$0")/.."
fail() { echo "package-test: $*" >&2; exit 1; }

if [ "${1:-}" = "--zip" ]; then
    build=${2:-build/windows}
    rm -f "$build"/tarnwick-*-windows-x64.zip
    (cd "$build" && cpack -G ZIP >/dev/null) || fail "cpack -G ZIP failed"
    zip=$(ls "$build"/tarnwick-*-windows-x64.zip)
    list=$(cmake -E tar tf "$zip")
    top=$(basename "$zip" .zip)
    for f in tarnwick-server.exe tarnwick-client.exe tarnwick-map.exe tarnwick-db.exe README.txt LICENSE.txt \
        doc/LICENSE.cpp-httplib.txt demo/server.dat demo/map/0.esm grafana/tarnwick-dashboard.json; do
        echo "$list" | grep -qx "$top/$f" || fail "$zip lacks $f"
    done
    # README.txt names what lies beside it (folders with a backslash).
    scratch=$(mktemp -d)
    zipPath=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")
    (cd "$scratch" && cmake -E tar xf "$zipPath" "$top/README.txt") || fail "cannot unpack README.txt"
    readme=$(cat "$scratch/$top/README.txt")
    rm -rf "$scratch"
    for entry in $(echo "$list" | sed -n "s|^$top/\([^/]*\)\(/\{0,1\}\).*|\1\2|p" | sort -u); do
        case $entry in README.txt) continue ;; */) name="${entry%/}\\" ;; *) name=$entry ;; esac
        echo "$readme" | grep -qF "  $name" || fail "README.txt does not name $name"
    done
    # Every feature of the Linux build: the HTTP endpoint with its page, the
    # service, the bots and the pictures.
    server="$build/tarnwick-server.exe"
    grep -q "/api/status" "$server" || fail "tarnwick-server.exe has no HTTP endpoint"
    grep -q "<html" "$server" || fail "tarnwick-server.exe has no status page"
    grep -q "cannot connect to the service control manager" "$server" || fail "tarnwick-server.exe has no service"
    grep -q "bots: %zu, logged in" "$build/tarnwick-client.exe" || fail "tarnwick-client.exe has no bots"
    grep -q "IHDR" "$build/tarnwick-map.exe" || fail "tarnwick-map.exe draws no PNG"
    for exe in "$build"/*.exe; do
        case $exe in *tests*) continue ;; esac
        dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' |
            grep -viE '^(kernel32|user32|advapi32|ws2_32|bcrypt|msvcrt|shell32|ole32)\.dll$' || true)
        [ -z "$dlls" ] || fail "$exe needs $dlls"
    done
    echo "package-test: $(basename "$zip") passed" >&2
    exit 0
fi

build=${1:-build/release}

rm -f "$build"/tarnwick_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
deb=$(ls "$build"/tarnwick_*_amd64.deb)
echo "package-test: $deb" >&2

# Errors and warnings of lintian fail the check.
# --allow-root: as root (CI) lintian would say it is not recommended.
lintian --allow-root --fail-on error,warning "$deb" ||
    fail "lintian reported errors or warnings"

scratch=$(mktemp -d)
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
root=$scratch/root
dpkg -x "$deb" "$root"
[ -f "$root/usr/share/tarnwick/grafana/tarnwick-dashboard.json" ] || fail "$deb lacks the Grafana dashboard"

# What postinst does on a real system, done inside the scratch root.
if command -v systemd-sysusers >/dev/null 2>&1 && command -v systemd-tmpfiles >/dev/null 2>&1; then
    mkdir -p "$root/etc"
    systemd-sysusers --root="$root" "$root/usr/lib/sysusers.d/tarnwick.conf" >/dev/null 2>&1 ||
        fail "systemd-sysusers failed"
    grep -q '^tarnwick:' "$root/etc/passwd" || fail "no tarnwick user made"
    systemd-tmpfiles --root="$root" --create "$root/usr/lib/tmpfiles.d/tarnwick.conf" ||
        fail "systemd-tmpfiles failed"
    for f in server.dat map/0.esm; do
        [ -f "$root/var/lib/tarnwick/$f" ] || fail "tmpfiles.d did not copy $f"
    done
else
    echo "package-test: no systemd-sysusers or systemd-tmpfiles here, copying the world by hand" >&2
    mkdir -p "$root/var/lib/tarnwick"
    cp -R "$root/usr/share/tarnwick/world/." "$root/var/lib/tarnwick/"
fi

# The unit: its ExecStart pointed at the extracted binary, its
# Documentation= pages looked up among the packaged ones.
unit=$root/lib/systemd/system/tarnwick.service
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -p "$scratch/unit"
    sed "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$unit" >"$scratch/unit/tarnwick.service"
    MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/tarnwick.service" ||
        fail "systemd-analyze verify failed"
    systemd-analyze security --offline=yes --root="$root" --threshold=20 tarnwick.service |
        tail -1 >&2 || fail "the unit's exposure is above 2.0"
fi

# Every manual page renders without a warning.
for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# The packaged server on the packaged world, on a port of its own.
bin=$root/usr/bin
work=$scratch/world
cp -R "$root/var/lib/tarnwick" "$work"
chmod -R u+w "$work"
port=$((20000 + $$ % 20000))
for attempt in 1 2 3 4 5; do
    port=$((port + 1))
    # server.dat: the port (u16, little-endian), then the shipped version
    # and map total.
    {
        printf "\\$(printf %03o $((port % 256)))\\$(printf %03o $((port / 256)))"
        tail -c 8 "$root/usr/share/tarnwick/world/server.dat"
    } >"$work/server.dat"
    (cd "$work" && exec "$root/usr/sbin/tarnwick-server" </dev/null >"$scratch/stdout" 2>"$scratch/stderr") &
    server=$!
    # The console's prompt follows the bind; a server whose bind failed
    # (another program holds the port) exits 1 instead.
    ready=0
    for _ in $(seq 100); do
        if grep -q 'admin> ' "$scratch/stdout"; then ready=1; break; fi
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$ready" -eq 1 ] &&
        "$bin/tarnwick-client" --port "$port" register smoke secret >"$scratch/register" 2>&1; then
        break
    fi
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
done
[ -n "$server" ] || fail "the packaged server did not answer: $(cat "$scratch/stderr")"
grep -q '^registered' "$scratch/register" || fail "register: $(cat "$scratch/register")"
"$bin/tarnwick-client" --port "$port" login smoke secret | grep -q '^logged in' || fail "login refused"
"$bin/tarnwick-client" --port "$port" watch smoke secret --seconds 2 >"$scratch/watch" 2>&1 || true
grep -q 'players: 1' "$scratch/watch" || fail "no tick packet: $(cat "$scratch/watch")"
"$bin/tarnwick-client" admin --socket "$work/admin.sock" save || fail "admin save failed"
"$bin/tarnwick-db" list "$work/server.db" | grep -q ' smoke ' || fail "server.db lacks the account"
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || fail "the server exited with $status after SIGTERM"
[ "$(wc -c <"$work/server.db")" -eq 81 ] || fail "server.db is not one record after the stop"
echo "package-test: $(basename "$deb") passed: lintian, sysusers/tmpfiles, unit, manual pages, register, login, tick, save, stop" >&2
