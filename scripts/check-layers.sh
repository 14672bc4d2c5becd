#!/bin/sh
# Fails when a file in src/ includes a header of an area above its own.
# The areas, bottom up: platform < core < accounts, store < world < net <
# server. An area includes its own headers and those below; accounts and
# store stand side by side. tools/, tests/, bench/ and fuzz/ may include
# anything.
#
# The includes listed in ALLOWED run upward today and are waiting for their
# move; each says why it is still there. An entry whose include is gone
# fails too, so the list only shrinks: delete the entry with the include.
#   scripts/check-layers.sh [SOURCE_DIR]
set -eu
cd "${1:-$(dirname "$0")/..}"

ALLOWED='
src/accounts/user.cpp world/frequency.h    logging out takes the user off its frequency (user_leave), which belongs beside the frequencies
src/world/chat.cpp net/packet.h            the chat handlers build their replies; net/ is to build and send every reply
src/world/chat.cpp net/transport.h         the chat handlers send their replies (net_send)
src/world/chat.cpp server/status.h         a chat line is noted for the status page (status_noteChat)
src/world/item.cpp net/packet.h            the item handlers build their replies; net/ is to build and send every reply
src/world/item.cpp net/transport.h         the item handlers send their replies (net_send)
src/world/move.cpp net/packet.h            the move handlers build their replies; net/ is to build and send every reply
src/world/move.cpp net/transport.h         the move handlers send their replies (net_send)
'

rank() {
    case $1 in
    platform) echo 0 ;;
    core) echo 1 ;;
    accounts | store) echo 2 ;;
    world) echo 3 ;;
    net) echo 4 ;;
    server) echo 5 ;;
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
    done
done >"$found"

status=0
while read -r file inc; do
    if ! echo "$ALLOWED" | grep -q "^$file $inc "; then
        echo "check-layers: $file includes $inc, an area above its own" >&2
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
    echo "check-layers: every include looks down but the $(wc -l <"$found") allowed for now"
fi
exit "$status"
