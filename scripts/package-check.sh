#!/usr/bin/env bash
# Checks the .deb that scripts/debian-build.sh built from the source package in a clean Debian 12
# chroot (build/debian-bookworm/; that script also runs lintian, checks the build's hardening and
# builds it twice): its contents (desktop entry, icon, manual page, AppStream data, copyright,
# changelogs), the packaged program's hardening, then installs the package, starts the installed
# program under a virtual X server until its window shows, and removes the package again, also
# when a step fails. Meant for CI: it installs and removes tvhf-converter system-wide.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/lib/main-window.sh
source scripts/lib/main-window.sh
window_timeout=20

# Runs inside xvfb-run: starts PROGRAM and waits until a viewable window with the title is there.
wait_for_program_window() {
    local program=$1 log pid status=0
    log=$(mktemp)
    "$program" >"$log" 2>&1 &
    pid=$!
    wait_for_window "$main_title" "$pid" "$window_timeout" || status=$?
    if ((status == 2)); then
        echo "FAIL: $program exited before showing its window:" >&2
        cat "$log" >&2
        return 1
    elif ((status != 0)); then
        echo "FAIL: no window titled '$main_title' within ${window_timeout} s; the program said:" >&2
        cat "$log" >&2
        kill -KILL "$pid" 2>/dev/null || true
        return 1
    fi
    echo "window $window shown:$(xwininfo -id "$window" | grep -E 'Width|Height' | tr -s ' \n' ' ')"
    kill -TERM "$pid"
    wait "$pid" || true
    rm -f "$log"
}

if [ "${1:-}" = --wait-for-window ]; then
    wait_for_program_window "$2"
    exit
fi

scripts/lib/install-packages.sh dpkg-dev desktop-file-utils librsvg2-bin devscripts appstream xvfb \
    xauth x11-utils xdotool

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt_get() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@" </dev/null; }

