#!/usr/bin/env bash
# Signs the Windows build with a code-signing certificate (SHA-256 Authenticode, osslsigncode).
#
#   scripts/windows-parts/sign.sh FOLDER OUT
#       copies FOLDER, the zip's unpacked folder, to OUT/unpacked, signs every program and DLL
#       there, and writes the signed zip OUT/<FOLDER's name>.zip as the unsigned one is written
#       (cmake/reproducible-zip.cmake)
#   scripts/windows-parts/sign.sh FILE
#       signs FILE (the MSI) in place
#
# Run by ship.sh. The certificate comes from the environment, as scripts/windows.sh documents it:
# TVHF_SIGN_PKCS12, TVHF_SIGN_PASSWORD_FILE or TVHF_SIGN_PASSWORD, TVHF_SIGN_TIMESTAMP_URL.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

[ -f "${TVHF_SIGN_PKCS12:-}" ] ||
    { echo "FAIL: TVHF_SIGN_PKCS12: no file ${TVHF_SIGN_PKCS12:-}" >&2; exit 1; }
# The password goes to osslsigncode as a file: an argument would show in the process list.
password_file=${TVHF_SIGN_PASSWORD_FILE:-}
if [ -z "$password_file" ]; then
    [ -n "${TVHF_SIGN_PASSWORD+set}" ] ||
        { echo "FAIL: TVHF_SIGN_PKCS12 needs TVHF_SIGN_PASSWORD_FILE or TVHF_SIGN_PASSWORD" >&2
          exit 1; }
    password_file=$(mktemp) # mode 0600
    trap 'rm -f "$password_file"' EXIT
    printf '%s\n' "$TVHF_SIGN_PASSWORD" >"$password_file"
fi

# sign FILE: signs FILE in place.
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

if [ $# -eq 1 ]; then
    sign "$1"
    echo "signed $1"
    exit
fi

folder=$1
out=$2
name=$(basename "$folder")
echo "== signing the zip's programs and DLLs into $out"
rm -rf "$out"
mkdir -p "$out/unpacked"
cp -a "$folder" "$out/unpacked/"
signed=0
while IFS= read -r -d '' file; do
    sign "$file"
    signed=$((signed + 1))
done < <(find "$out/unpacked/$name" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
echo "signed $signed files"
# Written as CPack's zip is written again: name order, the changelog's time, no extra fields. The
# signatures' own signing times differ from build to build.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$repo/packaging/changelog" -S Timestamp)
    export SOURCE_DATE_EPOCH
fi
zip=$out/$name.zip
cmake -D CPACK_GENERATOR=ZIP -D "CPACK_PACKAGE_FILES=$(realpath "$out")/$name.zip" \
    -D "CPACK_TOPLEVEL_DIRECTORY=$(realpath "$out/unpacked")" -P "$repo/cmake/reproducible-zip.cmake"
rm "$out/unpacked/$name.files"
echo "$zip, $(stat -c %s "$zip") bytes"
