// The line-discipline registry and switching: numbers, instance counts, the autoload rule,
// TIOCSETD with its fallback after a failed open, hang-up with and without re-creation,
// /proc/tty/ldiscs, and the ldisc semaphore's exclusion and time-outs.
#include "n_tty_fixture.h"

#include <host_cred.h>
#include <host_kmod.h>

#include <varnu/err.h>
#include <varnu/seq_file.h>
#include <varnu/timer.h>

namespace varnu::test {
namespace {

// The fixture registers 5, while 9 stays empty throughout. Both numbers also appear as text in
// expected strings ("n_test      5" and "tty-ldisc-9"), so change them together.
constexpr int TEST_DISC = 5;
constexpr int UNREGISTERED_DISC = 9;

// Operations plus what their callbacks count. A test sets open_result before a switch to make the
// open callback report that error.
struct TestDisc {
    ldisc_ops ops{};
    int opens = 0, closes = 0;
    int open_result = 0;
};
// The open and close lambdas are stored in the operations table without captures, so they reach
// the running test's record through this global.
TestDisc* current_disc;

class LdiscTest : public NttyTerminal {
protected:
    TestDisc disc;

    void SetUp() override
    {
        NttyTerminal::SetUp();
        current_disc = &disc;
        disc.ops.magic = TTY_LDISC_MAGIC;
        disc.ops.name = "n_test";
        disc.ops.open = [](tty_struct*) {
            current_disc->opens++;
            return current_disc->open_result;
        };
        disc.ops.close = [](tty_struct*) { current_disc->closes++; };
        ASSERT_EQ(tty_register_ldisc(TEST_DISC, &disc.ops), 0);
    }

    void TearDown() override
    {
        // The terminal goes first: an instance it still held would make the unregistering return
        // -EBUSY, and closing it would call back through current_disc, which is therefore cleared
        // last.
        NttyTerminal::TearDown();
        EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0) << "every instance was put";
        current_disc = nullptr;
    }
};

TEST_F(LdiscTest, NumbersOutsideTheTableAreRefusedEverywhere)
{
    // One below the table, the first number past its end, and one further out.
    for (int n : {-1, NR_LDISCS, 255}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(tty_register_ldisc(n, &disc.ops), -EINVAL);
        EXPECT_EQ(tty_unregister_ldisc(n), -EINVAL);
        EXPECT_EQ(PTR_ERR(tty_ldisc_get(&tty, n)), -EINVAL);
        EXPECT_EQ(tty_set_ldisc(&tty, n), -EINVAL);
        EXPECT_EQ(tty_ldisc_reinit(&tty, n), -EINVAL);
    }
    EXPECT_EQ(tty_unregister_ldisc(UNREGISTERED_DISC), -EINVAL) << "an empty slot";
}

TEST_F(LdiscTest, ADisciplineInUseCannotBeUnregistered)
{
    tty_ldisc* ld = tty_ldisc_get(&tty, TEST_DISC);
    ASSERT_FALSE(IS_ERR(ld));
    EXPECT_EQ(disc.ops.refcount, 1);
    EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), -EBUSY);
    tty_ldisc_put(ld);
    EXPECT_EQ(disc.ops.refcount, 0);
}

TEST_F(LdiscTest, AMissingDisciplineIsRequestedAsAModuleOnlyWhenAllowed)
{
    // The setting is global to the binary, so it is put back at the end for later tests.
    const int saved_autoload = tty_ldisc_autoload;
    host::cred_scope who;
    who.unprivileged();

    // With autoloading off, an unprivileged caller is turned away with -EPERM before any module is
    // asked for.
    tty_ldisc_autoload = 0;
    int before = host::module_requests;
    EXPECT_EQ(tty_set_ldisc(&tty, UNREGISTERED_DISC), -EPERM);
    EXPECT_EQ(host::module_requests, before) << "no request without the right";

    tty_ldisc_autoload = 1;
    EXPECT_EQ(tty_set_ldisc(&tty, UNREGISTERED_DISC), -EINVAL) << "still absent after the request";
    EXPECT_EQ(host::module_requests, before + 1);
    EXPECT_STREQ(host::last_module_request, "tty-ldisc-9");
    EXPECT_EQ(tty.termios.c_line, N_TTY);
    tty_ldisc_autoload = saved_autoload;
}

