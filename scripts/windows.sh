#!/usr/bin/env bash
# Builds the program for 64-bit Windows on Linux and proves the build under Wine: installs what is
# missing, unpacks Qt for Windows, cross-builds the "windows" preset, runs its tests under Wine,
# writes build/windows/tvhf-converter-<version>-win64.zip, checks that every DLL the zip's files
# import is in the zip or part of Windows, and starts the window from the unpacked zip, with a
# screenshot saved next to the zip; then writes the MSI next to the zip from the zip's files and
# installs, upgrades and removes it under Wine (scripts/msi-check.sh). SHA256SUMS beside them lists
# both.
#
# Given a code-signing certificate, it signs every program and DLL of the zip and the MSI (SHA-256
# Authenticode, osslsigncode) and writes the signed zip, MSI and SHA256SUMS to build/windows-signed,
# and the checks, the window and the installer's check run on the signed files (the test programs,
# which are not shipped, run as without a certificate). The unsigned zip in build/windows, which
# they are made from, stays as it is without a certificate.
#
# Usage: scripts/windows.sh [--build-qt]
#   --build-qt       builds Qt for Windows from Debian's source (scripts/build-qt-windows.sh, once:
#                    it is cached) instead of taking the prebuilt archive; also taken when
#                    QT_WINDOWS_DIR is unset and ../shared/windows does not exist
#   QT_WINDOWS_DIR   folder that holds qt6.4.2-mingw-w64-x86_64.tar.xz (default: ../shared/windows
#                    beside this checkout)
#   TVHF_SIGN_PKCS12         the certificate and its private key, a PKCS#12 file (.p12, .pfx)
#   TVHF_SIGN_PASSWORD_FILE  a file that holds its password (first line), or
#   TVHF_SIGN_PASSWORD       the password itself; it goes to osslsigncode in a file of mode 0600,
#                            never on a command line, and is never printed
#   TVHF_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional): the signature then stays
#                            valid after the certificate expires
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

title='تحويل السوفت من تى فى الى اتش فى'
window_timeout=60

stage() { echo "== $*"; }

# Runs on the virtual display: the tests, then the window from the zip.
on_display() {
    # shellcheck source=scripts/wine-common.sh
    source scripts/wine-common.sh
    trap 'wineserver -k 2>/dev/null || true' EXIT
    prepare_wine_prefix

    stage "tests under Wine"
    ctest --preset windows

    start_window "$1" "$2"
}

# Starts tvhf-converter.exe from FOLDER with nothing from the build on its path, waits for its
# window, saves a screenshot to SCREENSHOT and closes the window as its close button does. Also
# run for the installed program (scripts/msi-check.sh, through --start-window).
start_window() {
    local folder=$1 screenshot=$2 log pid id='' deadline
    stage "starting $folder/tvhf-converter.exe under Wine"
    # Nothing from the build: the program must find all it loads in its own folder.
    log=$(mktemp)
    (cd "$folder" && exec env -u WINEPATH -u QT_PLUGIN_PATH -u QT_QPA_PLATFORM \
        wine tvhf-converter.exe) >"$log" 2>&1 &
    pid=$!
    deadline=$((SECONDS + window_timeout))
    while [ -z "$id" ] && ((SECONDS < deadline)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "FAIL: the program exited before showing its window:" >&2
            without_wine_notices <"$log" >&2
            return 1
        fi
        id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1) || true
        [ -n "$id" ] || sleep 0.5
    done
    if [ -z "$id" ]; then
        echo "FAIL: no window titled '$title' within ${window_timeout} s:" >&2
        without_wine_notices <"$log" >&2
        return 1
    fi
    echo "window $id shown:$(xwininfo -id "$id" | grep -E 'Width|Height' | tr -s ' \n' ' ')"
    sleep 1 # the first frame
    import -window "$id" "$screenshot"
    echo "screenshot: $screenshot"

    # taskkill without /f asks the window to close, as its close button does.
    wine taskkill /im tvhf-converter.exe 2>&1 | without_wine_notices
    local status=0
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "FAIL: the program ended with status $status:" >&2
        without_wine_notices <"$log" >&2
        return 1
    fi
    echo "the window closed; the program ended with status 0"
    rm -f "$log"
}

