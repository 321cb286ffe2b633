// The process directories on the running e500 through a proc mount of its own: the root
// listing of the processes, the per-process files served byte for byte as their formatters
// write them, and the magic links of a kernel thread.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/pid.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../../../fs/proc/base_internal.h"
#include "../../../fs/proc/internal.h"

namespace varnu::ktest {

namespace {

constexpr size_t TEXT_SIZE = 4096;

// A file read through the mount in pieces of `chunk` bytes; its length, or the open's error.
ssize_t read_served(mount_public* mnt, const char* name, char* buf, size_t size, size_t chunk)
{
    filp* f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    size_t len = 0;
    s64 pos = 0;
    while (len + 1 < size) {
        size_t want = chunk < size - 1 - len ? chunk : size - 1 - len;
        ssize_t n = kernel_read(f, buf + len, want, &pos);
        if (n <= 0)
            break;
        len += size_t(n);
    }
    fput(f);
    buf[len] = '\0';
    return ssize_t(len);
}

// "limits" and "comm" of kthreadd equal their formatters' texts at every read size.
void served_files_equal_the_texts()
{
    task_struct* t = kthreadd_task;
    if (!KTEST_EXPECT(t && t->pid == 2))
        return;
    mount_public* mnt = kern_mount(&proc_filesystem_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    char* served = static_cast<char*>(kmalloc(TEXT_SIZE, GFP_KERNEL));
    char* expected = static_cast<char*>(kmalloc(TEXT_SIZE, GFP_KERNEL));
    if (KTEST_EXPECT(served && expected)) {
        seq_file m{};
        m.buf = expected;
        m.size = TEXT_SIZE - 1;
        KTEST_EXPECT(proc_limits_show(&m, &init_pid_ns, t->thread_pid, t) == 0);
        expected[m.count] = '\0';
        KTEST_EXPECT(strncmp(expected, "Limit                     Soft Limit", 36) == 0);
        static const size_t chunks[] = {TEXT_SIZE, 1, 7};
        for (size_t chunk : chunks) {
            ssize_t n = read_served(mnt, "2/limits", served, TEXT_SIZE, chunk);
            if (!KTEST_EXPECT(n == ssize_t(m.count) && strcmp(served, expected) == 0))
                printk(KERN_ERR "ktest: 2/limits read %d bytes at a time: %d bytes\n", int(chunk), int(n));
            n = read_served(mnt, "2/task/2/comm", served, TEXT_SIZE, chunk);
            KTEST_EXPECT(n == ssize_t(strlen(t->comm) + 1) && strncmp(served, t->comm, strlen(t->comm)) == 0 &&
                         served[n - 1] == '\n');
        }
        // A kernel thread has no command line and no address space to show.
        KTEST_EXPECT(read_served(mnt, "2/cmdline", served, TEXT_SIZE, TEXT_SIZE) == 0);
        // Its executable link leads nowhere; a number that names no task is not there.
        KTEST_EXPECT(read_served(mnt, "2/exe", served, TEXT_SIZE, TEXT_SIZE) == -ENOENT);
        KTEST_EXPECT(read_served(mnt, "32767/status", served, TEXT_SIZE, TEXT_SIZE) == -ENOENT);
    }
    kfree(expected);
    kfree(served);
    kern_unmount(mnt);
}

struct root_names {
    dir_context ctx;
    bool self, thread_self, init, kthreadd, non_leader_thread;
    s64 last_pid_pos;
    bool ordered;
};

int note_root_name(dir_context* c, const char* name, int len, s64 pos, u64, unsigned type)
{
    auto* r = container_of(c, &root_names::ctx);
    if (len == 4 && !memcmp(name, "self", 4))
        r->self = type == DT_LNK;
    else if (len == 11 && !memcmp(name, "thread-self", 11))
        r->thread_self = type == DT_LNK;
    if (pos >= PROC_ROOT_FIRST_PID_POS) {
        if (pos <= r->last_pid_pos || type != DT_DIR)
            r->ordered = false;
        r->last_pid_pos = pos;
        if (len == 1 && name[0] == '1')
            r->init = true;
        if (len == 1 && name[0] == '2')
            r->kthreadd = true;
    }
    return 0;
}

// The root lists "self", "thread-self" and the process leaders in increasing number order.
void root_lists_the_processes()
{
    mount_public* mnt = kern_mount(&proc_filesystem_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    filp* dir = file_open_root(mnt->mnt_root, mnt, ".", O_RDONLY | O_DIRECTORY, 0);
    if (KTEST_EXPECT(!IS_ERR(dir))) {
        root_names r{};
        r.ctx.actor = note_root_name;
        r.ordered = true;
        r.last_pid_pos = PROC_ROOT_FIRST_PID_POS - 1;
        for (int guard = 0; guard < 64; guard++) {
            s64 before = dir->f_pos;
            if (iterate_dir(dir, &r.ctx) < 0 || dir->f_pos == before)
                break;
        }
        KTEST_EXPECT(r.self && r.thread_self);
        KTEST_EXPECT(r.init && r.kthreadd);
        KTEST_EXPECT(r.ordered);
        KTEST_EXPECT(dir->f_pos == PROC_ROOT_END_POS);
        fput(dir);
    }
    kern_unmount(mnt);
}

}  // namespace

extern const test_case procpid_cases[] = {
    {"procpid: the root lists self, thread-self and the processes in order", root_lists_the_processes},
    {"procpid: the files served under /proc/2 equal the texts", served_files_equal_the_texts},
};
extern const unsigned procpid_case_count = ARRAY_SIZE(procpid_cases);

}  // namespace varnu::ktest
