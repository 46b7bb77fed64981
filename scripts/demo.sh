#!/usr/bin/env bash
# The whole system on this machine, inside network namespaces of its own: the test controller
# over HTTPS with a small organisation, a mosquitto push broker over TLS, a coturn relay and one
# real orvane-service per device, each with its own state folder. It then shows, with
# orvane-cli and ordinary tools, what the services do, prints a summary of the steps and
# removes everything it made (namespaces, processes, temporary files).
#
# Run it as root from a clone of the repository: scripts/demo.sh --help lists the options.
# The exit code is 0 when every step passed, 1 when a step failed, 2 for a usage error.
set -uo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/demo.sh [--keep] [--no-build] [--build-dir DIR] [--save-logs DIR]
                      [--no-dns-gateway] [--help]

Starts the orvane demonstration network on this machine (root only) and runs its steps:
  - the three devices (alice, bob and the gateway) log in to the test controller
  - orvane-cli --routes on alice lists the other devices by name before any link to them,
    and a device that joins the organisation once the controller's push has told alice
  - ping by overlay address brings a direct link up between alice and bob
  - the bob - gateway link goes through the relay (the network forces the relay)
  - with UDP dropped between alice and the gateway, their link comes up over TCP
  - an organisation name is answered by alice's resolver through the DNS gateway
  - the web server behind the gateway answers at the rewritten address
  - the network's rule refuses a connection, and ping shows the ICMP code of the refusal
  - orvane-cli --curl, --connections and --history on alice

Options:
  --keep            after the steps, keep everything running until Ctrl-C (prints how to
                    reach each device's namespace and orvane-cli)
  --no-build        use the programs already built in the build folder
  --build-dir DIR   the build folder (default: build, or BUILD_DIR)
  --save-logs DIR   copy every log of the run to DIR before cleaning up
  --no-dns-gateway  the gateway device is an ordinary device: the two steps through the DNS
                    gateway are skipped
  --help            this text

Environment: JOBS (build jobs, default: number of cores), ORVANE_DEMO_TIMEOUT_SCALE (multiplies
every step's time bound, default 1).
EOF
}

cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
KEEP=0
BUILD=1
SAVE_LOGS=""
DNS_GATEWAY=1
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) KEEP=1 ;;
    --no-dns-gateway) DNS_GATEWAY=0 ;;
    --no-build) BUILD=0 ;;
    --build-dir) [ $# -ge 2 ] || { echo "demo: --build-dir needs a folder" >&2; exit 2; }
                 BUILD_DIR="$2"; shift ;;
    --build-dir=*) BUILD_DIR="${1#*=}" ;;
    --save-logs) [ $# -ge 2 ] || { echo "demo: --save-logs needs a folder" >&2; exit 2; }
                 SAVE_LOGS="$2"; shift ;;
    --save-logs=*) SAVE_LOGS="${1#*=}" ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option '$1' (--help lists the options)" >&2; exit 2 ;;
  esac
  shift
done
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run it as root (it creates network namespaces and TUN devices)" >&2
  exit 2
fi

SCALE="${ORVANE_DEMO_TIMEOUT_SCALE:-1}"
case "$SCALE" in ''|*[!0-9]*) echo "demo: ORVANE_DEMO_TIMEOUT_SCALE must be a whole number" >&2
                               exit 2 ;; esac

# ---- names, addresses and ports ---------------------------------------------------------
# Namespaces carry the run's process id, so a second run (or a test running the demo) never
# meets the names of another; every address and port lives inside these namespaces.
TAG="odemo$$"
NS_HUB="$TAG-hub"
NS_LAN="$TAG-lan"
HUB=10.99.1.254              # the hub's address towards alice; every device reaches it
CONTROLLER_PORT=8443
BROKER_PORT=8883
TURN_PORT=3478
LAN_HOST=10.99.100.10        # the stand-in DNS server and web server behind the gateway
LAN_GATEWAY=10.99.100.1
ORG_DOMAIN=intranet.corp.test  # the organisation answers *.corp.test behind the gateway
TUNNEL=orvane0
ORG_TOOL="$ROOT/tests/e2e/demo/demo_organisation.py"
# The system's interpreter, with the Debian packages that scripts/install-deps.sh installs (the
# test controller publishes its pushes with python3-paho-mqtt); not another one first in PATH.
PYTHON=/usr/bin/python3

