#!/usr/bin/env python3
"""`visualization` never waits on its sink. One case per run:

  unix-unread       a `unix:` socket whose reader never reads;
  pipe-unread       a `file:` FIFO whose reader never reads;
  pipe-reader-gone  a `file:` FIFO whose reader reads one frame and closes it (the next write meets no reader:
                    SIGPIPE, by default, would end the program);
  pipe-readers      a `file:` FIFO whose readers come and go, each reading part of what it holds (often ending
                    inside a record): each reader's bytes start at a record, and the frames published are exactly
                    the records the readers read whole (the rest each left unread is counted dropped);
  unknown           a PLAT_VISUAL_SINK of no accepted form: a start-up error.

For the first three, the frames the sink cannot take are dropped and counted (one line for the episode, the counts
in the program's last line), samples keep being handled, and SIGTERM ends it with exit status 0 within
STOP_LIMIT_S: a handler blocked on the sink would hold the subscription's end for as long as the reader stalls.

usage: e2e_visualization_sinks.py <case> <visualization> <sender tool>
"""
import fcntl
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

STOP_LIMIT_S = 3  # SIGTERM to exit: what the program promises
SAFETY_LIMIT_S = 60  # against a hang, for the steps that wait on the middleware
SAMPLES = 40
FRAME_SIZE = 10145
RECORD_SIZE = 8 + len("can_data") + FRAME_SIZE
AGAIN = "Resource temporarily unavailable"
DROP_LINE = "cannot take frames (%s): dropping and counting them until it can"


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

    def snapshot(self):
        with self._lock:
            return list(self._lines)

    def all(self):
        self._thread.join(timeout=SAFETY_LIMIT_S)
        with self._lock:
            return list(self._lines)


class UnreadSocket:
    """A bound Unix datagram socket, read only at the end."""
    reason = AGAIN

    def __init__(self, tmp):
        self.path = os.path.join(tmp, "sink")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.setting = "unix:" + self.path

    def during(self):
        pass

    def frames_kept(self):
        self.sock.setblocking(False)
        queued = 0
        try:
            while len(self.sock.recv(2 * FRAME_SIZE)) == FRAME_SIZE:
                queued += 1
        except BlockingIOError:
            pass
        return queued


class Fifo:
    """A FIFO opened for reading before the program starts."""

    def __init__(self, tmp):
        self.path = os.path.join(tmp, "sink.fifo")
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.setting = "file:" + self.path

    def read_all(self):
        data = b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk


class UnreadFifo(Fifo):
    reason = AGAIN

    def during(self):
        pass

    def frames_kept(self):
        data = self.read_all()
        assert len(data) % RECORD_SIZE == 0, "%d bytes in the pipe: not whole records of %d" % (len(data), RECORD_SIZE)
        return len(data) // RECORD_SIZE


class FifoReaderGone(Fifo):
    """Reads the first frame, then closes the pipe while samples keep coming."""
    reason = "Broken pipe"

    def during(self):
        data = b""
        deadline = time.time() + SAFETY_LIMIT_S
        while len(data) < RECORD_SIZE and time.time() < deadline:
            select.select([self.fd], [], [], 1.0)
            data += self.read_all()
        assert len(data) >= RECORD_SIZE, "no frame reached the pipe"
        self.read = len(data) // RECORD_SIZE
        os.close(self.fd)

    def frames_kept(self):
        return None  # what was in the pipe when it closed went with it


def isolated_environment(offset):
    env = dict(os.environ)
    # DDS ports of domains below 100 stay under the ephemeral range.
    env["ARA_COM_DOMAIN_ID"] = str(1 + (os.getpid() + offset) % 99)
    env["ARA_COM_DDS_TAG"] = "e2e-viz-sinks-%d" % os.getpid()
    return env


def run_unknown(visualization):
    env = isolated_environment(25)
    env["PLAT_VISUAL_SINK"] = "tcp:1234"
    result = subprocess.run([visualization], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=SAFETY_LIMIT_S)
    assert result.returncode == 1, "exit status %s; output:\n%s" % (result.returncode, result.stdout)
    assert ('PLAT_VISUAL_SINK "tcp:1234" is not a sink: use file:<path> (a file or pipe) or unix:<path> (a Unix '
            'datagram socket), or leave it empty or unset to count and drop the frames') in result.stdout, result.stdout
    assert "Published" not in result.stdout, result.stdout


