#!/usr/bin/env bash
# Converts onto the file systems of USB sticks and Windows drives: FAT32, exFAT and NTFS images,
# each mounted through FUSE, get removable_fs_test and then kill_test with its destination there.
# ext4 images on a loop device, plain and with data=journal, get removable_fs_test's
# changed_behind_the_cache: a byte of the copy changed in the image after the sync.
# Needs root (loop devices, mounts) and /dev/fuse; where the machine has neither, it says why and
# exits 77, which CTest reports as skipped.
# Usage: tests/removable_fs_test.sh REMOVABLE_FS_TEST KILL_TEST
set -eEuo pipefail

fs_test=$1
kill_test=$2

# What the test is doing, for the one who reads a failure.
step='checking the tools'
# A command that fails anywhere (set -e) says where and what, instead of ending the test silently.
trap 'fail "the command \`$BASH_COMMAND\` (line $LINENO) ended with status $?"' ERR

fail() {
    trap - ERR
    echo "FAIL: step \"$step\": $*" >&2
    if [[ -n ${work:-} && -s $work/fusefat.log ]]; then
        echo "--- fusefat's output (last lines):" >&2
        tail -n 20 "$work/fusefat.log" >&2
    fi
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "loop devices and FUSE mounts need root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
for tool in mkfs.vfat mkfs.exfat mkfs.ntfs mkfs.ext4 losetup fusefat mount.exfat-fuse ntfs-3g \
    mountpoint; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

deadline_seconds=20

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

# The ids of the processes that have FILE open. A FUSE driver holds its image (or the loop device
# over it) until it has ended, which is how this script knows that a driver it started is gone:
# exfat-fuse and ntfs-3g leave the foreground at once, so they are not children to wait for.
# Compared by device and inode (-ef), without starting a process per descriptor: a busy machine
# has thousands.
holders() {
    local fd
    for fd in /proc/[0-9]*/fd/*; do
        [[ ! $fd -ef $1 ]] || { fd=${fd#/proc/}; echo "${fd%%/*}"; }
    done | sort -u
}

unheld() {
    [[ -z $(holders "$1") ]]
}

work=$(mktemp -d "${TMPDIR:-/tmp}/removable-fs.XXXXXX")
mounts=()
held=() # images and loop devices a driver has open
fusefat_pids=()
cleanup() {
    trap - ERR
    set +e
    local dir file fusefat end
    for dir in "${mounts[@]}"; do
        umount "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null
    done
    for fusefat in "${fusefat_pids[@]}"; do
        wait "$fusefat" 2>/dev/null
    done
    # Nothing of this run may outlive it: wait until every driver has let go of its image.
    end=$((SECONDS + deadline_seconds))
    for file in "${held[@]}"; do
        until unheld "$file"; do
            if ((SECONDS >= end)); then
                echo "still holding $file after ${deadline_seconds} s: $(holders "$file" | tr '\n' ' ')" >&2
                break
            fi
            sleep 0.1
        done
        [[ $file != /dev/loop* ]] || losetup -d "$file" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Makes and mounts a 128 MiB image of kind $1 at $work/$1.
mount_image() {
    local kind=$1 image=$work/$1.img dir=$work/$1 loop
    truncate -s 128M "$image"
    mkdir "$dir"
    case $kind in
    fat32) mkfs.vfat -F 32 "$image" >/dev/null ;;
    exfat) mkfs.exfat "$image" >/dev/null ;;
    ntfs) mkfs.ntfs -F -q "$image" >/dev/null 2>&1 ;;
    ext4*) mkfs.ext4 -q -F "$image" ;;
    esac
    if [[ $kind == ext4* ]]; then
        # The kernel's own driver on a loop device; data=journal serves direct reads from the cache.
        loop=$(losetup -f --show "$image") || skip "no loop device could be set up"
        held+=("$loop")
        if [ "$kind" = ext4-journal ]; then
            mount -o data=journal "$loop" "$dir"
        else
            mount "$loop" "$dir"
        fi
    elif [ "$kind" = ntfs ]; then
        held+=("$image")
        ntfs-3g "$image" "$dir"
    else
        loop=$(losetup -f --show "$image") || skip "no loop device could be set up"
        held+=("$loop")
        if [ "$kind" = fat32 ]; then
            # fusefat stays in the foreground and talks a lot.
            fusefat -o rw+ "$loop" "$dir" >"$work/fusefat.log" 2>&1 &
            fusefat_pids+=($!)
        else
            mount.exfat-fuse "$loop" "$dir" >/dev/null
        fi
    fi
    mounts+=("$dir")
    wait_until "mount of $kind on $dir" mountpoint -q "$dir"
}

failed=0
# FAT through fusefat writes about 10 MiB/s here: a smaller image keeps its kills within the copy.
for entry in fat32:8 exfat:32 ntfs:32; do
    kind=${entry%%:*}
    echo "== $kind"
    step="mounting $kind"
    mount_image "$kind"
    # A failing test program has said what failed; this says on which file system, and goes on.
    step="removable_fs_test on $kind"
    TVHF_TEST_DIR=$work/$kind TVHF_TEST_FS=$kind TVHF_TEST_IMAGE=$work/$kind.img "$fs_test" ||
        { echo "FAIL: step \"$step\": $fs_test ended with status $?" >&2; failed=1; }
    step="kill_test on $kind"
    TVHF_TEST_DIR=$work/$kind TVHF_KILL_TEST_MIB=${entry##*:} "$kill_test" ||
        { echo "FAIL: step \"$step\": $kill_test ended with status $?" >&2; failed=1; }
    step="looking for files left on $kind"
    leftovers=$(find "$work/$kind" -mindepth 1 -not -name 'System Volume Information' \
        -not -path '*/System Volume Information/*' -not -name '$RECYCLE.BIN' -print)
    if [ -n "$leftovers" ]; then
        echo "FAIL: step \"$step\": left on $kind:" >&2
        echo "$leftovers" >&2
        failed=1
    fi
done
for kind in ext4 ext4-journal; do
    echo "== $kind"
    step="mounting $kind"
    mount_image "$kind"
    step="removable_fs_test changed_behind_the_cache on $kind"
    TVHF_TEST_DIR=$work/$kind TVHF_TEST_FS=$kind TVHF_TEST_IMAGE=$work/$kind.img "$fs_test" \
        changed_behind_the_cache ||
        { echo "FAIL: step \"$step\": $fs_test ended with status $?" >&2; failed=1; }
    step="looking for files left on $kind"
    leftovers=$(find "$work/$kind" -mindepth 1 -not -name lost+found -not -path '*/lost+found/*' \
        -print)
    if [ -n "$leftovers" ]; then
        echo "FAIL: step \"$step\": left on $kind:" >&2
        echo "$leftovers" >&2
        failed=1
    fi
done
exit "$failed"
