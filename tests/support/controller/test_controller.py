#!/usr/bin/python3
"""The test controller: an HTTPS server on loopback that answers the controller's REST routes
from an in-memory organisation (organisation.py), records every request and can be scripted
per test through its control API under /__test__/:

  POST /__test__/reset      forget rules and records, fresh organisation
  POST /__test__/script     {"rules": [rule, ...]} (or one rule) appended to the rule list
  POST /__test__/unscript   forget every rule (the organisation and the records stay)
  GET  /__test__/requests   every recorded request, oldest first
  GET  /__test__/state      the organisation as JSON
  POST /__test__/state      set organisation members {"name": value, ...}
  POST /__test__/push       {"from", "fromUser", "to", "texts": [text, ...], "unchecked"}:
                            device-to-device posts as the (authenticated) device "from" of user
                            "fromUser" made them, delivered through the relay like any other; a
                            hostile device that never logs in. With "unchecked" true the relay
                            passes every body as posted (a controller that checks nothing).
  POST /__test__/members    {"vexoName", "vexoIpV4", "vexoIpV6", "v2lans", "user"}: a device
                            joins the organisation; it is listed in the device list from now on
                            and the organisation's push goes out on its topics ("org_pushes")

The device-to-device relay acts as a sound controller must: it passes on only link set-up
messages ("contextType" "SIP" or "LINK_ERROR"; anything else is answered 403 and recorded in
"refused_pushes") and writes the authenticated sending device into "SenderId".

A rule: {"method", "path" (exact), "pathRegex" (full match), "clientAddress" (the request's
source address, exact), "times" (default: unlimited),
"delayMs", "status", "headers", "body" (text), "json" or "bodyRepeat" ({"head", "item",
"count", "tail"}: a large text made here), "action", "forSeconds" (the rule applies only that
long after it was added: an outage window), "dripMs" (the answer's body is sent one byte every
that many milliseconds: a server that trickles)}; "action" is "respond"
(default), "close" (drop the connection without an answer) or "pass" (delay, then let the
organisation answer). The first rule that matches and has uses left decides.
"""

import argparse
import base64
import contextlib
import json
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, __import__("os").path.dirname(__import__("os").path.abspath(__file__)))
from organisation import Organisation  # noqa: E402


def stamp_window(rule, now):
    """A rule with "forSeconds" ends that long after now (a controller outage of that length)."""
    if rule.get("forSeconds") is not None:
        rule["_endsAt"] = now + float(rule["forSeconds"])


def window_over(rule):
    return rule.get("_endsAt") is not None and time.monotonic() >= rule["_endsAt"]


