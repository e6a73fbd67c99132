// linetap-sim: a simulated board on the far end of a serial line, for trying linetap without an
// adapter. It opens a pseudo-terminal, prints the path of its slave side on standard output and
// answers on the master side like a small board's shell: a greeting, a prompt, an echo of what
// is typed and a few commands. It ends when the line is closed after use, or on SIGTERM. With
// --crlf it ends its lines with CR LF, as most boards do.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace
{

// The release's, from VERSION, given by the build.
const char version[] = LINETAP_VERSION;
const char prompt[] = "sim> ";
const size_t max_line = 1024;        // longer lines are refused, not stored
const size_t max_pending = 16 << 20; // input held while a reply is being sent

const char help_text[] =
    "Commands:\n"
    "  help       this list\n"
    "  time       the board's clock (UTC)\n"
    "  line       the line settings the other end has applied\n"
    "  flood [K]  send K KiB of text as fast as the line takes it (default 256, at most 65536)\n"
    "  quiet [N]  hear and say nothing for N seconds (default 10, at most 3600): try Ctrl+T\n"
    "Ctrl+C stops a flood or a quiet spell. Any other line is echoed back.\n";

volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

int master = -1;
bool crlf = false; // --crlf: every newline the board says goes out as CR LF
sigset_t run_mask; // the mask in force while waiting: the end signals get through only there
std::string inbox; // bytes read from the line and not yet handled

[[noreturn]] void finish(int status)
{
    if (master >= 0)
        close(master);
    _exit(status);
}

// Waits for the master to be ready; the end signals are let through only during the wait, so
// none is lost between a check and the wait. Returns the events seen (0 on time-out).
short wait_master(short events, int timeout_ms)
{
    pollfd p{master, events, 0};
    timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int r = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &ts, &run_mask);
    if (stop_signal)
        finish(0);
    if (r < 0)
        return 0;
    return p.revents;
}

// Sleeps, letting the end signals through.
void pause_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ppoll(nullptr, 0, &ts, &run_mask);
    if (stop_signal)
        finish(0);
}

// Reads one block from the line; a closed line ends the run.
void take_input()
{
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
        inbox.append(buf, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    finish(0); // EIO: the other end closed the line
}

// Sends all of it, taking input meanwhile, so that neither end waits on the other for ever.
void send_raw(const char *s, size_t len)
{
    while (len > 0) {
        ssize_t n = write(master, s, len);
        if (n > 0) {
            s += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            finish(0);
        // With the inbox full, the writer on the other end waits too. A pty master's wake-up
        // for room to write can be missed while its reader drains the slave; the write is
        // tried again after a while whatever poll says.
        short ev = wait_master(inbox.size() < max_pending ? POLLIN | POLLOUT : POLLOUT, 100);
        if (ev & (POLLIN | POLLHUP | POLLERR))
            take_input();
    }
}
void send(const char *s, size_t len)
{
    if (!crlf) {
        send_raw(s, len);
        return;
    }
    std::string out;
    out.reserve(len + len / 8);
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '\n')
            out += '\r';
        out += s[i];
    }
    send_raw(out.data(), out.size());
}
void send(const std::string &s) { send(s.data(), s.size()); }

// Ctrl+C among the bytes taken meanwhile: drops everything up to it.
bool interrupted()
{
    size_t at = inbox.find('\x03');
    if (at == std::string::npos)
        return false;
    inbox.erase(0, at + 1);
    return true;
}

// A number argument within [lo, hi], or the default when there is none; -1 when malformed.
long number_arg(const std::string &arg, long dflt, long lo, long hi)
{
    if (arg.empty())
        return dflt;
    char *end = nullptr;
    errno = 0;
    long v = strtol(arg.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi)
        return -1;
    return v;
}

