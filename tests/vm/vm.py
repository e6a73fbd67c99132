"""The guest I/O of the real-driver tier: the guest image, the VM and its channels (the kernel
packages are in packages.py)."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import tty

import machines
from packages import (Failure, Unavailable, builtin, cross_libraries, fetch_kernel,  # noqa: F401
                      kernels, module_order, program_build, programs, read_module,
                      shared_libraries)

# What each driver needs loaded, in the order the tier loads them; their own dependencies come
# from the index depmod writes.
FTDI_MODULES = ["xhci-pci", "ftdi_sio"]
# g_serial asks for usb_f_acm through request_module, and the guest has no modprobe.
ACM_MODULES = ["usb_f_acm", "g_serial", "dummy_hcd", "cdc-acm", "usbmon"]
# The USB serial chips: a configfs gadget with a FunctionFS function on the dummy controller.
CHIP_MODULES = ["dummy_hcd", "libcomposite", "usb_f_fs", "cp210x", "ch341", "pl2303"]


class QemuCrash(Exception):
    pass


def cpio_newc(entries):
    """An initramfs: entries are (path, mode, data or None for a directory)."""
    out = bytearray()
    ino = 1
    for path, mode, data in entries + [("TRAILER!!!", 0, b"")]:
        name = path.encode() + b"\0"
        data = data or b""
        nlink = 2 if mode & 0o040000 else 1
        hdr = "070701" + "".join("%08x" % v for v in (
            ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name), 0))
        out += hdr.encode() + name
        out += b"\0" * (-len(out) % 4)
        out += data
        out += b"\0" * (-len(out) % 4)
        ino += 1
    return bytes(out)


def build_image(path, init, linetap, moddir, modules, extra=(), libs=None):
    """The guest holds the tier's init, the program, its C library and the modules, no more;
    extra: (name, host path) of the tier's own programs beside the init, such as the chips;
    libs: (path in the guest, file here) for a program of another architecture."""
    entries = [(d, 0o040755, None) for d in ("dev", "proc", "sys", "m", "lib", "lib64", "tmp")]
    entries.append(("init", 0o100755, open(init, "rb").read()))
    entries.append(("linetap", 0o100755, open(linetap, "rb").read()))
    for name, host in extra:
        entries.append((name, 0o100755, open(host, "rb").read()))
    dirs = set()
    if libs is None:
        libs = [(lib, os.path.realpath(lib)) for lib in shared_libraries(linetap)]
    for lib, real in libs:
        parts = lib.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in dirs and d not in ("lib", "lib64"):
                dirs.add(d)
                entries.append((d, 0o040755, None))
        entries.append(("/".join(parts), 0o100755, open(real, "rb").read()))
    guest_paths = {}
    for m in modules:
        name = os.path.basename(m).split(".ko")[0] + ".ko"
        entries.append(("m/" + name, 0o100644, read_module(os.path.join(moddir, m))))
        guest_paths[m] = "/m/" + name
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))
    return guest_paths


class Stream:
    """Bytes from one channel, kept whole, with waiting for what is expected."""

    def __init__(self):
        self.data = bytearray()
        self.cond = threading.Condition()

    def add(self, b):
        with self.cond:
            self.data += b
            self.cond.notify_all()

    def take(self):
        with self.cond:
            b = bytes(self.data)
            self.data.clear()
            return b

    def wait_for(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not pred(bytes(self.data)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for %s; have %r" % (
                        what, bytes(self.data[-300:])))
                self.cond.wait(left)
            return bytes(self.data)


class Endpoint:
    """The host's end of a guest port: a unix socket QEMU listens on, or a host pty master."""

    def __init__(self, fd=None, sock=None):
        self.sock = sock
        self.fd = fd if fd is not None else sock.fileno()
        self.rx = Stream()
        self.closed = False
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        while True:
            try:
                b = os.read(self.fd, 65536)
            except OSError:
                b = b""
            if not b:
                self.closed = True
                self.rx.add(b"")
                return
            self.rx.add(b)

    def send(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]

    def send_async(self, data):
        t = threading.Thread(target=self.send, args=(data,), daemon=True)
        t.start()
        return t


def connect_unix(path, timeout, proc):
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if proc.poll() is not None:
                raise Failure("QEMU ended at start: status %s" % proc.returncode)
            if time.monotonic() > deadline:
                raise Failure("QEMU did not open " + path)
            time.sleep(0.02)


