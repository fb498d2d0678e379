"""Reads the visualization channel's file sink and decodes "can/SignalsToSWCs_Type" frames.

The decoder takes the message layout from the definition text inside each frame's type header, so it shares
nothing with the program's serializer.
"""
import struct

WIDTHS = {"float64": ("<d", 8), "uint8": ("<B", 1), "uint16": ("<H", 2), "uint32": ("<I", 4), "uint64": ("<Q", 8)}


def split_records(data):
    """Returns ([(topic, frame bytes), ...] of the complete records at the start of a file sink's bytes, the offset
    where they end): less than len(data) when the bytes end inside a record."""
    records, at = [], 0
    while at + 4 <= len(data):
        (topic_len,) = struct.unpack_from("<I", data, at)
        if at + 8 + topic_len > len(data):
            break
        (frame_len,) = struct.unpack_from("<I", data, at + 4 + topic_len)
        frame_at = at + 8 + topic_len
        if frame_at + frame_len > len(data):
            break
        records.append((data[at + 4:at + 4 + topic_len].decode(errors="replace"), data[frame_at:frame_at + frame_len]))
        at = frame_at + frame_len
    return records, at


def read_records(path):
    """Yields (topic, frame bytes) of every complete record of a file sink (one still being written may end inside
    a record)."""
    with open(path, "rb") as f:
        data = f.read()
    yield from split_records(data)[0]


def _string(buf, at):
    (n,) = struct.unpack_from("<I", buf, at)
    return buf[at + 4:at + 4 + n].decode(), at + 4 + n


def parse_definition(text):
    """Returns [(group member, [(member, ros type), ...]), ...] in order."""
    top, groups, current = [], {}, None
    for line in text.split("\n"):
        if not line or line.startswith("====="):
            continue
        if line.startswith("MSG: can/"):
            current = line[len("MSG: can/"):]
            groups[current] = []
            continue
        ros_type, name = line.split()
        (groups[current] if current else top).append((ros_type, name))
    return [(name, [(m, t) for t, m in groups[gtype]]) for gtype, name in top]


def decode_frame(frame):
    """Returns (md5, datatype, {group: {member: value}}) of one frame."""
    md5, at = _string(frame, 0)
    datatype, at = _string(frame, at)
    definition, at = _string(frame, at)
    at += 1  # latching flag
    (length,) = struct.unpack_from("<I", frame, at)
    body = frame[at + 4:at + 4 + length]
    assert len(body) == length, "truncated frame"
    values, pos = {}, 0
    for group, members in parse_definition(definition):
        values[group] = {}
        for member, ros_type in members:
            fmt, width = WIDTHS[ros_type]
            (values[group][member],) = struct.unpack_from(fmt, body, pos)
            pos += width
    assert pos == length, "definition and body disagree"
    return md5, datatype, values
