// The guest's /init for the end-to-end suites: it runs the test programs the host names, with
// the environment the host gives, and streams what they write back over the guest console port.
//
// Host to guest, one command a line:
//   env NAME=VALUE          added to the environment of every later run
//   run ID PATH ARG...      PATH ARG... in /tmp, with standard input /dev/null and standard
//                           output and error on one pipe          -> @started ID T
//   kill ID SIG             signal to run ID
// Guest to host: @o ID HEX (its output), @x ID STATUS T (its end, wait status), @ready,
// @fail WHAT ERRNO.
// T is CLOCK_MONOTONIC in microseconds. Several runs may go at once; the processes a run leaves
// behind are reaped here, as init reaps every orphan.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest.h"

enum { MAX_RUNS = 8, MAX_ENV = 32 };

static int ctl = -1; // the guest console port, to the host

static struct {
    pid_t pid;
    int out; // read end of its output pipe, -1 once drained
    char id[32];
} runs[MAX_RUNS];

static char env_text[MAX_ENV][512];
static char *env[MAX_ENV + 1];
static int env_n;

// Reads what the run has written; false once the pipe is closed.
static int drain(int i)
{
    unsigned char buf[4096];
    ssize_t n = read(runs[i].out, buf, sizeof buf);
    if (n > 0) {
        char head[48];
        snprintf(head, sizeof head, "@o %s", runs[i].id);
        say_hex(head, buf, (size_t)n);
        return 1;
    }
    if (n < 0 && errno == EINTR)
        return 1;
    if (n < 0 && errno == EAGAIN)
        return 0;
    close(runs[i].out);
    runs[i].out = -1;
    return 0;
}

// All the run wrote before its end is in the pipe by then: it is sent before the end is told.
// A process it left behind may hold the pipe open still; what that writes later is not sent.
static void tell_end(int i, int status)
{
    while (runs[i].out >= 0 && drain(i))
        ;
    if (runs[i].out >= 0)
        close(runs[i].out);
    runs[i].out = -1;
    say("@x %s %d %lld", runs[i].id, status, now_us());
    runs[i].pid = 0;
}

static void do_run(const char *id, char **argv)
{
    int slot = -1;
    for (int i = 0; i < MAX_RUNS; i++)
        if (runs[i].pid == 0) {
            slot = i;
            break;
        }
    int p[2];
    if (slot < 0 || pipe2(p, O_CLOEXEC) != 0) {
        say("@fail run %d", slot < 0 ? EBUSY : errno);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        setsid();
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
        closefrom(3);
        chdir("/tmp");
        execve(argv[0], argv, env);
        _exit(127);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        say("@fail run %d", errno);
        return;
    }
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    runs[slot].pid = pid;
    runs[slot].out = p[0];
    snprintf(runs[slot].id, sizeof runs[slot].id, "%s", id);
    say("@started %s %lld", id, now_us());
}

static void reap(void)
{
    int status;
    pid_t p;
    while ((p = waitpid(-1, &status, WNOHANG)) > 0)
        for (int i = 0; i < MAX_RUNS; i++)
            if (runs[i].pid == p)
                tell_end(i, status);
}

static void command(char *line)
{
    char *argv[64];
    int argc = 0;
    for (char *tok = strtok(line, " "); tok && argc < 63; tok = strtok(NULL, " "))
        argv[argc++] = tok;
    argv[argc] = NULL;
    if (argc == 0)
        return;
    const char *c = argv[0];
    if (!strcmp(c, "env") && argc == 2 && env_n < MAX_ENV) {
        snprintf(env_text[env_n], sizeof env_text[env_n], "%s", argv[1]);
        env[env_n] = env_text[env_n];
        env_n++;
        env[env_n] = NULL;
    } else if (!strcmp(c, "run") && argc >= 3) {
        do_run(argv[1], argv + 2);
    } else if (!strcmp(c, "kill") && argc == 3) {
        for (int i = 0; i < MAX_RUNS; i++)
            if (runs[i].pid > 0 && !strcmp(runs[i].id, argv[1]))
                kill(runs[i].pid, atoi(argv[2]));
    } else {
        say("@fail unknown %s", c);
    }
}

int main(void)
{
    guest_mounts();
    mount("tmpfs", "/tmp", "tmpfs", 0, NULL);
    ctl = open_ctl();
    if (ctl < 0)
        return 1;
    for (int i = 0; i < MAX_RUNS; i++)
        runs[i].out = -1;

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    int sfd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);

    say("@ready");
    static struct lines from_host;
    for (;;) {
        struct pollfd p[2 + MAX_RUNS];
        p[0] = (struct pollfd){ctl, POLLIN, 0};
        p[1] = (struct pollfd){sfd, POLLIN, 0};
        for (int i = 0; i < MAX_RUNS; i++)
            p[2 + i] = (struct pollfd){runs[i].out, POLLIN, 0};
        if (poll(p, 2 + MAX_RUNS, -1) < 0)
            continue;
        for (int i = 0; i < MAX_RUNS; i++)
            if (p[2 + i].revents && runs[i].out >= 0)
                drain(i);
        if (p[1].revents) {
            struct signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) > 0)
                ;
            reap();
        }
        if (p[0].revents & POLLIN)
            read_lines(ctl, &from_host, command);
    }
}
