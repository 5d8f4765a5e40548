#!/usr/bin/env bash
# Writes build/windows/tvhf-converter-<version>-win64.zip from the built windows preset (CPack,
# then cmake/reproducible-zip.cmake), lists it, and unpacks it as a user would into
# build/windows/unpacked, checking that it holds one folder.
#
# Usage: scripts/windows-parts/zip.sh   (after the windows preset is built: scripts/windows.sh)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

echo "== writing the zip"
rm -f build/windows/tvhf-converter-*-win64.zip
cpack --preset windows >/dev/null
zip=$(echo build/windows/tvhf-converter-*-win64.zip)
[ -f "$zip" ] || { echo "FAIL: cpack wrote no zip" >&2; exit 1; }
unzip_listing=$(cmake -E tar tf "$zip")
echo "$zip, $(stat -c %s "$zip") bytes:"
grep -v '/LICENSES/Qt/.' <<<"$unzip_listing" | grep -v '/$' | sed 's/^/  /'
echo "  and $(grep -c '/LICENSES/Qt/.' <<<"$unzip_listing") files under LICENSES/Qt/"

# The zip as a user unpacks it: one folder.
rm -rf build/windows/unpacked
mkdir -p build/windows/unpacked
(cd build/windows/unpacked && cmake -E tar xf "$repo/$zip")
[ "$(ls build/windows/unpacked)" = "$(basename "$zip" .zip)" ] ||
    { echo "FAIL: the zip does not hold one folder" >&2; exit 1; }
