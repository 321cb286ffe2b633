// The system-wide /proc files as served on the running board: proc mounted on a scratch
// directory, each stable file read through the mount (whole and one byte at a time) gives
// exactly the text its formatter produces.
#include "../ktest.h"
#include "../kfile.h"

#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>

#include "../../../fs/proc/sysfiles.h"

namespace varnu::ktest {

namespace {

constexpr size_t TEXT_MAX = 16384;

// The formatter's text: one record file over a private buffer.
size_t render(int (*show)(seq_file*, void*), const seq_operations* ops, char* buf)
{
    seq_file m{};
    m.buf = buf;
    m.size = TEXT_MAX;
    if (show) {
        show(&m, nullptr);
        return m.count;
    }
    s64 pos = 0;
    void* v = ops->start(&m, &pos);
    while (v && !seq_has_overflowed(&m)) {
        ops->show(&m, v);
        v = ops->next(&m, v, &pos);
    }
    ops->stop(&m, v);
    return m.count;
}

// The served text, read `chunk` bytes at a time; -1 when the file cannot be read.
long served(const char* name, char* buf, size_t chunk)
{
    filp* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return -1;
    size_t len = 0;
    s64 pos = 0;
    for (;;) {
        ssize_t n = kernel_read(f, buf + len, min(chunk, TEXT_MAX - len), &pos);
        if (n <= 0)
            break;
        len += size_t(n);
        if (len == TEXT_MAX)
            break;
    }
    // The test runs in the first process before user space: the file is released now, so the
    // mount is not busy when it is taken down.
    fput_sync(f);
    return long(len);
}

void served_files_equal_formatters()
{
    struct file_case {
        const char* path;
        int (*show)(seq_file*, void*);
        const seq_operations* ops;
    };
    const file_case cases[] = {
        {"/ktproc/version", version_proc_show, nullptr},
        {"/ktproc/cmdline", cmdline_proc_show, nullptr},
        {"/ktproc/devices", nullptr, &devices_seq_ops},
        {"/ktproc/consoles", nullptr, &consoles_seq_ops},
        {"/ktproc/tty/drivers", nullptr, &tty_drivers_seq_ops},
    };
    if (!KTEST_EXPECT(make_dir("/ktproc") == 0))
        return;
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktproc", WALK_DIRECTORY, &dir) == 0))
        return;
    bool mounted = KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);
    char* want = static_cast<char*>(kmalloc(TEXT_MAX, GFP_KERNEL));
    char* got = static_cast<char*>(kmalloc(TEXT_MAX, GFP_KERNEL));
    if (mounted && KTEST_EXPECT(want && got)) {
        for (const file_case& c : cases) {
            size_t n = render(c.show, c.ops, want);
            long whole = served(c.path, got, TEXT_MAX);
            KTEST_EXPECT(n > 0 && whole == long(n) && memcmp(want, got, n) == 0);
            long bytewise = served(c.path, got, 1);
            KTEST_EXPECT(bytewise == long(n) && memcmp(want, got, n) == 0);
        }
    }
    kfree(want);
    kfree(got);
    if (mounted) {
        path mp;
        if (KTEST_EXPECT(kern_path("/ktproc", WALK_DIRECTORY, &mp) == 0))
            KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    }
    path root;
    if (KTEST_EXPECT(kern_path("/", WALK_DIRECTORY, &root) == 0)) {
        inode* di = root.dentry->d_inode;
        inode_lock(di);
        dentry* d = lookup_one_len("ktproc", root.dentry, 6);
        if (KTEST_EXPECT(!IS_ERR(d))) {
            KTEST_EXPECT(d->d_inode && vfs_rmdir(di, d) == 0);
            dput(d);
        }
        inode_unlock(di);
        path_put(&root);
    }
}

}  // namespace

extern const test_case procfs_cases[] = {
    {"proc: served system files equal their formatters, whole and byte by byte",
     served_files_equal_formatters},
};
extern const unsigned procfs_case_count = ARRAY_SIZE(procfs_cases);

}  // namespace varnu::ktest
