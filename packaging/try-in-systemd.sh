#!/usr/bin/env bash
# Tries the Debian package where systemd runs: a Debian 12 tree made with debootstrap (kept in
# ORVANE_TRIAL_TREE, default /var/tmp/orvane-trial-bookworm, and reused), booted with
# systemd-nspawn in a network namespace of its own and with every change kept in memory
# (--volatile=overlay), so the tree stays as debootstrap made it. First lintian checks the
# package (no error, no warning). Inside the booted system:
# - dpkg -i: the unit enabled and active, the programs in /usr/sbin, orvane-cli --status, the
#   manual pages and --help (orvane's name only, each variable and section once; at 80 columns
#   the footer whole and every variable of --help in the page), a bad option
#   on standard error with exit code 255, the watchdog copy named orvane-service in ps, the
#   unit's exposure by systemd-analyze security (at most 4.9);
# - the service run by hand under umask 022 makes its log and state files 0600; the controller
#   address forms libcurl takes (any case of scheme, an underscore, an IPv6 zone, an
#   international name) start it, those it refuses exit with 255 naming the wrong part;
# - the state folder 0700 again after chmod 0755 and a restart, nothing in it open to another
#   user (checked as nobody);
# - an orderly restart and stop log no warning; a stop: inactive, exit status 143; the journal:
#   error lines at priority err,
#   information at info, no second time stamp;
# - a login with a login key against the test controller (tests/support/controller) on
#   loopback, trusted through the system's CA store, its address in a drop-in, its push broker
#   mosquitto over TLS (the push connection checked in the broker's log), the address written
#   with its scheme in capitals: the TUN device, its route, the resolv.conf back end, --status,
#   --posture; a second service started by hand, in the state folder and in a folder of its
#   own, refuses in one line with exit code 1 and leaves the unit's process, state files,
#   resolver file and push connection as they were; at rest for a minute, the
#   journal's warning lines printed (none expected, log device "File"); the organisation changing
#   a setting read only at start (Dns.MaxPendingQueries 256 -> 512) and a login again: the
#   service restarts in its process, said by one journal line at notice that names the setting
#   and its value, shown by systemctl status and by orvane-cli --status ("Last Restart"), with no
#   journal line at warning or above; the watchdog ending a
#   service that stopped answering (SIGSTOP) and systemd starting it again with the stored
#   login; logout putting resolv.conf back; with /etc/resolv.conf unchangeable (chattr +i) a
#   login and logout: one journal warning with the system's reason, orvane-cli --status saying
#   DNS is not configured and why, the file as it was, no line saying another program replaced
#   it; changeable again, the next login writes it and DNS is working; then the same
#   login with systemd-resolved installed (its back end) and logout;
# - a reinstall keeps a disabled unit disabled and a masked one masked, restarts a running one
#   and starts an enabled stopped one;
# - dpkg -r (the state folder stays), dpkg --purge (the state folder and the unit's state go).
# Prints each check and exits non-zero when one failed.
#
# Usage: packaging/try-in-systemd.sh [path/to/orvane_<version>_amd64.deb]
# Without an argument it takes the newest build-package/orvane_*.deb (scripts/package.sh).
# The host needs no systemd of its own (--register=no --keep-unit: no machined, no bus).
# Root only; needs the Debian archive (deb.debian.org) for debootstrap and for the packages the
# tree gets (the package's dependencies, python3 for the test controller, mosquitto, man-db,
# iproute2,
# systemd-resolved downloaded for the second resolver back end);
# installs debootstrap, systemd-container and lintian on the host (scripts/install-deps.sh).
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
# The package's libraries go into the tree once (the booted system has no network), with what
# the trial itself runs there: python3 (the test controller), mosquitto (the push broker),
# man-db, iproute2.
DEPENDS="$(dpkg-deb -f "$DEB" Depends | sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/,/ /g')"
DEPENDS="$DEPENDS python3 mosquitto man-db iproute2"
echo "== the package's dependencies in the tree: $DEPENDS"
# systemd-resolved is only downloaded: the booted system installs it for the second resolver
# back end, in memory, after the first back end (resolv.conf) was tried.
systemd-nspawn -q -D "$TREE" --register=no --keep-unit --pipe \
  env DEBIAN_FRONTEND=noninteractive sh -c "apt-get update -q >/dev/null &&
    apt-get install -y -q --no-install-recommends $DEPENDS >/dev/null &&
    mkdir -p /var/cache/orvane-trial && cd /var/cache/orvane-trial &&
    { ls systemd-resolved_*.deb >/dev/null 2>&1 || apt-get download -q systemd-resolved >/dev/null; }" ||
  { echo "try-in-systemd: installing the dependencies in the tree failed" >&2; exit 1; }

# ---- lintian ------------------------------------------------------------------------------
FAILED=0
echo "== lintian $DEB"
if lintian --fail-on error,warning --tag-display-limit 0 "$DEB" >/tmp/orvane-trial-lintian.$$.log 2>&1; then
  echo "PASS  lintian: no error, no warning"
else
  echo "FAIL  lintian:"; FAILED=1
fi
sed 's/^/    /' /tmp/orvane-trial-lintian.$$.log
rm -f /tmp/orvane-trial-lintian.$$.log

