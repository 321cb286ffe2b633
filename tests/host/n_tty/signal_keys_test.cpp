// The signal keys reach the terminal's foreground process group: interrupt, quit and suspend
// as the shell's jobs receive them, and nothing without ISIG or to a background process.
#include "../signal/signal_fixture.h"

#include "n_tty_fixture.h"

namespace varnu::test {
namespace {

class NttySignals : public NttyTerminalOn<signal_test::signal_fixture> {
protected:
    task_struct* job = nullptr;
    task_struct* other = nullptr;

    void SetUp() override
    {
        NttyTerminalOn::SetUp();
        job = proc(reaper, 500);
        other = proc(reaper, 501);  // not in the foreground group
        join_pgrp(job);
        sigset_t all = {{~0u, ~0u}};
        job->blocked = other->blocked = all;  // kept queued where the test can see them
        refcount_set(&pgrp.count, 1000);      // the fixture's record is never freed
        tty.pgrp = &pgrp;
    }

    void TearDown() override
    {
        tty.pgrp = nullptr;
        NttyTerminalOn::TearDown();
    }
};

TEST_F(NttySignals, EachSignalKeySignalsTheForegroundGroupOnly)
{
    struct {
        const char* name;
        char key;
        int sig;
    } cases[] = {
        {"Ctrl-C interrupts", 0x03, SIGINT},
        {"Ctrl-\\ quits", 0x1C, SIGQUIT},
        {"Ctrl-Z suspends", 0x1A, SIGTSTP},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        type(std::string(1, c.key));
        EXPECT_TRUE(pending_in(&job->signal->shared_pending, c.sig));
        EXPECT_FALSE(pending_in(&other->signal->shared_pending, c.sig));
        sigqueue_flush(&job->signal->shared_pending);
    }
    EXPECT_EQ(echoed(), "^C^\\^Z");
}

TEST_F(NttySignals, WithoutIsigTheKeysAreOrdinaryInput)
{
    ktermios t = standard_termios();
    t.c_lflag &= ~ISIG;
    set_termios(t);
    type("\x03\x1a\n");
    EXPECT_TRUE(sigisemptyset(&job->signal->shared_pending.signal));
    EXPECT_EQ(read(), "\x03\x1a\n");
}

TEST_F(NttySignals, ABreakWithBrkintInterruptsTheForegroundGroup)
{
    ktermios t = standard_termios();
    t.c_iflag |= BRKINT;
    set_termios(t);
    const char flag = TTY_BREAK;
    ld()->receive_buf2(&tty, reinterpret_cast<const u8*>("\0"), &flag, 1);
    EXPECT_TRUE(pending_in(&job->signal->shared_pending, SIGINT));
    sigqueue_flush(&job->signal->shared_pending);
}

}  // namespace
}  // namespace varnu::test
