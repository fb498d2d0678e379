#!/usr/bin/env python3
"""`visualization` with a `file:` sink on a disk that misbehaves, or a file that is moved. One case per run:

  full             a small tmpfs that fills, then gets room again;
  size-limit       a file-size limit (ulimit -f) below a few records;
  dir-later        the sink's directory made only after the start;
  frozen           a file system frozen while samples come (fsfreeze), thawed only after the program's end;
  write-back       a loop-mounted file system whose backing store (a small tmpfs, as a thin-provisioned disk) runs
                   out under it, then gets room again: its syncs fail while its writes succeed;
  torn-tail        a file an earlier run left ending inside a record;
  rotate           the file moved away and SIGHUP (a log rotation), then removed (a cleanup), while samples come;
  output-limit     the program's own output appended to a file at its file-size limit (a unit's LimitFSIZE=);
  output-gone      the program's own output a pipe whose reader leaves after the start.

In every case the files hold whole records only (tools/viz_dump reads them all), the records in them are the
frames counted published (and those not known to be on the disk), published + dropped + lost + unconfirmed =
samples handled, the last line comes within its bound after SIGTERM and the exit status is 0, or 1 when a sync
failed. The file systems are the test's own: a mount namespace of its own (unshare -m, private propagation) holds
them, so nothing the machine uses is filled or frozen. Where the machine does not allow the namespace or the loop
device, the case is skipped (exit status 77).

usage: e2e_visualization_file_sink.py <case> <visualization> <sender tool>
"""
import json
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_visualization_sinks import Lines, isolated_environment, RECORD_SIZE, SAFETY_LIMIT_S  # noqa: E402

SKIP = 77
STOP_LIMIT_S = 6  # SIGTERM to the last line: the sink's bounds at the stop (2 s, 1 s for the write in flight and the
# last sync) and the rest of the stop
VIZ_DUMP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "viz_dump",
                        "viz_dump.py")
DROP_LINE = "cannot take frames (%s): dropping and counting them until it can"
AGAIN_LINE = "takes frames again"
SIZE_LINE = "1344  -  1344\n"


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


# Every program a case started: one a failed case left running is ended before the test does.
STARTED = []