# ---- a certificate authority for the test controller ---------------------------------------
TRIAL_WORK="$(mktemp -d /tmp/orvane-trial.XXXXXX)"
trap 'rm -rf "$TRIAL_WORK"' EXIT
make_trial_ca() {
  local dir="$TRIAL_WORK/ca" name cn ext
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -sha256 -subj "/CN=orvane trial CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null || return 1
  for name in server client; do
    if [ "$name" = server ]; then
      cn=localhost; ext="extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1"
    else
      cn=orvane-trial-client; ext="extendedKeyUsage=clientAuth"
    fi
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n%s\n' "$ext" \
      >"$dir/$name.ext"
    openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.csr" \
      -subj "/CN=$cn" 2>/dev/null || return 1
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -out "$dir/$name.pem" -days 2 -sha256 -extfile "$dir/$name.ext" \
      2>/dev/null || return 1
  done
}
make_trial_ca || { echo "try-in-systemd: openssl could not make the trial's certificates" >&2; exit 1; }
# The push broker as deployed: TLS on 8883, clients known by a certificate of the trial's CA.
cat >"$TRIAL_WORK/mosquitto.conf" <<'EOF_BROKER'
user root
persistence false
log_dest file /run/trial-broker.log
connection_messages true
listener 8883 127.0.0.1
cafile /root/trial/ca/ca.pem
certfile /root/trial/ca/server.pem
keyfile /root/trial/ca/server.key
tls_version tlsv1.2
require_certificate true
allow_anonymous true
EOF_BROKER

# ---- boot -----------------------------------------------------------------------------------
NSPAWN_PID=""
LEADER=""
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
  rm -rf "$TRIAL_WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== booting $TREE with systemd-nspawn (machine $MACHINE)"
systemd-nspawn -q -D "$TREE" --machine="$MACHINE" --register=no --keep-unit --volatile=overlay \
  --private-network --resolv-conf=off --bind-ro="$DEB:/root/orvane.deb" --bind-ro="$TRIAL_WORK:/root/trial" \
  --bind-ro="$PWD/tests/support/controller:/root/controller" \
  --bind-ro="$PWD/tests/e2e/demo:/root/demo" -b >"/tmp/$MACHINE.console" 2>&1 &
NSPAWN_PID=$!

inside() { nsenter -t "$LEADER" -m -u -i -n -p "$@"; }
# The local API answers orvane-cli (whatever the status says: a controller not reached makes it
# exit with 255).
api_answers() { inside sh -c 'orvane-cli --status 2>/dev/null | grep -q "^Login State:"'; }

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
wait_until 30 api_answers
check "orvane-cli --status answers and says the unconfigured controller is not reached" sh -c '
  out="$(orvane-cli --status)"; code=$?; echo "$out"
  echo "$out" | grep -q "^Login State: Logged Out" &&
  echo "$out" | grep -Eq "^Controller: (DOWN - not reached: |trying)" && test $code -eq 255 -o $code -eq 0'
check "the programs are in /usr/sbin, nothing in /usr/bin" sh -c \
  'test -x /usr/sbin/orvane-service && test -x /usr/sbin/orvane-cli &&
   ! test -e /usr/bin/orvane-service && ! test -e /usr/bin/orvane-cli'
check "ps names the watchdog copy orvane-service, not exe" sh -c '
  main="$(systemctl show -p MainPID --value orvane-service.service)"
  for i in $(seq 1 20); do
    copy="$(pgrep -f -- "--monitor=$main" | head -n 1)"; [ -n "$copy" ] && break; sleep 0.5
  done
  ps -o pid=,comm=,args= -p "$copy"; test "$(ps -o comm= -p "$copy")" = orvane-service'
check "man pages and --help name orvane only, each variable and section once" sh -c '
  for page in orvane-service orvane-cli; do
    text="$(man -P cat "$page" 2>/dev/null)"
    ! printf "%s\n" "$text" | grep -Eiq "kyvo|ro-vuz|irerez" || exit 1
    test "$(printf "%s\n" "$text" | grep -c "^ENVIRONMENT")" = 1 || exit 1
    test "$(printf "%s\n" "$text" | grep -c "^EXIT STATUS")" = 1 || exit 1
  done
  ! orvane-service --help | grep -Eiq "kyvo|ro-vuz|irerez|--monitor" &&
  ! orvane-cli --help | grep -Eiq "kyvo|ro-vuz|irerez"'
check "a bad option is said on standard error alone, exit code 255" sh -c '
  out="$(orvane-service --bogus 2>/dev/null)"; code=$?
  test $code -eq 255 && test -z "$out" &&
  out="$(orvane-cli --bogus 2>/dev/null)"; code=$?; test $code -eq 255 && test -z "$out"'
check "man orvane-cli and man orvane-service show the manual pages" sh -c \
  'man -P cat orvane-cli | grep -q -- --status && man -P cat orvane-service | grep -q -- --ServerAddress'
# The pages as a reader sees them on an 80-column terminal: the footer (release, date, page)
# whole, and every variable that --help lists described in the page.
check "the manual pages at 80 columns: footer whole, each variable of --help in the page" sh -c '
  for page in orvane-service orvane-cli; do
    text="$(MANWIDTH=80 man -P cat "$page" 2>/dev/null)"
    footer="$(printf "%s\n" "$text" | sed "/^ *\$/d" | tail -n 1)"
    upper="$(printf "%s" "$page" | tr "[:lower:]" "[:upper:]")"
    echo "man $page footer: $footer"
    printf "%s\n" "$footer" | grep -Eq "^orvane [0-9][0-9.]* +[A-Z][a-z]+ [0-9]{4} +$upper\(8\)\$" ||
      { echo "the footer of man $page is not whole"; exit 1; }
    for variable in $("$page" --help | sed -n "/^Environment:/,/^\$/p" | grep -Eo "^  [A-Z][A-Z0-9_]+"); do
      printf "%s\n" "$text" | grep -Eq "^ +$variable( |,|\$)" ||
        { echo "$variable of $page --help is not in man $page"; exit 1; }
    done
  done'