TEST_F(LdiscTest, SwitchingClosesTheOldDisciplineAndOpensTheNew)
{
    // This line is left unread so that the read after switching back to N_TTY can show that old
    // input does not survive the change.
    type("pending\n");
    ASSERT_EQ(tty_set_ldisc(&tty, TEST_DISC), 0);
    EXPECT_EQ(tty.ldisc->ops, &disc.ops);
    EXPECT_EQ(tty.termios.c_line, TEST_DISC);
    EXPECT_EQ(disc.opens, 1);
    EXPECT_EQ(disc.ops.refcount, 1);
    EXPECT_TRUE(tty_flag(&tty, TTYF_LDISC_OPEN));
    EXPECT_FALSE(tty_flag(&tty, TTYF_LDISC_CHANGING));
    EXPECT_FALSE(tty_flag(&tty, TTYF_LDISC_HALTED));

    tty_ldisc* same = tty.ldisc;
    EXPECT_EQ(tty_set_ldisc(&tty, TEST_DISC), 0) << "the current number is no change";
    EXPECT_EQ(tty.ldisc, same);
    EXPECT_EQ(disc.ops.refcount, 1) << "the unused new instance was put";
    EXPECT_EQ(disc.opens, 1);

    ASSERT_EQ(tty_set_ldisc(&tty, N_TTY), 0);
    EXPECT_EQ(disc.closes, 1);
    EXPECT_EQ(disc.ops.refcount, 0);
    // The fixture's file is O_NONBLOCK, so an empty buffer gives -EAGAIN where a blocking read
    // would sleep.
    EXPECT_EQ(read_result(), -EAGAIN) << "N_TTY starts empty";
    type("x\n");
    EXPECT_EQ(read(), "x\n");
}

TEST_F(LdiscTest, AFailedOpenFallsBackToTheOldDiscipline)
{
    // The error must come back to the caller unchanged, while the terminal ends up with an open
    // N_TTY and no count remains on the failed discipline.
    disc.open_result = -ENOMEM;
    EXPECT_EQ(tty_set_ldisc(&tty, TEST_DISC), -ENOMEM);
    EXPECT_EQ(disc.ops.refcount, 0);
    ASSERT_NE(tty.ldisc, nullptr);
    EXPECT_EQ(tty.ldisc->ops->num, N_TTY);
    EXPECT_EQ(tty.termios.c_line, N_TTY);
    EXPECT_TRUE(tty_flag(&tty, TTYF_LDISC_OPEN));
    type("y\n");
    EXPECT_EQ(read(), "y\n") << "a working N_TTY again";
}

TEST_F(LdiscTest, AHungUpTerminalKeepsItsDiscipline)
{
    tty_set_flag(&tty, TTYF_HUPPED);
    EXPECT_EQ(tty_set_ldisc(&tty, TEST_DISC), -EIO);
    EXPECT_EQ(tty.ldisc->ops->num, N_TTY);
    EXPECT_EQ(disc.ops.refcount, 0);
}

TEST_F(LdiscTest, HangUpWithoutReinitLeavesNoDisciplineAndWithReinitAFreshOne)
{
    type("lost\n");
    // The second argument asks for a new instance: true leaves a fresh, empty N_TTY, false leaves
    // tty.ldisc null.
    tty_ldisc_hangup(&tty, true);
    ASSERT_NE(tty.ldisc, nullptr);
    EXPECT_EQ(tty.ldisc->ops->num, N_TTY);
    EXPECT_EQ(read_result(), -EAGAIN) << "input before the hang-up is gone";
    EXPECT_GE(fake.flushes, 1);

    tty_ldisc_hangup(&tty, false);
    EXPECT_EQ(tty.ldisc, nullptr);
    EXPECT_EQ(tty_ldisc_ref(&tty), nullptr);
    EXPECT_EQ(tty_ldisc_ref_wait(&tty), nullptr);
    EXPECT_EQ(tty_set_ldisc(&tty, TEST_DISC), -EIO);
    EXPECT_EQ(disc.ops.refcount, 0);
    // Both reference calls above found no discipline, so each must also have let go of any read
    // hold; a leftover would block a later writer.
    EXPECT_EQ(atomic_read(&tty.ldisc_sem.count), 0) << "no reference left behind";
}

TEST_F(LdiscTest, ResetTermiosDriversGetTheirInitialSettingsBackAtHangUp)
{
    driver.flags |= TTY_DRV_RESET_TERMIOS;
    driver.init_termios = standard_termios();
    // Clearing the local modes makes them differ from init_termios, so the comparison below can
    // only pass if the hang-up restored them.
    tty.termios.c_lflag = 0;
    tty_ldisc_hangup(&tty, true);
    EXPECT_EQ(tty.termios.c_lflag, standard_termios().c_lflag);
    EXPECT_EQ(tty.termios.c_ospeed, 38400u);
}

TEST_F(LdiscTest, ProcListingShowsEachRegisteredDiscipline)
{
    // A copy with its own name and count lets disc.ops stay registered under 5 while this one
    // takes N_NULL.
    ldisc_ops unnamed = disc.ops;
    unnamed.name = nullptr;
    ASSERT_EQ(tty_register_ldisc(N_NULL, &unnamed), 0);
    char buf[256];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    tty_ldiscs_seq_show(&m);
    EXPECT_EQ(std::string(buf, m.count), "n_tty       0\nn_test      5\n???        27\n");
    EXPECT_EQ(unnamed.refcount, 0) << "each pin is released at once";
    // The table keeps a pointer to the operations, so this local must leave it before the function
    // returns.
    EXPECT_EQ(tty_unregister_ldisc(N_NULL), 0);
}

