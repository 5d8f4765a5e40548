#!/usr/bin/env bash
# Builds the Debian package, validates its desktop entry, installs the package, starts the
# installed program under a virtual X server until its window shows, then removes the package
# again, also when a step fails. Meant for CI: it installs and removes tvhf-converter system-wide.
set -euo pipefail
cd "$(dirname "$0")/.."

title='تحويل السوفت من تى فى الى اتش فى'
window_timeout=20

# Runs inside xvfb-run: starts PROGRAM and waits until a viewable window with the title is there.
wait_for_window() {
    local program=$1 log
    log=$(mktemp)
    "$program" >"$log" 2>&1 &
    local pid=$! id='' deadline=$((SECONDS + window_timeout))
    while [ -z "$id" ] && ((SECONDS < deadline)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "FAIL: $program exited before showing its window:" >&2
            cat "$log" >&2
            return 1
        fi
        # A UTF-8 locale, or xwininfo prints the Arabic title as a conversion failure.
        id=$(LC_ALL=C.UTF-8 xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1; exit}') ||
            true
        if [ -n "$id" ] && ! xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then
            id=''
        fi
        [ -n "$id" ] || sleep 0.2
    done
    if [ -z "$id" ]; then
        echo "FAIL: no window titled '$title' within ${window_timeout} s; the program said:" >&2
        cat "$log" >&2
        kill -KILL "$pid" 2>/dev/null || true
        return 1
    fi
    echo "window $id shown:$(xwininfo -id "$id" | grep -E 'Width|Height' | tr -s ' \n' ' ')"
    kill -TERM "$pid"
    wait "$pid" || true
    rm -f "$log"
}

if [ "${1:-}" = --wait-for-window ]; then
    wait_for_window "$2"
    exit
fi

scripts/setup.sh package dpkg-dev file desktop-file-utils xvfb xauth x11-utils

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt_get() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@" </dev/null; }

work=$(mktemp -d)
installed=no
on_exit() {
    local rc=$?
    rm -rf "$work"
    if [ "$installed" = yes ]; then
        echo "== removing the package"
        apt_get purge tvhf-converter || rc=1
        if [ -e /usr/bin/tvhf-converter ]; then
            echo "FAIL: /usr/bin/tvhf-converter is still there after the removal" >&2
            rc=1
        fi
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

echo "== building the package"
rm -f build/package/tvhf-converter_*.deb
cpack --preset package
deb=$(echo "$PWD"/build/package/tvhf-converter_*_"$(dpkg --print-architecture)".deb)
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }

echo "== ${deb##*/}"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
for path in ./usr/bin/tvhf-converter ./usr/share/applications/tvhf-converter.desktop; do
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
