#!/usr/bin/env bash
# Proves the Windows installer under Wine, in a Wine prefix made fresh for it: that it holds the
# zip's files; that a silent install puts them under Program Files, with the Start menu shortcut
# and the Apps & Features entry, and that the installed program opens its window; that a build
# with a higher version installed over it leaves one installed copy; that this version is then
# refused over the higher one, which stays installed as it was; and that a silent uninstall
# leaves the prefix's files and the registry's software keys as they were before the install.
# Run by ship.sh on a virtual display.
#
# Usage: scripts/windows-parts/msi-check.sh MSI FOLDER
#   MSI      the installer, tvhf-converter-<version>-win64.msi
#   FOLDER   the zip's unpacked folder, which the installer was made from
#   MSI_WINEPREFIX   the throwaway Wine prefix (default: build/wine-msi), removed first
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

msi=$(realpath "$1")
folder=$(realpath "$2")
export WINEPREFIX=${MSI_WINEPREFIX:-$repo/build/wine-msi}
# shellcheck source=scripts/lib/wine-common.sh
source scripts/lib/wine-common.sh
# shellcheck source=scripts/lib/main-window.sh
source scripts/lib/main-window.sh

title='TV/HF Image Converter'
shortcut_name='TV-HF Image Converter.lnk'
publisher='tvhf-converter contributors'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
program_files=$WINEPREFIX/drive_c/Program\ Files
installed=$program_files/tvhf-converter
work=$(mktemp -d "${msi%.msi}.check.XXXXXX")

