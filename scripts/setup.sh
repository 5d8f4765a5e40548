#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds
# one CMake preset. Usage: scripts/setup.sh PRESET [EXTRA_PACKAGE...]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
shift || true
packages=(cmake ninja-build g++ qt6-base-dev fonts-dejavu-core "$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]})); then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
        sudo=(sudo)
    fi
    echo "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
