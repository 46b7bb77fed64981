#!/usr/bin/env bash
# Tries the Debian package where systemd runs: a Debian 12 tree made with debootstrap (kept in
# ORVANE_TRIAL_TREE, default /var/tmp/orvane-trial-bookworm, and reused), booted with
# systemd-nspawn in a network namespace of its own and with every change kept in memory
# (--volatile=overlay), so the tree stays as debootstrap made it. Inside the booted system:
# dpkg -i, systemctl is-active, orvane-cli --status, dpkg -r (the state folder stays),
# dpkg --purge (the state folder goes). Prints each check and exits non-zero when one failed.
#
# Usage: packaging/try-in-systemd.sh [path/to/orvane_<version>_amd64.deb]
# Without an argument it takes the newest build-package/orvane_*.deb (scripts/package.sh).
# The host needs no systemd of its own (--register=no --keep-unit: no machined, no bus).
# Root only; needs the Debian archive (deb.debian.org) for debootstrap and the package's
# libraries.
set -uo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "try-in-systemd: run it as root" >&2; exit 2; }
DEB="${1:-$(ls -t build-package/orvane_*_amd64.deb 2>/dev/null | head -n 1)}"
[ -n "$DEB" ] && [ -f "$DEB" ] ||
  { echo "try-in-systemd: no package: run scripts/package.sh first or name the .deb" >&2; exit 2; }
DEB="$(readlink -f "$DEB")"
TREE="${ORVANE_TRIAL_TREE:-/var/tmp/orvane-trial-bookworm}"
MIRROR="${ORVANE_TRIAL_MIRROR:-http://deb.debian.org/debian}"
MACHINE="orvtrial$$"

ORVANE_PACKAGE_TRIAL=1 bash scripts/install-deps.sh ||
  { echo "try-in-systemd: cannot install debootstrap and systemd-container" >&2; exit 1; }

# ---- the tree -----------------------------------------------------------------------------
if [ ! -x "$TREE/lib/systemd/systemd" ]; then
  echo "== debootstrap bookworm into $TREE"
  rm -rf "$TREE.partial"
  debootstrap --include=systemd,systemd-sysv,dbus,ca-certificates bookworm "$TREE.partial" \
    "$MIRROR" >/tmp/orvane-trial-debootstrap.$$.log 2>&1 ||
    { echo "try-in-systemd: debootstrap failed:"; tail -n 20 /tmp/orvane-trial-debootstrap.$$.log
      rm -f /tmp/orvane-trial-debootstrap.$$.log; exit 1; }
  rm -f /tmp/orvane-trial-debootstrap.$$.log
  mv "$TREE.partial" "$TREE"
fi
# The package's libraries go into the tree once (the booted system has no network).
DEPENDS="$(dpkg-deb -f "$DEB" Depends | sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/,/ /g')"
echo "== the package's dependencies in the tree: $DEPENDS"
systemd-nspawn -q -D "$TREE" --register=no --keep-unit --pipe \
  env DEBIAN_FRONTEND=noninteractive sh -c "apt-get update -q >/dev/null &&
    apt-get install -y -q --no-install-recommends $DEPENDS >/dev/null" ||
  { echo "try-in-systemd: installing the dependencies in the tree failed" >&2; exit 1; }

# ---- boot -----------------------------------------------------------------------------------
NSPAWN_PID=""
LEADER=""
FAILED=0
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$LEADER" ]; then
    nsenter -t "$LEADER" -m -u -i -n -p systemctl poweroff >/dev/null 2>&1
  fi
  if [ -n "$NSPAWN_PID" ]; then
    local deadline=$((SECONDS + 60))
    while kill -0 "$NSPAWN_PID" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.5; done
    kill -KILL "$NSPAWN_PID" 2>/dev/null
    wait "$NSPAWN_PID" 2>/dev/null
  fi
  rm -f "/tmp/$MACHINE.console"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== booting $TREE with systemd-nspawn (machine $MACHINE)"
systemd-nspawn -q -D "$TREE" --machine="$MACHINE" --register=no --keep-unit --volatile=overlay \
  --private-network --bind-ro="$DEB:/root/orvane.deb" -b >"/tmp/$MACHINE.console" 2>&1 &
NSPAWN_PID=$!

inside() { nsenter -t "$LEADER" -m -u -i -n -p "$@"; }
check() {  # check TEXT COMMAND...: runs a command in the booted system and says how it went
  local text="$1"; shift
  local out
  out="$(inside "$@" 2>&1)"
  local status=$?
  printf '%s\n' "$out" | sed 's/^/    /'
  if [ $status -eq 0 ]; then echo "PASS  $text"; else echo "FAIL  $text (exit $status)"; FAILED=1; fi
  return $status
}
wait_until() {  # wait_until SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do [ $SECONDS -ge $deadline ] && return 1; sleep 1; done
}

# The container's init is systemd-nspawn's child named systemd (an earlier child only sets up).
find_leader() { LEADER="$(pgrep -x -P "$NSPAWN_PID" systemd | head -n 1)"; [ -n "$LEADER" ]; }
if ! wait_until 60 find_leader; then
  echo "FAIL  systemd-nspawn did not start the container:"; cat "/tmp/$MACHINE.console"; exit 1
fi
booted() {
  local state
  state="$(inside systemctl is-system-running 2>/dev/null)"
  [ "$state" = running ] || [ "$state" = degraded ]
}
if ! wait_until 120 booted; then
  echo "FAIL  the container's systemd did not finish booting:"; tail -n 30 "/tmp/$MACHINE.console"
  exit 1
fi
echo "PASS  systemd booted: $(inside systemctl is-system-running)"

check "dpkg -i installs the package (its install script starts the service)" \
  dpkg -i /root/orvane.deb
check "the unit is enabled" systemctl is-enabled orvane-service.service
if wait_until 30 inside systemctl is-active orvane-service.service; then
  echo "PASS  systemctl: orvane-service is active"
else
  echo "FAIL  systemctl: orvane-service is not active"; FAILED=1
fi
inside systemctl status --no-pager orvane-service.service 2>&1 | head -n 12 | sed 's/^/    /'
# The service makes the API's key and certificate at its first start.
wait_until 30 inside test -s /var/lib/orvane/ui_auth.key
wait_until 30 inside orvane-cli --status
check "orvane-cli --status answers" orvane-cli --status
check "dpkg -r removes the package" dpkg -r orvane
check "the service is gone after dpkg -r" sh -c '! systemctl is-active --quiet orvane-service.service && ! test -e /usr/bin/orvane-service'
check "the state folder stays after dpkg -r" sh -c 'ls -A /var/lib/orvane && test -n "$(ls -A /var/lib/orvane)"'
check "dpkg --purge purges the package" dpkg --purge orvane
check "the state folder is gone after dpkg --purge" sh -c '! test -e /var/lib/orvane'

if [ "$FAILED" = 0 ]; then echo "Every check passed."; else echo "Some checks FAILED."; fi
exit "$FAILED"
