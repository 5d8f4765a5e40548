#!/usr/bin/env bash
# Converts onto a medium that stores one chosen byte inverted while the kernel's cache keeps the
# bytes as written: corrupting_fs is mounted with kernel_cache over a folder, and
# corrupting_medium_test converts into it. Needs root and /dev/fuse for the mount; where the
# machine has neither, or the file system could not be built, it says why and exits 77, which
# CTest reports as skipped.
# Usage: tests/corrupting_medium_test.sh CORRUPTING_FS CORRUPTING_MEDIUM_TEST
set -eEuo pipefail

fs=$1
test=$2

# What the test is doing, for the one who reads a failure.
step='checking what the mount needs'
# A command that fails anywhere (set -e) says where and what, instead of ending the test silently.
trap 'fail "the command \`$BASH_COMMAND\` (line $LINENO) ended with status $?"' ERR

fail() {
    trap - ERR
    # In a command substitution: the command around it fails next and says it all.
    [[ $BASHPID == "$$" ]] || exit 1
    echo "FAIL: step \"$step\": $*" >&2
    if [[ -n ${work:-} && -s $work/fs.log ]]; then
        echo "--- corrupting_fs's output:" >&2
        cat "$work/fs.log" >&2
    fi
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}
[ -n "$fs" ] || skip "corrupting_fs was not built: libfuse3-dev was missing when the build was configured"
[ "$(id -u)" -eq 0 ] || skip "the FUSE mount needs root"
[ -c /dev/fuse ] || skip "no /dev/fuse"

step='mounting corrupting_fs'
work=$(mktemp -d "${TMPDIR:-/tmp}/corrupting-medium.XXXXXX")
mkdir "$work/medium" "$work/mount"
echo none >"$work/control"
fs_pid=
cleanup() {
    trap - ERR
    if [ -n "$fs_pid" ]; then
        umount "$work/mount" 2>/dev/null || umount -l "$work/mount" 2>/dev/null || true
        wait "$fs_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# kernel_cache: the kernel keeps the pages as written across opens, as it does for a stick.
"$fs" "$work/medium" "$work/control" "$work/mount" -f -o kernel_cache \
    >"$work/fs.log" 2>&1 &
fs_pid=$!
deadline=$((SECONDS + 20))
until grep -q " $work/mount " /proc/self/mountinfo; do
    kill -0 "$fs_pid" 2>/dev/null || fail "corrupting_fs ended before it mounted $work/mount"
    ((SECONDS < deadline)) || fail "$work/mount was not mounted within 20 s"
    sleep 0.1
done

# The test program says what failed; this says in which step, with the file system's output.
step='corrupting_medium_test on the mount'
status=0
TVHF_MEDIUM_DIR=$work/mount TVHF_MEDIUM=$work/medium TVHF_MEDIUM_CONTROL=$work/control "$test" ||
    status=$?
((status == 0)) || fail "$test ended with status $status"
