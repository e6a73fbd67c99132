#!/usr/bin/env python3
"""linetap on the kernel's cp210x, ch341 and pl2303 drivers, each bound to a chip the guest
emulates itself (tests/vm/chips.c) on the dummy USB controller.

The emulator tells every control request the driver sends; the checks compare them with the
chips' own request values. Prints a table of every check; exit status 0 when all passed.
"""
import argparse
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tier  # noqa: E402
import machines  # noqa: E402
import vm  # noqa: E402
from termbits import has, names  # noqa: E402
from vm import Failure  # noqa: E402

DEV = "/dev/ttyUSB0"


def flag_names(value, bits):
    """value's bits by name, from {bit: name}; bits without one in hex; "0" for none."""
    return names(value, [(n, b, b) for b, n in bits.items()]) or "0"


def parse(line):
    t = line.split()
    return (int(t[0], 16), int(t[1], 16), int(t[2], 16), int(t[3], 16), int(t[4]),
            bytes.fromhex(t[5]) if len(t) > 5 else b"")


class ChipView:
    """The chip's state as the driver left it: every request since the plug, replayed."""

    def __init__(self):
        self.mark = 0
        self.reqs = []

    def feed(self, lines, start=False):
        self.reqs = [parse(l) for l in lines]
        if start:
            self.mark = len(self.reqs)
        self.update()

    def since_start(self):
        return self.reqs[self.mark:]


# ---------------------------------------------------------------------------------------------
# CP210x: vendor requests to the interface (0x41 out, 0xc1 in).
# SET_LINE_CTL: data bits << 8 | parity (0 none, 1 odd, 2 even) << 4 | stop (0 one, 2 two).
CP_LINE = {("7", "e", "2"): 0x0722, ("8", "n", "1"): 0x0800, ("8", "o", "1"): 0x0810,
           ("8", "n", "2"): 0x0802, ("7", "o", "1"): 0x0710, ("7", "o", "2"): 0x0712,
           ("7", "n", "1"): 0x0700, ("7", "e", "1"): 0x0720}
# SET_FLOW's ulControlHandshake and ulFlowReplace.
CP_HS = {0x01: "DTR_ACTIVE", 0x08: "CTS_HANDSHAKE", 0x10: "DSR_HANDSHAKE", 0x20: "DCD_HANDSHAKE",
         0x40: "DSR_SENSITIVITY"}
CP_REPL = {0x01: "AUTO_TRANSMIT", 0x02: "AUTO_RECEIVE", 0x40: "RTS_ACTIVE",
           0x80: "RTS_FLOW_CTL"}
# Their flow-control bits (the DTR and RTS fields besides say where the lines stood when the
# request was sent): hw is CTS handshake with RTS flow control, sw XON/XOFF both ways.
CP_HS_FLOW, CP_REPL_FLOW = 0x38, 0x83
CP_FLOW = {"n": (0x00, 0x00), "h": (0x08, 0x80), "s": (0x00, 0x03)}
# SET_MHS: DTR 0x01, RTS 0x02, and in the high byte which of them to set.
CP_MHS = {0x01: "DTR", 0x02: "RTS", 0x100: "DTR_MASK", 0x200: "RTS_MASK"}


