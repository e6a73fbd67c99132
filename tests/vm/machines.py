"""The machines the guests boot, one row each, and the one launcher that starts any of them.

A row is data: the QEMU program and the arguments that make the machine, and its serial
console, where the kernel keeps quiet at loglevel=1. The host's channel, which carries the
init's protocol, is that serial port, or a virtio port where the serial port is the line under
test (the kernel's console is then a virtio console into a file). Adding a machine is adding a
row.
"""
import collections
import ctypes
import os
import signal
import subprocess

# ctl: a second UART the channel takes where the kernel's early console would cut into its
# lines on the first (Malta's prints past loglevel=1); None: the console's port.
Machine = collections.namedtuple("Machine", "qemu args console ctl", defaults=[None])

VIRTIO_CTL = "/dev/vport0p1"

MACHINES = {
    "amd64": Machine(qemu="qemu-system-x86_64", args=[], console="ttyS0"),
    # 686-pae needs PAE, which QEMU's default 32-bit CPU lacks.
    "i386": Machine(qemu="qemu-system-i386", args=["-cpu", "max"], console="ttyS0"),
    "arm64": Machine(qemu="qemu-system-aarch64", args=["-M", "virt", "-cpu", "cortex-a57"],
                     console="ttyAMA0"),
    "armhf": Machine(qemu="qemu-system-arm", args=["-M", "virt", "-cpu", "cortex-a15"],
                     console="ttyAMA0"),
    # The hypervisor's console (spapr-vty); TCG has none of the speculation mitigations.
    "ppc64el": Machine(qemu="qemu-system-ppc64",
                       args=["-M", "pseries,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,"
                             "cap-ccf-assist=off"],
                       console="hvc0"),
    # The SCLP's VT220 console.
    "s390x": Machine(qemu="qemu-system-s390x", args=["-M", "s390-ccw-virtio"],
                     console="ttysclp0"),
    # The Malta board's super-I/O 16550s.
    "mips64el": Machine(qemu="qemu-system-mips64el", args=["-M", "malta", "-cpu", "5KEc"],
                        console="ttyS0", ctl="ttyS1"),
    "mipsel": Machine(qemu="qemu-system-mipsel", args=["-M", "malta"], console="ttyS0",
                      ctl="ttyS1"),
}

LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """In the child: QEMU is killed when the tier ends, also when ctest's timeout kills it."""
    LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def machine(arch):
    if arch not in MACHINES:
        raise KeyError("tests/vm/machines.py has no machine for " + arch)
    return MACHINES[arch]


def launch(arch, kernel, image, workdir, sockdir, devices=(), append=(), cpus=1, memory=256,
           icount=False, qmp=False, virtio_ctl=False, ctl_modules=()):
    """Starts ARCH's machine on kernel and image, its channel on sockdir/ctl.sock (QEMU waits
    for the host there), QMP on sockdir/qmp.sock when asked; devices and append are the run's
    own; virtio_ctl: the channel is a virtio port, whose driver's modules the init loads.
    Returns the process; QEMU's output is in workdir/qemu.out and, with a virtio channel, the
    kernel's in workdir/kernel.out."""
    m = machine(arch)
    p = lambda n: os.path.join(sockdir, n)
    words = ["console=" + ("hvc0" if virtio_ctl else m.console), "loglevel=1", "panic=-1"]
    cmd = [m.qemu] + m.args + [
        "-accel", "tcg", "-smp", str(cpus), "-m", str(memory), "-nodefaults",
        "-no-user-config", "-display", "none", "-nic", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", image,
        "-chardev", "socket,id=ctl,path=%s,server=on,wait=on" % p("ctl.sock")]
    if virtio_ctl:
        words.append("linetap_ctl=" + VIRTIO_CTL)
        if ctl_modules:
            words.append("linetap_ctl_modules=" + ",".join(ctl_modules))
        cmd += ["-device", "virtio-serial-pci,id=vs",
                "-device", "virtserialport,bus=vs.0,nr=1,chardev=ctl",
                "-chardev", "file,id=klog,path=" + os.path.join(workdir, "kernel.out"),
                "-device", "virtconsole,bus=vs.0,nr=0,chardev=klog"]
    elif m.ctl:
        words.append("linetap_ctl=/dev/" + m.ctl)
        cmd += ["-serial", "file:" + os.path.join(workdir, "kernel.out"), "-serial", "chardev:ctl"]
    else:
        if m.console != "ttyS0":
            words.append("linetap_ctl=/dev/" + m.console)
        cmd += ["-serial", "chardev:ctl"]
    if qmp:
        cmd += ["-qmp", "unix:%s,server=on,wait=off" % p("qmp.sock")]
    if icount:
        # The guest's clock counts its instructions (one a nanosecond) and skips its idle
        # spells: each wait in the tests lasts as long on a loaded host as on an idle one.
        cmd += ["-icount", "shift=0,sleep=off"]
    cmd += list(devices) + ["-append", " ".join(words + list(append))]
    with open(os.path.join(workdir, "qemu.out"), "wb") as out:
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=die_with_parent)
