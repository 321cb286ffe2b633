// Inotify on the running e500, through its system calls as a process makes them: an
// instance watching a directory of the root file system reads the records of an entry
// created and removed there, laid out as the 32-bit big-endian user sees them, and its
// watch ends with the removal record once the directory goes. Its limits are served under
// /proc/sys/fs/inotify. A fanotify group reading a write to a marked file gets a
// descriptor of that file with the record.
#include "../ktest.h"

#include <uapi/varnu/fanotify.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/inotify.h>
#include <uapi/varnu/stat.h>
#include <varnu/dirops.h>
#include <varnu/fanotify.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fsnotify_core.h>
#include <varnu/inotify.h>
#include <varnu/kernel.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu::ktest {

namespace {

constexpr const char* DIR = "/inotify-case";

// The record at buf + at: its header fields and name are what a reader would see.
bool record_is(const char* buf, unsigned at, s32 wd, u32 mask, const char* name)
{
    inotify_user_record r;
    memcpy(&r, buf + at, sizeof r);
    u32 len = name ? (u32(strlen(name)) + 16) & ~15u : 0;
    if (r.wd != wd || r.mask != mask || r.cookie != 0 || r.len != len)
        return false;
    return !name || strcmp(buf + at + sizeof r, name) == 0;
}

void watch_through_the_calls()
{
    // The runner's task has no descriptor table: the case lends it one of its own.
    files_table* saved_files = current->files;
    current->files = alloc_files_table();
    if (!KTEST_EXPECT(current->files != nullptr)) {
        current->files = saved_files;
        return;
    }
    unsigned long saved = get_addr_limit();
    // The calls take user pointers; the names and buffers here are kernel memory.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    KTEST_EXPECT(sys_mkdir(DIR, 0755) == 0);
    long fd = sys_inotify_init1(O_NONBLOCK | O_CLOEXEC);
    KTEST_EXPECT(fd >= 0);
    if (fd >= 0) {
        KTEST_EXPECT(sys_inotify_add_watch(int(fd), DIR, FSN_CREATE | FSN_DELETE) == 1);
        KTEST_EXPECT(sys_mknod("/inotify-case/entry", S_IFREG | 0644, 0) == 0);
        KTEST_EXPECT(sys_unlink("/inotify-case/entry") == 0);
        KTEST_EXPECT(sys_rmdir(DIR) == 0);

        static char buf[256];
        long n = sys_read(unsigned(fd), buf, sizeof buf);
        // Two named records of 32 bytes, then the removal record of the watch.
        KTEST_EXPECT(n == 80);
        KTEST_EXPECT(record_is(buf, 0, 1, FSN_CREATE, "entry"));
        KTEST_EXPECT(record_is(buf, 32, 1, FSN_DELETE, "entry"));
        KTEST_EXPECT(record_is(buf, 64, 1, FSN_IGNORED, nullptr));
        KTEST_EXPECT(sys_read(unsigned(fd), buf, sizeof buf) == -EAGAIN);
        KTEST_EXPECT(sys_inotify_rm_watch(int(fd), 1) == -EINVAL);
        KTEST_EXPECT(sys_close(unsigned(fd)) == 0);
    } else {
        (void)sys_rmdir(DIR);
    }
    set_addr_limit(saved);
    files_table* mine = current->files;
    current->files = saved_files;
    put_files_table(mine);
}

// The text of a file (NUL-terminated in buf), or a negative error.
long read_text(const char* name, char* buf, size_t size)
{
    filp* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    s64 pos = 0;
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    buf[n > 0 ? n : 0] = '\0';
    (void)filp_close(f, nullptr);
    return n;
}

long write_text(const char* name, const char* text)
{
    filp* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    s64 pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    (void)filp_close(f, nullptr);
    return n;
}

void limits_in_proc_sys()
{
    constexpr const char* MP = "/inotify-proc";
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    KTEST_EXPECT(sys_mkdir(MP, 0755) == 0);
    set_addr_limit(saved);
    path dir;
    if (!KTEST_EXPECT(kern_path(MP, WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);

    char got[32];
    KTEST_EXPECT(read_text("/inotify-proc/sys/fs/inotify/max_user_instances", got, sizeof got) == 4);
    KTEST_EXPECT(strcmp(got, "128\n") == 0);
    KTEST_EXPECT(read_text("/inotify-proc/sys/fs/inotify/max_user_watches", got, sizeof got) == 5);
    KTEST_EXPECT(strcmp(got, "8192\n") == 0);
    KTEST_EXPECT(read_text("/inotify-proc/sys/fs/inotify/max_queued_events", got, sizeof got) == 6);
    KTEST_EXPECT(strcmp(got, "16384\n") == 0);
    // Writable, with 0 as the least value.
    int queued = inotify_max_queued_events;
    KTEST_EXPECT(write_text("/inotify-proc/sys/fs/inotify/max_queued_events", "4\n") == 2);
    KTEST_EXPECT(inotify_max_queued_events == 4);
    KTEST_EXPECT(write_text("/inotify-proc/sys/fs/inotify/max_queued_events", "-1\n") == -EINVAL);
    KTEST_EXPECT(inotify_max_queued_events == 4);
    inotify_max_queued_events = queued;

    flush_delayed_fput();
    path mp;
    if (KTEST_EXPECT(kern_path(MP, WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    set_addr_limit(KERNEL_ADDR_LIMIT);
    KTEST_EXPECT(sys_rmdir(MP) == 0);
    set_addr_limit(saved);
}

void fanotify_write_record()
{
    files_table* saved_files = current->files;
    current->files = alloc_files_table();
    if (!KTEST_EXPECT(current->files != nullptr)) {
        current->files = saved_files;
        return;
    }
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    constexpr const char* FILE = "/fanotify-case";
    long w = sys_open(FILE, O_CREAT | O_WRONLY, 0644);
    long g = sys_fanotify_init(FANI_NONBLOCK | FANI_CLOEXEC, O_RDONLY);
    KTEST_EXPECT(w >= 0);
    KTEST_EXPECT(g >= 0);
    if (w >= 0 && g >= 0) {
        KTEST_EXPECT(sys_fanotify_mark(int(g), FANM_ADD, 0, FSN_MODIFY, AT_FDCWD, FILE) == 0);
        KTEST_EXPECT(sys_write(unsigned(w), "ab", 2) == 2);
        KTEST_EXPECT(sys_write(unsigned(w), "cd", 2) == 2);
        static fanotify_metadata_rec meta[2];
        // The two writes make one record.
        KTEST_EXPECT(sys_read(unsigned(g), reinterpret_cast<char*>(meta), sizeof meta) ==
                     FANR_META_LEN);
        KTEST_EXPECT(meta[0].vers == FANR_VERSION && meta[0].meta_len == FANR_META_LEN);
        KTEST_EXPECT(meta[0].mask == FSN_MODIFY);
        filp* opened = meta[0].fd >= 0 ? fget(unsigned(meta[0].fd)) : nullptr;
        filp* writer = fget(unsigned(w));
        KTEST_EXPECT(opened && writer && opened->f_inode == writer->f_inode);
        KTEST_EXPECT(opened && (opened->f_mode & FM_NONOTIFY));
        if (opened)
            fput(opened);
        if (writer)
            fput(writer);
        if (meta[0].fd >= 0)
            KTEST_EXPECT(sys_close(unsigned(meta[0].fd)) == 0);
    }
    if (g >= 0)
        KTEST_EXPECT(sys_close(unsigned(g)) == 0);
    if (w >= 0)
        KTEST_EXPECT(sys_close(unsigned(w)) == 0);
    KTEST_EXPECT(sys_unlink(FILE) == 0);
    set_addr_limit(saved);
    files_table* mine = current->files;
    current->files = saved_files;
    put_files_table(mine);
}

}  // namespace

extern const test_case inotify_cases[] = {
    {"inotify: a watched directory's entry records and the watch's end, read by the calls",
     watch_through_the_calls},
    {"inotify: the limits are served and set under /proc/sys/fs/inotify", limits_in_proc_sys},
    {"fanotify: writes to a marked file make one record with a descriptor of the file",
     fanotify_write_record},
};
extern const unsigned inotify_case_count = ARRAY_SIZE(inotify_cases);

}  // namespace varnu::ktest
