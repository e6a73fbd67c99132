#!/usr/bin/env python3
"""linetap's arm64 build on the kernel's PL011 driver (amba-pl011) in an aarch64 VM.

The virt machine's one PL011 is the guest's /dev/ttyAMA0; its far side is a socket here. The
host reads what the driver programmed from QEMU's trace of the PL011's register writes. The
tier's own channel is a virtio serial port. Prints a table of every check; exit status 0 when
all passed, 77 when QEMU for aarch64 or the arm64 build is missing.
"""
import argparse
import os
import re
import shutil
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tier  # noqa: E402
import machines  # noqa: E402
import vm  # noqa: E402
from tier import SAVED, SETTINGS, name  # noqa: E402
from vm import Failure  # noqa: E402

# The PL011's registers, as the driver writes them, at the virt machine's 24 MHz clock.
# Divisor: 24 MHz * 4 / rate in 64ths, rounded to the closest: IBRD the whole part, FBRD the
# fraction.
PL011_DIVISOR = {300: (5000, 0), 2400: (625, 0), 9600: (156, 16), 19200: (78, 8),
                 57600: (26, 3), 115200: (13, 1)}
# LCR_H: WLEN 0x60 (8 bits) or 0x40 (7 bits), FEN 0x10 (FIFOs on), STP2 0x08 (2 stop bits),
# EPS 0x04 (even), PEN 0x02 (parity on).
PL011_LCR_H = {("7", "e", "2"): 0x5E, ("8", "n", "1"): 0x70, ("8", "o", "1"): 0x72,
               ("8", "n", "2"): 0x78, ("7", "o", "1"): 0x52, ("7", "n", "1"): 0x50,
               ("7", "e", "1"): 0x56, ("7", "o", "2"): 0x5A}
# CR while the line is open, DTR and RTS up: CTSEn 0x8000 and RTSEn 0x4000 (hardware flow),
# RTS 0x0800, DTR 0x0400, RXE 0x0200, TXE 0x0100, UARTEN 0x0001. Software flow is the tty
# layer's: the readback shows it.
PL011_CR = {"n": 0x0F01, "s": 0x0F01, "h": 0xCF01}
# HUPCL at the last close: DTR and RTS down, the rest as it was.
PL011_CR_HUNG_UP = 0x0301
CLOCK_HZ = 24000000

REG_IBRD, REG_FBRD, REG_LCR_H, REG_CR = 0x24, 0x28, 0x2C, 0x30
LCR_H_BITS = [(0x80, "SPS"), (0x10, "FEN"), (0x08, "STP2"), (0x04, "EPS"), (0x02, "PEN"),
              (0x01, "BRK")]
CR_BITS = [(0x8000, "CTSEn"), (0x4000, "RTSEn"), (0x2000, "OUT2"), (0x1000, "OUT1"),
           (0x0800, "RTS"), (0x0400, "DTR"), (0x0200, "RXE"), (0x0100, "TXE"), (0x0080, "LBE"),
           (0x0001, "UARTEN")]

PL011_EVENTS = ["pl011_write"]
# The rare event that opens QEMU's log at start; it also shows that QEMU 7.2's own rate is 0.
TRACE_ON = "pl011_baudrate_change"


def lcr_h_names(v):
    return " ".join(["WLEN%d" % (5 + (v >> 5 & 3))] + [n for b, n in LCR_H_BITS if v & b])


def cr_names(v):
    return " ".join(n for b, n in CR_BITS if v & b) or "none"


def lcr_h_text(v):
    return "LCR_H 0x%02x (%s)" % (v, lcr_h_names(v))


def cr_text(v):
    return "CR 0x%04x (%s)" % (v, cr_names(v))