class Cp210xView(ChipView):
    def update(self):
        self.baud = self.line = self.flow = self.mhs = None
        for rt, req, value, index, length, data in self.reqs:
            if rt != 0x41:
                continue
            if req == 0x1E:
                self.baud = data
            elif req == 0x03:
                self.line = value
            elif req == 0x13:
                self.flow = data
            elif req == 0x07:
                self.mhs = value

    def flow_words(self):
        if not self.flow or len(self.flow) != 16:
            return None
        return (int.from_bytes(self.flow[0:4], "little") & CP_HS_FLOW,
                int.from_bytes(self.flow[4:8], "little") & CP_REPL_FLOW)

    def settings_ok(self, s):
        rate, data, parity, stop, flow = s
        return (self.baud == rate.to_bytes(4, "little")
                and self.line == CP_LINE[(data, parity, stop)]
                and self.flow_words() == CP_FLOW[flow])

    @staticmethod
    def describe(baud, line, flow):
        hs, repl = flow if flow else (0, 0)
        return "SET_BAUDRATE %s SET_LINE_CTL 0x%04x SET_FLOW %s / %s" % (
            baud.hex() if baud else None, line or 0, flag_names(hs, CP_HS),
            flag_names(repl, CP_REPL))

    def settings_seen(self):
        return self.describe(self.baud, self.line, self.flow_words())

    @classmethod
    def settings_want(cls, s):
        rate, data, parity, stop, flow = s
        return cls.describe(rate.to_bytes(4, "little"), CP_LINE[(data, parity, stop)],
                            CP_FLOW[flow])

    def lines_dropped(self):
        return self.mhs == 0x0300

    def lines_seen(self):
        return "SET_MHS %s" % (flag_names(self.mhs, CP_MHS) if self.mhs is not None else "none")

    lines_want = "SET_MHS DTR_MASK|RTS_MASK (0x0300: DTR RTS off)"


# ---------------------------------------------------------------------------------------------
# CH340/CH341: vendor requests to the device (0x40 out, 0xc0 in). 0x9a writes two registers:
# VALUE holds their numbers, INDEX their values.
# Registers 0x12 (prescaler, 0x80 set) and 0x13 (divisor) for each rate, 48 MHz clock.
CH_RATE = {300: 0xD980,      # 300.5 bit/s
           2400: 0xD981,     # 2403.8
           9600: 0xB282,     # 9615.4
           19200: 0xD982,    # 19230.8
           57600: 0x9883,    # 57692.3
           115200: 0xCC83}   # 115384.6
# LCR: its flags, and the data bits (5 + the low two bits).
CH_LCR_BITS = {0x80: "RX", 0x40: "TX", 0x20: "MARK_SPACE", 0x10: "PAR_EVEN", 0x08: "PAR",
               0x04: "STOP2"}
CH_LCR = {("7", "e", "2"): 0xDE, ("8", "n", "1"): 0xC3, ("8", "o", "1"): 0xCB,
          ("8", "n", "2"): 0xC7, ("7", "o", "1"): 0xCA, ("7", "o", "2"): 0xCE,
          ("7", "n", "1"): 0xC2, ("7", "e", "1"): 0xDA}
# MODEM_CTRL 0xa4 takes the lines inverted: DTR 0x20, RTS 0x40.
CH_MCR = {0x20: "DTR", 0x40: "RTS"}
# What the driver sends on a settings change; anything else would be a flow-control request.
CH_SETTINGS_REQS = {(0x40, 0x9A, 0x1312), (0x40, 0x9A, 0x2518), (0x40, 0xA4, None),
                    (0xC0, 0x95, None)}


class Ch341View(ChipView):
    def update(self):
        self.rate = self.lcr = self.mcr = None
        for rt, req, value, index, length, data in self.reqs:
            if rt == 0x40 and req == 0x9A and value == 0x1312:
                self.rate = index
            elif rt == 0x40 and req == 0x9A and value == 0x2518:
                self.lcr = index
            elif rt == 0x40 and req == 0xA4:
                self.mcr = value

    def other_requests(self):
        return ["%02x %02x %04x %04x" % r[:4] for r in self.since_start()
                if (r[0], r[1], r[2]) not in CH_SETTINGS_REQS
                and (r[0], r[1], None) not in CH_SETTINGS_REQS]

    def settings_ok(self, s):
        rate, data, parity, stop, flow = s
        return (self.rate == CH_RATE[rate] and self.lcr == CH_LCR[(data, parity, stop)]
                and not self.other_requests())

    @staticmethod
    def describe(rate, lcr, other):
        lcr = (lcr or 0) & 0xFF
        return "0x1312=0x%04x LCR 0x%02x %s|CS%d; other requests: %s" % (
            rate or 0, lcr, flag_names(lcr & 0xFC, CH_LCR_BITS), 5 + (lcr & 3),
            ", ".join(other) or "none")

    def settings_seen(self):
        return self.describe(self.rate, self.lcr, self.other_requests())

    @classmethod
    def settings_want(cls, s):
        rate, data, parity, stop, flow = s
        # The driver has no request for CRTSCTS (nor for IXON/IXOFF): the line is pinned to
        # carry nothing more for them.
        return cls.describe(CH_RATE[rate], CH_LCR[(data, parity, stop)], [])

    def lines_dropped(self):
        return self.mcr == 0xFFFF

    def lines_seen(self):
        if self.mcr is None:
            return "MODEM_CTRL none"
        return "MODEM_CTRL 0x%04x (on: %s)" % (self.mcr, flag_names(~self.mcr & 0x60, CH_MCR))

    lines_want = "MODEM_CTRL 0xffff (on: 0)"


