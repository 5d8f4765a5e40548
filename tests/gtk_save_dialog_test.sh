#!/usr/bin/env bash
# Drives the real program through GTK's own file dialogs (Qt's GTK platform theme) under a virtual
# X server, by keyboard, as a user would: a name typed without .bin onto an existing keep.bin is
# asked about by the program, declined, then accepted; a new name without .bin gives NAME.bin.
# GTK asks about replacing the name as typed, so only this dialog shows whether keep.bin is safe.
# Usage: gtk_save_dialog_test.sh PROGRAM
#
# The save dialog and the program's question carry the same title, and a closing window keeps its
# title until it is gone, so windows are told apart by their X window ids: each step waits until
# the windows of the step before are no longer viewable, and only then looks for a new one.
set -eEuo pipefail

skipped=77

# The main window's title, the wait's helpers and the UTF-8 locale that Arabic titles need.
# shellcheck source=scripts/lib/main-window.sh
source "$(dirname "$0")/../scripts/lib/main-window.sh"
open_title='اختر ملف bin'
save_title='احفظ الملف الجديد'
offset=106496 # 0x1A000

# What the test is doing, for the one who reads a failure.
step='checking the tools'
# A command that fails anywhere (set -e) says where and what, instead of ending the test silently.
trap 'on_error $? "$BASH_COMMAND" "$LINENO"' ERR
on_error() {
    fail "the command \`$2\` (line $3) ended with status $1"
}

fail() {
    trap - ERR
    set +e
    echo "FAIL: step \"$step\": $*" >&2
    # What the screen showed, for the one who reads the failure.
    if [[ -n ${DISPLAY:-} ]] && command -v xdotool >/dev/null; then
        echo "--- viewable windows (id, title):" >&2
        local id
        for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
            echo "$id $(xdotool getwindowname "$id" 2>/dev/null)" >&2
        done
    fi
    if [[ -n ${GTK_TEST_SCREENSHOT:-} ]] && command -v import >/dev/null; then
        import -window root "$GTK_TEST_SCREENSHOT" 2>/dev/null
        echo "screenshot: $GTK_TEST_SCREENSHOT" >&2
    fi
    if [[ -n ${log:-} && -s $log ]]; then
        echo "--- the program's output:" >&2
        cat "$log" >&2
    fi
    if [[ -n ${xvfb_pid:-} ]] && ended "$xvfb_pid"; then
        echo "--- the X server (process $xvfb_pid) has ended" >&2
    fi
    if [[ -n ${work:-} && -s $work/xvfb.log ]]; then
        echo "--- the X server's output (display ${DISPLAY:-none}):" >&2
        cat "$work/xvfb.log" >&2
    fi
    exit 1
}

# Every step waits for what it needs with a deadline, never for a fixed time.
deadline_seconds=30

# Polls COMMAND... until it succeeds; fails with WHAT once the deadline has passed, or at once if
# the program under test has ended meanwhile.
wait_until() {
    local what=$1
    shift
    local end=$((SECONDS + deadline_seconds)) status
    until "$@"; do
        if [[ -n ${pid:-} ]] && ended "$pid"; then
            status=0
            wait "$pid" || status=$?
            pid=
            fail "the program ended (status $status) while waiting for $what"
        fi
        ((SECONDS < end)) || fail "no $what within ${deadline_seconds} s"
        sleep 0.1
    done
}

# Whether the window with id ID is mapped and viewable. A closed window is either destroyed or
# only unmapped (a hidden dialog kept for later); both count as gone.
viewable() {
    local info
    info=$(xwininfo -id "$1" 2>/dev/null) || return 1
    [[ $info == *'Map State: IsViewable'* ]]
}

gone() {
    ! viewable "$1"
}

# Sets window to the id of the one viewable window titled TITLE; false if there is none or more.
find_window() {
    local ids
    ids=$(windows_titled "$1")
    [[ -n $ids && $ids != *$'\n'* ]] || return 1
    window=$ids
}