class Qmp:
    def __init__(self, sock, status):
        self.sock = sock
        self.status = status
        self.f = sock.makefile("rwb")
        self.events = []
        json.loads(self.f.readline())
        self.execute("qmp_capabilities")

    def execute(self, cmd, **args):
        msg = {"execute": cmd}
        if args:
            msg["arguments"] = args
        try:
            self.f.write(json.dumps(msg).encode() + b"\n")
            self.f.flush()
        except OSError:
            raise QemuCrash("QMP gone before %s: %s" % (cmd, self.status()))
        while True:
            try:
                line = self.f.readline()
            except OSError:
                line = b""
            if not line:
                raise QemuCrash("QMP closed during %s: %s" % (cmd, self.status()))
            r = json.loads(line)
            if "return" in r:
                return r["return"]
            if "error" in r:
                raise Failure("QMP %s: %s" % (cmd, r["error"]))
            if "event" in r:
                self.events.append(r)

    def wait_deleted(self, dev_id, timeout=20):
        """Waits for QEMU's DEVICE_DELETED: only then are the device's chardev and id free."""
        deadline = time.monotonic() + timeout
        while not any(e["event"] == "DEVICE_DELETED" and e.get("data", {}).get("device") == dev_id
                      for e in self.events):
            if time.monotonic() > deadline:
                raise Failure("QEMU did not delete " + dev_id)
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                line = self.f.readline()
            except (socket.timeout, OSError):
                continue
            finally:
                self.sock.settimeout(None)
            if not line:
                raise QemuCrash("QMP closed while %s was deleted: %s" % (dev_id, self.status()))
            r = json.loads(line)
            if "event" in r:
                self.events.append(r)

    def trace(self, names, on):
        for n in names:
            self.execute("trace-event-set-state", name=n, enable=on)


class Guest:
    """One PC (amd64 or i386): the guest console port carries the init's protocol."""

    def __init__(self, workdir, vmlinux, image, log, arch="amd64"):
        self.dir = workdir
        self.log = log
        os.makedirs(workdir, exist_ok=True)
        for f in os.listdir(workdir):
            if f.endswith(".log") or f.endswith(".out"):
                os.unlink(os.path.join(workdir, f))
        # A socket's path has room for 107 bytes: the sockets go where the path is short.
        self.sockdir = tempfile.mkdtemp(prefix="linetap-vm-")
        self.trace_path = os.path.join(workdir, "trace.log")
        # The 16550 whose modem lines are low: QEMU reads them from a host pty, which has none.
        self.low_master, low_slave = os.openpty()
        tty.setraw(low_slave)
        self.low_slave = low_slave
        p = lambda n: os.path.join(self.sockdir, n)
        devices = [
            "-chardev", "socket,id=s1,path=%s,server=on,wait=off" % p("s1.sock"),
            "-serial", "chardev:s1",
            "-chardev", "serial,id=low,path=%s" % os.ttyname(low_slave),
            "-device", "pci-serial,chardev=low",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", "socket,id=u1,path=%s,server=on,wait=off" % p("u1.sock"),
            # One event named here turns the log backend on; QMP switches the others around
            # each step.
            "-D", self.trace_path, "-trace", "enable=usb_serial_bad_token",
        ]
        self.started = time.monotonic()
        self.qemu_log = os.path.join(workdir, "qemu.out")
        # The protocol runs on the guest's console port, where the kernel keeps quiet.
        self.proc = machines.launch(arch, vmlinux, image, workdir, self.sockdir, devices,
                                    append=["8250.nr_uarts=5"], qmp=True)  # guest ports
        self.ctl = connect_unix(p("ctl.sock"), 20, self.proc)
        self.qmp = Qmp(connect_unix(p("qmp.sock"), 20, self.proc), self.qemu_status)
        self.s1 = Endpoint(sock=connect_unix(p("s1.sock"), 20, self.proc))
        self.u1 = Endpoint(sock=connect_unix(p("u1.sock"), 20, self.proc))
        self.low = Endpoint(fd=self.low_master)
        self.events = []
        self.cond = threading.Condition()
        self.console = Stream()
        self.board = Stream()
        self.usbmon = []
        self.other = []
        self.trace_off = 0
        threading.Thread(target=self._reader, daemon=True).start()
        self.wait_event("ready", timeout=60)
        self.boot_s = time.monotonic() - self.started

    def _reader(self):
        try:
            for raw in self.ctl.makefile("rb"):
                self._line(raw.decode("latin-1").rstrip("\r\n"))
        except OSError:
            pass
        with self.cond:
            self.events.append(("eof", []))
            self.cond.notify_all()

    def _line(self, line):
        if not line.startswith("@"):
            self.other.append(line)
            return
        tag, _, rest = line[1:].partition(" ")
        if tag == "o":
            self.console.add(bytes.fromhex(rest))
        elif tag == "b":
            self.board.add(bytes.fromhex(rest))
        else:
            with self.cond:
                if tag == "u":
                    self.usbmon.append(rest)
                else:
                    self.events.append((tag, rest.split()))
                self.cond.notify_all()

    def qemu_status(self):
        try:
            rc = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            return "QEMU still running"
        if rc < 0:
            return "QEMU killed by %s" % signal.Signals(-rc).name
        return "QEMU exit status %d" % rc

    def send(self, line):
        try:
            self.ctl.sendall(line.encode() + b"\n")
        except OSError:
            raise QemuCrash("the VM's console is gone: " + self.qemu_status())

    def wait_event(self, tag, timeout=20, pred=None, consume=True):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, (t, args) in enumerate(self.events):
                    if t == tag and (pred is None or pred(args)):
                        if consume:
                            del self.events[i]
                        return args
                    if t == "fail":
                        del self.events[i]
                        raise Failure("guest: " + " ".join(args))
                    if t == "eof":
                        raise QemuCrash("the VM ended: " + self.qemu_status())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for guest event %s" % tag)
                self.cond.wait(left)

    def forget(self, keep=("dev", "unloaded")):
        """Drops the answers of earlier runs, so that a wait sees only this run's."""
        with self.cond:
            self.events = [e for e in self.events if e[0] in keep]

    def has_event(self, tag, pred=None):
        with self.cond:
            return any(t == tag and (pred is None or pred(a)) for t, a in self.events)

    def call(self, line, tag, timeout=20, pred=None):
        self.send(line)
        return self.wait_event(tag, timeout, pred)

    def load(self, path, params=""):
        self.call(("load %s %s" % (path, params)).strip(), "ok")

    def stat(self, path):
        """The record of PATH, or with None of the program's console."""
        a = self.call("stat " + path if path else "cstat", "stat")
        keys = ("iflag", "oflag", "cflag", "lflag")
        r = {k: int(v, 16) for k, v in zip(keys, a[:4])}
        r["ispeed"], r["ospeed"], r["mctrl"] = int(a[4]), int(a[5]), int(a[6], 16)
        return r

    def trace_lines(self):
        """Trace lines logged since the last call."""
        with open(self.trace_path, "rb") as f:
            f.seek(self.trace_off)
            data = f.read()
        cut = data.rfind(b"\n") + 1
        self.trace_off += cut
        return data[:cut].decode("latin-1").splitlines()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.qmp.execute("quit")
            except Exception:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for fd in (self.low_master, self.low_slave):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.sockdir, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# ARM's virt machine (arm64, armhf): its one PL011 is the line under test, so the init's
