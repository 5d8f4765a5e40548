#!/usr/bin/env bash
# The program copied by hand without Qt's Arabic texts: Qt's buttons then read OK, Yes and No, and
# one line on the standard error says why. The copy runs from a folder of its own, with a qt.conf
# that points Qt's translations at a folder that does not exist; the line is waited for, then the
# program is ended.
# Usage: tests/qt_texts_missing_test.sh PROGRAM QT_PREFIX QT_PLUGINS
set -eEuo pipefail

program=$1
prefix=$2
plugins=$3

step='copying the program'
trap 'fail "the command \`$BASH_COMMAND\` (line $LINENO) ended with status $?"' ERR

fail() {
    trap - ERR
    echo "FAIL: step \"$step\": $*" >&2
    if [[ -s ${work:-}/stderr ]]; then
        echo "--- the program's standard error:" >&2
        cat "$work/stderr" >&2
    fi
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/qt-texts-missing.XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

cp "$program" "$work/tvhf-converter"
printf '[Paths]\nPrefix=%s\nPlugins=%s\nTranslations=%s\n' "$prefix" "$plugins" "$work/none" \
    >"$work/qt.conf"

step='starting the program without its translations'
QT_QPA_PLATFORM=offscreen "$work/tvhf-converter" 2>"$work/stderr" &
pid=$!
expected="tvhf-converter: Qt's Arabic texts (qtbase_ar.qm) were not found in $work/translations or $work/none; Qt's buttons and dialogs stay in English"
for ((i = 0; i < 300; i++)); do
    grep -qxF "$expected" "$work/stderr" && exit 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended without the line: $expected"
    sleep 0.1
done
fail "no such line within 30 s: $expected"
