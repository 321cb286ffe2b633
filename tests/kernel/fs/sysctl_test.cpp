// /proc/sys on the running board: a proc instance mounted on a directory of its own serves
// the tables registered at start-up, whole and in pieces, and a write goes to the variable.
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/sprintf.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/utsname.h>
#include <uapi/varnu/fcntl.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

int make_dir(const char* name)
{
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, name, &parent, WALK_DIRECTORY);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int err = vfs_mkdir(parent.dentry->d_inode, d, 0755);
    done_path_create(&parent, d);
    return err;
}

int remove_top_dir(const char* last)
{
    path dir;
    int err = kern_path("/", WALK_DIRECTORY, &dir);
    if (err)
        return err;
    inode* di = dir.dentry->d_inode;
    inode_lock(di);
    dentry* d = lookup_one_len(last, dir.dentry, strlen(last));
    if (IS_ERR(d)) {
        err = int(PTR_ERR(d));
    } else {
        err = d->d_inode ? vfs_rmdir(di, d) : -ENOENT;
        dput(d);
    }
    inode_unlock(di);
    path_put(&dir);
    return err;
}

// The text of `name` read in pieces of `chunk` bytes into buf (NUL-terminated), or -1.
int read_file(const char* name, char* buf, size_t size, size_t chunk)
{
    filp* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return -1;
    size_t done = 0;
    s64 pos = 0;
    while (done + chunk < size) {
        ssize_t n = kernel_read(f, buf + done, chunk, &pos);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    buf[done] = '\0';
    (void)filp_close(f, nullptr);
    return int(done);
}

int write_file(const char* name, const char* text)
{
    filp* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    s64 pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    (void)filp_close(f, nullptr);
    return int(n);
}

void served_tables()
{
    KTEST_EXPECT(make_dir("/ktproc") == 0);
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktproc", WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);

    char want[80];
    snprintf(want, sizeof(want), "%s\n", init_uts_ns.name.sysname);
    const size_t chunks[] = {1, 3, 64};
    for (size_t chunk : chunks) {
        char got[80];
        KTEST_EXPECT(read_file("/ktproc/sys/kernel/ostype", got, sizeof(got), chunk) == int(strlen(want)));
        KTEST_EXPECT(strcmp(got, want) == 0);
    }
    char got[32];
    KTEST_EXPECT(read_file("/ktproc/sys/kernel/sysctl_writes_strict", got, sizeof(got), 16) == 2);
    KTEST_EXPECT(strcmp(got, "1\n") == 0);

    int saved = sysctl_writes_strict;
    KTEST_EXPECT(write_file("/ktproc/sys/kernel/sysctl_writes_strict", "0\n") == 2);
    KTEST_EXPECT(sysctl_writes_strict == 0);
    KTEST_EXPECT(write_file("/ktproc/sys/kernel/sysctl_writes_strict", "2") == -EINVAL);
    KTEST_EXPECT(sysctl_writes_strict == 0);
    sysctl_writes_strict = saved;
    KTEST_EXPECT(write_file("/ktproc/sys/kernel/ostype", "x") == -EACCES);

    // The closes above may have left their final releases to the delayed list.
    flush_delayed_fput();
    path mp;
    if (KTEST_EXPECT(kern_path("/ktproc", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktproc") == 0);
}

}  // namespace

extern const test_case sysctl_cases[] = {
    {"/proc/sys: tables served whole and in pieces, writes stored or refused", served_tables},
};
extern const unsigned sysctl_case_count = ARRAY_SIZE(sysctl_cases);

}  // namespace varnu::ktest