check "systemd-analyze security rates the unit's exposure at most 4.9" sh -c '
  line="$(systemd-analyze security --no-pager orvane-service.service | tail -n 1)"; echo "$line"
  level="$(printf "%s\n" "$line" | sed -n "s/.*orvane-service.service: \([0-9.]*\).*/\1/p")"
  [ -n "$level" ] && awk -v l="$level" "BEGIN { exit !(l <= 4.9) }"'

# ---- the private state folder -------------------------------------------------------------
inside chmod 0755 /var/lib/orvane
inside systemctl restart orvane-service.service
wait_until 30 inside systemctl is-active orvane-service.service
wait_until 30 inside test -s /var/lib/orvane/logs/orvane.log
check "after chmod 0755 and a restart the state folder is 0700 again" sh -c \
  'stat -c "%a %U %n" /var/lib/orvane; test "$(stat -c %a /var/lib/orvane)" = 700'
check "nothing in the state folder is open to group or others" sh -c \
  'found="$(find /var/lib/orvane -perm /077 -printf "%m %p\n")"; echo "$found"; test -z "$found"'
check "another user can neither list the state folder nor read the log" sh -c \
  '! runuser -u nobody -- ls /var/lib/orvane && ! runuser -u nobody -- cat /var/lib/orvane/logs/orvane.log'

# ---- files private by themselves, outside the unit -----------------------------------------
inside systemctl stop orvane-service.service
check "run by hand under umask 022, the service makes its log files 0600" sh -c '
  folder="$(mktemp -d)"; chmod 0755 "$folder"
  (cd "$folder" && umask 022 && ORVANE_FOLDER_PATH="$folder/" ORVANE_PUBLIC_DIR="$folder/public" \
    timeout -s INT 8 /usr/sbin/orvane-service >/dev/null 2>&1)
  found="$(find "$folder" -type f \( -name "*.log" -o -name "*.json" -o -name "*.key" \) \
    -perm /077 -printf "%m %p\n")"
  ls -l "$folder/logs" 2>&1 | head -n 4; echo "$found"
  test -e "$folder/logs/orvane.log" && test -z "$found"; code=$?; rm -rf "$folder"; exit $code'

# ---- the controller's address, as libcurl reads it ------------------------------------------
# Run by hand in a folder of its own while the unit is stopped: a form libcurl takes starts the
# service (it runs until the SIGINT of timeout, exit 130); a form it refuses, or a scheme other
# than https and http, ends it at once with 255 and the wrong part named.
check "controller addresses libcurl takes start the service (option and variable)" sh -c '
  folder="$(mktemp -d)"; failed=0
  for form in "--ServerAddress=HTTPS://localhost:8443" "--ServerAddress=Https://my_host.corp.example:8443" \
      "--ServerAddress=https://[fe80::1%25lo]:8443/api" "--ServerAddress=https://b\303\274cher.example" \
      "ORVANE_SERVER_ADDRESS=HTTP://localhost:8443"; do
    form="$(printf "%b" "$form")"
    case "$form" in --*) set -- "$form"; env="";; *) set --; env="$form";; esac
    (cd "$folder" && env $env ORVANE_FOLDER_PATH="$folder/" ORVANE_PUBLIC_DIR="$folder/public" \
      timeout --preserve-status -s INT 3 /usr/sbin/orvane-service "$@" >"$folder/out" 2>&1)
    code=$?; echo "$form: exit $code"
    [ $code -eq 130 ] || { failed=1; tail -n 3 "$folder/out"; }
  done
  rm -rf "$folder"; exit $failed'
check "controller addresses libcurl refuses end the service at once, naming the wrong part" sh -c '
  folder="$(mktemp -d)"; failed=0
  for row in "https://a@b@c|its host is wrong" "ftp://files.example|its scheme ftp:// is neither" \
      "https://localhost:99999|its port is wrong" "https://[fe80::1|its IPv6 address is wrong" \
      "localhost:8443|it does not start with https:// or http://"; do
    form="${row%%|*}"; said="${row#*|}"
    out="$(cd "$folder" && ORVANE_PUBLIC_DIR="$folder/public" timeout 10 \
      /usr/sbin/orvane-service --ServerAddress="$form" 2>&1 >/dev/null)"; code=$?
    echo "$form: exit $code: $out"
    [ $code -eq 255 ] && printf "%s\n" "$out" | grep -qF "$said" || failed=1
  done
  rm -rf "$folder"; exit $failed'

# ---- the journal --------------------------------------------------------------------------
since="$(inside date "+%Y-%m-%d %H:%M:%S")"
inside systemctl restart orvane-service.service
wait_until 30 inside systemctl is-active orvane-service.service
inside sleep 2
inside systemctl stop orvane-service.service
check "an orderly restart or stop logs no warning" sh -c "
  lines=\"\$(journalctl -u orvane-service --no-pager -o cat -p warning --since '$since')\"
  echo \"\$lines\" | tail -n 3; ! echo \"\$lines\" | grep -q 'watchdog copy'"
check "an orderly stop leaves the unit inactive (not failed), exit status 143, no 241" sh -c '
  status="$(systemctl status --no-pager orvane-service.service 2>&1)"; echo "$status" | head -n 6
  ! echo "$status" | grep -q CONFIGURATION_DIRECTORY &&
  test "$(systemctl show -p Result --value orvane-service.service)" = success &&
  test "$(systemctl show -p ExecMainStatus --value orvane-service.service)" = 143'
