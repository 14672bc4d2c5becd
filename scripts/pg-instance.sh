#!/bin/sh
# A throwaway PostgreSQL for tests and benchmarks, from Debian's packages
# (/usr/lib/postgresql/*/bin: initdb, pg_ctl), run as an unprivileged user in
# a directory of its own, with its Unix socket inside that directory.
#
#   pg-instance.sh start DIR [LISTEN_ADDR PORT]
#       Creates DIR (which must not exist, or be empty), initialises a cluster
#       in DIR/data, starts it and waits until it answers. The socket is
#       DIR/.s.PGSQL.PORT (PORT 5432 when none is given); with LISTEN_ADDR
#       (an IP address, for example one inside a network namespace) it also
#       listens on LISTEN_ADDR:PORT over TCP. Every connection is trusted (a
#       test instance, never for real data). The superuser is `tarnwick`, and
#       an empty database `tarnwick` is created. Prints on standard output
#       one line, the connection URI over the socket:
#           postgresql:///tarnwick?host=DIR&port=PORT&user=tarnwick
#       and with LISTEN_ADDR a second line, the URI over TCP:
#           postgresql://tarnwick@LISTEN_ADDR:PORT/tarnwick
#       Exit status 0, or 1 with the reason on standard error (its log in
#       DIR/log).
#   pg-instance.sh stop DIR      stops the instance (fast, then immediate)
#                                and removes DIR
#   pg-instance.sh down DIR      stops it and keeps its data (a restart: up)
#   pg-instance.sh up DIR        starts a stopped instance again, as it was
#   pg-instance.sh pids DIR      prints the process ids of the instance, the
#                                postmaster first (for SIGSTOP / SIGCONT /
#                                SIGKILL); nothing when it is not running
#   pg-instance.sh uri DIR       prints the URI lines again
#
# As root (CI), the cluster belongs to the system user `tarnwick-test`,
# created when missing (or `nobody` where no user can be added); every
# directory above DIR must be searchable by that user (the script says which
# is not). Another user runs it as itself.
#
# Environment: PG_INSTANCE_FSYNC=on keeps fsync on (the benchmarks; tests
# run with fsync off); PG_INSTANCE_BIN: the directory of initdb and pg_ctl
# (default: the newest /usr/lib/postgresql/*/bin).
set -eu

usage() {
    echo "usage: $0 start DIR [LISTEN_ADDR PORT] | stop DIR | down DIR | up DIR | pids DIR | uri DIR" >&2
    exit 2
}
fail() {
    echo "pg-instance: $*" >&2
    exit 1
}
[ $# -ge 2 ] || usage
cmd=$1
dir=$2

bin=${PG_INSTANCE_BIN:-}
if [ -z "$bin" ]; then
    bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
[ -n "$bin" ] && [ -x "$bin/pg_ctl" ] || fail "no PostgreSQL server found (scripts/setup.sh --test installs the package postgresql)"

# The user the cluster runs as.
owner() {
    if [ "$(id -u)" -ne 0 ]; then
        id -un
        return
    fi
    if ! id tarnwick-test >/dev/null 2>&1; then
        useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
            tarnwick-test >/dev/null 2>&1 || true
    fi
    if id tarnwick-test >/dev/null 2>&1; then echo tarnwick-test; else echo nobody; fi
}
user=$(owner)
as() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u "$user" -- "$@"
    else
        "$@"
    fi
}

absolute() {
    case $1 in
        /*) echo "$1" ;;
        *) echo "$PWD/$1" ;;
    esac
}
dir=$(absolute "$dir")
data=$dir/data

printUri() {
    port=$(cat "$dir/port")
    echo "postgresql:///tarnwick?host=$dir&port=$port&user=tarnwick"
    if [ -s "$dir/listen" ]; then
        echo "postgresql://tarnwick@$(cat "$dir/listen"):$port/tarnwick"
    fi
}

startServer() {
    as "$bin/pg_ctl" -D "$data" -l "$dir/log" -w -t 60 -s start >/dev/null ||
        { tail -n 20 "$dir/log" >&2 2>/dev/null || true; fail "the server did not start (log: $dir/log)"; }
}

postmaster() {
    [ -r "$data/postmaster.pid" ] || return 0
    pid=$(head -n 1 "$data/postmaster.pid")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
    return 0
}

stopServer() {
    [ -d "$data" ] || return 0
    pid=$(postmaster)
    [ -n "$pid" ] || return 0
    # A stopped (SIGSTOP) instance cannot stop itself.
    kill -CONT "$pid" $(pgrep -P "$pid" 2>/dev/null) 2>/dev/null || true
    as "$bin/pg_ctl" -D "$data" -m fast -w -t 15 -s stop >/dev/null 2>&1 ||
        as "$bin/pg_ctl" -D "$data" -m immediate -w -t 15 -s stop >/dev/null 2>&1 ||
        kill -KILL "$pid" 2>/dev/null || true
}

case $cmd in
start)
    [ $# -eq 2 ] || [ $# -eq 4 ] || usage
    listen=${3:-}
    port=${4:-5432}
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
        fail "$dir is not empty"
    fi
    mkdir -p "$dir"
    # Unix sockets have a short path limit (107 bytes).
    [ ${#dir} -le 90 ] || fail "$dir is too long a path for the socket inside it"
    if [ "$(id -u)" -eq 0 ]; then
        chown "$user" "$dir"
        chmod 0755 "$dir"
        d=$(dirname "$dir")
        while [ "$d" != / ]; do
            runuser -u "$user" -- test -x "$d" || fail "$d cannot be searched by $user (the cluster's user)"
            d=$(dirname "$d")
        done
    fi
    echo "$port" >"$dir/port"
    printf %s "$listen" >"$dir/listen"
    as "$bin/initdb" -D "$data" -U tarnwick --auth=trust -E UTF8 --locale=C.UTF-8 \
        --no-instructions >"$dir/initdb.log" 2>&1 ||
        { tail -n 20 "$dir/initdb.log" >&2; fail "initdb failed"; }
    fsync=${PG_INSTANCE_FSYNC:-off}
    cat >>"$data/postgresql.conf" <<EOF
# pg-instance.sh
listen_addresses = '$listen'
port = $port
unix_socket_directories = '$dir'
max_connections = 100
shared_buffers = 64MB
fsync = $fsync
synchronous_commit = $fsync
full_page_writes = $fsync
logging_collector = off
log_min_messages = warning
EOF
    if [ -n "$listen" ]; then
        echo "host all all 0.0.0.0/0 trust" >>"$data/pg_hba.conf"
        echo "host all all ::/0 trust" >>"$data/pg_hba.conf"
    fi
    startServer
    as "$bin/psql" -X -q -h "$dir" -p "$port" -U tarnwick -d postgres \
        -c "CREATE DATABASE tarnwick" >/dev/null || fail "could not create the database tarnwick"
    printUri
    ;;
stop)
    stopServer
    rm -rf "$dir"
    ;;
down)
    stopServer
    ;;
up)
    [ -d "$data" ] || fail "no instance in $dir"
    [ -z "$(postmaster)" ] || fail "the instance in $dir is running"
    startServer
    ;;
pids)
    pid=$(postmaster)
    [ -n "$pid" ] || exit 0
    echo "$pid"
    pgrep -P "$pid" 2>/dev/null || true
    ;;
uri)
    [ -r "$dir/port" ] || fail "no instance in $dir"
    printUri
    ;;
*) usage ;;
esac