declare -A NS USER KEY IPV4 IPV6 SUBNET STATE PID
DEVICE_NAMES=()
while read -r name user key ipv4 ipv6 subnet; do
  DEVICE_NAMES+=("$name")
  NS[$name]="$TAG-$name"; USER[$name]="$user"; KEY[$name]="$key"
  IPV4[$name]="$ipv4"; IPV6[$name]="$ipv6"; SUBNET[$name]="$subnet"
done < <("$PYTHON" "$ORG_TOOL" devices)
RULED_OUT="$("$PYTHON" "$ORG_TOOL" ruled-out)"  # the lab device, kept out by the rule

WORK=""
STARTED_PIDS=()       # every process this run started (each leads its own process group)
SERVICE_PIDS=()       # the orvane-service processes among them
MADE_NAMESPACES=()
SUMMARY=()
FAILED=0

say() { printf '%s\n' "$*"; }
section() { printf '\n== %s\n' "$*"; }
fail_now() { say "demo: $*" >&2; exit 1; }

# ---- clean-up -----------------------------------------------------------------------------
# stop_group LIST: SIGTERM to the process group of every pid in the named list, SIGKILL to
# those still there after 30 s.
stop_group() {
  local -n pids="$1"
  local pid deadline=$((SECONDS + 30))
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  if [ -n "$SAVE_LOGS" ] && [ -n "$WORK" ] && [ -d "$WORK" ]; then
    mkdir -p "$SAVE_LOGS" && cp -r "$WORK"/. "$SAVE_LOGS"/ 2>/dev/null &&
      say "demo: logs copied to $SAVE_LOGS"
  fi
  # The services first, with SIGTERM, while the controller still answers: they log out and
  # take their tunnels down. Then the servers. Whatever has not ended after 30 s is killed.
  stop_group SERVICE_PIDS
  stop_group STARTED_PIDS
  # Whatever still runs inside the demo's namespaces was started by this run.
  local ns
  for ns in "${MADE_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in "${MADE_NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'say "demo: interrupted"; exit 130' INT
trap 'say "demo: terminated"; exit 143' TERM

# ---- helpers ------------------------------------------------------------------------------
# in_ns NS COMMAND...: runs a command in a namespace.
in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# start_in NS LOG COMMAND...: starts a command in a namespace, in a session of its own, with
# its output in LOG; its pid goes to LAST_PID and to the list of pids to stop.
start_in() {
  local ns="$1" log="$2"; shift 2
  ip netns exec "$ns" setsid "$@" >"$log" 2>&1 </dev/null &
  LAST_PID=$!
  STARTED_PIDS+=("$LAST_PID")
}

# wait_for SECONDS COMMAND...: runs the command every half second until it succeeds; false
# when it has not after SECONDS (times ORVANE_DEMO_TIMEOUT_SCALE).
wait_for() {
  local bound=$(( $1 * SCALE )); shift
  local deadline=$((SECONDS + bound))
  while :; do
    "$@" && return 0
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.5
  done
}

make_ns() {
  ip netns add "$1" || fail_now "cannot create the network namespace $1"
  MADE_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
  # IPv4 only: the overlay's IPv6 addresses stay on the tunnel device.
  in_ns "$1" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

cli() {  # cli DEVICE ARGS...: orvane-cli against that device's service
  local name="$1"; shift
  in_ns "${NS[$name]}" env ORVANE_STATE_DIR="${STATE[$name]}" timeout 60 \
    "$BUILD_DIR/orvane-cli" "$@"
}

controller() {  # controller METHOD PATH [JSON FILE]: the test controller's control API
  local method="$1" path="$2" body="${3:-}"
  local args=(-sS --fail --max-time 20 --cacert "$WORK/ca/ca.pem" -X "$method")
  [ -n "$body" ] && args+=(-H "Content-Type: application/json" --data-binary "@$body")
  in_ns "$NS_HUB" curl "${args[@]}" "https://127.0.0.1:$CONTROLLER_PORT$path"
}

controller_state_value() {  # controller_state_value PYTHON-EXPRESSION (on s, the state)
  controller GET /__test__/state | "$PYTHON" -c "import json,sys; s=json.load(sys.stdin); print($1)"
}

# The kind of the link from DEVICE to ADDRESS as the "is up" line of the service's log says it
# ("direct", "relayed through <address>", "relayed over TCP through <address>"); empty while
# there is none.
link_kind() {
  grep -o "Link to $2 is up ([^)]*)" "${STATE[$1]}/logs/orvane.log" 2>/dev/null | tail -n 1 |
    sed -e "s/^Link to $2 is up (//" -e 's/)$//'
}

ping_from() {  # ping_from DEVICE ADDRESS COUNT: ping from the device's overlay address
  in_ns "${NS[$1]}" ping -n -c "$3" -W 3 -I "${IPV4[$1]}" "$2"
}

# step NAME FUNCTION: runs one step, records PASS or FAIL with the step's last message.
STEP_DETAIL=""
step() {
  local name="$1"; shift
  section "$name"
  STEP_DETAIL=""
  local began=$SECONDS
  if "$@"; then
    SUMMARY+=("PASS  $name ($((SECONDS - began)) s)${STEP_DETAIL:+: $STEP_DETAIL}")
    return 0
  else
    FAILED=1
    SUMMARY+=("FAIL  $name ($((SECONDS - began)) s): ${STEP_DETAIL:-failed}")
    say "FAILED: ${STEP_DETAIL:-failed}"
    return 1
  fi
}

service_log_tail() {  # the last lines of a service's output and log, for a failed step
  local dir="${STATE[$1]:-}"
  [ -n "$dir" ] || return 0
  say "---- $1: last lines of out.log"
  tail -n 20 "$dir/out.log" 2>/dev/null
  say "---- $1: last lines of logs/orvane.log"
  tail -n 20 "$dir/logs/orvane.log" 2>/dev/null
}

# ---- build --------------------------------------------------------------------------------
if [ "$BUILD" = 1 ]; then
  section "Installing what is missing and building"
  bash scripts/install-deps.sh || fail_now "installing the Debian packages failed"
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
  # The helper demo_config is built with the tests (scripts/run-service.sh turns them off).
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=ON \
    >/dev/null ||
    fail_now "cmake could not configure $BUILD_DIR"
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target orvane-service orvane-cli demo_config ||
    fail_now "the build failed"
fi
for program in orvane-service orvane-cli bin/demo_config; do
  [ -x "$BUILD_DIR/$program" ] ||
    fail_now "$BUILD_DIR/$program is missing: build it, or run without --no-build"
done
for tool in /usr/sbin/mosquitto /usr/bin/turnserver /usr/sbin/nft /usr/bin/dig \
            /usr/bin/openssl /usr/bin/curl "$PYTHON"; do
  command -v "$tool" >/dev/null ||
    fail_now "$tool is missing: run scripts/install-deps.sh (or the demo without --no-build)"
done
"$PYTHON" -c "import paho.mqtt.client" 2>/dev/null ||
  fail_now "python3-paho-mqtt is missing: run scripts/install-deps.sh (or the demo without --no-build)"

WORK="$(mktemp -d /tmp/orvane-demo.XXXXXX)" || fail_now "cannot make a temporary folder"

# ---- certificates -------------------------------------------------------------------------
section "Making a certificate authority for the controller and the broker"
make_ca() {
  local dir="$WORK/ca"
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -sha256 -subj "/CN=orvane demo CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null || return 1
  local name cn ext
  for name in server client; do
    if [ "$name" = server ]; then
      cn=localhost
      ext="extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:$HUB"
    else
      cn=orvane-demo-client
      ext="extendedKeyUsage=clientAuth"
    fi
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n%s\n' "$ext" \
      >"$dir/$name.ext"
    openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.csr" \
      -subj "/CN=$cn" 2>/dev/null || return 1
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -out "$dir/$name.pem" -days 2 -sha256 -extfile "$dir/$name.ext" \
      2>/dev/null || return 1
  done
  chmod 600 "$dir"/*.key
}
make_ca || fail_now "openssl could not make the demo's certificates"

# ---- network ------------------------------------------------------------------------------
section "Making the network: namespaces $TAG-*"
# The hub routes between the devices and runs the controller, the broker and the relay. Each
# device has its own namespace on 10.99.<n>.0/24; the gateway device also has the LAN
# 10.99.100.0/24 behind it, where the stand-in DNS server and the web server run.
make_network() {
  make_ns "$NS_HUB"
  in_ns "$NS_HUB" sysctl -q -w net.ipv4.ip_forward=1
  local name n
  for name in "${DEVICE_NAMES[@]}"; do
    n="${SUBNET[$name]}"
    make_ns "${NS[$name]}"
    ip -n "$NS_HUB" link add "to-$name" type veth peer name eth0 netns "${NS[$name]}" || return 1
    ip -n "$NS_HUB" addr add "10.99.$n.254/24" dev "to-$name"
    ip -n "${NS[$name]}" addr add "10.99.$n.1/24" dev eth0
    ip -n "$NS_HUB" link set "to-$name" up
    ip -n "${NS[$name]}" link set eth0 up
    ip -n "${NS[$name]}" route add default via "10.99.$n.254" || return 1
  done
  make_ns "$NS_LAN"
  local gw="${NS[gateway]}"
  ip -n "$gw" link add lan0 type veth peer name eth0 netns "$NS_LAN" || return 1
  ip -n "$gw" addr add "$LAN_GATEWAY/24" dev lan0
  ip -n "$NS_LAN" addr add "$LAN_HOST/24" dev eth0
  ip -n "$gw" link set lan0 up
  ip -n "$NS_LAN" link set eth0 up
  # The LAN answers the overlay through the gateway device.
  ip -n "$NS_LAN" route add 100.64.0.0/10 via "$LAN_GATEWAY" || return 1
  in_ns "$gw" sysctl -q -w net.ipv4.ip_forward=1
  # UDP between alice's and the gateway's machines is dropped: their link has to use TCP.
  local pair
  for pair in "alice 10.99.${SUBNET[gateway]}.1" "gateway 10.99.${SUBNET[alice]}.1"; do
    set -- $pair
    in_ns "${NS[$1]}" nft -f - <<EOF || return 1
table inet demo {
  chain out { type filter hook output priority 0; ip daddr $2 meta l4proto udp drop; }
  chain in { type filter hook input priority 0; ip saddr $2 meta l4proto udp drop; }
}
EOF
  done
}
make_network || fail_now "making the network failed"
say "hub $HUB; alice 10.99.1.1, bob 10.99.2.1, gateway 10.99.3.1 with the LAN 10.99.100.0/24"

# ---- servers ------------------------------------------------------------------------------
section "Starting the test controller, the push broker and the relay in the hub"
start_servers() {
  start_in "$NS_HUB" "$WORK/controller.log" "$PYTHON" "$ROOT/tests/support/controller/test_controller.py" \
    --host 0.0.0.0 --port "$CONTROLLER_PORT" --port-file "$WORK/controller.port" \
    --cert "$WORK/ca/server.pem" --key "$WORK/ca/server.key"
  cat >"$WORK/mosquitto.conf" <<EOF
user root
persistence false
log_dest file $WORK/mosquitto.log
log_type all
connection_messages true
listener $BROKER_PORT 0.0.0.0
cafile $WORK/ca/ca.pem
certfile $WORK/ca/server.pem
keyfile $WORK/ca/server.key
tls_version tlsv1.2
require_certificate true
allow_anonymous true
EOF
  start_in "$NS_HUB" "$WORK/mosquitto.out" /usr/sbin/mosquitto -c "$WORK/mosquitto.conf"
  mkdir -p "$WORK/turn"
  start_in "$NS_HUB" "$WORK/turn/turnserver.out" /usr/bin/turnserver -n \
    --listening-ip="$HUB" --listening-port="$TURN_PORT" --relay-ip="$HUB" \
    --min-port=49152 --max-port=65535 --lt-cred-mech --user=orvane:orvane-turn-secret \
    --realm=orvane.test --no-cli --no-dtls --no-tls --no-rfc5780 \
    --log-file="$WORK/turn/turnserver.log" --simple-log --no-stdout-log --verbose \
    --pidfile="$WORK/turn/turnserver.pid" --db="$WORK/turn/turndb"
  wait_for 30 test -s "$WORK/controller.port" ||
    { STEP_DETAIL="the test controller did not start: $(tail -n 5 "$WORK/controller.log")"; return 1; }
  wait_for 30 grep -q "Opening ipv4 listen socket" "$WORK/mosquitto.log" ||
    { STEP_DETAIL="mosquitto did not start: $(tail -n 5 "$WORK/mosquitto.out")"; return 1; }
  wait_for 30 in_ns "$NS_HUB" bash -c "exec 3<>/dev/tcp/$HUB/$TURN_PORT" 2>/dev/null ||
    { STEP_DETAIL="coturn did not start: $(tail -n 5 "$WORK/turn/turnserver.out")"; return 1; }
}
start_servers || fail_now "$STEP_DETAIL"
say "controller https://$HUB:$CONTROLLER_PORT, broker ssl://$HUB:$BROKER_PORT, relay $HUB:$TURN_PORT"

section "Starting the stand-in DNS server and the web server behind the gateway"
start_lan() {
  start_in "$NS_LAN" "$WORK/lan-dns.log" "$PYTHON" "$ROOT/tests/e2e/demo/demo_lan_dns.py" \
    --address "$LAN_HOST" --name "$ORG_DOMAIN=$LAN_HOST"
  mkdir -p "$WORK/www"
  echo "orvane demo: the web server behind the gateway" >"$WORK/www/index.html"
  start_in "$NS_LAN" "$WORK/lan-web.log" "$PYTHON" -m http.server --bind "$LAN_HOST" \
    --directory "$WORK/www" 80
  wait_for 30 in_ns "$NS_LAN" dig +short +time=1 +tries=1 "@$LAN_HOST" "$ORG_DOMAIN" \
    >/dev/null 2>&1 || { STEP_DETAIL="the stand-in DNS server did not answer"; return 1; }
  wait_for 30 in_ns "$NS_LAN" curl -s -o /dev/null --max-time 2 "http://$LAN_HOST/" ||
    { STEP_DETAIL="the web server did not answer"; return 1; }
}
start_lan || fail_now "$STEP_DETAIL"
say "$ORG_DOMAIN is $LAN_HOST on the stand-in DNS server; http://$LAN_HOST/ serves a page"

ORG_OPTIONS=()
[ "$DNS_GATEWAY" = 1 ] || ORG_OPTIONS+=(--no-dns-gateway)
write_organisation() {
  "$PYTHON" "$ORG_TOOL" state --hub "$HUB" --controller-port "$CONTROLLER_PORT" \
    --broker-port "$BROKER_PORT" --turn-port "$TURN_PORT" --ca-dir "$WORK/ca" \
    --lan-dns "$LAN_HOST" --gateway-uuid "${1:-}" "${ORG_OPTIONS[@]}" >"$WORK/state.json" &&
    controller POST /__test__/state "$WORK/state.json" >/dev/null
}
write_organisation || fail_now "the test controller refused the demo's organisation"
"$PYTHON" "$ORG_TOOL" sections --hub "$HUB" --controller-port "$CONTROLLER_PORT" \
  --ca "$WORK/ca/ca.pem" --lan-dns "$LAN_HOST" >"$WORK/sections.json" || fail_now "cannot write the service settings"

# ---- services -----------------------------------------------------------------------------
start_service() {
  local name="$1"
  STATE[$name]="$WORK/$name"
  mkdir -p "${STATE[$name]}"
  "$BUILD_DIR/bin/demo_config" "${STATE[$name]}" "$WORK/sections.json" ||
    { STEP_DETAIL="cannot write $name's configuration"; return 1; }
  # The state folder is the service's working directory.
  start_in "${NS[$name]}" "${STATE[$name]}/out.log" env -C "${STATE[$name]}" \
    "$BUILD_DIR/orvane-service" "--loginKey=${KEY[$name]}"
  PID[$name]="$LAST_PID"
  SERVICE_PIDS+=("$LAST_PID")
}

tunnel_up() {
  ip -n "${NS[$1]}" -o addr show dev "$TUNNEL" 2>/dev/null | grep -q "${IPV4[$1]}/"
}

logged_in() {  # the service runs, its tunnel is up and orvane-cli --status answers
  kill -0 "${PID[$1]}" 2>/dev/null || return 1
  tunnel_up "$1" || return 1
  cli "$1" --status >"$WORK/$1-status.txt" 2>&1
}

device_uuid() {
  controller_state_value "next((d for d, r in s['devices'].items() if r['userId'] == '${USER[$1]}'), '')"
}

step_login() {
  # The gateway first: the organisation's DNS configuration names its device id.
  start_service gateway || return 1
  if ! wait_for 60 logged_in gateway; then
    STEP_DETAIL="the gateway did not log in within 60 s"; service_log_tail gateway; return 1
  fi
  local uuid
  uuid="$(device_uuid gateway)"
  [ -n "$uuid" ] || { STEP_DETAIL="the controller has no device of the gateway's user"; return 1; }
  write_organisation "$uuid" || { STEP_DETAIL="cannot update the organisation"; return 1; }
  local name
  for name in alice bob; do start_service "$name" || return 1; done
  for name in alice bob; do
    if ! wait_for 60 logged_in "$name"; then
      STEP_DETAIL="$name did not log in within 60 s"; service_log_tail "$name"; return 1
    fi
  done
  for name in "${DEVICE_NAMES[@]}"; do
    say "-- $name (${NS[$name]}): orvane-cli --status"
    cat "$WORK/$name-status.txt"
  done
  # Each service subscribes its device topic on the broker once its push connection is up.
  if ! wait_for 60 bash -c "[ \$(grep -c \$'\tdev/' '$WORK/mosquitto.log') -ge 3 ]"; then
    STEP_DETAIL="not every service subscribed its push topic"; return 1
  fi
  STEP_DETAIL="alice ${IPV4[alice]}, bob ${IPV4[bob]}, gateway ${IPV4[gateway]}; device gateway $uuid"
}

# How often DEVICE asked the controller for the organisation's device list.
device_list_asks() {
  local uuid
  uuid="$(device_uuid "$1")"
  controller GET /__test__/requests | "$PYTHON" -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin)
          if r["path"].startswith("/device-troubleshooting/") and sys.argv[1] in r["path"]
          and r["path"].endswith("/deviceinfo")))' "$uuid"
}

# routes_list DEVICE NAME ADDRESS: orvane-cli --routes on the device lists NAME at ADDRESS.
routes_list() {
  cli "$1" --routes >"$WORK/$1-routes.txt" 2>&1 && grep -Eq "^$3 .* $2 " "$WORK/$1-routes.txt"
}

# The controller lists the organisation's devices: alice shows the others by name before she
# has a link to any, and a device that joins the organisation later once the controller's push
# has told her (her service asks for the list again).
step_devices() {
  local name
  say "-- alice: orvane-cli --routes (the organisation's devices, before any link to them)"
  cli alice --routes 2>&1
  for name in bob gateway; do
    routes_list alice "$name" "${IPV4[$name]}" ||
      { STEP_DETAIL="--routes on alice does not list $name at ${IPV4[$name]}"; return 1; }
  done
  local before joining
  before="$(device_list_asks alice)"
  "$PYTHON" "$ORG_TOOL" joining >"$WORK/joining.json"
  joining="$("$PYTHON" -c 'import json, sys; m = json.load(open(sys.argv[1])); print(m["vexoName"], m["vexoIpV4"])' "$WORK/joining.json")"
  say "-- ${joining% *} (${joining#* }) joins the organisation; the controller tells the organisation on its topic"
  controller POST /__test__/members "$WORK/joining.json" >/dev/null ||
    { STEP_DETAIL="the test controller refused the joining device"; return 1; }
  if ! wait_for 30 eval '[ "$(device_list_asks alice)" -gt "$before" ]'; then
    STEP_DETAIL="alice did not ask for the device list again after the organisation's push"
    service_log_tail alice; return 1
  fi
  # The local API keeps the list a few seconds before it asks the controller again.
  if ! wait_for 30 routes_list alice "${joining% *}" "${joining#* }"; then
    cat "$WORK/alice-routes.txt"; STEP_DETAIL="--routes on alice does not list ${joining% *}"
    return 1
  fi
  say "-- alice: orvane-cli --routes"
  cat "$WORK/alice-routes.txt"
  STEP_DETAIL="bob and gateway listed before any link; ${joining% *} after the organisation's push"
}

# link_step FROM TO SETUP_SECONDS EXPECTED_KIND_PATTERN: ping until the link carries traffic,
# then the kind of link the service reports.
link_step() {
  local from="$1" to="$2" bound="$3" pattern="$4" out="$WORK/ping-$1-$2.txt"
  say "ping -I ${IPV4[$from]} ${IPV4[$to]} in ${NS[$from]} until the link carries it (at most $bound s)"
  if ! wait_for "$bound" ping_from "$from" "${IPV4[$to]}" 1 >"$out" 2>&1; then
    STEP_DETAIL="no ping answer from $to within $bound s"; cat "$out"
    service_log_tail "$from"; service_log_tail "$to"; return 1
  fi
  ping_from "$from" "${IPV4[$to]}" 3 | tee "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { STEP_DETAIL="pings over the new link were lost"; return 1; }
  local kind=""
  local deadline=$((SECONDS + 30 * SCALE))
  while kind="$(link_kind "$from" "${IPV4[$to]}")"; [ -z "$kind" ] && [ $SECONDS -lt $deadline ]; do
    sleep 0.5
  done
  say "$from's service: Link to ${IPV4[$to]} is up (${kind:-?})"
  # shellcheck disable=SC2053
  if [[ "$kind" != $pattern ]]; then
    STEP_DETAIL="the link is '${kind:-not reported}', expected $pattern"; return 1
  fi
  STEP_DETAIL="$from -> $to: $kind"
}

step_relay_log() {
  grep -q "ALLOCATE processed, success" "$WORK/turn/turnserver.log"
}

step_p2p() { link_step alice bob 90 "direct"; }
step_relay() {
  link_step bob gateway 120 "relay*" || return 1
  wait_for 30 step_relay_log || { STEP_DETAIL="coturn logged no allocation"; return 1; }
}
step_tcp() { link_step alice gateway 150 "*TCP*"; }

step_rule() {
  local out="$WORK/ping-rule.txt"
  say "ping -I ${IPV4[alice]} $RULED_OUT (the lab device, which the office rule keeps out)"
  if ! wait_for 30 bash -c "! ip netns exec '${NS[alice]}' ping -n -c 1 -W 3 -I '${IPV4[alice]}' \
      '$RULED_OUT' >'$out' 2>&1 && grep -q 'Destination Port Unreachable' '$out'"; then
    cat "$out"; STEP_DETAIL="ping did not show Destination Port Unreachable"; return 1
  fi
  cat "$out"
  STEP_DETAIL="refused by rule: $(grep -o 'From [0-9.]* icmp_seq=[0-9]* Destination Port Unreachable' "$out" | head -n 1)"
}

step_dns() {
  local out="$WORK/dig.txt" address=""
  say "dig @${IPV4[alice]} $ORG_DOMAIN in ${NS[alice]}: alice's resolver asks the gateway"
  if ! wait_for 60 bash -c "ip netns exec '${NS[alice]}' dig +time=3 +tries=1 \
      '@${IPV4[alice]}' '$ORG_DOMAIN' A >'$out' 2>&1 && grep -q 'status: NOERROR' '$out' &&
      grep -q '^$ORG_DOMAIN\.' '$out'"; then
    cat "$out"; STEP_DETAIL="alice's resolver gave no answer for $ORG_DOMAIN"
    service_log_tail alice; service_log_tail gateway; return 1
  fi
  sed -n '/ANSWER SECTION/,/^$/p' "$out"
  address="$(awk -v name="$ORG_DOMAIN." '$1 == name && $4 == "A" { print $5; exit }' "$out")"
  case "$address" in
    100.100.*) ;;
    *) STEP_DETAIL="$ORG_DOMAIN is $address, not an address of the static range 100.100.0.0/16"
       return 1 ;;
  esac
  STATIC_ADDRESS="$address"
  say "-- alice: orvane-cli --dns (the mapping of the rewritten address)"
  cli alice --dns
  STEP_DETAIL="$ORG_DOMAIN -> $address (the stand-in server says $LAN_HOST)"
}

step_gateway_web() {
  [ -n "$STATIC_ADDRESS" ] || { STEP_DETAIL="no rewritten address (the DNS step failed)"; return 1; }
  local out="$WORK/web.txt"
  say "ping and curl http://$STATIC_ADDRESS/ from alice: the web server behind the gateway"
  if ! wait_for 30 ping_from alice "$STATIC_ADDRESS" 1 >"$out" 2>&1; then
    cat "$out"; STEP_DETAIL="no ping answer from $STATIC_ADDRESS"; return 1
  fi
  cat "$out"
  if ! wait_for 30 in_ns "${NS[alice]}" curl -sS --max-time 5 "http://$STATIC_ADDRESS/" \
      -o "$out"; then
    STEP_DETAIL="the web server did not answer at $STATIC_ADDRESS"; return 1
  fi
  cat "$out"
  grep -q "web server behind the gateway" "$out" || { STEP_DETAIL="a wrong page came back"; return 1; }
  STEP_DETAIL="http://$STATIC_ADDRESS/ answered from $LAN_HOST"
}

# An idle link is closed after a while (LinkManager.LinkIdleTimeout), so this step makes
# traffic first: --curl brings the link to bob up again when it was closed, and a ping before
# each --connections keeps it listed.
step_cli() {
  local ok=0 text="$WORK/cli.txt"
  local cli_alice="ip netns exec '${NS[alice]}' env ORVANE_STATE_DIR='${STATE[alice]}' '$BUILD_DIR/orvane-cli'"
  say "-- alice: orvane-cli --curl http://${IPV4[bob]}:8080 (a web server on bob's overlay address)"
  mkdir -p "$WORK/www-bob"
  echo "orvane demo: bob's web server" >"$WORK/www-bob/index.html"
  start_in "${NS[bob]}" "$WORK/bob-web.log" "$PYTHON" -m http.server --bind "${IPV4[bob]}" \
    --directory "$WORK/www-bob" 8080
  if wait_for 30 bash -c "$cli_alice --curl 'http://${IPV4[bob]}:8080' >'$text' 2>&1 &&
      grep -q 'HTTP Response: 200' '$text'"; then
    cat "$text"
  else
    cat "$text"; STEP_DETAIL="--curl did not fetch bob's page"; ok=1
  fi
  say "-- alice: orvane-cli --connections"
  if wait_for 30 bash -c "ip netns exec '${NS[alice]}' ping -n -c 1 -W 3 -I '${IPV4[alice]}' \
      '${IPV4[bob]}' >/dev/null 2>&1; $cli_alice --connections >'$text' 2>&1 &&
      grep -q '${IPV4[bob]}' '$text'"; then
    cat "$text"
  else
    cat "$text"; STEP_DETAIL="${STEP_DETAIL:+$STEP_DETAIL; }--connections does not list bob"; ok=1
  fi
  say "-- alice: orvane-cli --history (the first 40 lines)"
  if wait_for 30 bash -c "$cli_alice --history >'$text' 2>&1 && grep -q 'Event: LinkUp' '$text'"; then
    head -n 40 "$text"
  else
    cat "$text"; STEP_DETAIL="${STEP_DETAIL:+$STEP_DETAIL; }--history shows no LinkUp"; ok=1
  fi
  [ $ok -eq 0 ] && STEP_DETAIL="curl fetched bob's page; connections and history answered"
  return $ok
}

# alice's log at information level is written for a person: a few dozen sentences over her
# log-in and her links' set-up and tests, none of the engine's insides (TLS states, STUN steps,
# fingerprints, session descriptions, source places).
step_log() {
  local out="$WORK/alice-log-check.txt"
  "$PYTHON" "$ROOT/tests/e2e/demo/check_service_log.py" "${STATE[alice]}/logs/orvane.log" \
    --window 90 --most 60 >"$out" 2>&1
  local status=$?
  cat "$out"
  if [ $status -ne 0 ]; then
    STEP_DETAIL="$(grep -m 1 '^check_service_log:' "$out" || tail -n 1 "$out")"; return 1
  fi
  STEP_DETAIL="$(head -n 1 "$out" | sed 's/^.*: //')"
}

LOGGED_IN=0
STATIC_ADDRESS=""
step "The devices log in" step_login && LOGGED_IN=1
if [ "$LOGGED_IN" = 1 ]; then
  step "The organisation's devices by name on alice, and one that joins" step_devices
  step "ping brings a direct link up: alice -> bob" step_p2p
  step "A relayed link (forceRelay): bob -> gateway" step_relay
  step "A link over TCP while UDP is dropped: alice -> gateway" step_tcp
  if [ "$DNS_GATEWAY" = 1 ]; then
    step "An organisation name through the DNS gateway: dig on alice" step_dns
    step "The web server behind the gateway at the rewritten address" step_gateway_web
  else
    SUMMARY+=("SKIP  the steps through the DNS gateway (--no-dns-gateway)")
  fi
  step "The network's rule refuses a connection with its ICMP code" step_rule
  step "orvane-cli --curl, --connections and --history on alice" step_cli
  step "alice's log at information reads as sentences, a few dozen of them" step_log
else
  SUMMARY+=("SKIP  the other steps: the devices are not logged in")
fi

section "Summary"
for line in "${SUMMARY[@]}"; do say "$line"; done
if [ "$FAILED" = 0 ]; then say "Every step passed."; else say "Some steps FAILED."; fi

if [ "$KEEP" = 1 ]; then
  section "Running until Ctrl-C"
  for name in "${DEVICE_NAMES[@]}"; do
    say "$name: ip netns exec ${NS[$name]} env ORVANE_STATE_DIR=${STATE[$name]:-?} $BUILD_DIR/orvane-cli --status"
  done
  say "the LAN behind the gateway: ip netns exec $NS_LAN bash"
  while :; do sleep 1; done
fi
exit "$FAILED"
