"""The kernel packages the guests boot: the tier's lists, Debian's packages fetched once into a
cache, the kernel and its modules inside them, and the libraries a guest's programs name."""
import os
import re
import shutil
import struct
import subprocess

KERNELS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kernels")
PROGRAMS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")


class Failure(Exception):
    pass


class Unavailable(Failure):
    """A kernel package that cannot be had here: its runs are skipped, with this reason."""


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def kernels():
    """The kernels file's lines: (name, Debian architecture, meta package), in its order."""
    out = []
    with open(KERNELS_FILE) as f:
        for line in f:
            words = line.split("#")[0].split()
            if words:
                out.append(tuple(words[:3]))
    return out


def programs(arch="amd64"):
    """The architectures of the programs the tier runs on kernels of Debian architecture arch."""
    with open(PROGRAMS_FILE) as f:
        for line in f:
            words = line.split("#")[0].split()
            if words and words[0] == arch:
                return words[1:]
    return []


def program_build(root, arch):
    """The program of that architecture as its preset builds it (x86_64: the default preset)."""
    return os.path.join(root, "build" if arch == "x86_64" else "build-" + arch, "linetap")


def kernel_meta(name, arch="amd64"):
    for k in kernels():
        if k[0] == name and k[1] == arch:
            return k[2]
    raise Failure("tests/vm/kernels names no kernel %s for %s" % (name, arch))


def apt_name(pkg, arch):
    return pkg if arch == "amd64" else "%s:%s" % (pkg, arch)


def apt_update():
    if os.geteuid() != 0:
        return False
    run(["apt-get", "update", "-qq"], stdin=subprocess.DEVNULL)
    return True


def kernel_package(meta, arch="amd64"):
    """The versioned image package the meta package names (it moves with Debian's updates)."""
    query = apt_name(meta, arch)
    try:
        out = run(["apt-cache", "depends", query]).stdout
    except subprocess.CalledProcessError:
        # A foreign architecture's lists come once dpkg knows the architecture.
        if os.geteuid() == 0 and arch not in (run(["dpkg", "--print-architecture"]).stdout.split()
                                              + run(["dpkg", "--print-foreign-architectures"])
                                              .stdout.split()):
            run(["dpkg", "--add-architecture", arch])
        if not apt_update():
            raise Unavailable("apt knows no %s: run dpkg --add-architecture %s and apt-get update"
                              % (query, arch))
        try:
            out = run(["apt-cache", "depends", query]).stdout
        except subprocess.CalledProcessError:
            raise Unavailable("apt knows no " + query)
    m = re.search(r"Depends: (linux-image-\d[^\s:]*)", out)
    if not m:
        raise Unavailable("apt-cache names no versioned image package for " + query)
    return m.group(1)


def fetch_kernel(cache, name="6.1", arch="amd64"):
    """Downloads and unpacks a kernel of the kernels file into cache once; returns (kernel,
    moddir): the file QEMU boots (for amd64 the ELF vmlinux inside the bzImage)."""
    os.makedirs(cache, exist_ok=True)
    meta = kernel_meta(name, arch)
    pkg = kernel_package(meta, arch)
    try:
        return unpacked_kernel(cache, pkg, arch)
    except subprocess.CalledProcessError as e:
        # Lists older than the archive name a kernel it no longer holds.
        if not apt_update():
            raise Unavailable("apt-get download %s: %s" % (apt_name(pkg, arch),
                                                           (e.stderr or "").strip()))
        try:
            return unpacked_kernel(cache, kernel_package(meta, arch), arch)
        except subprocess.CalledProcessError as e:
            raise Unavailable("apt-get download %s: %s" % (apt_name(pkg, arch),
                                                           (e.stderr or "").strip()))


