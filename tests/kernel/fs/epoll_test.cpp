// Epoll and signal descriptors on the running e500, through their system calls: a wait that
// really sleeps is woken by a write to the watched pipe, a timed wait with nothing ready
// returns 0 no earlier than its deadline, an exclusive watch wakes one of two waiters, and a
// blocking signal-file read is woken by the signal it waits for. A sleeping thread is only
// woken once the main thread has seen it asleep, so each case hands over without racing the
// scheduler.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <uapi/varnu/eventpoll.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/signalfd.h>
#include <varnu/completion.h>
#include <varnu/eventfd.h>
#include <varnu/eventpoll.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/pipe.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

namespace varnu::ktest {

namespace {

constexpr unsigned long GUARD = 5 * HZ;

// The main test task and kernel threads have no descriptor table of their own: each case
// gives its task one (or a reference on the main task's) for its duration.
struct scoped_files {
    files_table* saved;
    explicit scoped_files(files_table* use) : saved(current->files) { current->files = use; }
    ~scoped_files()
    {
        exit_task_files(current);
        current->files = saved;
    }
};

struct handover {
    files_table* files;  // a reference for the thread
    completion started;
    completion done;
    int fd;
    long result;
    epoll_event events[4];
    signalfd_siginfo record;
};

// True once t sleeps interruptibly (in the call under test), false when the guard ran out.
bool asleep(task_struct* t)
{
    unsigned long end = jiffies + GUARD;
    while (READ_ONCE(t->state) != TASK_INTERRUPTIBLE) {
        if (time_after(jiffies, end))
            return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

int epoll_waiter(void* data)
{
    auto* h = static_cast<handover*>(data);
    // The events land in a kernel buffer.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    {
        scoped_files files(h->files);
        complete(&h->started);
        h->result = sys_epoll_wait(h->fd, h->events, 4, 60000);
    }
    complete(&h->done);
    return 0;
}

void a_sleeping_wait_is_woken_by_a_write()
{
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    scoped_files files(alloc_files_table());
    int p[2];
    KTEST_EXPECT(sys_pipe2(p, O_NONBLOCK) == 0);
    handover h{};
    h.files = get_task_files(current);
    init_completion(&h.started);
    init_completion(&h.done);
    h.fd = int(sys_epoll_create1(0));
    KTEST_EXPECT(h.fd >= 0);
    epoll_event ev{EPOLLIN, 0, 0x0123456789abcdefull};
    KTEST_EXPECT(sys_epoll_ctl(h.fd, EPOLL_CTL_ADD, p[0], &ev) == 0);
    task_struct* t = kthread_run(epoll_waiter, &h, "ktest-epoll");
    KTEST_EXPECT(!IS_ERR(t));
    if (IS_ERR(t))
        put_files_table(h.files);
    else {
        wait_for_completion(&h.started);
        KTEST_EXPECT(asleep(t));
        KTEST_EXPECT(sys_write(unsigned(p[1]), "x", 1) == 1);
        KTEST_EXPECT(wait_for_completion_timeout(&h.done, GUARD) != 0);
        KTEST_EXPECT(h.result == 1);
        KTEST_EXPECT(h.events[0].events == EPOLLIN);
        KTEST_EXPECT(h.events[0].data == 0x0123456789abcdefull);
    }
    (void)sys_close(unsigned(h.fd));
    (void)sys_close(unsigned(p[0]));
    (void)sys_close(unsigned(p[1]));
    set_addr_limit(saved);
}

// Two instances watch one event file exclusively, each with a thread asleep in its wait.
// A wake-up of the file stops at the first exclusive hook whose instance has a waiter: only
// that thread wakes, and the other instance does not even hear of it. The next wake-up finds
// the first instance without a waiter and goes on to the second.
void an_exclusive_watch_wakes_one_waiter()
{
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    scoped_files files(alloc_files_table());
    int efd = int(sys_eventfd2(0, O_NONBLOCK));
    KTEST_EXPECT(efd >= 0);
    handover h[2]{};
    task_struct* t[2] = {};
    for (int i = 0; i < 2; i++) {
        init_completion(&h[i].started);
        init_completion(&h[i].done);
        h[i].fd = int(sys_epoll_create1(0));
        KTEST_EXPECT(h[i].fd >= 0);
        epoll_event ev{EPOLLIN | EPOLLEXCLUSIVE, 0, u64(i)};
        KTEST_EXPECT(sys_epoll_ctl(h[i].fd, EPOLL_CTL_ADD, efd, &ev) == 0);
        h[i].files = get_task_files(current);
        t[i] = kthread_run(epoll_waiter, &h[i], "ktest-epoll");
        KTEST_EXPECT(!IS_ERR(t[i]));
        if (IS_ERR(t[i])) {
            put_files_table(h[i].files);
            t[i] = nullptr;
            continue;
        }
        wait_for_completion(&h[i].started);
        KTEST_EXPECT(asleep(t[i]));
    }
    if (t[0] && t[1]) {
        u64 one = 1;
        KTEST_EXPECT(sys_write(unsigned(efd), reinterpret_cast<const char*>(&one), 8) == 8);
        KTEST_EXPECT(wait_for_completion_timeout(&h[0].done, GUARD) != 0);
        KTEST_EXPECT(h[0].result == 1);
        KTEST_EXPECT(h[0].events[0].data == 0);
        KTEST_EXPECT(READ_ONCE(t[1]->state) == TASK_INTERRUPTIBLE);
        epoll_event out[1];
        KTEST_EXPECT(sys_epoll_wait(h[1].fd, out, 1, 0) == 0);
        KTEST_EXPECT(sys_write(unsigned(efd), reinterpret_cast<const char*>(&one), 8) == 8);
        KTEST_EXPECT(wait_for_completion_timeout(&h[1].done, GUARD) != 0);
        KTEST_EXPECT(h[1].result == 1);
        KTEST_EXPECT(h[1].events[0].data == 1);
    }
    for (handover& x : h)
        (void)sys_close(unsigned(x.fd));
    (void)sys_close(unsigned(efd));
    set_addr_limit(saved);
}

void a_timed_wait_returns_nothing_at_its_deadline()
{
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    scoped_files files(alloc_files_table());
    int p[2];
    KTEST_EXPECT(sys_pipe2(p, O_NONBLOCK) == 0);
    int ep = int(sys_epoll_create1(0));
    KTEST_EXPECT(ep >= 0);
    epoll_event ev{EPOLLIN, 0, 1};
    KTEST_EXPECT(sys_epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev) == 0);
    epoll_event out[2];
    u64 start = ktime_get_ns();
    KTEST_EXPECT(sys_epoll_wait(ep, out, 2, 20) == 0);
    KTEST_EXPECT(ktime_get_ns() - start >= 20 * NSEC_PER_MSEC);
    (void)sys_close(unsigned(ep));
    (void)sys_close(unsigned(p[0]));
    (void)sys_close(unsigned(p[1]));
    set_addr_limit(saved);
}

int signalfd_reader(void* data)
{
    auto* h = static_cast<handover*>(data);
    set_addr_limit(KERNEL_ADDR_LIMIT);
    // Taken through the file only: blocked, and not ignored (a kernel thread ignores all).
    kernel_sigaction(SIGUSR1, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    (void)sigprocmask(SIG_BLOCK, &set, nullptr);
    {
        scoped_files files(alloc_files_table());
        h->fd = int(sys_signalfd4(-1, &set, sizeof set, 0));
        complete(&h->started);
        h->result = h->fd < 0 ? h->fd
                              : sys_read(unsigned(h->fd), reinterpret_cast<char*>(&h->record), sizeof h->record);
    }
    flush_signals(current);
    complete(&h->done);
    return 0;
}

void a_blocking_signal_file_read_is_woken_by_the_signal()
{
    handover h{};
    init_completion(&h.started);
    init_completion(&h.done);
    task_struct* t = kthread_run(signalfd_reader, &h, "ktest-sigfd");
    KTEST_EXPECT(!IS_ERR(t));
    if (IS_ERR(t))
        return;
    wait_for_completion(&h.started);
    KTEST_EXPECT(h.fd >= 0);
    KTEST_EXPECT(asleep(t));
    siginfo info = {};
    info.si_signo = SIGUSR1;
    info.si_code = -1;
    info.fields.rt.pid = 321;
    info.fields.rt.sigval.sival_int = 9;
    KTEST_EXPECT(send_sig_info(SIGUSR1, &info, t) == 0);
    KTEST_EXPECT(wait_for_completion_timeout(&h.done, GUARD) != 0);
    KTEST_EXPECT(h.result == 128);
    KTEST_EXPECT(h.record.ssi_signo == SIGUSR1);
    // A kernel thread's signals carry no information: the record has the made-up one.
    KTEST_EXPECT(h.record.ssi_code == SI_USER);
    KTEST_EXPECT(h.record.ssi_pid == 0);
}

}  // namespace

extern const test_case epoll_cases[] = {
    {"a sleeping epoll wait is woken by a write", a_sleeping_wait_is_woken_by_a_write},
    {"an exclusive epoll watch wakes one waiter", an_exclusive_watch_wakes_one_waiter},
    {"a timed epoll wait returns nothing at its deadline", a_timed_wait_returns_nothing_at_its_deadline},
    {"a blocking signal-file read is woken by the signal", a_blocking_signal_file_read_is_woken_by_the_signal},
};
extern const unsigned epoll_case_count = sizeof(epoll_cases) / sizeof(epoll_cases[0]);

}  // namespace varnu::ktest