# Waits for the one viewable window titled TITLE and sets window to its id. Callers make sure
# that every earlier window with that title is gone first. (Stricter than main-window.sh's
# wait: a second window of the same title fails it, and so does the program's end, with its step.)
wait_for_one_window() {
    wait_until "window \"$1\"" find_window "$1"
}

# Gives window ID the keyboard and waits until it has it.
focus() {
    xdotool windowfocus --sync "$1"
    wait_until "keyboard focus on window $1" has_focus "$1"
}

has_focus() {
    [[ $(xdotool getwindowfocus 2>/dev/null) == "$1" ]]
}

# GTK marks its windows with _GTK_THEME_VARIANT; Qt's own windows do not have it.
made_by_gtk() {
    [[ $(xprop -id "$1" _GTK_THEME_VARIANT) == *=* ]]
}

# An image with the TV signature at the offset, and the HF copy the program must make of it.
make_files() {
    head -c $((offset + 4096)) /dev/urandom >"$files/image.bin"
    printf '\x13\x52\xff\x00\x00\x00\x00\x00' |
        dd of="$files/image.bin" bs=1 seek=$offset conv=notrunc status=none
    cp "$files/image.bin" "$work/expected.bin"
    printf '\xf4\x52\xff\x00\x00\x00\x00\x00' |
        dd of="$work/expected.bin" bs=1 seek=$offset conv=notrunc status=none
    head -c 200000 /dev/urandom >"$files/keep.bin"
    cp "$files/keep.bin" "$work/keep.orig"
}

# The names in the folder, hidden ones included, to catch stray and temporary files.
listing() {
    find "$files" -mindepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '
}

same_as() {
    cmp -s "$1" "$2"
}

# Either the question shows, or keep.bin has been replaced without one.
asked_or_replaced() {
    find_window "$save_title" || ! same_as "$files/keep.bin" "$work/keep.orig"
}

# From the main window: the HF button is the fourth control (select, check, TV, HF); pressing
# Space there opens GTK's save dialog, where NAME is typed over the preset name. Returns once that
# dialog is gone; save_dialog is its id.
convert_to_hf_as() {
    focus "$main_window"
    xdotool key space
    wait_for_one_window "$save_title"
    save_dialog=$window
    made_by_gtk "$save_dialog" || fail "the save dialog $save_dialog is not GTK's"
    focus "$save_dialog"
    xdotool key ctrl+a
    xdotool type --delay 20 "$1"
    xdotool key Return
    wait_until "end of the save dialog $save_dialog" gone "$save_dialog"
}

# The program's question about keep.bin, once the save dialog is gone: answers with KEYS and
# waits until the question is gone.
answer_question() {
    wait_until "question about keep.bin" asked_or_replaced
    same_as "$files/keep.bin" "$work/keep.orig" || fail "keep.bin was replaced with no question"
    question=$window
    ! made_by_gtk "$question" || fail "the question came from GTK, not from the program"
    focus "$question"
    xdotool key "$@"
    wait_until "end of the question $question" gone "$question"
}

# A virtual X server on a display number it picks itself (-displayfd), so that X servers started at
# the same moment by others cannot take the same number, as they can with xvfb-run -a. An X server
# resets when its last client leaves, and a client that connects meanwhile can be turned away:
# without -noreset the program, started just after xprop had left, now and then aborted with
# "could not connect to display".
start_x_server() {
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" \
        2>"$work/xvfb.log" &
    xvfb_pid=$!
    wait_until "display number from the X server" grep -q . "$work/display"
    DISPLAY=:$(head -n 1 "$work/display")
    export DISPLAY
    wait_until "answer from the X server" x_server_answers
}

x_server_answers() {
    xprop -root >/dev/null 2>&1
}

