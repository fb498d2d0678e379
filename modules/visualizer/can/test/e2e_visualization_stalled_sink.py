#!/usr/bin/env python3
"""`visualization` with a `unix:` sink whose reader never reads: the frames the socket cannot take are dropped and
counted (one line for the episode, the count in the program's last line), samples keep being handled, and SIGTERM
still ends it with exit status 0.

usage: e2e_visualization_stalled_sink.py <visualization> <sender tool>
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SAFETY_LIMIT_S = 30  # against a hang; the goal (3 s) is measured and printed, not asserted
SAMPLES = 40
FRAME_SIZE = 10145
DROP_LINE = "cannot take frames (Resource temporarily unavailable): dropping and counting them until it can"


class Lines:
    """The program's output, collected line by line as it comes."""

    def __init__(self, stream):
        self._lines = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self._lines.append(line)
                self._changed.notify_all()

    def wait_for(self, condition, limit_s):
        deadline = time.time() + limit_s
        with self._lock:
            while not condition(self._lines):
                left = deadline - time.time()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def all(self):
        self._thread.join(timeout=SAFETY_LIMIT_S)
        with self._lock:
            return list(self._lines)


def main():
    visualization, sender = sys.argv[1], sys.argv[2]
    env = dict(os.environ)
    # DDS ports of domains below 100 stay under the ephemeral range.
    env["ARA_COM_DOMAIN_ID"] = str(1 + (os.getpid() + 25) % 99)
    env["ARA_COM_DDS_TAG"] = "e2e-viz-stalled-%d" % os.getpid()
    with tempfile.TemporaryDirectory() as tmp:
        sink_path = os.path.join(tmp, "sink")
        reader = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        reader.bind(sink_path)  # bound, never read while the program runs
        env["PLAT_VISUAL_SINK"] = "unix:" + sink_path
        viz = subprocess.Popen([visualization], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = Lines(viz.stdout)
        try:
            record = {"VCU_Info_1_Signals": {"current_gear": 2}}
            sent = subprocess.run([sender, "CANService", "--event", "15226", "--instance", "3", "--json",
                                   json.dumps(record), "--count", str(SAMPLES), "--period-ms", "20", "--wait-ms",
                                   "20000"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            assert sent.returncode == 0, "the sender failed"
            # A handler blocked on the socket would stop at the frames the socket holds: no drop line, no more size
            # lines.
            dropping = output.wait_for(lambda lines: any(DROP_LINE in line for line in lines), 60)
            signalled = time.time()
            viz.send_signal(signal.SIGTERM)
            try:
                viz.wait(timeout=SAFETY_LIMIT_S)
            except subprocess.TimeoutExpired:
                pass
            took_ms = (time.time() - signalled) * 1000.0
        finally:
            hung = viz.poll() is None
            if hung:
                viz.kill()
                viz.wait()
        lines = output.all()
        out = "".join(lines)
        assert not hung, "SIGTERM did not end it within %d s; output:\n%s" % (SAFETY_LIMIT_S, out)
        assert dropping, "no frame was dropped; output:\n" + out
        print("visualization: SIGTERM to exit %.1f ms" % took_ms)
        assert viz.returncode == 0, "exit status %s; output:\n%s" % (viz.returncode, out)
        assert "SIGTERM received, stopping" in out, out
        match = re.search(r"Published ([0-9]+) frames, ([0-9]+) dropped @ can_data$", lines[-1].rstrip("\n"))
        assert match, "last line: %r\n%s" % (lines[-1], out)
        published, dropped = int(match.group(1)), int(match.group(2))
        handled = out.count("1344  -  1344\n")
        print("visualization: %d samples handled, %d frames published, %d dropped" % (handled, published, dropped))
        assert dropped > 0, out
        assert published + dropped == handled, out
        assert sum(DROP_LINE in line for line in lines) == 1, "one line per episode:\n" + out
        reader.setblocking(False)
        queued = 0
        try:
            while len(reader.recv(2 * FRAME_SIZE)) == FRAME_SIZE:
                queued += 1
        except BlockingIOError:
            pass
        assert queued == published, "%d frames queued, %d published" % (queued, published)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
