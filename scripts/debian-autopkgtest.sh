#!/usr/bin/env bash
# Runs the package's autopkgtest (debian/tests) as Debian's CI does, against the .deb that
# scripts/debian-build.sh SUITE wrote to build/debian-SUITE/: in a fresh chroot of the same clean
# buildd tarball, through autopkgtest's chroot backend, the tests that need no root run as an
# unprivileged user. The chroot lives in a private mount namespace with its /proc, /sys and /dev,
# all gone with it; the chroot itself is removed afterwards.
#
# (autopkgtest's unshare backend would need subordinate uids, which this machine does not have,
# and its null backend would install the package on this machine itself.)
#
# Usage: scripts/debian-autopkgtest.sh [SUITE]   (bookworm, the default, or trixie). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
suite=${1:-bookworm}

[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root (chroot, mounts)" >&2; exit 1; }
started=$SECONDS
scripts/lib/install-packages.sh autopkgtest zstd

out=$repo/build/debian-$suite
tarball=$repo/build/chroots/$suite-buildd.tar.zst
archives=$repo/build/chroots/$suite-archives
root=$repo/build/chroots/$suite-autopkgtest-root
dsc=$(echo "$out"/*.dsc)
debs=$(find "$out" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' | sort)
if [ ! -f "$dsc" ] || [ -z "$debs" ] || [ ! -f "$tarball" ]; then
    echo "FAIL: no source package or .deb in $out: run scripts/debian-build.sh $suite" >&2
    exit 1
fi

echo "== a fresh $suite chroot from ${tarball#"$repo"/}"
rm -rf "$root"
mkdir -p "$root" "$archives"
tar --zstd -xpf "$tarball" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
chroot "$root" useradd --create-home tester

echo "== autopkgtest ${debs//$'\n'/ } ${dsc##*/} -- chroot"
status=0
# shellcheck disable=SC2016,SC2086 # expanded by the inner shell; one .deb a word
unshare --mount --propagation private -- /bin/sh -euc '
    root=$1 archives=$2
    shift 2
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec autopkgtest --user tester --setup-commands "apt-get update -qq" \
        --output-dir "$root.out" "$@" -- chroot "$root"' \
    sh "$root" "$archives" $debs "$dsc" || status=$?
rm -rf "$root.out/binaries"
echo "autopkgtest ended with status $status after $((SECONDS - started)) s on Debian $suite"
if [ -f "$root.out/summary" ]; then
    cp "$root.out/summary" "$out/autopkgtest-summary"
    cat "$out/autopkgtest-summary"
fi
rm -rf "$root" "$root.out"
exit "$status"
