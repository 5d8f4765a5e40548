#!/usr/bin/env bash
# Runs COMMAND on a virtual X display, in the project's Wine prefix (made first if it is not
# there), and ends Wine's processes before the display goes: for windows.sh's tests under Wine and
# ship.sh's window from the zip. Qt under Wine needs a display even for tests.
#
# Usage: scripts/lib/on-wine-display.sh COMMAND [ARG...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/wine-common.sh
source "$repo/scripts/lib/wine-common.sh"

if [ -z "${TVHF_ON_WINE_DISPLAY:-}" ]; then
    exec xvfb-run -a "${xvfb_screen[@]}" env TVHF_ON_WINE_DISPLAY=1 \
        "$repo/scripts/lib/on-wine-display.sh" "$@"
fi
trap 'wineserver -k 2>/dev/null || true' EXIT
prepare_wine_prefix
"$@"