if [ "${1:-}" = --on-display ]; then
    on_display "$2" "$3"
    exit
fi
if [ "${1:-}" = --start-window ]; then
    # shellcheck source=scripts/wine-common.sh
    source scripts/wine-common.sh
    start_window "$2" "$3"
    exit
fi
build_qt=0
if [ "${1:-}" = --build-qt ] ||
    { [ -z "${QT_WINDOWS_DIR:-}" ] && [ ! -d "$repo/../shared/windows" ]; }; then
    build_qt=1
fi

signing=0
if [ -n "${TVHF_SIGN_PKCS12:-}" ]; then
    signing=1
    [ -f "$TVHF_SIGN_PKCS12" ] ||
        { echo "FAIL: TVHF_SIGN_PKCS12: no file $TVHF_SIGN_PKCS12" >&2; exit 1; }
    if [ -n "${TVHF_SIGN_PASSWORD_FILE:-}" ]; then
        [ -f "$TVHF_SIGN_PASSWORD_FILE" ] ||
            { echo "FAIL: TVHF_SIGN_PASSWORD_FILE: no file $TVHF_SIGN_PASSWORD_FILE" >&2; exit 1; }
    elif [ -z "${TVHF_SIGN_PASSWORD+set}" ]; then
        echo "FAIL: TVHF_SIGN_PKCS12 needs TVHF_SIGN_PASSWORD_FILE or TVHF_SIGN_PASSWORD" >&2
        exit 1
    fi
fi

stage "installing what is missing"
scripts/install-packages.sh cmake ninja-build xz-utils g++-mingw-w64-x86-64-posix qt6-base-dev \
    qt6-base-dev-tools librsvg2-bin icoutils wine wine64 xvfb xauth xdotool x11-utils imagemagick \
    fonts-dejavu-core
# CPack's zip is written again with Info-ZIP's zip, the same bytes from the same sources
# (cmake/reproducible-zip.cmake).
scripts/install-packages.sh zip
# The installer: wixl writes it, msitools reads it back, faketime makes it reproducible, lnkinfo
# reads its shortcut.
scripts/install-packages.sh wixl msitools faketime liblnk-utils file
((signing == 0)) || scripts/install-packages.sh osslsigncode dpkg-dev

if ((build_qt)); then
    qt_cache=${XDG_CACHE_HOME:-$HOME/.cache}/tvhf-converter
    stage "Qt for Windows from Debian's source, in $qt_cache"
    scripts/build-qt-windows.sh "$qt_cache"
    QT_WINDOWS_DIR=$qt_cache
fi
stage "unpacking Qt for Windows"
archive=${QT_WINDOWS_DIR:-$repo/../shared/windows}/qt6.4.2-mingw-w64-x86_64.tar.xz
[ -f "$archive" ] ||
    { echo "FAIL: no Qt for Windows at $archive (set QT_WINDOWS_DIR, or --build-qt)" >&2; exit 1; }
# Which archive is unpacked: another one, or the same one rebuilt, is unpacked again.
unpacked=build/windows-qt/.unpacked
archive_id="$(realpath "$archive") $(stat -c '%s %Y' "$archive")"
if [ ! -f "$unpacked" ] || [ "$(cat "$unpacked")" != "$archive_id" ]; then
    rm -rf build/windows-qt
    mkdir -p build/windows-qt
    tar -xJf "$archive" -C build/windows-qt
    echo "$archive_id" >"$unpacked"
fi
cat build/windows-qt/qt6.4.2-mingw-w64-x86_64/SOURCE.txt

stage "building the windows preset"
cmake --preset windows >/dev/null
cmake --build --preset windows

