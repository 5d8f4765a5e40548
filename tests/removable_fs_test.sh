#!/usr/bin/env bash
# Converts onto the file systems of USB sticks and Windows drives: FAT32, exFAT and NTFS images,
# each mounted through FUSE, get removable_fs_test and then kill_test with its destination there.
# Then the reach table: on every file system this machine mounts (those three, ext4 plain and
# with data=journal, xfs, btrfs plain and compressed, tmpfs, overlay over ext4, ext4 on a loop
# device that reads its image through the host's cache), removable_fs_test's
# changed_behind_the_cache changes a byte of the copy in the image after the sync, and each file
# system must give the outcome its row expects. The table is printed as it ran.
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
for tool in mkfs.vfat mkfs.exfat mkfs.ntfs mkfs.ext4 mkfs.xfs mkfs.btrfs losetup fusefat \
    mount.exfat-fuse ntfs-3g mountpoint; do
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
    local dir file fusefat end i
    # The last first: an overlay stands on the ext4 mounted before it.
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        dir=${mounts[i]}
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

# The loop device set up over the image $1, reading it with direct I/O when $2 is on; its name
# in $loop.
attach() {
    loop=$(losetup -f --show --direct-io="$2" "$1") || skip "no loop device could be set up"
    held+=("$loop")
    local dio
    dio=$(cat "/sys/block/${loop#/dev/}/loop/dio")
    [[ $dio == "$([ "$2" = on ] && echo 1 || echo 0)" ]] ||
        fail "$loop reads its image with dio $dio, not $2"
}

# Makes and mounts an image of kind $1 at $work/$1 (the overlay: at $work/overlay, over an ext4
# at $work/overlay-base; tmpfs: no image). Sets $device to the block device whose reads count.
mount_image() {
    local kind=$1 image=$work/$1.img dir=$work/$1 loop size=128M
    device=
    mkdir "$dir"
    case $kind in
    tmpfs)
        mount -t tmpfs -o size=64m tvhf-reach "$dir"
        mounts+=("$dir")
        return
        ;;
    overlay)
        image=$work/overlay-base.img
        mkdir "$work/overlay-base"
        ;;
    xfs) size=320M ;; # its smallest
    btrfs*) size=256M ;;
    esac
    truncate -s "$size" "$image"
    case $kind in
    fat32) mkfs.vfat -F 32 "$image" >/dev/null ;;
    exfat) mkfs.exfat "$image" >/dev/null ;;
    ntfs) mkfs.ntfs -F -q "$image" >/dev/null 2>&1 ;;
    ext4* | overlay) mkfs.ext4 -q -F "$image" ;;
    xfs) mkfs.xfs -q -f "$image" ;;
    btrfs*) mkfs.btrfs -q -f "$image" >/dev/null ;;
    esac
    case $kind in
    ntfs)
        held+=("$image")
        ntfs-3g "$image" "$dir"
        ;;
    fat32)
        attach "$image" off
        # fusefat stays in the foreground and talks a lot.
        fusefat -o rw+ "$loop" "$dir" >"$work/fusefat.log" 2>&1 &
        fusefat_pids+=($!)
        ;;
    exfat)
        attach "$image" off
        mount.exfat-fuse "$loop" "$dir" >/dev/null
        ;;
    ext4-loop-cached)
        # The loop device reads its image through the host's page cache.
        attach "$image" off
        mount "$loop" "$dir"
        ;;
    overlay)
        attach "$image" on
        mount "$loop" "$work/overlay-base"
        mounts+=("$work/overlay-base")
        mkdir "$work/overlay-base/lower" "$work/overlay-base/upper" "$work/overlay-base/work"
        mount -t overlay tvhf-reach -o "lowerdir=$work/overlay-base/lower,upperdir=$work/overlay-base/upper,workdir=$work/overlay-base/work" "$dir"
        ;;
    *)
        # The kernel's own drivers on a loop device that reads its image past the host's cache.
        attach "$image" on
        case $kind in
        ext4-journal) mount -o data=journal "$loop" "$dir" ;;
        btrfs-compress) mount -o compress-force=zstd "$loop" "$dir" ;;
        *) mount "$loop" "$dir" ;;
        esac
        ;;
    esac
    [[ -z ${loop:-} ]] || device=${loop#/dev/}
    mounts+=("$dir")
    wait_until "mount of $kind on $dir" mountpoint -q "$dir"
}

