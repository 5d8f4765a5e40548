#!/usr/bin/env bash
# Builds the Debian source package of the committed tree (HEAD) and the binary packages from it in
# a clean chroot of a Debian release, as Debian's build daemons do: a `buildd` chroot made by
# mmdebstrap, only the source's Build-Depends installed (apt-get build-dep on the .dsc), then
# dpkg-buildpackage as an unprivileged user, with the tests that can run there. Then lintian of
# that release (--pedantic: errors and warnings fail) on the .changes, which takes in the .dsc and
# the .debs, the hardening of the build checked in its log and objects, and a second build of the
# same .dsc in another folder, time zone and umask, without the tests, whose .debs must be the
# same bytes. Each stage is timed.
#
# Results in build/debian-SUITE/: the source package, the .debs, .buildinfo, .changes, the build
# and lintian logs, SHA256SUMS. The chroot's tarball is kept in build/chroots/ (delete it to make
# it again), and the downloaded packages beside it, so that a second run is quicker.
#
# Usage: scripts/debian-build.sh [SUITE]   (bookworm, the default, or trixie). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
suite=${1:-bookworm}
mirror=http://deb.debian.org/debian

[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root (mmdebstrap, chroot, mounts)" >&2; exit 1; }

started=$SECONDS
stage_start=$SECONDS
stage_name=''
stage() {
    [ -z "$stage_name" ] || echo "   ($stage_name: $((SECONDS - stage_start)) s)"
    stage_name=$*
    stage_start=$SECONDS
    [ -z "$stage_name" ] || echo "== $stage_name"
}

stage "installing what is missing on this machine"
scripts/lib/install-packages.sh mmdebstrap zstd dpkg-dev git xz-utils

chroots=$repo/build/chroots
out=$repo/build/debian-$suite
root=$chroots/$suite-root
tarball=$chroots/$suite-buildd.tar.zst
archives=$chroots/$suite-archives
mkdir -p "$chroots" "$archives"

if [ ! -f "$tarball" ]; then
    stage "making the $suite chroot (mmdebstrap --variant=buildd)"
    mmdebstrap --variant=buildd --mode=root --quiet "$suite" "${tarball%.tar.zst}.part.tar.zst" \
        "$mirror"
    mv "${tarball%.tar.zst}.part.tar.zst" "$tarball"
fi

stage "the source tarballs of HEAD ($(git rev-parse --short HEAD))"
source_name=$(sed -n '1s/ .*//p' debian/changelog)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
rm -rf "$out"
mkdir -p "$out"
# The upstream tarball is the tree without debian/, as its authors would publish it; git archive
# times every entry at the commit's time, so the same commit gives the same bytes.
orig=${source_name}_$upstream.orig.tar.xz
git archive --format=tar --prefix="$source_name-$upstream/" HEAD -- . ':(exclude)debian' |
    xz -6 -T1 >"$out/$orig"
git archive --format=tar HEAD debian >"$out/debian.tar"

stage "unpacking a fresh $suite chroot"
rm -rf "$root"
mkdir -p "$root"
tar --zstd -xpf "$tarball" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/build"
cp "$out/$orig" "$out/debian.tar" "$root/build/"

# in_chroot COMMAND: runs COMMAND with sh in the chroot, as root, in private mount and process
# namespaces: its /proc, /sys and /dev go away with it, whatever happens.
in_chroot() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --pid --fork --propagation private -- /bin/sh -euc '
        root=$1 archives=$2 command=$3
        mount --rbind /dev "$root/dev"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --bind "$archives" "$root/var/cache/apt/archives"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LC_ALL=C.UTF-8 /bin/sh -euc "$command"' sh "$root" "$archives" "$1"
}
# as_builder COMMAND: the same as the unprivileged user builder, in /build.
as_builder() {
    in_chroot "cd /build && exec runuser -u builder -- env HOME=/home/builder $1"
}

in_chroot "useradd --create-home builder && chown -R builder: /build"

stage "the source package (dpkg-source -b)"
as_builder "sh -euc '
    tar -xf $orig && tar -xf debian.tar -C $source_name-$upstream && rm debian.tar
    dpkg-source -b $source_name-$upstream'"
dsc=${source_name}_$version.dsc

stage "installing the Build-Depends alone (apt-get build-dep ./$dsc)"
in_chroot "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq \
    --no-install-recommends /build/$dsc </dev/null >/dev/null && \
    dpkg-query -W -f='\${Package} \${Version}\n' | sort >/build/installed.txt"
echo "$(wc -l <"$root/build/installed.txt") packages in the chroot"

stage "building from the source package (dpkg-buildpackage -us -uc, with the tests)"
arch=$(in_chroot "dpkg --print-architecture")
# The first build in /build/1, the second in /build/2/a-longer-folder: a path compiled in shows.
if ! as_builder "sh -euc 'mkdir 1 && cd 1 && cp ../$orig . && dpkg-source -x ../$dsc src >/dev/null && cd src &&
    dpkg-buildpackage -us -uc' >/build/build-1.log 2>&1"; then
    tail -n 60 "$root/build/build-1.log" >&2
    cp "$root/build/build-1.log" "$out/"
    echo "FAIL: dpkg-buildpackage failed (the last lines above; whole log: $out/build-1.log)" >&2
    exit 1
