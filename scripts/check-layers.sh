#!/bin/sh
# Fails when a file in src/ includes a header of an area above its own.
# The areas, bottom up: platform < core < accounts < store < world < net <
# server. An area includes its own headers and those below: the store keeps
# the accounts, so accounts never include the store. Outside the store, src/
# reaches it through its interfaces alone: store/store.h, and store/pg.h for
# the shared database; never the formats' headers. tools/, tests/, bench/
# and fuzz/ may include anything.
#
# The includes listed in ALLOWED run upward today and are waiting for their
# move; each says why it is still there. An entry whose include is gone
# fails too, so the list only shrinks: delete the entry with the include.
#   scripts/check-layers.sh [SOURCE_DIR]
set -eu
cd "${1:-$(dirname "$0")/..}"

ALLOWED='
src/net/deferred.cpp store/database.h the record codec, for the shared database backend: to move behind store.h
src/net/deferred.cpp store/journal.h the same
'

rank() {
    case $1 in
    platform) echo 0 ;;
    core) echo 1 ;;
    accounts) echo 2 ;;
    store) echo 3 ;;
    world) echo 4 ;;
    net) echo 5 ;;
    server) echo 6 ;;
    *) echo "" ;;
    esac
}

found=$(mktemp)
trap 'rm -f "$found"' EXIT
for file in $(find src -name '*.h' -o -name '*.cpp' | sort); do
    own=$(echo "$file" | cut -d/ -f2)
    ownRank=$(rank "$own")
    [ -n "$ownRank" ] || continue
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" | while read -r inc; do
        area=${inc%%/*}
        [ "$area" != "$inc" ] || continue
        incRank=$(rank "$area")
        [ -n "$incRank" ] || continue
        if [ "$incRank" -gt "$ownRank" ]; then echo "$file $inc"; fi
        if [ "$area" = store ] && [ "$own" != store ] && [ "$inc" != store/store.h ] && [ "$inc" != store/pg.h ]; then echo "$file $inc"; fi
    done
done >"$found"

status=0
while read -r file inc; do
    if ! echo "$ALLOWED" | grep -q "^$file $inc "; then
        if [ "${inc%%/*}" = store ] && [ "$(rank "$(echo "$file" | cut -d/ -f2)")" -gt 3 ]; then
            echo "check-layers: $file includes $inc; outside the store only store/store.h and store/pg.h" >&2
        else
            echo "check-layers: $file includes $inc, an area above its own" >&2
        fi
        status=1
    fi
done <"$found"
echo "$ALLOWED" | while read -r file inc reason; do
    [ -n "$file" ] || continue
    if ! grep -qx "$file $inc" "$found"; then
        echo "check-layers: $file no longer includes $inc; delete its entry in scripts/check-layers.sh" >&2
        exit 1
    fi
done || status=1
if [ "$status" -eq 0 ]; then
    allowed=$(wc -l <"$found")
    if [ "$allowed" -eq 0 ]; then
        echo "check-layers: every include looks down"
    else
        echo "check-layers: every include looks down but the $allowed allowed for now"
    fi
fi
exit "$status"