inside systemctl start orvane-service.service
wait_until 30 inside systemctl is-active orvane-service.service
# A start without a controller logs no warning or error in its first seconds (the first try of
# the controller takes its retries): the lines that warnings and errors reach the journal at
# their priority are checked with the log device "File" below; here every line is without a time
# of its own.
check "the service's journal lines carry no time of their own" sh -c '
  lines="$(journalctl -u orvane-service --no-pager -o cat)"; echo "$lines" | tail -n 3
  test -n "$lines" && ! echo "$lines" | grep -q "^\[20"'
check "information lines reach the journal at priority info, not err" sh -c '
  journalctl -u orvane-service --no-pager -o cat -p info..info | grep -m 1 "started in" &&
  ! journalctl -u orvane-service --no-pager -o cat -p err | grep -q "started in"'

# ---- login against a private controller ---------------------------------------------------
# The test controller (tests/support/controller) on loopback, with a certificate authority made
# for this run; its organisation is the demonstration's (alice's login key and overlay address),
# its push broker mosquitto over TLS on loopback, so the service's push connection is real.
inside systemd-run --quiet --unit=trial-broker mosquitto -c /root/trial/mosquitto.conf
broker_up() { inside sh -c 'ss -Hltn "sport = :8883" | grep -q .'; }
if wait_until 30 broker_up; then
  echo "PASS  the push broker (mosquitto over TLS) listens on 127.0.0.1:8883"
else
  echo "FAIL  the push broker did not start:"; FAILED=1
  inside journalctl -u trial-broker --no-pager -o cat -n 10 | sed 's/^/    /'
  inside tail -n 10 /run/trial-broker.log | sed 's/^/    /'
fi
inside systemd-run --quiet --unit=trial-controller python3 /root/controller/test_controller.py \
  --host 127.0.0.1 --port 8443 --cert /root/trial/ca/server.pem --key /root/trial/ca/server.key
controller_up() {
  inside python3 -c 'import ssl, urllib.request
urllib.request.urlopen("https://localhost:8443/__test__/state",
  context=ssl.create_default_context(cafile="/root/trial/ca/ca.pem"), timeout=2).read()'
}
wait_until 30 controller_up
check "the test controller takes the organisation (a DNS gateway, no relay, resolver back end auto, log device File)" \
  python3 -c '
import json, ssl, sys, urllib.request
sys.path.insert(0, "/root/demo")
import argparse, demo_organisation as org
args = argparse.Namespace(hub="localhost", controller_port=8443, broker_port=8883, turn_port=3478,
                          ca_dir="/root/trial/ca", lan_dns="127.0.0.1",
                          gateway_uuid="trial-dns-gateway", dns_gateway=True)
state = org.state(args)
state["metadata"]["Dns"]["ResolverBackend"] = "auto"
# The trial runs no relay: the links that would name one name none.
for answers in state["discovery_by_user"].values():
    for entry in answers.values():
        entry["answer"]["routes"]["turnServers"] = []
# The broker by its address: the tree has no /etc/hosts naming localhost for the MQTT client.
state["push_config"]["serverUri"] = "ssl://127.0.0.1:8883"
request = urllib.request.Request("https://localhost:8443/__test__/state",
                                 data=json.dumps(state).encode(), method="POST")
urllib.request.urlopen(request, context=ssl.create_default_context(
    cafile="/root/trial/ca/ca.pem"), timeout=10).read()'
# As the README tells an administrator: the controller's CA in the system's store, the
# controller's address in a drop-in, a restart, then the login.
check "the controller's CA is trusted (update-ca-certificates)" sh -c \
  'cp /root/trial/ca/ca.pem /usr/local/share/ca-certificates/trial-controller.crt &&
   update-ca-certificates >/dev/null'
# The scheme in capitals, as an upgraded machine's unit may have it: a URL's scheme is
# case-insensitive, and the service reads the address as libcurl does.
check "the controller's address is set for the unit in a drop-in" sh -c '
  mkdir -p /etc/systemd/system/orvane-service.service.d &&
  printf "[Service]\nEnvironment=ORVANE_SERVER_ADDRESS=HTTPS://localhost:8443\n" \
    >/etc/systemd/system/orvane-service.service.d/controller.conf &&
  systemctl daemon-reload && systemctl restart orvane-service.service'
wait_until 30 api_answers
# A fresh installation takes the organisation's settings from the controller's first answer,
# before any login; the trial's organisation sets some read only at start (the controller
# connection's retries), so the service restarts in its
# process, which it says at notice in the journal and in orvane-cli --status. The login waits
# for that restart, as an administrator reading the journal would.
fresh_restart_said() {
  inside sh -c 'journalctl -u orvane-service --no-pager -o cat -p notice..notice |
    grep -q "^Restarting the service: settings changed by the organisation"'
}
fresh_restart_done() { inside sh -c 'orvane-cli --status 2>/dev/null | grep -q "^Last Restart: "'; }
if wait_until 30 fresh_restart_said && wait_until 30 fresh_restart_done; then
  echo "PASS  the fresh installation's restart after its first answer is said at notice and by --status"
  inside journalctl -u orvane-service --no-pager -o cat -p notice..notice | sed 's/^/    /'
else
  echo "FAIL  no restart said within 30 s of the fresh installation's first answer"; FAILED=1
  inside journalctl -u orvane-service --no-pager -o cat -n 30 | sed 's/^/    /'
