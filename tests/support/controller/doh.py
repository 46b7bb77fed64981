"""A minimal DNS-over-HTTPS answerer (RFC 8484 wire format) for the names the test
organisation knows; everything else is answered NXDOMAIN."""

import ipaddress
import struct


def _read_name(message, offset):
    labels = []
    while True:
        length = message[offset]
        offset += 1
        if length == 0:
            return ".".join(labels), offset
        labels.append(message[offset:offset + length].decode("ascii", "replace"))
        offset += length


def answer(query, names):
    """The DNS answer message for a one-question query; names maps host name -> address."""
    (ident,) = struct.unpack("!H", query[:2])
    name, end = _read_name(query, 12)
    qtype, qclass = struct.unpack("!HH", query[end:end + 4])
    question = query[12:end + 4]
    address = names.get(name.rstrip(".").lower())
    records = []
    if address is not None:
        ip = ipaddress.ip_address(address)
        if (qtype == 1 and ip.version == 4) or (qtype == 28 and ip.version == 6):
            records.append(struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(ip.packed)) + ip.packed)
    rcode = 0 if address is not None else 3
    header = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, len(records), 0, 0)
    return header + question + b"".join(records)
