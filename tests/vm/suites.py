#!/usr/bin/env python3
"""The end-to-end pty suites inside a VM, so that the tty layer under test is that kernel's.

The guest holds the suite_init, the test programs, linetap, the recorder, the fault shim, the
simulated board and the libraries they need, nothing more. Prints each case's result as gtest
reports it; exit status 0 when every case passed or was skipped.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402
import vm  # noqa: E402
from vm import Failure, Unavailable  # noqa: E402

SKIPPED = 77  # the exit status ctest is told means skipped
# Where the image keeps what the harness is pointed at.
GUEST_ENV = [
    "LINETAP_BIN=/linetap",
    "LINETAP_TERMREC=/t/libtermrec.so",
    "LINETAP_FAULTSHIM=/t/libfaultshim.so",
    "LINETAP_SIM=/linetap-sim",
    "PATH=/t",
    "LC_ALL=C",
]


def build_image(path, init, linetap, sim, preloads, tests, sysroot=None):
    """The image: the init, the program, the board, the preloads and the tests, and each
    one's libraries where the loader looks for them: this machine's, or for another
    architecture's build those of its cross C library under sysroot."""
    entries = [(d, 0o040755, None) for d in ("dev", "proc", "sys", "tmp", "t")]
    entries.append(("init", 0o100755, open(init, "rb").read()))
    entries.append(("linetap", 0o100755, open(linetap, "rb").read()))
    entries.append(("linetap-sim", 0o100755, open(sim, "rb").read()))
    for f in preloads + tests:
        entries.append(("t/" + os.path.basename(f), 0o100755, open(f, "rb").read()))
    libs = []
    for f in [linetap, sim] + preloads + tests:
        found = (vm.cross_libraries(f, sysroot) if sysroot else
                 [(lib, os.path.realpath(lib)) for lib in vm.shared_libraries(f)])
        for lib in found:
            if lib not in libs:
                libs.append(lib)
    dirs = {"dev", "proc", "sys", "tmp", "t"}
    for lib, real in libs:
        parts = lib.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in dirs:
                dirs.add(d)
                entries.append((d, 0o040755, None))
        entries.append(("/".join(parts), 0o100755, open(real, "rb").read()))
    with open(path, "wb") as f:
        f.write(vm.cpio_newc(entries))


class Guest:
    """One VM whose channel carries suite_init's protocol."""

    def __init__(self, arch, workdir, kernel, image, cpus, memory):
        os.makedirs(workdir, exist_ok=True)
        self.sockdir = tempfile.mkdtemp(prefix="linetap-suites-")
        self.qemu_log = os.path.join(workdir, "qemu.out")
        self.proc = machines.launch(arch, kernel, image, workdir, self.sockdir, cpus=cpus,
                                    memory=memory, icount=True)
        self.ctl = vm.connect_unix(os.path.join(self.sockdir, "ctl.sock"), 20, self.proc)
        self.cond = threading.Condition()
        self.output = {}   # run id -> bytes so far
        self.ends = {}     # run id -> (wait status, guest time)
        self.ready = False
        self.eof = False
        self.other = []
        threading.Thread(target=self._reader, daemon=True).start()
        self.wait(lambda: self.ready, 300, "the guest's init")

    def _reader(self):
        try:
            for raw in self.ctl.makefile("rb"):
                self._line(raw.decode("latin-1").rstrip("\r\n"))
        except OSError:
            pass
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def _line(self, line):
        # The early console's last words may be cut off without an end of line (pseries's
        # firmware banner): the message starts at its mark.
        line = line[max(0, line.rfind("@")):]
        words = line.split(" ")
        with self.cond:
            if words[0] == "@o" and len(words) == 3:
                try:
                    self.output[words[1]] = self.output.get(words[1], b"") + bytes.fromhex(
                        words[2])
                except ValueError:
                    self.other.append(line)
            elif words[0] == "@x" and len(words) == 4:
                self.ends[words[1]] = int(words[2])
            elif words[0] == "@ready":
                self.ready = True
            elif words[0] != "@started":
                self.other.append(line)
            self.cond.notify_all()

    def wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not pred():
                if self.eof:
                    raise Failure("the VM ended while waiting for %s: %s" % (
                        what, " | ".join(self.other[-5:])))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for %s: %s" % (
                        what, " | ".join(self.other[-5:])))
                self.cond.wait(left)

    def send(self, line):
        self.ctl.sendall(line.encode() + b"\n")

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.ctl.close()
        shutil.rmtree(self.sockdir, ignore_errors=True)


