#!/usr/bin/env bash
# Makes the files that ship from the zip that zip.sh wrote and unpacked in build/windows, and
# proves them: given a certificate, signs the zip's programs and DLLs into build/windows-signed
# (sign.sh); checks the programs (check.sh); writes the MSI from the zip's files (signed, given a
# certificate) and SHA256SUMS beside them; then, on a virtual display, starts the window from the
# zip's folder under Wine (wine-window.sh, with a screenshot saved next to the zip) and installs,
# upgrades and removes the MSI under Wine (msi-check.sh). Nothing is built or compiled here: run
# by scripts/windows.sh after its build, and by scripts/signing-check.sh on the build that
# windows.sh left.
#
# Usage: scripts/windows-parts/ship.sh   (after scripts/windows.sh, or its build and zip.sh)
#   The certificate comes from the environment, as scripts/windows.sh documents it
#   (TVHF_SIGN_PKCS12 and the rest); without one the files stay unsigned in build/windows.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

stage() { echo "== $*"; }

signing=0
[ -z "${TVHF_SIGN_PKCS12:-}" ] || signing=1

# The build this signs and checks must be there, and the zip must be the program's latest build:
# a program built again after the zip would otherwise ship from an older zip.
zips=(build/windows/tvhf-converter-*-win64.zip)
program=build/windows/tvhf-converter.exe
if [ ! -f "${zips[0]}" ] || [ ! -f "$program" ]; then
    echo "FAIL: no Windows build with its zip in build/windows: run scripts/windows.sh first" >&2
    exit 1
fi
zip=${zips[0]}
folder=build/windows/unpacked/$(basename "$zip" .zip)
[ -f "$folder/tvhf-converter.exe" ] ||
    { echo "FAIL: the zip is not unpacked in $folder: run scripts/windows.sh first" >&2; exit 1; }
[ ! "$program" -nt "$zip" ] ||
    { echo "FAIL: $program is newer than $zip: run scripts/windows.sh again" >&2; exit 1; }

# The installer: wixl writes it, msitools reads it back, faketime makes it reproducible, lnkinfo
# reads its shortcut.
scripts/lib/install-packages.sh wixl msitools faketime liblnk-utils file
# The signed zip is written again as the unsigned one, with Info-ZIP's zip, on the changelog's time.
((signing == 0)) || scripts/lib/install-packages.sh osslsigncode dpkg-dev zip

# Where the shipped files go: the unsigned ones next to the build, the signed ones apart.
out=build/windows
if ((signing)); then
    out=build/windows-signed
    scripts/windows-parts/sign.sh "$folder" "$out"
    zip=$out/$(basename "$zip")
    folder=$out/unpacked/$(basename "$folder")
fi

scripts/windows-parts/check.sh "$folder"

stage "writing the MSI from the zip's files"
rm -f "$out"/tvhf-converter-*-win64.msi
msi=${zip%.zip}.msi
cmake -D zip="$zip" -P cmake/windows-msi-from-zip.cmake
((signing == 0)) || scripts/windows-parts/sign.sh "$msi"
cmake -D folder="$out" -P cmake/sha256sums.cmake
(cd "$out" && sha256sum -c SHA256SUMS)

stage "the window from the zip under Wine, on a virtual display"
scripts/lib/on-wine-display.sh scripts/windows-parts/wine-window.sh "$folder" "${zip%.zip}.png"
stage "installing, upgrading and removing the MSI under Wine"
# It makes a fresh Wine prefix of its own: only the display is needed here.
# shellcheck source=scripts/lib/wine-common.sh
source scripts/lib/wine-common.sh
xvfb-run -a "${xvfb_screen[@]}" scripts/windows-parts/msi-check.sh "$msi" "$folder"
echo "shipped files checked: $zip, $msi"