def run_stalled(visualization, sender, sink_type):
    env = isolated_environment(25)
    with tempfile.TemporaryDirectory() as tmp:
        sink = sink_type(tmp)
        env["PLAT_VISUAL_SINK"] = sink.setting
        viz = subprocess.Popen([visualization], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = Lines(viz.stdout)
        took_s = None
        try:
            record = {"VCU_Info_1_Signals": {"current_gear": 2}}
            sending = subprocess.Popen([sender, "CANService", "--event", "15226", "--instance", "3", "--json",
                                        json.dumps(record), "--count", str(SAMPLES), "--period-ms", "20", "--wait-ms",
                                        "20000"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sink.during()
            assert sending.wait(timeout=120) == 0, "the sender failed"
            # A handler blocked on the sink would stop at the frames the sink holds: no drop line, no more size lines.
            drop_line = DROP_LINE % sink.reason
            dropping = output.wait_for(lambda lines: any(drop_line in line for line in lines), SAFETY_LIMIT_S)
            signalled = time.time()
            viz.send_signal(signal.SIGTERM)
            try:
                viz.wait(timeout=STOP_LIMIT_S)
                took_s = time.time() - signalled
            except subprocess.TimeoutExpired:
                pass
        finally:
            if viz.poll() is None:
                viz.kill()
                viz.wait()
        lines = output.all()
        out = "".join(lines)
        assert took_s is not None, "SIGTERM did not end it within %d s; output:\n%s" % (STOP_LIMIT_S, out)
        print("visualization: SIGTERM to exit %.1f ms" % (took_s * 1000.0))
        assert dropping, "no frame was dropped; output:\n" + out
        assert viz.returncode == 0, "exit status %s; output:\n%s" % (viz.returncode, out)
        assert "SIGTERM received, stopping" in out, out
        match = re.search(r"Published ([0-9]+) frames, ([0-9]+) dropped @ can_data$", lines[-1].rstrip("\n"))
        assert match, "last line: %r\n%s" % (lines[-1], out)
        published, dropped = int(match.group(1)), int(match.group(2))
        handled = out.count("1344  -  1344\n")
        print("visualization: %d samples handled, %d frames published, %d dropped" % (handled, published, dropped))
        assert dropped > 0, out
        assert published + dropped == handled, out
        assert sum(drop_line in line for line in lines) == 1, "one line per episode:\n" + out
        kept = sink.frames_kept()
        if kept is not None:
            assert kept == published, "%d frames kept by the sink, %d published" % (kept, published)
        else:
            assert published >= sink.read, "%d frames read, %d published" % (sink.read, published)


def holds_for_writing(pid, path):
    """True while process `pid` has `path` open for writing."""
    wanted = os.stat(path)
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            status = os.stat(os.path.join(fd_dir, name))
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
        except OSError:
            continue
        if (status.st_dev, status.st_ino) == (wanted.st_dev, wanted.st_ino) and flags & os.O_ACCMODE == os.O_WRONLY:
            return True
    return False


def run_pipe_readers(visualization, sender):
    env = isolated_environment(25)
    random_choice = __import__("random").Random(58)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sink.fifo")
        os.mkfifo(path)
        env["PLAT_VISUAL_SINK"] = "file:" + path
        viz = subprocess.Popen([visualization], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = Lines(viz.stdout)
        whole = 0
        try:
            for session in range(8):
                reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                before = "".join(output.snapshot()).count("1344  -  1344\n")
                record = {"VCU_Info_1_Signals": {"current_gear": session + 1}}
                sent = subprocess.run([sender, "CANService", "--event", "15226", "--instance", "3", "--json",
                                       json.dumps(record), "--count", "3", "--period-ms", "20", "--wait-ms", "20000"],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
                assert sent.returncode == 0, "the sender failed"
                assert output.wait_for(lambda lines: "".join(lines).count("1344  -  1344\n") >= before + 3,
                                       SAFETY_LIMIT_S), "samples not handled"
                # The three records in the pipe (it holds six), then part of them read.
                deadline = time.time() + SAFETY_LIMIT_S
                while time.time() < deadline and \
                        struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0] < 3 * RECORD_SIZE:
                    time.sleep(0.01)
                want = random_choice.randrange(0, 3 * RECORD_SIZE + 1)
                data = b""
                while len(data) < want:
                    data += os.read(reader, want - len(data))
                os.close(reader)
                for at in range(0, len(data) - RECORD_SIZE + 1, RECORD_SIZE):
                    assert data[at:at + 12] == struct.pack("<I", 8) + b"can_data", \
                        "session %d: no record at byte %d" % (session, at)
                    assert struct.unpack_from("<I", data, at + 12)[0] == FRAME_SIZE
                whole += len(data) // RECORD_SIZE
                deadline = time.time() + SAFETY_LIMIT_S
                while holds_for_writing(viz.pid, path):
                    assert time.time() < deadline, "session %d: the program kept the pipe its reader left" % session
                    time.sleep(0.01)
            viz.send_signal(signal.SIGTERM)
            viz.wait(timeout=SAFETY_LIMIT_S)
        finally:
            if viz.poll() is None:
                viz.kill()
                viz.wait()
        lines = output.all()
        out = "".join(lines)
        assert viz.returncode == 0, "exit status %s; output:\n%s" % (viz.returncode, out)
        match = re.search(r"Published ([0-9]+) frames, ([0-9]+) dropped @ can_data$", lines[-1].rstrip("\n"))
        assert match, "last line: %r\n%s" % (lines[-1], out)
        published, dropped = int(match.group(1)), int(match.group(2))
        print("visualization: %d records read whole by 8 readers, %d frames published, %d dropped"
              % (whole, published, dropped))
        assert published == whole, out
        assert published + dropped == out.count("1344  -  1344\n") == 24, out


def main():
    case = sys.argv[1]
    if case == "unknown":
        run_unknown(sys.argv[2])
    elif case == "pipe-readers":
        run_pipe_readers(sys.argv[2], sys.argv[3])
    else:
        sinks = {"unix-unread": UnreadSocket, "pipe-unread": UnreadFifo, "pipe-reader-gone": FifoReaderGone}
        run_stalled(sys.argv[2], sys.argv[3], sinks[case])
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