fi
check "orvane-cli --login logs in with a login key" orvane-cli --login demo-key-alice
tunnel_up() { inside sh -c 'ip -o -4 addr show | grep -q " 100\.64\.10\.1/"'; }
tunnel_gone() { inside sh -c '! ip -o -4 addr show | grep -q " 100\.64\.10\.1/"'; }
if wait_until 60 tunnel_up; then
  echo "PASS  the TUN device carries the overlay address 100.64.10.1"
else
  echo "FAIL  no TUN device with 100.64.10.1 within 60 s"; FAILED=1
  inside journalctl -u orvane-service --no-pager -o cat -n 30 | sed 's/^/    /'
fi
check "the overlay's route goes through the TUN device" sh -c '
  dev="$(ip -o -4 addr show | awk "/ 100\.64\.10\.1\// { print \$2 }")"; ip route show dev "$dev"
  test -n "$(ip route show dev "$dev")"'
check "orvane-cli --status shows the login and the tunnel" sh -c \
  'orvane-cli --status | tee /dev/stderr | grep -qi "logged in"'
# Without the internet the location of the external address cannot be looked up, and the
# service answers the posture with a failure that still carries the facts: they are shown
# either way (as the table, or on standard error with exit code 255).
check "orvane-cli --posture shows the device's posture facts" sh -c \
  'orvane-cli --posture 2>&1 | tee /dev/stderr | grep -Eq "Operating System|OperatingSystem"'
resolver_set() { inside sh -c 'test -e /etc/resolv.conf.orvane-saved || test -e /etc/resolv.conf.orvane-absent'; }
if wait_until 30 resolver_set; then
  echo "PASS  resolv.conf back end: /etc/resolv.conf points at the service's resolver"
  inside sh -c 'grep -v "^#" /etc/resolv.conf' | sed 's/^/    /'
else
  echo "FAIL  resolv.conf back end: /etc/resolv.conf was not set"; FAILED=1
fi
# The service's push connection reaches the broker with its client certificate.
# (The broker's log is a file: its standard output to the journal is block-buffered.)
push_connected() { inside grep -q "New client connected" /run/trial-broker.log; }
if wait_until 60 push_connected; then
  echo "PASS  the service's push connection reached the broker"
  inside sh -c 'grep "New client connected" /run/trial-broker.log | tail -n 1' | sed 's/^/    /'
else
  echo "FAIL  no push connection at the broker within 60 s"; FAILED=1
  inside tail -n 10 /run/trial-broker.log | sed 's/^/    /'
fi

# ---- a second service started by hand -----------------------------------------------------
# An administrator tries the program by hand while the unit runs logged in: in the state folder,
# and in a folder of its own (the machine is the same: /run/orvane). Each copy says in one line
# on standard error that a service runs, with the unit's process id, and ends with exit code 1
# before it reads or changes anything: the unit's process, its state files, /etc/resolv.conf and
# its push connection stay as they were.
unit_snapshot() {
  inside sh -c 'systemctl show -p MainPID --value orvane-service.service
    cd /var/lib/orvane && md5sum config.json securedCore.json ui_auth.key /etc/resolv.conf 2>&1
    grep -c "New client connected" /run/trial-broker.log'
}
SNAPSHOT_BEFORE="$(unit_snapshot)"
check "a second service by hand in the state folder refuses in one line, exit code 1" sh -c '
  main="$(systemctl show -p MainPID --value orvane-service.service)"
  out="$(cd /var/lib/orvane && timeout 20 /usr/sbin/orvane-service 2>&1 >/dev/null)"; code=$?
  echo "exit $code: $out"
  test $code -eq 1 && test "$(printf "%s\n" "$out" | wc -l)" -eq 1 &&
  printf "%s\n" "$out" | grep -q "already runs with the state folder /var/lib/orvane/ (process $main)"'
check "a second service by hand in a folder of its own refuses in one line, exit code 1" sh -c '
  main="$(systemctl show -p MainPID --value orvane-service.service)"; folder="$(mktemp -d)"
  out="$(cd "$folder" && timeout 20 /usr/sbin/orvane-service --loginKey=demo-key-alice 2>&1 >/dev/null)"
  code=$?; echo "exit $code: $out"; left="$(ls -A "$folder")"; rm -rf "$folder"
  test $code -eq 1 && test "$(printf "%s\n" "$out" | wc -l)" -eq 1 &&
  printf "%s\n" "$out" | grep -q "already runs on this machine (process $main, which holds /run/orvane/machine.lock)" &&
  test "$left" = service.lock'
sleep 5
SNAPSHOT_AFTER="$(unit_snapshot)"
if [ "$SNAPSHOT_BEFORE" = "$SNAPSHOT_AFTER" ] && resolver_set && tunnel_up; then
  echo "PASS  the unit's process, state files, resolv.conf and push connection are as they were"
  printf '%s\n' "$SNAPSHOT_AFTER" | sed 's/^/    /'
else
  echo "FAIL  the second service changed the unit's process, files or connection:"; FAILED=1
  diff <(printf '%s\n' "$SNAPSHOT_BEFORE") <(printf '%s\n' "$SNAPSHOT_AFTER") | sed 's/^/    /'
fi

