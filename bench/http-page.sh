#!/bin/sh
# The real server with --http and N bots (default 2,000; the registration
# limit is turned off for them), measured by the
# bots' own summary (requests, tick packets, replies missing) and the server's
# pass histogram from /metrics: first with no page open, then with the status
# page open in headless Chromium watching a frequency, then closed again.
#   bench/http-page.sh [BUILD_DIR] [N] [SECONDS]
# Everything runs on 127.0.0.1 in a temporary directory and is ended on exit.
set -eu
build=${1:-build/release}
bots=${2:-2000}
seconds=${3:-15}
server="$build/tarnwick-server"
client="$build/tarnwick-client"
[ -x "$server" ] && [ -x "$client" ] || { echo "build $build first" >&2; exit 1; }
chromium=$(command -v chromium || true)
[ -n "$chromium" ] || { echo "needs Debian's chromium" >&2; exit 1; }
server=$(realpath "$server")
client=$(realpath "$client")

dir=$(mktemp -d /tmp/tarnwick-http-page-XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# Free ports picked by the kernel, a 64 x 64 open map.
ports=$(/usr/bin/python3 - "$dir" <<'EOF'
import os, socket, struct, sys
d = sys.argv[1]
def free(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
udp, tcp = free(socket.SOCK_DGRAM), free(socket.SOCK_STREAM)
open(os.path.join(d, "server.dat"), "wb").write(struct.pack("<HII", udp, 1, 1))
os.makedirs(os.path.join(d, "map"))
open(os.path.join(d, "map", "0.esm"), "wb").write(struct.pack("<HH", 64, 64) + bytes(64 * 64) + b"\0\0")
print(udp, tcp)
EOF
)
udp=${ports% *}
tcp=${ports#* }
mkfifo "$dir/in"
(cd "$dir" && exec "$server" --http "127.0.0.1:$tcp" --register-limit off <"$dir/in" >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
pids="$pids $!"
exec 3>"$dir/in"  # the console's input stays open
for _ in $(seq 100); do
    grep -q "admin> " "$dir/stdout.txt" 2>/dev/null && break
    sleep 0.1
done

# The pass histogram's count and sum, to compare the phases.
passes() {
    /usr/bin/python3 - "http://127.0.0.1:$tcp/metrics" <<'EOF'
import sys, urllib.request
text = urllib.request.urlopen(sys.argv[1], timeout=10).read().decode()
v = {l.split()[0]: float(l.split()[1]) for l in text.splitlines() if l.startswith("tarnwick_tick_pass_duration_seconds_")}
print(int(v["tarnwick_tick_pass_duration_seconds_count"]), v["tarnwick_tick_pass_duration_seconds_sum"])
EOF
}

phase() {
    name=$1
    before=$(passes)
    (cd "$dir" && "$client" --port "$udp" bots "$bots" --seconds "$seconds" --world "$dir" >"$dir/bots.txt" 2>&1) || true
    after=$(passes)
    echo "== $name"
    grep -E "^(bots|requests sent|tick packets received|replies missing)" "$dir/bots.txt" || cat "$dir/bots.txt"
    set -- $before $after
    /usr/bin/python3 -c "n=$3-$1; print('passes: %d, mean %.2f ms' % (n, ($4-$2)/max(n,1)*1000))"
}

phase "page closed"
profile="$dir/chromium-profile"
sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox="--no-sandbox"
"$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" $sandbox \
    --remote-debugging-port=0 "http://127.0.0.1:$tcp/#watch=0.0&map=0" >/dev/null 2>&1 &
chrome=$!
pids="$pids $chrome"
sleep 3
phase "page open (watching map 0, frequency 0; the map's players listed)"
kill "$chrome" 2>/dev/null || true
wait "$chrome" 2>/dev/null || true
phase "page closed again"
