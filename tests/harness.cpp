#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace harness
{

static std::string env_or_die(const char *name)
{
    const char *v = getenv(name);
    if (!v || !*v) {
        fprintf(stderr, "%s is not set: run the tests through ctest\n", name);
        abort();
    }
    return v;
}

static std::string existing(const char *name)
{
    std::string path = env_or_die(name);
    if (access(path.c_str(), F_OK) != 0)
        throw std::runtime_error(std::string(name) + "=" + path + ": " + strerror(errno) +
                                 ": build it first, or point " + name + " at a built one");
    return path;
}

std::string binary() { return existing("LINETAP_BIN"); }
std::string recorder() { return existing("LINETAP_TERMREC"); }
bool preload_reaches() { return getenv("LINETAP_NO_PRELOAD") == nullptr; }

std::vector<std::string> exec_prefix()
{
    std::vector<std::string> words;
    std::istringstream in(getenv("LINETAP_EXEC") ? getenv("LINETAP_EXEC") : "");
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::vector<std::string> command()
{
    std::vector<std::string> c = exec_prefix();
    c.push_back(binary());
    return c;
}

// A variant whose binary or emulator is not there was not built here: ctest reports it as
// skipped (SKIP_RETURN_CODE), with the reason, before any test runs. Of the prefix only its
// command is a file; the rest are its options (a loader's --library-path and its folders).
static const bool variant_present = [] {
    const char *bin = getenv("LINETAP_BIN");
    std::vector<std::string> need, prefix = exec_prefix();
    if (!prefix.empty())
        need.push_back(prefix.front());
    if (bin && *bin)
        need.push_back(bin);
    for (const std::string &p : need)
        if (access(p.c_str(), X_OK) != 0) {
            printf("skipped: %s is not there (build its preset; tools/deps installs qemu-user)\n",
                   p.c_str());
            exit(77);
        }
    return true;
}();

termios get_termios(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        throw std::runtime_error("tcgetattr: " + std::string(strerror(errno)));
    return t;
}

termios cooked_console()
{
    termios t{};
    t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = 0xf | CS8 | CREAD | HUPCL; // 0xf: the kernel's code for 38400
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    const cc_t cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22};
    memcpy(t.c_cc, cc, sizeof cc);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

std::string hex(const std::string &bytes)
{
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        s += b;
    }
    return s;
}

// The Linux values of the flag bits (the generic layout the suites compare against), so that a
// message names them beside the hex. A field of several bits is named by its value.
struct bit_name {
    const char *name;
    unsigned long mask, value;
};
static const bit_name iflag_names[] = {
    {"IGNBRK", 0x1, 0x1},      {"BRKINT", 0x2, 0x2},        {"IGNPAR", 0x4, 0x4},
    {"PARMRK", 0x8, 0x8},      {"INPCK", 0x10, 0x10},       {"ISTRIP", 0x20, 0x20},
    {"INLCR", 0x40, 0x40},     {"IGNCR", 0x80, 0x80},       {"ICRNL", 0x100, 0x100},
    {"IUCLC", 0x200, 0x200},   {"IXON", 0x400, 0x400},      {"IXANY", 0x800, 0x800},
    {"IXOFF", 0x1000, 0x1000}, {"IMAXBEL", 0x2000, 0x2000}, {"IUTF8", 0x4000, 0x4000},
};
static const bit_name oflag_names[] = {
    {"OPOST", 0x1, 0x1},     {"OLCUC", 0x2, 0x2},      {"ONLCR", 0x4, 0x4},
    {"OCRNL", 0x8, 0x8},     {"ONOCR", 0x10, 0x10},    {"ONLRET", 0x20, 0x20},
    {"OFILL", 0x40, 0x40},   {"OFDEL", 0x80, 0x80},    {"NL1", 0x100, 0x100},
    {"CR1", 0x600, 0x200},   {"CR2", 0x600, 0x400},    {"CR3", 0x600, 0x600},
    {"TAB1", 0x1800, 0x800}, {"TAB2", 0x1800, 0x1000}, {"TAB3", 0x1800, 0x1800},
    {"BS1", 0x2000, 0x2000}, {"VT1", 0x4000, 0x4000},  {"FF1", 0x8000, 0x8000},
};
static const bit_name cflag_names[] = {
    {"B300", 0x100f, 0x7},
    {"B1200", 0x100f, 0x9},
    {"B2400", 0x100f, 0xb},
    {"B4800", 0x100f, 0xc},
    {"B9600", 0x100f, 0xd},
    {"B19200", 0x100f, 0xe},
    {"B38400", 0x100f, 0xf},
    {"BOTHER", 0x100f, 0x1000},
    {"B57600", 0x100f, 0x1001},
    {"B115200", 0x100f, 0x1002},
    {"CS6", 0x30, 0x10},
    {"CS7", 0x30, 0x20},
    {"CS8", 0x30, 0x30},
    {"CSTOPB", 0x40, 0x40},
    {"CREAD", 0x80, 0x80},
    {"PARENB", 0x100, 0x100},
    {"PARODD", 0x200, 0x200},
    {"HUPCL", 0x400, 0x400},
    {"CLOCAL", 0x800, 0x800},
    {"CMSPAR", 0x40000000, 0x40000000},
    {"CRTSCTS", 0x80000000, 0x80000000},
};
static const bit_name lflag_names[] = {
    {"ISIG", 0x1, 0x1},         {"ICANON", 0x2, 0x2},
    {"XCASE", 0x4, 0x4},        {"ECHO", 0x8, 0x8},
    {"ECHOE", 0x10, 0x10},      {"ECHOK", 0x20, 0x20},
    {"ECHONL", 0x40, 0x40},     {"NOFLSH", 0x80, 0x80},
    {"TOSTOP", 0x100, 0x100},   {"ECHOCTL", 0x200, 0x200},
    {"ECHOPRT", 0x400, 0x400},  {"ECHOKE", 0x800, 0x800},
    {"FLUSHO", 0x1000, 0x1000}, {"PENDIN", 0x4000, 0x4000},
    {"IEXTEN", 0x8000, 0x8000}, {"EXTPROC", 0x10000, 0x10000},
};

// The names of the bits set in a word, and in hex what no name covers (a speed code outside
// the table, the input speed); "" for 0.
template <size_t N> static std::string names(unsigned long word, const bit_name (&table)[N])
{
    std::string s;
    unsigned long named = 0;
    for (const bit_name &b : table)
        if ((word & b.mask) == b.value) {
            s += s.empty() ? "" : "|";
            s += b.name;
            named |= b.mask;
        }
    if (unsigned long rest = word & ~named) {
        char b[24];
        snprintf(b, sizeof b, "%s0x%lx", s.empty() ? "" : "|", rest);
        s += b;
    }
    return s;
}

static std::string word(const char *label, unsigned long w, std::string (*name)(unsigned long))
{
    char b[32];
    snprintf(b, sizeof b, "%s=0x%lx", label, w);
    std::string n = name(w);
    return n.empty() ? b : std::string(b) + " (" + n + ")";
}

static std::string iflag_of(unsigned long w) { return names(w, iflag_names); }
static std::string oflag_of(unsigned long w) { return names(w, oflag_names); }
static std::string cflag_of(unsigned long w) { return names(w, cflag_names); }
static std::string lflag_of(unsigned long w) { return names(w, lflag_names); }

std::string flags(const termios &t)
{
    return word("iflag", t.c_iflag, iflag_of) + " " + word("oflag", t.c_oflag, oflag_of) + " " +
           word("cflag", t.c_cflag, cflag_of) + " " + word("lflag", t.c_lflag, lflag_of);
}

extern "C" int linetap_get_speeds2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed);
extern "C" int linetap_set_speeds2(int fd, unsigned ispeed, unsigned ospeed);