# Logged in and at rest for a minute: the journal's warning lines since the start (printed),
# of which there should be none: warnings are for what an administrator can act on.
sleep 60
check "logged in and at rest, the journal has no warning lines (Logger.Device File)" sh -c '
  since="$(systemctl show -p ActiveEnterTimestamp --value orvane-service.service)"
  lines="$(journalctl -u orvane-service --no-pager -o cat -p warning --since "$since")"
  echo "journal lines at warning or above: $(printf "%s" "$lines" | grep -c .)"
  printf "%s\n" "$lines" | sed "/^$/d"
  test -z "$lines"'

# ---- a restart for a setting read only at start ---------------------------------------------
# The organisation changes Dns.MaxPendingQueries (read when the DNS resolver starts); the next
# login's settings bring it, and the service restarts in its own process: one journal line at
# notice names the setting and its new value, systemctl status shows that line, orvane-cli
# --status the time and cause, and nothing is logged at warning or above.
RESTART_SINCE="$(inside date '+%Y-%m-%d %H:%M:%S')"
RESTART_SAID="Restarting the service: settings changed by the organisation take effect only at start: Dns.MaxPendingQueries = 512 (DNS resolver)"
check "the organisation changes Dns.MaxPendingQueries to 512" python3 -c '
import json, ssl, urllib.request
context = ssl.create_default_context(cafile="/root/trial/ca/ca.pem")
url = "https://localhost:8443/__test__/state"
state = json.loads(urllib.request.urlopen(url, context=context, timeout=10).read())
metadata = state["metadata"]
metadata.setdefault("Dns", {})["MaxPendingQueries"] = 512
request = urllib.request.Request(url, data=json.dumps({"metadata": metadata}).encode(),
                                 method="POST")
urllib.request.urlopen(request, context=context, timeout=10).read()'
check "orvane-cli --logout, then --login: the login's settings carry the change" sh -c \
  'orvane-cli --logout && orvane-cli --login demo-key-alice'
restart_said() {
  inside sh -c "journalctl -u orvane-service --no-pager -o cat -p notice..notice \
    --since '$RESTART_SINCE' | grep -qF '$RESTART_SAID'"
}
if wait_until 90 restart_said; then
  echo "PASS  the journal says the restart at notice, with the setting and its value"
  inside journalctl -u orvane-service --no-pager -o cat -p notice..notice \
    --since "$RESTART_SINCE" | sed 's/^/    /'
else
  echo "FAIL  no journal line at notice for the restart within 90 s"; FAILED=1
  inside journalctl -u orvane-service --no-pager -o cat -n 30 | sed 's/^/    /'
fi
if wait_until 60 tunnel_up; then
  echo "PASS  after the restart in its process the stored login brings the tunnel up again"
else
  echo "FAIL  no tunnel within 60 s of the restart in its process"; FAILED=1
fi
check "systemctl status shows the restart" sh -c "
  status=\"\$(systemctl status --no-pager -n 20 orvane-service.service 2>&1)\"
  printf '%s\n' \"\$status\" | head -n 6
  printf '%s\n' \"\$status\" | grep -qF '$RESTART_SAID'"
check "orvane-cli --status shows the time and cause of the last restart" sh -c \
  'orvane-cli --status | tee /dev/stderr |
   grep -q "^Last Restart: .*(settings changed by the organisation: Dns.MaxPendingQueries = 512"'
check "the restart logged nothing at warning or above" sh -c "
  lines=\"\$(journalctl -u orvane-service --no-pager -o cat -p warning --since '$RESTART_SINCE')\"
  echo \"journal lines at warning or above: \$(printf '%s' \"\$lines\" | grep -c .)\"
  printf '%s\n' \"\$lines\" | sed '/^\$/d'
  test -z \"\$lines\""

