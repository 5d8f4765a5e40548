#!/usr/bin/env bash
# Starts tvhf-converter.exe from FOLDER under Wine, on the X display already there, with nothing
# from the build on its path; waits for its window, saves a screenshot to SCREENSHOT and closes
# the window as its close button does, then checks that the program ended with status 0. Run by
# ship.sh for the unpacked zip and by msi-check.sh for the installed program.
#
# Usage: scripts/windows-parts/wine-window.sh FOLDER SCREENSHOT
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/wine-common.sh
source "$repo/scripts/lib/wine-common.sh"
# shellcheck source=scripts/lib/main-window.sh
source "$repo/scripts/lib/main-window.sh"

folder=$1
screenshot=$2
window_timeout=60

echo "== starting $folder/tvhf-converter.exe under Wine"
# Nothing from the build: the program must find all it loads in its own folder.
log=$(mktemp)
(cd "$folder" && exec env -u WINEPATH -u QT_PLUGIN_PATH -u QT_QPA_PLATFORM \
    wine tvhf-converter.exe) >"$log" 2>&1 &
pid=$!
status=0
wait_for_window "$main_title" "$pid" "$window_timeout" || status=$?
if ((status == 2)); then
    echo "FAIL: the program exited before showing its window:" >&2
    without_wine_notices <"$log" >&2
    exit 1
elif ((status != 0)); then
    echo "FAIL: no window titled '$main_title' within ${window_timeout} s:" >&2
    without_wine_notices <"$log" >&2
    exit 1
fi
echo "window $window shown:$(xwininfo -id "$window" | grep -E 'Width|Height' | tr -s ' \n' ' ')"
sleep 1 # the first frame
import -window "$window" "$screenshot"
echo "screenshot: $screenshot"

# taskkill without /f asks the window to close, as its close button does. In a prefix made moments
# before, Wine can fail to start taskkill itself ("ShellExecuteEx failed: Internal error", seen once
# in CI for the installed program): asked again, a few times, while the program still runs.
for attempt in 1 2 3 4 5; do
    if wine taskkill /im tvhf-converter.exe 2>&1 | without_wine_notices; then
        break
    fi
    kill -0 "$pid" 2>/dev/null || break
    ((attempt < 5)) || { echo "FAIL: wine taskkill did not start, 5 times" >&2; exit 1; }
done
status=0
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the program ended with status $status:" >&2
    without_wine_notices <"$log" >&2
    exit 1
fi
echo "the window closed; the program ended with status 0"
rm -f "$log"