class State:
    def __init__(self, base_url):
        self.lock = threading.Lock()
        self.base_url = base_url
        self.reset()

    def reset(self):
        self.rules = []
        self.records = []
        self.organisation = Organisation(self.base_url)

    def add_rules(self, rules):
        now = time.monotonic()
        for rule in rules:
            stamp_window(rule, now)
        self.rules.extend(rules)

    def take_rule(self, method, path, client=None):
        for rule in self.rules:
            if rule.get("times") is not None and rule["times"] <= 0:
                continue
            if window_over(rule):
                continue
            if rule.get("method") not in (None, method):
                continue
            if rule.get("path") not in (None, path):
                continue
            if rule.get("pathRegex") is not None and not re.fullmatch(rule["pathRegex"], path):
                continue
            if rule.get("clientAddress") not in (None, client):
                continue
            if rule.get("times") is not None:
                rule["times"] -= 1
            return dict(rule)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set by main

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, headers, body, drip_ms=None):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if not any(name.lower() == "content-type" for name in headers):
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not drip_ms:
            self.wfile.write(body)
            return
        self.wfile.flush()
        for at in range(len(body)):
            time.sleep(drip_ms / 1000.0)
            try:
                self.wfile.write(body[at:at + 1])
                self.wfile.flush()
            except OSError:
                return  # the client gave up

    def _control(self, path, params, body):
        state = self.state
        with state.lock:
            if path == "/__test__/reset" and self.command == "POST":
                state.reset()
                return 200, {}, b"{}"
            if path == "/__test__/script" and self.command == "POST":
                value = json.loads(body or b"{}")
                state.add_rules(value["rules"] if "rules" in value else [value])
                return 200, {}, b"{}"
            if path == "/__test__/unscript" and self.command == "POST":
                state.rules = []
                return 200, {}, b"{}"
            if path == "/__test__/requests":
                return 200, {}, json.dumps(state.records).encode()
            if path == "/__test__/state" and self.command == "GET":
                return 200, {}, json.dumps(state.organisation.to_json()).encode()
            if path == "/__test__/state" and self.command == "POST":
                try:
                    state.organisation.patch(json.loads(body))
                except KeyError as e:
                    return 400, {}, json.dumps({"error": "unknown member %s" % e}).encode()
                return 200, {}, b"{}"
            if path == "/__test__/members" and self.command == "POST":
                state.organisation.add_member(json.loads(body))
                return 200, {}, b"{}"
            if path == "/__test__/push" and self.command == "POST":
                value = json.loads(body)
                state.organisation.forge_pushes(value["from"], value.get("fromUser"),
                                                value["to"], value["texts"],
                                                bool(value.get("unchecked")))
                return 200, {}, b"{}"
        return 404, {}, b'{"error":"no control route"}'

    def _handle(self):
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, split.query
        params = urllib.parse.parse_qsl(query, keep_blank_values=True)
        body = self._body()
        if path.startswith("/__test__/"):
            self._send(*self._control(path, params, body))
            return
        headers = {name.lower(): value for name, value in self.headers.items()}
        # An IPv4 client of a dual-stack listener comes as ::ffff:<address>.
        client = self.client_address[0]
        client = client[7:] if client.startswith("::ffff:") and "." in client else client
        state = self.state
        with state.lock:
            state.records.append({
                "seq": len(state.records), "time": time.time(), "method": self.command,
                "clientAddress": client, "clientPort": self.client_address[1],
                "path": path, "rawPath": self.path.split("?")[0], "query": query,
                "params": [list(p) for p in params], "headers": headers,
                "body": body.decode("utf-8", "replace"),
                "bodyBase64": base64.b64encode(body).decode()})
            rule = state.take_rule(self.command, path, client)
        if rule and rule.get("delayMs"):
            time.sleep(rule["delayMs"] / 1000.0)
        action = (rule or {}).get("action", "respond")
        if rule and action == "close":
            self.close_connection = True
            return
        if rule and action == "respond":
            if "json" in rule:
                payload = json.dumps(rule["json"]).encode()
            elif "bodyRepeat" in rule:
                # A large answer without sending it in the rule: head + item x count + tail.
                repeat = rule["bodyRepeat"]
                payload = (repeat.get("head", "") + repeat["item"] * int(repeat["count"]) +
                           repeat.get("tail", "")).encode()
            else:
                payload = rule.get("body", "").encode()
            self._send(int(rule.get("status", 200)), rule.get("headers", {}), payload,
                       rule.get("dripMs"))
            return
        with state.lock:
            answer = state.organisation.handle(self.command, path, params, headers, body)
        self._send(*answer)

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle


class DualStackServer(ThreadingHTTPServer):
    """Listens on an IPv6 address; "::" takes IPv4 connections too."""

    address_family = socket.AF_INET6

    def server_bind(self):
        with contextlib.suppress(Exception):
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True, help="0: any free port")
    parser.add_argument("--port-file", help="the bound port is written here once listening")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    server_class = ThreadingHTTPServer
    if ":" in args.host:
        server_class = DualStackServer
    server = server_class((args.host, args.port), Handler)
    port = server.server_address[1]
    host = "[%s]" % args.host if ":" in args.host else args.host
    Handler.state = State("https://%s:%d" % (host, port))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The handshake runs in the handler thread, so a stalled client cannot block accept().
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print("test controller listening on %s:%d" % (args.host, port), flush=True)
    if args.port_file:
        # Written whole and renamed, so the reader never sees a partial number.
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        __import__("os").rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
