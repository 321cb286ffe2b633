// N_TTY's sleeping paths on the running e500: a reader blocked for a line wakes when the keys
// arrive, a hang-up ends a blocked read, a writer blocked on a full driver resumes once the
// driver drains, and a VTIME read ends by its timer. Each sleeper is a kernel thread; the case
// waits until it is queued, so that the wake-up path is what runs.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/termbits.h>
#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/timer.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu::ktest {

namespace {

// A generous guard: what is waited for happens at the next scheduling points.
constexpr unsigned long GUARD = 5 * HZ;

struct fake_line {
    tty_driver driver;
    tty_driver_ops ops;
    tty_struct tty;
    filp file;
    unsigned room;
    char out[256];
    unsigned out_len;

    // What the sleeper did.
    completion done;
    ssize_t result;
    char got[64];
};

fake_line line;

int fake_write(tty_struct* t, const u8* buf, int count)
{
    int n = count < int(line.room) ? count : int(line.room);
    for (int i = 0; i < n && line.out_len < sizeof(line.out); i++)
        line.out[line.out_len++] = char(buf[i]);
    line.room -= unsigned(n);
    return n;
}

unsigned fake_write_room(tty_struct*) { return line.room; }

bool line_open()
{
    memset(static_cast<void*>(&line), 0, sizeof(line));
    line.ops.write = fake_write;
    line.ops.write_room = fake_write_room;
    line.driver.magic = TTY_DRIVER_MAGIC;
    line.driver.driver_name = "ktest";
    line.driver.name = "ttyK";
    line.driver.type = TTY_DRV_TYPE_SERIAL;
    line.driver.ops = &line.ops;
    tty_struct& t = line.tty;
    t.magic = TTY_MAGIC;
    t.driver = &line.driver;
    t.ops = &line.ops;
    (void)strscpy(t.name, "ttyK0", sizeof(t.name));
    ldisc_sem_init(&t.ldisc_sem);
    mutex_init(&t.atomic_write_lock);
    mutex_init(&t.legacy_mutex);
    mutex_init(&t.throttle_mutex);
    init_rwsem(&t.termios_rwsem);
    mutex_init(&t.winsize_mutex);
    init_waitqueue_head(&t.read_wait);
    init_waitqueue_head(&t.write_wait);
    t.termios = tty_std_termios;
    line.file.f_flags = O_RDWR;  // blocking
    line.room = sizeof(line.out);
    init_completion(&line.done);
    n_tty_ldisc_init();
    if (tty_ldisc_init(&t))
        return false;
    return tty_ldisc_setup(&t, nullptr) == 0;
}

void line_close() { tty_ldisc_release(&line.tty); }

void type(const char* keys)
{
    tty_ldisc* ld = tty_ldisc_ref(&line.tty);
    if (!ld)
        return;
    ld->ops->receive_buf2(&line.tty, reinterpret_cast<const u8*>(keys), nullptr, int(strlen(keys)));
    tty_ldisc_deref(ld);
}

// Waits until a sleeper is queued on wq (true), or the guard runs out.
bool sleeper_queued(wait_queue_head* wq)
{
    unsigned long end = jiffies + GUARD;
    while (!waitqueue_active(wq)) {
        if (time_after(jiffies, end))
            return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

// The file face's part: a reference on the discipline for the whole read, as tty_read holds.
int reader(void*)
{
    // The line lands in a kernel buffer, as a kernel-internal read's does.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    tty_ldisc* ld = tty_ldisc_ref_wait(&line.tty);
    line.result = ld ? ld->ops->read(&line.tty, &line.file, reinterpret_cast<u8*>(line.got), sizeof(line.got))
                     : -EIO;
    if (ld)
        tty_ldisc_deref(ld);
    complete(&line.done);
    return 0;
}

int writer(void*)
{
    tty_ldisc* ld = tty_ldisc_ref_wait(&line.tty);
    line.result = ld ? ld->ops->write(&line.tty, &line.file, reinterpret_cast<const u8*>("abc"), 3) : -EIO;
    if (ld)
        tty_ldisc_deref(ld);
    complete(&line.done);
    return 0;
}

void a_blocked_reader_wakes_with_the_typed_line()
{
    if (!KTEST_EXPECT(line_open()))
        return;
    task_struct* k = kthread_run(reader, nullptr, "ktest-ttyrd");
    if (KTEST_EXPECT(!IS_ERR(k))) {
        KTEST_EXPECT(sleeper_queued(&line.tty.read_wait));
        type("ls");
        type("\r");
        KTEST_EXPECT(wait_for_completion_timeout(&line.done, GUARD) != 0);
        KTEST_EXPECT(line.result == 3);
        KTEST_EXPECT(memcmp(line.got, "ls\n", 3) == 0);
        KTEST_EXPECT(line.out_len == 4 && memcmp(line.out, "ls\r\n", 4) == 0);
    }
    line_close();
}

void a_hang_up_ends_a_blocked_read()
{
    if (!KTEST_EXPECT(line_open()))
        return;
    task_struct* k = kthread_run(reader, nullptr, "ktest-ttyhup");
    if (KTEST_EXPECT(!IS_ERR(k))) {
        KTEST_EXPECT(sleeper_queued(&line.tty.read_wait));
        type("half a li");
        // What the hang-up does before it takes the discipline away.
        tty_set_flag(&line.tty, TTYF_HUPPING);
        wake_up_interruptible_all(&line.tty.read_wait);
        KTEST_EXPECT(wait_for_completion_timeout(&line.done, GUARD) != 0);
        KTEST_EXPECT(line.result == 0);
        tty_ldisc_hangup(&line.tty, false);
        KTEST_EXPECT(line.tty.ldisc == nullptr);
    }
    line_close();
}

void a_blocked_writer_resumes_when_the_driver_drains()
{
    if (!KTEST_EXPECT(line_open()))
        return;
    line.room = 1;
    task_struct* k = kthread_run(writer, nullptr, "ktest-ttywr");
    if (KTEST_EXPECT(!IS_ERR(k))) {
        KTEST_EXPECT(sleeper_queued(&line.tty.write_wait));
        KTEST_EXPECT(line.out_len == 1);
        line.room = 16;
        wake_up_interruptible(&line.tty.write_wait);  // as the driver's wake-up does
        KTEST_EXPECT(wait_for_completion_timeout(&line.done, GUARD) != 0);
        KTEST_EXPECT(line.result == 3);
        KTEST_EXPECT(line.out_len == 3 && memcmp(line.out, "abc", 3) == 0);
    }
    line_close();
}

void a_vtime_read_ends_by_its_timer()
{
    if (!KTEST_EXPECT(line_open()))
        return;
    {
        ktermios old = line.tty.termios;
        line.tty.termios.c_lflag &= ~(ICANON | ECHO);
        line.tty.termios.c_cc[VMIN] = 0;
        line.tty.termios.c_cc[VTIME] = 1;  // a tenth of a second
        line.tty.ldisc->ops->set_termios(&line.tty, &old);
    }
    unsigned long start = jiffies;
    task_struct* k = kthread_run(reader, nullptr, "ktest-ttytime");
    if (KTEST_EXPECT(!IS_ERR(k))) {
        KTEST_EXPECT(wait_for_completion_timeout(&line.done, GUARD) != 0);
        KTEST_EXPECT(line.result == 0);
        KTEST_EXPECT(time_after_eq(jiffies, start + HZ / 10));
    }
    line_close();
}

}  // namespace

extern const test_case n_tty_cases[] = {
    {"n_tty: a blocked reader wakes with the typed line", a_blocked_reader_wakes_with_the_typed_line},
    {"n_tty: a hang-up ends a blocked read", a_hang_up_ends_a_blocked_read},
    {"n_tty: a blocked writer resumes when the driver drains", a_blocked_writer_resumes_when_the_driver_drains},
    {"n_tty: a VTIME read ends by its timer", a_vtime_read_ends_by_its_timer},
};
extern const unsigned n_tty_case_count = sizeof(n_tty_cases) / sizeof(n_tty_cases[0]);

}  // namespace varnu::ktest
