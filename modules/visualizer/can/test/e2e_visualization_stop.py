#!/usr/bin/env python3
"""`visualization` stops cleanly on SIGTERM: exit status 0, kTerminating in its log, STOPPING=1 on the service
manager's notification socket, and every CAN2SWC sample sent before the signal reached the channel.

usage: e2e_visualization_stop.py <visualization> <sender tool>
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "viz_dump"))
import viz_frames  # noqa: E402

SAFETY_LIMIT_S = 30  # against a hang; the goal (3 s) is measured and printed, not asserted


def wait_for(condition, limit_s):
    deadline = time.time() + limit_s
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def main():
    visualization, sender = sys.argv[1], sys.argv[2]
    env = dict(os.environ)
    env["ARA_COM_DOMAIN_ID"] = str(1 + (os.getpid() + 50) % 99)  # DDS ports of domains below 100 stay under the ephemeral range
    env["ARA_COM_DDS_TAG"] = "e2e-viz-stop-%d" % os.getpid()
    with tempfile.TemporaryDirectory() as tmp:
        sink = os.path.join(tmp, "frames.bin")
        notify_path = os.path.join(tmp, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        env["PLAT_VISUAL_SINK"] = "file:" + sink
        env["NOTIFY_SOCKET"] = notify_path
        viz = subprocess.Popen([visualization], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            record = {"VCU_Info_1_Signals": {"current_gear": 2}}
            sent = subprocess.run([sender, "CANService", "--event", "15226", "--instance", "3", "--json",
                                   json.dumps(record), "--count", "5", "--period-ms", "20", "--wait-ms", "20000"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            assert sent.returncode == 0, "the sender failed"

            def frames():
                return list(viz_frames.read_records(sink)) if os.path.exists(sink) else []
            assert wait_for(lambda: len(frames()) >= 5, 20), "only %d frames before the signal" % len(frames())
            signalled = time.time()
            viz.send_signal(signal.SIGTERM)
            out, _ = viz.communicate(timeout=SAFETY_LIMIT_S)
            took_ms = (time.time() - signalled) * 1000.0
        finally:
            if viz.poll() is None:
                viz.kill()
                viz.communicate()
        print("visualization: SIGTERM to exit %.1f ms" % took_ms)
        assert viz.returncode == 0, "exit status %s; output:\n%s" % (viz.returncode, out)
        assert "SIGTERM received, stopping" in out, out
        assert "kTerminating" in out, out
        notify.settimeout(5)
        messages = []
        while "STOPPING=1" not in messages:
            messages.extend(notify.recv(4096).decode().split("\n"))
        assert len(frames()) == 5, len(frames())
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
