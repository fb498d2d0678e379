#!/usr/bin/env python3
"""Every command block of README.md runs as pasted from the repo root.

usage: readme_recipes_test.py <README.md> <repo root> <build directory>

The blocks are taken from the file itself: each indented (four spaces or more) or fenced block of a paragraph of its
own. They run one after another, each in a `bash -e` of its own started in the repo root, after the `export` lines
of the blocks before it (a reader pastes them into one shell). The README's build tree, build-release/, is this test's
build directory. A block fails when a command of it fails, when it has not ended after BLOCK_LIMIT_S, or when a
program it started in the background is still running RUNNING_LIMIT_S after it ended (the README stops what does not
stop by itself); the test stops whatever is left.

Everything runs in a network namespace of the test's own (only its loopback interface, up) and a mount namespace
whose /tmp is a private one, with the source and build trees (and the working directory) bound back in where they
lie under /tmp: the recipes' files and sockets meet neither the machine's nor another run's. The Korva server's
receive-buffer limit is a file of the test's (KORVA_RMEM_MAX_PATH); real-time priorities stay off.
"""
import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BLOCK_LIMIT_S = 240
RUNNING_LIMIT_S = 30
README_BUILD_TREE = "build-release"

# Re-run inside the namespaces: a private /tmp with the kept paths bound back in (through the old /tmp, open on
# descriptor 3 until they are bound), loopback up.
SANDBOX = r"""
ip link set lo up || exit 125
exec 3</tmp && mount -t tmpfs tmpfs /tmp || exit 125
while [ "$1" != -- ]; do
  case "$1" in
    /tmp/*) mkdir -p "$1" && mount --no-canonicalize --bind "/proc/self/fd/3/${1#/tmp/}" "$1" || exit 125 ;;
  esac
  shift
done
shift
exec 3<&-
exec "$@"
"""


def command_blocks(text):
    """The command blocks of a Markdown text, in order, each as its lines without the indentation."""
    blocks = []
    lines = text.split("\n")
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("```"):
            fence = line[:len(line) - len(line.lstrip())]
            body = []
            i += 1
            while i < len(lines) and not lines[i].lstrip().startswith("```"):
                body.append(lines[i][len(fence):] if lines[i].startswith(fence) else lines[i].lstrip())
                i += 1
            blocks.append(body)
            i += 1
            previous_blank = False
            continue
        indent = len(line) - len(line.lstrip(" "))
        if previous_blank and line.strip() and indent >= 4:
            body = []
            while i < len(lines) and (not lines[i].strip() or
                                      len(lines[i]) - len(lines[i].lstrip(" ")) >= indent):
                body.append(lines[i][indent:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            blocks.append(body)
            previous_blank = True
            continue
        previous_blank = not line.strip()
        i += 1
    return blocks


def mapped(block, build):
    """The block with the README's build tree replaced by this test's."""
    return re.sub(r"(\$PWD/|\$\{PWD\}/)?\b" + re.escape(README_BUILD_TREE) + r"(?=/)", build, block)


def kept_paths(*paths):
    kept = []
    for path in paths + (os.getcwd(), os.path.dirname(os.path.realpath(sys.executable))):
        real = os.path.realpath(path)
        if not os.path.isdir(real):
            real = os.path.dirname(real)
        if real.startswith("/tmp/") and real not in kept:
            kept.append(real)
    return kept


def set_child_subreaper():
    """Orphans of a block (its background programs, once its shell ended) come to this process: it reaps them."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def group_alive(pgid):
    reap()
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def stop_group(pgid):
    for sig, wait_s in ((signal.SIGTERM, 15), (signal.SIGKILL, 15)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.time() + wait_s
        while time.time() < deadline and group_alive(pgid):
            time.sleep(0.05)
        if not group_alive(pgid):
            return


def run_block(number, text, prelude, root, env, log_dir):
    """Runs one block; an empty list when it passed, else the reasons."""
    script = "set -e\ncd %s\n%s\n%s\n" % (shlex_quote(root), "\n".join(prelude), text)
    log_path = os.path.join(log_dir, "block_%02d.log" % number)
    failures = []
    started = time.time()
    with open(log_path, "w") as log:
        shell = subprocess.Popen(["bash", "-c", script], cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = shell.wait(timeout=BLOCK_LIMIT_S)
            if status != 0:
                failures.append("exit status %d" % status)
            deadline = time.time() + RUNNING_LIMIT_S
        except subprocess.TimeoutExpired:
            failures.append("not ended after %d s" % BLOCK_LIMIT_S)
            deadline = time.time()
        took_s = time.time() - started
        while group_alive(shell.pid) and time.time() < deadline:
            time.sleep(0.1)
        if group_alive(shell.pid):
            left = subprocess.run(["ps", "-o", "pid=,args=", "-s", str(shell.pid)], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True).stdout.strip()
            if not failures:
                failures.append("still running %d s after the block ended:\n%s" % (RUNNING_LIMIT_S, left))
            stop_group(shell.pid)
        shell.wait()
    with open(log_path) as log:
        output = log.read()
    print("block %d: %.1f s%s" % (number, took_s, "" if not failures else ", FAILED"))
    if failures:
        tail = "\n".join(output.splitlines()[-60:])
        failures.append("the block:\n%s\nits output (last lines):\n%s" % (text, tail))
    return failures


def shlex_quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


def inside(readme, root, build):
    set_child_subreaper()
    with open(readme) as f:
        blocks = command_blocks(f.read())
    assert blocks, "no command block in " + readme
    path_lines = [line for block in blocks for line in block
                  if line.startswith("export PATH=") and README_BUILD_TREE + "/bin" in line]
    assert path_lines, "README.md gives no `export PATH=...%s/bin...` line" % README_BUILD_TREE
    env = dict(os.environ)
    scratch = tempfile.mkdtemp(prefix="readme_recipes_")
    rmem = os.path.join(scratch, "rmem_max")
    with open(rmem, "w") as f:
        f.write("4194304\n")
    env.update({"KORVA_RMEM_MAX_PATH": rmem, "KORVA_DISABLE_RT_PRIORITY": "1", "ZELV_DISABLE_RT_PRIORITY": "1"})
    for name in ("CYCLONEDDS_URI", "ARA_COM_DOMAIN_ID", "ARA_COM_DDS_TAG", "ARA_COM_DEPLOYMENT", "PLAT_VISUAL_SINK",
                 "CM_CONFIG_FILE_PATH"):
        env.pop(name, None)  # the README says what to set
    prelude = []
    failed = []
    for number, block in enumerate(blocks, 1):
        text = mapped("\n".join(block), build)
        failures = run_block(number, text, prelude, root, env, scratch)
        if failures:
            failed.append(number)
            print("block %d failed:\n%s\n" % (number, "\n".join(failures)))
        prelude += [line for line in text.split("\n") if line.startswith("export ")]
    print("%d blocks, %d passed, %d failed" % (len(blocks), len(blocks) - len(failed), len(failed)))
    return 1 if failed else 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        return inside(*sys.argv[2:5])
    readme, root, build = (os.path.realpath(arg) for arg in sys.argv[1:4])
    command = ["unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", SANDBOX,
               "sandbox"] + kept_paths(root, build, readme) + ["--", sys.executable, os.path.abspath(__file__),
                                                                "--inside", readme, root, build]
    return subprocess.call(command)


if __name__ == "__main__":
    sys.exit(main())