class Pl011View:
    """The PL011's registers as amba-pl011 wrote them. Its set_termios writes FBRD, IBRD and
    LCR_H in that order, then CR; what follows up to the next such block is the block's CR and
    LCR_H writes (the modem lines, the close)."""

    def __init__(self):
        self.blocks = []
        self.cr = None
        self._fbrd = None
        self._ibrd = None

    def feed(self, lines):
        for line in lines:
            m = re.search(r"pl011_write addr 0x(\w+) value 0x(\w+)", line)
            if m:
                self._write(int(m.group(1), 16), int(m.group(2), 16))

    def _write(self, addr, val):
        if addr == REG_FBRD:
            self._fbrd, self._ibrd = val, None
        elif addr == REG_IBRD and self._fbrd is not None:
            self._ibrd = val
        elif addr == REG_LCR_H and self._ibrd is not None:
            self.blocks.append({"ibrd": self._ibrd, "fbrd": self._fbrd, "lcr_h": val, "cr": [],
                                "later_lcr_h": []})
            self._fbrd = self._ibrd = None
        elif addr == REG_LCR_H and self.blocks:
            self.blocks[-1]["later_lcr_h"].append(val)
        elif addr == REG_CR:
            self.cr = val
            if self.blocks:
                self.blocks[-1]["cr"].append(val)

    @staticmethod
    def want(s):
        rate, data, parity, stop, flow = s
        return PL011_DIVISOR[rate] + (PL011_LCR_H[(data, parity, stop)], PL011_CR[flow])

    def last(self):
        if not self.blocks:
            return None
        b = self.blocks[-1]
        return b["ibrd"], b["fbrd"], b["lcr_h"], self.cr

    def settings_ok(self, s):
        return self.last() == self.want(s)

    @staticmethod
    def text(regs):
        ibrd, fbrd, lcr_h, cr = regs
        return "IBRD %d FBRD %d %s %s" % (ibrd, fbrd, lcr_h_text(lcr_h), cr_text(cr or 0))

    def settings_seen(self):
        regs = self.last()
        if regs is None:
            return "no IBRD, FBRD, LCR_H block"
        quot = regs[0] * 64 + regs[1]
        return "%s = %.1f bit/s" % (self.text(regs), CLOCK_HZ * 4.0 / quot if quot else 0)

    @classmethod
    def settings_want(cls, s):
        return cls.text(cls.want(s))

    def end_seen(self):
        """The last block (the restore) with the CR and LCR_H writes after it."""
        b = self.blocks[-1] if self.blocks else None
        if b is None:
            return None, [], []
        return (b["ibrd"], b["fbrd"], b["lcr_h"]), b["cr"], b["later_lcr_h"]