// ---- references and the semaphore ----

TEST_F(LdiscTest, ReferencesFailWhileAChangeHoldsTheDiscipline)
{
    tty_ldisc* ld = tty_ldisc_ref(&tty);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(tty_ldisc_lock(&tty, 0), -EBUSY) << "a reader holds it; no waiting";
    EXPECT_EQ(atomic_read(&tty.ldisc_sem.count), 1) << "the failed attempt left no bias";
    EXPECT_FALSE(tty_flag(&tty, TTYF_LDISC_CHANGING)) << "and no flag that makes readers give up";
    tty_ldisc_deref(ld);

    ASSERT_EQ(tty_ldisc_lock(&tty, TTY_LDISC_LOCK_TICKS), 0);
    EXPECT_TRUE(tty_flag(&tty, TTYF_LDISC_CHANGING));
    EXPECT_TRUE(tty_flag(&tty, TTYF_LDISC_HALTED));
    EXPECT_EQ(tty_ldisc_ref(&tty), nullptr);
    tty_ldisc_unlock(&tty);
    EXPECT_FALSE(tty_flag(&tty, TTYF_LDISC_CHANGING));
    ld = tty_ldisc_ref(&tty);
    ASSERT_NE(ld, nullptr);
    tty_ldisc_deref(ld);
}

TEST(LdiscSemaphore, ReadersShareAndExcludeWritersBothWays)
{
    ldisc_sem sem;
    ldisc_sem_init(&sem);
    // The semaphore calls return 1 when the lock is taken and 0 when it is not, unlike the 0 or
    // -errno of tty_ldisc_lock.
    ASSERT_EQ(ldisc_sem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    ASSERT_EQ(ldisc_sem_down_read_trylock(&sem), 1);
    EXPECT_EQ(ldisc_sem_down_write_trylock(&sem), 0);
    // A zero time-out makes the writer give up at once; it must take its bias and its queue entry
    // with it, which the count and list checks below confirm.
    EXPECT_EQ(ldisc_sem_down_write(&sem, 0), 0);
    ldisc_sem_up_read(&sem);
    ldisc_sem_up_read(&sem);
    EXPECT_EQ(atomic_read(&sem.count), LDISC_SEM_UNLOCKED);

    ASSERT_EQ(ldisc_sem_down_write(&sem, 0), 1);
    EXPECT_EQ(ldisc_sem_down_read_trylock(&sem), 0);
    EXPECT_EQ(ldisc_sem_down_write_trylock(&sem), 0);
    ldisc_sem_up_write(&sem);
    EXPECT_EQ(atomic_read(&sem.count), LDISC_SEM_UNLOCKED);
    EXPECT_TRUE(list_empty(&sem.read_wait));
    EXPECT_TRUE(list_empty(&sem.write_wait));
}

TEST(LdiscSemaphore, AWriterThatGivesUpGrantsTheReadersQueuedBehindIt)
{
    ldisc_sem sem;
    ldisc_sem_init(&sem);
    ASSERT_EQ(ldisc_sem_down_read(&sem, 0), 1);
    // A reader queued while the writer waited: its wait bias is in the count.
    ldisc_sem_waiter queued;
    queued.task = current;
    get_task_struct(current);  // the waker drops the queued reader's reference
    list_push_back(&queued.list, &sem.read_wait);
    // The list entry, wait_readers and the bias in the count describe the same waiter and must
    // agree, or the wake-up would miscount.
    sem.wait_readers = 1;
    atomic_add(LDISC_SEM_WAIT_BIAS, &sem.count);

    // The first reader still holds the lock, so the writer fails. On leaving it must wake the
    // reader queued here, since readers can share and no other release is coming to do it.
    EXPECT_EQ(ldisc_sem_down_write(&sem, 0), 0);
    EXPECT_EQ(queued.task, nullptr) << "the queued reader was granted";
    EXPECT_EQ(sem.wait_readers, 0u);
    EXPECT_TRUE(list_empty(&sem.read_wait));
    // The first reader counts 1; granting the queued one swaps its wait bias for an active count,
    // giving 2.
    EXPECT_EQ(atomic_read(&sem.count), 2) << "two active readers";
    ldisc_sem_up_read(&sem);
    // This release stands for the queued reader, which has no thread of its own here.
    ldisc_sem_up_read(&sem);
    EXPECT_EQ(atomic_read(&sem.count), LDISC_SEM_UNLOCKED);
}

}  // namespace
}  // namespace varnu::test