Speeds2 get_speeds2(int fd)
{
    Speeds2 s;
    if (linetap_get_speeds2(fd, &s.cflag, &s.ispeed, &s.ospeed) != 0)
        throw std::runtime_error("TCGETS2: " + std::string(strerror(errno)));
    return s;
}

void set_speeds2(int fd, unsigned ispeed, unsigned ospeed)
{
    if (linetap_set_speeds2(fd, ispeed, ospeed) != 0)
        throw std::runtime_error("TCSETS2: " + std::string(strerror(errno)));
}

std::string line_flags(const termios &t)
{
    termios u = t;
    const tcflag_t cbaud = 0x100f, cibaud = 0x100f0000;
    if ((u.c_cflag & cibaud) == (u.c_cflag & cbaud) << 16)
        u.c_cflag &= ~cibaud;
    return flags(u);
}

// A speed word holds the kernel's code (glibc before 2.42) or the rate itself (from 2.42 on).
static unsigned long rate_of(unsigned long speed)
{
    static const unsigned long rates[] = {
        0,       50,      75,      110,     134,     150,     200,    300,
        600,     1200,    1800,    2400,    4800,    9600,    19200,  38400,
        57600,   115200,  230400,  460800,  500000,  576000,  921600, 1000000,
        1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    if (speed <= 0xf)
        return rates[speed];
    if (speed >= 0x1001 && speed <= 0x100f)
        return rates[speed - 0x1001 + 16];
    return speed;
}

std::string differences(const termios &want, const termios &got)
{
    std::string d;
    auto field = [&d](const std::string &name, unsigned long w, unsigned long g,
                      std::string (*named)(unsigned long) = nullptr) {
        if (w != g) {
            char b[96];
            snprintf(b, sizeof b, "%s: want 0x%lx, got 0x%lx", name.c_str(), w, g);
            d += b;
            if (named)
                d += " (want " + named(w) + ", got " + named(g) + ")";
            d += "; ";
        }
    };
    // Records read through different C libraries differ in form only: CIBAUD 0 or the output
    // code, speed words as codes or rates.
    auto cflag = [](const termios &t) {
        const tcflag_t cbaud = 0x100f, cibaud = 0x100f0000;
        tcflag_t c = t.c_cflag;
        return (c & cibaud) == (c & cbaud) << 16 ? c & ~cibaud : c;
    };
    field("c_iflag", want.c_iflag, got.c_iflag, iflag_of);
    field("c_oflag", want.c_oflag, got.c_oflag, oflag_of);
    field("c_cflag", cflag(want), cflag(got), cflag_of);
    field("c_lflag", want.c_lflag, got.c_lflag, lflag_of);
    field("c_line", want.c_line, got.c_line);
    for (size_t i = 0; i < NCCS; i++)
        field("c_cc[" + std::to_string(i) + "]", want.c_cc[i], got.c_cc[i]);
    field("c_ispeed (rate)", rate_of(want.c_ispeed), rate_of(got.c_ispeed));
    field("c_ospeed (rate)", rate_of(want.c_ospeed), rate_of(got.c_ospeed));
    return d;
}

TempFile::TempFile(const std::string &bytes)
{
    char tmpl[] = "/tmp/linetap-test-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        throw std::runtime_error("mkstemp: " + std::string(strerror(errno)));
    close(fd);
    path = tmpl;
    std::ofstream(path, std::ios::binary) << bytes;
}

TempFile::~TempFile() { unlink(path.c_str()); }

TempDir::TempDir()
{
    char tmpl[] = "/tmp/linetap-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string> line_args(const std::string &dev, const std::string &b,
                                   const std::string &d, const std::string &p, const std::string &s,
                                   const std::string &f, const std::string &e)
{
    return {dev, "-b", b, "-d", d, "-p", p, "-s", s, "-f", f, "-e", e};
}

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); !needle.empty() && at != std::string::npos;
         at = hay.find(needle, at + needle.size()))
        n++;
    return n;
}