class Program:
    """visualization with its sink at `path`, and the samples sent to it."""

    def __init__(self, visualization, sender, path, preexec=None, asan_options=None, output=None):
        """`output`: a file for the program's output, which is then not read (its lines are not seen)."""
        self.sender = sender
        self.env = isolated_environment(47)
        if asan_options:
            self.env["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), asan_options) if o)
        if path is None:
            self.env.pop("PLAT_VISUAL_SINK", None)
        else:
            self.env["PLAT_VISUAL_SINK"] = "file:" + path
        self.path = path
        self.proc = subprocess.Popen([visualization], env=self.env, stdout=output or subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, preexec_fn=preexec)
        STARTED.append(self.proc)
        self.output = Lines(self.proc.stdout) if output is None else None
        self.gear = 0

    def send(self, count, period_ms):
        """Sends `count` samples and waits until the program has handled all it was sent so far (when its output is
        read)."""
        before = self.handled() if self.output else 0
        self.gear += 1
        record = {"VCU_Info_1_Signals": {"current_gear": self.gear}}
        sent = run([self.sender, "CANService", "--event", "15226", "--instance", "3", "--json", json.dumps(record),
                    "--count", str(count), "--period-ms", str(period_ms), "--wait-ms", "20000"], env=self.env,
                   timeout=120)
        assert sent.returncode == 0, "the sender failed:\n" + sent.stdout
        if self.output:
            assert self.wait_for(lambda out: out.count(SIZE_LINE) >= before + count), \
                "samples not handled:\n" + "".join(self.output.snapshot())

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


LAST_LINE = re.compile(r"Published ([0-9]+) frames, ([0-9]+) dropped @ can_data(?:, ([0-9]+) lost when a sync failed)?"
                       r"(?:, ([0-9]+) not known to be on the disk)?(?:, ([0-9]+) bytes of a torn record cut)?"
                       r"(?: @ file:\S+)?$")


class Counts:
    """The counts of the program's last line."""

    def __init__(self, line, out):
        match = LAST_LINE.search(line.rstrip("\n"))
        assert match, "last line: %r\n%s" % (line, out)
        self.published, self.dropped = int(match.group(1)), int(match.group(2))
        self.lost, self.unconfirmed, self.cut = (int(match.group(i) or 0) for i in (3, 4, 5))


def records_in(path):
    """The records of a file sink, each checked a whole "can/SignalsToSWCs_Type" frame; 0 when there is no file."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return 0
    dump = run([sys.executable, VIZ_DUMP, path], timeout=SAFETY_LIMIT_S)
    assert dump.returncode == 0, dump.stdout
    frames = dump.stdout.splitlines()
    assert all(" type=can/SignalsToSWCs_Type: " in f for f in frames), dump.stdout
    return len(frames)


def check(program, took_s, expect_lines, status_wanted=0, files=None, removed=0, earlier=0):
    """The stop, the last line and the files (`files`: the sink's path by default; `removed`: the records of files
    removed meanwhile; `earlier`: the records an earlier run left)."""
    status, lines = program.finish()
    out = "".join(lines)
    assert took_s is not None, "no last line within %d s of SIGTERM:\n%s" % (STOP_LIMIT_S, out)
    print("visualization: SIGTERM to the last line %.1f ms" % (took_s * 1000.0))
    assert status == status_wanted, "exit status %s:\n%s" % (status, out)
    counts = Counts(lines[-1], out)
    handled = out.count(SIZE_LINE)
    held = sum(records_in(f) for f in (files or [program.path]))
    print("visualization: %d samples handled, %d frames published, %d dropped, %d lost, %d unconfirmed, %d records "
          "in the files" % (handled, counts.published, counts.dropped, counts.lost, counts.unconfirmed, held))
    assert counts.published + counts.dropped + counts.lost + counts.unconfirmed == handled, out
    assert held + removed == earlier + counts.published + counts.unconfirmed, \
        "%d records in the files: not the %d published and %d unconfirmed" % (held, counts.published,
                                                                              counts.unconfirmed)
    for line in expect_lines:
        assert line in out, "no line %r:\n%s" % (line, out)
    return counts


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
    counts = check(program, program.stop(), [full, AGAIN_LINE])
    assert counts.published > 4, "no frame after the room came back"


def case_size_limit(visualization, sender, tmp):
    path = os.path.join(tmp, "frames")
    limit = 3 * RECORD_SIZE + 5000  # the 4th record is cut short by the limit

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    program = Program(visualization, sender, path, preexec=limited)
    program.send(6, 20)
    counts = check(program, program.stop(), [DROP_LINE % "File too large"])
    assert counts.published == 3 and counts.dropped == 3, "%d published, %d dropped" % (counts.published,
                                                                                       counts.dropped)


def case_dir_later(visualization, sender, tmp):
    path = os.path.join(tmp, "later", "frames")
    program = Program(visualization, sender, path)
    retry = "cannot open %s: No such file or directory; frames are dropped and counted, and it is tried again" % path
    assert program.wait_for(lambda out: retry in out), "no start-up line"
    program.send(3, 20)
    os.mkdir(os.path.dirname(path))
    program.send(3, 300)
    assert program.wait_for(lambda out: AGAIN_LINE in out), "the sink did not take frames again"
    counts = check(program, program.stop(), [AGAIN_LINE])
    assert counts.published > 0 and counts.dropped >= 3, "%d published, %d dropped" % (counts.published,
                                                                                      counts.dropped)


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
    counts = check(program, took_s, ["within 2000 ms at the stop (1 of them in a write that did not return"])
    assert counts.dropped > 0, "nothing counted for the frozen disk"


def wait_until(condition, limit_s=SAFETY_LIMIT_S):
    deadline = time.time() + limit_s
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    return True


def holds_records(path, count):
    return lambda: os.path.exists(path) and os.path.getsize(path) == count * RECORD_SIZE


def case_write_back(visualization, sender, tmp):
    back = os.path.join(tmp, "back")
    disk = os.path.join(tmp, "disk")
    os.mkdir(back)
    os.mkdir(disk)
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", back])
    image = os.path.join(back, "disk.img")
    with open(image, "wb") as f:
        f.truncate(64 << 20)  # sparse: the file system believes in room its backing store does not have
    if run(["mkfs.ext2", "-q", image]).returncode != 0 or run(["mount", "-o", "loop", image, disk]).returncode != 0:
        print("no loop-mounted file system here: skipped")
        sys.exit(SKIP)
    filler = os.path.join(back, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass  # the backing store is full
    os.close(fd)
    path = os.path.join(disk, "frames")
    program = Program(visualization, sender, path)
    program.send(20, 20)
    failed = "syncing %s to the disk failed (No space left on device)" % path
    assert program.wait_for(lambda out: failed in out), "no failed sync"
    os.unlink(filler)  # the store has room again: the next syncs hold
    program.send(10, 20)
    counts = check(program, program.stop(), [failed], status_wanted=1)
    assert counts.lost > 0 and counts.published > 0, "%d lost, %d published" % (counts.lost, counts.published)
    # What is on the disk, read afresh: the records counted published, whole.
    subprocess.check_call(["umount", disk])
    subprocess.check_call(["mount", "-o", "loop", image, disk])
    assert records_in(path) == counts.published, "%d records on the disk, %d published" % (records_in(path),
                                                                                          counts.published)


def case_torn_tail(visualization, sender, tmp):
    path = os.path.join(tmp, "frames")
    earlier = Program(visualization, sender, path)
    earlier.send(2, 20)
    check(earlier, earlier.stop(), [])
    with open(path, "rb") as f:
        first = f.read(RECORD_SIZE)
    with open(path, "ab") as f:
        f.write(first[:5000])  # what a run killed inside a write leaves
    program = Program(visualization, sender, path)
    torn = "%s ended inside a record: its last 5000 bytes (a torn record) were cut away" % path
    assert program.wait_for(lambda out: torn in out), "no line for the torn record"
    program.send(3, 20)
    counts = check(program, program.stop(), [torn, ", 5000 bytes of a torn record cut @ file:" + path], earlier=2)
    assert counts.published == 3 and counts.cut == 5000


def case_rotate(visualization, sender, tmp):
    path = os.path.join(tmp, "frames")
    rotated = path + ".1"
    program = Program(visualization, sender, path)
    program.send(3, 20)
    assert wait_until(holds_records(path, 3)), "three records not in the file"
    os.rename(path, rotated)
    program.proc.send_signal(signal.SIGHUP)
    reopened = "%s opened again on request" % path
    assert program.wait_for(lambda out: reopened in out), "SIGHUP did not reopen the sink"
    program.send(3, 20)
    assert wait_until(holds_records(path, 3)), "three records not in the new file"
    os.unlink(path)
    program.send(3, 20)
    assert wait_until(holds_records(path, 3)), "three records not in the file made again"
    counts = check(program, program.stop(), [reopened, "%s was moved or removed: frames go to a new file" % path],
                   files=[rotated, path], removed=3)
    assert counts.published == 9 and counts.dropped == 0, "%d published, %d dropped" % (counts.published,
                                                                                       counts.dropped)
    assert records_in(rotated) == 3


def case_output_limit(visualization, sender, tmp):
    output_path = os.path.join(tmp, "output")
    limit = 1500  # the start-up lines and a few dozen size lines

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    with open(output_path, "a") as output:
        program = Program(visualization, sender, None, preexec=limited, output=output)
        program.send(100, 5)
        assert wait_until(lambda: os.path.getsize(output_path) == limit), \
            "the output did not reach its limit: %d bytes" % os.path.getsize(output_path)
        program.send(20, 5)  # the console's writes past the limit are refused, and counted
        assert program.proc.poll() is None, "ended by the file-size limit: status %s" % program.proc.returncode
        program.proc.send_signal(signal.SIGTERM)
        try:
            status = program.proc.wait(timeout=SAFETY_LIMIT_S)
        finally:
            if program.proc.poll() is None:
                program.proc.kill()
                program.proc.wait()
    assert status == 0, "exit status %s" % status
    assert os.path.getsize(output_path) == limit


def case_output_gone(visualization, sender, tmp):
    path = os.path.join(tmp, "frames")
    read_end, write_end = os.pipe()
    with os.fdopen(write_end, "w") as output:
        program = Program(visualization, sender, path, output=output)
    try:
        # The start-up line comes, then the output's reader leaves (a log collector that goes away).
        seen = b""
        deadline = time.time() + SAFETY_LIMIT_S
        while b"Let's produce some em data..." not in seen and time.time() < deadline:
            if select.select([read_end], [], [], 1.0)[0]:
                seen += os.read(read_end, 65536)
    finally:
        os.close(read_end)
    assert b"Let's produce some em data..." in seen, "no start-up line:\n%s" % seen.decode(errors="replace")
    program.send(10, 5)  # each sample's size line is refused now
    assert wait_until(holds_records(path, 10)), "the ten records not in the file"
    assert program.proc.poll() is None, "ended by its output's reader leaving: status %s" % program.proc.returncode
    program.proc.send_signal(signal.SIGTERM)
    try:
        status = program.proc.wait(timeout=SAFETY_LIMIT_S)
    finally:
        if program.proc.poll() is None:
            program.proc.kill()
            program.proc.wait()
    assert status == 0, "exit status %s" % status
    assert records_in(path) == 10


CASES = {"full": case_full, "size-limit": case_size_limit, "dir-later": case_dir_later, "frozen": case_frozen,
         "write-back": case_write_back, "torn-tail": case_torn_tail, "rotate": case_rotate,
         "output-limit": case_output_limit, "output-gone": case_output_gone}
NEEDS_NAMESPACE = ("full", "frozen", "write-back")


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
            for proc in STARTED:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            for mounted in ("small", "disk", "back"):
                if os.path.ismount(os.path.join(tmp, mounted)):
                    subprocess.call(["umount", "-l", os.path.join(tmp, mounted)])
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
