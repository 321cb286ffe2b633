// Names on the e500 after start-up: the boot's root answers the path walk, and a file created
// by name is found again by name, refuses an exclusive second creation, does not pass for a
// directory and goes away by name, all on big-endian 32-bit records.
// ktest.h first: it has a variable of its own named like the running-task macro.
#include "../ktest.h"

#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/task_fs_info.h>
#include <varnu/inode.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <uapi/varnu/fcntl.h>

namespace varnu::ktest {

namespace {

constexpr const char* PROBE = "walk-probe";

// The entry's removal by name, as the unlink call does it.
int remove_probe(dentry* dir)
{
    inode_lock(dir->d_inode);
    dentry* d = lookup_one_len(PROBE, dir, int(strlen(PROBE)));
    int err = IS_ERR(d) ? int(PTR_ERR(d)) : vfs_unlink(dir->d_inode, d, nullptr);
    if (!IS_ERR(d))
        dput(d);
    inode_unlock(dir->d_inode);
    return err;
}

void the_root_answers_the_walk()
{
    KTEST_EXPECT(current->fs != nullptr);
    if (!current->fs)
        return;
    path root = {};
    if (!KTEST_EXPECT(kern_path("/", 0, &root) == 0))
        return;
    KTEST_EXPECT(root.dentry == current->fs->root.dentry);
    path up = {};
    if (KTEST_EXPECT(kern_path("/../..", 0, &up) == 0)) {
        KTEST_EXPECT(up.dentry == root.dentry && up.mnt == root.mnt);
        path_put(&up);
    }
    path missing;
    KTEST_EXPECT(kern_path("/walk-missing/x", 0, &missing) == -ENOENT);
    path_put(&root);
}

void a_file_made_by_name_is_found_by_name()
{
    if (!KTEST_EXPECT(current->fs != nullptr))
        return;
    filp* f = filp_open("/walk-probe", O_CREAT | O_EXCL | O_RDWR, 0600);
    KTEST_EXPECT(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    KTEST_EXPECT(f->f_mode & FM_CREATED);
    path p = {};
    dentry* root = nullptr;
    if (KTEST_EXPECT(kern_path("/./walk-probe", 0, &p) == 0)) {
        KTEST_EXPECT(p.dentry == f->f_path.dentry);
        root = dget(p.dentry->d_parent);
        path_put(&p);
    }
    fput(f);
    KTEST_EXPECT(PTR_ERR(filp_open("/walk-probe", O_CREAT | O_EXCL | O_RDWR, 0600)) == -EEXIST);
    KTEST_EXPECT(PTR_ERR(filp_open("/walk-probe/", O_RDONLY, 0)) == -ENOTDIR);
    KTEST_EXPECT(kern_path("/walk-probe/x", 0, &p) == -ENOTDIR);
    if (root) {
        KTEST_EXPECT(remove_probe(root) == 0);
        dput(root);
    }
    KTEST_EXPECT(kern_path("/walk-probe", 0, &p) == -ENOENT);
}

}  // namespace

extern const test_case walk_cases[] = {
    {"the root answers the walk", the_root_answers_the_walk},
    {"a file made by name is found by name", a_file_made_by_name_is_found_by_name},
};
extern const unsigned walk_case_count = ARRAY_SIZE(walk_cases);

}  // namespace varnu::ktest
