#!/usr/bin/env bash
# Builds the Windows zip and the MSI twice from this checkout, in two folders of their own
# (build/repro-1 and build/repro-2), at different times, in different time zones, built with
# different umasks, and checks that both builds give the same bytes, every entry (the MSI: its
# summary's Created and Last saved times) timed at the latest changelog entry, and the same
# SHA256SUMS beside them. Shows diffoscope's report where they differ, if it is installed.
# The Windows build needs Qt for Windows unpacked under build/windows-qt (scripts/windows.sh).
# The Debian packages are built twice, the same way, by scripts/debian-build.sh.
#
# Usage: scripts/reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { echo "== $*"; }

stage "installing what is missing"
scripts/lib/install-packages.sh cmake ninja-build g++ qt6-base-dev fonts-dejavu-core dpkg-dev \
    zip unzip g++-mingw-w64-x86-64-posix qt6-base-dev-tools librsvg2-bin icoutils wixl msitools \
    faketime
[ -d build/windows-qt/qt6.4.2-mingw-w64-x86_64 ] ||
    { echo "FAIL: no Qt for Windows under build/windows-qt: run scripts/windows.sh first" >&2
      exit 1; }

# The project's own date must be the one used, not one from the caller.
unset SOURCE_DATE_EPOCH

# build N TZ UMASK: the zip and the MSI in build/repro-N.
build() {
    local dir=build/repro-$1
    stage "build $1 in $dir (TZ=$2, umask $3)"
    rm -rf "$dir"
    (
        export TZ=$2
        umask "$3"
        cmake --preset windows -B "$dir/windows" -DTVHF_BUILD_TESTS=OFF >/dev/null
        cmake --build "$dir/windows"
        # CPack run as the other scripts run it.
        umask 022
        (cd "$dir/windows" && cpack -G ZIP >/dev/null)
        # The MSI from the zip's files, as scripts/windows.sh writes it.
        local zip
        zip=$(echo "$dir"/windows/tvhf-converter-*-win64.zip)
        cmake -D zip="$zip" -P cmake/windows-msi-from-zip.cmake >/dev/null
        cmake -D folder="$dir/windows" -P cmake/sha256sums.cmake
    )
}
build 1 UTC 022
build 2 Asia/Riyadh 002

stage "comparing"
changelog_time=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)

# entry_times FILE: sets times (one line per entry) and expected, the changelog's time as shown.
entry_times() {
    case $1 in
    *.zip)
        # MS-DOS times count seconds in twos: compare to the minute.
        times=$(TZ=UTC unzip -Z -T "$1" |
            awk 'length($1) == 10 && $1 ~ /^[-dl][-rwxsStT]+$/ { print substr($7, 1, 13) }')
        expected=$(date -u -d "@$changelog_time" '+%Y%m%d.%H%M')
        ;;
    *.msi)
        times=$(TZ=UTC msiinfo suminfo "$1" | sed -n 's/^\(Created\|Last saved\): //p')
        expected=$(LC_ALL=C date -u -d "@$changelog_time" '+%a %b %e %H:%M:%S %Y')
        ;;
    esac
}
failed=0
for artefact in windows/tvhf-converter-*-win64.zip windows/tvhf-converter-*-win64.msi; do
    # shellcheck disable=SC2206 # the glob names one file in each folder
    first=(build/repro-1/$artefact) second=(build/repro-2/$artefact)
    for file in "${first[0]}" "${second[0]}"; do
        [ -f "$file" ] || { echo "FAIL: no $file" >&2; exit 1; }
        sha256sum "$file"
    done
    if cmp "${first[0]}" "${second[0]}"; then
        echo "same bytes: ${first[0]##*/}"
    else
        failed=1
        if command -v diffoscope >/dev/null; then
            diffoscope "${first[0]}" "${second[0]}" || true
        else
            echo "(diffoscope is not installed; install it to see where they differ)"
        fi
    fi
    # Every entry's time is the changelog's, in UTC whatever the zone of the build.
    for file in "${first[0]}" "${second[0]}"; do
        entry_times "$file"
        wrong=$(grep -v -c -x -F "$expected" <<<"$times") || true
        if [ -z "$times" ] || ((wrong > 0)); then
            echo "FAIL: $file: $wrong entries are not timed at $expected:" >&2
            sort -u <<<"$times" >&2
            failed=1
        else
            echo "every entry of $file is timed at $expected (the latest changelog entry)"
        fi
    done
done
# The checksums list the folder's artefacts, and say the same in both builds.
(cd build/repro-1/windows && sha256sum -c SHA256SUMS) || failed=1
if cmp build/repro-1/windows/SHA256SUMS build/repro-2/windows/SHA256SUMS; then
    echo "same checksums: build/repro-*/windows/SHA256SUMS"
else
    failed=1
fi
((failed == 0)) || { echo "FAIL: the two builds differ (above)" >&2; exit 1; }
echo "both builds gave the same bytes"
