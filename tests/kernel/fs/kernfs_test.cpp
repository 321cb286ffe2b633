// kernfs on the running e500: a hierarchy with a record file, a direct file and a link,
// mounted through a file-system type of the case's own; the files read the same in one piece
// and byte by byte, a write reaches the owner with its NUL, the link reads as a relative
// path, and removal cuts the open file off after running the owner's release.
#include <uapi/varnu/fcntl.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/kernfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

kernfs_root* case_root;
int releases;
char written[32];
bool written_nul;

const char record_text[] = "first line\nsecond line\n";

int show_record(seq_file* sf, void*)
{
    seq_puts(sf, record_text);
    return 0;
}

void count_release(kernfs_open_file*) { releases++; }

ssize_t read_direct(kernfs_open_file* of, char* buf, size_t bytes, s64 off)
{
    const char text[] = "0123456789";
    if (off >= s64(sizeof(text) - 1))
        return 0;
    size_t n = sizeof(text) - 1 - size_t(off);
    n = n < bytes ? n : bytes;
    memcpy(buf, text + off, n);
    return ssize_t(n);
}

ssize_t store(kernfs_open_file* of, char* buf, size_t bytes, s64 off)
{
    size_t n = bytes < sizeof(written) - 1 ? bytes : sizeof(written) - 1;
    memcpy(written, buf, n);
    written[n] = 0;
    written_nul = buf[bytes] == 0;
    return ssize_t(bytes);
}

const kernfs_ops record_ops = {.release = count_release, .seq_show = show_record};
const kernfs_ops direct_ops = {.read = read_direct, .write = store};

void release_context(fs_context* fc)
{
    kernfs_free_mount_ctx(fc);
    kfree(fc->fs_private);
}

const fs_context_ops context_ops = {
    .release = release_context,
    .build_tree = kernfs_mount_get_tree,
};

int init_context(fs_context* fc)
{
    auto* kfc = static_cast<kernfs_mount_ctx*>(kzalloc(sizeof(kernfs_mount_ctx), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->root = case_root;
    kfc->magic = 0x6b66;
    fc->fs_private = kfc;
    fc->ops = &context_ops;
    return 0;
}

fs_type case_type = {
    .name = "kernfs_ktest",
    .init_fs_context = init_context,
    .kill_sb = kernfs_kill_super,
};

filp* open_node(mount_public* mnt, kernfs_node* kn, int flags)
{
    dentry* d = kernfs_dentry_of_node(kn, mnt->mnt_sb);
    if (IS_ERR(d))
        return reinterpret_cast<filp*>(d);
    path p = {mnt, d};
    filp* f = dentry_open(&p, flags, current_cred());
    dput(d);
    return f;
}

// Reads the whole file in pieces of `piece` bytes into buf; the length, or -1 on an error.
int read_all(filp* f, char* buf, size_t size, size_t piece)
{
    s64 pos = 0;
    size_t got = 0;
    while (got < size) {
        size_t want = size - got < piece ? size - got : piece;
        ssize_t n = kernel_read(f, buf + got, want, &pos);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    return int(got);
}

void served_files_read_write_and_are_revoked()
{
    releases = 0;
    case_root = create_kernfs_root(nullptr, 0, nullptr);
    if (!KTEST_EXPECT(!IS_ERR(case_root)))
        return;
    kernfs_node* top = case_root->kn;
    kernfs_node* dir = kernfs_add_dir(top, "dir", 0755, nullptr);
    kernfs_node* rec = kernfs_add_file_ns(dir, "record", 0444, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                          4096, &record_ops, nullptr, nullptr);
    kernfs_node* direct = kernfs_add_file_ns(top, "direct", 0644, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                             4096, &direct_ops, nullptr, nullptr);
    kernfs_node* other = kernfs_add_dir(top, "other", 0755, nullptr);
    kernfs_node* link = IS_ERR(other) ? other : kernfs_add_link(other, "to-record", rec);
    mount_public* mnt = kern_mount(&case_type);
    if (KTEST_EXPECT(!IS_ERR(dir) && !IS_ERR(rec) && !IS_ERR(direct) && !IS_ERR(link) &&
                     !IS_ERR(mnt))) {
        char buf[64];
        filp* r = open_node(mnt, rec, O_RDONLY);
        if (KTEST_EXPECT(!IS_ERR(r))) {
            int whole = read_all(r, buf, sizeof(buf), sizeof(buf));
            KTEST_EXPECT(whole == int(strlen(record_text)) && !memcmp(buf, record_text, size_t(whole)));
            memset(buf, 0, sizeof(buf));
            KTEST_EXPECT(read_all(r, buf, sizeof(buf), 1) == whole && !memcmp(buf, record_text, size_t(whole)));
            KTEST_EXPECT(r->f_op->poll(r, nullptr) == 0x145u);
            kernfs_notify(rec);
            KTEST_EXPECT(r->f_op->poll(r, nullptr) == 0x14Fu);
        }

        filp* w = open_node(mnt, direct, O_RDWR);
        if (KTEST_EXPECT(!IS_ERR(w))) {
            KTEST_EXPECT(read_all(w, buf, sizeof(buf), 3) == 10 && !memcmp(buf, "0123456789", 10));
            s64 pos = 0;
            KTEST_EXPECT(kernel_write(w, "42\n", 3, &pos) == 3 && pos == 3);
            KTEST_EXPECT(strcmp(written, "42\n") == 0 && written_nul);
            fput(w);
        }

        dentry* ld = kernfs_dentry_of_node(link, mnt->mnt_sb);
        if (KTEST_EXPECT(!IS_ERR(ld) && ld->d_inode)) {
            delayed_release done = {};
            const char* body = vfs_get_link(ld, &done);
            KTEST_EXPECT(!IS_ERR(body) && strcmp(body, "../dir/record") == 0);
            do_delayed_release(&done);
            dput(ld);
        }

        if (!IS_ERR(r)) {
            kernfs_remove_subtree(dir);
            KTEST_EXPECT(releases == 1);
            s64 pos = 0;
            KTEST_EXPECT(kernel_read(r, buf, sizeof(buf), &pos) == -ENODEV);
            fput(r);
        }
        flush_delayed_fput();
        KTEST_EXPECT(releases == 1);
    }
    if (!IS_ERR(mnt))
        kern_unmount(mnt);
    kernfs_destroy_hierarchy(case_root);
    case_root = nullptr;
}

}  // namespace

extern const test_case kernfs_cases[] = {
    {"kernfs: served files read, write, link and are revoked", served_files_read_write_and_are_revoked},
};
extern const unsigned kernfs_case_count = ARRAY_SIZE(kernfs_cases);

}  // namespace varnu::ktest
