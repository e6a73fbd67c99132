#!/usr/bin/env python3
"""linetap on the kernel's real serial drivers: the 8250 UART, ftdi_sio and cdc_acm in a VM.

The host reads what each driver programmed from QEMU's trace events (16550 registers, FTDI
requests) and from usbmon inside the guest (cdc_acm's class requests). Prints a table of every
check; exit status 0 when all passed.
"""
import argparse
import os
import re
import shutil
import sys
import time
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402
import vm  # noqa: E402
from termbits import flags, has, lacks, names, record_text  # noqa: E402
from vm import Failure, QemuCrash  # noqa: E402

# ---------------------------------------------------------------------------------------------
# What is asked, and what each driver must program for it: literal values of the hardware.
# rate, data, parity, stop, flow
SETTINGS = [
    (9600, "7", "e", "2", "h"),
    (115200, "8", "n", "1", "n"),
    (19200, "8", "o", "1", "s"),
    (300, "8", "n", "2", "n"),
    (57600, "7", "o", "1", "n"),
]
# 16550: divisor latch (115200 / rate) and line control register. The driver sets even parity
# select (EPAR) whenever parity is not odd; without parity enable (PARITY) it means nothing.
UART_DIVISOR = {300: 0x180, 2400: 0x30, 9600: 0x0C, 19200: 0x06, 57600: 0x02, 115200: 0x01}
UART_LCR = {("7", "e", "2"): 0x1E, ("8", "n", "1"): 0x13, ("8", "o", "1"): 0x0B,
            ("8", "n", "2"): 0x17, ("7", "o", "1"): 0x0A, ("7", "n", "1"): 0x12,
            ("7", "e", "1"): 0x1A, ("7", "o", "2"): 0x0E}
# The 16550's registers the checks read (the 8250 driver's UART_* names): their offsets, and
# the bits of LCR, IER and MCR.
REG_DLL, REG_DLM, REG_IER, REG_LCR, REG_MCR = 0, 1, 1, 3, 4
UART_LCR_BITS = [("WLEN6", 0x03, 0x01), ("WLEN7", 0x03, 0x02), ("WLEN8", 0x03, 0x03),
                 ("STOP", 0x04, 0x04), ("PARITY", 0x08, 0x08), ("EPAR", 0x10, 0x10),
                 ("SPAR", 0x20, 0x20), ("SBC", 0x40, 0x40), ("DLAB", 0x80, 0x80)]
UART_IER_BITS = [("RDI", 0x01, 0x01), ("THRI", 0x02, 0x02), ("RLSI", 0x04, 0x04),
                 ("MSI", 0x08, 0x08)]
UART_MCR_BITS = [("DTR", 0x01, 0x01), ("RTS", 0x02, 0x02), ("OUT1", 0x04, 0x04),
                 ("OUT2", 0x08, 0x08), ("LOOP", 0x10, 0x10), ("AFE", 0x20, 0x20)]
# FTDI: SET_BAUD divisor (3 MHz in eighths), SET_DATA value, SET_FLOW_CTRL kind.
FTDI_BAUD = {300: 0x2710, 2400: 0x04E2, 9600: 0x4138, 19200: 0x809C, 57600: 0xC034, 115200: 0x001A}
FTDI_DATA = {("7", "e", "2"): 0x1207, ("8", "n", "1"): 0x0008, ("8", "o", "1"): 0x0108,
             ("8", "n", "2"): 0x1008, ("7", "o", "1"): 0x0107, ("7", "n", "1"): 0x0007,
             ("7", "e", "1"): 0x0207, ("7", "o", "2"): 0x1107}
FTDI_FLOW = {"n": 0, "h": 1, "s": 4}
# The requests as QEMU's trace shows them (request type << 8 | request), and their fields.
FTDI_SET_MODEM_CTRL, FTDI_SET_BAUD, FTDI_SET_DATA = 0x4001, 0x4003, 0x4004
FTDI_DATA_BITS = [("BITS7", 0xFF, 7), ("BITS8", 0xFF, 8), ("PARITY_ODD", 0x700, 0x100),
                  ("PARITY_EVEN", 0x700, 0x200), ("PARITY_MARK", 0x700, 0x300),
                  ("PARITY_SPACE", 0x700, 0x400), ("STOP_BITS_15", 0x3800, 0x800),
                  ("STOP_BITS_2", 0x3800, 0x1000), ("BREAK", 0x4000, 0x4000)]
FTDI_FLOW_NAMES = {0: "none", 1: "RTS_CTS_HS", 2: "DTR_DSR_HS", 4: "XON_XOFF_HS"}
# SET_MODEM_CTRL: the lines' levels, and in the high byte which of them to set.
FTDI_MODEM_BITS = [("DTR", 0x01, 0x01), ("RTS", 0x02, 0x02), ("DTR_MASK", 0x100, 0x100),
                   ("RTS_MASK", 0x200, 0x200)]
# CDC SET_LINE_CODING: rate (little-endian), stop bits code, parity code, data bits.
CDC_STOP = {"1": 0, "2": 2}
CDC_PARITY = {"n": 0, "o": 1, "e": 2}
# usbmon's text of the class requests to the interface (host to device), in hex.
CDC_OUT, CDC_SET_LINE_CODING, CDC_SET_CONTROL_LINE_STATE = "21", "20", "22"
CDC_LINE_BITS = [("DTR", 0x01, 0x01), ("RTS", 0x02, 0x02)]

# The port's own settings before each run, which every end must put back: 2400 7O2.
SAVED = (2400, "7", "o", "2", "n")
SAVED_CFLAG = flags("B2400", "CS7", "CSTOPB", "CREAD", "PARENB", "PARODD", "HUPCL", "CLOCAL")

