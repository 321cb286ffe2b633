// Job control: which processes a terminal stops or refuses, how the foreground group and the
// owning session are read and changed, how a session leader takes and gives up its terminal,
// and what a hang-up tells the session. One session (leader L, a foreground member F, a
// background group B, an orphaned background group R) owns a line; another session (leader
// O) does not.
#include "../procsvc/proc_tree.h"

#include <host_uaccess.h>

#include <uapi/varnu/ioctls.h>
#include <varnu/file.h>
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_ldisc.h>

namespace varnu {
namespace {

const tty_driver_ops no_ops = {};

void caught(int) {}

struct jobctrl_fixture : procsvc_test::proc_tree {
    tty_driver driver{};
    tty_struct line{};
    task_struct *L = nullptr, *F = nullptr, *B = nullptr, *R = nullptr, *O = nullptr;
    filp readable{}, write_only{};

    static void make_leader(task_struct* t)
    {
        process_list_guard g;
        pid_relink_task(t, PIDTYPE_SID, t->thread_pid);
        pid_relink_task(t, PIDTYPE_PGID, t->thread_pid);
        t->signal->pids[PIDTYPE_SID] = t->thread_pid;
        t->signal->pids[PIDTYPE_PGID] = t->thread_pid;
        t->signal->leader = 1;
    }

    static void own_group(task_struct* t)
    {
        process_list_guard g;
        pid_relink_task(t, PIDTYPE_PGID, t->thread_pid);
        t->signal->pids[PIDTYPE_PGID] = t->thread_pid;
    }

    static void join_session(task_struct* t, task_struct* leader)
    {
        process_list_guard g;
        pid_relink_task(t, PIDTYPE_SID, leader->thread_pid);
        t->signal->pids[PIDTYPE_SID] = leader->thread_pid;
    }

    void SetUp() override
    {
        proc_tree::SetUp();
        driver.magic = TTY_DRIVER_MAGIC;
        driver.driver_name = "serial";
        driver.name = "ttyS";
        driver.type = TTY_DRV_TYPE_SERIAL;
        line.magic = TTY_MAGIC;
        atomic_set(&line.kref.refcount, 1);
        line.driver = &driver;
        line.ops = &no_ops;
        strcpy(line.name, "ttyS0");
        spin_lock_init(&line.ctrl_lock);
        spin_lock_init(&line.flow_lock);
        spin_lock_init(&line.files_lock);
        mutex_init(&line.legacy_mutex);
        mutex_init(&line.winsize_mutex);
        ldisc_sem_init(&line.ldisc_sem);
        list_init(&line.tty_files);
        init_waitqueue_head(&line.read_wait);
        init_waitqueue_head(&line.write_wait);
        readable.f_mode = FM_READ | FM_WRITE;
        write_only.f_mode = FM_WRITE;

        // Whoever gets number 1 is init, whose children never tie a group to its session.
        (void)spawn(reaper);
        L = spawn(reaper);
        make_leader(L);
        F = spawn(L);
        B = spawn(L);
        own_group(B);
        // R's parent is outside the session: nobody in the session could continue R.
        R = spawn(reaper);
        join_session(R, L);
        own_group(R);
        O = spawn(reaper);
        make_leader(O);
        // A caught SIGCONT is queued (by default it would only continue and be dropped).
        for (task_struct* t : spawned)
            t->sighand->action[SIGCONT - 1].handler = reinterpret_cast<__sighandler_t>(&caught);

        // L's session owns the line with L's group in the foreground.
        as(L, [&] {
            irq_save_guard irq;
            tty_set_controlling(&line);
            return 0;
        });
        for (task_struct* t : {F, B, R})
            t->signal->tty = tty_kref_get(&line);
    }

    void TearDown() override
    {
        for (task_struct* t : spawned)
            if (t->signal->tty == &line) {
                t->signal->tty = nullptr;
                tty_kref_put(&line);
            }
        EXPECT_EQ(atomic_read(&line.kref.refcount), 1) << "a terminal reference was not given back";
        for (task_struct* t : spawned) {
            put_pid(t->signal->tty_old_pgrp);
            t->signal->tty_old_pgrp = nullptr;
        }
        put_pid(line.session);
        put_pid(line.pgrp);
        line.session = line.pgrp = nullptr;
        proc_tree::TearDown();
    }

    static bool pending(task_struct* t, int sig)
    {
        return sigismember(&t->signal->shared_pending.signal, sig) ||
               sigismember(&t->pending.signal, sig);
    }

