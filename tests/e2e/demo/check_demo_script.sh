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

# The demo's log check: sentences at information pass; each kind of the engine's insides at
# information or above fails it, as does a line that goes on over several lines; debug lines
# may hold anything.
CHECK_LOG="$SOURCE/tests/e2e/demo/check_service_log.py"
head_at() { printf '[2026-01-01 10:00:%02d.000] [orvane] [%s] %s\n' "$1" "$2" "$3"; }
{
  head_at 0 info "orvane-service 1.0 started in /var/lib/orvane"
  head_at 1 info "Link to 100.64.10.2 is up (direct)"
  head_at 1 info "Encrypted channel to 100.64.10.2 set up over the direct path (DTLSv1.2, ECDHE-ECDSA-AES256-GCM-SHA384)"
  head_at 2 info "Link test to 100.64.10.2: direct 18 ms, 133 kB/s; traffic goes direct"
  head_at 2 warning "The relay's name relay.example could not be resolved: it is left out"
  head_at 2 info "LinkManager: Setting up the tunnel orvane0 with the overlay address 100.64.10.1"
  head_at 2 info "Network changed: 10.99.2.50 added on eth0; default via 10.99.2.254 dev eth0 added"
  head_at 2 info "Stopping (signal 15)"
  head_at 2 info "Link to fd00::b2 is up (direct)"
  head_at 3 debug "[dtls_wrapper.cpp:668] SSL state accept:SSLv3/TLS write server hello:(NONE)"
  head_at 3 debug "Nice-P2P SDP"
  echo "a=fingerprint:sha-256 C5:AB:99:00:11:22:33:44:55:66"
} >"$tmp/good.log"
python3 "$CHECK_LOG" "$tmp/good.log" >"$tmp/out.txt" || fail "sentences failed the log check: $(cat "$tmp/out.txt")"
while IFS='|' read -r level text; do
  { head_at 0 info "orvane-service 1.0 started"; head_at 1 "$level" "$text"; } >"$tmp/bad.log"
  if python3 "$CHECK_LOG" "$tmp/bad.log" >"$tmp/out.txt"; then
    fail "the log check passed a line at $level: $text"
  fi
done <<'LINES'
info|[dtls_wrapper.cpp:668] DTLS handshake done
info|SSL state accept:SSLv3/TLS write server hello:(NONE)
info|SendAllocRequest
info|Nice-P2P OnStateChange connecting
info|CertificateCallback 0 C5:AB:99:00:11:22:33:44:55:66:77:88
info|RunDecrypt(): Sending handshake bytes 699
info|    P2P(false) throughput:133.33333333333334 throughput fail:0 jitter:0 latency avg:18
info|V2LANLink::VLinkDown(d4fd2e30) RELAY false false false
error|Nice-P2P SDP
info|handleSignal 15
info|Core: handleNetworkChanged: 10.99.2.254 added on to-bob LoggedIn 1
info|Core: handleRelayLocationRequest - private address, no location: 10.99.2.254
info|Configuration::update: saving config.json failed
info|LinkManager: create tunnel 5f0c2d0e-3f2a-4a47-9a3b-3f4c9d6e7a11 orvane0 100.64.10.1
info|LinkManager: discovery of link 5f0c2d0e-3f2a-4a47-9a3b-3f4c9d6e7a11: answered
info|LinkManager: handleDiscoveryResponse merge link 5f0c2d0e into existing link Link<id=1
info|skiffen::VirtualLinkNice::OnCandidate candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ host
LINES
{ head_at 0 info "Nice-P2P SDP follows"; echo "m=application 0 ICE/SDP"; } >"$tmp/bad.log"
python3 "$CHECK_LOG" "$tmp/bad.log" >/dev/null && fail "the log check passed a line of several lines"
for i in $(seq 1 61); do head_at $((i % 60)) info "Line $i for a person"; done >"$tmp/many.log"
python3 "$CHECK_LOG" "$tmp/many.log" >/dev/null && fail "the log check passed 61 lines in 90 s"
python3 "$CHECK_LOG" "$tmp/many.log" --most 61 >/dev/null || fail "the log check refused 61 lines where 61 may be"

echo "check_demo_script: passed"
