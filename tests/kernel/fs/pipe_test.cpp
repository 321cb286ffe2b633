// Pipes and timer files on the running e500, where sleeping and waking are real: a writer
// blocked on a full ring resumes as the reader drains it and every byte arrives in order; a
// blocking timer-file read is woken by the timer interrupt; splice moves data between two
// pipes and tee leaves the input in place, through the system calls with kernel buffers.
#include "../ktest.h"
#include "../kfile.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/splice.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timerfd.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

namespace varnu::ktest {

namespace {

// Five seconds in ticks, the bound on the waits for the writer thread.
constexpr unsigned long GUARD = 5 * HZ;
constexpr size_t STREAM_BYTES = 100000;  // six times the ring

// The saved limit is read by the member initializer, before the constructor's body changes it, and
// comes back on every way out of the scope. The system calls below need the wider limit because
// they are handed kernel addresses.
struct limit_guard {
    unsigned long saved = get_addr_limit();
    explicit limit_guard(unsigned long l) { set_addr_limit(l); }
    ~limit_guard() { set_addr_limit(saved); }
};

// i * 7 alone repeats every 256 bytes, so all 4096-byte blocks would look alike. The second term
// tells them apart: pattern(0) is 0 and pattern(4096) is 1, so swapped blocks are noticed.
u8 pattern(size_t i) { return u8(i * 7 + i / 4096); }

// Shared by the test and its writer thread. The file is borrowed: the test keeps the reference and
// drops it at its end.
struct stream {
    filp* w;
    ssize_t result;
    completion done;
} feed;

int stream_writer(void*)
{
    // Static to keep 5000 bytes off the kernel stack.
    static u8 chunk[5000];
    size_t sent = 0;
    ssize_t result = 0;
    while (sent < STREAM_BYTES) {
        size_t n = STREAM_BYTES - sent < sizeof chunk ? STREAM_BYTES - sent : sizeof chunk;
        // Refilled from the count sent so far, so after a short write the stream continues at the
        // right byte.
        for (size_t k = 0; k < n; k++)
            chunk[k] = pattern(sent + k);
        s64 pos = 0;
        ssize_t r = kernel_write(feed.w, chunk, n, &pos);
        if (r <= 0) {
            result = r;
            break;
        }
        sent += size_t(r);
        result = ssize_t(sent);
    }
    // Stored before the completion, so the waiter reads the final value: the bytes sent, or the
    // zero or error that stopped the loop.
    feed.result = result;
    complete(&feed.done);
    return 0;
}

void a_blocked_writer_resumes_as_the_reader_drains()
{
    filp* files[2];
    if (!KTEST_EXPECT(create_pipe_file_pair(files, 0) == 0))
        return;
    pipe* p = file_to_pipe(files[0]);
    feed.w = files[1];
    feed.result = -1;
    init_completion(&feed.done);
    task_struct* k = kthread_run(stream_writer, nullptr, "ktest-pipewr");
    if (KTEST_EXPECT(!IS_ERR(k))) {
        // The writer fills the ring and goes to sleep inside its write.
        unsigned long end = jiffies + GUARD;
        // Sleeping a tick per pass lets the writer run; the deadline turns a writer that never
        // blocks into a failed check instead of a hang.
        while (!READ_ONCE(p->sleeping_writers) && !time_after(jiffies, end))
            schedule_timeout_uninterruptible(1);
        KTEST_EXPECT(p->sleeping_writers == 1);
        KTEST_EXPECT(p->nrbufs == p->buffers);
        // 3000 divides neither the writer's 5000 nor 4096, so reads also end in the middle of a
        // buffer.
        static u8 got[3000];
        size_t seen = 0;
        bool in_order = true;
        // Stops by count, since the test still holds the write end: a read of the drained pipe
        // would block and not report end of file.
        while (seen < STREAM_BYTES) {
            s64 pos = 0;
            ssize_t r = kernel_read(files[0], got, sizeof got, &pos);
            if (r <= 0)
                break;
            for (ssize_t i = 0; i < r; i++)
                in_order = in_order && got[i] == pattern(seen + size_t(i));
            seen += size_t(r);
        }
        KTEST_EXPECT(seen == STREAM_BYTES);
        KTEST_EXPECT(in_order);
        KTEST_EXPECT(wait_for_completion_timeout(&feed.done, GUARD) != 0);
        KTEST_EXPECT(feed.result == ssize_t(STREAM_BYTES));
        KTEST_EXPECT(p->nrbufs == 0);
    }
    fput(files[0]);
    fput(files[1]);
}

void a_blocking_timer_read_wakes_on_the_interrupt()
{
    files_scope table;
    if (!KTEST_EXPECT(table.ok))
        return;
    limit_guard kernel_buffers(KERNEL_ADDR_LIMIT);
    int fd = int(sys_timerfd_create(TFD_CLOCK_MONOTONIC, O_CLOEXEC));
    if (!KTEST_EXPECT(fd >= 0))
        return;
    itimerspec64_record r = {};
    r.it_value.nsec = 20000000;     // 20 ms
    r.it_interval.nsec = 10000000;  // then every 10 ms
    // Taken before the timer is armed, so the elapsed time measured below cannot come out too
    // short.
    unsigned long start = jiffies;
    KTEST_EXPECT(sys_timerfd_settime64(fd, 0, &r, nullptr) == 0);
    u64 ticks = 0;
    KTEST_EXPECT(sys_read(unsigned(fd), reinterpret_cast<char*>(&ticks), sizeof ticks) == 8);
    KTEST_EXPECT(ticks >= 1);
    // The 20 ms in ticks; at an HZ of 250 that is 20 * 250 / 1000 = 5.
    KTEST_EXPECT(time_after_eq(jiffies, start + 20 * HZ / 1000));
    // Later periods are counted although the callback ran once per read.
    schedule_timeout_uninterruptible(HZ / 10);
    KTEST_EXPECT(sys_read(unsigned(fd), reinterpret_cast<char*>(&ticks), sizeof ticks) == 8);
    // The 100 ms sleep spans about ten periods of 10 ms; asking for five leaves slack.
    KTEST_EXPECT(ticks >= 5);
    itimerspec64_record cur = {};
    KTEST_EXPECT(sys_timerfd_gettime64(fd, &cur) == 0);
    // The time left until the next expiry, hence never more than one interval.
    KTEST_EXPECT(cur.it_value.sec == 0 && cur.it_value.nsec > 0 && cur.it_value.nsec <= 10000000);
    KTEST_EXPECT(sys_close(unsigned(fd)) == 0);
}

void splice_and_tee_between_pipes()
{
    files_scope table;
    if (!KTEST_EXPECT(table.ok))
        return;
    limit_guard kernel_buffers(KERNEL_ADDR_LIMIT);
    int a[2], b[2];
    // Non-blocking, so that the last splice from the empty pipe returns at once.
    if (!KTEST_EXPECT(sys_pipe2(a, O_NONBLOCK | O_CLOEXEC) == 0))
        return;
    if (KTEST_EXPECT(sys_pipe2(b, O_NONBLOCK | O_CLOEXEC) == 0)) {
        KTEST_EXPECT(sys_write(unsigned(a[1]), "spliced bytes", 13) == 13);
        KTEST_EXPECT(sys_tee(a[0], b[1], 7, 0) == 7);
        // Asks for 100 bytes but gets the 13 there are, which also shows that tee consumed
        // nothing.
        KTEST_EXPECT(sys_splice(a[0], nullptr, b[1], nullptr, 100, 0) == 13);
        char got[32] = {};
        // The 7 bytes from tee come first, then the 13 spliced ones.
        KTEST_EXPECT(sys_read(unsigned(b[0]), got, sizeof got) == 20);
        KTEST_EXPECT(memcmp(got, "splicedspliced bytes", 20) == 0);
        // The input is empty but its write end is still open, so the answer is -EAGAIN and not the
        // 0 of end of file.
        KTEST_EXPECT(sys_splice(a[0], nullptr, b[1], nullptr, 100, 0) == -EAGAIN);
        KTEST_EXPECT(sys_close(unsigned(b[0])) == 0);
        KTEST_EXPECT(sys_close(unsigned(b[1])) == 0);
    }
    KTEST_EXPECT(sys_close(unsigned(a[0])) == 0);
    KTEST_EXPECT(sys_close(unsigned(a[1])) == 0);
}

}  // namespace

extern const test_case pipe_cases[] = {
    {"pipe: a blocked writer resumes as the reader drains", a_blocked_writer_resumes_as_the_reader_drains},
    {"timerfd: a blocking read wakes on the timer interrupt", a_blocking_timer_read_wakes_on_the_interrupt},
    {"splice: splice and tee between pipes", splice_and_tee_between_pipes},
};
extern const unsigned pipe_case_count = sizeof(pipe_cases) / sizeof(pipe_cases[0]);

}  // namespace varnu::ktest
