#!/usr/bin/python3
"""Runs one shard of a Qt Test program, so that CTest can run a long one as
several entries side by side.

    qt_test_shard.py SHARD COUNT PROGRAM [TIME_LIMIT]

The program lists its test functions (-functions) and their data rows
(-datatags); each row, and each function without rows, is one unit, and
unit k belongs to shard (k mod COUNT) + 1. The shard runs its units in one
process (`PROGRAM function:tag ...`), so initTestCase and cleanupTestCase
run once per shard as in a whole run. Rows added later are shared out the
same way without a change here.

The shard fails when the program fails, when its share is empty, or when a
unit it was given left no result line (a crash, or a tag Qt Test cannot
select): every row runs in exactly one shard, or the run is red.

Given the entry's time limit (seconds), a shard still running 20 s before it
prints every thread's stack of the program (gdb), so that a hang that CTest
is about to kill leaves where it was.

The shard gets a TMPDIR of its own below the one it was given, removed at
the end, for its listings as well as its run: shards that run at once never
meet in the temporary folder, and nothing is left in it.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
import tempfile
import threading

LIST_TIMEOUT = 600
LIBC = ctypes.CDLL(None, use_errno=True)
RESULTS = ("PASS   : ", "FAIL!  : ", "SKIP   : ", "XFAIL  : ", "XPASS  : ", "BPASS  : ", "BFAIL  : ",
           "BXPASS : ", "BXFAIL : ")


def fail(text):
    print("qt_test_shard: " + text, flush=True)
    sys.exit(1)


def end_with_parent():
    # The program ends with its runner, also when CTest kills the runner at
    # its time limit.
    LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def listing(program, option, env):
    try:
        done = subprocess.run([program, option], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              stdin=subprocess.DEVNULL, timeout=LIST_TIMEOUT, preexec_fn=end_with_parent)
    except subprocess.TimeoutExpired:
        fail("%s %s did not end within %d s" % (program, option, LIST_TIMEOUT))
    if done.returncode != 0:
        sys.stdout.write(done.stdout.decode("utf-8", "replace"))
        sys.stdout.write(done.stderr.decode("utf-8", "replace"))
        fail("%s %s failed (exit %d)" % (program, option, done.returncode))
    return [line for line in done.stdout.decode("utf-8", "replace").split("\n") if line.strip()]


def units_of(program, env):
    """[(function, tag or None)] in the program's order, and the class name."""
    functions = [f[:-2] if f.endswith("()") else f for f in listing(program, "-functions", env)]
    tags = {}
    cls = None
    whole = set()
    for line in listing(program, "-datatags", env):
        words = line.split(" ", 2)
        if len(words) < 2:
            continue
        cls = words[0]
        function = words[1]
        if len(words) == 2:
            continue
        tag = words[2]
        # Rows of a global data table, or a tag given twice, cannot be
        # selected one by one: such a function runs whole.
        if " __global__ " in " " + tag or tag.startswith("__global__"):
            whole.add(function)
        elif tag in tags.setdefault(function, []):
            whole.add(function)
        else:
            tags[function].append(tag)
    units = []
    for function in functions:
        if function in tags and function not in whole:
            units += [(function, tag) for tag in tags[function]]
        else:
            units.append((function, None))
    return cls, units


def dump_stacks_at(deadline, child):
    """Prints the child's stacks once deadline (monotonic) passes, unless it ended."""
    def watch():
        while child.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                gdb = shutil.which("gdb")
                if gdb is None:
                    print("qt_test_shard: near the time limit; no gdb for the stacks", flush=True)
                    return
                print("qt_test_shard: near the time limit, the program's stacks:", flush=True)
                try:
                    subprocess.run([gdb, "-batch", "-nx", "-p", str(child.pid), "-ex", "thread apply all bt"],
                                   stdin=subprocess.DEVNULL, timeout=60)
                except (OSError, subprocess.TimeoutExpired) as e:
                    print("qt_test_shard: no stacks: %s" % e, flush=True)
                sys.stdout.flush()
                return
            time.sleep(min(left, 1.0))
    threading.Thread(target=watch, daemon=True).start()


def ran(unit, cls, lines):
    function, tag = unit
    if tag is None:
        head = "%s::%s(" % (cls, function)
        return any(line.startswith(head) for line in lines)
    head = "%s::%s(%s)" % (cls, function, tag)
    return any(line == head or line.startswith(head + " ") for line in lines)


def main():
    started = time.monotonic()
    if len(sys.argv) not in (4, 5) or not all(a.isdigit() for a in sys.argv[1:3] + sys.argv[4:]):
        fail("usage: qt_test_shard.py SHARD COUNT PROGRAM [TIME_LIMIT]")
    shard, count, program = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    limit = int(sys.argv[4]) if len(sys.argv) == 5 else 0
    if not 1 <= shard <= count:
        fail("shard %d of %d" % (shard, count))
    # The listings run in the scratch folder too: Qt Test lists and calls
    # exit(), so what the test object made in TMPDIR (its QTemporaryDir) stays.
    scratch = tempfile.mkdtemp(prefix="%s.%dof%d." % (os.path.basename(program), shard, count))
    os.chmod(scratch, 0o1777)  # as /tmp: programs the tests run as other users use it too
    env = dict(os.environ, TMPDIR=scratch)
    try:
        code = run_share(shard, count, program, limit, started, env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(code)


def run_share(shard, count, program, limit, started, env):
    """Runs the shard's units; the program's exit code."""
    cls, units = units_of(program, env)
    mine = units[shard - 1::count]
    if not mine:
        fail("shard %d of %d has nothing to run: %s has %d functions and rows"
             % (shard, count, program, len(units)))
    if cls is None:
        fail("%s -datatags named no class" % program)
    arguments = [f if t is None else "%s:%s" % (f, t) for f, t in mine]

    results = []
    child = subprocess.Popen([program] + arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, env=env, preexec_fn=end_with_parent)
    forward = lambda signum, frame: child.send_signal(signum)
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    if limit > 20:
        dump_stacks_at(started + limit - 20, child)
    for raw in child.stdout:
        line = raw.decode("utf-8", "replace")
        sys.stdout.write(line)
        sys.stdout.flush()
        if line.startswith(RESULTS):
            results.append(line[len(RESULTS[0]):].rstrip("\n"))
    code = child.wait()
    if code < 0:
        fail("%s ended by signal %d" % (os.path.basename(program), -code))
    missing = [u for u in mine if not ran(u, cls, results)]
    if missing:
        fail("%d of the shard's %d units left no result: %s"
             % (len(missing), len(mine), ", ".join(f if t is None else "%s:%s" % (f, t) for f, t in missing)))
    return code


if __name__ == "__main__":
    main()
