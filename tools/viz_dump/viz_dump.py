#!/usr/bin/env python3
"""Prints one line per frame of a visualization-channel file sink (PLAT_VISUAL_SINK=file:<path>).

usage: viz_dump.py <file> [--all]
Each line: frame number, topic, size, message type and the non-zero signals (first few, or all with --all).
Exit status 1, with a line naming the file, when it cannot be read, a frame cannot be decoded or the file ends
inside a record.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viz_frames  # noqa: E402


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) >= 2 else 1
    path, show_all = sys.argv[1], "--all" in sys.argv[2:]
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        print("viz_dump: cannot read %s: %s" % (path, error.strerror), file=sys.stderr)
        return 1
    records, end = viz_frames.split_records(data)
    for number, (topic, frame) in enumerate(records, 1):
        try:
            _, datatype, values = viz_frames.decode_frame(frame)
        except (struct.error, ValueError, AssertionError, KeyError, IndexError) as error:
            reason = str(error) or type(error).__name__
            print("viz_dump: frame %d (topic %s) of %s cannot be decoded: %s" % (number, topic, path, reason),
                  file=sys.stderr)
            return 1
        signals = ["%s=%g" % (member, value)
                   for group in values.values()
                   for member, value in group.items()
                   if value and member not in ("timestamp_s", "timestamp_ns", "crc8")]
        shown = signals if show_all else signals[:6]
        more = "" if len(shown) == len(signals) else " ... (%d more)" % (len(signals) - len(shown))
        print("frame %d topic=%s bytes=%d type=%s: %s%s" % (number, topic, len(frame), datatype,
                                                             " ".join(shown) or "(all zero)", more))
    if end < len(data):
        print("viz_dump: %s ends inside a record after %d whole frames (%d bytes left)"
              % (path, len(records), len(data) - end), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
