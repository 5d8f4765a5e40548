#!/usr/bin/env bash
# Runs one Qt Test program of the Windows build under Wine; CTest calls it for every test of the
# "windows" preset. Usage: scripts/windows-parts/wine-test.sh QT_PREFIX PROGRAM.exe [ARG...]
#
# The program finds the Qt DLLs and the MinGW runtime through WINEPATH and Qt's plugins through
# QT_PLUGIN_PATH, so the build folder needs no copies of them. Without an X display, the script
# starts a virtual one for the run and ends Wine's processes before it goes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/wine-common.sh
source "$repo/scripts/lib/wine-common.sh"

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a "${xvfb_screen[@]}" env WINE_TEST_OWN_DISPLAY=1 "$0" "$@"
fi

qt=$1
program=$2
shift 2

runtime() { dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name="$1")"; }
WINEPATH="$(windows_path "$qt/bin");$(windows_path "$(runtime libstdc++-6.dll)")"
WINEPATH+=";$(windows_path "$(runtime libwinpthread-1.dll)")"
export WINEPATH
QT_PLUGIN_PATH=$(windows_path "$qt/plugins")
export QT_PLUGIN_PATH
prepare_wine_prefix

# What QTest writes to a pipe from Wine gets lost; a file named in Windows terms arrives whole.
output=$(mktemp --suffix=.txt)
trap 'rm -f "$output"; [ -z "${WINE_TEST_OWN_DISPLAY:-}" ] || wineserver -k 2>/dev/null || true' EXIT
status=0
wine "$program" -o "$(windows_path "$output"),txt" "$@" 2> >(without_wine_notices >&2) ||
    status=$?
cat "$output"
exit "$status"