# Ends process PID (a child of this script if CHILD is set) and waits until it has ended, so that
# nothing of this run (an X server in particular) outlives it and meets the next run.
stop() {
    local target=$1 child=${2:-} end=$((SECONDS + deadline_seconds))
    kill "$target" 2>/dev/null || true
    until ended "$target"; do
        if ((SECONDS >= end)); then
            echo "process $target did not end on SIGTERM within ${deadline_seconds} s; killing it" >&2
            kill -KILL "$target" 2>/dev/null || true
            end=$((SECONDS + deadline_seconds))
        fi
        sleep 0.1
    done
    [[ -z $child ]] || wait "$target" 2>/dev/null || true
}

cleanup() {
    trap - ERR
    set +e
    [[ -z ${pid:-} ]] || stop "$pid" child
    [[ -z ${DBUS_SESSION_BUS_PID:-} ]] || stop "$DBUS_SESSION_BUS_PID"
    [[ -z ${xvfb_pid:-} ]] || stop "$xvfb_pid" child
    rm -rf "$work"
}

run() {
    step='starting the X server and the session bus'
    work=$(mktemp -d)
    files=$work/files
    log=$work/program.log
    mkdir "$files"
    trap cleanup EXIT
    start_x_server
    bus=$(dbus-launch --sh-syntax)
    eval "$bus"
    make_files

    step='starting the program'
    (cd "$files" && QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME=gtk3 NO_AT_BRIDGE=1 \
        exec "$program" >"$log" 2>&1) &
    pid=$!
    wait_for_one_window "$main_title"
    main_window=$window

    step='choosing the image in the open dialog'
    # The select button has the focus when the window opens.
    focus "$main_window"
    xdotool key space
    wait_for_one_window "$open_title"
    open_dialog=$window
    made_by_gtk "$open_dialog" || fail "the open dialog is not GTK's: is Qt's GTK theme in use?"
    focus "$open_dialog"
    xdotool key ctrl+l
    xdotool type --delay 20 "$files/image.bin"
    xdotool key Return
    wait_until "end of the open dialog $open_dialog" gone "$open_dialog"
    focus "$main_window"
    xdotool key Tab Tab Tab

    step='1: keep onto keep.bin, declined'
    convert_to_hf_as keep
    # Return answers No, the question's default.
    answer_question Return
    same_as "$files/keep.bin" "$work/keep.orig" || fail "keep.bin changed although declined"
    [[ $(listing) == 'image.bin keep.bin ' ]] || fail "after declining, the folder holds: $(listing)"
    echo "declined: the program asked about keep.bin"

    step='2: keep onto keep.bin, accepted'
    convert_to_hf_as keep
    # Yes has no Latin letter to press in Arabic ("&Yes" is translated): Tab moves from No, the
    # default and focused button, to Yes, and Space presses it.
    answer_question Tab space
    wait_until "converted keep.bin" same_as "$files/keep.bin" "$work/expected.bin"
    echo "accepted: keep.bin is the converted copy"

    step='3: a new name, fresh'
    convert_to_hf_as fresh
    wait_until "converted fresh.bin" same_as "$files/fresh.bin" "$work/expected.bin"
    # A question would have come before the copy was written.
    [[ -z $(windows_titled "$save_title") ]] ||
        fail "a question came for a new name"
    [[ $(listing) == 'fresh.bin image.bin keep.bin ' ]] ||
        fail "after the new name, the folder holds: $(listing)"
    echo "new name: fresh becomes fresh.bin"
    ! ended "$pid" || fail "the program ended early"
    echo "PASS: GTK's save dialog with the program's own question"
}

program=$(realpath "$1")
for tool in Xvfb xdotool xprop xwininfo dbus-launch cmp; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit $skipped; }
done
compgen -G '/usr/lib/*/qt6/plugins/platformthemes/libqgtk3.so' >/dev/null || {
    echo "SKIP: Qt's GTK platform theme (qt6-gtk-platformtheme) is not installed"
    exit $skipped
}
[[ -x $program ]] || fail "no program at $program"
run
