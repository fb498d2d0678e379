#!/usr/bin/env python3
"""`visualization` with a `file:` sink on a disk that misbehaves. One case per run:

  full        a small tmpfs that fills, then gets room again;
  size-limit  a file-size limit (ulimit -f) below a few records;
  dir-later   the sink's directory made only after the start;
  frozen      a file system frozen while samples come (fsfreeze), thawed only after the program's end.

In every case the file holds whole records only (tools/viz_dump reads them all), the records in the file are the
frames counted published, published + dropped = samples handled, the last line comes within its bound after SIGTERM
and the exit status is 0. The file systems are the test's own: a mount namespace of its own (unshare -m, private
propagation) holds them, so nothing the machine uses is filled or frozen. Where the machine does not allow the
namespace or the loop device, the case is skipped (exit status 77).

usage: e2e_visualization_file_sink.py <case> <visualization> <sender tool>
"""
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_visualization_sinks import Lines, isolated_environment, RECORD_SIZE, SAFETY_LIMIT_S  # noqa: E402

SKIP = 77
STOP_LIMIT_S = 5  # SIGTERM to the last line: the sink's bound at the stop (2 s) and the rest of the stop
VIZ_DUMP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "viz_dump",
                        "viz_dump.py")
DROP_LINE = "cannot take frames (%s): dropping and counting them until it can"
AGAIN_LINE = "takes frames again"
SIZE_LINE = "1344  -  1344\n"


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


