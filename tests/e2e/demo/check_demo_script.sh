#!/usr/bin/env bash
# Checks that scripts/demo.sh, its helpers and packaging/try-in-systemd.sh still parse, that
# the demo's options are answered without touching the machine, and that the organisation it
# gives the test controller names every device and the settings each step relies on.
# Argument: the source folder.
set -euo pipefail
SOURCE="${1:?usage: check_demo_script.sh <source folder>}"
DEMO="$SOURCE/scripts/demo.sh"
fail() { echo "check_demo_script: $*" >&2; exit 1; }

bash -n "$DEMO" || fail "demo.sh does not parse"
# The package trial needs a booted container and the Debian archive, so CI only parses it.
bash -n "$SOURCE/packaging/try-in-systemd.sh" || fail "packaging/try-in-systemd.sh does not parse"
help="$("$DEMO" --help)" || fail "--help did not exit with 0"
for option in --keep --no-build --build-dir --save-logs --no-dns-gateway; do
  grep -q -- "$option" <<<"$help" || fail "--help does not describe $option"
done
set +e
out="$("$DEMO" --no-such-option 2>&1)"; status=$?
set -e
[ "$status" -eq 2 ] || fail "an unknown option exited with $status, not 2"
grep -q "unknown option '--no-such-option'" <<<"$out" || fail "an unknown option is not named: $out"
out="$("$DEMO" --build-dir 2>&1)" && fail "--build-dir without a folder was accepted"
grep -q "needs a folder" <<<"$out" || fail "--build-dir without a folder: $out"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for f in ca.pem client.pem client.key; do echo "PEM $f" >"$tmp/$f"; done
python3 "$SOURCE/tests/e2e/demo/demo_organisation.py" state --hub 10.99.1.254 \
  --controller-port 8443 --broker-port 8883 --turn-port 3478 --ca-dir "$tmp" \
  --lan-dns 10.99.100.10 --gateway-uuid gw-uuid >"$tmp/state.json"
python3 - "$tmp/state.json" <<'PYEOF'
import json, sys
s = json.load(open(sys.argv[1]))
users = set(s["login_keys"].values())
assert users == {"user-alice", "user-bob", "user-gateway"}, users
for user in users:
    assert s["user_topologies"][user]["gateway"] == (user == "user-gateway"), user
assert s["user_topologies"]["user-gateway"]["natDisabled"] is True
dns = s["dns"]["dnsDevices"]
assert [(d["deviceUuid"], d["vexoIp"], d["dnsConfig"]["tunnel"]) for d in dns] == [
    ("gw-uuid", "100.64.10.3", True)], dns
assert s["metadata"]["Dns"]["OrvaneDnsResolveIp"] == "10.99.100.10"
# bob and the gateway see each other with forceRelay and a UDP relay; alice and the gateway
# with a TCP relay; alice and bob with neither.
def answer(me, address):
    entry = s["discovery_by_user"].get(me, {}).get(address) or s["discovery"][address]
    return entry["answer"]
for me, peer in (("user-bob", "100.64.10.3"), ("user-gateway", "100.64.10.2")):
    a = answer(me, peer)
    assert a["v2lan"]["settings"]["forceRelay"] is True, (me, a)
    assert [t["transport"] for t in a["routes"]["turnServers"]] == ["udp"], (me, a)
for me, peer in (("user-alice", "100.64.10.3"), ("user-gateway", "100.64.10.1")):
    a = answer(me, peer)
    assert a["v2lan"]["settings"]["forceRelay"] is False, (me, a)
    assert [t["transport"] for t in a["routes"]["turnServers"]] == ["tcp"], (me, a)
for me, peer in (("user-alice", "100.64.10.2"), ("user-bob", "100.64.10.1")):
    a = answer(me, peer)
    assert not a["v2lan"]["settings"]["forceRelay"] and not a["routes"]["turnServers"], (me, a)
assert s["discovery"]["100.64.10.4"]["json"]["error"]["policyId"] == "byrule"
assert s["metadata"]["Dns"]["ResolverBackend"] == "none"
assert s["push_cert"]["cert"] == "PEM client.pem\n"
# The controller lists every device of the organisation by name, with its overlay addresses.
members = {m["vexoName"]: (m["user"], m["vexoIpV4"]) for m in s["members"]}
assert members == {"alice": ("user-alice", "100.64.10.1"), "bob": ("user-bob", "100.64.10.2"),
                   "gateway": ("user-gateway", "100.64.10.3")}, members
PYEOF
joining="$(python3 "$SOURCE/tests/e2e/demo/demo_organisation.py" joining)"
python3 -c 'import json, sys; m = json.loads(sys.argv[1]); assert m["vexoName"] and m["vexoIpV4"] not in ("100.64.10.1", "100.64.10.2", "100.64.10.3", "100.64.10.4"), m' "$joining" ||
  fail "the joining device is not a new device: $joining"
python3 -c "import ast, sys; ast.parse(open(sys.argv[1]).read())" \
  "$SOURCE/tests/e2e/demo/demo_lan_dns.py"
echo "check_demo_script: passed"
