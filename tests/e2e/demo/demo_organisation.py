#!/usr/bin/python3
"""The demonstration's organisation, written for scripts/demo.sh.

  demo_organisation.py sections --hub ADDR --controller-port N --ca FILE --lan-dns ADDR
                       > sections.json
      the configuration sections every demo service starts with (and that the controller's
      metadata hands out again after login)
  demo_organisation.py state --hub ADDR --controller-port N --broker-port N --turn-port N
                       --ca-dir DIR --lan-dns ADDR [--gateway-uuid UUID] [--no-dns-gateway]
                       > state.json
      the test controller's organisation: users, login keys, topologies, discovery answers,
      the DNS gateway (by its user until its device id is known), push settings and the push relay
      through the TLS broker

The devices, their users and overlay addresses are listed in DEVICES; the shell script reads
them with "demo_organisation.py devices", and the address the rule keeps out with
"demo_organisation.py ruled-out". The controller lists the devices as the organisation's
members (each device is shown the others) from the start; "demo_organisation.py joining"
writes the member the demonstration adds later (JOINING), which runs no service.

The services' session tick (Core.TimerInterval) is 1 s, so that statistics and posture show
within the demo; ORVANE_DEMO_TIMER_INTERVAL=<seconds> sets another (bench/idle_cost.sh uses it
to measure at the production interval, 300).
"""

import argparse
import json
import os
import sys

# name, user, login key, overlay IPv4, overlay IPv6, underlay subnet (10.99.<n>.0/24)
DEVICES = [
    ("alice", "user-alice", "demo-key-alice", "100.64.10.1", "fd00:99::1", 1),
    ("bob", "user-bob", "demo-key-bob", "100.64.10.2", "fd00:99::2", 2),
    ("gateway", "user-gateway", "demo-key-gateway", "100.64.10.3", "fd00:99::3", 3),
]
# A device that joins the organisation while the demonstration runs: name, user, overlay IPv4
# and IPv6. It runs no service.
JOINING = ("printer", "user-printer", "100.64.10.5", "fd00:99::5")
# A device of the organisation that the v2lan's rule keeps every demo device away from.
RULED_OUT_ADDRESS = "100.64.10.4"
# The organisation's names, answered by the DNS server behind the gateway device.
ORG_NAMES = "*.corp.test"
V2LAN_ID = "d3d3d3d3-0000-4000-8000-00000000d3d3"  # network ids have the shape of a GUID
TURN_USER = "orvane"
TURN_PASSWORD = "orvane-turn-secret"


def read(path):
    with open(path) as f:
        return f.read()


def base_url(args):
    return "https://%s:%d" % (args.hub, args.controller_port)


def timer_interval():
    text = os.environ.get("ORVANE_DEMO_TIMER_INTERVAL", "1")
    if not text.isdigit() or int(text) < 1:
        sys.exit("demo_organisation: ORVANE_DEMO_TIMER_INTERVAL is no whole number of seconds: "
                 + text)
    return int(text)


def sections(args):
    base = base_url(args)
    return {
        "ServerConnection": {
            "ServerAddress": base, "ServerEventAddress": base, "IpService": base + "/ip",
            "HttpsDnsServer": base + "/dns-query", "ExtraCaFile": args.ca,
            "RetryCount": 1, "RetrySleepInterval": 500, "RetryMaxSleep": 2000,
            "RequestTimeout": 10000,
        },
        "Core": {"TimerInterval": timer_interval()},
        "PushNotification": {"ConnectTimeout": 5},
        # No address outside the demo's namespaces is reachable: no public STUN or time server.
        "LinkManager": {"Stun": [], "ntp": ""},
        # The demo's resolvers are asked directly (dig @address); the machine's resolver
        # configuration is left alone.
        "Dns": {"ResolverBackend": "none", "OrvaneDnsResolveIp": args.lan_dns},
        "Logger": {"LogLevel": "INFO", "Device": "File", "FlushInterval": 1},
    }


def topology(ipv4, ipv6, is_gateway):
    t = {
        "vexoIpV4": ipv4, "vexoSubnetV4": {"mask": 10}, "vexoIpV6": ipv6,
        "vexoSubnetV6": {"mask": 64}, "deviceUuid": "", "subnet": {"mask": 10},
        "gateway": is_gateway,
        "dnsSubnetV4": {"base": "100.100.0.0", "mask": 16},
        "dnsSubnetV6": {"base": "fd00:100::", "mask": 64},
        "gateways": [],
    }
    if is_gateway:
        # The gateway forwards the overlay's packets to its LAN as they are: the LAN routes
        # the overlay back through it.
        t["natDisabled"] = True
        t["interfaceName"] = ""
    return t


def turn_server(args, transport):
    return {"host": "%s:%d" % (args.hub, args.turn_port),
            "cred": {"user": TURN_USER, "token": TURN_PASSWORD},
            "isSecure": False, "transport": transport}


