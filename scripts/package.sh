#!/usr/bin/env bash
# Makes the two installable forms of the link from the dev build (built first if needed):
#   build/dev/packages/mqtt-2.1.0.zip       a DSA link folder (bin/mqtt, dslink.json, docs/) for
#                                           a broker's link manager
#   build/dev/packages/mqtt_2.1.0_<arch>.deb  a Debian package with a systemd service
# Prints the two paths.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export CCACHE_BASEDIR="$ROOT"
./scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${JOBS:-$(nproc)}" --target mqtt deb_changelog man_page >/dev/null
out="$ROOT/build/dev/packages"
mkdir -p "$out"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install build/dev --component link --strip --prefix "$stage/mqtt" >/dev/null
rm -f "$out/mqtt-2.1.0.zip"
(cd "$stage" && zip -qr "$out/mqtt-2.1.0.zip" mqtt)
echo "$out/mqtt-2.1.0.zip"

(cd build/dev && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/mqtt_2.1.0_*.deb
