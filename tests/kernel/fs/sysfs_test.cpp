// sysfs on the running board: an object's attribute read through a mount of the "sysfs"
// type in one call and byte by byte (the record buffer must be a page for the show's
// formatting), a store through a write, and debugfs's value files once it has started.
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kobject.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>
#include <uapi/varnu/fcntl.h>

#include "../../../fs/sysfs/sysfs.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

// Two rounds that drive value files through real open files and kernel-space reads and writes. The
// first registers an object with one attribute on a private sysfs mount, so that a read runs its
// show callback and a write its store callback against the same static record. The second does the
// same to a debugfs number through that file system's internal mount. Each round checks both the
// text returned and the variable behind it, then removes what it created.
struct probe {
    kobject kobj;
    unsigned value;
};

ssize_t probe_show(kobject* k, sysfs_attr*, char* buf)
{
    return sysfs_emit(buf, "value=%u\n", container_of(k, &probe::kobj)->value);
}

// Keeps the length of the write, not its text, so writing "abc" leaves 3 in value. Returning count
// reports the whole write as consumed.
ssize_t probe_store(kobject* k, sysfs_attr*, const char* buf, size_t count)
{
    container_of(k, &probe::kobj)->value = unsigned(count);
    return ssize_t(count);
}

// Nothing to free: the only probe is a static of attribute_round.
void probe_release(kobject*) {}

const sysfs_ops probe_ops = {probe_show, probe_store};
const ktype probe_type = {.release = probe_release, .sysfs_ops = &probe_ops};
sysfs_attr probe_attr = {"probe", 0644};

// Looks the name up from the mount's own root, so the mount needs no place in the directory tree.
// The lookup's path reference is dropped whether or not the open worked; on success the caller
// owes an fput.
filp* open_in(mount_public* mnt, const char* name, int flags)
{
    path p;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p);
    if (err)
        return ERR_PTR<filp>(err);
    filp* f = dentry_open(&p, flags, current_cred());
    path_put(&p);
    return f;
}

void attribute_round()
{
    mount_public* mnt = kern_mount(&sysfs_fs_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    KTEST_EXPECT(mnt->mnt_sb->s_magic == SYSFS_MAGIC);
    static probe p;
    p.value = 7;
    kobject_init(&p.kobj, &probe_type);
    if (KTEST_EXPECT(kobject_add(&p.kobj, nullptr, "ktest_probe") == 0) &&
        KTEST_EXPECT(sysfs_create_file(&p.kobj, &probe_attr) == 0)) {
        filp* f = open_in(mnt, "ktest_probe/probe", O_RDWR);
        if (KTEST_EXPECT(!IS_ERR(f))) {
            char whole[32] = {};
            s64 pos = 0;
            KTEST_EXPECT(kernel_read(f, whole, sizeof(whole), &pos) == 8);
            KTEST_EXPECT(memcmp(whole, "value=7\n", 8) == 0);
            char bytes[32] = {};
            // Back to the start, so the second pass rereads the same record one byte per call; it
            // stops at the first call that doesn't return 1.
            pos = 0;
            size_t got = 0;
            while (got < sizeof(bytes) && kernel_read(f, bytes + got, 1, &pos) == 1)
                got++;
            KTEST_EXPECT(got == 8 && memcmp(bytes, whole, 8) == 0);
            pos = 0;
            KTEST_EXPECT(kernel_write(f, "abc", 3, &pos) == 3);
            KTEST_EXPECT(p.value == 3);
            fput(f);
        }
        kobject_del(&p.kobj);
    }
    // Drops the reference from kobject_init, which is owed even when the add failed.
    kobject_put(&p.kobj);
    kern_unmount(mnt);
}

void debugfs_round()
{
    if (!KTEST_EXPECT(debugfs_initialized()))
        return;
    // Static because the file works on the variable itself, through this pointer.
    static u32 number = 0xBEEF;
    dentry* d = debugfs_create_x32("ktest_x32", 0644, nullptr, &number);
    if (!KTEST_EXPECT(!IS_ERR(d)))
        return;
    path p = {debugfs_internal_mount, d};
    filp* f = dentry_open(&p, O_RDWR, current_cred());
    if (KTEST_EXPECT(!IS_ERR(f))) {
        char text[16] = {};
        s64 pos = 0;
        // "0x", eight zero-padded digits and a newline make 11 bytes.
        KTEST_EXPECT(kernel_read(f, text, sizeof(text), &pos) == 11);
        KTEST_EXPECT(memcmp(text, "0x0000beef\n", 11) == 0);
        pos = 0;
        KTEST_EXPECT(kernel_write(f, "0x10", 4, &pos) == 4);
        KTEST_EXPECT(number == 0x10);
        fput(f);
    }
    debugfs_remove(d);
}

}  // namespace

extern const test_case sysfs_cases[] = {
    {"sysfs: an attribute read whole and byte by byte, and written", attribute_round},
    {"debugfs: an x32 value file read and written", debugfs_round},
};
extern const unsigned sysfs_case_count = ARRAY_SIZE(sysfs_cases);

}  // namespace varnu::ktest
