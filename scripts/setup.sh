#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures one CMake
# preset and builds it: all of it, or only TARGET and what it needs.
# Usage: scripts/setup.sh PRESET [--target TARGET] [EXTRA_PACKAGE...]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
shift || true
target=()
if [ "${1:-}" = --target ]; then
    target=(--target "$2")
    shift 2
fi
scripts/lib/install-packages.sh cmake ninja-build g++ qt6-base-dev liburing-dev qt6-translations-l10n \
    fonts-dejavu-core "$@"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "${target[@]}"
