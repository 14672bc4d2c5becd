#!/bin/sh
# The cluster test bed: hosts in network namespaces of their own, each with
# one address on a bridge (10.77.0.0/24, which exists only inside these
# namespaces), PostgreSQL on one host, servers and players on others.
#
#   host  address      link to the bridge
#   db    10.77.0.2    veth (PostgreSQL listens here on port 5432)
#   s1    10.77.0.11   tap - vde_switch - wirefilter - vde_switch - tap
#   s2    10.77.0.12   the same (delay, jitter and loss can be set on it)
#   s3    10.77.0.13   the same
#   b1    10.77.0.21   veth (players, bots)
#   b2    10.77.0.22   veth
#
# The bridge lives in a namespace of its own too, so nothing of the machine's
# own network changes. Each host has an nftables table `bed` whose set `cut`
# holds the addresses it drops, both ways: a partition.
#
#   bed.sh run COMMAND ARGS...
#       Brings a bed up in a new temporary directory, runs COMMAND with
#       TARNWICK_BED set to it, and takes the bed down on every way out (the
#       command's end, a signal, a failure while coming up). COMMAND is
#       bounded to TARNWICK_BED_SECONDS (default 600) seconds. Exit status:
#       COMMAND's, or 77 with a "skipped: ..." line when the bed cannot be
#       made here (not root, no namespaces, a package missing).
#   bed.sh up DIR / bed.sh down DIR
#       The same by hand: DIR must not exist; `down` ends every process in
#       the bed's namespaces and removes them and DIR.
# With TARNWICK_BED set (inside `run`, or exported after `up`):
#   bed.sh exec HOST COMMAND...      runs COMMAND inside HOST's namespace
#   bed.sh netns HOST                prints the name of HOST's namespace
#   bed.sh partition A B             drops everything between A and B
#   bed.sh heal A [B]                ends A's partition from B (or from all)
#   bed.sh link HOST DELAY [LOSS]    sets a server's link, both ways: DELAY
#                                    in ms, "50+20" for 50 +- 20 ms (uniform
#                                    jitter, order kept), LOSS in percent
#   bed.sh dropped HOST              packets HOST's partition has dropped
#   bed.sh db start|stop|restart|pids  PostgreSQL on db (start: a fresh
#                                    instance; stop keeps its data)
#   bed.sh psql SQL [DATABASE]       runs SQL on one of the instance's
#                                    databases (default `tarnwick`; psql -At)
# The database's URIs are in DIR/pg.uri (the Unix socket, reachable from
# any namespace) and DIR/pg.tcp (postgresql://tarnwick@10.77.0.2:5432/...).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pgInstance=${PG_INSTANCE_SCRIPT:-$root/scripts/pg-instance.sh}
hosts="db:10.77.0.2:veth s1:10.77.0.11:vde s2:10.77.0.12:vde s3:10.77.0.13:vde b1:10.77.0.21:veth b2:10.77.0.22:veth"

fail() {
    echo "bed: $*" >&2
    exit 1
}
skip() {
    echo "skipped: $*"
    exit 77
}

field() { echo "$1" | cut -d: -f"$2"; }
addressOf() {
    for h in $hosts; do
        [ "$(field "$h" 1)" = "$1" ] && { field "$h" 2; return 0; }
    done
    fail "no host $1 (hosts: db s1 s2 s3 b1 b2)"
}
bedDir() {
    [ -n "${TARNWICK_BED:-}" ] && [ -r "$TARNWICK_BED/prefix" ] || fail "TARNWICK_BED names no bed"
    echo "$TARNWICK_BED"
}
ns() { echo "$(cat "$(bedDir)/prefix")-$1"; }

# Waits (at most 5 s) until `$@` succeeds.
waitUntil() {
    n=0
    until "$@" >/dev/null 2>&1; do
        n=$((n + 1))
        [ "$n" -lt 100 ] || return 1
        sleep 0.05
    done
}

