# shellcheck shell=bash
# Sourced by the scripts that run the Windows build under Wine (on-wine-display.sh and the parts
# in windows-parts/), after they set `repo` to this checkout: a Wine prefix of the project's own, Windows paths, and Wine's
# notices kept out of the logs.

export WINEPREFIX=${WINEPREFIX:-$repo/build/wine}
export WINEDEBUG=-all
# Wine turns Windows file names into Linux ones in the locale's character set: without a UTF-8
# locale (a fresh container sets none) an Arabic or Chinese name becomes "???" and is not found.
export LC_ALL=C.UTF-8

# The screen for Qt under Wine, which needs an X display even for tests.
# shellcheck disable=SC2034 # used by the scripts that source this one
xvfb_screen=(-s '-screen 0 1920x1200x24')

# Z: is Wine's drive for the Linux root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Wine's own notices, not the program's: a 64-bit-only install has no 32-bit half (intended), and
# the volume label of Z: cannot be read from its block device.
without_wine_notices() {
    grep -v -e 'wine32 is missing' -e 'multiarch needs' -e 'wine32:i386' \
        -e 'FS volume label and serial are not available' || true
}

# Makes the prefix once. Its windows are unmanaged: under Xvfb no window manager runs, and Wine
# would otherwise wait about 2 s for one at every window it shows.
prepare_wine_prefix() {
    [ ! -f "$WINEPREFIX/.prepared" ] || return 0
    echo "preparing the Wine prefix $WINEPREFIX"
    wine wineboot --init 2>&1 | without_wine_notices
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f 2>&1 | without_wine_notices
    touch "$WINEPREFIX/.prepared"
}
