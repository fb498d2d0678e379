#!/usr/bin/env python3
"""End to end over three processes: CAN datagrams on a loopback multicast group -> `tarnis` -> CAN2SWC on
CANService "3" -> `visualization` -> frames in the visualization channel's file sink.

usage: e2e_can_bus_to_visualization.py <tarnis> <visualization> [<can_sender>]
Without can_sender the datagrams are built here from the wire format alone; with it the CAN sender tool puts its
simulated drive on the bus. The frames are decoded from their own type header.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "viz_dump"))
import viz_frames  # noqa: E402

# (CAN id, data, timestamp_s, timestamp_ns) and what the decoded group must then hold.
RECORDS = [
    (0x411, bytes([0x08, 0x98, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00]), 1700000001, 5),  # week 2200, second 300
    (0xB1, bytes([0xD5, 0x1B, 0, 0, 0, 0, 0, 0]), 1700000002, 6),  # current_angle raw 7125 -> 12.5 degrees
]
EXPECTED = {
    "INS_SOL_RESULT_COMMON_Signals": {"INS_gpsWeek": 2200, "INS_gpsSow": 300, "timestamp_s": 1700000001,
                                      "timestamp_ns": 5},
    "VCU_Info_1_Signals": {"current_angle": 12.5, "timestamp_s": 1700000002, "timestamp_ns": 6},
}


# What every datagram of the CAN sender tool's drive carries, whatever the cycle (tools/can_sender/drive_traffic.cpp).
DRIVE_EXPECTED = {
    "INS_SOL_RESULT_COMMON_Signals": {"INS_gpsWeek": 2200},
    "DEVSTATUS_Signals": {"DEVSTATUS_ap_temperatue": 41.5},
    "VCU_Info_1_Signals": {"motor_en_sts": 1, "vcu_mode": 1, "controller_online_sts": 1},
    "Message_HS_CAN_100_Signals": {"pas_mode": 1},
}


def datagram(sequence):
    payload = b"".join(struct.pack("<IBBHQQ8s", can_id, 0, 8, 0, ts_s, ts_ns, data)
                       for can_id, data, ts_s, ts_ns in RECORDS)
    body = struct.pack(">HH", sequence, len(payload)) + payload
    check = 0
    for b in body:
        check ^= b
    return body + bytes([check])


def is_command_datagram(data):
    """The gateway's 37-byte datagram: header, one CAN 0xA1 record, XOR of everything before it."""
    if len(data) != 37 or struct.unpack(">H", data[2:4])[0] != 32:
        return False
    check = 0
    for b in data[:-1]:
        check ^= b
    return check == data[-1] and struct.unpack("<I", data[4:8])[0] == 0xA1


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def matches(values, expected=EXPECTED):
    for group, members in expected.items():
        for member, want in members.items():
            got = values[group][member]
            if (abs(got - want) > 1e-9) if isinstance(want, float) else got != want:
                return False
    return True


def matches_drive(values):
    """The drive's constant signals, its paired parking distances and the sender's time stamps."""
    rear = values["Message_HS_CAN_100_Signals"]
    return (matches(values, DRIVE_EXPECTED) and rear["pas_rl_distance"] == rear["pas_rr_distance"]
            and rear["pas_rl_mid_distance"] == rear["pas_rl_distance"] + 10
            and values["INS_SOL_RESULT_COMMON_Signals"]["INS_gpsSow"] >= 302400
            and all(values[g]["timestamp_s"] > 1600000000 for g in DRIVE_EXPECTED))


def start_gateway(tarnis, env, group, peer):
    """tarnis on a free port of its own, listening; (process, port, its lines so far). A "free" port may be taken
    by another test's socket before tarnis binds it: then another one is tried (at most 5)."""
    for _ in range(5):
        port = free_udp_port()
        gateway = subprocess.Popen([tarnis, "127.0.0.1", str(port), group, "127.0.0.1", "0", peer[0], str(peer[1])],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        for line in gateway.stdout:
            lines.append(line)
            if line.startswith("start listening"):
                return gateway, port, "".join(lines)
        gateway.wait(timeout=10)
        if "Address already in use" not in "".join(lines):
            break
    raise AssertionError("tarnis did not start listening:\n%s" % "".join(lines))


def main():
    tarnis, visualization = sys.argv[1], sys.argv[2]
    can_sender = sys.argv[3] if len(sys.argv) > 3 else None
    accept = matches_drive if can_sender else matches
    env = dict(os.environ)
    env["ARA_COM_DOMAIN_ID"] = str(1 + (os.getpid() + 37) % 99)  # DDS ports of domains below 100 stay under the ephemeral range
    env["ARA_COM_DDS_TAG"] = "e2e-can-viz-%d" % os.getpid()
    group = "239.255.%d.%d" % ((os.getpid() >> 8) % 250 + 1, os.getpid() % 250 + 1)
    # The gateway's command datagrams go to a loopback socket of ours, never to the vehicle's address; on a
    # loopback address of this test's own, so that another test's traffic to a reused port never reaches it.
    peer_address = "127.0.%d.%d" % (1 + os.getpid() % 250, 2 + (os.getpid() >> 8) % 250)
    commands = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    commands.bind((peer_address, 0))
    commands.settimeout(0.05)
    with tempfile.TemporaryDirectory() as tmp:
        sink = os.path.join(tmp, "frames.bin")
        env["PLAT_VISUAL_SINK"] = "file:" + sink
        gateway, bus_port, gateway_start = start_gateway(tarnis, env, group, (peer_address,
                                                                           commands.getsockname()[1]))
        viz = subprocess.Popen([visualization], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        bus = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bus.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        bus.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
        found, frames, command_datagrams = None, [], 0
        sender = None
        try:
            deadline = time.time() + 30
            sequence = 0
            if can_sender:
                # At most 30 s of drive at its own 50 ms pace, on the loopback interface only.
                sender = subprocess.Popen([can_sender, "--group", group, "--port", str(bus_port), "--interface",
                                           "127.0.0.1", "--ttl", "0", "--count", "600", "--period-ms", "50"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while time.time() < deadline and found is None:
                if sender is None:
                    bus.sendto(datagram(sequence), (group, bus_port))
                    sequence += 1
                try:
                    # Another test may send to this ephemeral loopback port too: count the gateway's frames only.
                    if is_command_datagram(commands.recv(2048)):
                        command_datagrams += 1
                except socket.timeout:
                    pass
                frames = list(viz_frames.read_records(sink)) if os.path.exists(sink) else []
                for _, frame in frames:
                    _, _, values = viz_frames.decode_frame(frame)
                    if accept(values):
                        found = values
                        break
        finally:
            bus.close()
            if sender is not None:
                sender.terminate()
                sender.wait(timeout=10)
            for p in (viz, gateway):
                p.terminate()
            viz_out, _ = viz.communicate(timeout=10)
            gateway_out, _ = gateway.communicate(timeout=10)
            gateway_out = gateway_start + gateway_out
            commands.close()
        assert found is not None, "no frame with the sent values among %d frames\ntarnis:\n%s\nvisualization:\n%s" % (
            len(frames), gateway_out[-3000:], viz_out[-3000:])
        assert command_datagrams > 0, "tarnis sent no command datagram to the loopback peer"
        for topic, frame in frames:
            assert topic == "can_data" and len(frame) == 10145
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
