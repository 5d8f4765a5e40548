#!/usr/bin/env bash
# Builds the program for 64-bit Windows on Linux and proves the build under Wine: installs what is
# missing, unpacks Qt for Windows, cross-builds the "windows" preset, then runs its parts, in
# scripts/windows-parts/:
#   zip.sh    writes build/windows/tvhf-converter-<version>-win64.zip and unpacks it
#   sign.sh   with a certificate: signs the zip's programs and DLLs, and the MSI
#   check.sh  checks that every DLL the zip's files import is in the zip or part of Windows, and
#             the program's resources, manifest and PE hardening
#   cmake/windows-msi-from-zip.cmake   writes the MSI next to the zip, from the zip's files
# and SHA256SUMS beside them; then, on a virtual display, runs the tests under Wine and starts the
# window from the unpacked zip (wine-window.sh, with a screenshot saved next to the zip), and
# installs, upgrades and removes the MSI under Wine (msi-check.sh).
#
# Given a code-signing certificate, the signed zip, MSI and SHA256SUMS go to build/windows-signed,
# and the checks, the window and the installer's check run on the signed files (the test programs,
# which are not shipped, run as without a certificate). The unsigned zip in build/windows, which
# they are made from, stays as it is without a certificate.
#
# Usage: scripts/windows.sh [--build-qt]
#   --build-qt       builds Qt for Windows from Debian's source (scripts/windows-parts/build-qt.sh,
#                    once: it is cached) instead of taking the prebuilt archive; also taken when
#                    QT_WINDOWS_DIR is unset and ../shared/windows does not exist
#   QT_WINDOWS_DIR   folder that holds qt6.4.2-mingw-w64-x86_64.tar.xz (default: ../shared/windows
#                    beside this checkout)
#   TVHF_SIGN_PKCS12         the certificate and its private key, a PKCS#12 file (.p12, .pfx)
#   TVHF_SIGN_PASSWORD_FILE  a file that holds its password (first line), or
#   TVHF_SIGN_PASSWORD       the password itself; it goes to osslsigncode in a file of mode 0600,
#                            never on a command line, and is never printed
#   TVHF_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional): the signature then stays
#                            valid after the certificate expires
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

stage() { echo "== $*"; }

build_qt=0
if [ "${1:-}" = --build-qt ] ||
    { [ -z "${QT_WINDOWS_DIR:-}" ] && [ ! -d "$repo/../shared/windows" ]; }; then
    build_qt=1
fi

signing=0
if [ -n "${TVHF_SIGN_PKCS12:-}" ]; then
    signing=1
    [ -f "$TVHF_SIGN_PKCS12" ] ||
        { echo "FAIL: TVHF_SIGN_PKCS12: no file $TVHF_SIGN_PKCS12" >&2; exit 1; }
    if [ -n "${TVHF_SIGN_PASSWORD_FILE:-}" ]; then
        [ -f "$TVHF_SIGN_PASSWORD_FILE" ] ||
            { echo "FAIL: TVHF_SIGN_PASSWORD_FILE: no file $TVHF_SIGN_PASSWORD_FILE" >&2; exit 1; }
    elif [ -z "${TVHF_SIGN_PASSWORD+set}" ]; then
        echo "FAIL: TVHF_SIGN_PKCS12 needs TVHF_SIGN_PASSWORD_FILE or TVHF_SIGN_PASSWORD" >&2
        exit 1
    fi
fi

stage "installing what is missing"
scripts/lib/install-packages.sh cmake ninja-build xz-utils g++-mingw-w64-x86-64-posix qt6-base-dev \
    qt6-base-dev-tools librsvg2-bin icoutils wine wine64 xvfb xauth xdotool x11-utils imagemagick \
    fonts-dejavu-core
# CPack's zip is written again with Info-ZIP's zip, the same bytes from the same sources
# (cmake/reproducible-zip.cmake).
scripts/lib/install-packages.sh zip
# The installer: wixl writes it, msitools reads it back, faketime makes it reproducible, lnkinfo
# reads its shortcut.
scripts/lib/install-packages.sh wixl msitools faketime liblnk-utils file
((signing == 0)) || scripts/lib/install-packages.sh osslsigncode dpkg-dev

if ((build_qt)); then
    qt_cache=${XDG_CACHE_HOME:-$HOME/.cache}/tvhf-converter
    stage "Qt for Windows from Debian's source, in $qt_cache"
    scripts/windows-parts/build-qt.sh "$qt_cache"
    QT_WINDOWS_DIR=$qt_cache
fi
stage "unpacking Qt for Windows"
archive=${QT_WINDOWS_DIR:-$repo/../shared/windows}/qt6.4.2-mingw-w64-x86_64.tar.xz
[ -f "$archive" ] ||
    { echo "FAIL: no Qt for Windows at $archive (set QT_WINDOWS_DIR, or --build-qt)" >&2; exit 1; }
# Which archive is unpacked: another one, or the same one rebuilt, is unpacked again.
unpacked=build/windows-qt/.unpacked
archive_id="$(realpath "$archive") $(stat -c '%s %Y' "$archive")"
if [ ! -f "$unpacked" ] || [ "$(cat "$unpacked")" != "$archive_id" ]; then
    rm -rf build/windows-qt
    mkdir -p build/windows-qt
    tar -xJf "$archive" -C build/windows-qt
    echo "$archive_id" >"$unpacked"
fi
cat build/windows-qt/qt6.4.2-mingw-w64-x86_64/SOURCE.txt

stage "building the windows preset"
cmake --preset windows >/dev/null
cmake --build --preset windows

# The parts, each a script of its own: the zip, its signing, the checks of its programs, the MSI.
scripts/windows-parts/zip.sh
zip=$(echo build/windows/tvhf-converter-*-win64.zip)
folder=build/windows/unpacked/$(basename "$zip" .zip)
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

stage "on a virtual display"
# shellcheck source=scripts/lib/wine-common.sh
source scripts/lib/wine-common.sh
# The tests, then the window from the zip, in one X server; Wine's processes end with it.
# shellcheck disable=SC2016 # expanded by the inner shell
xvfb-run -a "${xvfb_screen[@]}" bash -c '
    set -euo pipefail
    repo=$1
    source scripts/lib/wine-common.sh
    trap "wineserver -k 2>/dev/null || true" EXIT
    prepare_wine_prefix
    echo "== tests under Wine"
    ctest --preset windows
    scripts/windows-parts/wine-window.sh "$2" "$3"' windows.sh "$repo" "$folder" "${zip%.zip}.png"
stage "installing, upgrading and removing the MSI under Wine"
xvfb-run -a "${xvfb_screen[@]}" scripts/windows-parts/msi-check.sh "$msi" "$folder"
echo "windows build checked: $zip, $msi"