void cmd_time()
{
    char buf[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC\n", &tm);
    send(buf, strlen(buf));
}

void cmd_line()
{
    struct termios t;
    if (tcgetattr(master, &t) != 0) {
        send("line: cannot read the settings\n");
        return;
    }
    static const struct {
        speed_t code;
        const char *rate;
    } rates[] = {{B300, "300"},     {B1200, "1200"},   {B2400, "2400"},
                 {B4800, "4800"},   {B9600, "9600"},   {B19200, "19200"},
                 {B38400, "38400"}, {B57600, "57600"}, {B115200, "115200"}};
    const char *rate = "other";
    for (const auto &r : rates)
        if (cfgetospeed(&t) == r.code)
            rate = r.rate;
    const char *parity = !(t.c_cflag & PARENB) ? "none" : (t.c_cflag & PARODD) ? "odd" : "even";
    std::string s = std::string("line: ") + rate + " bps, " +
                    ((t.c_cflag & CSIZE) == CS7 ? "7" : "8") + " data bits, parity " + parity +
                    ", " + ((t.c_cflag & CSTOPB) ? "2" : "1") + " stop bits, flow control " +
                    ((t.c_cflag & CRTSCTS) ? "hardware"
                     : (t.c_iflag & IXON)  ? "software"
                                           : "none") +
                    ", remote echo " + ((t.c_lflag & ECHO) ? "on" : "off") + "\n";
    // A pseudo-terminal clears PARENB and turns CS7 into CS8 whatever was asked for, but keeps
    // the input flags and PARODD: a parity check asked for without parity is one it dropped.
    if ((t.c_iflag & INPCK) && !(t.c_cflag & PARENB))
        s += std::string("line: ") + ((t.c_cflag & PARODD) ? "odd" : "even") +
             " parity was asked for, which a pseudo-terminal cannot carry (nor 7 data bits)\n";
    send(s);
}

void cmd_flood(long kib)
{
    // Numbered lines of 64 bytes, so that a lost or repeated line shows.
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    size_t total = static_cast<size_t>(kib) * 1024, sent = 0;
    auto start = std::chrono::steady_clock::now();
    std::string chunk;
    bool stopped = false;
    for (size_t line = 0; sent < total && !stopped;) {
        chunk.clear();
        while (chunk.size() < 4096 && sent + chunk.size() < total) {
            char head[16];
            snprintf(head, sizeof head, "%07zu ", line++);
            std::string l = head;
            l.append(alphabet, 64 - l.size() - 1);
            l += '\n';
            chunk += l.substr(0, total - sent - chunk.size());
        }
        send(chunk);
        sent += chunk.size();
        stopped = interrupted();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char buf[160];
    snprintf(buf, sizeof buf, "\nflood: %s%zu bytes in %.3f s (%.0f KiB/s)\n",
             stopped ? "stopped after " : "", sent, secs,
             secs > 0 ? static_cast<double>(sent) / 1024.0 / secs : 0.0);
    send(buf, strlen(buf));
}

void cmd_quiet(long secs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    bool stopped = false;
    while (!stopped) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        if (wait_master(POLLIN, static_cast<int>(left)))
            take_input();
        stopped = interrupted();
        inbox.clear(); // a busy board hears nothing
    }
    send(stopped ? "quiet: stopped\n" : "quiet: back\n");
}

void run_line(const std::string &line)
{
    size_t b = line.find_first_not_of(' '), e = line.find_last_not_of(' ');
    if (b == std::string::npos)
        return;
    std::string words = line.substr(b, e - b + 1);
    size_t sp = words.find(' ');
    std::string cmd = words.substr(0, sp), arg;
    if (sp != std::string::npos)
        arg = words.substr(words.find_first_not_of(' ', sp));

    if (cmd == "help" && arg.empty()) {
        send(help_text, sizeof help_text - 1);
    } else if (cmd == "time" && arg.empty()) {
        cmd_time();
    } else if (cmd == "line" && arg.empty()) {
        cmd_line();
    } else if (cmd == "flood") {
        long k = number_arg(arg, 256, 1, 65536);
        if (k < 0)
            send("usage: flood [KiB], 1 to 65536\n");
        else
            cmd_flood(k);
    } else if (cmd == "quiet") {
        long n = number_arg(arg, 10, 1, 3600);
        if (n < 0)
            send("usage: quiet [seconds], 1 to 3600\n");
        else
            cmd_quiet(n);
    } else {
        send("echo: " + words + "\n");
    }
}

// A board's line editor: echoes what it stores, erases with Backspace, ends a line at CR, LF or
// CR LF, and drops other control bytes. A line too long is answered, never stored whole.
struct editor {
    std::string line;
    size_t dropped = 0;
    bool after_cr = false;
} ed;

void take_byte(unsigned char c)
{
    bool was_cr = ed.after_cr;
    ed.after_cr = c == '\r';
    if (c == '\n' && was_cr)
        return;
    if (c == '\r' || c == '\n') {
        send("\n");
        if (ed.dropped) {
            send("error: line too long (" + std::to_string(ed.line.size() + ed.dropped) +
                 " bytes, at most " + std::to_string(max_line) + ")\n");
        } else {
            run_line(ed.line);
        }
        ed.line.clear();
        ed.dropped = 0;
        send(prompt, sizeof prompt - 1);
    } else if (c == 0x7f || c == '\b') {
        if (!ed.line.empty() && !ed.dropped) {
            ed.line.pop_back();
            send("\b \b");
        }
    } else if (c == 0x03) {
        ed.line.clear();
        ed.dropped = 0;
        send("^C\n");
        send(prompt, sizeof prompt - 1);
    } else if (c == '\t' || c >= 0x20) {
        if (ed.line.size() >= max_line) {
            ed.dropped++;
            return;
        }
        char ch = c == '\t' ? ' ' : static_cast<char>(c);
        ed.line += ch;
        send(&ch, 1);
    }
}

// With remote echo on the line, everything the board says comes back to it as input, and it
// would go on answering its own words: it stops listening until echo is off again.
bool line_echoes()
{
    struct termios t;
    return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
}

const char deaf_notice[] = "\n[remote echo is on: the board hears itself and stops listening until "
                           "it is off (Ctrl+T 7 n)]\n";
const std::string notice_end = "(Ctrl+T 7 n)]";

// The echo of the notice comes back whenever the reader of the line gets to it, which may be
// after echo is off again; it is told from what is typed by the notice's end and the echo of
// its last newline ("^J", CR LF or LF, as the line's flags have it).
enum { no_echo_due, notice_due, newline_due } echo_due = no_echo_due;
std::chrono::steady_clock::time_point echo_off_since;

// False while the inbox may still hold part of the echo: the input waits.
bool drop_own_echo()
{
    if (echo_due == notice_due) {
        size_t at = inbox.find(notice_end);
        if (at == std::string::npos) {
            if (line_echoes()) {
                if (inbox.size() >= notice_end.size())
                    inbox.erase(0, inbox.size() - (notice_end.size() - 1));
                return false;
            }
            // Echo went off before the line echoed the notice: it never comes.
            auto now = std::chrono::steady_clock::now();
            if (echo_off_since == std::chrono::steady_clock::time_point())
                echo_off_since = now;
            if (now - echo_off_since < std::chrono::seconds(1))
                return false;
            echo_due = no_echo_due;
            return true;
        }
        inbox.erase(0, at + notice_end.size());
        echo_due = newline_due;
    }
    if (echo_due == newline_due) {
        for (const char *nl : {"^J", "\r\n", "\n"}) {
            std::string e = nl;
            if (inbox.compare(0, e.size(), e) == 0) {
                inbox.erase(0, e.size());
                echo_due = no_echo_due;
                return true;
            }
            if (inbox.size() < e.size() && e.compare(0, inbox.size(), inbox) == 0)
                return false;
        }
        echo_due = no_echo_due;
    }
    return true;
}

void handle_inbox()
{
    static bool deaf = false;
    if (!drop_own_echo())
        return;
    if (line_echoes()) {
        inbox.clear();
        if (!deaf) {
            echo_due = notice_due;
            echo_off_since = {};
            send(deaf_notice, sizeof deaf_notice - 1);
        }
        deaf = true;
        return;
    }
    if (deaf) {
        deaf = false;
        send("[listening again]\n");
        send(prompt, sizeof prompt - 1);
    }
    // Sending a reply may take more input into the inbox; that waits for the next round.
    std::string batch;
    batch.swap(inbox);
    for (char c : batch)
        take_byte(static_cast<unsigned char>(c));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--crlf") == 0)
        crlf = true;
    else if (argc > 1) {
        fprintf(stderr,
                "usage: %s [--crlf]\n  prints the path of a simulated serial device and answers "
                "on it until the line is closed\n  --crlf  end the board's lines with CR LF, as "
                "most boards do\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ends, sig);
    sigprocmask(SIG_BLOCK, &ends, &run_mask);
    sigdelset(&run_mask, SIGTERM);
    sigdelset(&run_mask, SIGINT);
    sigdelset(&run_mask, SIGHUP);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);

    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("linetap-sim: pseudo-terminal");
        return 1;
    }
    const char *path = ptsname(master);
    // Raw until the client sets its own: no echo of the greeting back to the board. Closing
    // the slave again makes the master report a hang-up until a client opens it.
    int slave = path ? open(path, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        perror("linetap-sim: slave");
        return 1;
    }
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);

    printf("%s\n", path);
    fflush(stdout);

    // Until a client opens the line the master reads EIO and polls as hung up, so wait by the
    // clock for that to clear.
    while (wait_master(POLLIN, 0) & POLLHUP)
        pause_ms(20);

    send(std::string("\nlinetap-sim ") + version + ": a simulated board on " + path +
         "\nType help for the commands.\n");
    send(prompt, sizeof prompt - 1);
    for (;;) {
        // The line is read again now and then whatever poll says: a pty master's wake-up for
        // input can be missed, and input held back for the echo of the notice is looked at
        // again.
        wait_master(POLLIN, 100);
        take_input();
        handle_inbox();
    }
}