fail() { echo "FAIL: $*" >&2; exit 1; }
stage() { echo "== $*"; }
msi_property() { msiinfo export "$1" Property | sed -n "s/^$2\t//p" | tr -d '\r'; }
# A registry value as `reg query` prints it, or nothing; the caller says what is wrong (a failing
# query must not end the script without a word).
reg_value() {
    { wine reg query "$1" /v "$2" 2>/dev/null || true; } | tr -d '\r' |
        sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The registry names a product by its code with each group of hex digits reversed, the last two
# groups byte by byte.
packed_guid() {
    local hex=${1//[\{\}-]/} packed='' part i j
    for part in 0:8 8:4 12:4 16:2 18:2 20:2 22:2 24:2 26:2 28:2 30:2; do
        i=${part%:*}
        for ((j = i + ${part#*:} - 1; j >= i; --j)); do packed+=${hex:j:1}; done
    done
    printf '%s' "$packed"
}
msiexec() { wine msiexec "$1" "$(windows_path "$2")" /qn 2>&1 | without_wine_notices; }
# The prefix's files and its software keys, machine's and user's.
snapshot() {
    wineserver -w
    (cd "$WINEPREFIX" && find drive_c | LC_ALL=C sort) >"$work/$1.files"
    wine reg export 'HKLM\Software' "$(windows_path "$work/$1.machine.reg")" /y >/dev/null 2>&1
    wine reg export 'HKCU' "$(windows_path "$work/$1.user.reg")" /y >/dev/null 2>&1
}
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

stage "checking that $(basename "$msi") holds the zip's files"
version=$(msi_property "$msi" ProductVersion)
product_code=$(msi_property "$msi" ProductCode)
echo "$(basename "$msi"), $(stat -c %s "$msi") bytes, version $version, ProductCode $product_code"
diff <(msiextract -l "$msi" | LC_ALL=C sort) \
    <(cd "$folder" && find . -type f | sed 's|^\./|tvhf-converter/|' | LC_ALL=C sort) ||
    fail "the installer's files (<) and the zip's (>) differ"
echo "the same $(find "$folder" -type f | wc -l) files as the zip"

stage "preparing the fresh Wine prefix $WINEPREFIX"
rm -rf "$WINEPREFIX"
prepare_wine_prefix
snapshot before

# Checks what an installed VERSION with PRODUCT_CODE put in the prefix, and that it is the only
# installed copy.
check_installed() {
    local version=$1 product_code=$2
    diff -r "$folder" "$installed" || fail "the installed files differ from the zip's"
    local copies=("$program_files"/*tvhf*)
    [ "${#copies[@]}" = 1 ] || fail "more than one program folder: ${copies[*]}"
    printf '%s holds the zip'"'"'s files, byte for byte\n' 'C:\Program Files\tvhf-converter'

    # Wine's msi puts a per-machine product's shortcuts in the user's Start menu (its own FIXME);
    # Windows puts them in the common one. Either counts, but only one.
    local menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
        "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs)
    local shortcuts
    mapfile -t shortcuts < <(find "${menus[@]}" -name '*.lnk' 2>/dev/null)
    if [ "${#shortcuts[@]}" != 1 ] || [ "$(basename "${shortcuts[0]}")" != "$shortcut_name" ]; then
        fail "expected one shortcut '$shortcut_name' in the Start menu, found: ${shortcuts[*]:-none}"
    fi
    local link icon
    link=$(lnkinfo "${shortcuts[0]}")
    grep -qxF $'\tLocal path\t\t\t: C:\\Program Files\\tvhf-converter\\tvhf-converter.exe' <<<"$link" ||
        fail "the shortcut does not point at the installed program:"$'\n'"$link"
    grep -qxF $'\tDescription\t\t\t: '"$main_title" <<<"$link" ||
        fail "the shortcut's description is not the Arabic name:"$'\n'"$link"
    icon=$(sed -n 's/^\tIcon location\t\t\t: //p' <<<"$link")
    printf 'shortcut %s: points at %s, icon %s\n' "${shortcuts[0]#"$WINEPREFIX/"}" \
        'C:\Program Files\tvhf-converter\tvhf-converter.exe' "$icon"

    # Apps & Features: the uninstall entry, and the product's icon from the installer's own
    # registration (Windows shows that one for a Windows Installer product).
    local entries
    entries=$(wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' |
        grep -c "^ *DisplayName *REG_SZ *$title\$" || true)
    [ "$entries" = 1 ] || fail "$entries Apps & Features entries named '$title', expected 1"
    local key="$uninstall_key\\$product_code" name value
    for name in DisplayName DisplayVersion Publisher; do
        case $name in
        DisplayName) value=$title ;;
        DisplayVersion) value=$version ;;
        Publisher) value=$publisher ;;
        esac
        [ "$(reg_value "$key" $name)" = "$value" ] ||
            fail "$key: $name is '$(reg_value "$key" $name)', expected '$value'"
    done
    local packed product_icon
    packed=$(packed_guid "$product_code")
    product_icon=$(reg_value "HKLM\\Software\\Classes\\Installer\\Products\\$packed" ProductIcon)
    [ "$product_icon" = "$icon" ] || fail "the product's icon is '$product_icon', the shortcut's '$icon'"
    local icon_file="$WINEPREFIX/drive_c/${icon#C:\\}"
    icon_file=${icon_file//\\//}
    file "$icon_file" | grep -q 'MS Windows icon resource' || fail "no icon at $icon"
    echo "Apps & Features: '$title', version $version, publisher '$publisher', icon $product_icon"
}

stage "installing $(basename "$msi") silently"
msiexec /i "$msi"
check_installed "$version" "$product_code"

stage "starting the installed program"
scripts/windows-parts/wine-window.sh "$installed" "${msi%.msi}-installed.png"

# The same files under the next version: what a user who installs version N+1 gets.
next_version=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$version")
next_msi=$work/tvhf-converter-$next_version-win64.msi
stage "installing version $next_version over $version"
cmake -D folder="$folder" -D version="$next_version" -D output="$next_msi" \
    -P cmake/windows-msi.cmake
next_product_code=$(msi_property "$next_msi" ProductCode)
[ "$next_product_code" != "$product_code" ] || fail "both versions have the ProductCode $product_code"
msiexec /i "$next_msi"
check_installed "$next_version" "$next_product_code"
if wine reg query "$uninstall_key\\$product_code" >/dev/null 2>&1; then
    fail "version $version is still registered"
fi
echo "version $version was removed; one copy, version $next_version, is installed"

# The template's MajorUpgrade: an older version finds the newer one installed
# (WIX_DOWNGRADE_DETECTED) and stops at its launch condition with ERROR_INSTALL_FAILURE, 1603,
# before it changes anything. Wine's exit status keeps the low 8 bits of it: 67.
stage "installing version $version over $next_version: refused"
status=0
wine msiexec /i "$(windows_path "$msi")" /qn /l*v "$(windows_path "$work/refused.log")" 2>&1 |
    without_wine_notices || status=$?
[ "$status" = 67 ] ||
    fail "installing version $version over $next_version ended with $status, expected 67 (1603)"
grep -qxF "Property(S): WIX_DOWNGRADE_DETECTED = $next_product_code" \
    <(tr -d '\r' <"$work/refused.log") ||
    fail "the installer did not find version $next_version:"$'\n'"$(cat "$work/refused.log")"
check_installed "$next_version" "$next_product_code"
if wine reg query "$uninstall_key\\$product_code" >/dev/null 2>&1; then
    fail "version $version is registered after it was refused"
fi
echo "refused (1603), having found version $next_version, which is still the one installed"

stage "uninstalling silently"
msiexec /x "$next_msi"
snapshot after
# Windows Installer's own cache folder, which Windows always has; Wine makes it at the first
# install. It must be empty again: the cached installer and the icons are the product's.
cache=drive_c/windows/Installer
if [ -d "$WINEPREFIX/$cache" ]; then
    [ -z "$(ls -A "$WINEPREFIX/$cache")" ] ||
        fail "left in C:\\windows\\Installer: $(ls -A "$WINEPREFIX/$cache")"
    grep -qxF "$cache" "$work/before.files" || sed -i "\|^$cache\$|d" "$work/after.files"
fi
diff "$work/before.files" "$work/after.files" ||
    fail "the uninstall left the prefix's files (<: before the install, >: after the uninstall)"
# Windows Installer's own bookkeeping keys, which Windows always has, are made by Wine at the first
# install and stay; they must stay empty, and none may name a product or component. Any value
# left, changed or removed shows in the diff.
installer_keys='^> \[HKEY_LOCAL_MACHINE\\Software\\(Classes|Microsoft\\Windows\\CurrentVersion)\\Installer'
installer_keys+='(\\(Features|Products|UpgradeCodes|UserData(\\S-1-5-18(\\(Components|Products))?)?))?\]$'
for hive in machine user; do
    changes=$(diff <(iconv -f UTF-16LE -t UTF-8 "$work/before.$hive.reg" | tr -d '\r') \
        <(iconv -f UTF-16LE -t UTF-8 "$work/after.$hive.reg" | tr -d '\r') |
        grep '^[<>]' | grep -v -x '> ' | grep -v -E "$installer_keys" || true)
    [ -z "$changes" ] ||
        fail "the uninstall left the $hive's software keys changed (<: before, >: after):"$'\n'"$changes"
done
echo "after the uninstall, the prefix's files and software keys are as before the install"
echo "installer checked: $msi"
