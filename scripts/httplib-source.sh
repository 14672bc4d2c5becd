#!/bin/sh
# The Windows build's HTTP library: Debian's libcpp-httplib-dev holds the
# declarations only (the code is in its Linux shared library), so the
# cross-build compiles the whole header from Debian's source package of the
# same version, with Debian's patches applied. This fetches it with apt-get
# source, through the machine's own Debian sources as deb-src and apt lists
# of its own (the system's apt configuration is left as it is), and puts the
# header in build/deps/cpp-httplib/httplib.h. Nothing is done when the header
# of that version is there already.
#   scripts/httplib-source.sh
set -eu
cd "$(dirname "$0")/.."
out=build/deps/cpp-httplib
version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev 2>/dev/null || true)
if [ -z "$version" ]; then
    echo "httplib-source: libcpp-httplib-dev is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi
if [ -f "$out/httplib.h" ] && [ "$(cat "$out/version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi
for tool in apt-get dpkg-source; do
    command -v "$tool" >/dev/null || { echo "httplib-source: $tool is missing (dpkg-dev)" >&2; exit 1; }
done

work=$PWD/build/deps/apt
rm -rf "$work"
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
# The Debian archives the machine installs from, as source archives.
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /debian-archive-keyring/ { sub(/Types: deb\n/, "Types: deb-src\n"); print }' \
        "$f" > "$work/parts/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
    sed -n 's|^deb \(.*/debian\(-security\)\{0,1\}/\{0,1\} .*\)$|deb-src \1|p' /etc/apt/sources.list \
        > "$work/parts/list.list"
fi
: > "$work/sources.list"
apt() {
    apt-get -q -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/parts" \
        -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" \
        -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}
echo "httplib-source: fetching Debian's source of cpp-httplib $version" >&2
apt update >&2
# apt-get source's NOTICE that the packaging lives in Git, and its "Please
# use: git clone ...", is meant for package maintainers: left out here, so
# that nobody takes it for a step to do. Everything else it says is shown.
if ! (cd "$work/get" && apt source --download-only "cpp-httplib=$version") > "$work/source.log" 2>&1; then
    cat "$work/source.log" >&2
    exit 1
fi
awk '/^NOTICE: / { notice = 1 } !notice { print } notice && /^to retrieve the latest/ { notice = 0 }' \
    "$work/source.log" >&2
(cd "$work/get" && dpkg-source -x --no-check ./*.dsc src) >&2
mkdir -p "$out"
cp "$work/get/src/httplib.h" "$work/get/src/LICENSE" "$out/"
echo "$version" > "$out/version"
rm -rf "$work"
echo "httplib-source: $out/httplib.h ($version)" >&2
