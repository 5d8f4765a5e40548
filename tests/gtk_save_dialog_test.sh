#!/usr/bin/env bash
# Drives the real program through GTK's own file dialogs (Qt's GTK platform theme) under a virtual
# X server, by keyboard, as a user would: a name typed without .bin onto an existing keep.bin is
# asked about by the program, declined, then accepted; a new name without .bin gives NAME.bin.
# GTK asks about replacing the name as typed, so only this dialog shows whether keep.bin is safe.
# Usage: gtk_save_dialog_test.sh PROGRAM
set -euo pipefail

skipped=77

main_title='تحويل السوفت من تى فى الى اتش فى'
open_title='اختر ملف bin'
save_title='احفظ الملف الجديد'
offset=106496 # 0x1A000

fail() {
    echo "FAIL: $*" >&2
    # What the screen showed, for the one who reads the failure.
    if [[ -n ${GTK_TEST_SCREENSHOT:-} ]] && command -v import >/dev/null; then
        import -window root "$GTK_TEST_SCREENSHOT" 2>/dev/null || true
        echo "screenshot: $GTK_TEST_SCREENSHOT" >&2
    fi
    if [[ -n ${log:-} && -s $log ]]; then
        echo "--- the program's output:" >&2
        cat "$log" >&2
    fi
    if [[ -n ${work:-} && -s $work/xvfb.log ]]; then
        echo "--- the X server's output (display ${DISPLAY:-none}):" >&2
        cat "$work/xvfb.log" >&2
    fi
    exit 1
}

# Every step waits for what it needs with a deadline, never for a fixed time.
deadline_seconds=30

# Polls COMMAND... until it succeeds; fails with WHAT once the deadline has passed.
wait_until() {
    local what=$1
    shift
    local end=$((SECONDS + deadline_seconds))
    until "$@"; do
        ((SECONDS < end)) || fail "no $what within ${deadline_seconds} s"
        sleep 0.1
    done
}

# The one visible window titled TITLE, other than the window EXCLUDED; prints its id.
visible_window() {
    local title=$1 excluded=${2:-} id
    for id in $(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null); do
        if [[ $id != "$excluded" ]]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

quiet() {
    "$@" >/dev/null
}

no_visible_window() {
    ! visible_window "$@" >/dev/null
}

# Waits for a window titled TITLE (not EXCLUDED), gives it the keyboard; prints its id.
focus_window() {
    local title=$1 excluded=${2:-} id
    wait_until "window \"$title\"" quiet visible_window "$title" "$excluded"
    id=$(visible_window "$title" "$excluded")
    xdotool windowfocus --sync "$id"
    wait_until "keyboard focus on \"$title\"" has_focus "$id"
    echo "$id"
}

has_focus() {
    [[ $(xdotool getwindowfocus 2>/dev/null) == "$1" ]]
}

# GTK marks its windows with _GTK_THEME_VARIANT; Qt's own windows do not have it.
made_by_gtk() {
    xprop -id "$1" _GTK_THEME_VARIANT | grep -q '='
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
    visible_window "$save_title" "$save_dialog" >/dev/null ||
        ! same_as "$files/keep.bin" "$work/keep.orig"
}

# From the main window: the HF button is the fourth control (select, check, TV, HF); pressing
# Space there opens GTK's save dialog, where NAME is typed over the preset name.
convert_to_hf_as() {
    local name=$1
    # The windows of the round before may still be closing; they have the same title.
    wait_until "end of the last save dialog" no_visible_window "$save_title"
    focus_window "$main_title" >/dev/null
    xdotool key space
    save_dialog=$(focus_window "$save_title")
    made_by_gtk "$save_dialog" || fail "the save dialog is not GTK's"
    xdotool key ctrl+a
    xdotool type --delay 20 "$name"
    xdotool key Return
}

# A virtual X server on a display number it picks itself (-displayfd), so that X servers started at
# the same moment by others cannot take the same number, as they can with xvfb-run -a.
start_x_server() {
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    wait_until "X server" grep -q . "$work/display"
    DISPLAY=:$(head -n 1 "$work/display")
    export DISPLAY
    wait_until "answer from the X server" x_server_answers
}

x_server_answers() {
    xprop -root >/dev/null 2>&1
}

cleanup() {
    local started
    for started in "${pid:-}" "${DBUS_SESSION_BUS_PID:-}" "${xvfb_pid:-}"; do
        [[ -z $started ]] || kill "$started" 2>/dev/null || true
    done
    rm -rf "$work"
}

run() {
    work=$(mktemp -d)
    files=$work/files
    log=$work/program.log
    mkdir "$files"
    trap cleanup EXIT
    start_x_server
    eval "$(dbus-launch --sh-syntax)"
    make_files

    (cd "$files" && QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME=gtk3 NO_AT_BRIDGE=1 \
        exec "$program" >"$log" 2>&1) &
    pid=$!

    # Choose the image: the select button has the focus when the window opens.
    focus_window "$main_title" >/dev/null
    xdotool key space
    open_dialog=$(focus_window "$open_title")
    made_by_gtk "$open_dialog" || fail "the open dialog is not GTK's: is Qt's GTK theme in use?"
    xdotool key ctrl+l
    xdotool type --delay 20 "$files/image.bin"
    xdotool key Return
    wait_until "end of the open dialog" no_visible_window "$open_title"
    focus_window "$main_title" >/dev/null
    xdotool key Tab Tab Tab

    # 1. "keep" onto keep.bin: the program asks; Return answers No, its default.
    convert_to_hf_as keep
    wait_until "question about keep.bin" asked_or_replaced
    same_as "$files/keep.bin" "$work/keep.orig" || fail "keep.bin was replaced with no question"
    question=$(focus_window "$save_title" "$save_dialog")
    ! made_by_gtk "$question" || fail "the question came from GTK, not from the program"
    xdotool key Return
    wait_until "end of the question" no_visible_window "$save_title"
    echo "declined: the program asked about keep.bin"

    # 2. The same, accepted. Once the next save dialog shows, the first round is over.
    convert_to_hf_as keep
    same_as "$files/keep.bin" "$work/keep.orig" || fail "keep.bin changed although declined"
    [[ $(listing) == 'image.bin keep.bin ' ]] || fail "after declining, the folder holds: $(listing)"
    question=$(focus_window "$save_title" "$save_dialog")
    ! made_by_gtk "$question" || fail "the question came from GTK, not from the program"
    xdotool key y
    wait_until "converted keep.bin" same_as "$files/keep.bin" "$work/expected.bin"
    echo "accepted: keep.bin is the converted copy"

    # 3. A new name without .bin: no question, the copy is fresh.bin.
    convert_to_hf_as fresh
    wait_until "converted fresh.bin" same_as "$files/fresh.bin" "$work/expected.bin"
    no_visible_window "$save_title" "$save_dialog" || fail "a question came for a new name"
    [[ $(listing) == 'fresh.bin image.bin keep.bin ' ]] ||
        fail "after the new name, the folder holds: $(listing)"
    echo "new name: fresh becomes fresh.bin"
    kill -0 "$pid" || fail "the program ended early"
    echo "PASS: GTK's save dialog with the program's own question"
}

program=$(realpath "$1")
for tool in Xvfb xdotool xprop dbus-launch cmp; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit $skipped; }
done
compgen -G '/usr/lib/*/qt6/plugins/platformthemes/libqgtk3.so' >/dev/null || {
    echo "SKIP: Qt's GTK platform theme (qt6-gtk-platformtheme) is not installed"
    exit $skipped
}
[[ -x $program ]] || fail "no program at $program"
run