def unpacked_kernel(cache, pkg, arch="amd64"):
    root = os.path.join(cache, pkg)
    kernel = os.path.join(root, "vmlinux" if arch == "amd64" else "Image")
    if os.path.exists(kernel):
        return kernel, modules_dir(root)
    debs = [f for f in os.listdir(cache) if f.startswith(pkg + "_") and f.endswith(".deb")]
    if not debs:
        run(["apt-get", "download", apt_name(pkg, arch)], cwd=cache)
        debs = [f for f in os.listdir(cache) if f.startswith(pkg + "_") and f.endswith(".deb")]
    tmp = root + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    run(["dpkg-deb", "-x", os.path.join(cache, debs[0]), tmp])
    version = os.listdir(os.path.join(tmp, "lib", "modules"))[0]
    run(["depmod", "-b", tmp, version])
    boot = os.path.join(tmp, "boot")
    # powerpc's package ships the ELF vmlinux, the others a vmlinuz QEMU boots as it is.
    image = [f for f in os.listdir(boot) if re.match(r"vmlinu[xz]-", f)][0]
    if arch == "amd64":
        with open(os.path.join(tmp, "vmlinux"), "wb") as f:
            f.write(extract_vmlinux(os.path.join(boot, image)))
    else:
        shutil.copyfile(os.path.join(boot, image), os.path.join(tmp, "Image"))
    os.rename(tmp, root)
    return kernel, modules_dir(root)


def modules_dir(root):
    base = os.path.join(root, "lib", "modules")
    return os.path.join(base, os.listdir(base)[0])


def extract_vmlinux(bzimage):
    """The ELF kernel inside a bzImage: it boots through its PVH entry, without decompressing."""
    data = open(bzimage, "rb").read()
    setup_sects = data[0x1F1] or 4
    offset, length = struct.unpack_from("<II", data, 0x248)
    start = (setup_sects + 1) * 512 + offset
    payload = data[start:start + length]
    # 6.1 packs it with xz, 6.12 with zstd.
    if payload[:6] == b"\xfd7zXZ\x00":
        unpack = ["xz", "-dc", "--single-stream"]
    elif payload[:4] == b"\x28\xb5\x2f\xfd":
        unpack = ["zstd", "-dc"]
    else:
        raise Failure("the kernel's payload is neither xz nor zstd")
    # The payload's last 4 bytes are the unpacked size, which zstd takes for more input.
    if unpack[0] == "zstd":
        payload = payload[:-4]
    out = subprocess.run(unpack, input=payload, capture_output=True, check=True).stdout
    if out[:4] != b"\x7fELF":
        raise Failure("no ELF kernel in " + bzimage)
    return out


def module_order(moddir, wanted):
    """Module files in load order: each one after the modules it needs."""
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {}
    for path in deps:
        name = os.path.basename(path).split(".ko")[0]
        by_name[name] = path
        by_name[name.replace("-", "_")] = path
    order = []

    def add(path):
        if path in order:
            return
        for d in reversed(deps[path]):
            add(d)
        order.append(path)

    for w in wanted:
        if w not in by_name:
            raise Failure("module %s is not in the kernel package" % w)
        add(by_name[w])
    return order


def read_module(path):
    if path.endswith(".xz"):
        return subprocess.run(["xz", "-dc", path], capture_output=True, check=True).stdout
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
    return open(path, "rb").read()


def builtin(moddir, name):
    with open(os.path.join(moddir, "modules.builtin")) as f:
        return any(os.path.basename(l.strip()).split(".ko")[0].replace("-", "_") == name
                   for l in f)


def shared_libraries(binary):
    """The C library and loader the program under test is linked to, as the host has them."""
    out = run(["ldd", binary]).stdout
    libs = []
    for line in out.splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def cross_libraries(binary, root):
    """(path in the guest, file here) for each library and the loader a foreign program needs,
    and those they need in turn, from the cross C library under root (/usr/aarch64-linux-gnu)."""
    prog = run(["readelf", "-l", binary]).stdout
    m = re.search(r"program interpreter: (\S+)\]", prog)
    if not m:
        return []  # static
    loader = m.group(1)
    # mips64el's is in lib64, the others' in lib.
    here = [os.path.join(root, loader.lstrip("/")),
            os.path.join(root, "lib", os.path.basename(loader))]
    out = [(loader, os.path.realpath(next((h for h in here if os.path.exists(h)), here[-1])))]
    todo = [binary]
    seen = {os.path.basename(loader)}
    while todo:
        dyn = run(["readelf", "-d", todo.pop()]).stdout
        for lib in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dyn):
            if lib in seen:
                continue
            seen.add(lib)
            here = os.path.realpath(os.path.join(root, "lib", lib))
            if not os.path.exists(here):
                raise Failure("%s needs %s, which %s does not have" % (binary, lib, root))
            out.append(("/lib/" + lib, here))
            todo.append(here)
    return out
