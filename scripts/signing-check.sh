#!/usr/bin/env bash
# Proves the signing of the Windows build before a maintainer signs a release with a real
# certificate: makes a throwaway certificate authority and a code-signing certificate it issues
# (openssl), and hands them, as a maintainer would (a PKCS#12 file, its random password in the
# environment), to the part of scripts/windows.sh that makes the files that ship
# (scripts/windows-parts/ship.sh). That signs the build windows.sh left in build/windows, without
# building or testing it again, and writes, checks and starts the signed files under Wine in
# build/windows-signed. Then checks that osslsigncode accepts every program and DLL of the signed
# zip, and the MSI, as SHA-256 signatures from that authority, and rejects them against another
# one; that the unsigned zip in build/windows is untouched; and that the password appeared neither
# on osslsigncode's command line nor in the output.
#
# Usage: scripts/signing-check.sh   (after scripts/windows.sh, whose build it signs)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

stage() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

scripts/lib/install-packages.sh openssl osslsigncode unzip
unsigned_zip=$(echo build/windows/tvhf-converter-*-win64.zip)
if [ ! -f "$unsigned_zip" ] || [ ! -f build/windows/tvhf-converter.exe ]; then
    fail "no Windows build with its zip in build/windows: run scripts/windows.sh first"
fi
unsigned_sum=$(sha256sum "$unsigned_zip")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stage "making a throwaway certificate authority and code-signing certificate in $work"
make_ca() {
    openssl req -x509 -newkey rsa:3072 -nodes -days 2 -keyout "$work/$1.key" -out "$work/$1.pem" \
        -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
make_ca ca 'tvhf-converter throwaway test CA'
make_ca other-ca 'another CA'
openssl req -newkey rsa:3072 -nodes -keyout "$work/signer.key" -out "$work/signer.csr" \
    -subj '/CN=tvhf-converter test signer' 2>/dev/null
cat >"$work/signer.ext" <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT
openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/signer.ext" -out "$work/signer.pem" 2>/dev/null
password=$(openssl rand -hex 16)
(umask 077 && printf '%s\n' "$password" >"$work/password")
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -certfile "$work/ca.pem" \
    -passout "file:$work/password" -out "$work/signer.p12"
rm "$work/password"
openssl x509 -in "$work/signer.pem" -noout -subject -issuer -ext extendedKeyUsage

# osslsigncode as the signing calls it, with each call's arguments written down.
real_osslsigncode=$(command -v osslsigncode)
mkdir "$work/bin"
cat >"$work/bin/osslsigncode" <<SHIM
#!/bin/sh
printf '%s\n' "\$*" >>"$work/osslsigncode.calls"
exec "$real_osslsigncode" "\$@"
SHIM
chmod +x "$work/bin/osslsigncode"

stage "scripts/windows-parts/ship.sh with the certificate, on the build in build/windows"
status=0
PATH=$work/bin:$PATH TVHF_SIGN_PKCS12=$work/signer.p12 TVHF_SIGN_PASSWORD=$password \
    scripts/windows-parts/ship.sh 2>&1 | tee "$work/ship.log" || status=$?
((status == 0)) || fail "ship.sh with the certificate ended with status $status"

stage "checking the signatures"
! grep -qF "$password" "$work/ship.log" || fail "the password is in ship.sh's output"
! grep -qF "$password" "$work/osslsigncode.calls" ||
    fail "the password is on osslsigncode's command line"
signs=$(grep -c '^sign ' "$work/osslsigncode.calls") || true
wrong=$(grep '^sign ' "$work/osslsigncode.calls" | grep -v -c -e ' -h sha256 ') || true
((signs > 0 && wrong == 0)) || fail "$signs osslsigncode sign calls, $wrong without -h sha256"
echo "osslsigncode signed $signs times; the password was in no argument and no output line"

zip=$(echo build/windows-signed/tvhf-converter-*-win64.zip)
msi=${zip%.zip}.msi
if [ ! -f "$zip" ] || [ ! -f "$msi" ]; then
    fail "no signed zip and MSI in build/windows-signed"
fi
mkdir "$work/unzipped"
unzip -q "$zip" -d "$work/unzipped"
mapfile -d '' files < <(find "$work/unzipped" -type f \( -iname '*.exe' -o -iname '*.dll' \) \
    -print0 | LC_ALL=C sort -z)
((${#files[@]} > 0)) || fail "no program or DLL in $zip"
for file in "${files[@]}" "$msi"; do
    name=${file#"$work/unzipped/"}
    verified=$(osslsigncode verify -CAfile "$work/ca.pem" -in "$file" 2>&1) ||
        fail "$name: osslsigncode does not accept its signature:"$'\n'"$verified"
    grep -q '^Message digest algorithm *: SHA256' <<<"$verified" ||
        fail "$name: not a SHA-256 signature:"$'\n'"$verified"
    grep -qF 'Subject: /CN=tvhf-converter test signer' <<<"$verified" ||
        fail "$name: not signed with the test certificate:"$'\n'"$verified"
    if osslsigncode verify -CAfile "$work/other-ca.pem" -in "$file" >/dev/null 2>&1; then
        fail "$name: accepted against an authority that did not issue its certificate"
    fi
    echo "signed, SHA-256, by the test certificate: $name"
done
echo "${#files[@]} programs and DLLs and the MSI verified against the test CA, none against another"

stage "checking the unsigned build"
[ "$(sha256sum "$unsigned_zip")" = "$unsigned_sum" ] ||
    fail "the signed build changed the unsigned zip $unsigned_zip"
if osslsigncode verify -CAfile "$work/ca.pem" -in build/windows/unpacked/*/tvhf-converter.exe \
    >/dev/null 2>&1; then
    fail "the unsigned build's tvhf-converter.exe carries a signature"
fi
echo "the unsigned zip is unchanged and its program carries no signature"
echo "signing checked: $zip, $msi"
