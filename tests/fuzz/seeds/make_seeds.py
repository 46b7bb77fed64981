#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/*_fuzz.cpp): real messages of each
kind the targets read, one file each, in tests/fuzz/seeds/<target without _fuzz>/. The files
are kept in the repository; run this again after changing it (it replaces the folders).

  dns_message:   DNS queries and answers of every record type the codec knows, and others
  stun_tcp:      STUN and TURN messages (binding, allocate, permission, connection bind)
  nat_answer:    binding success responses as a NAT check receives them
  push_message:  push messages of every kind, whole and split into pieces
  peer_frame:    link-test reply frames
  dtls_record:   DTLS 1.2 application-data records of the link's epoch
"""
import binascii
import json
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode())


# --- DNS ------------------------------------------------------------------------------------

def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def char_string(text):
    data = text.encode()
    return bytes([len(data)]) + data


def rr(owner, rtype, rdata, ttl=300, klass=1):
    return owner + struct.pack(">HHIH", rtype, klass, ttl, len(rdata)) + rdata


QUESTION_PTR = b"\xc0\x0c"  # the question's name, at offset 12


def dns_message(ident, flags, question, answers=(), authorities=(), additional=()):
    qname, qtype = question
    header = struct.pack(">HHHHHH", ident, flags, 1, len(answers), len(authorities),
                         len(additional))
    body = dns_name(qname) + struct.pack(">HH", qtype, 1)
    return header + body + b"".join(answers) + b"".join(authorities) + b"".join(additional)


def dns_seeds():
    target = "dns_message"
    query_flags, answer_flags = 0x0100, 0x8180
    types = {
        "a": 1, "ns": 2, "md": 3, "mf": 4, "cname": 5, "soa": 6, "mb": 7, "mg": 8, "mr": 9,
        "null": 10, "wks": 11, "ptr": 12, "hinfo": 13, "minfo": 14, "mx": 15, "txt": 16,
        "aaaa": 28, "srv": 33, "naptr": 35, "opt": 41, "https": 65, "caa": 257,
    }
    name = "app.corp.example"
    target_name = dns_name("host.corp.example")
    rdata = {
        "a": bytes([10, 1, 0, 10]),
        "wks": bytes([10, 1, 0, 11]),
        "aaaa": bytes.fromhex("fd100000000000000000000000000010"),
        "ns": target_name, "md": target_name, "mf": target_name, "cname": target_name,
        "mb": target_name, "mg": target_name, "mr": target_name, "ptr": target_name,
        "soa": dns_name("ns1.corp.example") + dns_name("hostmaster.corp.example") +
        struct.pack(">IIIII", 2026121301, 3600, 600, 86400, 300),
        "hinfo": char_string("x86_64") + char_string("Linux"),
        "minfo": dns_name("admin.corp.example") + dns_name("errors.corp.example"),
        "mx": struct.pack(">H", 10) + dns_name("mx1.corp.example"),
        "txt": char_string("v=spf1 -all") + char_string("second item"),
        "srv": struct.pack(">HHH", 10, 5, 5060) + dns_name("sip1.corp.example"),
        "naptr": struct.pack(">HH", 100, 10) + char_string("S") + char_string("SIP+D2U") +
        char_string("") + dns_name("_sip._udp.corp.example"),
        "null": b"\x00\x01\x02\x03",
        "opt": b"",
        "https": struct.pack(">H", 1) + b"\0" + struct.pack(">HH", 1, 3) + b"\x02h2",
        "caa": b"\x00\x05issue" + b"ca.example",
    }
    ident = 0x1000
    for kind, rtype in types.items():
        ident += 1
        write(target, "query-" + kind, dns_message(ident, query_flags, (name, rtype)))
        answer = rr(QUESTION_PTR, rtype, rdata[kind])
        write(target, "answer-" + kind,
              dns_message(ident, answer_flags, (name, rtype), answers=[answer]))
    # A CNAME chain with addresses, compressed against the CNAME's target.
    cname = rr(QUESTION_PTR, 5, dns_name("lb.corp.example"))
    offset = 12 + len(dns_name(name)) + 4 + 12  # the target's name inside the CNAME's data
    chain = [cname,
             rr(struct.pack(">H", 0xC000 | offset), 1, bytes([10, 1, 0, 20])),
             rr(struct.pack(">H", 0xC000 | offset), 28, rdata["aaaa"])]
    write(target, "answer-cname-chain", dns_message(0x2001, answer_flags, (name, 1), chain))
    # MX with its addresses in the additional section, and an EDNS OPT record.
    mx = rr(QUESTION_PTR, 15, rdata["mx"])
    opt = b"\0" + struct.pack(">HHIH", 41, 1232, 0, 0)
    write(target, "answer-mx-additional",
          dns_message(0x2002, answer_flags, (name, 15), [mx], [],
                      [rr(dns_name("mx1.corp.example"), 1, bytes([10, 1, 0, 31])), opt]))
    # NXDOMAIN with the zone's SOA in the authority section.
    write(target, "answer-nxdomain-soa",
          dns_message(0x2003, 0x8183, ("missing.corp.example", 1), [],
                      [rr(dns_name("corp.example"), 6, rdata["soa"])]))
    # A reverse query and its answer.
    reverse = "10.0.1.10.in-addr.arpa"
    write(target, "query-reverse", dns_message(0x2004, query_flags, (reverse, 12)))
    write(target, "answer-reverse",
          dns_message(0x2004, answer_flags, (reverse, 12), [rr(QUESTION_PTR, 12, target_name)]))
    # A query with an EDNS OPT record, as dig sends it.
    header = struct.pack(">HHHHHH", 0x2005, 0x0120, 1, 0, 0, 1)
    write(target, "query-edns", header + dns_name(name) + struct.pack(">HH", 1, 1) + opt)


# --- STUN and TURN --------------------------------------------------------------------------

MAGIC = 0x2112A442
TRANSACTION = bytes(range(1, 13))


def attribute(atype, value):
    padding = (4 - len(value) % 4) % 4
    return struct.pack(">HH", atype, len(value)) + value + b"\0" * padding


def xor_address(ip, port):
    packed = bytes(int(p) for p in ip.split("."))
    xport = port ^ (MAGIC >> 16)
    xip = bytes(a ^ b for a, b in zip(packed, struct.pack(">I", MAGIC)))
    return b"\0\x01" + struct.pack(">H", xport) + xip


def plain_address(ip, port):
    return b"\0\x01" + struct.pack(">H", port) + bytes(int(p) for p in ip.split("."))


def stun(mtype, attributes, fingerprint=True, transaction=TRANSACTION):
    body = b"".join(attributes)
    if fingerprint:
        partial = struct.pack(">HHI", mtype, len(body) + 8, MAGIC) + transaction + body
        crc = (binascii.crc32(partial) ^ 0x5354554E) & 0xFFFFFFFF
        body += attribute(0x8028, struct.pack(">I", crc))
    return struct.pack(">HHI", mtype, len(body), MAGIC) + transaction + body


def stun_seeds():
    software = attribute(0x8022, b"orvane")
    username = attribute(0x0006, b"alice:1734048000")
    realm = attribute(0x0014, b"orvane.test")
    nonce = attribute(0x0015, b"f0c1d2e3a4b5")
    integrity = attribute(0x0008, bytes(20))
    transport_udp = attribute(0x0019, b"\x11\0\0\0")
    transport_tcp = attribute(0x0019, b"\x06\0\0\0")
    messages = {
        "binding-request": stun(0x0001, [software]),
        "binding-success": stun(0x0101, [attribute(0x0020, xor_address("203.0.113.7", 40000)),
                                          attribute(0x0001, plain_address("203.0.113.7", 40000)),
                                          software]),
        "binding-error": stun(0x0111, [attribute(0x0009, b"\0\0\x04\x00" + b"Bad Request")]),
        "allocate-request": stun(0x0003, [transport_udp, attribute(0x000D, struct.pack(">I", 600)),
                                          software], fingerprint=False),
        "allocate-request-auth": stun(0x0003, [transport_tcp, username, realm, nonce, integrity]),
        "allocate-unauthorized": stun(0x0113, [attribute(0x0009, b"\0\0\x04\x01" + b"Unauthorized"),
                                               realm, nonce, software]),
        "allocate-success": stun(0x0103, [attribute(0x0016, xor_address("198.51.100.9", 50000)),
                                          attribute(0x0020, xor_address("203.0.113.7", 40000)),
                                          attribute(0x000D, struct.pack(">I", 600)), integrity]),
        "refresh-request": stun(0x0004, [attribute(0x000D, struct.pack(">I", 0)), username, realm,
                                         nonce, integrity]),
        "create-permission": stun(0x0008, [attribute(0x0012, xor_address("100.64.0.2", 0)),
                                           username, realm, nonce, integrity]),
        "connect-request": stun(0x000A, [attribute(0x0012, xor_address("10.99.1.1", 5000)),
                                         username, realm, nonce, integrity]),
        "connect-success": stun(0x010A, [attribute(0x002A, struct.pack(">I", 0x1234abcd))]),
        "connection-bind": stun(0x000B, [attribute(0x002A, struct.pack(">I", 0x1234abcd)),
                                         username, realm, nonce, integrity]),
        "connection-attempt": stun(0x001C, [attribute(0x002A, struct.pack(">I", 7)),
                                            attribute(0x0012, xor_address("10.99.2.1", 6000))]),
        "data-indication": stun(0x0017, [attribute(0x0012, xor_address("10.99.2.1", 6000)),
                                          attribute(0x0013, b"hello peer")], fingerprint=False),
    }
    for kind, data in messages.items():
        write("stun_tcp", kind, data)
    # The NAT check accepts Binding success responses only (the target takes the id from the
    # input), with the mapped and the changed address.
    write("nat_answer", "binding-success-mapped",
          stun(0x0101, [attribute(0x0001, plain_address("203.0.113.7", 40000))],
               fingerprint=False))
    write("nat_answer", "binding-success-changed",
          stun(0x0101, [attribute(0x0001, plain_address("203.0.113.7", 40000)),
                        attribute(0x0005, plain_address("198.51.100.2", 3479)), software]))
    write("nat_answer", "binding-success-xor",
          stun(0x0101, [attribute(0x0020, xor_address("203.0.113.8", 40001))]))
    write("nat_answer", "binding-success-empty", stun(0x0101, [], fingerprint=False))


# --- Pushes ---------------------------------------------------------------------------------

def push_seeds():
    kinds = {
        "devices": {"messageType": "DnsUpdateMsg", "dnsDevice": {"deviceUuid": "d-1"}},
        "orgs": {"messageType": "GatewayIpsUpdateMsg", "gatewayIps": ["100.64.0.2"]},
        "v2lans": {"messageType": "V2lanGatewayIpsUpdateMsg", "gatewayIps": []},
        "dnsv2lans": {"messageType": "DnsDeleteMsg", "dnsDeviceUuid": "d-2"},
        "users": {"messageType": "UserUpdateMsg", "userId": "u-1"},
        "SIP": {"type": "invite", "from": "100.64.10.1", "token": "t0k3n"},
        "LINK_ERROR": {"linkId": "l-1", "error": "timeout"},
    }
    texts = []
    for kind, message in kinds.items():
        text = json.dumps({"contextType": kind, "message": message}, separators=(",", ":"))
        texts.append(text)
        write("push_message", "push-" + kind.lower(), text)
    # One message split in three pieces, then a whole one, in one input as the target reads it.
    whole = texts[0]
    size = len(whole) // 3 + 1
    pieces = [whole[i:i + size] for i in range(0, len(whole), size)]
    split = [json.dumps({"id": "s-1", "amount": len(pieces), "curr": i, "PushSplit": piece},
                        separators=(",", ":"))
             for i, piece in enumerate(pieces)]
    write("push_message", "split-then-whole", "\n".join(split + [texts[1]]))
    write("push_message", "several", "\n".join(texts))


# --- Link-test frames and DTLS records ------------------------------------------------------

def frame(frame_type, ident, kind, send_ms, padding=0):
    return struct.pack(">HB", frame_type, 2) + struct.pack(">QiQ", ident, kind, send_ms) + \
        b"\0" * padding


def frame_seeds():
    latency_bit = 1 << 63
    write("peer_frame", "reply-throughput", frame(0x0101, 1, 0, 1000, 64))
    write("peer_frame", "reply-latency", frame(0x0101, latency_bit | 2, 1, 1020))
    write("peer_frame", "reply-relay", frame(0x0102, 3, 2, 1040, 1200))


def dtls_seeds():
    # Application data of epoch 1 (the epoch the target's keys are armed with): header, the
    # explicit nonce, a payload and the tag. Authentic only by chance; the target also seals
    # the input with its own keys under the input's header, which these headers let through.
    for sequence, payload in ((1, b"\x45" + bytes(19)), (2, bytes(100)), (70, b"x" * 1300)):
        body = struct.pack(">Q", sequence) + payload + bytes(16)
        header = bytes([23, 0xFE, 0xFD]) + struct.pack(">H", 1) + \
            struct.pack(">Q", sequence)[2:] + struct.pack(">H", len(body))
        write("dtls_record", "application-data-%d" % sequence, header + body)
    # A handshake record and an alert: not the cipher's, handed to the TLS library.
    write("dtls_record", "handshake", bytes([22, 0xFE, 0xFD, 0, 0]) + bytes(6) + b"\0\x10" +
          bytes(16))
    write("dtls_record", "alert", bytes([21, 0xFE, 0xFD, 0, 1]) + bytes(5) + b"\x01\0\x02" +
          b"\x02\x28")


def main():
    for folder in ("dns_message", "stun_tcp", "nat_answer", "push_message", "peer_frame",
                   "dtls_record"):
        shutil.rmtree(os.path.join(HERE, folder), ignore_errors=True)
    dns_seeds()
    stun_seeds()
    push_seeds()
    frame_seeds()
    dtls_seeds()


if __name__ == "__main__":
    main()
