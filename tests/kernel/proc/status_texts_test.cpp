// The status texts formatted on the running e500 (32-bit, big-endian) for real tasks: the
// field count of "stat", the 32-bit figures (an unlimited resident-set limit), the signal and
// capability words in "status" and the one-processor CPU mask.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/mount.h>
#include <varnu/read_write.h>
#include <varnu/kthread.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../../../fs/proc/internal.h"
#include "../../../fs/proc/task_files.h"

namespace varnu::ktest {

namespace {

constexpr size_t TEXT_SIZE = 4096;

// The text of one show function for `task`, in a page-sized buffer; empty on overflow.
struct text {
    char* buf = static_cast<char*>(kmalloc(TEXT_SIZE, GFP_KERNEL));
    size_t len = 0;
    text(int (*show)(seq_file*, pid_namespace*, pid*, task_struct*), task_struct* task)
    {
        if (!buf)
            return;
        seq_file m{};
        m.buf = buf;
        m.size = TEXT_SIZE - 1;
        if (show(&m, &init_pid_ns, task->thread_pid, task) == 0 && !seq_has_overflowed(&m))
            len = m.count;
        buf[len] = '\0';
    }
    ~text() { kfree(buf); }
    bool has(const char* s) const { return buf && strstr(buf, s) != nullptr; }
};

// Field n (from 1) of a "stat" line into out; false when the line has fewer fields.
bool stat_field(const char* line, int n, char* out, size_t size)
{
    if (n <= 2)
        return false;
    const char* p = strrchr(line, ')');
    if (!p)
        return false;
    p += 2;  // past ") "
    for (int i = 3; i < n; i++) {
        p = strchr(p, ' ');
        if (!p)
            return false;
        p++;
    }
    size_t len = 0;
    while (p[len] && p[len] != ' ' && p[len] != '\n')
        len++;
    if (len + 1 > size)
        return false;
    memcpy(out, p, len);
    out[len] = '\0';
    return true;
}

int stat_field_count(const char* line)
{
    const char* p = strrchr(line, ')');
    if (!p)
        return 0;
    int n = 2;
    for (p++; *p && *p != '\n'; p++)
        if (*p == ' ')
            n++;
    return n;
}

void kernel_thread_stat_line()
{
    task_struct* t = kthreadd_task;
    KTEST_EXPECT(t != nullptr);
    if (!t)
        return;
    text s(proc_process_stat_show, t);
    KTEST_EXPECT(s.len > 0);
    KTEST_EXPECT(stat_field_count(s.buf) == 52);
    KTEST_EXPECT(s.buf[s.len - 1] == '\n');
    char f[24];
    KTEST_EXPECT(stat_field(s.buf, 23, f, sizeof(f)) && strcmp(f, "0") == 0);
    // An unlimited resident-set limit is the all-ones word of this 32-bit kernel.
    KTEST_EXPECT(stat_field(s.buf, 25, f, sizeof(f)) && strcmp(f, "4294967295") == 0);
    KTEST_EXPECT(stat_field(s.buf, 26, f, sizeof(f)) && strcmp(f, "0") == 0);
    KTEST_EXPECT(s.has(" 0 0 0 0 0 0 0 0\n"));  // fields 45 to 52
    // The task's number and name open the line.
    char head[40];
    snprintf(head, sizeof(head), "%d (%s) ", t->pid, t->comm);
    KTEST_EXPECT(strncmp(s.buf, head, strlen(head)) == 0);
}

void kernel_thread_status_text()
{
    task_struct* t = kthreadd_task;
    if (!t)
        return;
    text s(proc_task_status_show, t);
    KTEST_EXPECT(s.len > 0);
    char name[40];
    snprintf(name, sizeof(name), "Name:\t%s\n", t->comm);
    KTEST_EXPECT(strncmp(s.buf, name, strlen(name)) == 0);
    KTEST_EXPECT(!s.has("VmSize:"));
    KTEST_EXPECT(s.has("\nCapBnd:\t0000003fffffffff\n"));
    KTEST_EXPECT(s.has("\nCpus_allowed:\t1\nCpus_allowed_list:\t0\n"));
    KTEST_EXPECT(s.has("\nSpeculation_Store_Bypass:\tunknown\n"));
    KTEST_EXPECT(s.buf[s.len - 1] == '\n');
}

void statm_of_a_kernel_thread_is_all_zero()
{
    if (!kthreadd_task)
        return;
    text s(proc_statm_show, kthreadd_task);
    KTEST_EXPECT(strcmp(s.buf, "0 0 0 0 0 0 0\n") == 0);
}

// The whole file read through a proc mount in pieces of `chunk` bytes; its length, or -1.
ssize_t read_served(mount_public* mnt, const char* name, char* buf, size_t size, size_t chunk)
{
    filp* f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY, 0);
    if (IS_ERR(f)) {
        printk(KERN_ERR "ktest: opening %s: %ld\n", name, PTR_ERR(f));
        return -1;
    }
    size_t len = 0;
    s64 pos = 0;
    for (;;) {
        size_t want = chunk < size - len ? chunk : size - len;
        if (!want)
            break;
        ssize_t n = kernel_read(f, buf + len, want, &pos);
        if (n <= 0)
            break;
        len += size_t(n);
    }
    fput(f);
    buf[len < size ? len : size - 1] = '\0';
    return ssize_t(len);
}

// The files served under /proc/2 equal the formatters' texts, read whole or a byte at a
// time. kthreadd sleeps meanwhile, so its figures stay put.
void served_files_equal_the_texts()
{
    task_struct* t = kthreadd_task;
    if (!KTEST_EXPECT(t && t->pid == 2))
        return;
    mount_public* mnt = kern_mount(&proc_filesystem_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    char* served = static_cast<char*>(kmalloc(TEXT_SIZE, GFP_KERNEL));
    struct {
        const char* name;
        int (*show)(seq_file*, pid_namespace*, pid*, task_struct*);
    } files[] = {
        {"2/stat", proc_process_stat_show},
        {"2/task/2/stat", proc_thread_stat_show},
        {"2/statm", proc_statm_show},
        {"2/status", proc_task_status_show},
    };
    for (const auto& file : files) {
        if (!served)
            break;
        static const size_t chunks[] = {TEXT_SIZE, 1, 7};
        for (size_t chunk : chunks) {
            ssize_t n = read_served(mnt, file.name, served, TEXT_SIZE, chunk);
            text expected(file.show, t);
            bool same = n > 0 && size_t(n) == expected.len && strcmp(served, expected.buf) == 0;
            if (!KTEST_EXPECT(same))
                printk(KERN_ERR "ktest: %s read %d bytes at a time differs (%d bytes)\n", file.name, int(chunk), int(n));
        }
    }
    kfree(served);
    kern_unmount(mnt);
}

}  // namespace

extern const test_case procstat_cases[] = {
    {"procstat: a kernel thread's stat line has 52 fields and 32-bit figures", kernel_thread_stat_line},
    {"procstat: a kernel thread's status text", kernel_thread_status_text},
    {"procstat: statm of a kernel thread is all zero", statm_of_a_kernel_thread_is_all_zero},
    {"procstat: the files served under /proc/2 equal the texts", served_files_equal_the_texts},
};
extern const unsigned procstat_case_count = ARRAY_SIZE(procstat_cases);

}  // namespace varnu::ktest
