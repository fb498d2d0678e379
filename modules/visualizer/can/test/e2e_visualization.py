#!/usr/bin/env python3
"""End to end: CAN2SWC samples on CANService go through `visualization` to the visualization channel.

usage: e2e_visualization.py <visualization> <sender tool>
A separate process (the middleware's sender tool) offers CANService instances "3" and "4"; only instance "3"
may reach the channel.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "viz_dump"))
import viz_frames  # noqa: E402

RECORD = {
    "VCU_Info_1_Signals": {"current_angle": -12.5, "current_gear": 3, "timestamp_s": 1700000000, "timestamp_ns": 42},
    "INS_SOL_RESULT_COMMON_Signals": {"INS_gpsWeek": 2200, "INS_gpsSow": 300},
    "Message_HS_CAN_101_Signals": {"pas_fr_sns_err_flag": 1, "crc8": 0xA5},
}


def send(sender, env, instance, record, count, wait_ms=10000, **popen):
    return subprocess.Popen([sender, "CANService", "--event", "15226", "--instance", instance, "--json",
                             json.dumps(record), "--count", str(count), "--period-ms", "50", "--wait-ms", str(wait_ms)],
                            env=env, **popen)


def main():
    visualization, sender = sys.argv[1], sys.argv[2]
    env = dict(os.environ)
    env["ARA_COM_DOMAIN_ID"] = str(1 + os.getpid() % 99)  # DDS ports of domains below 100 stay under the ephemeral range
    env["ARA_COM_DDS_TAG"] = "e2e-viz-%d" % os.getpid()
    with tempfile.TemporaryDirectory() as tmp:
        sink = os.path.join(tmp, "frames.bin")
        env["PLAT_VISUAL_SINK"] = "file:" + sink
        viz = subprocess.Popen([visualization], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        frames = []
        try:
            # Nobody subscribes to instance 4: its sender gives up after its wait.
            other = send(sender, env, "4", {"VCU_Info_1_Signals": {"current_angle": 99.0}}, 5, wait_ms=2000,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wanted = send(sender, env, "3", RECORD, 3)
            assert wanted.wait(timeout=60) == 0, "the sender of instance 3 failed"
            other.wait(timeout=60)
            deadline = time.time() + 10
            while time.time() < deadline:
                frames = list(viz_frames.read_records(sink)) if os.path.exists(sink) else []
                if len(frames) >= 3:
                    break
                time.sleep(0.1)
            time.sleep(0.3)  # nothing more may follow
            frames = list(viz_frames.read_records(sink)) if os.path.exists(sink) else []
        finally:
            viz.terminate()
            out, _ = viz.communicate(timeout=10)
        assert len(frames) == 3, "expected 3 frames, got %d; output:\n%s" % (len(frames), out)
        assert out.count("1344  -  1344\n") == 3, out
        # The start-up line names main's own source location.
        assert "main.cpp:38 main: Let's produce some em data..." in out, out
        for topic, frame in frames:
            assert topic == "can_data"
            assert len(frame) == 10145, len(frame)
            md5, datatype, values = viz_frames.decode_frame(frame)
            assert md5 == "5e6b1b706c081409e64182f774caed93" and datatype == "can/SignalsToSWCs_Type"
            for group, members in values.items():
                for member, value in members.items():
                    expected = RECORD.get(group, {}).get(member, 0)
                    assert value == expected, "%s.%s: %r != %r" % (group, member, value, expected)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