int pending(int fd)
{
    int have = -1;
    return ioctl(fd, FIONREAD, &have) == 0 ? have : -1;
}

int wait_pending(int fd, int n, ms limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    int have;
    while ((have = pending(fd)) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return have;
}

std::string control_chars(const termios &t, size_t n)
{
    return hex(std::string(reinterpret_cast<const char *>(t.c_cc), std::min<size_t>(n, NCCS)));
}

std::string test_name(const std::string &what)
{
    std::string n;
    for (char ch : what)
        n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

uint32_t checksum(const std::string &bytes)
{
    uint32_t h = 2166136261u; // FNV-1a: order matters, so reordering shows too
    for (unsigned char c : bytes)
        h = (h ^ c) * 16777619u;
    return h;
}

static void open_pty(int &master, int &slave, std::string &path)
{
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty: " + std::string(strerror(errno)));
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    path = name;
}

// The stand-in shell's `fg`, on SIGUSR1: the job gets the console, then a continue.
static int shell_con = -1;
static pid_t shell_job = -1;
static void shell_fg(int)
{
    tcsetpgrp(shell_con, shell_job);
    kill(-shell_job, SIGCONT);
}

Session::Session(Options o)
{
    stdout_to_pty_ = o.stdout_to_pty;
    if (o.with_device)
        open_pty(dev_master_, dev_slave_, dev_path_);
    if (o.with_device && o.device_termios)
        tcsetattr(dev_slave_, TCSANOW, &*o.device_termios);
    open_pty(con_master_, con_slave_, con_path_);
    termios cooked = o.console_termios ? *o.console_termios : cooked_console();
    tcsetattr(con_slave_, TCSANOW, &cooked);
    if (o.setup)
        o.setup(dev_slave_, con_slave_);
    con_before_ = get_termios(con_slave_);
    if (o.with_device)
        dev_before_ = get_termios(dev_slave_);

    char tmpl[] = "/tmp/linetap-rec-XXXXXX";
    int rfd = mkstemp(tmpl);
    if (rfd < 0)
        throw std::runtime_error("mkstemp");
    close(rfd);
    rec_path_ = tmpl;

    int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, in_p[2] = {-1, -1};
    if (o.stdin_pipe && pipe2(in_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (!o.stdout_to_pty && pipe2(out_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (!o.stderr_to_pty && pipe2(err_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    std::vector<std::string> args = o.bin.empty() ? command() : std::vector<std::string>{o.bin};
    for (const std::string &a : o.args)
        args.push_back(a == "{dev}" ? dev_path_ : a == "{con}" ? con_path_ : a);
    std::string stdin_file = o.stdin_file == "{dev}" ? dev_path_ : o.stdin_file;
    console_in_ = !o.stdin_pipe && stdin_file.empty();
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    if (o.record) {
        env.push_back("LD_PRELOAD=" + recorder() + (o.preload.empty() ? "" : ":" + o.preload));
        env.push_back("LINETAP_TERMREC_OUT=" + rec_path_);
    } else if (!o.preload.empty()) {
        env.push_back("LD_PRELOAD=" + o.preload);
    }
    for (const std::string &e : o.env)
        env.push_back(e);
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int job_p[2] = {-1, -1};
    if (o.job != Options::Job::none && pipe2(job_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork");
    if (pid_ == 0) {
        // As a shell would start it: a session of its own with the console as its terminal.
        setsid();
        int con = open(con_path_.c_str(), O_RDWR | (o.no_ctty ? O_NOCTTY : 0));
        if (con < 0)
            _exit(126);
        if (!o.no_ctty)
            ioctl(con, TIOCSCTTY, 0);
        int in = o.stdin_pipe ? in_p[0] : con;
        if (!stdin_file.empty()) {
            in = open(stdin_file.c_str(), O_RDONLY);
            if (in < 0)
                _exit(126);
        }
        dup2(in, 0);
        dup2(o.stdout_to_pty ? con : out_p[1], 1);
        if (o.console_nonblock)
            fcntl(con, F_SETFL, fcntl(con, F_GETFL) | O_NONBLOCK);
        if (o.stdout_nonblock)
            fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
        dup2(o.stderr_to_pty ? con : err_p[1], 2);
        if (o.job != Options::Job::none) {
            // The stand-in shell: it reports the job's pid, waits for its end (a stop is no
            // end) and reports its status. A hang-up of the console must not end it first.
            signal(SIGHUP, SIG_IGN);
            pid_t job = fork();
            if (job < 0)
                _exit(126);
            if (job > 0) {
                setpgid(job, job);
                shell_con = con;
                shell_job = job;
                signal(SIGTTOU, SIG_IGN);
                signal(SIGUSR1, shell_fg);
                if (o.job == Options::Job::foreground)
                    tcsetpgrp(con, job);
                if (write(job_p[1], &job, sizeof job) != sizeof job)
                    _exit(126);
                int st = 0;
                while (waitpid(job, &st, 0) < 0 && errno == EINTR) {
                }
                if (write(job_p[1], &st, sizeof st) != sizeof st)
                    _exit(126);
                _exit(0);
            }
            setpgid(0, 0);
            if (o.job == Options::Job::foreground) {
                // Either side may come first; the job's own call must not stop it.
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(con, getpid());
            }
        }
        closefrom(3);
        if (o.fd_floor > 3) {
            // Room above the floor, so that the program's own open lands there.
            rlim_t need = static_cast<rlim_t>(o.fd_floor) + 64;
            rlimit now{};
            getrlimit(RLIMIT_NOFILE, &now);
            rlimit lim{need, now.rlim_max > need ? now.rlim_max : need};
            if (now.rlim_cur < need && setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(126);
            int null = open("/dev/null", O_RDONLY);
            for (int fd = 3; fd < o.fd_floor; fd++)
                if (fd != null && dup2(null, fd) < 0)
                    _exit(126);
        }
        for (int fd : o.closed)
            close(fd);
        // No core files from the signals that tests send.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : o.blocked)
            sigaddset(&mask, sig);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        for (int sig : o.ignored)
            signal(sig, SIG_IGN);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (job_p[0] >= 0) {
        close(job_p[1]);
        shell_ = pid_;
        job_r_ = job_p[0];
        pid_t job = -1;
        if (read(job_r_, &job, sizeof job) != sizeof job)
            throw std::runtime_error("the stand-in shell did not start the job");
        pid_ = job;
    }
    if (in_p[0] >= 0) {
        close(in_p[0]);
        in_w_ = in_p[1];
        fcntl(in_w_, F_SETFL, fcntl(in_w_, F_GETFL) | O_NONBLOCK);
    }
    if (out_p[1] >= 0) {
        close(out_p[1]);
        out_r_ = out_p[0];
        start_reader(out_r_, out_s_);
    }
    if (err_p[1] >= 0) {
        close(err_p[1]);
        err_r_ = err_p[0];
        start_reader(err_r_, err_s_);
    }
    // Non-blocking, so that a write into a queue the program no longer empties cannot hang.
    for (int fd : {dev_master_, con_master_})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (dev_master_ >= 0)
        start_reader(dev_master_, dev_s_);
    start_reader(con_master_, con_s_);
}

Session::~Session()
{
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(shell_ > 0 ? shell_ : pid_, &st, 0);
    }
    if (job_r_ >= 0)
        close(job_r_);
    if (in_w_ >= 0)
        close(in_w_);
    for (Stream *s : {&dev_s_, &out_s_, &err_s_, &con_s_})
        stop_reader(*s);
    for (int fd : {dev_master_, dev_slave_, con_master_, con_slave_, out_r_, err_r_})
        if (fd >= 0)
            close(fd);
    unlink(rec_path_.c_str());
}

void Session::start_reader(int fd, Stream &s)
{
    s.thread = std::thread([fd, &s] {
        char buf[65536];
        while (!s.stop) {
            if (s.paused) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 10);
            if (r <= 0)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            std::lock_guard<std::mutex> g(s.m);
            if (n <= 0) {
                // A pty master reads EIO while no slave is open; that is no end for a device
                // that linetap may open again, so only a pipe's end closes the stream.
                if (n < 0 && errno == EIO) {
                    s.cv.notify_all();
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                s.closed = true;
                s.cv.notify_all();
                return;
            }
            s.data.append(buf, static_cast<size_t>(n));
            s.cv.notify_all();
        }
    });
}

void Session::stop_reader(Stream &s)
{
    s.stop = true;
    if (s.thread.joinable())
        s.thread.join();
}

Stream &Session::out_stream() { return stdout_to_pty_ ? con_s_ : out_s_; }

// Writes all of bytes to a master; false when the other side has taken nothing for limit.
static bool write_full(int fd, const std::string &bytes, ms limit)
{
    using clock = std::chrono::steady_clock;
    auto moved = clock::now();
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (clock::now() - moved >= limit)
                return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        if (n <= 0)
            throw std::runtime_error("write: " + std::string(strerror(errno)));
        off += static_cast<size_t>(n);
        moved = clock::now();
    }
    return true;
}

void Session::type(const std::string &bytes)
{
    ms limit = stalled_ ? 0ms : 5000ms;
    if (!write_full(con_master_, bytes, limit))
        ran_out("the console to take the keys typed", limit, "");
}

void Session::feed(const std::string &bytes)
{
    ms limit = stalled_ ? 0ms : 5000ms;
    if (in_w_ < 0 || !write_full(in_w_, bytes, limit))
        ran_out("the standard input pipe to take the bytes fed", limit, "");
}

void Session::close_stdin()
{
    if (in_w_ >= 0)
        close(in_w_);
    in_w_ = -1;
}

void Session::remote(const std::string &bytes)
{
    ms limit = stalled_ ? 0ms : 5000ms;
    if (!write_full(dev_master_, bytes, limit))
        ran_out("the device to take the bytes sent", limit, "");
}

// Waits for done, giving up once nothing new has come for limit (and at the latest after twelve
// limits, or a minute, of steady trickle).
static bool wait_quiet(Stream &s, std::unique_lock<std::mutex> &g,
                       const std::function<bool()> &done, ms limit)
{
    using clock = std::chrono::steady_clock;
    auto start = clock::now(), moved = start;
    auto last = start + std::max<ms>(12 * limit, 60s);
    size_t seen = s.data.size();
    for (;;) {
        if (done())
            return true;
        if (s.data.size() != seen) {
            seen = s.data.size();
            moved = clock::now();
        }
        auto until = std::min(moved + limit, last);
        if (clock::now() >= until)
            return false;
        s.cv.wait_until(g, until);
    }
}

void Session::ran_out(const char *what, ms limit, const std::string &have)
{
    if (stalled_ || limit.count() == 0)
        return;
    stalled_ = true;
    siginfo_t si{};
    bool ended = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 si.si_pid == pid_;
    std::string tail = have.size() > 48 ? have.substr(have.size() - 48) : have;
    ADD_FAILURE() << "Timed out: " << limit.count()
                  << " ms passed without progress while waiting for " << what << "; the program "
                  << (ended || status_ ? "has ended" : "is still running") << "; " << have.size()
                  << " bytes arrived, the last ones [" << hex(tail)
                  << "]. The rest of this test's waits give up at once.";
}

std::string Session::View::wait(size_t n, ms limit)
{
    if (r_.stalled_)
        limit = 0ms;
    std::string have;
    bool done;
    {
        std::unique_lock<std::mutex> g(s_.m);
        done = wait_quiet(
            s_, g, [&] { return s_.data.size() >= n || s_.closed; }, limit);
        have = s_.data;
    }
    if (!done) {
        std::string what = n == SIZE_MAX ? std::string(name_) + " to end"
                                         : std::to_string(n) + " bytes on " + name_;
        r_.ran_out(what.c_str(), limit, have);
    }
    return have;
}

bool Session::View::until(const std::function<bool(const std::string &)> &pred, ms limit)
{
    if (r_.stalled_)
        limit = 0ms;
    std::string have;
    bool done;
    {
        std::unique_lock<std::mutex> g(s_.m);
        done = wait_quiet(
            s_, g, [&] { return pred(s_.data); }, limit);
        have = s_.data;
    }
    if (!done)
        r_.ran_out((std::string("what the test expects on ") + name_).c_str(), limit, have);
    return done;
}

bool Session::View::starts(const std::string &want, ms limit)
{
    if (r_.stalled_)
        limit = 0ms;
    std::string have;
    bool done;
    auto begins = [&] { return s_.data.compare(0, want.size(), want) == 0; };
    {
        std::unique_lock<std::mutex> g(s_.m);
        done = wait_quiet(
            s_, g,
            [&] {
                size_t k = std::min(s_.data.size(), want.size());
                return s_.data.size() >= want.size() || s_.closed ||
                       s_.data.compare(0, k, want, 0, k) != 0;
            },
            limit);
        have = s_.data;
        if (done)
            return begins() && have.size() >= want.size();
    }
    r_.ran_out((std::to_string(want.size()) + " expected bytes on " + name_).c_str(), limit, have);
    return false;
}

bool Session::wait_ready(ms limit)
{
    // The banner is written before the console switches; the switch is the last tcsetattr on
    // the console before the relay, so wait for the recorder to have seen it. Where it sees
    // nothing, the console reads back in relay mode: break ignored, no signals, no lines.
    if (stalled_)
        return false;
    auto switched = [this] {
        // Standard input that is no terminal is not switched: the banner is the last sign.
        if (!preload_reaches() && !console_in_)
            return err().now().find(std::string(98, '*') + "\n\n") != std::string::npos;
        if (!preload_reaches()) {
            termios t = get_termios(con_slave_);
            return (t.c_iflag & IGNBRK) != 0 && (t.c_lflag & (ISIG | ICANON)) == 0;
        }
        for (const Call &c : calls())
            if (c.name == "tcsetattr" && c.fd == 0)
                return true;
        return false;
    };
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (switched())
            return true;
        siginfo_t si{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            si.si_pid == pid_)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    ran_out("start-up to switch the console to relay mode", limit, err().now());
    return false;
}

std::optional<int> Session::wait_exit(ms limit)
{
    if (status_)
        return status_;
    if (stalled_)
        limit = 0ms;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(shell_ > 0 ? shell_ : pid_, &st, WNOHANG);
        if (r > 0 && shell_ > 0 && read(job_r_, &st, sizeof st) != sizeof st)
            throw std::runtime_error("the stand-in shell did not report the job's status");
        if (r > 0) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ran_out("the program to end", limit, "");
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
}

char Session::state() const
{
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return '?';
    size_t paren = line.rfind(')'); // the name may hold blanks and parentheses
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

bool Session::wait_state(char want, ms limit) const
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (state() != want) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void Session::foreground() { kill(shell_, SIGUSR1); }

void Session::hangup_device()
{
    stop_reader(dev_s_);
    close(dev_master_);
    dev_master_ = -1;
}

void Session::hangup_console()
{
    stop_reader(con_s_);
    close(con_master_);
    con_master_ = -1;
}

void Session::close_stdout_reader()
{
    stop_reader(out_s_);
    close(out_r_);
    out_r_ = -1;
}

void Session::pause_out(bool paused) { out_stream().paused = paused; }

static unsigned long field_hex(const std::string &v) { return std::stoul(v, nullptr, 16); }

std::vector<Call> Session::calls() const
{
    std::vector<Call> out;
    std::ifstream in(rec_path_);
    std::string line;
    while (std::getline(in, line)) {
        // A line with no newline yet is one the recorder is still writing: read it next time.
        if (in.eof())
            break;
        std::istringstream ws(line);
        Call c;
        ws >> c.name;
        std::string tok;
        while (ws >> tok) {
            size_t eq = tok.find('=');
            if (eq == std::string::npos)
                continue;
            std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
            if (k == "fd")
                c.fd = std::stoi(v);
            else if (k == "path")
                c.path = v;
            else if (k == "ret")
                c.ret = std::stoi(v);
            else if (k == "act")
                c.act = std::stoi(v);
            else if (k == "queue")
                c.queue = std::stoi(v);
            else if (k == "iflag") {
                c.rec.c_iflag = static_cast<tcflag_t>(field_hex(v));
                c.has_record = true;
            } else if (k == "oflag")
                c.rec.c_oflag = static_cast<tcflag_t>(field_hex(v));
            else if (k == "cflag")
                c.rec.c_cflag = static_cast<tcflag_t>(field_hex(v));
            else if (k == "lflag")
                c.rec.c_lflag = static_cast<tcflag_t>(field_hex(v));
            else if (k == "line")
                c.rec.c_line = static_cast<cc_t>(std::stoi(v));
            else if (k == "ispeed")
                c.rec.c_ispeed = static_cast<speed_t>(field_hex(v));
            else if (k == "ospeed")
                c.rec.c_ospeed = static_cast<speed_t>(field_hex(v));
            else if (k == "cc")
                for (size_t i = 0; i < NCCS && 2 * i + 1 < v.size(); i++)
                    c.rec.c_cc[i] = static_cast<cc_t>(std::stoi(v.substr(2 * i, 2), nullptr, 16));
        }
        out.push_back(c);
    }
    return out;
}

std::vector<Call> Session::calls_on(const std::string &path) const
{
    std::vector<Call> all = calls(), out;
    for (const Call &c : all)
        if (c.path == path)
            out.push_back(c);
    return out;
}

std::vector<Call> Session::sets_on(const std::string &path) const
{
    std::vector<Call> sets;
    for (const Call &c : calls_on(path))
        if (c.name == "tcsetattr")
            sets.push_back(c);
    return sets;
}

std::chrono::nanoseconds Session::cpu_time() const
{
    long long total = 0;
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return std::chrono::nanoseconds(0);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (f >> ns)
            total += ns;
    }
    closedir(d);
    return std::chrono::nanoseconds(total);
}

long Session::voluntary_switches() const
{
    long total = 0;
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return total;
}

static char state_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() ? s[paren + 2] : '?';
}

bool Session::wait_idle(ms limit)
{
    if (stalled_)
        return false;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        long before = voluntary_switches();
        std::this_thread::sleep_for(200ms);
        if (state_of(pid_) == 'S' && voluntary_switches() == before && before >= 0)
            return true;
    }
    ran_out("the program to sleep with no wake-up for 200 ms", limit, "");
    return false;
}

bool Session::wait_for(const std::function<bool()> &state, const char *what, ms limit)
{
    if (stalled_)
        return state();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!state()) {
        if (std::chrono::steady_clock::now() >= until) {
            ran_out(what, limit, "");
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool Session::wait_device_programmed(ms limit)
{
    return wait_for(
        [this] {
            // Unseen by the recorder: the device reads back changed, or the prompt, written
            // once the line is programmed, has come.
            if (!preload_reaches())
                return differences(dev_before_, get_termios(dev_slave_)) != "" ||
                       err().now().find(prompt) != std::string::npos ||
                       out().now().find(prompt) != std::string::npos;
            for (const Call &c : calls_on(dev_path_))
                if (c.name == "tcsetattr")
                    return true;
            return false;
        },
        "start-up to program the device", limit);
}

bool Session::line_stopped() const
{
    pollfd p{dev_slave_, POLLOUT, 0};
    return poll(&p, 1, 0) == 0;
}

bool Session::stop_line()
{
    remote("\x13");
    return wait_for([this] { return line_stopped(); }, "the remote's XOFF to stop the line");
}

void expect_refused(Session &r, const std::string &message)
{
    EXPECT_EQ(r.wait_exit(), 1);
    std::string err = r.err().all();
    if (message.empty()) {
        size_t nl = err.find('\n');
        ASSERT_NE(nl, std::string::npos) << err;
        EXPECT_NE(err.substr(0, nl).find(binary()), std::string::npos)
            << "the option parser's line names the program: " << err.substr(0, nl);
        EXPECT_EQ(err.substr(nl + 1), "\n" + usage_text);
    } else {
        EXPECT_EQ(err, message + "\n" + usage_text);
    }
    EXPECT_EQ(r.out().all(), "");
    for (const Call &c : r.calls())
        EXPECT_NE(c.name, "tcsetattr") << "changed " << c.path;
    if (r.dev_slave() >= 0) {
        EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
    }
    EXPECT_EQ(differences(r.console_before(), get_termios(r.con_slave())), "") << "the console";
}

void expect_console_restored(const Session &r)
{
    if (!preload_reaches()) {
        // Unseen by the recorder: the record the console read back before the start.
        EXPECT_EQ(differences(r.console_before(), get_termios(r.con_slave())), "")
            << "the console afterwards";
        EXPECT_EQ(r.console_before().c_lflag & 0x0b, 0x0bu) << "ISIG, ICANON and ECHO were on";
        return;
    }
    const Call *saved = nullptr;
    std::vector<Call> calls = r.calls();
    for (const Call &c : calls)
        if (c.name == "tcgetattr" && c.fd == 0 && c.has_record) {
            saved = &c;
            break;
        }
    ASSERT_NE(saved, nullptr) << "the program never read the console";
    EXPECT_EQ(differences(saved->rec, get_termios(r.con_slave())), "") << "the console afterwards";
    // And that is the cooked console the test gave it: line editing, echo and signal keys.
    EXPECT_EQ(saved->rec.c_lflag & 0x0b, 0x0bu) << "ISIG, ICANON and ECHO were on";
}

} // namespace harness