stage "writing the zip"
rm -f build/windows/tvhf-converter-*-win64.zip
cpack --preset windows >/dev/null
zip=$(echo build/windows/tvhf-converter-*-win64.zip)
[ -f "$zip" ] || { echo "FAIL: cpack wrote no zip" >&2; exit 1; }
unzip_listing=$(cmake -E tar tf "$zip")
echo "$zip, $(stat -c %s "$zip") bytes:"
grep -v '/LICENSES/Qt/.' <<<"$unzip_listing" | grep -v '/$' | sed 's/^/  /'
echo "  and $(grep -c '/LICENSES/Qt/.' <<<"$unzip_listing") files under LICENSES/Qt/"

# The zip as a user unpacks it: one folder.
rm -rf build/windows/unpacked
mkdir -p build/windows/unpacked
(cd build/windows/unpacked && cmake -E tar xf "$repo/$zip")
folder=build/windows/unpacked/$(basename "$zip" .zip)
[ "$(ls build/windows/unpacked)" = "$(basename "$zip" .zip)" ] ||
    { echo "FAIL: the zip does not hold one folder" >&2; exit 1; }
# Where the shipped files go: the unsigned ones next to the build, the signed ones apart.
out=build/windows

# sign FILE: signs FILE in place, SHA-256 Authenticode, with the given certificate.
sign() {
    local timestamp=()
    [ -z "${TVHF_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$TVHF_SIGN_TIMESTAMP_URL")
    if ! osslsigncode sign -pkcs12 "$TVHF_SIGN_PKCS12" -readpass "$password_file" -h sha256 \
        -n 'TV/HF Image Converter' "${timestamp[@]}" -in "$1" -out "$1.signed" >"$1.log" 2>&1
    then
        echo "FAIL: osslsigncode could not sign ${1#"$repo"/}:" >&2
        cat "$1.log" >&2
        rm -f "$1.log" "$1.signed"
        return 1
    fi
    rm -f "$1.log"
    mv "$1.signed" "$1"
}

if ((signing)); then
    out=build/windows-signed
    stage "signing the zip's programs and DLLs into $out"
    # The password goes to osslsigncode as a file: an argument would show in the process list.
    password_file=${TVHF_SIGN_PASSWORD_FILE:-}
    if [ -z "$password_file" ]; then
        password_file=$(mktemp) # mode 0600
        trap 'rm -f "$password_file"' EXIT
        printf '%s\n' "$TVHF_SIGN_PASSWORD" >"$password_file"
    fi
    rm -rf "$out"
    mkdir -p "$out/unpacked"
    cp -a "$folder" "$out/unpacked/"
    folder=$out/unpacked/$(basename "$folder")
    signed=0
    while IFS= read -r -d '' file; do
        sign "$file"
        signed=$((signed + 1))
    done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
    echo "signed $signed files"
    # Written again as reproducible-zip.cmake writes the unsigned one: name order, the changelog's
    # time, no extra fields. The signatures' own signing times differ from build to build.
    epoch=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)}
    zip=$out/$(basename "$zip")
    (
        cd "$out/unpacked"
        find "$(basename "$folder")" -type f | LC_ALL=C sort >../files
        xargs -d '\n' touch -h -d "@$epoch" <../files
        TZ=UTC zip -q -X -D -@ "$repo/$zip" <../files
        rm ../files
    )
    echo "$zip, $(stat -c %s "$zip") bytes"
fi

stage "checking the program's resources and every DLL import"
exe_resources=$(wrestool -l "$folder/tvhf-converter.exe")
for resource in 'type=version' 'type=group_icon'; do
    grep -q "$resource" <<<"$exe_resources" ||
        { echo "FAIL: tvhf-converter.exe has no $resource resource" >&2; exit 1; }
done
# The application manifest is resource 1 of type 24 (RT_MANIFEST); wrestool has no name for it.
grep -q -- '--type=24 --name=1 ' <<<"$exe_resources" ||
    { echo "FAIL: tvhf-converter.exe has no application manifest" >&2; exit 1; }
