"""The in-memory organisation behind the test controller: users, devices, login keys, tokens
and the answers of every controller route. Later scenarios extend this one module (push relay,
discovery, topology); the HTTP frame in test_controller.py stays generic."""

import base64
import copy
import json
import queue
import re
import threading
import time
import uuid
from email import policy
from email.parser import BytesParser

import doh


def _json(status, value, headers=None):
    return status, dict(headers or {}), json.dumps(value).encode()


def _text(status, text, headers=None):
    return status, dict(headers or {}), text.encode() if isinstance(text, str) else text


def _base64url(value):
    """A JSON value as a part of a JSON Web Token: compact JSON in Base64url without padding."""
    text = json.dumps(value, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(text).rstrip(b"=").decode()


def parse_multipart(content_type, body):
    """Parts of a multipart/form-data body as dicts {name, filename, data (bytes)}."""
    raw = b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body
    message = BytesParser(policy=policy.default).parsebytes(raw)
    if not message.is_multipart():
        return []
    parts = []
    for part in message.iter_parts():
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "data": part.get_payload(decode=True) or b"",
        })
    return parts


class Organisation:
    """One organisation and its identity provider. Every public member is part of the state
    that tests read and patch through the control API."""

    def __init__(self, base_url):
        self.base_url = base_url
        self.org_id = "org-1"
        self.users = {"user-1": {"email": "alice@example.test"}}
        self.login_keys = {"key-alice": "user-1"}       # login key -> userId
        self.id_tokens = {"idtoken-alice": "user-1"}    # identity-provider id token -> userId
        self.refresh_tokens = {"refresh-alice": "user-1"}
        # Seconds an id token that the identity provider issues lasts. None: opaque tokens
        # ("idtoken-N") without an expiry; a number: unsigned JSON Web Tokens whose "iat" is
        # the moment of issue and whose "exp" lies that many seconds later.
        self.id_token_lifetime = None
        # Every refresh-token grant, oldest first: {"time" (the controller's clock, seconds),
        # "refreshToken", "status", and for a granted one "idToken", "iat", "exp"}.
        self.renewals = []
        self.devices = {}       # deviceUuid -> {"userId", "fingerprint", "vexoName", "pushUuid"}
        self.tokens = {}        # session token (as sent in "Authorization") -> deviceUuid
        self.metadata_token = None  # accepted anonymous metadata token; None: any
        self.metadata = {"Tap": {}, "Core": {}}
        self.topology = {"gatewayIps": [], "devices": []}
        self.dns = {"dnsDevices": [], "v2lanTopics": []}
        self.hostnames = {"hostnames": []}
        self.proxy = {"proxies": []}
        self.turn_routes = {"routes": []}
        # The device list as a fixed answer; "members" adds to its "targetDevices".
        self.available_devices = {"devices": []}
        # The organisation's devices, listed to every other device that asks for the device
        # list: {"vexoName", "vexoIpV4", "vexoIpV6", "v2lans": [{"v2lanId", "name"}], "user"}.
        # The answer names a member's device ("deviceUuid") once its user has one, and says
        # whether it is logged in ("loggedin"). add_member adds one and tells the organisation.
        self.members = []
        # The pushes the controller sent on its own: {"topic", "text"}.
        self.org_pushes = []
        self.peers = {"devices": []}
        self.geolocations = {}  # ip -> {"City", "Country"}
        self.versions = {}      # file name -> version information text
        self.downloads = {}     # name -> base64 content
        self.uploads = []       # {"path", "method", "headers", "parts": [{name, filename, size, base64}]}
        self.events = []        # {"deviceUuid", "type", "body"}
        self.pushes = []        # {"from", "to", "text" (as posted, reassembled), "relayed"}
        self.split_buffers = {}  # split id -> {curr: piece}
        self.dns_names = {"controller.test": "127.0.0.1"}
        self.external_ip = "127.0.0.1"
        self.push_config = {"serverUri": "ssl://127.0.0.1:8883", "deviceTopic": "dev",
                            "userTopic": "user", "orgTopics": ["org"]}
        # The client certificate material of the push registration ({"trustCert", "cert",
        # "privateKeyPksc8"} as PEM texts); a test that runs a broker sets its own.
        self.push_cert = "test-cert"
        # Per user: the topology answer of that user's devices (else "topology" for all).
        self.user_topologies = {}
        # Discovery answers by overlay address: {"user": userId, "answer": {...}} (the answer's
        # "deviceUuid" becomes that user's device) or {"status": N, "json": {...}}. Empty: the
        # device-access route answers "peers" as before.
        self.discovery = {}
        # Discovery answers for one asking user only: {userId: {address: entry}}, entries as in
        # "discovery"; consulted before "discovery", so one pair of devices can have a network
        # setting (forceRelay, relays, a refusal) of its own.
        self.discovery_by_user = {}
        # Discovery routes by the relay id the device asks with ("turnServerId"):
        # {relayId: routes}. Another or no relay id gets the discovery entry's own routes.
        self.relay_routes = {}
        # Push relay: {"host", "port", "cafile", "cert", "key"} of a TLS broker; every push sent
        # to a device is then published (QoS 1, in order) on the receiver's device topic.
        # A "deviceTopic" of "push_config" that holds "{device}" names one topic per device.
        self.push_relay = None
        self.relay_errors = []
        # Device posts the relay refused: {"from", "to", "contextType"}.
        self.refused_pushes = []
        self.counter = 0
        self._relay_queue = queue.Queue()
        threading.Thread(target=self._relay_loop, daemon=True).start()

    # -- state for the control API ------------------------------------------------------------
    _HIDDEN = {"base_url", "split_buffers", "_relay_queue"}

    def to_json(self):
        return {k: v for k, v in vars(self).items() if k not in self._HIDDEN}

    def _device_topic(self, device_uuid):
        return self.push_config.get("deviceTopic", "").replace("{device}", device_uuid)

    def _device_of_user(self, user):
        return next((d for d, rec in self.devices.items() if rec["userId"] == user), None)

    def patch(self, values):
        for key, value in values.items():
            if key in self._HIDDEN or not hasattr(self, key):
                raise KeyError(key)
            setattr(self, key, value)

    # -- helpers ------------------------------------------------------------------------------
    def _next(self, prefix):
        self.counter += 1
        return "%s-%d" % (prefix, self.counter)

    def _issue_id_token(self, user):
        """A new id token of the identity provider for `user`, accepted for logins from now on;
        (token, iat, exp), the last two None for an opaque token."""
        if self.id_token_lifetime is None:
            token, iat, exp = self._next("idtoken"), None, None
        else:
            iat = int(time.time())
            exp = iat + int(self.id_token_lifetime)
            claims = {"sub": user, "email": self.users.get(user, {}).get("email", ""),
                      "iat": iat, "exp": exp, "jti": self._next("idtoken")}
            # An unsecured token: header and claims, and an empty signature.
            token = ".".join([_base64url({"alg": "none", "typ": "JWT"}), _base64url(claims), ""])
        self.id_tokens[token] = user
        return token, iat, exp

    def _new_token(self, device_uuid):
        token = "Bearer " + self._next("tok")
        self.tokens[token] = device_uuid
        return token

    def _device_for(self, headers):
        return self.tokens.get(headers.get("authorization", ""))

    # -- routing ------------------------------------------------------------------------------
    def handle(self, method, path, params, headers, body):
        """(status, headers, body bytes) for one request."""
        for pattern, verb, handler in self._routes():
            match = re.fullmatch(pattern, path)
            if match and verb == method:
                return handler(match, params, headers, body)
        return _json(404, {"error": "no route", "path": path})

    def _routes(self):
        v = r"(?P<version>[^/]+)"
        dev = r"/orgs/(?P<org>[^/]+)/users/(?P<user>[^/]+)/devices/"
        return [
            (r"/login-accounts/" + v + r"/auths/devices/init/(?P<kind>[^/]+)/(?P<fp>[^/]*)",
             "POST", self._login_init),
            (r"/login-accounts/" + v + dev + r"(?P<device>[^/]*)/auths/devices/login/(?P<kind>[^/]+)",
             "POST", self._login_again),
            (r"/login-accounts/" + v + dev + r"(?P<device>[^/]*)/auths/logout", "POST",
             self._logout),
            (r"/device-metadata/" + v + r"/metadata", "GET", self._anonymous_metadata),
            (r"(?:/.*)?/oauth/token", "POST", self._renew),
            (r"/uploads/(?P<name>.+)", "POST", self._upload),
            (r"/uploads/(?P<name>.+)", "PUT", self._upload),
            (r"/downloads/(?P<name>.+)", "GET", self._download),
            (r"/versions/(?P<name>.+)", "GET", self._version),
            (r"/ip", "GET", lambda m, p, h, b: _text(200, self.external_ip)),
            (r"/dns-query", "POST", self._doh),
            (r"/(?P<service>[a-z0-9-]+)/" + v + dev + r"(?P<rest>.*)", "GET", self._device_call),
            (r"/(?P<service>[a-z0-9-]+)/" + v + dev + r"(?P<rest>.*)", "POST", self._device_call),
        ]

    # -- login-accounts -----------------------------------------------------------------------
    def _user_for_credential(self, kind, credential):
        if kind == "bykey":
            return self.login_keys.get(credential)
        if kind == "idp" and credential.startswith("idp.auth0="):
            return self.id_tokens.get(credential[len("idp.auth0="):])
        return None

    def _login_answer(self, device_uuid):
        device = self.devices[device_uuid]
        token = self._new_token(device_uuid)
        return _json(200, {"deviceUuid": device_uuid, "userId": device["userId"],
                           "orgId": self.org_id}, {"Authorization": token})

    def _login_init(self, m, params, headers, body):
        user = self._user_for_credential(m["kind"], headers.get("authorization", ""))
        if user is None:
            return _json(401, {"error": "bad credential"})
        device_uuid = next((d for d, rec in self.devices.items()
                            if rec["fingerprint"] == m["fp"] and rec["userId"] == user), None)
        if device_uuid is None:
            device_uuid = str(uuid.uuid4())
            self.devices[device_uuid] = {"userId": user, "fingerprint": m["fp"],
                                         "vexoName": "", "pushUuid": str(uuid.uuid4())}
        return self._login_answer(device_uuid)

    def _login_again(self, m, params, headers, body):
        user = self._user_for_credential(m["kind"], headers.get("authorization", ""))
        if user is None:
            return _json(401, {"error": "bad credential"})
        device = self.devices.get(m["device"])
        if device is None or m["org"] != self.org_id or device["userId"] != user:
            return _json(401, {"error": "unknown device"}, {"X-Error": "invaliduuid"})
        return self._login_answer(m["device"])

    def _logout(self, m, params, headers, body):
        token = headers.get("authorization", "")
        if self.tokens.pop(token, None) is None:
            return _json(401, {"error": "not logged in"})
        return _text(200, "")

    def _anonymous_metadata(self, m, params, headers, body):
        if self.metadata_token is not None and headers.get("authorization") != self.metadata_token:
            return _json(401, {"error": "bad metadata token"})
        return _json(200, self.metadata)

    def _renew(self, m, params, headers, body):
        form = dict(pair.split("=", 1) for pair in body.decode().split("&") if "=" in pair)
        record = {"time": time.time(), "refreshToken": form.get("refresh_token")}
        self.renewals.append(record)
        if form.get("grant_type") != "refresh_token" or form.get("refresh_token") not in self.refresh_tokens:
            record["status"] = 400
            return _json(400, {"error": "invalid_grant"})
        user = self.refresh_tokens[form["refresh_token"]]
        id_token, iat, exp = self._issue_id_token(user)
        record.update({"status": 200, "idToken": id_token, "iat": iat, "exp": exp})
        return _json(200, {"id_token": id_token, "access_token": self._next("access"),
                           "refresh_token": form["refresh_token"],
                           "expires_in": 3600 if exp is None else exp - iat})

    # -- transfers, version information, address, DNS over HTTPS -------------------------------
    def _upload(self, m, params, headers, body):
        parts = parse_multipart(headers.get("content-type", ""), body)
        self.uploads.append({
            "name": m["name"], "headers": headers,
            "parts": [{"name": p["name"], "filename": p["filename"], "size": len(p["data"]),
                       "base64": base64.b64encode(p["data"]).decode()} for p in parts]})
        return _json(201, {"stored": m["name"]})

    def _download(self, m, params, headers, body):
        content = self.downloads.get(m["name"])
        if content is None:
            return _text(404, "not found: " + m["name"])
        return 200, {"Content-Type": "application/octet-stream"}, base64.b64decode(content)

    def _version(self, m, params, headers, body):
        info = self.versions.get(m["name"])
        return _text(200, info) if info is not None else _text(404, "no version")

    def _doh(self, m, params, headers, body):
        return 200, {"Content-Type": "application/dns-message"}, doh.answer(body, self.dns_names)

    # -- device routes (need a session token) ------------------------------------------------
    def _device_call(self, m, params, headers, body):
        caller = self._device_for(headers)
        if caller is None:
            return _json(401, {"error": "token refused"})
        service, rest = m["service"], m["rest"]
        device_uuid, _, tail = rest.partition("/")
        text = body.decode("utf-8", "replace")
        if service == "device-metadata" and tail == "metadata":
            return _json(200, self.metadata)
        if service == "device-push":
            if not tail:
                device = self.devices.get(device_uuid, {})
                config = dict(self.push_config)
                config["deviceTopic"] = self._device_topic(device_uuid)
                return _json(200, {"pushUuid": device.get("pushUuid"), "config": config,
                                   "cert": self.push_cert})
            if tail.startswith("devices2/"):
                return self._push(device_uuid, tail[len("devices2/"):], text)
        if service == "device-pns":
            if rest == "devices":
                name = json.loads(text).get("vexoName", "")
                self.devices.get(caller, {})["vexoName"] = name
                return _json(200, {"vexoName": name})
            if tail == "deviceinfo":
                return _json(200, {"vexoName": self.devices.get(device_uuid, {}).get("vexoName", ""),
                                   "deviceUuid": device_uuid})
            if tail.startswith("logs/"):
                name = tail[len("logs/"):]
                return _json(200, {"url": self.base_url + "/uploads/" + name, "method": "PUT",
                                   "headers": {"X-Upload": name}})
            if not tail:
                self.events.append({"deviceUuid": device_uuid, "type": "context",
                                    "body": json.loads(text)})
                return _text(200, "")
        if service == "device-events" and tail.startswith("events/"):
            self.events.append({"deviceUuid": device_uuid, "type": tail[len("events/"):],
                                "body": json.loads(text) if text.strip() else None})
            return _text(200, "")
        if service == "device-liveness" and tail == "logind":
            return _text(200, "")
        user_topology = self.user_topologies.get(self.devices.get(caller, {}).get("userId"))
        answers = {
            ("device-topology", "topology"): lambda: dict(user_topology or self.topology),
            ("device-dns", "dns"): self._dns_answer,
            ("device-hostnames", "hostnames"): lambda: self.hostnames,
            ("device-proxies", "proxy"): lambda: self.proxy,
            ("manage-routes", "routes"): lambda: self.turn_routes,
            ("device-troubleshooting", "deviceinfo"): lambda: self._device_list(caller),
            ("device-tsh2", "deviceinfo"): lambda: self._device_list(caller),
        }
        if (service, tail) in answers:
            return _json(200, answers[(service, tail)]())
        if service == "device-troubleshooting" and tail.startswith("geolocations/"):
            location = self.geolocations.get(tail[len("geolocations/"):])
            return _json(200, location) if location is not None else _json(404, {})
        if service == "device-access" and self.discovery and tail.startswith("ips/"):
            return self._discover(tail.rsplit("/", 1)[-1],
                                  self.devices.get(caller, {}).get("userId"), params)
        if service == "device-access":
            return _json(200, self.peers)
        return _json(404, {"error": "no such device route", "service": service, "rest": rest})

    def _device_list(self, caller):
        """The device list for the device `caller`: the fixed answer, and the members other
        than the caller's own device."""
        answer = copy.deepcopy(self.available_devices)
        caller_user = self.devices.get(caller, {}).get("userId")
        listed = []
        for member in self.members:
            entry = {k: copy.deepcopy(v) for k, v in member.items() if k != "user"}
            user = member.get("user")
            if user is not None:
                if user == caller_user:
                    continue
                device = self._device_of_user(user)
                entry["deviceUuid"] = device or ""
                entry["loggedin"] = device is not None and device in self.tokens.values()
            listed.append(entry)
        if listed:
            answer["targetDevices"] = answer.get("targetDevices", []) + listed
        return answer

    # What the controller tells every device when a device joins the organisation: the
    # organisation's networks changed, so each device looks at its links' networks and at the
    # organisation's device list again.
    _DEVICE_ADDED = {"contextType": "orgs", "messageType": "AllV2lanInvalidateMsg"}

    def add_member(self, member):
        """A device joins the organisation: it is listed from now on, and the organisation's
        push goes out on the organisation's topics (through the push relay, when one is set)."""
        self.members.append(member)
        text = json.dumps(self._DEVICE_ADDED)
        for topic in self.push_config.get("orgTopics") or []:
            self.org_pushes.append({"topic": topic, "text": text})
            if self.push_relay:
                self._relay_queue.put((dict(self.push_relay), topic, text, False))

    def _dns_answer(self):
        """The DNS configuration; a DNS device given by "user" instead of "deviceUuid" names
        that user's device (known once it has logged in)."""
        answer = copy.deepcopy(self.dns)
        for device in answer.get("dnsDevices", []):
            if isinstance(device, dict) and "deviceUuid" not in device and "user" in device:
                device["deviceUuid"] = self._device_of_user(device.pop("user")) or ""
        return answer

    def _push(self, sender, receiver, text):
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        if isinstance(value, dict) and "PushSplit" in value:
            pieces = self.split_buffers.setdefault(value["id"], {})
            pieces[int(value["curr"])] = value["PushSplit"]
            if len(pieces) == int(value["amount"]):
                text = "".join(pieces[i] for i in range(len(pieces)))
                del self.split_buffers[value["id"]]
            else:
                return _text(200, "")
        relayed = self._relayable(sender, receiver, text)
        if relayed is None:
            return _json(403, {"error": "only link set-up messages are relayed between devices"})
        self.pushes.append({"from": sender, "to": receiver, "text": text, "relayed": relayed})
        if self.push_relay:
            self._relay_queue.put((dict(self.push_relay), self._device_topic(receiver), relayed,
                                   False))
        return _text(200, "")

    # The kinds of message one device may send another through the relay.
    _RELAYED_KINDS = ("SIP", "LINK_ERROR")

    def _relayable(self, sender, receiver, text, unchecked=False):
        """The text the relay delivers for a device's post, or None when it refuses it (and
        records the refusal). A sound relay passes only link set-up messages and names their
        sender itself: "SenderId" becomes the authenticated device, whatever the post said.
        unchecked: the text as posted (a controller that relays any body, to test what the
        client does on its own)."""
        if unchecked:
            return text
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        if not isinstance(value, dict) or value.get("contextType") not in self._RELAYED_KINDS:
            kind = value.get("contextType") if isinstance(value, dict) else None
            self.refused_pushes.append({"from": sender, "to": receiver,
                                        "contextType": kind if isinstance(kind, str) else None})
            return None
        value["SenderId"] = sender
        return json.dumps(value)

    def forge_pushes(self, sender, sender_user, receiver, texts, unchecked=False):
        """Posts of a device that the controller authenticated but that runs no service: each
        text goes through the relay like any device's post (unchecked: relayed as posted),
        over one broker connection."""
        if sender_user is not None:
            self.devices.setdefault(sender, {"userId": sender_user})
        lines = []
        for text in texts:
            relayed = self._relayable(sender, receiver, text, unchecked)
            if relayed is None:
                continue
            self.pushes.append({"from": sender, "to": receiver, "text": text,
                                "relayed": relayed})
            lines.append(json.dumps(json.loads(relayed)))
        if self.push_relay and len(lines) == 1:
            # One message whole (a line of the line mode may not hold a large one).
            self._relay_queue.put((dict(self.push_relay), self._device_topic(receiver), lines[0],
                                   False))
        elif self.push_relay and lines:
            self._relay_queue.put((dict(self.push_relay), self._device_topic(receiver),
                                   "\n".join(lines) + "\n", True))

    def _discover(self, address, asking_user=None, params=()):
        entry = self.discovery_by_user.get(asking_user, {}).get(address)
        if entry is None:
            entry = self.discovery.get(address)
        if entry is None:
            return _json(404, {"error": "no device at " + address})
        if "status" in entry:
            return _json(int(entry["status"]), entry.get("json", {}))
        answer = copy.deepcopy(entry["answer"])
        answer["deviceUuid"] = self._device_of_user(entry["user"]) or ""
        relay = dict(params).get("turnServerId")
        if relay in self.relay_routes:
            answer["routes"] = copy.deepcopy(self.relay_routes[relay])
        return _json(200, answer)

    def _relay_loop(self):
        publisher = None
        while True:
            relay, topic, text, by_line = self._relay_queue.get()
            # Only a controller that relays needs the MQTT library.
            import broker_publisher  # pylint: disable=import-outside-toplevel
            if publisher is None or not publisher.matches(relay):
                if publisher is not None:
                    publisher.close()
                publisher = broker_publisher.BrokerPublisher(relay)
            # by_line: one message per line of the text.
            messages = text.splitlines() if by_line else [text]
            try:
                for message in messages:
                    publisher.publish(topic, message.encode())
            except broker_publisher.PublishError as e:
                self.relay_errors.append(topic + ": " + str(e))