# The menu's road from 115200 8N1 without flow: keys, and the settings after them.
MENU_ROAD = [
    ("2e", (9600, "8", "n", "1", "n")),
    ("37", (9600, "7", "n", "1", "n")),
    ("4e", (9600, "7", "e", "1", "n")),
    ("52", (9600, "7", "e", "2", "n")),
    ("6h", (9600, "7", "e", "2", "h")),
    ("6s", (9600, "7", "e", "2", "s")),
]


def read_texts():
    """What linetap prints, from tests/texts (the host reads it; the guest needs none):
    {name: bytes}."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "texts")
    escapes = {"n": "\n", "t": "\t", "\\": "\\"}
    texts = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line and not line.startswith("#"):
                name, text = line.split(" ", 1)
                texts[name] = re.sub(r"\\(.)", lambda m: escapes[m.group(1)], text[1:-1]).encode()
    return texts


def on_console(text):
    """A text as the console shows it: ONLCR turns each NL into CR NL."""
    return text.replace(b"\n", b"\r\n")


TEXTS = read_texts()
# The banner ends with its line of stars and an empty line.
BANNER_END = on_console(TEXTS["banner"][TEXTS["banner"].rindex(b"\n", 0, -2) + 1:])
LEAVING = on_console(TEXTS["leaving"])
MAIN_MENU = on_console(TEXTS["main_menu"])
FLOW_MENU = on_console(TEXTS["flow_menu"])

DATA_BYTES = 64 * 256   # each way, each driver
UNPLUG_REPEATS = 20
# An end on a lost device comes at once, but a guest under TCG on a busy host runs late: the
# bound tells an end from a hang, and a spin is the read count's to catch.
UNPLUG_LIMIT_MS = 1000
# A loop that spins on a lost device keeps calling read. The guest's CPU times are shown but not
# held to a bound: a busy host lends them to whichever guest task runs.
UNPLUG_READS_LIMIT = 10

MENU_KEY = 0x14
SKIPPED = 77  # the exit status ctest is told means skipped


def expected_record(s):
    """The guest's readback: the record the program applies for s."""
    rate, data, parity, stop, flow = s
    iflag = ["ICRNL"]
    cflag = ["B%d" % rate, "CS" + data, "CREAD", "HUPCL", "CLOCAL"]
    if stop == "2":
        cflag.append("CSTOPB")
    if parity != "n":
        iflag.append("INPCK")
        cflag += ["PARENB"] + (["PARODD"] if parity == "o" else [])
    if flow == "s":
        iflag += ["IXON", "IXANY", "IXOFF"]
    if flow == "h":
        cflag.append("CRTSCTS")
    return {"iflag": flags(*iflag), "oflag": flags("OPOST", "ONLCR"), "cflag": flags(*cflag),
            "lflag": 0, "ispeed": rate, "ospeed": rate}


def name(s):
    rate, data, parity, stop, flow = s
    return "%d %s%s%s %s" % (rate, data, parity.upper(), stop,
                             {"n": "none", "h": "hw", "s": "sw"}[flow])


def args_for(s, echo="n"):
    rate, data, parity, stop, flow = s
    return "-b %d -d %s -p %s -s %s -f %s -e %s" % (rate, data, parity, stop, flow, echo)


def pattern(n, skip=()):
    """n bytes cycling through 0..255, without the bytes in skip."""
    out = bytearray()
    i = 0
    while len(out) < n:
        b = i & 255
        i += 1
        if b not in skip:
            out.append(b)
    return bytes(out)


def to_console(data):
    """Device bytes as the console shows them: the line's ICRNL, then the console's ONLCR."""
    return data.replace(b"\r", b"\n").replace(b"\n", b"\r\n")


def to_device(data):
    """Typed bytes as they leave on the line: the console's ICRNL, then the line's ONLCR."""
    return data.replace(b"\r", b"\n").replace(b"\n", b"\r\n")


def crc(b):
    return "%08x" % (zlib.crc32(b) & 0xFFFFFFFF)


class Results:
    def __init__(self):
        self.rows = []

    def check(self, group, driver, what, ok, seen, want=""):
        self.rows.append((group, driver, what, bool(ok), str(seen), str(want)))
        return ok

    def fail(self, group, driver, what, why):
        self.rows.append((group, driver, what, False, why, ""))

    def skip(self, group, driver, what, why):
        self.rows.append((group, driver, what, None, why, ""))

    def table(self):
        w = [max(len(r[i]) for r in self.rows + [("item", "driver", "check", 0, "seen", "want")])
             for i in (0, 1, 2)]
        lines = ["| %-*s | %-*s | %-*s | %-4s | %s |" % (w[0], "item", w[1], "driver", w[2],
                                                       "check", "ok", "seen (want)")]
        lines.append("|%s|%s|%s|------|------|" % ("-" * (w[0] + 2), "-" * (w[1] + 2),
                                                   "-" * (w[2] + 2)))
        for g, d, what, ok, seen, want in self.rows:
            detail = seen if not want or want == seen else "%s (want %s)" % (seen, want)
            lines.append("| %-*s | %-*s | %-*s | %-4s | %s |" % (
                w[0], g, w[1], d, w[2], what, {True: "ok", False: "FAIL", None: "skip"}[ok],
                detail))
        return "\n".join(lines)

    def passed(self):
        return all(r[3] is not False for r in self.rows)


# ---------------------------------------------------------------------------------------------
# What the hardware was told, read back from the traces and from usbmon.