def discovery_answer(ipv4, ipv6, force_relay=False, turn_servers=()):
    return {
        "vexoIp": {"v4": ipv4, "v6": ipv6},
        "v2lan": {"v2lanId": V2LAN_ID, "name": "office", "mesh": True, "sameUserBypass": False,
                  "settings": {"keepConnected": False, "forceRelay": force_relay}},
        "v2lanTopic": "v2lans/" + V2LAN_ID,
        "routes": {"stunServers": [], "turnServers": list(turn_servers), "turnServerId": "",
                   "override": False},
        "address": {"externalIp": {"v4": "192.0.2.7"}},
        "gatewayIps": [],
    }


def member(name, user, ipv4, ipv6):
    """A device as the controller's device list names it (the controller says whether it is
    logged in)."""
    return {"vexoName": name, "user": user, "vexoIpV4": ipv4, "vexoIpV6": ipv6,
            "v2lans": [{"v2lanId": V2LAN_ID, "name": "office"}]}


def state(args):
    ca = args.ca_dir
    by_name = {d[0]: d for d in DEVICES}
    s = {"login_keys": {}, "users": {}, "user_topologies": {}, "discovery": {},
         "discovery_by_user": {}}
    for name, user, key, ipv4, ipv6, _ in DEVICES:
        s["login_keys"][key] = user
        s["users"][user] = {"email": name + "@demo.test"}
        s["user_topologies"][user] = topology(ipv4, ipv6,
                                              name == "gateway" and args.dns_gateway)
        s["discovery"][ipv4] = {"user": user, "answer": discovery_answer(ipv4, ipv6)}
    # The organisation's device list: every device is shown the others.
    s["members"] = [member(name, user, ipv4, ipv6) for name, user, _, ipv4, ipv6, _ in DEVICES]

    def pair(first, second, **settings):
        # Both ends of the pair see the other with these settings.
        for me, peer in ((first, second), (second, first)):
            _, _, _, ipv4, ipv6, _ = by_name[peer]
            s["discovery_by_user"].setdefault(by_name[me][1], {})[ipv4] = {
                "user": by_name[peer][1], "answer": discovery_answer(ipv4, ipv6, **settings)}

    # alice - bob: the default, a direct link. bob - gateway: the network forces the relay.
    # alice - gateway: UDP is dropped between their machines; the TCP relay carries the link.
    pair("bob", "gateway", force_relay=True, turn_servers=[turn_server(args, "udp")])
    pair("alice", "gateway", turn_servers=[turn_server(args, "tcp")])
    # The v2lan's rule: nobody may reach the lab device.
    s["discovery"][RULED_OUT_ADDRESS] = {
        "status": 200,
        "json": {"error": {"policyId": "byrule",
                           "message": "the office rule allows no access to the lab device"}}}
    # The gateway device answers the organisation's names for the others, through their links
    # to it; their resolvers rewrite its answers into addresses of the static range.
    # The gateway learns from the same entry which names it answers its peers, at its own
    # login: until its device id is known the entry names its user, and the controller puts
    # in the id of that user's device as it answers.
    s["dns"] = {"dnsDevices": [], "v2lanTopics": []}
    if args.dns_gateway:
        device = {"deviceUuid": args.gateway_uuid} if args.gateway_uuid else {
            "user": by_name["gateway"][1]}
        device.update({
            "vexoIp": by_name["gateway"][3],
            "dnsConfig": {"useSuffix": False, "tunnel": True, "dnsHostnames": [ORG_NAMES]}})
        s["dns"]["dnsDevices"].append(device)
    s["push_config"] = {"serverUri": "ssl://%s:%d" % (args.hub, args.broker_port),
                        "deviceTopic": "dev/{device}", "userTopic": "user", "orgTopics": ["org"]}
    s["push_cert"] = {"trustCert": read(ca + "/ca.pem"), "cert": read(ca + "/client.pem"),
                      "privateKeyPksc8": read(ca + "/client.key")}
    # The controller runs in the hub namespace with the broker: it publishes on loopback.
    s["push_relay"] = {"host": "127.0.0.1", "port": args.broker_port, "cafile": ca + "/ca.pem",
                       "cert": ca + "/client.pem", "key": ca + "/client.key"}
    s["metadata"] = sections(argparse.Namespace(hub=args.hub,
                                                controller_port=args.controller_port,
                                                ca=ca + "/ca.pem", lan_dns=args.lan_dns))
    return s


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["sections", "state", "devices", "ruled-out", "joining"])
    parser.add_argument("--hub")
    parser.add_argument("--controller-port", type=int)
    parser.add_argument("--broker-port", type=int)
    parser.add_argument("--turn-port", type=int)
    parser.add_argument("--ca")
    parser.add_argument("--ca-dir")
    parser.add_argument("--lan-dns", default="", help="the DNS server behind the gateway")
    parser.add_argument("--gateway-uuid", default="")
    parser.add_argument("--no-dns-gateway", dest="dns_gateway", action="store_false",
                        help="the gateway device is an ordinary device")
    args = parser.parse_args()
    if args.what == "ruled-out":
        print(RULED_OUT_ADDRESS)
        return
    if args.what == "joining":
        json.dump(member(*JOINING), sys.stdout)
        sys.stdout.write("\n")
        return
    if args.what == "devices":
        for name, user, key, ipv4, ipv6, subnet in DEVICES:
            print(name, user, key, ipv4, ipv6, subnet)
        return
    value = sections(args) if args.what == "sections" else state(args)
    json.dump(value, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
