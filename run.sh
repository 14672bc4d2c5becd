#!/bin/sh
# Builds the server and starts it on the demo world in ./run (server.dat and
# maps are refreshed from data/demo; accounts in run/server.db are kept).
set -eu
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset release >&2
cmake --build --preset release >&2
mkdir -p run/map
cp data/demo/server.dat run/
cp data/demo/map/*.esm run/map/
cd run
exec ../build/release/tarnwick-server
