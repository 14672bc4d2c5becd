#!/bin/sh
# Builds the server and the tools (no tests: build/run) and starts the server
# on the demo world in ./run (server.dat and maps are refreshed from
# data/demo; accounts in run/server.db are kept).
set -eu
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset run >&2
cmake --build --preset run >&2
mkdir -p run/map
cp data/demo/server.dat run/
cp data/demo/map/*.esm run/map/
cd run
exec ../build/run/tarnwick-server