class UartView:
    """The 16550's registers as the 8250 driver wrote them. Its set_termios writes IER, LCR with
    the divisor latch open, DLL, DLM, LCR and MCR under the port lock, so the block is whole even
    with the guest console port writing between blocks."""

    def __init__(self):
        self.lcr = self.divisor = self.ier = None
        self.mcr = []
        self.qemu = None
        self._last_ier = None
        self._dlab = False
        self._block = None

    def feed(self, lines):
        for line in lines:
            m = re.search(r"serial_write write addr 0x(\w+) val 0x(\w+)", line)
            if m:
                self._write(int(m.group(1), 16), int(m.group(2), 16))
                continue
            m = re.search(r"serial_update_parameters baudrate=(\d+) parity='(.)' data=(\d) "
                          r"stop=(\d)", line)
            if m:
                self.qemu = "%s %s%s%s" % (m.group(1), m.group(3), m.group(2), m.group(4))

    def _write(self, addr, val):
        if addr == REG_LCR:
            if has(val, "DLAB", table=UART_LCR_BITS):
                self._block = {"ier": self._last_ier, "dll": 0, "dlm": 0}
                self._dlab = True
            else:
                if self._block is not None:
                    self.ier = self._block["ier"]
                    self.divisor = self._block["dll"] | self._block["dlm"] << 8
                    self._block = None
                self.lcr = val
                self._dlab = False
        elif addr == REG_DLL and self._dlab and self._block is not None:
            self._block["dll"] = val
        elif addr == REG_DLM and self._dlab and self._block is not None:
            self._block["dlm"] = val
        elif addr == REG_IER:
            self._last_ier = val
        elif addr == REG_MCR:
            self.mcr.append(val)

    def settings_ok(self, s):
        rate, data, parity, stop, flow = s
        msi = self.ier is not None and has(self.ier, "MSI", table=UART_IER_BITS)
        return (self.divisor == UART_DIVISOR[rate] and self.lcr == UART_LCR[(data, parity, stop)]
                and msi == (flow == "h"))

    @staticmethod
    def describe(divisor, lcr, msi):
        return "DL=0x%04x LCR=0x%02x (%s) IER.MSI=%d" % (
            divisor, lcr, names(lcr, UART_LCR_BITS), msi)

    def settings_seen(self):
        return "%s (QEMU: %s)" % (self.describe(
            self.divisor or 0, self.lcr or 0, has(self.ier or 0, "MSI", table=UART_IER_BITS)),
            self.qemu)

    @classmethod
    def settings_want(cls, s):
        rate, data, parity, stop, flow = s
        return cls.describe(UART_DIVISOR[rate], UART_LCR[(data, parity, stop)], flow == "h")

    def lines_dropped(self):
        """HUPCL at the last close: the last MCR write drops DTR and RTS."""
        return bool(self.mcr) and lacks(self.mcr[-1], "DTR", "RTS", table=UART_MCR_BITS)

    def lines_seen(self):
        if not self.mcr:
            return "no MCR write"
        return "MCR 0x%02x (%s)" % (self.mcr[-1], names(self.mcr[-1], UART_MCR_BITS) or "0")

    lines_want = "MCR without DTR RTS"


class FtdiView:
    def __init__(self):
        self.baud = self.data = self.flow = self.xonxoff = self.qemu_baud = self.qemu_data = None
        self.modem = []

    def feed(self, lines):
        for line in lines:
            m = re.search(r"usb_serial_handle_control dev \S+ got control 0x(\w+), value 0x(\w+)",
                          line)
            if m:
                req, val = int(m.group(1), 16), int(m.group(2), 16)
                if req == FTDI_SET_BAUD:
                    self.baud = val
                elif req == FTDI_SET_DATA:
                    self.data = val
                elif req == FTDI_SET_MODEM_CTRL:
                    self.modem.append(val)
                continue
            m = re.search(r"usb_serial_set_flow_control dev \S+ flow control (\d+)", line)
            if m:
                self.flow = int(m.group(1))
            m = re.search(r"usb_serial_set_xonxoff dev \S+ xon 0x(\w+) xoff 0x(\w+)", line)
            if m:
                self.xonxoff = (int(m.group(1), 16), int(m.group(2), 16))
            m = re.search(r"usb_serial_set_baud dev \S+ baud rate (\d+)", line)
            if m:
                self.qemu_baud = int(m.group(1))
            m = re.search(r"usb_serial_set_data dev \S+ parity (.), data bits (\d), stop bits (\d)",
                          line)
            if m:
                self.qemu_data = "%s%s%s" % (m.group(2), m.group(1), m.group(3))

    def settings_ok(self, s):
        rate, data, parity, stop, flow = s
        ok = (self.baud == FTDI_BAUD[rate] and self.data == FTDI_DATA[(data, parity, stop)]
              and self.flow == FTDI_FLOW[flow])
        return ok and (flow != "s" or self.xonxoff == (0x11, 0x13))

    @staticmethod
    def describe(baud, data, flow):
        return "SET_BAUD 0x%04x SET_DATA 0x%04x (%s) flow %s (%s)" % (
            baud, data, names(data, FTDI_DATA_BITS), flow, FTDI_FLOW_NAMES.get(flow, "?"))

    def settings_seen(self):
        return "%s (QEMU: %s %s)" % (self.describe(self.baud or 0, self.data or 0, self.flow),
                                     self.qemu_baud, self.qemu_data)

    @classmethod
    def settings_want(cls, s):
        rate, data, parity, stop, flow = s
        return cls.describe(FTDI_BAUD[rate], FTDI_DATA[(data, parity, stop)], FTDI_FLOW[flow])

    def lines_dropped(self):
        """HUPCL at the last close: DTR and RTS set low together."""
        return bool(self.modem) and self.modem[-1] == 0x0300

    def lines_seen(self):
        if not self.modem:
            return "SET_MODEM_CTRL none"
        return "SET_MODEM_CTRL 0x%04x (%s)" % (self.modem[-1],
                                               names(self.modem[-1], FTDI_MODEM_BITS) or "0")

    lines_want = "SET_MODEM_CTRL 0x0300 (DTR_MASK|RTS_MASK: DTR RTS low)"


