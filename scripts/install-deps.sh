#!/usr/bin/env bash
# Installs every Debian package that orvane needs to build, test and run.
# Idempotent: it only calls apt when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  clang libclang-rt-14-dev lld
  libcurl4-openssl-dev libmicrohttpd-dev libgnutls28-dev libssl-dev
  libnice-dev libglib2.0-dev libmosquitto-dev libjsoncpp-dev
  libspdlog-dev libfmt-dev libcxxopts-dev libhowardhinnant-date-dev
  libabsl-dev libnl-3-dev libnl-route-3-dev libarchive-dev libsystemd-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients coturn dnsutils iproute2 iperf3 iputils-ping
  nftables conntrack procps dbus dbus-daemon python3 python3-paho-mqtt python3-dbusmock openssl
  libglib2.0-bin gsettings-desktop-schemas
  ca-certificates
  help2man
)

# packaging/try-in-systemd.sh (the package tried in a booted Debian 12 container, and checked
# with lintian) also needs these; only that script asks for them.
if [ "${ORVANE_PACKAGE_TRIAL:-0}" = "1" ]; then
  PACKAGES+=(debootstrap systemd-container lintian)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# systemd-resolved for the resolver-configuration test, unpacked (not installed: installing it
# would take over this machine's /etc/resolv.conf). The test runs it in namespaces of its own.
RESOLVED_ROOT=/opt/orvane-test/systemd-resolved
unpack_resolved() {
  [ -x "$RESOLVED_ROOT/lib/systemd/systemd-resolved" ] && return 0
  command -v apt-get >/dev/null 2>&1 || return 0
  local work
  work=$(mktemp -d)
  if (cd "$work" && apt-get download -q systemd-resolved >/dev/null 2>&1); then
    mkdir -p "$RESOLVED_ROOT"
    dpkg -x "$work"/systemd-resolved_*.deb "$RESOLVED_ROOT"
  else
    echo "install-deps: could not download systemd-resolved; its test will be skipped" >&2
  fi
  rm -rf "$work"
}

if [ "${#missing[@]}" -eq 0 ]; then
  unpack_resolved
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# The distribution packages start their daemons; tests start their own instances.
for svc in mosquitto coturn; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
    $SUDO systemctl disable "$svc" || true
  fi
done
unpack_resolved
exit 0