work=$(mktemp -d)
installed=no
listing=''
on_exit() {
    local rc=$?
    rm -rf "$work"
    if [ "$installed" = yes ]; then
        echo "== removing the package"
        apt_get purge tvhf-converter || rc=1
        # Every file the package brought must be gone again (directories may be shared).
        local path
        while read -r path; do
            if [ -e "$path" ]; then
                echo "FAIL: $path is still there after the removal" >&2
                rc=1
            fi
        done < <(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' <<<"$listing")
    fi
    if [ "$rc" -eq 0 ]; then
        echo "package check passed"
    else
        echo "package check FAILED" >&2
    fi
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT TERM

packages=build/debian-bookworm
deb=$(echo "$PWD/$packages"/tvhf-converter_*_"$(dpkg --print-architecture)".deb)
[ -f "$deb" ] ||
    { echo "FAIL: no package at $deb: run scripts/debian-build.sh first" >&2; exit 1; }
(cd "$packages" && sha256sum -c SHA256SUMS)

echo "== ${deb##*/}"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
doc=./usr/share/doc/tvhf-converter
metainfo=usr/share/metainfo/example.c_seed_b31fdc3f.tvhf_converter.metainfo.xml
for path in ./usr/bin/tvhf-converter ./usr/share/applications/tvhf-converter.desktop \
    ./usr/share/icons/hicolor/scalable/apps/tvhf-converter.svg \
    ./usr/share/man/man1/tvhf-converter.1.gz "$doc/copyright" "$doc/changelog.gz" \
    "$doc/changelog.Debian.gz" "./$metainfo"; do
    awk -v path="$path" '$6 == path { found = 1 } END { exit !found }' <<<"$listing" ||
        { echo "FAIL: the package lacks $path" >&2; exit 1; }
done

echo "== desktop-file-validate"
dpkg-deb -x "$deb" "$work/root"
entry=$work/root/usr/share/applications/tvhf-converter.desktop
# Warnings count as failures too; it prints nothing for a clean entry.
report=$(desktop-file-validate "$entry" 2>&1) || true
if [ -n "$report" ]; then
    echo "FAIL: $report" >&2
    exit 1
fi
echo "no errors, no warnings"

echo "== icon, changelog"
# The entry names its icon by theme name; the theme looks it up under that name.
icon=$(sed -n 's/^Icon=//p' "$entry")
svg=$work/root/usr/share/icons/hicolor/scalable/apps/$icon.svg
if [ -z "$icon" ] || [ ! -f "$svg" ]; then
    echo "FAIL: the desktop entry's icon '$icon' is not in the package" >&2
    exit 1
fi
rsvg-convert -w 16 -h 16 "$svg" -o "$work/icon-16.png" ||
    { echo "FAIL: $icon.svg does not render" >&2; exit 1; }
echo "Icon=$icon renders at 16 px"
# A new version needs its own entry: upstream's changelog for the program's version, Debian's for
# the package's (the program's version and a Debian revision).
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
for log in changelog:"$upstream" changelog.Debian:"$version"; do
    gzip -dc "$work/root/${doc#./}/${log%%:*}.gz" >"$work/${log%%:*}"
    logged=$(dpkg-parsechangelog -l "$work/${log%%:*}" -S Version)
    [ "$logged" = "${log#*:}" ] ||
        { echo "FAIL: ${log%%:*}'s latest entry is $logged, not ${log#*:}" >&2; exit 1; }
    echo "${log%%:*}'s latest entry is ${log#*:}"
done

echo "== AppStream"
# --no-net: the check must not depend on the network; warnings fail as errors do.
appstreamcli validate --no-net "$work/root/$metainfo" ||
    { echo "FAIL: appstreamcli finds warnings or errors in $metainfo (above)" >&2; exit 1; }
# Releases are listed newest first; the newest must be this package's version.
released=$(grep -o -m1 '<release version="[^"]*"' "$work/root/$metainfo" | cut -d'"' -f2)
[ "$released" = "$upstream" ] ||
    { echo "FAIL: the AppStream data's latest release is '$released', the program is $upstream" >&2
      exit 1; }
echo "latest release $released matches the package"

echo "== hardening-check"
# Two of its checks are not required; what they stand for is checked on the build instead
# (scripts/debian-build.sh: every object's IBT/SHSTK note, and -D_FORTIFY_SOURCE=2 on every
# compiler command). Control flow integrity cannot pass on Debian 12: glibc 2.36's start files
# (Scrt1.o, crti.o) carry no IBT/SHSTK note, so the linker marks no program. Fortify: glibc
# rewrites only the calls whose buffer size the compiler knows, and whether the program makes one
# depends on what the code calls; today it makes none (nm -D lists no __*_chk but the stack
# protector's), and its memcpy, pread, read and the like take sizes known only at run time.
hardening-check --nocfprotection --nofortify "$work/root/usr/bin/tvhf-converter" ||
    { echo "FAIL: the packaged program lacks a hardening feature (above)" >&2; exit 1; }
echo "checked calls: $(nm -D "$work/root/usr/bin/tvhf-converter" | grep -o '__[a-z_]*_chk[a-z_]*' |
    sort -u | tr '\n' ' ')"

echo "== installing the package"
installed=yes
apt_get install --no-install-recommends "$deb"

# Start what the menu entry starts, and make sure that is the packaged program.
command=$(sed -n 's/^Exec=//p' /usr/share/applications/tvhf-converter.desktop)
program=$(command -v "$command") || { echo "FAIL: '$command' is not on PATH" >&2; exit 1; }
if [ "$program" != /usr/bin/tvhf-converter ]; then
    echo "FAIL: '$command' runs $program, not the packaged /usr/bin/tvhf-converter" >&2
    exit 1
fi

echo "== starting $program"
timeout 120 xvfb-run -a -s '-screen 0 1280x800x24' \
    "$PWD/scripts/package-check.sh" --wait-for-window "$program"