fi
cp "$root/build/build-1.log" "$out/"
echo "-- the tests (from the build log):"
sed -n '/Test project/,/Total Test time/p' "$out/build-1.log"
grep -E '^(SKIP: |SKIP   : )' "$out/build-1.log" || true

stage "hardening of the build (compiler commands from the log, objects' notes)"
# ninja prints every command (dh runs it with -v): each compile of a source file of ours must carry
# the flags, and each object file the control-flow protection's note.
commands=$(grep -E -e ' -c [^ ]*/(src|tests)/[^ ]+\.cpp$' "$out/build-1.log" || true)
[ -n "$commands" ] || { echo "FAIL: no compiler command in the build log" >&2; exit 1; }
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection \
    -fcf-protection -Werror=format-security; do
    without=$(grep -v -c -F -- " $flag " <<<"$commands") || true
    ((without == 0)) || { echo "FAIL: $without compiler commands lack $flag" >&2; exit 1; }
done
echo "all $(wc -l <<<"$commands") compiler commands carry _FORTIFY_SOURCE=2, the stack" \
    "protector, stack-clash and control-flow protection, -Werror=format-security"
if [ "$arch" = amd64 ]; then
    as_builder "sh -euc 'n=0; for o in \$(find 1/src/obj-* -name \"*.o\"); do
        readelf -n \"\$o\" | grep -q \"x86 feature: IBT, SHSTK\" ||
            { echo \"FAIL: \$o has no IBT/SHSTK note\" >&2; exit 1; }; n=\$((n + 1)); done
        [ \$n -gt 0 ] && echo \"all \$n objects carry IBT and SHSTK\"'"
fi

stage "building the same source package again (another folder, TZ and umask; no tests)"
if ! as_builder "sh -euc 'mkdir -p 2/a-longer-folder && cd 2/a-longer-folder &&
    dpkg-source -x ../../$dsc src >/dev/null && cd src && umask 002 &&
    TZ=Asia/Riyadh DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b' \
    >/build/build-2.log 2>&1"; then
    tail -n 60 "$root/build/build-2.log" >&2
    echo "FAIL: the second dpkg-buildpackage failed" >&2
    exit 1
fi
cp "$root/build/build-2.log" "$out/"

stage "comparing the two builds' .debs"
failed=0
for deb in "$root"/build/1/*.deb; do
    name=${deb##*/}
    second=$root/build/2/a-longer-folder/$name
    [ -f "$second" ] || { echo "FAIL: the second build made no $name" >&2; exit 1; }
    sha256sum "$deb" "$second" | sed "s|$root/build/||"
    if cmp -s "$deb" "$second"; then
        echo "same bytes: $name"
    else
        echo "FAIL: $name differs between the two builds" >&2
        failed=1
    fi
done
((failed == 0)) || exit 1
# Every entry's time is the changelog's (SOURCE_DATE_EPOCH, which dpkg-buildpackage takes from
# debian/changelog).
changelog_time=$(dpkg-parsechangelog -S Timestamp)
expected=$(date -u -d "@$changelog_time" '+%Y-%m-%d %H:%M:%S')
for deb in "$root"/build/1/*.deb; do
    wrong=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time |
        awk '{ print $4, $5 }' | grep -v -c -x -F "$expected") || true
    ((wrong == 0)) || { echo "FAIL: $wrong entries of ${deb##*/} not timed at $expected" >&2
                        exit 1; }
done
echo "every entry of each .deb is timed at $expected (debian/changelog's latest entry)"

stage "lintian of $suite (--pedantic) on the .changes: the .dsc and the .debs with it"
in_chroot "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    lintian </dev/null >/dev/null"
changes=${source_name}_${version}_$arch.changes
lintian_status=0
as_builder "sh -euc 'lintian --version && lintian --pedantic --display-info \
    --display-experimental --fail-on error,warning 1/$changes'" >"$out/lintian.log" 2>&1 ||
    lintian_status=$?
cat "$out/lintian.log"
((lintian_status == 0)) || { echo "FAIL: lintian reports errors or warnings (above)" >&2; exit 1; }
echo "lintian: no errors, no warnings"

stage "results in ${out#"$repo"/}"
rm -f "$out/debian.tar"
cp "$root"/build/1/*.deb "$root"/build/1/*.changes "$root"/build/1/*.buildinfo \
    "$root"/build/1/*.dsc "$root"/build/1/*.debian.tar.* "$out/"
(cd "$out" && sha256sum -- *.dsc *.tar.* *.deb >SHA256SUMS && cat SHA256SUMS)
rm -rf "$root"
stage ""
echo "Debian $suite: source package and binaries built, lintian-clean, built twice the same" \
    "in $((SECONDS - started)) s"
