#!/bin/bash
# The journal on a folder the server may not write and on a nearly full
# disk, with 400 bots of tarnwick-client (bench/README.md). Needs root: the
# server runs as nobody in a folder of root's, and a 2 MiB tmpfs is mounted.
#   bench/store-edges.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR holds tarnwick-server, tarnwick-db and tarnwick-client
# (default build/release); the bots come from it too.
set -u
cd "$(dirname "$0")/.."
B=$(cd "${1:-build/release}" && pwd); S=${2:-60}
[ "$(id -u)" = 0 ] || { echo "store-edges: needs root (setpriv, mount)" >&2; exit 1; }
# Whatever it started, and the tmpfs, go with it however it ends.
cleanup() {
    kill $(jobs -p) 2>/dev/null
    [ -n "${M:-}" ] && { umount "$M" 2>/dev/null; rm -rf "$M" "$M.in" "$M.out" "$M.err" "${W:-}"; }
    [ -n "${D:-}" ] && rm -rf "$D" "$D.in" "$D.out" "$D.err"
}
trap cleanup EXIT
trap 'exit 1' INT TERM PIPE
freePort() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

echo "== a folder the server may not write: the journal's size, 400 bots"
D=$(mktemp -d /tmp/tarnwick-edges-XXXXXX)
cp -r data/demo/. "$D"/
PORT=$(freePort)
"$B/tarnwick-db" dat set "$D/server.dat" --port "$PORT" >/dev/null 2>&1
chown -R nobody:nogroup "$D"
mkfifo "$D.in"; exec 3<>"$D.in"
# A first run with the folder writable makes the journal and server.db.
(cd "$D" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$B/tarnwick-server" --register-limit off <"$D.in" >/dev/null 2>&1) &
P=$!; sleep 2; kill -TERM $P; wait $P
chown root:root "$D"; chmod 755 "$D"
(cd "$D" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$B/tarnwick-server" --register-limit off <"$D.in" >"$D.out" 2>"$D.err") &
P=$!; sleep 1
"$B/tarnwick-client" --port "$PORT" bots 400 --seconds "$S" --world "$D" --password secret >/dev/null 2>&1 &
C=$!
for i in $(seq 0 10 "$S"); do printf "%3s s: journal %9s bytes\n" "$i" "$(stat -c %s "$D/server.journal")"; sleep 10; done
wait $C; kill -TERM $P; wait $P
exec 3>&-
rm -rf "$D" "$D.in" "$D.out" "$D.err"; D=

echo "== a 2 MiB disk, full, then 1.9 MB freed at 30 s: free space, journal, server.db, 400 bots"
M=$(mktemp -d /tmp/tarnwick-edges-XXXXXX)
mount -t tmpfs -o size=2m tmpfs "$M" || exit 1
cp -r data/demo/. "$M"/
PORT=$(freePort)
"$B/tarnwick-db" dat set "$M/server.dat" --port "$PORT" >/dev/null 2>&1
W=$(mktemp -d /tmp/tarnwick-edges-XXXXXX); cp -r "$M"/. "$W"/
dd if=/dev/zero of="$M/filler" bs=1k count=1900 2>/dev/null
mkfifo "$M.in"; exec 3<>"$M.in"
(cd "$M" && exec "$B/tarnwick-server" --register-limit off <"$M.in" >"$M.out" 2>"$M.err") &
P=$!; sleep 1
"$B/tarnwick-client" --port "$PORT" bots 400 --seconds 100 --world "$W" --password secret >/dev/null 2>&1 &
C=$!
for i in $(seq 0 5 100); do
    [ "$i" -eq 30 ] && rm -f "$M/filler"
    printf "%3s s: free %5s KB, journal %8s B, server.db %6s B\n" "$i" "$(df -k --output=avail "$M" | tail -1)" \
        "$(stat -c %s "$M/server.journal" 2>/dev/null)" "$(stat -c %s "$M/server.db" 2>/dev/null)"
    sleep 5
done
wait $C; kill -TERM $P; wait $P
grep -v "^20" "$M.err" | tail -n 2
exec 3>&-
umount "$M"; rm -rf "$M" "$M.in" "$M.out" "$M.err" "$W"; M=