# ---- the watchdog's restart -----------------------------------------------------------------
# A service that stops answering (SIGSTOP) is ended by its watchdog copy within about 70 s and
# systemd starts it again 5 s later.
MAIN_BEFORE="$(inside systemctl show -p MainPID --value orvane-service.service)"
inside kill -STOP "$MAIN_BEFORE"
restarted() {
  local now
  now="$(inside systemctl show -p MainPID --value orvane-service.service)"
  [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$MAIN_BEFORE" ]
}
if wait_until 120 restarted; then
  echo "PASS  the watchdog ended the stopped service and systemd started it again"
else
  echo "FAIL  the stopped service was not ended and started again within 120 s"; FAILED=1
  inside kill -CONT "$MAIN_BEFORE"
fi
inside sh -c 'test -s /var/lib/orvane/logs/watchdog.log && tail -n 3 /var/lib/orvane/logs/watchdog.log' |
  sed 's/^/    /'
if wait_until 60 tunnel_up; then
  echo "PASS  after the restart the stored login brings the tunnel up again"
else
  echo "FAIL  no tunnel within 60 s of the restart"; FAILED=1
fi
if wait_until 30 resolver_set; then
  echo "PASS  after the restart /etc/resolv.conf points at the service's resolver again"
else
  echo "FAIL  after the restart /etc/resolv.conf was not set again"; FAILED=1
fi
check "orvane-cli --logout logs out" orvane-cli --logout
resolver_back() { inside sh -c '! test -e /etc/resolv.conf.orvane-saved && ! test -e /etc/resolv.conf.orvane-absent'; }
if wait_until 30 resolver_back; then
  echo "PASS  the logout puts /etc/resolv.conf back"
else
  echo "FAIL  /etc/resolv.conf was not put back within 30 s of the logout"; FAILED=1
fi

# ---- a resolver file the service may not change -------------------------------------------
# /etc/resolv.conf made unchangeable (chattr +i; a read-only bind mount where the file system
# takes no such flag): a login cannot point the system at the service's resolver. It says so in
# one journal warning with the system's reason, orvane-cli --status says DNS is not configured
# and why, the file stays as it was, and neither the login nor the logout says another program
# replaced it. Changeable again, the next login writes it and --status says DNS is working.
RESOLV_LOCK=""
lock_resolv_conf() {
  # chattr may complain of flags it cannot set on an overlay and still set the immutable one.
  inside chattr +i /etc/resolv.conf >/dev/null 2>&1
  if inside sh -c 'lsattr /etc/resolv.conf 2>/dev/null | cut -d" " -f1 | grep -q i'; then
    RESOLV_LOCK=chattr; return 0
  fi
  inside sh -c 'mount --bind /etc/resolv.conf /etc/resolv.conf &&
    mount -o remount,bind,ro /etc/resolv.conf' && RESOLV_LOCK=mount
}
unlock_resolv_conf() {
  case "$RESOLV_LOCK" in
    chattr) inside chattr -i /etc/resolv.conf >/dev/null 2>&1 ;;
    mount) inside umount /etc/resolv.conf ;;
  esac
}
dns_status_says() {  # dns_status_says TEXT: orvane-cli --status has a line starting with TEXT
  inside sh -c 'orvane-cli --status 2>/dev/null |
    awk -v text="$1" "index(\$0, text) == 1 { found = 1 } END { exit !found }"' sh "$1"
}
RESOLV_BEFORE="$(inside md5sum /etc/resolv.conf)"
if lock_resolv_conf; then
  echo "PASS  /etc/resolv.conf made unchangeable ($RESOLV_LOCK)"
  if [ "$RESOLV_LOCK" = chattr ]; then RESOLV_REASON="Operation not permitted"
  else RESOLV_REASON="Read-only file system"; fi
  RESOLV_NOT_SET="DNS: not configured - /etc/resolv.conf: $RESOLV_REASON"
  LOCKED_SINCE="$(inside date '+%Y-%m-%d %H:%M:%S')"
  check "orvane-cli --login logs in with /etc/resolv.conf unchangeable" \
    orvane-cli --login demo-key-alice
  resolv_failure_logged() {
    inside sh -c "journalctl -u orvane-service --no-pager -o cat -p warning --since '$LOCKED_SINCE' |
      grep -F /etc/resolv.conf | grep -qF '$RESOLV_REASON'"
  }
  if wait_until 60 tunnel_up && wait_until 60 resolv_failure_logged &&
    wait_until 30 dns_status_says "$RESOLV_NOT_SET"; then
    echo "PASS  the login's DNS failure is in the journal and in --status"
  else
    echo "FAIL  no journal warning or --status line for the unchangeable /etc/resolv.conf"; FAILED=1
    inside journalctl -u orvane-service --no-pager -o cat -n 20 | sed 's/^/    /'
  fi
  # Names that come after the login's first batch are applied again: still the one warning.
  sleep 10
  check "one journal warning with the system's reason, no line says another program replaced it" \
    sh -c "
    lines=\"\$(journalctl -u orvane-service --no-pager -o cat -p warning --since '$LOCKED_SINCE')\"
    printf '%s\n' \"\$lines\" | sed '/^\$/d'
    test \"\$(printf '%s\n' \"\$lines\" | grep -c .)\" -eq 1 &&
    printf '%s\n' \"\$lines\" | grep -F /etc/resolv.conf | grep -qF '$RESOLV_REASON' &&
    ! journalctl -u orvane-service --no-pager -o cat --since '$LOCKED_SINCE' |
      grep -q 'replaced by another program'"
  check "orvane-cli --status says DNS is not configured, with the reason" sh -c "
    orvane-cli --status | tee /dev/stderr | grep -qF -- '$RESOLV_NOT_SET'"
  check "the unchangeable /etc/resolv.conf is as it was, nothing of the service kept beside it" sh -c "
    test \"\$(md5sum /etc/resolv.conf)\" = '$RESOLV_BEFORE' &&
    ! test -e /etc/resolv.conf.orvane-saved && ! test -e /etc/resolv.conf.orvane-absent"
  check "orvane-cli --logout logs out with /etc/resolv.conf unchangeable" orvane-cli --logout
  wait_until 30 tunnel_gone
  check "the logout adds no warning, says no other program replaced the file, leaves it as it was" \
    sh -c "
    test \"\$(journalctl -u orvane-service --no-pager -o cat -p warning --since '$LOCKED_SINCE' |
      grep -c .)\" -eq 1 &&
    ! journalctl -u orvane-service --no-pager -o cat --since '$LOCKED_SINCE' |
      grep 'replaced by another program' &&
    test \"\$(md5sum /etc/resolv.conf)\" = '$RESOLV_BEFORE'"
else
  echo "FAIL  /etc/resolv.conf could be made unchangeable neither by chattr +i nor by a read-only bind mount"
  FAILED=1
fi
unlock_resolv_conf
check "/etc/resolv.conf is changeable again" sh -c \
  '! lsattr /etc/resolv.conf 2>/dev/null | cut -d" " -f1 | grep -q i && ! mountpoint -q /etc/resolv.conf'
check "orvane-cli --login logs in with /etc/resolv.conf changeable again" \
  orvane-cli --login demo-key-alice
if wait_until 60 tunnel_up && wait_until 30 resolver_set && wait_until 30 dns_status_says "DNS: working"; then
  echo "PASS  the next login writes /etc/resolv.conf and --status says DNS is working"
  inside sh -c 'grep -v "^#" /etc/resolv.conf; orvane-cli --status | grep "^DNS:"' | sed 's/^/    /'