class CdcView:
    """cdc_acm's class requests on the dummy controller's bus, from usbmon's text."""

    def __init__(self):
        self.coding = None
        self.lines = []
        self.n = 0

    def feed(self, usbmon):
        for line in usbmon[self.n:]:
            t = line.split()
            # id time S Co:B:D:E s 21 20 0000 0000 0007 7 = 80250000 020207
            if len(t) < 10 or t[2] != "S" or not t[3].startswith("Co:") or t[4] != "s":
                continue
            if t[5] != CDC_OUT:
                continue
            if t[6] == CDC_SET_LINE_CODING and "=" in t:
                self.coding = "".join(t[t.index("=") + 1:])
            elif t[6] == CDC_SET_CONTROL_LINE_STATE:
                self.lines.append(int(t[7], 16))
        self.n = len(usbmon)

    @staticmethod
    def coding_for(s):
        rate, data, parity, stop, _ = s
        return "%s%02x%02x%02x" % (rate.to_bytes(4, "little").hex(), CDC_STOP[stop],
                                   CDC_PARITY[parity], int(data))

    def settings_ok(self, s):
        return self.coding == self.coding_for(s)

    def settings_seen(self):
        return "SET_LINE_CODING %s" % self.coding

    @classmethod
    def settings_want(cls, s):
        return "SET_LINE_CODING %s" % cls.coding_for(s)

    # The class request has no field for flow control: the readback shows it.

    def lines_dropped(self):
        """HUPCL at the last close: DTR and RTS both off."""
        return bool(self.lines) and self.lines[-1] == 0

    def lines_seen(self):
        if not self.lines:
            return "SET_CONTROL_LINE_STATE none"
        return "SET_CONTROL_LINE_STATE 0x%04x (%s)" % (
            self.lines[-1], names(self.lines[-1], CDC_LINE_BITS) or "0")

    lines_want = "SET_CONTROL_LINE_STATE 0x0000"


# ---------------------------------------------------------------------------------------------

UART_EVENTS = ["serial_write", "serial_update_parameters"]
FTDI_EVENTS = ["usb_serial_handle_control", "usb_serial_set_flow_control",
               "usb_serial_set_xonxoff", "usb_serial_set_baud", "usb_serial_set_data"]


