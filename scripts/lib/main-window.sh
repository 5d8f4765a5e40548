# shellcheck shell=bash
# Sourced by every script that finds the program's window by its Arabic title (the tests, the
# package's, the Windows build's and the installer's checks): the title, written here once, and the
# wait for a window, with the locale that both need.

# Without a UTF-8 locale (a fresh container sets none) Qt's xcb plugin writes the title's
# WM_NAME as a conversion failure, and xdotool and xwininfo cannot match Arabic either, so the
# window is there but never found. Set here for this script and the program it starts, whatever
# the caller's locale; sort and the like ask for C themselves where the order matters.
export LC_ALL=C.UTF-8

# The main window's title, as the program sets it.
# shellcheck disable=SC2034 # used by the scripts that source this one
main_title='تحويل السوفت من تى فى الى اتش فى'

# windows_titled TITLE: the ids of the viewable windows titled exactly TITLE, one a line; nothing
# when there is none.
windows_titled() {
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true
}

# Whether process PID has ended (gone, or a zombie not yet reaped: kill -0 still reaches one).
ended() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [[ ${stat%% *} == Z ]]
}

# wait_for_window TITLE PID SECONDS: waits until a viewable window titled TITLE shows and sets
# window to its id. Returns 1 if none showed within SECONDS, 2 at once if process PID ended first;
# the caller says what went wrong, with what the program printed.
wait_for_window() {
    local title=$1 pid=$2 end=$((SECONDS + $3)) ids
    window=
    while :; do
        ids=$(windows_titled "$title")
        if [ -n "$ids" ]; then
            # shellcheck disable=SC2034 # the caller's result
            window=${ids%%$'\n'*}
            return 0
        fi
        ! ended "$pid" || return 2
        ((SECONDS < end)) || return 1
        # Polled: X offers no wait for a window of a given title.
        sleep 0.1
    done
}
