// Inotify on the running e500, through its system calls as a process makes them: an
// instance watching a directory of the root file system reads the records of an entry
// created and removed there, laid out as the 32-bit big-endian user sees them, and its
// watch ends with the removal record once the directory goes.
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/inotify.h>
#include <uapi/varnu/stat.h>
#include <varnu/dirops.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fsnotify_backend.h>
#include <varnu/inotify.h>
#include <varnu/kernel.h>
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

}  // namespace

extern const test_case inotify_cases[] = {
    {"inotify: a watched directory's entry records and the watch's end, read by the calls",
     watch_through_the_calls},
};
extern const unsigned inotify_case_count = ARRAY_SIZE(inotify_cases);

}  // namespace varnu::ktest
