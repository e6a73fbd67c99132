// linetap.cpp's signal set-up and end in process: the kernel's record of an action, as the
// program declares it; the two calls that set actions and the mask, for the signals the C
// library keeps for itself; and how long the end waits for keys still coming. The unit is
// included whole so that its private helpers can be called.
#define main linetap_main
#include "linetap.cpp"
#undef main

#include <gtest/gtest.h>

#include <cstring>

// The relay's unit is not linked: the set-up never calls into it.
void mux_loop(int) {}
void drain_line(int, bool) {}

namespace
{

// A record with room after it that the kernel must leave alone.
struct Guarded {
    kernel_action k;
    unsigned char guard[64];
};

bool untouched(const Guarded &g)
{
    for (unsigned char c : g.guard)
        if (c != 0x5a)
            return false;
    return true;
}

// The kernel writes its whole record of the old action: a record declared shorter than the
// architecture's (x86 without its restorer) has the bytes after it overwritten.
TEST(KernelRecord, TheKernelWritesNothingPastIt)
{
    for (int sig : {SIGTERM, SIGCONT, 32, SIGRTMIN}) {
        Guarded g;
        memset(&g, 0x5a, sizeof g);
        ASSERT_EQ(kernel_sigaction(sig, nullptr, &g.k), 0) << "signal " << sig;
        EXPECT_TRUE(untouched(g)) << "the kernel wrote past the record of signal " << sig;
    }
}

// A reserved signal takes the handler and every signal blocked while it runs, with the C
// library's restorer; and reads back as set.
TEST(SetAction, AReservedSignalReadsBackAsSet)
{
    ASSERT_TRUE(set_action(SIGCONT, action(resume_relay, SA_RESTART), false));
    Guarded cont, got;
    memset(&cont, 0x5a, sizeof cont);
    memset(&got, 0x5a, sizeof got);
    ASSERT_EQ(kernel_sigaction(SIGCONT, nullptr, &cont.k), 0);
    ASSERT_TRUE(set_action(32, action(cleanup_termios, 0), false));
    ASSERT_EQ(kernel_sigaction(32, nullptr, &got.k), 0);
    EXPECT_TRUE(untouched(got));
    EXPECT_EQ(got.k.handler, cleanup_termios);
    EXPECT_EQ(got.k.flags, cont.k.flags & ~static_cast<unsigned long>(SA_RESTART));
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(got.k.restorer, cont.k.restorer);
#endif
    // The kernel keeps SIGKILL and SIGSTOP out of any mask.
    const unsigned long unblockable = 1UL << (SIGKILL - 1) | 1UL << (SIGSTOP - 1);
    EXPECT_EQ(got.k.mask[0], ~unblockable) << "every signal blocked while it runs";
    for (size_t i = 1; i < sizeof got.k.mask / sizeof got.k.mask[0]; i++)
        EXPECT_EQ(got.k.mask[i], ~0UL) << "every signal blocked while it runs";
    ASSERT_TRUE(set_action(32, action(SIG_DFL, 0), false));
    ASSERT_EQ(kernel_sigaction(32, nullptr, &got.k), 0);
    EXPECT_EQ(got.k.handler, SIG_DFL);
}

// One that the caller ignores stays ignored, where the set-up asks for that.
TEST(SetAction, AnIgnoredReservedSignalStaysIgnored)
{
    ASSERT_TRUE(set_action(SIGCONT, action(resume_relay, SA_RESTART), false));
    ASSERT_TRUE(set_action(33, action(SIG_IGN, 0), false));
    EXPECT_FALSE(set_action(33, action(cleanup_termios, 0), true));
    Guarded got;
    memset(&got, 0x5a, sizeof got);
    ASSERT_EQ(kernel_sigaction(33, nullptr, &got.k), 0);
    EXPECT_EQ(got.k.handler, SIG_IGN);
    ASSERT_TRUE(set_action(33, action(SIG_DFL, 0), false));
}

unsigned long blocked_word()
{
    unsigned long mask[kernel_signals / 8 / sizeof(long)];
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, mask, sizeof mask);
    return mask[0];
}

// Every signal means the reserved ones too; a list, only those listed.
TEST(SetMask, EverySignalAndTheListed)
{
    const unsigned long before = blocked_word();
    set_mask(SIG_BLOCK, nullptr, 0);
    const unsigned long all = blocked_word();
    EXPECT_NE(all & 1UL << (32 - 1), 0u) << "32";
    EXPECT_NE(all & 1UL << (33 - 1), 0u) << "33";
    EXPECT_NE(all & 1UL << (SIGHUP - 1), 0u) << "SIGHUP";
    set_mask(SIG_UNBLOCK, end_signals, sizeof end_signals / sizeof *end_signals);
    const unsigned long some = blocked_word();
    for (int sig : end_signals)
        EXPECT_EQ(some & 1UL << (sig - 1), 0u) << "signal " << sig << " unblocked";
    EXPECT_NE(some & 1UL << (SIGQUIT - 1), 0u) << "SIGQUIT still blocked";
    const int reserved_one = 32;
    set_mask(SIG_UNBLOCK, &reserved_one, 1);
    EXPECT_EQ(blocked_word() & 1UL << (32 - 1), 0u) << "32 unblocked";
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof(unsigned long));
}

// The end waits a fifth of a second for each next key, and stops at three seconds after it began
// dropping them, to the millisecond.
TEST(EndDropping, WaitsForTheNextKeyUpToTheBound)
{
    const struct {
        long elapsed;
        int wait;
    } rows[] = {{0, 200},  {1, 200},  {2799, 200}, {2800, 200}, {2801, 199},
                {2999, 1}, {3000, 0}, {3001, 0},   {-1, 200},   {100000, 0}};
    for (const auto &row : rows)
        EXPECT_EQ(typing_wait_ms(row.elapsed), row.wait) << row.elapsed << " ms in";
}

// No terminal on standard input (a file always polls readable): nothing more will be typed, and
// the end does not wait for the bound.
TEST(EndDropping, NotATerminalEndsAtOnce)
{
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    const int file = open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, 0), 0);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    drop_typing();
    clock_gettime(CLOCK_MONOTONIC, &end);
    dup2(saved, 0);
    close(saved);
    close(file);
    const long ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    EXPECT_LT(ms, 1000) << "the bound is 3000 ms";
}

} // namespace