else
  echo "FAIL  the next login did not write /etc/resolv.conf or --status does not say DNS is working"
  FAILED=1
  inside sh -c 'orvane-cli --status' 2>&1 | sed 's/^/    /'
fi
check "orvane-cli --logout logs out and puts /etc/resolv.conf back" orvane-cli --logout
if wait_until 30 resolver_back &&
  [ "$(inside md5sum /etc/resolv.conf)" = "$RESOLV_BEFORE" ]; then
  echo "PASS  /etc/resolv.conf is back as it was before the login"
else
  echo "FAIL  /etc/resolv.conf is not back as it was within 30 s of the logout"; FAILED=1
fi

# ---- the systemd-resolved back end ------------------------------------------------------------
# The bus daemon reads the new bus policy of systemd-resolved on a reload.
check "systemd-resolved installed, running and answering on the system bus" sh -c \
  'dpkg -i /var/cache/orvane-trial/systemd-resolved_*.deb >/dev/null && systemctl reload dbus &&
   systemctl restart systemd-resolved && resolvectl status | head -n 3'
inside systemctl restart orvane-service.service
wait_until 30 api_answers
# After the restart the service logs in with the login it kept, which takes a moment ("Login in
# Progress"; orvane-cli --login meanwhile answers "A login is already under way"). As a person
# would: wait for it, and log in with the key only when the service ends up logged out.
check "logged in again (the kept login, or orvane-cli --login)" sh -c '
  for i in $(seq 1 90); do
    state="$(orvane-cli --status 2>/dev/null | sed -n "s/^Login State: //p")"
    case "$state" in
      "Logged In"*) echo "Login State: $state after $i s"; exit 0 ;;
      "Logged Out"*) [ $i -gt 5 ] && orvane-cli --login demo-key-alice ;;
    esac
    sleep 1
  done
  orvane-cli --status; exit 1'
tunnel_dns_set() {
  inside sh -c 'dev="$(ip -o -4 addr show | awk "/ 100\.64\.10\.1\// { print \$2 }")"
    [ -n "$dev" ] && resolvectl dns "$dev" | grep -q "[0-9]"'
}
if wait_until 60 tunnel_dns_set; then
  echo "PASS  systemd-resolved back end: the tunnel's link has the service's resolver"
  inside sh -c 'resolvectl dns; resolvectl domain' 2>&1 | sed 's/^/    /'
else
  echo "FAIL  systemd-resolved back end: no DNS server on the tunnel's link within 60 s"; FAILED=1
  inside journalctl -u orvane-service --no-pager -o cat -n 20 | sed 's/^/    /'
fi
check "orvane-cli --logout logs out again" orvane-cli --logout
if wait_until 30 tunnel_gone; then
  echo "PASS  the logout removes the TUN device and its resolver settings"
else
  echo "FAIL  the TUN device is still there 30 s after the logout"; FAILED=1
fi

# ---- the administrator's choices survive a reinstall ----------------------------------------
inside systemctl disable --now orvane-service.service >/dev/null 2>&1
check "reinstalling keeps a disabled unit disabled and stopped" sh -c '
  out="$(dpkg -i /root/orvane.deb 2>&1)"; status=$?; echo "$out" | tail -n 2
  test $status -eq 0 && test "$(systemctl is-enabled orvane-service.service)" = disabled &&
  ! systemctl is-active --quiet orvane-service.service'
inside systemctl mask orvane-service.service >/dev/null 2>&1
check "reinstalling keeps a masked unit masked, with no error" sh -c '
  out="$(dpkg -i /root/orvane.deb 2>&1)"; status=$?; echo "$out" | tail -n 2
  test $status -eq 0 && ! echo "$out" | grep -qi fail &&
  test "$(systemctl is-enabled orvane-service.service)" = masked &&
  ! systemctl is-active --quiet orvane-service.service'
inside systemctl unmask orvane-service.service >/dev/null 2>&1
inside systemctl enable --now orvane-service.service >/dev/null 2>&1
check "reinstalling restarts an enabled running unit" sh -c '
  before="$(systemctl show -p MainPID --value orvane-service.service)"
  dpkg -i /root/orvane.deb >/dev/null 2>&1 &&
  systemctl is-active --quiet orvane-service.service &&
  test "$(systemctl show -p MainPID --value orvane-service.service)" != "$before"'
inside systemctl stop orvane-service.service >/dev/null 2>&1
check "reinstalling over an enabled stopped unit starts it" sh -c '
  dpkg -i /root/orvane.deb >/dev/null 2>&1 &&
  test "$(systemctl is-enabled orvane-service.service)" = enabled &&
  systemctl is-active --quiet orvane-service.service'

check "dpkg -r removes the package" dpkg -r orvane
check "the service is gone after dpkg -r" sh -c '! systemctl is-active --quiet orvane-service.service && ! test -e /usr/sbin/orvane-service'
check "the state folder stays after dpkg -r" sh -c 'ls -A /var/lib/orvane && test -n "$(ls -A /var/lib/orvane)"'
check "dpkg --purge purges the package" dpkg --purge orvane
check "the state folder is gone after dpkg --purge" sh -c '! test -e /var/lib/orvane'
check "no trace of the unit is left after dpkg --purge" sh -c '
  left="$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked -name "orvane-service*" -not -path "*.service.d*" 2>/dev/null)"
  echo "$left"; test -z "$left"'

if [ "$FAILED" = 0 ]; then echo "Every check passed."; else echo "Some checks FAILED."; fi
exit "$FAILED"