def results(text):
    """gtest's per-case lines: [(case, "ok" | "FAIL" | "skip", ms)]; a case that started and
    never ended (the program crashed under it) is a failure."""
    out, running = [], None
    for line in text.splitlines():
        m = re.match(r"\[ RUN      \] (\S+)", line)
        if m:
            running = m.group(1)
            continue
        m = re.match(r"\[ +(OK|FAILED|SKIPPED) +\] ([^ ,]+)", line)
        if m and m.group(2) == running:
            took = re.search(r"\((\d+) ms\)$", line)
            out.append((running, {"OK": "ok", "FAILED": "FAIL", "SKIPPED": "skip"}[m.group(1)],
                        int(took.group(1)) if took else 0))
            running = None
    if running:
        out.append((running, "FAIL", 0))
    return out


def run_suites(o, tests):
    kernel, _ = vm.fetch_kernel(o.cache, o.kernel, o.arch)
    os.makedirs(o.work, exist_ok=True)
    image = os.path.join(o.work, "suites.cpio")
    build_image(image, o.init, o.linetap, o.sim, [o.termrec, o.faultshim], tests, o.sysroot)
    t0 = time.monotonic()
    g = Guest(o.arch, o.work, kernel, image, o.cpus, o.memory)
    boot = time.monotonic() - t0
    report = []  # (test, status, seconds, cases, output)
    try:
        for e in GUEST_ENV:
            g.send("env " + e)
        queue = list(tests)
        running = {}  # id -> (test, start)
        while queue or running:
            while queue and len(running) < o.jobs:
                t = queue.pop(0)
                name = os.path.basename(t)
                args = ["/t/" + name] + (["--gtest_filter=" + o.filter] if o.filter else [])
                g.send("run %s %s" % (name, " ".join(args)))
                running[name] = time.monotonic()
            with g.cond:
                while not any(n in g.ends for n in running) and not g.eof:
                    late = [n for n, s in running.items() if time.monotonic() - s > o.test_limit]
                    if late:
                        break
                    g.cond.wait(1)
                if g.eof:
                    raise Failure("the VM ended: " + " | ".join(g.other[-5:]))
                done = [n for n in running if n in g.ends]
                late = [n for n, s in running.items()
                        if n not in g.ends and time.monotonic() - s > o.test_limit]
            for n in late:
                g.send("kill %s 9" % n)
                try:
                    g.wait(lambda: n in g.ends, 60, "the end of " + n)
                except Failure as e:
                    tail = g.output.get(n, b"").decode("utf-8", "replace").splitlines()[-15:]
                    raise Failure("%s; %s's last words:\n    %s" % (e, n, "\n    ".join(tail)))
                done.append(n)
            for n in done:
                took = time.monotonic() - running.pop(n)
                text = g.output.get(n, b"").decode("utf-8", "replace")
                status = g.ends[n]
                if n in late:
                    text += "\n(killed after %d s)\n" % o.test_limit
                report.append((n, status, took, results(text), text))
    finally:
        g.close()
    return os.path.basename(os.path.dirname(kernel)), boot, time.monotonic() - t0, report


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(os.path.dirname(here)), "build")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tests", nargs="*", help="test programs (default: every *_test of the build)")
    ap.add_argument("--build", default=build, help="the x86-64 build tree (default: build)")
    ap.add_argument("--linetap", help="the program (default: BUILD/linetap)")
    ap.add_argument("--init", help="the guest's init (default: BUILD/tests/vm_suite_init)")
    ap.add_argument("--termrec", help="the recorder (default: BUILD/tests/libtermrec.so)")
    ap.add_argument("--faultshim", help="the fault shim (default: BUILD/tests/libfaultshim.so)")
    ap.add_argument("--sim", help="the simulated board (default: BUILD/tools/linetap-sim)")
    ap.add_argument("--work", help="where the image and QEMU's log go "
                    "(default: BUILD/tests/vm/suites-KERNEL[-ARCH])")
    ap.add_argument("--cache", help="where the kernel package is kept "
                    "(default: BUILD/tests/vm/kernel-KERNEL[-ARCH])")
    ap.add_argument("--arch", default="amd64", choices=sorted(machines.MACHINES),
                    help="the Debian architecture of the kernel and its machine (default: amd64)")
    ap.add_argument("--kernel", default="6.1", choices=sorted({k[0] for k in vm.kernels()}),
                    help="which kernel of tests/vm/kernels to boot (default: 6.1)")
    ap.add_argument("--sysroot", help="the cross C library of another architecture's build, "
                    "whose libraries go into the image (/usr/TRIPLE)")
    ap.add_argument("--cpus", type=int, default=1, help="the guest's CPUs (default: 1)")
    ap.add_argument("--jobs", type=int, default=1,
                    help="test programs run at once in the guest (default: 1)")
    ap.add_argument("--memory", type=int, default=512, help="the guest's MiB (default: 512)")
    ap.add_argument("--filter", default="", help="a --gtest_filter for every program")
    ap.add_argument("--test-limit", type=int, default=600,
                    help="seconds one test program may run before it is killed")
    ap.add_argument("--fetch-only", action="store_true",
                    help="fetch and unpack the kernel into the cache, and run nothing")
    ap.add_argument("-v", "--verbose", action="store_true",
                    help="every program's whole output, not only a failed one's")
    o = ap.parse_args()
    b = o.build
    o.linetap = o.linetap or os.path.join(b, "linetap")
    o.init = o.init or os.path.join(b, "tests", "vm_suite_init")
    tag = o.kernel if o.arch == "amd64" else o.kernel + "-" + o.arch
    o.work = o.work or os.path.join(b, "tests", "vm", "suites-" + tag)
    o.cache = o.cache or os.path.join(b, "tests", "vm", "kernel-" + tag)
    o.sim = o.sim or os.path.join(b, "tools", "linetap-sim")
    o.termrec = o.termrec or os.path.join(b, "tests", "libtermrec.so")
    o.faultshim = o.faultshim or os.path.join(b, "tests", "libfaultshim.so")
    if o.fetch_only:
        try:
            vm.fetch_kernel(o.cache, o.kernel, o.arch)
        except Unavailable as e:
            print("vm suites: kernel %s %s skipped, %s" % (o.kernel, o.arch, e))
            return SKIPPED
        return 0
    tests = o.tests or sorted(
        os.path.join(b, "tests", f) for f in os.listdir(os.path.join(b, "tests"))
        if f.endswith("_test") and os.access(os.path.join(b, "tests", f), os.X_OK))
    qemu = machines.machine(o.arch).qemu
    if not shutil.which(qemu):
        print("vm suites: skipped, %s is missing (tools/deps installs it)" % qemu)
        return SKIPPED
    for f in [o.linetap, o.init, o.sim, o.termrec, o.faultshim]:
        if not os.path.exists(f):
            print("vm suites: skipped, %s is not built" % f)
            return SKIPPED
    # A program this architecture's build does not make is reported, and the others run.
    unbuilt = [t for t in tests if not os.path.exists(t)]
    tests = [t for t in tests if os.path.exists(t)]
    for t in unbuilt:
        print("%s on %s %s: skipped, not built" % (os.path.basename(t), o.kernel, o.arch))
    if not tests:
        print("vm suites: skipped, no test programs in " + b)
        return SKIPPED
    try:
        package, boot, total, report = run_suites(o, tests)
    except Unavailable as e:
        print("vm suites on %s %s: skipped, %s" % (o.kernel, o.arch, e))
        return SKIPPED
    except Failure as e:
        print("vm suites on %s %s: %s" % (o.kernel, o.arch, e))
        return 1

    ok = True
    counts = {"ok": 0, "FAIL": 0, "skip": 0}
    for name, status, took, cases, text in report:
        passed = status == 0 and all(c[1] != "FAIL" for c in cases) and cases
        ok = ok and bool(passed)
        print("%s on %s %s: %s, wait status %d, %.1f s" % (name, o.kernel, o.arch,
                                                      "passed" if passed else "FAILED",
                                                      status, took))
        for case, res, ms in cases:
            counts[res] += 1
            print("  %-4s %s (%d ms)" % (res, case, ms))
        if not passed or o.verbose:
            print("  output:\n    " + "\n    ".join(text.splitlines()))
    print("\n%s: %d programs, %d cases: %d ok, %d failed, %d skipped; boot %.1f s, total %.1f s;"
          " %s" % (package, len(report), sum(counts.values()), counts["ok"], counts["FAIL"],
                   counts["skip"], boot, total, "all passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
