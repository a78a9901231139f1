"""Writes a pcap capture of TirzelLib datagrams, well-formed and malformed,
for the dissector test.  Each case is a name, the datagram's UDP payload,
its direction and what the dissector must say about it."""
import struct
import sys

GROUP, HOST = bytes([225, 1, 1, 1]), bytes([127, 0, 0, 1])
TO_GROUP = (HOST, 40001, GROUP, 1001)
TO_SERVER = (HOST, 40002, HOST, 1510)
FROM_SERVER = (HOST, 1510, HOST, 40002)


def packet(message, payload, declared=None):
    return struct.pack("<HH", message, len(payload) if declared is None else declared) + payload


def i32(*values):
    return struct.pack("<%di" % len(values), *values)


def floats(*values):
    return struct.pack("<%df" % len(values), *values)


def sender(name, version=(1, 1, 0, 0)):
    return name.ljust(128, b"\0")[:128] + bytes(version)


def frame(sets=b"", set_count=0, others=(), bodies=b"", body_count=0):
    return (i32(77, set_count) + sets + i32(len(others) // 3) + floats(*others) + i32(0, 5, body_count) + bodies)


def marker_set(name, markers, extras=b"", extra_count=None):
    return (name + b"\0" + i32(len(markers) // 3) + floats(*markers)
            + i32(len(extras) // 56 if extra_count is None else extra_count) + extras)


def body(identifier, markers=()):
    return i32(identifier) + floats(1, 2, 3, 0, 0, 0, 1) + i32(len(markers) // 3) + floats(*markers)


def model(name, markers, values):
    out = name + b"\0" + i32(len(markers)) + b"".join(m + b"\0" for m in markers) + i32(len(values))
    return out + b"".join(n + b"\0" + i32(v) for n, v in values)


# (name, UDP payload, endpoints, verdict) where verdict is "ok", "malformed" or "unknown".
CASES = [
    ("ping", packet(0, sender(b"ClientTest", (1, 0, 0, 0))), TO_SERVER, "ok"),
    ("ping reply", packet(1, sender(b"Tirzel.dll")), FROM_SERVER, "ok"),
    ("request A", packet(2, b"A\0"), TO_SERVER, "ok"),
    ("request with a value", packet(2, b"SetFrame=12\0"), TO_SERVER, "ok"),
    ("response float", packet(3, floats(60.0)), FROM_SERVER, "ok"),
    ("response empty", packet(3, b""), FROM_SERVER, "ok"),
    ("model request", packet(4, b""), TO_SERVER, "ok"),
    ("frame request", packet(6, b""), TO_SERVER, "ok"),
    ("unrecognised", packet(100, b""), FROM_SERVER, "ok"),
    ("message string", packet(8, b"hello\0"), TO_GROUP, "ok"),
    ("no models", packet(5, i32(0)), FROM_SERVER, "ok"),
    ("one model", packet(5, i32(1) + model(b"M", [b"a", b"b"], [(b"ID", 3)])), FROM_SERVER, "ok"),
    ("empty frame", packet(7, frame()), TO_GROUP, "ok"),
    ("full frame", packet(7, frame(marker_set(b"S", (1, 2, 3), b"\x11" * 112), 1, (4, 5, 6), body(9, (7, 8, 9)), 1)),
     TO_GROUP, "ok"),
    ("unknown id", packet(42, b"xyz"), TO_GROUP, "unknown"),
    ("one byte", b"\x07", TO_GROUP, "malformed"),
    ("three bytes", b"\x07\x00\x18", TO_GROUP, "malformed"),
    ("claims more than arrived", packet(7, frame(), declared=200), TO_GROUP, "malformed"),
    ("oversize", packet(8, b"x" * 2099 + b"\0"), TO_GROUP, "malformed"),
    ("frame cut in its number", packet(7, b"\x01\x00"), TO_GROUP, "malformed"),
    ("set count 21", packet(7, frame(set_count=21)), TO_GROUP, "malformed"),
    ("set count -1", packet(7, frame(set_count=-1)), TO_GROUP, "malformed"),
    ("set count beyond the sets", packet(7, frame(set_count=2)), TO_GROUP, "malformed"),
    ("set name without NUL", packet(7, i32(1, 1) + b"N" * 200), TO_GROUP, "malformed"),
    ("set name ends past 128 bytes", packet(7, frame(marker_set(b"N" * 128, ()), 1)), TO_GROUP, "malformed"),
    ("marker count beyond the data", packet(7, i32(1, 1) + b"S\0" + i32(1000) + floats(1, 2, 3)), TO_GROUP, "malformed"),
    ("negative marker count", packet(7, i32(1, 1) + b"S\0" + i32(-1) + i32(0) * 8), TO_GROUP, "malformed"),
    ("negative extra count", packet(7, frame(marker_set(b"S", (), extra_count=-2), 1)), TO_GROUP, "malformed"),
    ("extra entries beyond the data", packet(7, frame(marker_set(b"S", (), b"\0" * 56, 3), 1)), TO_GROUP, "malformed"),
    ("negative loose count", packet(7, i32(1, 0, -5) + i32(0) * 6), TO_GROUP, "malformed"),
    ("body count 1001", packet(7, frame(body_count=1001)), TO_GROUP, "malformed"),
    ("body count -1", packet(7, frame(body_count=-1)), TO_GROUP, "malformed"),
    ("body head cut short", packet(7, frame(bodies=i32(1, 2, 3), body_count=1)), TO_GROUP, "malformed"),
    ("body markers beyond the data", packet(7, frame(bodies=body(1)[:-4] + i32(9) + floats(1, 2, 3), body_count=1)),
     TO_GROUP, "malformed"),
    ("frame cut before the carried value", packet(7, i32(1, 0, 0, 0)), TO_GROUP, "malformed"),
    ("model count 21", packet(5, i32(21) + model(b"M", [], []) * 21), FROM_SERVER, "malformed"),
    ("negative model count", packet(5, i32(-1)), FROM_SERVER, "malformed"),
    ("model name without NUL", packet(5, i32(1) + b"Model"), FROM_SERVER, "malformed"),
    ("marker names beyond the data", packet(5, i32(1) + b"M\0" + i32(50) + b"a\0"), FROM_SERVER, "malformed"),
    ("negative named-value count", packet(5, i32(1) + b"M\0" + i32(0, -3)), FROM_SERVER, "malformed"),
    ("named value cut short", packet(5, i32(1) + b"M\0" + i32(0, 1) + b"v\0\x01\x00"), FROM_SERVER, "malformed"),
    ("ping cut short", packet(0, sender(b"ClientTest")[:100]), TO_SERVER, "malformed"),
    ("ping name without NUL", packet(0, sender(b"C" * 128)), TO_SERVER, "malformed"),
    ("request without NUL", packet(2, b"GetUpAxis"), TO_SERVER, "malformed"),
    ("message without NUL", packet(8, b"hello"), TO_GROUP, "malformed"),
]
# Cut by the capture's snapshot length: the record holds fewer bytes than were sent.
SNAPPED = ("frame cut by the snapshot length",
           packet(7, frame(marker_set(b"S", (1, 2, 3) * 20), 1)), TO_GROUP, "malformed", 60)


def ip_udp(payload, endpoints, identification):
    source, source_port, destination, destination_port = endpoints
    total = 28 + len(payload)
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, identification, 0, 2, 17, 0, source, destination)
    checksum = sum(struct.unpack("!10H", header))
    while checksum >> 16:
        checksum = (checksum & 0xFFFF) + (checksum >> 16)
    header = header[:10] + struct.pack("!H", ~checksum & 0xFFFF) + header[12:]
    return header + struct.pack("!HHHH", source_port, destination_port, 8 + len(payload), 0) + payload


def write(path):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for number, (_, payload, endpoints, _) in enumerate(CASES):
            data = ip_udp(payload, endpoints, number)
            out.write(struct.pack("<IIII", 1000 + number, 0, len(data), len(data)) + data)
        _, payload, endpoints, _, kept = SNAPPED
        data = ip_udp(payload, endpoints, len(CASES))
        out.write(struct.pack("<IIII", 2000, 0, 28 + kept, len(data)) + data[:28 + kept])


if __name__ == "__main__":
    write(sys.argv[1])