class Tier:
    def __init__(self, opts):
        self.o = opts
        self.r = Results()
        self.g = None
        self.crashes = []
        self.ftdi_n = 0
        self.timings = {}

    # The VM ----------------------------------------------------------------------------------
    def boot(self):
        if self.g:
            self.g.close()
        self.g = vm.Guest(os.path.join(self.o.work, "run"), self.vmlinux, self.image, None,
                        self.o.machine)
        for m in self.modules:
            self.g.load(self.guest_paths[m])
        self.g.send("mon /sys/kernel/debug/usb/usbmon/0u")
        self.g.wait_event("ok")
        self.g.wait_event("dev", pred=lambda a: a[0] == "+" and a[1] == "ttyACM0")
        self.ftdi_present = False

    def prepare(self):
        t = time.monotonic()
        self.vmlinux, moddir = vm.fetch_kernel(self.o.cache, self.o.kernel, self.o.machine)
        self.modules = vm.module_order(moddir, vm.FTDI_MODULES + vm.ACM_MODULES)
        self.image = os.path.join(self.o.work, "guest.cpio")
        self.guest_paths = vm.build_image(self.image, self.o.init, self.o.linetap, moddir,
                                          self.modules)
        self.timings["kernel and image"] = time.monotonic() - t

    def ftdi_add(self):
        self.ftdi_n += 1
        self.g.qmp.execute("device_add", driver="usb-serial", id="ftdi%d" % self.ftdi_n,
                           chardev="u1", bus="xhci.0")
        self.g.wait_event("dev", pred=lambda a: a[0] == "+" and a[1] == "ttyUSB0")
        self.ftdi_present = True

    # One run of the program --------------------------------------------------------------
    def spawn(self, dev, s, echo="n"):
        self.g.forget()
        self.g.console.take()
        self.g.call("spawn %s %s" % (dev, args_for(s, echo)), "pid")

    def started(self, timeout=20):
        out = self.g.console.wait_for(lambda b: BANNER_END in b, timeout, "the banner")
        self.g.console.take()
        # The banner comes before the console's relay mode: keys typed in between would meet
        # ICANON, ISIG and ECHO.
        deadline = time.monotonic() + timeout
        while not lacks(self.g.stat(None)["lflag"], "ICANON", "ISIG"):
            if time.monotonic() > deadline:
                raise Failure("the console is not in relay mode %d s after the banner" % timeout)
            time.sleep(0.01)
        return out

    def keys(self, data):
        """Typed bytes, at most 1 KiB a command; answers the time the last was written."""
        for k in range(0, len(data), 1024):
            a = self.g.call("w " + bytes(data[k:k + 1024]).hex(), "wrote")
        return a

    def menu(self, keys, timeout=20):
        """Ctrl+T and the keys; waits for the menu to be left."""
        self.g.console.take()
        self.keys(bytes([MENU_KEY]))
        self.g.console.wait_for(lambda b: MAIN_MENU in b, timeout, "the main menu")
        for k in keys:
            self.keys(k.encode())
        self.g.console.wait_for(lambda b: LEAVING in b, timeout, "the menu's leaving text")
        self.g.console.take()

    def end(self, timeout=20):
        self.g.console.take()
        self.keys(bytes([MENU_KEY]))
        self.g.console.wait_for(lambda b: MAIN_MENU in b, timeout, "the main menu")
        self.keys(b"8")
        return self.g.wait_event("exit", timeout)

    # 1, 2, 3: settings, data and the end on one driver ---------------------------------------
    def driver_runs(self, driver, dev, view_cls, observe):
        """observe(view) brings the view up to date with what the hardware was told."""
        for s in SETTINGS:
            self.g.call("setcflag %s %x" % (dev, SAVED_CFLAG), "ok")
            view = view_cls()
            observe(view, start=True)
            self.spawn(dev, s)
            self.started()
            observe(view)
            self.r.check("1 settings", driver, name(s), view.settings_ok(s), view.settings_seen(),
                         view.settings_want(s))
            self.readback(driver, dev, s, "")
            ex = self.end()
            observe(view)
            self.check_end(driver, name(s), view, ex)

        # The menu's road.
        start = (115200, "8", "n", "1", "n")
        self.g.call("setcflag %s %x" % (dev, SAVED_CFLAG), "ok")
        view = view_cls()
        observe(view, start=True)
        self.spawn(dev, start)
        self.started()
        for keys, s in MENU_ROAD:
            self.menu(keys)
            observe(view)
            self.r.check("1 menu", driver, "Ctrl+T %s %s -> %s" % (keys[0], keys[1], name(s)),
                         view.settings_ok(s),
                         view.settings_seen(), view.settings_want(s))
            self.readback(driver, dev, s, " after the menu")
        ex = self.end()
        observe(view)
        self.check_end(driver, "menu road", view, ex)

    def readback(self, driver, dev, s, how):
        got = self.g.stat(dev)
        want = expected_record(s)
        keys = ("iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed")
        text = lambda r: "%s ispeed=%d ospeed=%d" % (record_text(r), r["ispeed"], r["ospeed"])
        self.r.check("1 readback", driver, "TCGETS2 %s%s" % (name(s), how),
                     all(got[k] == want[k] for k in keys), text(got), text(want))

    def check_end(self, driver, what, view, ex):
        """The saved settings back, and HUPCL drops DTR and RTS at the last close."""
        status, _, _, same = ex[:4]
        self.r.check("3 end", driver, "%s: saved %s back, HUPCL drops DTR RTS, exit 0, console"
                     % (what, name(SAVED)),
                     view.settings_ok(SAVED) and view.lines_dropped() and status == "0"
                     and same == "1",
                     "%s; %s; status %s; console same %s" % (
                         view.settings_seen(), view.lines_seen(), status, same),
                     "%s; %s; status 0; console same 1" % (view.settings_want(SAVED),
                                                            view.lines_want))

    # 2: bytes both ways -------------------------------------------------------------------
    def data_runs(self, driver, dev, wire):
        """wire: how the line's far end sends, the stream it receives, and for a far end inside
        the guest (the gadget's board side), how its received bytes are summed there instead."""
        send, rx, far_sink = wire
        s = (115200, "8", "n", "1", "n")
        dev_data = pattern(DATA_BYTES)
        key_data = pattern(DATA_BYTES, skip=(MENU_KEY,))
        for way in ("device to console", "console to device", "both at once"):
            self.g.call("setcflag %s %x" % (dev, SAVED_CFLAG), "ok")
            self.spawn(dev, s)
            self.started()
            if far_sink is None:
                rx.take()
            t = time.monotonic()
            if way != "console to device":
                want_con = to_console(dev_data)
                self.g.send("sink m %d" % len(want_con))
                self.g.call("mark", "mark")
            if way != "device to console":
                want_dev = to_device(key_data)
                if far_sink:
                    far_sink(len(want_dev))
                self.g.send("src m %d %02x" % (len(key_data), MENU_KEY))
            if way != "console to device":
                send(dev_data)
            if way != "console to device":
                a = self.g.wait_event("sum", 120, pred=lambda a: a[0] == "o")
                self.r.check("2 data", driver,
                             "%s: %d bytes, all 256 values" % (way, len(dev_data)),
                             int(a[1]) == len(want_con) and a[2] == crc(want_con),
                             "%s bytes crc %s" % (a[1], a[2]),
                             "%d bytes crc %s" % (len(want_con), crc(want_con)))
            if way != "device to console":
                if far_sink:
                    a = self.g.wait_event("sum", 120, pred=lambda a: a[0] == "b")
                    n, c = int(a[1]), a[2]
                else:
                    rx.wait_for(lambda b: len(b) >= len(want_dev), 120, "the typed bytes")
                    got = rx.take()
                    n, c = len(got), crc(got)
                self.r.check("2 data", driver, "%s: %d bytes, all values but the menu key" % (
                    way, len(key_data)), n == len(want_dev) and c == crc(want_dev),
                    "%d bytes crc %s" % (n, c), "%d bytes crc %s" % (len(want_dev), crc(want_dev)))
            self.timings["data %s %s" % (driver, way)] = time.monotonic() - t
            if way == "console to device":
                # The menu key itself reaches the line as Ctrl+T Ctrl+T; the key after it only
                # closes the menu.
                if far_sink:
                    far_sink(1)
                else:
                    rx.take()
                self.keys(bytes([MENU_KEY, MENU_KEY]))
                self.keys(b"9")
                self.g.console.wait_for(lambda b: LEAVING in b, 20, "the menu's leaving text")
                if far_sink:
                    a = self.g.wait_event("sum", 20, pred=lambda a: a[0] == "b")
                    got = "%s bytes crc %s" % (a[1], a[2])
                    ok = a[1] == "1" and a[2] == crc(bytes([MENU_KEY]))
                else:
                    got = rx.wait_for(lambda b: len(b) >= 1, 20, "the menu key").hex()
                    ok = got == "14"
                self.r.check("2 data", driver, "console to device: Ctrl+T Ctrl+T sends 0x14", ok,
                             got, "14" if not far_sink else "1 bytes crc " + crc(b"\x14"))
            ex = self.end()
            if ex[0] != "0":
                self.r.fail("2 data", driver, way + ": exit", "status " + ex[0])

    # 6: unplug ---------------------------------------------------------------------------
    def unplug_ftdi(self):
        """QEMU 7.2 can crash when the adapter goes; a crashed repeat runs once more on a fresh
        VM, and the crash is reported."""
        times, cpus = [], []
        i, retried = 0, False
        while i < UNPLUG_REPEATS:
            before = len(self.unplug_results)
            try:
                res = self.unplug_ftdi_once()
            except QemuCrash as e:
                del self.unplug_results[before:]
                self.crashes.append("FTDI unplug %d of %d: %s" % (i + 1, UNPLUG_REPEATS, e))
                if retried:
                    raise
                retried = True
                self.boot()
                continue
            retried = False
            times.append(res[0])
            cpus.append(res[1])
            i += 1
        crashed = [c for c in self.crashes if c.startswith("FTDI unplug")]
        self.r.check("6 unplug", "ftdi_sio", "QEMU crashes on device_del (retried once each)", True,
                     "%d: %s" % (len(crashed), "; ".join(crashed)) if crashed else "none")
        self.unplug_summary("ftdi_sio", times, cpus)

    def unplug_ftdi_once(self):
        if not self.ftdi_present:
            self.ftdi_add()
        dev = "/dev/ttyUSB0"
        self.spawn(dev, (115200, "8", "n", "1", "n"))
        self.started()
        self.traffic(self.g.u1.send, self.g.u1.rx)
        mark = self.g.call("mark", "mark")
        self.g.qmp.execute("device_del", id="ftdi%d" % self.ftdi_n)
        res = self.unplug_wait("ttyUSB0", mark)
        self.g.qmp.wait_deleted("ftdi%d" % self.ftdi_n)
        self.ftdi_present = False
        return res

    def unplug_acm(self):
        times, cpus = [], []
        for i in range(UNPLUG_REPEATS):
            if i > 0:
                self.g.forget(keep=())
                self.g.load(self.guest_paths[[m for m in self.modules if "g_serial" in m][0]])
                self.g.wait_event("dev", pred=lambda a: a[0] == "+" and a[1] == "ttyACM0")
            self.g.call("board /dev/ttyGS0", "ok")
            self.spawn("/dev/ttyACM0", (115200, "8", "n", "1", "n"))
            self.started()
            self.traffic(self.board_send, self.g.board)
            mark = self.g.call("mark", "mark")
            self.g.send("unload g_serial")
            res = self.unplug_wait("ttyACM0", mark)
            self.g.wait_event("unloaded", 20)
            times.append(res[0])
            cpus.append(res[1])
        self.unplug_summary("cdc_acm", times, cpus)

    def board_send(self, data):
        for k in range(0, len(data), 1024):
            self.g.send("bw " + data[k:k + 1024].hex())

    def traffic(self, send, rx):
        """A little of both ways, waited for, so the unplug finds a relay that has run."""
        rx.take()
        data = pattern(1024)
        send(data)
        want = to_console(data)
        self.g.console.wait_for(lambda b: len(b) >= len(want), 60, "device bytes")
        got = self.g.console.take()
        if got != want:
            raise Failure("device bytes arrived changed before the unplug")
        typed = bytes(b for b in pattern(1024) if b != MENU_KEY)
        self.keys(typed)
        want = to_device(typed)
        got = rx.wait_for(lambda b: len(b) >= len(want), 60, "typed bytes")
        if got != want:
            raise Failure("typed bytes arrived changed before the unplug")

    def unplug_wait(self, tty, mark):
        ex = self.g.wait_event("exit", 20)
        gone = self.g.wait_event("dev", 20, pred=lambda a: a[0] == "-" and a[1] == tty)
        status, t_exit, cpu, same, reads = ex
        t_mark, cpu_mark, reads_mark = (int(x) for x in mark)
        ms = (int(t_exit) - int(gone[2])) / 1000.0
        cpu_ms = (int(cpu) - cpu_mark) / 1000.0
        share = cpu_ms * 1000.0 / max(1, int(t_exit) - t_mark)
        nreads = int(reads) - reads_mark
        self.unplug_results.append((tty, status, same, ms, cpu_ms, share, nreads))
        return ms, (share, nreads), status, same

    def unplug_summary(self, driver, times, cpus):
        rows = self.unplug_results[-len(times):]  # this driver's, one a repeat
        statuses = sorted(set(r[1] for r in rows))
        sames = sorted(set(r[2] for r in rows))
        self.r.check("6 unplug", driver, "%d unplugs: exit status 0, console as before" % len(rows),
                     statuses == ["0"] and sames == ["1"] and len(rows) == UNPLUG_REPEATS,
                     "statuses %s, console same %s" % (",".join(statuses), ",".join(sames)))
        self.r.check("6 unplug", driver, "ends within %d ms of the tty's removal" % UNPLUG_LIMIT_MS,
                     max(times) <= UNPLUG_LIMIT_MS,
                     "ms after removal: min %.1f median %.1f max %.1f" % (
                         min(times), sorted(times)[len(times) // 2], max(times)))
        shares = [c[0] for c in cpus]
        reads = [c[1] for c in cpus]
        self.r.check("6 unplug", driver, "no spin: read calls from the unplug to the end",
                     max(reads) <= UNPLUG_READS_LIMIT,
                     "max %d reads; CPU max %.0f%% of that time" % (max(reads), 100 * max(shares)),
                     "<= %d reads" % UNPLUG_READS_LIMIT)

    # 4 and 5: the 16550 whose modem lines are low --------------------------------------
    def carrier(self):
        dev = "/dev/ttyS4"  # the guest's PCI 16550, DCD CTS DSR low
        # 2400 7O2 without CLOCAL: a blocking open would wait for carrier.
        self.g.call("setcflag %s %x" % (dev, flags("B2400", "CS7", "CSTOPB", "CREAD", "PARENB",
                                                   "PARODD", "HUPCL")), "ok")
        self.g.low.rx.take()
        t = time.monotonic()
        self.spawn(dev, (9600, "8", "n", "1", "n"))
        try:
            self.started(timeout=10)
        except Failure:
            self.r.fail("4 carrier", "8250", "CLOCAL off, no carrier: starts at once",
                        "no banner in 10 s (blocked in open)")
            self.g.send("kill 9")
            self.g.wait_event("exit", 20)
            return
        took = time.monotonic() - t
        self.g.low.send(b"ping\r")
        self.g.console.wait_for(lambda b: b"ping\r\n" in b, 20, "the device's bytes")
        self.keys(b"pong\n")
        self.g.low.rx.wait_for(lambda b: b"pong\r\n" in b, 20, "the typed bytes")
        ex = self.end()
        self.r.check("4 carrier", "8250", "CLOCAL off, no carrier: starts at once, relays",
                     ex[0] == "0" and ex[3] == "1",
                     "banner after %.2f s, relayed both ways, status %s, console same %s" % (
                         took, ex[0], ex[3]))

    def held_input(self):
        return pattern(6000, skip=(MENU_KEY, 0x0A, 0x0D))

    def hardware_flow(self):
        dev = "/dev/ttyS4"  # the guest's PCI 16550, CTS low
        # Local line here, so that this check stands apart from the carrier one.
        self.g.call("setcflag %s %x" % (dev, flags("B9600", "CS8", "CREAD", "HUPCL", "CLOCAL")),
                    "ok")
        held = self.held_input()
        self.g.low.rx.take()
        self.spawn(dev, (115200, "8", "n", "1", "h"))
        self.started()
        self.keys(held)
        self.keys(bytes([MENU_KEY]))
        try:
            self.g.console.wait_for(lambda b: MAIN_MENU in b, 10, "the main menu")
        except Failure:
            self.r.fail("5 hw flow", "8250", "CTS low: the menu answers", "no menu in 10 s")
            self.g.send("kill 9")
            self.g.wait_event("exit", 60)
            self.flow_end(dev, held)
            return
        # The line is stopped: what the program has handed to the driver waits there.
        time.sleep(0.3)
        left = self.g.low.rx.take()
        self.r.check("5 hw flow", "8250", "CTS low: nothing leaves, the menu answers",
                     len(left) == 0, "%d bytes left" % len(left), "0 bytes left")
        self.g.console.take()
        self.keys(b"6")
        self.g.console.wait_for(lambda b: FLOW_MENU in b, 10, "the flow menu")
        self.keys(b"n")
        self.g.console.wait_for(lambda b: LEAVING in b, 10, "the menu's leaving text")
        got = self.g.low.rx.wait_for(lambda b: len(b) >= len(held), 30, "the held bytes")
        time.sleep(0.2)
        got += self.g.low.rx.take()[len(got):]
        self.r.check("5 hw flow", "8250", "Ctrl+T 6 n releases exactly what was held",
                     got == held, "%d bytes crc %s" % (len(got), crc(got)),
                     "%d bytes crc %s" % (len(held), crc(held)))
        self.end()
        self.flow_end(dev, held)

    def flow_end(self, dev, held):
        """Ctrl+T 8 with bytes the line will not take."""
        self.spawn(dev, (115200, "8", "n", "1", "h"))
        self.started()
        self.keys(held)
        self.keys(bytes([MENU_KEY]))
        try:
            self.g.console.wait_for(lambda b: MAIN_MENU in b, 10, "the main menu")
        except Failure:
            self.r.fail("5 hw flow", "8250", "CTS low: Ctrl+T 8 ends within 5 s", "no menu")
            self.g.send("kill 9")
            self.g.wait_event("exit", 60)
            return
        a = self.g.call("w 38", "wrote")
        ex = self.g.wait_event("exit", 60)
        took = (int(ex[1]) - int(a[0])) / 1e6
        # Half a second's stall, then the end; the bound tells that from the close's 30 s wait
        # and leaves room for a guest that a busy host runs late.
        self.r.check("5 hw flow", "8250", "CTS low: Ctrl+T 8 ends within 5 s",
                     took <= 5.0 and ex[0] == "0" and ex[3] == "1",
                     "%.3f s, status %s, console same %s" % (took, ex[0], ex[3]), "<= 5 s")

    # All of it ---------------------------------------------------------------------------
    def finish(self, total, unplugs=True):
        """The unplugs' figures, the times and the verdict, last in a report; the exit status."""
        if unplugs:
            print("\nunplugs: end in ms after the tty's removal; from the unplug to the end: "
                  "CPU ms, CPU share, read calls")
            for tty, status, same, ms, cpu, share, nreads in self.unplug_results:
                print("  %-8s status %s console same %s  %6.1f ms  cpu %5.1f ms %3.0f%%  %d reads"
                      % (tty, status, same, ms, cpu, 100 * share, nreads))
        print("\ntimes (s): " + ", ".join("%s %.1f" % kv for kv in self.timings.items()))
        print("total %.1f s; %s" % (total, "all passed" if self.r.passed() else "FAILED"))
        return 0 if self.r.passed() else 1

    def run(self):
        t0 = time.monotonic()
        self.unplug_results = []
        self.diagnostics = []
        self.prepare()
        tb = time.monotonic()
        self.boot()
        self.timings["boot and modules"] = time.monotonic() - tb
        g = lambda: self.g

        def uart_observe(view, start=False):
            if start:
                g().trace_lines()
                g().qmp.trace(UART_EVENTS, True)
            else:
                view.feed(g().trace_lines())

        def ftdi_observe(view, start=False):
            if start:
                g().trace_lines()
                g().qmp.trace(FTDI_EVENTS, True)
            else:
                view.feed(g().trace_lines())

        def cdc_observe(view, start=False):
            g().call("sync", "sync")
            if start:
                view.n = len(g().usbmon)
            else:
                view.feed(g().usbmon)

        uart = "/dev/ttyS1"  # the guest's second 16550, on a unix socket: modem lines high
        steps = [
            ("8250", lambda: self.driver_runs("8250", uart, UartView, uart_observe)),
            ("8250 data", lambda: self.data_runs("8250", uart, (g().s1.send, g().s1.rx, None))),
            ("ftdi", lambda: (self.ftdi_add(), g().qmp.trace(UART_EVENTS, False),
                              self.driver_runs("ftdi_sio", "/dev/ttyUSB0", FtdiView,
                                               ftdi_observe))),
            ("ftdi data", lambda: self.data_runs("ftdi_sio", "/dev/ttyUSB0",
                                                 (g().u1.send, g().u1.rx, None))),
            ("acm", lambda: (g().qmp.trace(FTDI_EVENTS, False), self.board_open(),
                             self.driver_runs("cdc_acm", "/dev/ttyACM0", CdcView,
                                              cdc_observe))),
            ("acm data", lambda: self.data_runs("cdc_acm", "/dev/ttyACM0",
                                                (self.board_src, None, self.board_sink))),
            ("ftdi unplug", self.unplug_ftdi),
            ("acm unplug", self.unplug_acm),
        ]
        if not self.o.no_mends:
            steps += [("carrier", self.carrier), ("hw flow", self.hardware_flow)]
        else:
            why = "left out (--no-mends): needs the carrier and stopped-line mends"
            self.r.skip("4 carrier", "8250", "CLOCAL off, no carrier: starts at once", why)
            self.r.skip("5 hw flow", "8250", "CTS low: menu answers, 6 n releases, 8 ends", why)
        return self.run_steps(steps, t0, "the tier")

    def run_steps(self, steps, t0, what):
        """The steps in order, each timed; a failed one is reported and the next starts on a
        fresh VM, so one fault does not hide the later checks. Closes the VM; the total time."""
        for label, step in steps:
            if self.o.only and not any(label.startswith(x) for x in self.o.only.split(",")):
                continue
            ts = time.monotonic()
            try:
                step()
            except (Failure, QemuCrash) as e:
                self.r.fail(label, "-", "ran to its end", str(e)[:300])
                self.diagnostics += self.noise()
                if isinstance(e, QemuCrash):
                    self.crashes.append("%s: %s" % (label, e))
                self.boot()
            self.timings[label] = time.monotonic() - ts
        self.g.close()
        total = time.monotonic() - t0
        self.r.check("7 time", "-", what + ", boot to end",
                     not self.o.limit or total <= self.o.limit,
                     "%.1f s" % total,
                     "<= %d s" % self.o.limit if self.o.limit else "shown only")
        return total

    def noise(self):
        """What reached the guest console port outside the protocol, and what QEMU said."""
        lines = ["guest console: " + l for l in self.g.other[-20:]]
        try:
            lines += ["qemu: " + l for l in open(self.g.qemu_log).read().splitlines()[-20:]]
        except OSError:
            pass
        return lines

    def board_open(self):
        self.g.call("board /dev/ttyGS0", "ok")

    def board_src(self, data):
        """The board sends data: the init makes the same pattern there."""
        assert data == pattern(len(data))
        self.g.send("src b %d" % len(data))

    def board_sink(self, n):
        self.g.send("sink b %d" % n)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--arch", default="x86_64", choices=vm.programs("amd64"),
                    help="whose build is the program under test (default: x86_64, build/)")
    ap.add_argument("--linetap", default=None,
                    help="the program under test (default: the build of --arch)")
    ap.add_argument("--init", default=os.path.join(root, "build", "tests", "vm", "vm_init"),
                    help="the guest's init, built static")
    ap.add_argument("--work", default=os.path.join(root, "build", "tests", "vm"),
                    help="where the image, the sockets and the trace go")
    ap.add_argument("--cache", default=None, help="where the kernel package is kept "
                    "(default: WORK/kernel)")
    ap.add_argument("--machine", default="amd64", choices=["amd64", "i386"],
                    help="the PC whose kernel of tests/vm/kernels boots (default: amd64)")
    ap.add_argument("--kernel", default="6.1", choices=sorted({k[0] for k in vm.kernels()}),
                    help="which kernel of tests/vm/kernels to boot (default: 6.1)")
    ap.add_argument("--only", default="", help="comma-separated step names to run")
    ap.add_argument("--no-mends", action="store_true",
                    help="leave out the carrier and hardware-flow checks")
    ap.add_argument("--fetch-only", action="store_true",
                    help="fetch and unpack the kernel into the cache, and run nothing")
    ap.add_argument("--limit", type=int, default=0,
                    help="seconds the whole tier may take; 0 (the default): shown only, "
                    "since a busy host stretches it")
    o = ap.parse_args()
    o.linetap = o.linetap or vm.program_build(root, o.arch)
    o.cache = o.cache or os.path.join(o.work, "kernel")
    os.makedirs(o.work, exist_ok=True)
    for tool in (machines.machine(o.machine).qemu, "apt-get", "dpkg-deb", "depmod", "xz"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("vm tier: %s is missing (tools/deps installs it)" % tool, file=sys.stderr)
            return 2
    if o.fetch_only:
        vm.fetch_kernel(o.cache, o.kernel, o.machine)
        return 0
    for f in (o.linetap, o.init):
        if not os.access(f, os.X_OK):
            print("vm tier: skipped, %s is not built" % f, file=sys.stderr)
            return SKIPPED
    tier = Tier(o)
    total = tier.run()
    print(tier.r.table())
    if tier.diagnostics:
        print("\n" + "\n".join(tier.diagnostics))
    if tier.crashes:
        print("\nQEMU crashes (the step was retried once on a fresh VM):")
        for c in tier.crashes:
            print("  " + c)
    return tier.finish(total)


if __name__ == "__main__":
    sys.exit(main())
