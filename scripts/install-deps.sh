#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is present already.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  libboost-system-dev libboost-filesystem-dev libboost-thread-dev libboost-program-options-dev
  libboost-dev libssl-dev libmosquitto-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  mosquitto mosquitto-clients openssl
  python3-pytest python3-pytest-xdist python3-paho-mqtt python3-aiohttp python3-cryptography
  zip unzip dpkg-dev systemd
  libprotobuf-dev protobuf-compiler stress-ng lintian
  libsystemd-dev prometheus man-db
)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# the system mosquitto service is not used by the tests; each test starts its own broker
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  systemctl stop mosquitto || true
fi

# Node.js runs the JavaScript test peers; Debian's nodejs ships npm separately
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
# MQTT peers written in JavaScript (MQTT.js, a Sparkplug B edge node), pinned by the lock file
if ! (cd tests/peers && npm ls --omit=dev >/dev/null 2>&1); then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