# ---------------------------------------------------------------------------------------------
# PL2303 (the TA type): SET_LINE_REQUEST 0x21 0x20, 7 bytes: rate (little-endian), stop bits
# (0 one, 2 two), parity (0 none, 1 odd, 2 even), data bits. Flow control in vendor register 0.
PL_STOP = {"1": 0, "2": 2}
PL_PARITY = {"n": 0, "o": 1, "e": 2}
# Register 0 after the driver's start-up write of 1: CTS/RTS flow sets 0x60 in its high nibble.
# Software flow stays off: the driver lets the chip do XON/XOFF only without IXANY.
PL_REG0 = {"n": 0x01, "h": 0x61, "s": 0x01}
PL_REG0_FLOW = {0x00: "none", 0x40: "CTS_RTS (legacy)", 0x60: "CTS_RTS", 0xC0: "XON_XOFF"}
# SET_CONTROL_REQUEST 0x21 0x22: DTR 0x01, RTS 0x02.
PL_CONTROL = {0x01: "DTR", 0x02: "RTS"}


class Pl2303View(ChipView):
    def update(self):
        self.line = self.control = None
        self.reg0 = None
        for rt, req, value, index, length, data in self.reqs:
            if rt == 0x21 and req == 0x20:
                self.line = data
            elif rt == 0x21 and req == 0x22:
                self.control = value
            elif rt == 0x40 and req == 0x01 and value == 0:
                self.reg0 = index

    @staticmethod
    def line_for(s):
        rate, data, parity, stop, _ = s
        return rate.to_bytes(4, "little") + bytes([PL_STOP[stop], PL_PARITY[parity], int(data)])

    def settings_ok(self, s):
        return self.line == self.line_for(s) and self.reg0 == PL_REG0[s[4]]

    @staticmethod
    def describe(line, reg0):
        text = "%s %s" % (line[:4].hex(), line[4:].hex(" ")) if line else "none"
        if reg0 is None:
            return "SET_LINE_REQUEST %s; register 0 unwritten" % text
        return "SET_LINE_REQUEST %s; register 0 0x%02x (flow %s)" % (
            text, reg0, PL_REG0_FLOW.get(reg0 & 0xF0, "0x%02x" % (reg0 & 0xF0)))

    def settings_seen(self):
        return self.describe(self.line, self.reg0)

    @classmethod
    def settings_want(cls, s):
        return cls.describe(cls.line_for(s), PL_REG0[s[4]])

    def lines_dropped(self):
        return self.control == 0

    def lines_seen(self):
        if self.control is None:
            return "SET_CONTROL_REQUEST none"
        return "SET_CONTROL_REQUEST %s" % flag_names(self.control, PL_CONTROL)

    lines_want = "SET_CONTROL_REQUEST 0 (DTR RTS off)"


VIEWS = {"cp210x": Cp210xView, "ch341": Ch341View, "pl2303": Pl2303View}
# TIOCMGET's bits: the lines the chip reports (CTS DSR CD) and the ones the driver raised.
TIOCM = {0x002: "DTR", 0x004: "RTS", 0x020: "CTS", 0x040: "CD", 0x080: "RI", 0x100: "DSR"}
TIOCM_BITS = [(n, b, b) for b, n in TIOCM.items()]


class ChipGuest(vm.Guest):
    """The guest, with the chip's requests kept apart from the other events."""

    def __init__(self, *a, **kw):
        self.ctl_lines = []
        super().__init__(*a, **kw)

    def _line(self, line):
        if line.startswith("@ctl "):
            with self.cond:
                self.ctl_lines.append(line[5:])
                self.cond.notify_all()
            return
        super()._line(line)


