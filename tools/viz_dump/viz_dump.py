#!/usr/bin/env python3
"""Prints one line per frame of a visualization-channel file sink (PLAT_VISUAL_SINK=file:<path>).

usage: viz_dump.py <file> [--all]
Each line: frame number, topic, size, message type and the non-zero signals (first few, or all with --all).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viz_frames  # noqa: E402


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) >= 2 else 1
    show_all = "--all" in sys.argv[2:]
    for number, (topic, frame) in enumerate(viz_frames.read_records(sys.argv[1]), 1):
        _, datatype, values = viz_frames.decode_frame(frame)
        signals = ["%s=%g" % (member, value)
                   for group in values.values()
                   for member, value in group.items()
                   if value and member not in ("timestamp_s", "timestamp_ns", "crc8")]
        shown = signals if show_all else signals[:6]
        more = "" if len(shown) == len(signals) else " ... (%d more)" % (len(signals) - len(shown))
        print("frame %d topic=%s bytes=%d type=%s: %s%s" % (number, topic, len(frame), datatype,
                                                             " ".join(shown) or "(all zero)", more))
    return 0


if __name__ == "__main__":
    sys.exit(main())
