// The path walk over the fixture tree: dots, links and their limits, trailing slashes, name
// lengths, start descriptors, search permission, the parent and mount-point lookups, and the
// three attempts (lock-free, reference mode, revalidation).
#include "walk_fixture.h"

#include <host_uaccess.h>
#include <varnu/dirops.h>

namespace varnu::walk_test {
namespace {

using walk = walk_fixture;

struct walk_case {
    const char* name;
    unsigned flags;
    const char* found;  // the entry the walk must reach, below the root; null when it fails
    int error;
};

// Every row from the root (as working directory) and as root.
TEST_F(walk, names_resolve_by_the_rules_for_dots_links_and_slashes)
{
    const walk_case cases[] = {
        {"/", 0, "", 0},
        {"d/f", 0, "d/f", 0},
        {"/d/./sub/../f", 0, "d/f", 0},
        {"//d//f", 0, "d/f", 0},
        {"/..", 0, "", 0},
        {"../../d", 0, "d", 0},
        {"d/f/", 0, nullptr, -ENOTDIR},
        {"d/f/x", 0, nullptr, -ENOTDIR},
        {"d/f/..", 0, nullptr, -ENOTDIR},
        {"d/missing", 0, nullptr, -ENOENT},
        {"d/missing/x", 0, nullptr, -ENOENT},
        {"d/f", WALK_DIRECTORY, nullptr, -ENOTDIR},
        {"abs", 0, "abs", 0},
        {"abs", WALK_FOLLOW, "d", 0},
        {"abs/", 0, "d", 0},  // a trailing slash follows the link
        {"abs/f", 0, "d/f", 0},
        {"rel/../f", 0, "d/f", 0},
        {"up/d", 0, "d", 0},  // ".." from the root stays there
        {"slash", WALK_FOLLOW, "", 0},
        {"slash/d", 0, "d", 0},
        {"fl", WALK_FOLLOW, "d/f", 0},
        {"fl/", 0, nullptr, -ENOTDIR},
        {"loop", 0, "loop", 0},
        {"loop", WALK_FOLLOW, nullptr, -ELOOP},
        {"loop/x", 0, nullptr, -ELOOP},
        {"dangling", 0, "dangling", 0},
        {"dangling", WALK_FOLLOW, nullptr, -ENOENT},
        {"a1", WALK_FOLLOW, "d/f", 0},  // three links nested: the allocated stack
        {"c0", WALK_FOLLOW, "d", 0},    // 40 links
        {"c0/f", 0, "d/f", 0},
        {"e0", WALK_FOLLOW, nullptr, -ELOOP},  // 41
        {"e0/f", 0, nullptr, -ELOOP},
        {"locked/x", 0, "locked/x", 0},
    };
    for (const walk_case& c : cases) {
        path p{};
        int err = kern_path(c.name, c.flags, &p);
        if (!c.found) {
            EXPECT_EQ(err, c.error) << c.name;
            continue;
        }
        ASSERT_EQ(err, 0) << c.name;
        dentry* want = entry(c.found);
        EXPECT_EQ(p.dentry, want) << c.name << " reached " << p.dentry->d_name.name;
        EXPECT_EQ(p.mnt, mnt) << c.name;
        dput(want);
        path_put(&p);
    }
    EXPECT_EQ(current->name_walk, nullptr) << "every walk unlinks itself from the task";
}

// The working directory, a directory descriptor and a fixed root as starting points.
TEST_F(walk, relative_names_start_at_the_working_directory_or_a_descriptor)
{
    dentry* d = entry("d");
    path pwd = {mnt, d};
    set_task_fs_pwd(&fs, &pwd);
    path p;
    ASSERT_EQ(kern_path("sub/../f", 0, &p), 0);
    dentry* f = entry("d/f");
    EXPECT_EQ(p.dentry, f);
    path_put(&p);
    ASSERT_EQ(kern_path("/d", 0, &p), 0) << "absolute names start at the root";
    EXPECT_EQ(p.dentry, d);
    path_put(&p);

    int dfd = open_fd("d");
    int ffd = open_fd("d/f");
    ASSERT_GE(dfd, 0);
    ASSERT_GE(ffd, 0);
    ASSERT_EQ(user_path_at(dfd, "f", 0, &p), 0);
    EXPECT_EQ(p.dentry, f);
    path_put(&p);
    EXPECT_EQ(user_path_at(ffd, "x", 0, &p), -ENOTDIR);
    EXPECT_EQ(user_path_at(63, "f", 0, &p), -EBADF);
    EXPECT_EQ(user_path_at(-5, "f", 0, &p), -EBADF);
    EXPECT_EQ(user_path_at(ffd, "", 0, &p), -ENOENT);
    int empty = 0;
    ASSERT_EQ(user_path_at_empty(ffd, "", WALK_EMPTY, &p, &empty), 0);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(p.dentry, f) << "an empty name allowed names the descriptor's file";
    path_put(&p);

    // Confined under d: ".." and absolute links stop there.
    ASSERT_EQ(vfs_path_lookup(d, mnt, "../../sub", 0, &p), 0);
    dentry* sub = entry("d/sub");
    EXPECT_EQ(p.dentry, sub);
    path_put(&p);
    ASSERT_EQ(vfs_path_lookup(d, mnt, "f", 0, &p), 0);
    EXPECT_EQ(p.dentry, f);
    path_put(&p);
    EXPECT_EQ(vfs_path_lookup(f, mnt, "x", 0, &p), -ENOTDIR) << "a fixed root must be a directory";
    dput(sub);
    dput(f);
    dput(d);
}

TEST_F(walk, names_of_up_to_4095_bytes_are_walked_and_longer_ones_refused)
{
    std::string name = "d/";
    while (name.size() < 4095 - 1)
        name += "/";
    name += "f";
    ASSERT_EQ(name.size(), 4095u);
    path p;
    ASSERT_EQ(kern_path(name.c_str(), 0, &p), 0);
    dentry* f = entry("d/f");
    EXPECT_EQ(p.dentry, f);
    dput(f);
    path_put(&p);
    name.insert(0, "/");
    EXPECT_EQ(kern_path(name.c_str(), 0, &p), -ENAMETOOLONG);
    EXPECT_EQ(user_path_at(WALK_AT_CWD, name.c_str(), 0, &p), -ENAMETOOLONG);
}

TEST_F(walk, every_directory_on_the_way_needs_search_permission)
{
    as_user(1000, false, [&] {
        path p;
        EXPECT_EQ(kern_path("locked/x", 0, &p), -EACCES);
        EXPECT_EQ(kern_path("locked/../d", 0, &p), -EACCES);
        ASSERT_EQ(kern_path("locked", 0, &p), 0) << "naming the directory itself needs none";
        path_put(&p);
        ASSERT_EQ(kern_path("d/f", 0, &p), 0);
        path_put(&p);
    });
    as_user(1000, true, [&] {
        path p;
        ASSERT_EQ(kern_path("locked/x", 0, &p), 0) << "the override capability searches";
        path_put(&p);
    });
}

// Another user's link in a world-writable sticky directory of a third owner.
TEST_F(walk, protected_links_are_followed_only_by_their_owner)
{
    dentry* tmp = entry("tmp");
    as_user(1000, false, [&] { ASSERT_EQ(symlink(tmp, "theirs", "/d"), 0); });
    setting on(&sysctl_protected_symlinks, 1);
    as_user(2000, false, [&] {
        path p;
        EXPECT_EQ(kern_path("tmp/theirs", WALK_FOLLOW, &p), -EACCES);
        ASSERT_EQ(kern_path("tmp/theirs", 0, &p), 0) << "not following is not refused";
        path_put(&p);
        ASSERT_EQ(kern_path("tmp/theirs/f", 0, &p), 0) << "only the last component's link";
        path_put(&p);
    });
    as_user(1000, false, [&] {
        path p;
        ASSERT_EQ(kern_path("tmp/theirs", WALK_FOLLOW, &p), 0);
        path_put(&p);
    });
    sysctl_protected_symlinks = 0;
    as_user(2000, false, [&] {
        path p;
        ASSERT_EQ(kern_path("tmp/theirs", WALK_FOLLOW, &p), 0);
        path_put(&p);
    });
    dput(tmp);
}

TEST_F(walk, the_parent_lookup_leaves_the_last_component_to_its_caller)
{
    struct parent_case {
        const char* name;
        const char* parent;
        const char* last;  // null: not a normal name
        int type;
        int error;
    };
    const parent_case cases[] = {
        {"d/f", "d", "f", LAST_NORMAL, 0},
        {"d/missing", "d", "missing", LAST_NORMAL, 0},
        {"d/sub/", "d", "sub", LAST_NORMAL, 0},
        {"abs/f", "d", "f", LAST_NORMAL, 0},
        {"abs", "", "abs", LAST_NORMAL, 0},  // a last link is not followed
        {"/", "", nullptr, LAST_IS_ROOT, 0},
        {"d/.", "d", nullptr, LAST_IS_DOT, 0},
        {"d/..", "d", nullptr, LAST_IS_DOTDOT, 0},
        {"d/f/x", nullptr, nullptr, 0, -ENOTDIR},
        {"nope/x", nullptr, nullptr, 0, -ENOENT},
    };
    for (const parent_case& c : cases) {
        path parent{};
        hashed_name last{};
        int type = -1;
        filename* name = lookup_parent_at(WALK_AT_CWD, getname_from_kernel(c.name), 0, &parent,
                                          &last, &type);
        if (!c.parent) {
            EXPECT_EQ(IS_ERR(name) ? PTR_ERR(name) : 0, c.error) << c.name;
            if (!IS_ERR(name))
                put_filename(name);
            continue;
        }
        ASSERT_FALSE(IS_ERR(name)) << c.name << " " << PTR_ERR(name);
        dentry* want = entry(c.parent);
        EXPECT_EQ(parent.dentry, want) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        if (c.last)
            EXPECT_EQ(std::string(last.name, last.len), c.last) << c.name;
        dput(want);
        path_put(&parent);
        put_filename(name);
    }
}

TEST_F(walk, the_mount_point_lookup_does_not_revalidate_and_follows_on_request)
{
    path p;
    ASSERT_EQ(kern_path_mountpoint(WALK_AT_CWD, "abs", &p, WALK_FOLLOW), 0);
    dentry* d = entry("d");
    EXPECT_EQ(p.dentry, d);
    path_put(&p);
    ASSERT_EQ(kern_path_mountpoint(WALK_AT_CWD, "abs", &p, 0), 0);
    dentry* link = entry("abs");
    EXPECT_EQ(p.dentry, link);
    path_put(&p);
    ASSERT_EQ(kern_path_mountpoint(WALK_AT_CWD, "d/sub/..", &p, 0), 0);
    EXPECT_EQ(p.dentry, d);
    path_put(&p);
    EXPECT_EQ(kern_path_mountpoint(WALK_AT_CWD, "d/missing", &p, 0), -ENOENT);
    dput(link);
    dput(d);
}

// A file system's answers steer the attempts: -ECHILD from a lock-free revalidation moves the
// walk to reference mode without failing it; a stale weak revalidation repeats the walk once
// with everything revalidated.
struct revalidation_counts {
    int rcu = 0;
    int ref = 0;
    int weak = 0;
    int weak_reval = 0;
};
revalidation_counts* counts;

int count_check_valid(dentry* d, unsigned flags)
{
    if (flags & WALK_RCU) {
        counts->rcu++;
        return -ECHILD;
    }
    counts->ref++;
    return 1;
}

int stale_unless_revalidating(dentry* d, unsigned flags)
{
    counts->weak++;
    if (flags & WALK_REVAL) {
        counts->weak_reval++;
        return 1;
    }
    return 0;
}

TEST_F(walk, file_system_answers_steer_the_three_attempts)
{
    revalidation_counts seen;
    counts = &seen;
    dentry_operations ops = {};
    ops.check_valid = count_check_valid;
    ops.check_valid_weak = stale_unless_revalidating;
    dentry* d = entry("d");
    dentry* f = entry("d/f");
    const dentry_operations* saved_op = d->d_op;
    u32 saved_flags = d->d_flags;
    d->d_op = &ops;
    d->d_flags |= DENTRY_HAS_REVALIDATE_OP;

    path p;
    ASSERT_EQ(kern_path("d/f", 0, &p), 0);
    EXPECT_EQ(p.dentry, f);
    path_put(&p);
    EXPECT_EQ(seen.rcu, 1);
    EXPECT_EQ(seen.ref, 1) << "asked again once the walk held a reference";

    d->d_flags |= DENTRY_HAS_WEAK_REVALIDATE_OP;
    seen = {};
    ASSERT_EQ(kern_path("d/sub/..", 0, &p), 0) << "a jump ends with a weak revalidation";
    EXPECT_EQ(p.dentry, d);
    path_put(&p);
    EXPECT_EQ(seen.weak_reval, 1);
    EXPECT_EQ(seen.weak, 2) << "stale once, then revalidated";

    seen = {};
    ASSERT_EQ(kern_path("d/f", 0, &p), 0) << "no jump at the end: no weak revalidation";
    path_put(&p);
    EXPECT_EQ(seen.weak, 0);

    d->d_op = saved_op;
    d->d_flags = saved_flags;
    dput(f);
    dput(d);
}

// Another ramfs on /d/sub with a third stacked on it, and a bind mount of /d on /bind.
TEST_F(walk, mounts_are_crossed_downwards_and_dotdot_leaves_them_upwards)
{
    ASSERT_EQ(mkdir(root, "bind"), 0);
    dentry* d = entry("d");
    dentry* sub = entry("d/sub");
    dentry* bind_point = entry("bind");
    mounts_scope scope;
    mount_public* lower = mounts_scope::new_ramfs();
    ASSERT_EQ(mkdir(lower->mnt_root, "inner"), 0);
    scope.attach(lower, mnt, sub);
    mount_public* upper = mounts_scope::new_ramfs();
    ASSERT_EQ(mkdir(upper->mnt_root, "top"), 0);
    scope.attach(upper, lower, lower->mnt_root);
    mount_public* bound = mounts_scope::bind_of(mnt, d);
    scope.attach(bound, mnt, bind_point);
    dentry* top = child(upper->mnt_root, "top");
    dentry* f = entry("d/f");

    struct mount_case {
        const char* name;
        mount_public* mnt;
        dentry* found;  // null: the walk fails with error
        int error;
    };
    const mount_case cases[] = {
        {"d/sub", upper, upper->mnt_root, 0},  // the topmost of the stack
        {"d/sub/top", upper, top, 0},
        {"d/sub/inner", nullptr, nullptr, -ENOENT},  // hidden under the upper mount
        {"d/sub/..", mnt, d, 0},
        {"d/sub/top/../..", mnt, d, 0},
        {"bind", bound, d, 0},
        {"bind/f", bound, f, 0},
        {"bind/..", mnt, root, 0},
        {"bind/sub", bound, sub, 0},  // the bind mount copied no submounts
        {"bind/sub/inner", nullptr, nullptr, -ENOENT},
        {"rel/top", upper, top, 0},  // a link into the mount
    };
    for (const mount_case& c : cases) {
        path p{};
        int err = kern_path(c.name, 0, &p);
        if (!c.found) {
            EXPECT_EQ(err, c.error) << c.name;
            continue;
        }
        ASSERT_EQ(err, 0) << c.name;
        EXPECT_EQ(p.mnt, c.mnt) << c.name;
        EXPECT_EQ(p.dentry, c.found) << c.name << " reached " << p.dentry->d_name.name;
        path_put(&p);
    }

    // Confined under the lower mount's root, ".." stays there, on top of what is stacked on it.
    path p;
    ASSERT_EQ(vfs_path_lookup(lower->mnt_root, lower, "..", 0, &p), 0);
    EXPECT_EQ(p.mnt, upper);
    EXPECT_EQ(p.dentry, upper->mnt_root);
    path_put(&p);
    ASSERT_EQ(kern_path_mountpoint(WALK_AT_CWD, "d/sub", &p, 0), 0);
    EXPECT_EQ(p.mnt, upper) << "the topmost mount for unmounting";
    path_put(&p);

    // One step at a time, references exchanged.
    p = {mnt, dget(sub)};
    mntget(mnt);
    ASSERT_EQ(follow_down_one(&p), 1);
    EXPECT_EQ(p.mnt, lower);
    ASSERT_EQ(follow_down(&p), 0);
    EXPECT_EQ(p.mnt, upper);
    EXPECT_EQ(p.dentry, upper->mnt_root);
    ASSERT_EQ(follow_up(&p), 1);
    EXPECT_EQ(p.mnt, lower);
    ASSERT_EQ(follow_up(&p), 1);
    EXPECT_EQ(p.mnt, mnt);
    EXPECT_EQ(p.dentry, sub);
    EXPECT_EQ(follow_up(&p), 0) << "the fixture's mount is attached nowhere";
    path_put(&p);

    dput(f);
    dput(top);
    dput(bind_point);
    dput(sub);
    dput(d);
}

// An automount point: triggered when the walk goes on below it or asks for it, never for a
// plain look at the point itself; its answers pass through.
int automount_calls;
long automount_answer;

mount_public* answer_automount(walk_position* pos)
{
    automount_calls++;
    return ERR_PTR<mount_public>(automount_answer);
}

TEST_F(walk, automount_points_are_triggered_only_when_needed)
{
    ASSERT_EQ(mkdir(root, "auto"), 0);
    dentry* point = entry("auto");
    const dentry_operations* saved_op = point->d_op;
    u32 saved_flags = point->d_flags;
    dentry_operations none = {};
    point->d_op = &none;
    point->d_flags |= DENTRY_NEEDS_AUTOMOUNT;
    path p;
    EXPECT_EQ(kern_path("auto/x", 0, &p), -EREMOTE) << "a point that cannot mount";

    dentry_operations ops = {};
    ops.auto_mount = answer_automount;
    point->d_op = &ops;
    struct automount_case {
        const char* name;
        unsigned flags;
        long answer;
        int calls;
        int error;  // 0: the walk ends on the point
    };
    const automount_case cases[] = {
        {"auto", 0, -EAGAIN, 0, 0},
        {"auto", WALK_FOLLOW, -EAGAIN, 0, 0},
        {"auto", WALK_AUTOMOUNT, -EAGAIN, 1, -EAGAIN},
        {"auto", WALK_DIRECTORY, -EAGAIN, 1, -EAGAIN},
        {"auto/x", 0, -EAGAIN, 1, -EAGAIN},
        {"auto/x", 0, -EISDIR, 1, -EREMOTE},  // declining while more follows
        {"auto", WALK_AUTOMOUNT, -EISDIR, 1, 0},
    };
    for (const automount_case& c : cases) {
        automount_calls = 0;
        automount_answer = c.answer;
        int err = kern_path(c.name, c.flags, &p);
        EXPECT_EQ(err, c.error) << c.name << " flags " << c.flags << " answer " << c.answer;
        EXPECT_EQ(automount_calls, c.calls) << c.name << " flags " << c.flags;
        if (!err) {
            EXPECT_EQ(p.dentry, point) << c.name;
            path_put(&p);
        }
    }
    point->d_op = saved_op;
    point->d_flags = saved_flags;
    dput(point);
}

TEST_F(walk, a_removed_directory_under_the_walk_gives_enoent)
{
    dentry* d = entry("d");
    ASSERT_EQ(mkdir(d, "gone"), 0);
    int fd = open_fd("d/gone");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rmdir(d, "gone"), 0);
    path p;
    EXPECT_EQ(user_path_at(fd, "x", 0, &p), -ENOENT);
    EXPECT_EQ(user_path_at(fd, "..", 0, &p), 0) << "its parent is still there";
    EXPECT_EQ(p.dentry, d);
    path_put(&p);
    dput(d);
}


// A name moves or gains a link only inside one mount: not into a bind mount of the same file
// system, nor into another instance; inside the bind mount a rename is seen through both.
TEST_F(walk, names_are_not_renamed_or_linked_across_mounts)
{
    ASSERT_EQ(mkdir(root, "bind"), 0);
    dentry* d = entry("d");
    dentry* sub = entry("d/sub");
    dentry* bind_point = entry("bind");
    dentry* f = entry("d/f");
    inode* file = f->d_inode;
    {
        mounts_scope scope;
        scope.attach(mounts_scope::new_ramfs(), mnt, sub);
        scope.attach(mounts_scope::bind_of(mnt, d), mnt, bind_point);

        EXPECT_EQ(sys_rename("d/f", "bind/g"), -EXDEV);
        EXPECT_EQ(sys_link("d/f", "bind/g"), -EXDEV);
        EXPECT_EQ(sys_rename("d/f", "d/sub/g"), -EXDEV);
        EXPECT_EQ(sys_link("bind/f", "d/sub/g"), -EXDEV);
        EXPECT_EQ(d->d_inode->i_nlink, 3u);
        EXPECT_EQ(file->i_nlink, 1u);
        path p;
        EXPECT_EQ(kern_path("d/sub/g", 0, &p), -ENOENT);
        EXPECT_EQ(kern_path("d/g", 0, &p), -ENOENT);

        ASSERT_EQ(sys_rename("bind/f", "bind/g"), 0);
        ASSERT_EQ(kern_path("d/g", 0, &p), 0);
        EXPECT_EQ(p.dentry->d_inode, file);
        path_put(&p);
        EXPECT_EQ(kern_path("d/f", 0, &p), -ENOENT);
        ASSERT_EQ(sys_rename("d/g", "d/f"), 0);
        ASSERT_EQ(kern_path("bind/f", 0, &p), 0);
        EXPECT_EQ(p.dentry->d_inode, file);
        path_put(&p);
    }
    for (dentry* held : {f, bind_point, sub, d})
        dput(held);
}

}  // namespace
}  // namespace varnu::walk_test
