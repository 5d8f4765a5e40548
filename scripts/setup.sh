#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds
# one CMake preset. Usage: scripts/setup.sh PRESET [EXTRA_PACKAGE...]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
shift || true
scripts/install-packages.sh cmake ninja-build g++ qt6-base-dev qt6-translations-l10n fonts-dejavu-core "$@"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
