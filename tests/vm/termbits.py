"""The termios flag bits by name, and a decoder in the harness's form: "cflag=0xcbd (B9600|CS8|
CREAD|HUPCL|CLOCAL)".

The values are the kernel's uapi asm-generic/termbits.h and termbits-common.h: the layout of
x86 and arm64, the only guests the tier boots. Other architectures have headers of their own:
mips moves IEXTEN (0x100), FLUSHO (0x2000) and TOSTOP (0x8000) in c_lflag; alpha, powerpc,
sparc and parisc were not checked against these.
"""

# (name, mask, value): a field of several bits (CBAUD, CSIZE, CRDLY, ...) is named by its value.
# A field at 0 (B0, CS5, NL0) names nothing, as in the harness.
IFLAG = [("IGNBRK", 0x1, 0x1), ("BRKINT", 0x2, 0x2), ("IGNPAR", 0x4, 0x4), ("PARMRK", 0x8, 0x8),
         ("INPCK", 0x10, 0x10), ("ISTRIP", 0x20, 0x20), ("INLCR", 0x40, 0x40),
         ("IGNCR", 0x80, 0x80), ("ICRNL", 0x100, 0x100), ("IUCLC", 0x200, 0x200),
         ("IXON", 0x400, 0x400), ("IXANY", 0x800, 0x800), ("IXOFF", 0x1000, 0x1000),
         ("IMAXBEL", 0x2000, 0x2000), ("IUTF8", 0x4000, 0x4000)]
OFLAG = [("OPOST", 0x1, 0x1), ("OLCUC", 0x2, 0x2), ("ONLCR", 0x4, 0x4), ("OCRNL", 0x8, 0x8),
         ("ONOCR", 0x10, 0x10), ("ONLRET", 0x20, 0x20), ("OFILL", 0x40, 0x40),
         ("OFDEL", 0x80, 0x80), ("NL1", 0x100, 0x100), ("CR1", 0x600, 0x200),
         ("CR2", 0x600, 0x400), ("CR3", 0x600, 0x600), ("TAB1", 0x1800, 0x800),
         ("TAB2", 0x1800, 0x1000), ("TAB3", 0x1800, 0x1800), ("BS1", 0x2000, 0x2000),
         ("VT1", 0x4000, 0x4000), ("FF1", 0x8000, 0x8000)]
# CBAUD (0x100f): B50..B38400 are 0x1..0xf, BOTHER 0x1000, B57600..B4000000 0x1001..0x100f.
_RATES = [50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400]
_HIGH_RATES = [57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000,
               1500000, 2000000, 2500000, 3000000, 3500000, 4000000]
CFLAG = ([("B%d" % r, 0x100f, i + 1) for i, r in enumerate(_RATES)] + [("BOTHER", 0x100f, 0x1000)]
         + [("B%d" % r, 0x100f, 0x1001 + i) for i, r in enumerate(_HIGH_RATES)]
         + [("CS6", 0x30, 0x10), ("CS7", 0x30, 0x20), ("CS8", 0x30, 0x30),
            ("CSTOPB", 0x40, 0x40), ("CREAD", 0x80, 0x80), ("PARENB", 0x100, 0x100),
            ("PARODD", 0x200, 0x200), ("HUPCL", 0x400, 0x400), ("CLOCAL", 0x800, 0x800),
            ("ADDRB", 0x20000000, 0x20000000), ("CMSPAR", 0x40000000, 0x40000000),
            ("CRTSCTS", 0x80000000, 0x80000000)])
LFLAG = [("ISIG", 0x1, 0x1), ("ICANON", 0x2, 0x2), ("XCASE", 0x4, 0x4), ("ECHO", 0x8, 0x8),
         ("ECHOE", 0x10, 0x10), ("ECHOK", 0x20, 0x20), ("ECHONL", 0x40, 0x40),
         ("NOFLSH", 0x80, 0x80), ("TOSTOP", 0x100, 0x100), ("ECHOCTL", 0x200, 0x200),
         ("ECHOPRT", 0x400, 0x400), ("ECHOKE", 0x800, 0x800), ("FLUSHO", 0x1000, 0x1000),
         ("PENDIN", 0x4000, 0x4000), ("IEXTEN", 0x8000, 0x8000), ("EXTPROC", 0x10000, 0x10000)]
WORDS = [("iflag", IFLAG), ("oflag", OFLAG), ("cflag", CFLAG), ("lflag", LFLAG)]

_TERMIOS = {n: (m, v) for _, table in WORDS for n, m, v in table}


def _find(name, table):
    if table is None:
        return _TERMIOS[name]
    for n, m, v in table:
        if n == name:
            return m, v
    raise KeyError(name)


def flags(*names, table=None):
    """The word that holds exactly the named bits (and field values)."""
    word = 0
    for n in names:
        word |= _find(n, table)[1]
    return word


def has(word, *names, table=None):
    """Every named bit is set (a named field holds that value)."""
    return all(word & m == v for m, v in (_find(n, table) for n in names))


def lacks(word, *names, table=None):
    """No named bit is set (no named field holds that value)."""
    return not any(word & m == v for m, v in (_find(n, table) for n in names))


def names(word, table):
    """The names of what is set in word, and in hex what no name covers; "" for 0."""
    out, named = [], 0
    for n, m, v in table:
        if v and word & m == v:
            out.append(n)
            named |= m
    rest = word & ~named
    if rest:
        out.append("0x%x" % rest)
    return "|".join(out)


def word_text(label, word, table):
    """label=0xWORD (NAMES), or label=0x0."""
    n = names(word, table)
    return "%s=0x%x (%s)" % (label, word, n) if n else "%s=0x%x" % (label, word)


def record_text(r):
    """The four flag words of a record {"iflag": ..., ...}, each with its names."""
    return " ".join(word_text(k, r[k], table) for k, table in WORDS)