# What the bed needs, or the reason it cannot be made here.
preflight() {
    [ "$(id -u)" -eq 0 ] || skip "the cluster bed needs root (network namespaces, nftables); CI runs as root"
    for tool in ip nft vde_switch wirefilter timeout; do
        command -v "$tool" >/dev/null 2>&1 ||
            skip "$tool is missing (scripts/setup.sh --test installs iproute2, nftables and vde2)"
    done
    [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is missing (wirefilter's settings are sent with it)"
    probe=twprobe$$
    ip netns add "$probe" 2>/dev/null || skip "network namespaces are not available here (ip netns add failed)"
    ok=1
    ip netns exec "$probe" nft list tables >/dev/null 2>&1 || ok=0
    ip netns del "$probe"
    [ "$ok" -eq 1 ] || skip "nftables does not work inside a network namespace here"
}

# Beds whose owner died without taking them down (a SIGKILL): their
# namespaces are named after the owner's process id, and every process of a
# bed (PostgreSQL, the switches, wirefilter, the servers) runs inside them.
sweep() {
    for n in $(ip netns list 2>/dev/null | sed -n 's/^\(tw[0-9][0-9]*\)-net.*/\1/p'); do
        owner=${n#tw}
        kill -0 "$owner" 2>/dev/null && continue
        for h in net db s1 s2 s3 b1 b2; do
            killNamespace "$n-$h"
        done
        for d in /tmp/tarnwick-bed.*; do
            [ "$(cat "$d/prefix" 2>/dev/null)" = "$n" ] && rm -rf "$d"
        done
    done
}

killNamespace() {
    ip netns list 2>/dev/null | grep -q "^$1\( \|$\)" || return 0
    for pid in $(ip netns pids "$1" 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    ip netns del "$1" 2>/dev/null || true
}

nftRules() {
    cat <<EOF
table inet bed {
    set cut { type ipv4_addr; }
    chain input { type filter hook input priority 0; policy accept; ip saddr @cut counter drop; }
    chain output { type filter hook output priority 0; policy accept; ip daddr @cut counter drop; }
}
EOF
}

# A server's link: its tap and a switch inside its namespace, wirefilter in
# between, a switch and a tap on the bridge.
vdeLink() {
    name=$1
    netns=$2
    dir=$3
    ip netns exec "$prefix-net" vde_switch -t "$name" -s "$dir/vde/$name-br" -d -p "$dir/vde/$name-br.pid" \
        >/dev/null 2>&1 </dev/null || fail "vde_switch on the bridge side of $name did not start"
    ip netns exec "$netns" vde_switch -t eth0 -s "$dir/vde/$name-host" -d -p "$dir/vde/$name-host.pid" \
        >/dev/null 2>&1 </dev/null || fail "vde_switch inside $name did not start"
    waitUntil ip -n "$prefix-net" link show dev "$name" || fail "no tap $name on the bridge side"
    waitUntil ip -n "$netns" link show dev eth0 || fail "no tap inside $name"
    ip netns exec "$prefix-net" wirefilter -v "$dir/vde/$name-host:$dir/vde/$name-br" -M "$dir/vde/$name.mgmt" --daemon \
        --pidfile "$dir/vde/$name-wf.pid" >/dev/null 2>&1 </dev/null || fail "wirefilter for $name did not start"
    waitUntil test -S "$dir/vde/$name.mgmt" || fail "wirefilter for $name has no management socket"
    ip -n "$prefix-net" link set dev "$name" master br0
    ip -n "$prefix-net" link set dev "$name" up
}

up() {
    dir=$1
    [ ! -e "$dir" ] || fail "$dir exists"
    preflight
    sweep
    mkdir -p "$dir/vde"
    chmod 0755 "$dir"
    prefix=tw$$
    echo "$prefix" >"$dir/prefix"
    ip netns add "$prefix-net"
    ip -n "$prefix-net" link set dev lo up
    ip -n "$prefix-net" link add name br0 type bridge
    ip -n "$prefix-net" link set dev br0 up
    : >"$dir/hosts"
    for h in $hosts; do
        name=$(field "$h" 1)
        addr=$(field "$h" 2)
        netns=$prefix-$name
        ip netns add "$netns"
        ip -n "$netns" link set dev lo up
        if [ "$(field "$h" 3)" = vde ]; then
            vdeLink "$name" "$netns" "$dir"
        else
            ip -n "$prefix-net" link add name "$name" type veth peer name eth0 netns "$netns"
            ip -n "$prefix-net" link set dev "$name" master br0
            ip -n "$prefix-net" link set dev "$name" up
        fi
        ip -n "$netns" addr add "$addr/24" dev eth0
        ip -n "$netns" link set dev eth0 up
        nftRules | ip netns exec "$netns" nft -f - || fail "nftables rules for $name were refused"
        echo "$name $netns $addr" >>"$dir/hosts"
    done
    if [ -x "$pgInstance" ] && ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1; then
        TARNWICK_BED=$dir dbStart || fail "PostgreSQL did not start on db"
    else
        echo "PostgreSQL is not installed or scripts/pg-instance.sh is missing" >"$dir/no-db"
    fi
}

down() {
    dir=$1
    [ -r "$dir/prefix" ] || { rm -rf "$dir"; return 0; }
    prefix=$(cat "$dir/prefix")
    if [ -d "$dir/pg" ]; then
        "$pgInstance" stop "$dir/pg" >/dev/null 2>&1 || true
    fi
    for h in db s1 s2 s3 b1 b2 net; do
        killNamespace "$prefix-$h"
    done
    for f in "$dir"/vde/*.pid; do
        [ -r "$f" ] || continue
        pid=$(cat "$f")
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$dir"
}

dbStart() {
    dir=$(bedDir)
    if [ -d "$dir/pg/data" ]; then
        ip netns exec "$(ns db)" "$pgInstance" up "$dir/pg" >&2
    else
        rm -rf "$dir/pg"
        ip netns exec "$(ns db)" "$pgInstance" start "$dir/pg" "$(addressOf db)" 5432 >"$dir/pg.uris" || return 1
        sed -n 1p "$dir/pg.uris" >"$dir/pg.uri"
        sed -n 2p "$dir/pg.uris" >"$dir/pg.tcp"
    fi
}

# Sends one command to a wirefilter's management socket.
wirefilterSet() {
    /usr/bin/python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
def until_prompt():
    got = b""
    while not got.endswith(b"$ "):
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got.decode(errors="replace")
until_prompt()
s.sendall(sys.argv[2].encode() + b"\n")
reply = until_prompt()
if "1000 Success" not in reply:
    sys.exit("wirefilter refused %r: %s" % (sys.argv[2], reply.strip()))
EOF
}

cutAdd() { ip netns exec "$(ns "$1")" nft add element inet bed cut "{ $(addressOf "$2") }"; }
cutDel() { ip netns exec "$(ns "$1")" nft delete element inet bed cut "{ $(addressOf "$2") }" 2>/dev/null || true; }

[ $# -ge 1 ] || fail "usage: bed.sh run COMMAND... | up DIR | down DIR | exec HOST COMMAND... | partition A B | heal A [B] | link HOST DELAY [LOSS] | dropped HOST | db start|stop|restart|pids | psql SQL [DATABASE]"
cmd=$1
shift
case $cmd in
run)
    [ $# -ge 1 ] || fail "run: no command"
    bed=$(mktemp -d /tmp/tarnwick-bed.XXXXXX)
    rmdir "$bed"
    child=""
    # A signal ends the command first (the shell would wait for it before
    # running a trap), then the bed.
    stopChild() { [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true; }
    trap 'down "$bed"' EXIT
    trap 'stopChild; exit 129' HUP
    trap 'stopChild; exit 130' INT
    trap 'stopChild; exit 143' TERM
    started=$(date +%s)
    up "$bed"
    echo "bed: up in $(($(date +%s) - started)) s ($bed)" >&2
    limit=${TARNWICK_BED_SECONDS:-600}
    TARNWICK_BED=$bed timeout -k 5 "$limit" "$@" <&0 &
    child=$!
    status=0
    wait "$child" || status=$?
    child=""
    [ "$status" -ne 124 ] || echo "bed: the command ran past $limit s and was stopped" >&2
    exit "$status"
    ;;
up)
    [ $# -eq 1 ] || fail "usage: bed.sh up DIR"
    trap 'status=$?; [ "$status" -eq 0 ] || down "$1"' EXIT
    up "$1"
    echo "export TARNWICK_BED=$1"
    ;;
down)
    [ $# -eq 1 ] || fail "usage: bed.sh down DIR"
    down "$1"
    ;;
exec)
    [ $# -ge 2 ] || fail "usage: bed.sh exec HOST COMMAND..."
    addressOf "$1" >/dev/null
    netns=$(ns "$1")
    shift
    exec ip netns exec "$netns" "$@"
    ;;
netns)
    addressOf "$1" >/dev/null
    ns "$1"
    ;;
partition)
    [ $# -eq 2 ] || fail "usage: bed.sh partition A B"
    cutAdd "$1" "$2"
    cutAdd "$2" "$1"
    ;;
heal)
    [ $# -ge 1 ] || fail "usage: bed.sh heal A [B]"
    if [ $# -eq 2 ]; then
        cutDel "$1" "$2"
        cutDel "$2" "$1"
    else
        ip netns exec "$(ns "$1")" nft flush set inet bed cut
        for h in $hosts; do
            cutDel "$(field "$h" 1)" "$1"
        done
    fi
    ;;
link)
    [ $# -ge 2 ] || fail "usage: bed.sh link HOST DELAY [LOSS]"
    mgmt=$(bedDir)/vde/$1.mgmt
    [ -S "$mgmt" ] || fail "$1 has no wirefilter (only s1, s2 and s3 do)"
    wirefilterSet "$mgmt" "delay $2"
    wirefilterSet "$mgmt" "loss ${3:-0}"
    ;;
dropped)
    ip netns exec "$(ns "$1")" nft list table inet bed |
        sed -n 's/.*counter packets \([0-9]*\) .*/\1/p' | awk '{ n += $1 } END { print n + 0 }'
    ;;
db)
    dir=$(bedDir)
    [ ! -e "$dir/no-db" ] || fail "$(cat "$dir/no-db")"
    case ${1:-} in
    start) dbStart ;;
    stop) "$pgInstance" down "$dir/pg" ;;
    restart) "$pgInstance" down "$dir/pg" && dbStart ;;
    pids) "$pgInstance" pids "$dir/pg" ;;
    *) fail "usage: bed.sh db start|stop|restart|pids" ;;
    esac
    ;;
psql)
    dir=$(bedDir)
    [ $# -ge 1 ] && [ $# -le 2 ] || fail "usage: bed.sh psql SQL [DATABASE]"
    bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
    port=$(cat "$dir/pg/port")
    "$bin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$dir/pg" -p "$port" -U tarnwick -d "${2:-tarnwick}" -c "$1"
    ;;
*)
    fail "unknown command $cmd"
    ;;
esac
