#!/usr/bin/env bash
# Builds Qt for Windows for scripts/windows.sh when no prebuilt archive is at hand: Qt 6.4.2's base
# module (Core, Gui, Widgets, Test and their Windows plugins) for 64-bit Windows, cross-compiled
# with Debian's MinGW-w64 GCC (posix threads) from Debian's own qt6-base source package, the
# version of the Linux Qt the build's tools (moc, rcc, uic) come from. Writes
# OUTPUT_DIR/qt6.4.2-mingw-w64-x86_64.tar.xz, laid out as the prebuilt archive in ../shared/windows
# (one folder, qt6.4.2-mingw-w64-x86_64, with LICENSES/ and SOURCE.txt). The archive is the cache:
# when it is there, nothing is built. About 40 minutes on 2 cores; several GB of disk while it
# builds, under OUTPUT_DIR/work, removed when done.
#
# Usage: scripts/windows-parts/build-qt.sh [--force] [OUTPUT_DIR]
#   OUTPUT_DIR   default: $XDG_CACHE_HOME/tvhf-converter (~/.cache/tvhf-converter), outside the
#                checkout, so that cleaning build/ or a second clone does not build it again
#   --force      builds again even when the archive is there
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

stage() { echo "== $*"; }

force=0
if [ "${1:-}" = --force ]; then
    force=1
    shift
fi
output=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tvhf-converter}
mkdir -p "$output"
output=$(cd "$output" && pwd)
name=qt6.4.2-mingw-w64-x86_64
archive=$output/$name.tar.xz
if [ -f "$archive" ] && ((force == 0)); then
    echo "Qt for Windows already built: $archive"
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "FAIL: need root or sudo for apt" >&2; exit 1; }
    as_root=(sudo)
fi

stage "installing what is missing"
"$repo/scripts/lib/install-packages.sh" g++-mingw-w64-x86-64-posix mingw-w64-tools qt6-base-dev \
    qt6-base-dev-tools cmake ninja-build xz-utils dpkg-dev
# The source of the very Qt whose host tools the build runs: their versions must agree.
source_version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
[[ $source_version == 6.4.2+* ]] ||
    { echo "FAIL: qt6-base-dev is $source_version; this recipe is for Qt 6.4.2" >&2; exit 1; }

stage "fetching Debian's source package qt6-base $source_version"
# Source packages come from the same archive as the binaries, once deb-src is listed.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
    ! grep -qs '^deb-src' /etc/apt/sources.list; then
    echo "listing Debian's source packages (/etc/apt/sources.list.d/debian-src.sources)"
    "${as_root[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
fi
work=$output/work
rm -rf "$work"
mkdir -p "$work"
cd "$work"
apt-get source --download-only "qt6-base=$source_version"
# Debian's patches are for its Linux build; the upstream tree, as Debian repacked it, is used.
tar -xf qt6-base_6.4.2+dfsg.orig.tar.xz
src=$work/qtbase-everywhere-src-6.4.2
# Qt 6.4.2's Windows plugin uses its dynamic-OpenGL code without checking that OpenGL is built.
sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
    "$src/src/plugins/platforms/windows/qwindowswindow.cpp"
grep -q '^#if QT_CONFIG(dynamicgl) && QT_CONFIG(opengl)$' \
    "$src/src/plugins/platforms/windows/qwindowswindow.cpp" ||
    { echo "FAIL: the OpenGL line of qwindowswindow.cpp was not found to patch" >&2; exit 1; }

stage "configuring"
# The installed paths are those of the prebuilt archive; DESTDIR stages them here, so nothing is
# written outside OUTPUT_DIR. Left out: what the program does not use, and tablet events (Debian's
# repacked source has no Wintab header). Qt's own zlib, PCRE2, FreeType and HarfBuzz are built in:
# no MinGW builds of them are packaged.
prefix=/opt/$name
cmake -S "$src" -B build -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$work=/usr/src/qtsrc" \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work=/usr/src/qtsrc" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_jpeg=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_testlib=ON >configure.log ||
    { tail -n 40 configure.log >&2; echo "FAIL: Qt's configure step (log: $work/configure.log)" >&2
      exit 1; }

stage "building (about 40 minutes on 2 cores)"
cmake --build build --parallel

stage "installing into $work/stage$prefix"
DESTDIR=$work/stage cmake --install build --strip >/dev/null
staged=$work/stage$prefix
# The build folder's name stays out of the installed text files.
{ grep -rIl "$work" "$staged" || true; } | xargs -r sed -i "s#$work#/usr/src/qtsrc#g"
mkdir -p "$staged/LICENSES"
cp "$src"/LICENSES/* "$staged/LICENSES/"
echo "Qt 6.4.2 (qtbase) built from Debian's source package qt6-base $source_version with" \
    "$(x86_64-w64-mingw32-g++-posix --version | head -n 1)" >"$staged/SOURCE.txt"
for file in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Test.dll \
    plugins/platforms/qwindows.dll plugins/styles/qwindowsvistastyle.dll \
    lib/cmake/Qt6/Qt6Config.cmake; do
    [ -f "$staged/$file" ] || { echo "FAIL: the build installed no $file" >&2; exit 1; }
done

stage "writing $archive"
tar -C "$work/stage/opt" -cJf "$archive.part" "$name"
mv "$archive.part" "$archive"
cd "$output"
rm -rf "$work"
echo "wrote $archive, $(stat -c %s "$archive") bytes"