class Program:
    """visualization with its sink at `path`, and the samples sent to it."""

    def __init__(self, visualization, sender, path, preexec=None, asan_options=None):
        self.sender = sender
        self.env = isolated_environment(47)
        if asan_options:
            self.env["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), asan_options) if o)
        self.env["PLAT_VISUAL_SINK"] = "file:" + path
        self.path = path
        self.proc = subprocess.Popen([visualization], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, preexec_fn=preexec)
        self.output = Lines(self.proc.stdout)
        self.gear = 0

    def send(self, count, period_ms):
        """Sends `count` samples and waits until the program has handled all it was sent so far."""
        before = self.handled()
        self.gear += 1
        record = {"VCU_Info_1_Signals": {"current_gear": self.gear}}
        sent = run([self.sender, "CANService", "--event", "15226", "--instance", "3", "--json", json.dumps(record),
                    "--count", str(count), "--period-ms", str(period_ms), "--wait-ms", "20000"], env=self.env,
                   timeout=120)
        assert sent.returncode == 0, "the sender failed:\n" + sent.stdout
        assert self.wait_for(lambda out: out.count(SIZE_LINE) >= before + count), "samples not handled"

    def handled(self):
        return "".join(self.output.snapshot()).count(SIZE_LINE)

    def wait_for(self, condition, limit_s=SAFETY_LIMIT_S):
        return self.output.wait_for(lambda lines: condition("".join(lines)), limit_s)

    def stop(self):
        """SIGTERM; returns the seconds until the last line (None when it did not come in time)."""
        signalled = time.time()
        self.proc.send_signal(signal.SIGTERM)
        if not self.wait_for(lambda out: re.search(r"Published [0-9]+ frames, [0-9]+ dropped @ can_data", out),
                             STOP_LIMIT_S):
            return None
        return time.time() - signalled

    def main_thread_ended(self):
        """True once the main thread has ended (the process is a zombie but for threads the kernel still holds)."""
        try:
            with open("/proc/%d/stat" % self.proc.pid) as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except OSError:
            return True

    def finish(self):
        """Waits for the exit; returns (exit status, output lines)."""
        try:
            self.proc.wait(timeout=SAFETY_LIMIT_S)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode, self.output.all()


def check(program, took_s, expect_lines):
    status, lines = program.finish()
    out = "".join(lines)
    assert took_s is not None, "no last line within %d s of SIGTERM:\n%s" % (STOP_LIMIT_S, out)
    print("visualization: SIGTERM to the last line %.1f ms" % (took_s * 1000.0))
    assert status == 0, "exit status %s:\n%s" % (status, out)
    match = re.search(r"Published ([0-9]+) frames, ([0-9]+) dropped @ can_data$", lines[-1].rstrip("\n"))
    assert match, "last line: %r\n%s" % (lines[-1], out)
    published, dropped = int(match.group(1)), int(match.group(2))
    handled = out.count(SIZE_LINE)
    size = os.path.getsize(program.path) if os.path.exists(program.path) else 0
    print("visualization: %d samples handled, %d frames published, %d dropped, %d bytes in the file" %
          (handled, published, dropped, size))
    assert published + dropped == handled, out
    assert size == published * RECORD_SIZE, "%d bytes in the file: not the %d records published" % (size, published)
    if published > 0:
        dump = run([sys.executable, VIZ_DUMP, program.path], timeout=SAFETY_LIMIT_S)
        assert dump.returncode == 0, dump.stdout
        frames = dump.stdout.splitlines()
        assert len(frames) == published and all(" type=can/SignalsToSWCs_Type: " in f for f in frames), dump.stdout
    for line in expect_lines:
        assert line in out, "no line %r:\n%s" % (line, out)
    return published, dropped


def case_full(visualization, sender, tmp):
    mount = os.path.join(tmp, "small")
    os.mkdir(mount)
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", mount])
    filler = os.path.join(mount, "filler")
    with open(filler, "wb") as f:
        f.write(b"\0" * (128 * 1024 - 11 * 4096))  # room for 4 records and part of a 5th
    path = os.path.join(mount, "frames")
    program = Program(visualization, sender, path)
    program.send(10, 20)
    full = DROP_LINE % "No space left on device"
    assert program.wait_for(lambda out: full in out), "no drop line"
    os.unlink(filler)
    program.send(3, 300)  # the sink is tried again at its pace: the later ones of these meet the room
    assert program.wait_for(lambda out: AGAIN_LINE in out), "the sink did not take frames again"
    published, _ = check(program, program.stop(), [full, AGAIN_LINE])
    assert published > 4, "no frame after the room came back"


def case_size_limit(visualization, sender, tmp):
    path = os.path.join(tmp, "frames")
    limit = 3 * RECORD_SIZE + 5000  # the 4th record is cut short by the limit

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    program = Program(visualization, sender, path, preexec=limited)
    program.send(6, 20)
    published, dropped = check(program, program.stop(), [DROP_LINE % "File too large"])
    assert published == 3 and dropped == 3, "%d published, %d dropped" % (published, dropped)


def case_dir_later(visualization, sender, tmp):
    path = os.path.join(tmp, "later", "frames")
    program = Program(visualization, sender, path)
    retry = "cannot open %s: No such file or directory; frames are dropped and counted, and it is tried again" % path
    assert program.wait_for(lambda out: retry in out), "no start-up line"
    program.send(3, 20)
    os.mkdir(os.path.dirname(path))
    program.send(3, 300)
    assert program.wait_for(lambda out: AGAIN_LINE in out), "the sink did not take frames again"
    published, dropped = check(program, program.stop(), [AGAIN_LINE])
    assert published > 0 and dropped >= 3, "%d published, %d dropped" % (published, dropped)


def case_frozen(visualization, sender, tmp):
    image = os.path.join(tmp, "disk.img")
    mount = os.path.join(tmp, "disk")
    os.mkdir(mount)
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    if run(["mkfs.ext4", "-q", image]).returncode != 0 or \
            run(["mount", "-o", "loop", image, mount]).returncode != 0:
        print("no loop-mounted file system here: skipped")
        sys.exit(SKIP)
    path = os.path.join(mount, "frames")
    # The leak check at the exit stops every thread and so waits for the frozen write: the program's end would come
    # only with the thaw, racing the write it abandoned, instead of before it.
    program = Program(visualization, sender, path, asan_options="detect_leaks=0")
    program.send(3, 20)
    assert program.wait_for(lambda out: out.count(SIZE_LINE) >= 3)
    subprocess.check_call(["fsfreeze", "-f", mount])
    try:
        program.send(30, 20)
        took_s = program.stop()
        # The disk thaws after the program's end (only the write it abandoned is left, held by the kernel): the
        # record of that write, counted dropped, must not reach the file then.
        deadline = time.time() + SAFETY_LIMIT_S
        while took_s is not None and not program.main_thread_ended() and time.time() < deadline:
            time.sleep(0.01)
    finally:
        subprocess.check_call(["fsfreeze", "-u", mount])
    published, dropped = check(program, took_s, ["within 2000 ms at the stop: dropped and counted"])
    assert dropped > 0, "nothing counted for the frozen disk"


CASES = {"full": case_full, "size-limit": case_size_limit, "dir-later": case_dir_later, "frozen": case_frozen}
NEEDS_NAMESPACE = ("full", "frozen")


def main():
    case, visualization, sender = sys.argv[1], sys.argv[2], sys.argv[3]
    if case in NEEDS_NAMESPACE and os.environ.get("E2E_VIZ_OWN_MOUNTS") != "1":
        if shutil.which("unshare") is None or run(["unshare", "-m", "--propagation", "private", "true"]).returncode:
            print("no mount namespace of our own here: skipped")
            return SKIP
        env = dict(os.environ, E2E_VIZ_OWN_MOUNTS="1")
        return subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            CASES[case](visualization, sender, tmp)
        finally:
            for mounted in ("small", "disk"):
                if os.path.ismount(os.path.join(tmp, mounted)):
                    subprocess.call(["umount", "-l", os.path.join(tmp, mounted)])
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