    static void clear_pending(task_struct* t)
    {
        sigqueue_flush(&t->signal->shared_pending);
        sigqueue_flush(&t->pending);
        clear_tsk_sigpending(t);
    }

    // The caller's credentials; the capability cases make them unprivileged.
    cred playing = initial_cred;

    long ioctl_as(task_struct* t, unsigned cmd, unsigned long arg, filp* file = nullptr)
    {
        const cred* saved_real = t->real_cred;
        const cred* saved = t->cred;
        t->real_cred = t->cred = &playing;
        long r = as(t, [&] {
            return tty_job_control_ioctl(&line, &line, file ? file : &readable, cmd, arg);
        });
        t->real_cred = saved_real;
        t->cred = saved;
        return r;
    }
    void privileged(bool yes)
    {
        playing = initial_cred;
        if (!yes)
            playing.cap_effective = __cap_empty_set;
    }
};

TEST_F(jobctrl_fixture, background_checks)
{
    enum disposition { dflt, ignored, blocked };
    struct {
        const char* who;
        int sig;
        disposition disp;
        int result;
        bool group_signalled;
    } cases[] = {
        {"F", SIGTTOU, dflt, 0, false},             // the foreground goes ahead
        {"B", SIGTTOU, dflt, -ERESTARTSYS, true},   // the background is stopped
        {"B", SIGTTIN, dflt, -ERESTARTSYS, true},
        {"B", SIGTTOU, ignored, 0, false},          // a writer that ignores SIGTTOU may write
        {"B", SIGTTOU, blocked, 0, false},
        {"B", SIGTTIN, ignored, -EIO, false},       // a reader that cannot be stopped may not read
        {"B", SIGTTIN, blocked, -EIO, false},
        {"R", SIGTTOU, dflt, -EIO, false},          // an orphan would never be continued
        {"O", SIGTTOU, dflt, 0, false},             // not its controlling terminal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.who << " sig " << c.sig << " disp " << c.disp);
        task_struct* t = c.who[0] == 'F' ? F : c.who[0] == 'B' ? B : c.who[0] == 'R' ? R : O;
        signal_action saved = t->sighand->action[c.sig - 1];
        sigset_t saved_blocked = t->blocked;
        if (c.disp == ignored)
            t->sighand->action[c.sig - 1].handler = SIG_IGN;
        if (c.disp == blocked)
            sigaddset(&t->blocked, c.sig);
        int r = as(t, [&] { return tty_check_change_for(&line, c.sig); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(pending(t, c.sig), c.group_signalled);
        if (c.result == -ERESTARTSYS) {
            EXPECT_TRUE(signal_pending(t)) << "the caller must leave the call to stop";
        }
        t->sighand->action[c.sig - 1] = saved;
        t->blocked = saved_blocked;
        clear_pending(t);
    }
}

TEST_F(jobctrl_fixture, a_line_without_foreground_group_is_allowed_and_logged)
{
    pid* fg = line.pgrp;
    line.pgrp = nullptr;
    proc_test::out.clear();
    EXPECT_EQ(as(B, [&] { return tty_check_change(&line); }), 0);
    EXPECT_NE(proc_test::out.find("serial ttyS0: sig=22, tty->pgrp == NULL!"), std::string::npos) << proc_test::out;
    line.pgrp = fg;
}

TEST_F(jobctrl_fixture, foreground_group_changes)
{
    int b_group = pid_nr(pgrp_of(B));
    int o_group = pid_nr(pgrp_of(O));
    struct {
        const char* what;
        task_struct* caller;
        int value;
        long result;
    } cases[] = {
        {"negative", L, -1, -EINVAL},
        {"unknown", L, 30000, -ESRCH},
        {"another session's group", L, o_group, -EPERM},
        {"not the caller's terminal", O, b_group, -ENOTTY},
        {"a group of the session", L, b_group, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int value = c.value;
        EXPECT_EQ(ioctl_as(c.caller, TIOCSPGRP, reinterpret_cast<unsigned long>(&value)), c.result);
    }
    EXPECT_EQ(line.pgrp, pgrp_of(B));
    int got = -1;
    EXPECT_EQ(ioctl_as(F, TIOCGPGRP, reinterpret_cast<unsigned long>(&got)), 0);
    EXPECT_EQ(got, b_group);
    // Now L's group is in the background, and orphaned (L's parent is outside the session):
    // it cannot be stopped, so its change is refused.
    int back = pid_nr(pgrp_of(L));
    EXPECT_EQ(ioctl_as(L, TIOCSPGRP, reinterpret_cast<unsigned long>(&back)), -ENOTTY);
    EXPECT_FALSE(pending(L, SIGTTOU));
    // A faulting argument.
    host::user_unmapped = reinterpret_cast<const char*>(&back);
    host::user_unmapped_len = sizeof(back);
    EXPECT_EQ(ioctl_as(B, TIOCSPGRP, reinterpret_cast<unsigned long>(&back)), -EFAULT);
    EXPECT_EQ(ioctl_as(B, TIOCGPGRP, reinterpret_cast<unsigned long>(&back)), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
}

TEST_F(jobctrl_fixture, session_and_group_are_read_only_through_the_controlling_terminal)
{
    int sid = 0, pgrp = 0;
    EXPECT_EQ(ioctl_as(B, TIOCGSID, reinterpret_cast<unsigned long>(&sid)), 0);
    EXPECT_EQ(sid, pid_nr(session_of(L)));
    EXPECT_EQ(ioctl_as(O, TIOCGSID, reinterpret_cast<unsigned long>(&sid)), -ENOTTY);
    EXPECT_EQ(ioctl_as(O, TIOCGPGRP, reinterpret_cast<unsigned long>(&pgrp)), -ENOTTY);
    EXPECT_EQ(ioctl_as(L, TIOCEXCL, 0), -ENOIOCTLCMD) << "other commands pass on";
}

TEST_F(jobctrl_fixture, taking_a_terminal)
{
    struct {
        const char* what;
        task_struct* caller;
        unsigned long arg;
        bool privileged;
        bool readable_file;
        long result;
    } cases[] = {
        {"not a session leader", F, 0, true, true, -EPERM},
        {"owned by another session", O, 0, true, true, -EPERM},
        {"stealing needs the capability", O, 1, false, true, -EPERM},
        {"the owner asks again", L, 0, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        privileged(c.privileged);
        EXPECT_EQ(ioctl_as(c.caller, TIOCSCTTY, c.arg, c.readable_file ? &readable : &write_only),
                  c.result);
        EXPECT_EQ(line.session, session_of(L));
    }
    // The administrator's steal: every process of the old session loses the terminal.
    privileged(true);
    EXPECT_EQ(ioctl_as(O, TIOCSCTTY, 1), 0);
    EXPECT_EQ(line.session, session_of(O));
    EXPECT_EQ(line.pgrp, pgrp_of(O));
    EXPECT_EQ(O->signal->tty, &line);
    for (task_struct* t : {L, F, B, R})
        EXPECT_EQ(t->signal->tty, nullptr);
    // A leader that already has a terminal may not take another.
    EXPECT_EQ(ioctl_as(O, TIOCSCTTY, 1), 0) << "its own terminal";
}

TEST_F(jobctrl_fixture, a_write_only_file_needs_the_capability_to_take_a_terminal)
{
    // Free the line from L's session first.
    as(L, [&] { tty_no_controlling(); return 0; });
    ASSERT_EQ(line.session, nullptr);
    privileged(false);
    EXPECT_EQ(ioctl_as(O, TIOCSCTTY, 0, &write_only), -EPERM);
    privileged(true);
    EXPECT_EQ(ioctl_as(O, TIOCSCTTY, 0, &write_only), 0);
    EXPECT_EQ(line.session, session_of(O));
}

TEST_F(jobctrl_fixture, open_makes_a_controlling_terminal_only_for_a_free_leader)
{
    as(L, [&] { tty_no_controlling(); return 0; });
    ASSERT_EQ(line.session, nullptr);
    // Not a leader; a write-only open: no terminal.
    as(F, [&] { tty_open_set_controlling(&readable, &line); return 0; });
    as(O, [&] { tty_open_set_controlling(&write_only, &line); return 0; });
    EXPECT_EQ(line.session, nullptr);
    EXPECT_EQ(F->signal->tty, nullptr);
    EXPECT_EQ(O->signal->tty, nullptr);
    as(O, [&] { tty_open_set_controlling(&readable, &line); return 0; });
    EXPECT_EQ(line.session, session_of(O));
    EXPECT_EQ(O->signal->tty, &line);
    // Once owned, another leader's open changes nothing.
    as(L, [&] { tty_open_set_controlling(&readable, &line); return 0; });
    EXPECT_EQ(line.session, session_of(O));
    EXPECT_EQ(L->signal->tty, nullptr);
}

TEST_F(jobctrl_fixture, giving_up_the_terminal)
{
    // A member gives up only its own.
    EXPECT_EQ(ioctl_as(F, TIOCNOTTY, 0), 0);
    EXPECT_EQ(F->signal->tty, nullptr);
    EXPECT_EQ(line.session, session_of(L));
    EXPECT_FALSE(pending(L, SIGHUP));
    EXPECT_EQ(ioctl_as(F, TIOCNOTTY, 0), -ENOTTY) << "no longer its terminal";

    // The leader frees the line for the whole session and tells the foreground.
    EXPECT_EQ(ioctl_as(L, TIOCNOTTY, 0), 0);
    EXPECT_TRUE(pending(L, SIGHUP));
    EXPECT_TRUE(pending(L, SIGCONT));
    EXPECT_FALSE(pending(B, SIGHUP)) << "only the foreground group hears";
    EXPECT_EQ(line.session, nullptr);
    EXPECT_EQ(line.pgrp, nullptr);
    for (task_struct* t : {L, B, R})
        EXPECT_EQ(t->signal->tty, nullptr);
    for (task_struct* t : {L, F})
        clear_pending(t);
}

TEST_F(jobctrl_fixture, hang_up_tells_the_session_and_counts_its_references)
{
    int refs = tty_signal_session(&line, false);
    EXPECT_EQ(refs, 4) << "L, F, B and R each held the line";
    for (int i = 0; i < refs; i++)
        tty_kref_put(&line);
    for (task_struct* t : {L, F, B, R})
        EXPECT_EQ(t->signal->tty, nullptr);
    EXPECT_TRUE(pending(L, SIGHUP));
    EXPECT_TRUE(pending(L, SIGCONT));
    EXPECT_FALSE(pending(F, SIGHUP)) << "without exit_session only the leader is told";
    EXPECT_EQ(L->signal->tty_old_pgrp, pgrp_of(L));
    clear_pending(L);

    // The leader's later exit tells that last foreground group.
    as(L, [&] { tty_session_leader_detach(true); return 0; });
    EXPECT_TRUE(pending(F, SIGHUP));
    EXPECT_TRUE(pending(F, SIGCONT));
    EXPECT_EQ(L->signal->tty_old_pgrp, nullptr);
    for (task_struct* t : {L, F})
        clear_pending(t);
}

TEST_F(jobctrl_fixture, exit_session_hang_up_signals_the_foreground_group)
{
    int refs = tty_signal_session(&line, true);
    for (int i = 0; i < refs; i++)
        tty_kref_put(&line);
    EXPECT_TRUE(pending(F, SIGHUP));
    EXPECT_FALSE(pending(B, SIGHUP));
    for (task_struct* t : {L, F})
        clear_pending(t);
}

TEST_F(jobctrl_fixture, a_leader_exit_hangs_up_a_line_but_only_signals_through_a_pty)
{
    for (bool pty : {true, false}) {
        SCOPED_TRACE(pty ? "pty" : "serial line");
        driver.type = pty ? TTY_DRV_TYPE_PTY : TTY_DRV_TYPE_SERIAL;
        if (!line.session) {
            as(L, [&] { irq_save_guard irq; tty_set_controlling(&line); return 0; });
            for (task_struct* t : {F, B, R})
                if (!t->signal->tty)
                    t->signal->tty = tty_kref_get(&line);
        }
        tty_clear_flag(&line, TTYF_HUPPED);
        as(L, [&] { tty_session_leader_detach(true); return 0; });
        EXPECT_TRUE(pending(F, SIGHUP));
        EXPECT_FALSE(pending(F, SIGCONT)) << "an exit sends no SIGCONT";
        EXPECT_EQ(tty_flag(&line, TTYF_HUPPED), !pty);
        EXPECT_EQ(line.session, nullptr);
        for (task_struct* t : {L, F, B, R})
            EXPECT_EQ(t->signal->tty, nullptr);
        for (task_struct* t : {L, F, B, R})
            clear_pending(t);
    }
}

TEST_F(jobctrl_fixture, only_a_session_leader_exit_detaches)
{
    as(F, [&] { tty_session_leader_detach(true); return 0; });
    EXPECT_EQ(line.session, session_of(L));
    EXPECT_EQ(F->signal->tty, &line);
    EXPECT_FALSE(pending(F, SIGHUP));
}

}  // namespace
}  // namespace varnu