class Pl011Tier(tier.Tier):
    def prepare(self):
        t = time.monotonic()
        self.kernel_image, moddir = vm.fetch_kernel(self.o.cache, self.o.kernel, arch=self.o.machine)
        # 6.1 has the virtio port's driver and its PCI transport as modules, 6.12 built in.
        wanted = [m for m in vm.ARM64_CTL_MODULES if not vm.builtin(moddir, m)]
        self.modules = vm.module_order(moddir, wanted) if wanted else []
        self.image = os.path.join(self.o.work, "guest.cpio")
        libs = vm.cross_libraries(self.o.linetap, self.o.sysroot)
        self.guest_paths = vm.build_image(self.image, self.o.init, self.o.linetap, moddir,
                                          self.modules, libs=libs)
        self.timings["kernel and image"] = time.monotonic() - t

    def boot(self):
        if self.g:
            self.g.close()
        self.g = vm.Pl011Guest(os.path.join(self.o.work, "run"), self.kernel_image, self.image,
                               [self.guest_paths[m] for m in self.modules], TRACE_ON,
                               self.o.machine)

    def noise(self):
        return super().noise() + ["kernel: " + self.g.kernel_said()]

    def check_end(self, driver, what, view, ex):
        status, _, _, same = ex[:4]
        regs, crs, later = view.end_seen()
        want = PL011_DIVISOR[SAVED[0]] + (PL011_LCR_H[SAVED[1:4]],)
        back = regs == want and crs[:1] == [PL011_CR[SAVED[4]]]
        # HUPCL: the CR write after the restore drops DTR and RTS and nothing else.
        dropped = crs[1:2] == [PL011_CR_HUNG_UP]
        seen = "no restore block" if regs is None else "IBRD %d FBRD %d %s" % (
            regs[0], regs[1], lcr_h_text(regs[2]))
        seen += "; then %s" % (", ".join(cr_text(c) for c in crs) or "no CR write")
        if later:
            seen += ", " + ", ".join(lcr_h_text(v) for v in later)
        self.r.check("3 end", driver, "%s: saved %s back, HUPCL drops DTR RTS, exit 0, console" % (
            what, name(SAVED)), back and dropped and status == "0" and same == "1",
            "%s; status %s; console same %s" % (seen, status, same),
            "IBRD %d FBRD %d %s; then %s, %s, ...; status 0; console same 1" % (
                want[0], want[1], lcr_h_text(want[2]), cr_text(PL011_CR[SAVED[4]]),
                cr_text(PL011_CR_HUNG_UP)))

    def run(self):
        t0 = time.monotonic()
        self.unplug_results = []
        self.diagnostics = []
        self.prepare()
        tb = time.monotonic()
        self.boot()
        self.timings["boot"] = time.monotonic() - tb
        g = lambda: self.g

        def observe(view, start=False):
            if start:
                g().trace_lines()
                g().qmp.trace(PL011_EVENTS, True)
            else:
                view.feed(g().trace_lines())

        dev = "/dev/ttyAMA0"
        steps = [
            ("pl011", lambda: self.driver_runs("amba-pl011", dev, Pl011View, observe)),
            # Each byte sent is a register write: the trace is off for the data.
            ("pl011 data", lambda: (g().qmp.trace(PL011_EVENTS, False),
                                    self.data_runs("amba-pl011", dev,
                                                   (g().line.send, g().line.rx, None)))),
        ]
        return self.run_steps(steps, t0, "the tier")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    arm64 = [k[0] for k in vm.kernels() if k[1] == "arm64"]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--machine", default="arm64", choices=["arm64", "armhf"],
                    help="the virt machine: aarch64's or 32-bit ARM's (default: arm64)")
    ap.add_argument("--linetap", default=vm.program_build(root, vm.programs("arm64")[0]),
                    help="the program under test (default: the arm64 build's)")
    ap.add_argument("--init", default=os.path.join(root, "build", "tests", "vm", "vm_init_arm64"),
                    help="the guest's init, built static for aarch64")
    ap.add_argument("--sysroot", default="/usr/aarch64-linux-gnu",
                    help="where the arm64 C library and loader come from")
    ap.add_argument("--work", default=os.path.join(root, "build", "tests", "vm", "pl011"),
                    help="where the image, the sockets and the trace go")
    ap.add_argument("--cache", default=None, help="where the kernel package is kept "
                    "(default: WORK/kernel)")
    ap.add_argument("--kernel", default=arm64[0], choices=sorted({k[0] for k in vm.kernels()}),
                    help="which kernel of tests/vm/kernels to boot (default: %s)" % arm64[0])
    ap.add_argument("--only", default="", help="comma-separated step names to run "
                    "(pl011, pl011 data)")
    ap.add_argument("--fetch-only", action="store_true",
                    help="fetch and unpack the kernel into the cache, and run nothing")
    ap.add_argument("--limit", type=int, default=0,
                    help="seconds the whole tier may take; 0 (the default): shown only, "
                    "since a busy host stretches it")
    o = ap.parse_args()
    o.cache = o.cache or os.path.join(o.work, "kernel")
    os.makedirs(o.work, exist_ok=True)
    qemu = machines.machine(o.machine).qemu
    if not shutil.which(qemu):
        print("pl011 tier: skipped, %s is missing (tools/deps installs qemu-system-arm)" % qemu,
              file=sys.stderr)
        return 0 if o.fetch_only else tier.SKIPPED
    for tool in ("apt-get", "dpkg-deb", "depmod", "readelf"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("pl011 tier: %s is missing (tools/deps installs it)" % tool, file=sys.stderr)
            return 2
    if o.fetch_only:
        vm.fetch_kernel(o.cache, o.kernel, arch=o.machine)
        return 0
    for f in (o.linetap, o.init):
        if not os.access(f, os.X_OK):
            print("pl011 tier: skipped, %s is not built" % f, file=sys.stderr)
            return tier.SKIPPED
    t = Pl011Tier(o)
    try:
        total = t.run()
    except Failure as e:
        print(t.r.table() if t.r.rows else "no checks ran")
        print("\n" + str(e))
        return 1
    print(t.r.table())
    if t.diagnostics:
        print("\n" + "\n".join(t.diagnostics))
    if t.crashes:
        print("\nQEMU crashes:")
        for c in t.crashes:
            print("  " + c)
    return t.finish(total, unplugs=False)


if __name__ == "__main__":
    sys.exit(main())
