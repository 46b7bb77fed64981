#!/usr/bin/env bash
# Builds the Debian package (orvane_<version>_amd64.deb, <version> that of the build) in
# BUILD_DIR (default build-package):
# orvane-service, orvane-cli, their manual pages and the systemd unit under /usr, the state
# folder /var/lib/orvane made by the package's install script.
# On this machine it first installs, with apt-get, the Debian packages that
# scripts/install-deps.sh lists and that are missing (and unpacks systemd-resolved into
# /opt/orvane-test for a test); everything else it writes stays in BUILD_DIR inside the clone.
# JOBS sets the number of parallel compilations (default: the number of processors).
# ORVANE_UNITY_COMPONENTS=1 compiles the components in unity batches (about a quarter of the CPU
# time; cmake/unity_components.cmake) for a package to try; by default they are compiled file by
# file, as the shipped programs are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build-package}"
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=true
# The shipped programs are built hardened as Debian builds its packages: fortified libc calls,
# stack protection, and relocations resolved and made read-only at start.
HARDENING="-D_FORTIFY_SOURCE=2 -fstack-protector-strong"
UNITY="$([ "${ORVANE_UNITY_COMPONENTS:-0}" = 1 ] && echo ON || echo OFF)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$HARDENING" -DCMAKE_CXX_FLAGS="$HARDENING" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" \
  -DORVANE_UNITY_COMPONENTS="$UNITY" -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF \
  -DORVANE_TEST_UNCHECKED_PEER=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
(cd "$BUILD_DIR" && cpack -G DEB)
# The version is the build's (cmake/build_version.cmake): the release version, followed by
# +git<date>.<time>.<commit> for a commit after the release, so a newer build upgrades an older.
ls -1 "$BUILD_DIR/orvane_$(cat "$BUILD_DIR/build_version/build_version.txt")_amd64.deb"