# protocol comes in on a virtio serial port.

# The port's driver and its transport, where the kernel has them as modules.
ARM64_CTL_MODULES = ["virtio_pci", "virtio_console"]


class Pl011Guest(Guest):
    """One virt machine: the PL011's far side is the socket line; the protocol is on a virtio
    port."""

    def __init__(self, workdir, image_kernel, image, ctl_modules, trace_on, arch="arm64"):
        self.dir = workdir
        self.log = None
        os.makedirs(workdir, exist_ok=True)
        for f in os.listdir(workdir):
            if f.endswith(".log") or f.endswith(".out"):
                os.unlink(os.path.join(workdir, f))
        self.sockdir = tempfile.mkdtemp(prefix="linetap-vm-")
        self.trace_path = os.path.join(workdir, "trace.log")
        self.low_master = self.low_slave = -1
        p = lambda n: os.path.join(self.sockdir, n)
        # The kernel's console is a virtio console into a file, not the PL011, which the device
        # tree would give it.
        self.kernel_log = os.path.join(workdir, "kernel.out")
        devices = [
            "-chardev", "socket,id=line,path=%s,server=on,wait=off" % p("line.sock"),
            "-serial", "chardev:line",
            # The event named turns the log backend on; QMP switches the others.
            "-D", self.trace_path, "-trace", "enable=" + trace_on,
        ]
        self.started = time.monotonic()
        self.qemu_log = os.path.join(workdir, "qemu.out")
        self.proc = machines.launch(arch, image_kernel, image, workdir, self.sockdir, devices,
                                    qmp=True, virtio_ctl=True, ctl_modules=ctl_modules)
        self.events = []
        self.cond = threading.Condition()
        self.console = Stream()
        self.board = Stream()
        self.usbmon = []
        self.other = []
        self.trace_off = 0
        try:
            self.ctl = connect_unix(p("ctl.sock"), 20, self.proc)
            self.qmp = Qmp(connect_unix(p("qmp.sock"), 20, self.proc), self.qemu_status)
            self.line = Endpoint(sock=connect_unix(p("line.sock"), 20, self.proc))
            threading.Thread(target=self._reader, daemon=True).start()
            self.wait_event("ready", timeout=120)
        except BaseException as e:
            # A VM that never came up would spin on alone.
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            shutil.rmtree(self.sockdir, ignore_errors=True)
            if isinstance(e, (Failure, QemuCrash)):
                raise Failure("the VM did not start: %s; kernel: %s" % (e, self.kernel_said()))
            raise
        self.boot_s = time.monotonic() - self.started

    def kernel_said(self):
        """The kernel's reason when it stopped (a panic, an oops), else its last lines."""
        try:
            with open(self.kernel_log, "rb") as f:
                lines = f.read().decode("latin-1").splitlines()
        except OSError:
            lines = []
        why = [l for l in lines if re.search(r"Kernel panic|Unable to handle|BUG|Oops", l)]
        return " | ".join(why[:3] or lines[-5:]) or "nothing"
