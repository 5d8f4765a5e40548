#!/usr/bin/env bash
# Runs the README's test command, ./test.sh, as a new user would on a fresh Debian: a minbase
# chroot of SUITE made by mmdebstrap with only git and ca-certificates added, this branch's
# committed state cloned in, entered in a private mount namespace (the chroot's root bound onto
# itself, /proc, /sys, /dev and /dev/pts bound in) with `env -i` and only PATH and HOME: no locale.
# ./test.sh then installs what it needs itself. The minbase tarball is kept in build/chroots/
# (delete it to make it again); the chroot made from it is new each run and removed afterwards.
#
# Usage: scripts/fresh-debian-test.sh [SUITE]   (bookworm, the default, or trixie). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
suite=${1:-bookworm}
mirror=http://deb.debian.org/debian

[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root (mmdebstrap, chroot, mounts)" >&2; exit 1; }
started=$SECONDS

scripts/lib/install-packages.sh mmdebstrap zstd git
chroots=$repo/build/chroots
tarball=$chroots/$suite-minbase-git.tar.zst
root=$chroots/$suite-fresh-root
mkdir -p "$chroots"
if [ ! -f "$tarball" ]; then
    echo "== making the $suite chroot (mmdebstrap --variant=minbase --include=git,ca-certificates)"
    mmdebstrap --variant=minbase --include=git,ca-certificates --mode=root --quiet "$suite" \
        "${tarball%.tar.zst}.part.tar.zst" "$mirror"
    mv "${tarball%.tar.zst}.part.tar.zst" "$tarball"
fi

echo "== a fresh $suite chroot, $(git branch --show-current) at $(git rev-parse --short HEAD)" \
    "cloned in"
rm -rf "$root"
mkdir -p "$root"
tar --zstd -xpf "$tarball" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q --branch "$(git branch --show-current)" "file://$repo" "$root/root/tvhf-converter"

echo "== ./test.sh in it (env -i PATH HOME, no locale)"
test_started=$SECONDS
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private -- /bin/sh -euc '
    root=$1
    mount --bind "$root" "$root"
    mount --bind /proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        /bin/sh -c "cd /root/tvhf-converter && ./test.sh </dev/null"' sh "$root" || status=$?
echo "./test.sh ended with status $status after $((SECONDS - test_started)) s" \
    "($((SECONDS - started)) s in all) on Debian $suite"
rm -rf "$root"
exit "$status"
