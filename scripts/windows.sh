#!/usr/bin/env bash
# Builds the program for 64-bit Windows on Linux and proves the build under Wine: installs what is
# missing, unpacks Qt for Windows, cross-builds the "windows" preset, then runs its parts, in
# scripts/windows-parts/:
#   zip.sh    writes build/windows/tvhf-converter-<version>-win64.zip and unpacks it
#   ship.sh   makes and proves the files that ship, from that zip: with a certificate, signs the
#             zip's programs and DLLs (sign.sh); checks that every DLL the zip's files import is
#             in the zip or part of Windows, and the program's resources, manifest and PE
#             hardening (check.sh); writes the MSI next to the zip, from the zip's files
#             (cmake/windows-msi-from-zip.cmake), and SHA256SUMS beside them; on a virtual
#             display, starts the window from the unpacked zip (wine-window.sh, with a screenshot
#             saved next to the zip) and installs, upgrades and removes the MSI under Wine
#             (msi-check.sh)
# and, on a virtual display, runs the tests under Wine (CTest runs each through wine-test.sh).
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

# A certificate's settings are checked before the build, not after it.
if [ -n "${TVHF_SIGN_PKCS12:-}" ]; then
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

# The parts, each a script of its own: the zip, then the files that ship from it.
scripts/windows-parts/zip.sh
scripts/windows-parts/ship.sh

stage "tests under Wine, on a virtual display"
scripts/lib/on-wine-display.sh ctest --preset windows
echo "windows build checked: its tests under Wine, and the files that ship (above)"