class ChipTier(tier.Tier):
    def __init__(self, opts):
        super().__init__(opts)
        self.plugged = None
        self.plug_at = 0
        self.pty = None

    def prepare(self):
        t = time.monotonic()
        self.vmlinux, moddir = vm.fetch_kernel(self.o.cache, self.o.kernel, self.o.machine)
        self.modules = vm.module_order(moddir, vm.CHIP_MODULES)
        self.image = os.path.join(self.o.work, "guest.cpio")
        self.guest_paths = vm.build_image(self.image, self.o.init, self.o.linetap, moddir,
                                          self.modules, extra=[("chips", self.o.chips)])
        self.timings["kernel and image"] = time.monotonic() - t

    def boot(self):
        if self.g:
            self.g.close()
        self.g = ChipGuest(os.path.join(self.o.work, "run"), self.vmlinux, self.image, None,
                           self.o.machine)
        for m in self.modules:
            self.g.load(self.guest_paths[m])
        self.plugged = None

    def chip_event(self, what, timeout=20):
        def pred(a):
            if a[:1] == ["fail"]:
                raise Failure("chip: " + " ".join(a))
            return a[:1] == [what]
        return self.g.wait_event("chip", timeout, pred=pred)

    def plug(self, chip):
        if self.plugged == chip:
            return
        if self.plugged:
            self.unplug()
        self.g.forget(keep=())
        self.plug_at = len(self.g.ctl_lines)
        self.g.call("chip " + chip, "chippid")
        self.pty = self.chip_event("pty")[1]
        self.chip_event("up")
        self.g.wait_event("dev", 20, pred=lambda a: a[0] == "+" and a[1] == "ttyUSB0")
        self.g.call("board " + self.pty, "ok")
        self.plugged = chip

    def unplug(self):
        self.g.send("chipkill")
        self.g.wait_event("chipend", 20)
        self.g.wait_event("dev", 20, pred=lambda a: a[0] == "-" and a[1] == "ttyUSB0")
        self.plugged = None

    def observe(self, view, start=False):
        self.g.send("chipw sync")
        self.chip_event("sync")
        with self.g.cond:
            lines = list(self.g.ctl_lines[self.plug_at:])
        view.feed(lines, start)

    # Each chip ---------------------------------------------------------------------------
    def settings(self, chip):
        self.plug(chip)
        self.driver_runs(chip, DEV, VIEWS[chip], self.observe)

    def modem(self, chip):
        """The chip's modem lines reach TIOCMGET; the driver raised DTR and RTS at the open."""
        self.plug(chip)
        self.g.call("setcflag %s %x" % (DEV, tier.SAVED_CFLAG), "ok")
        self.spawn(DEV, (115200, "8", "n", "1", "n"))
        self.started()
        # The chip's status packet comes when the driver polls for it: wait for the lines.
        up = ("DTR", "RTS", "CTS", "CD", "DSR")
        lines = lambda m: has(m, *up, table=TIOCM_BITS) and not has(m, "RI", table=TIOCM_BITS)
        deadline = time.monotonic() + 5
        m = self.g.stat(DEV)["mctrl"]
        while not lines(m) and time.monotonic() < deadline:
            time.sleep(0.05)
            m = self.g.stat(DEV)["mctrl"]
        self.r.check("1 modem", chip, "TIOCMGET while open: DTR RTS raised, CTS DSR CD from the "
                     "chip", lines(m), flag_names(m, TIOCM), "|".join(up))
        ex = self.end()
        if ex[0] != "0":
            self.r.fail("1 modem", chip, "exit", "status " + ex[0])

    def data(self, chip):
        self.plug(chip)
        try:
            self.data_runs(chip, DEV, (self.board_src, None, self.board_sink))
        except Failure as e:
            # How far each way got: the console's and the line's counts by then.
            got = [self.g.call("sum " + ch, "sum", pred=lambda a, ch=ch: a[0] == ch)
                   for ch in ("o", "b")]
            self.g.send("chipw sync")
            carried = self.chip_event("sync")
            st = self.g.call("stat " + DEV, "stat")
            ex = [a for t, a in self.g.events if t == "exit"]
            raise Failure("%s; console %s bytes, line %s bytes; the chip carried %s in, %s out "
                          "(bulk out %s); %s TIOCOUTQ %s TIOCINQ %s; linetap's end %s" % (
                              e, got[0][1], got[1][1], carried[1], carried[2], carried[3:],
                              DEV, st[7:8], st[8:9], ex[0][:2] if ex else "not yet"))

    def unplugs(self, chip):
        times, cpus = [], []
        for i in range(tier.UNPLUG_REPEATS):
            self.plug(chip)
            self.spawn(DEV, (115200, "8", "n", "1", "n"))
            self.started()
            self.traffic(self.board_send, self.g.board)
            mark = self.g.call("mark", "mark")
            self.g.send("chipkill")
            res = self.unplug_wait("ttyUSB0", mark)
            self.g.wait_event("chipend", 20)
            self.plugged = None
            times.append(res[0])
            cpus.append(res[1])
        self.unplug_summary(chip, times, cpus)

    def run(self):
        t0 = time.monotonic()
        self.unplug_results = []
        self.diagnostics = []
        self.prepare()
        tb = time.monotonic()
        self.boot()
        self.timings["boot and modules"] = time.monotonic() - tb
        steps = []
        for chip in self.o.chip_list:
            steps += [
                (chip, lambda c=chip: self.settings(c)),
                (chip + " modem", lambda c=chip: self.modem(c)),
                (chip + " data", lambda c=chip: self.data(c)),
                (chip + " unplug", lambda c=chip: self.unplugs(c)),
            ]
        return self.run_steps(steps, t0, "the chips")

    def requests(self):
        """Every request the chips were sent, for the log."""
        return list(self.g.ctl_lines) if self.g else []


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--linetap", default=os.path.join(root, "build", "linetap"))
    ap.add_argument("--init", default=os.path.join(root, "build", "tests", "vm", "vm_init"))
    ap.add_argument("--chips", default=os.path.join(root, "build", "tests", "vm", "vm_chips"),
                    help="the chip emulator, built static")
    ap.add_argument("--work", default=os.path.join(root, "build", "tests", "vm", "chips"))
    ap.add_argument("--cache", default=None, help="where the kernel package is kept")
    ap.add_argument("--machine", default="amd64", choices=["amd64", "i386"],
                    help="the PC whose kernel of tests/vm/kernels boots (default: amd64)")
    ap.add_argument("--kernel", default="6.1", choices=sorted({k[0] for k in vm.kernels()}))
    ap.add_argument("--chip", dest="chip_list", action="append",
                    help="cp210x, ch341 or pl2303 (default: all three)")
    ap.add_argument("--only", default="", help="comma-separated step names to run")
    ap.add_argument("--limit", type=int, default=0,
                    help="seconds the whole run may take; 0 (the default): shown only, since a "
                    "busy host stretches it (about 65 s alone)")
    ap.add_argument("--requests", action="store_true", help="print every request the chips had")
    o = ap.parse_args()
    o.chip_list = o.chip_list or list(VIEWS)
    o.cache = o.cache or os.path.join(o.work, "kernel")
    os.makedirs(o.work, exist_ok=True)
    for tool in (machines.machine(o.machine).qemu, "apt-get", "dpkg-deb", "depmod", "xz"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("vm chips: %s is missing (tools/deps installs it)" % tool, file=sys.stderr)
            return 2
    for f in (o.linetap, o.init, o.chips):
        if not os.access(f, os.X_OK):
            print("vm chips: skipped, %s is not built" % f, file=sys.stderr)
            return tier.SKIPPED
    t = ChipTier(o)
    total = t.run()
    print(t.r.table())
    if t.diagnostics:
        print("\n" + "\n".join(t.diagnostics))
    if o.requests:
        print("\nrequests:\n" + "\n".join("  " + l for l in t.requests()))
    return t.finish(total)


if __name__ == "__main__":
    sys.exit(main())
