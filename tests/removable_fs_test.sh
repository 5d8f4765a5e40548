#!/usr/bin/env bash
# Converts onto the file systems of USB sticks and Windows drives: FAT32, exFAT and NTFS images,
# each mounted through FUSE, get removable_fs_test and then kill_test with its destination there.
# Needs root (loop devices, mounts) and /dev/fuse; where the machine has neither, it says why and
# exits 77, which CTest reports as skipped.
# Usage: tests/removable_fs_test.sh REMOVABLE_FS_TEST KILL_TEST
set -euo pipefail

fs_test=$1
kill_test=$2

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "loop devices and FUSE mounts need root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
for tool in mkfs.vfat mkfs.exfat mkfs.ntfs losetup fusefat mount.exfat-fuse ntfs-3g mountpoint; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/removable-fs.XXXXXX")
mounts=()
loops=()
cleanup() {
    local dir loop
    for dir in "${mounts[@]}"; do
        umount "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true
    done
    for loop in "${loops[@]}"; do
        losetup -d "$loop" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Waits until DIR is a mount point, for drivers that mount in the background.
wait_for_mount() {
    local dir=$1 deadline=$((SECONDS + 20))
    until mountpoint -q "$dir"; do
        ((SECONDS < deadline)) || { echo "FAIL: $dir was not mounted within 20 s" >&2; return 1; }
        sleep 0.1
    done
}

# Makes and mounts a 128 MiB image of kind $1 at $work/$1.
mount_image() {
    local kind=$1 image=$work/$1.img dir=$work/$1 loop
    truncate -s 128M "$image"
    mkdir "$dir"
    case $kind in
    fat32) mkfs.vfat -F 32 "$image" >/dev/null ;;
    exfat) mkfs.exfat "$image" >/dev/null ;;
    ntfs) mkfs.ntfs -F -q "$image" >/dev/null 2>&1 ;;
    esac
    if [ "$kind" = ntfs ]; then
        ntfs-3g "$image" "$dir"
    else
        loop=$(losetup -f --show "$image") || skip "no loop device could be set up"
        loops+=("$loop")
        if [ "$kind" = fat32 ]; then
            # fusefat stays in the foreground and talks a lot.
            fusefat -o rw+ "$loop" "$dir" >"$work/fusefat.log" 2>&1 &
        else
            mount.exfat-fuse "$loop" "$dir" >/dev/null
        fi
    fi
    mounts+=("$dir")
    wait_for_mount "$dir"
}

failed=0
# FAT through fusefat writes about 10 MiB/s here: a smaller image keeps its kills within the copy.
for entry in fat32:8 exfat:32 ntfs:32; do
    kind=${entry%%:*}
    echo "== $kind"
    mount_image "$kind"
    TVHF_TEST_DIR=$work/$kind TVHF_TEST_FS=$kind "$fs_test" || failed=1
    TVHF_TEST_DIR=$work/$kind TVHF_KILL_TEST_MIB=${entry##*:} "$kill_test" || failed=1
    leftovers=$(find "$work/$kind" -mindepth 1 -not -name 'System Volume Information' \
        -not -path '*/System Volume Information/*' -not -name '$RECYCLE.BIN' -print)
    if [ -n "$leftovers" ]; then
        echo "FAIL: left on $kind:" >&2
        echo "$leftovers" >&2
        failed=1
    fi
done
exit "$failed"
