#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
# Beyond the build: GTK's real save dialog driven under a virtual X server, the file systems of
# USB sticks and Windows drives mounted through FUSE, ext4, xfs and btrfs on loop devices, and a medium that
# stores other bytes than written (a FUSE file system of the tests' own, built with libfuse3).
scripts/setup.sh default xvfb xdotool x11-utils dbus-x11 qt6-gtk-platformtheme \
    dosfstools exfatprogs exfat-fuse fusefat ntfs-3g e2fsprogs libfuse3-dev pkg-config fuse3 faketime btrfs-progs xfsprogs acl
ctest --preset default