manifest=$(wrestool -x --raw --type=24 --name=1 "$folder/tvhf-converter.exe")
for setting in '<longPathAware[^>]*>true</longPathAware>' \
    '<dpiAwareness[^>]*>PerMonitorV2</dpiAwareness>' 'level="asInvoker"'; do
    grep -q "$setting" <<<"$manifest" ||
        { echo "FAIL: the manifest of tvhf-converter.exe lacks $setting" >&2; exit 1; }
done
echo "manifest: long paths, per-monitor v2 DPI awareness, asInvoker"
# shellcheck source=scripts/wine-common.sh
source scripts/wine-common.sh
prepare_wine_prefix
system=$WINEPREFIX/drive_c/windows/system32
failed=0
while IFS= read -r -d '' file; do
    while read -r dll; do
        # API sets (api-ms-win-*) are names that Windows 10 and 11 resolve themselves.
        [[ ${dll,,} != api-ms-win-* ]] || continue
        # The program's folder, then Windows' own; Windows ignores the letter case.
        if [ -z "$(find "$folder" "$system" -maxdepth 1 -iname "$dll" -print -quit)" ]; then
            echo "FAIL: ${file#"$folder"/} imports $dll, in neither the zip nor Windows" >&2
            failed=1
        fi
    done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
done < <(find "$folder" -iname '*.dll' -print0 -o -iname '*.exe' -print0)
((failed == 0)) || exit 1
echo "every import is in the zip or in Windows' system folder"
# From the PE header: ASLR (64-bit, high entropy) and DEP, and no link time stamp, which would make
# every build differ (strip, run by CPack, stamps the zip's copy with SOURCE_DATE_EPOCH, the
# changelog's date). The stack protector is linked in (libssp statically: no libssp DLL ships).
pe_header=$(x86_64-w64-mingw32-objdump -p "$folder/tvhf-converter.exe")
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    grep -qw "$flag" <<<"$pe_header" ||
        { echo "FAIL: tvhf-converter.exe's DllCharacteristics lack $flag" >&2; exit 1; }
done
linked=$(TZ=UTC x86_64-w64-mingw32-objdump -p build/windows/tvhf-converter.exe | grep '^Time/Date')
grep -q 'Thu Jan  1 00:00:00 1970$' <<<"$linked" ||
    { echo "FAIL: the linker stamped tvhf-converter.exe: $linked" >&2; exit 1; }
# From a variable, not a pipe: grep -q stops reading early, and pipefail would take nm's SIGPIPE
# for a failure.
grep -qw __stack_chk_fail <<<"$(x86_64-w64-mingw32-nm build/windows/tvhf-converter.exe)" ||
    { echo "FAIL: tvhf-converter.exe is built without the stack protector" >&2; exit 1; }
[ -z "$(find "$folder" -iname 'libssp*')" ] ||
    { echo "FAIL: the zip holds a libssp DLL; it is meant to be linked in" >&2; exit 1; }
echo "tvhf-converter.exe: ASLR (high entropy), DEP, stack protector, no link time stamp"

stage "writing the MSI from the zip's files"
rm -f "$out"/tvhf-converter-*-win64.msi
msi=${zip%.zip}.msi
version=${zip##*/tvhf-converter-}
cmake -D folder="$folder" -D version="${version%-win64.zip}" -D output="$msi" \
    -P cmake/windows-msi.cmake
if ((signing)); then
    sign "$msi"
    echo "signed $msi"
fi
cmake -D folder="$out" -P cmake/sha256sums.cmake
(cd "$out" && sha256sum -c SHA256SUMS)

stage "on a virtual display"
xvfb-run -a "${xvfb_screen[@]}" "$0" --on-display "$folder" "${zip%.zip}.png"
stage "installing, upgrading and removing the MSI under Wine"
xvfb-run -a "${xvfb_screen[@]}" scripts/msi-check.sh "$msi" "$folder"
echo "windows build checked: $zip, $msi"
