#!/usr/bin/env bash
# Checks the Windows program in FOLDER, the zip's unpacked folder (signed or not): its version and
# icon resources and its application manifest (long paths, per-monitor v2 DPI awareness,
# asInvoker); that every DLL any file there imports is in the folder or part of Windows (Wine's
# system folder; the api-ms-win-* API sets); ASLR with high entropy, DEP and no libssp DLL; and, on
# the build's own tvhf-converter.exe, no link time stamp and the stack protector linked in.
#
# Run by ship.sh, after scripts/windows.sh has built the windows preset.
#
# Usage: scripts/windows-parts/check.sh FOLDER
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
folder=$(realpath "$1")
cd "$repo"

echo "== checking the program's resources and every DLL import"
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
# shellcheck source=scripts/lib/wine-common.sh
source scripts/lib/wine-common.sh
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