# What each file system must give when a byte of the copy is changed in its image after the sync:
# "differs", the error box naming the byte; "unreadable", the read-back failing with the system's
# error; "cache-only", a success that says the check went through the cache.
declare -A expected=(
    [fat32]=cache-only        # Debian 12's fusefat writes nothing to its device before the unmount
    [exfat]=cache-only        # the driver reads its device through the host's cache
    [ntfs]=differs            # ntfs-3g reads its image file through the host's cache, where the
                              # change was written: seen, but no proof of a medium

    [ext4]=differs            # loop device with direct I/O: the read reaches the image
    [ext4-journal]=cache-only # direct reads served from the journal's cache
    [xfs]=differs
    [btrfs]=unreadable        # the read reaches the device, whose bytes fail btrfs's checksum;
                              # still no proof for a success (see docs/file-safety.md)
    [btrfs-compress]=cache-only
    [tmpfs]=cache-only        # no medium, nothing to change behind the cache
    [overlay]=differs         # the direct read goes on to ext4 and reaches the image
    [ext4-loop-cached]=differs # the change is in the host's cache the loop device reads through
)
# Debian 13's fusefat (0.3) writes the copy to its device; the first 8 MiB are read back from
# there or from its own cache, as its cache has them at that moment (both seen, on the same
# machine), the last part written from its cache.
if dpkg --compare-versions "$(dpkg-query -W -f '${Version}' fusefat)" ge 0.3; then
    expected[fat32]='differs|cache-only,cache-only'
fi
table=$work/reach-table

# changed_behind_the_cache on the file system mounted for $1, held to its row's outcome.
reach_rows() {
    local kind=$1 image=$work/$1.img
    [ "$kind" != tmpfs ] || image=
    [ "$kind" != overlay ] || image=$work/overlay-base.img
    step="the reach table's rows on $kind"
    TVHF_TEST_DIR=$work/$kind TVHF_TEST_FS=$kind TVHF_TEST_IMAGE=$image \
        TVHF_TEST_EXPECT=${expected[$kind]} TVHF_TEST_DEVICE=$device \
        "$fs_test" changed_behind_the_cache >"$work/reach.out" 2>&1 ||
        { echo "FAIL: step \"$step\": $fs_test ended with status $?" >&2; failed=1; }
    cat "$work/reach.out"
    sed -n 's/.*REACH //p' "$work/reach.out" >>"$table"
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
    TVHF_TEST_DIR=$work/$kind TVHF_TEST_FS=$kind "$fs_test" convert failure_leaves_nothing ||
        { echo "FAIL: step \"$step\": $fs_test ended with status $?" >&2; failed=1; }
    reach_rows "$kind"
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
for kind in ext4 ext4-journal xfs btrfs btrfs-compress tmpfs overlay ext4-loop-cached; do
    echo "== $kind"
    step="mounting $kind"
    mount_image "$kind"
    reach_rows "$kind"
    step="looking for files left on $kind"
    leftovers=$(find "$work/$kind" -mindepth 1 -not -name lost+found -not -path '*/lost+found/*' \
        -print)
    if [ -n "$leftovers" ]; then
        echo "FAIL: step \"$step\": left on $kind:" >&2
        echo "$leftovers" >&2
        failed=1
    fi
done
echo "== the reach table, as it ran"
# In columns by awk: column(1) is not on a minimal Debian (bsdextrautils).
{
    echo "file system|changed byte|expected|outcome|copies of the byte changed|read from the device"
    cat "$table"
} | awk -F'|' '{ row[NR] = $0; for (i = 1; i <= NF; i++) if (length($i) > w[i]) w[i] = length($i) }
    END { for (r = 1; r <= NR; r++) { n = split(row[r], f, "|"); line = ""
        for (i = 1; i <= n; i++) line = line sprintf(i < n ? "%-" w[i] + 2 "s" : "%s", f[i])
        print line } }'
exit "$failed"
