// Process and thread directories: root lookup and listing by number, the entry rows, the
// "task" directory, link counts, ownership, hidepid, revalidation and removal of stale
// dentries.
#include "procpid_fixture.h"

#include "../../../fs/proc/sysfiles.h"
#include "../../../fs/proc/task_files.h"

#include <algorithm>

namespace varnu::procpid_test {
namespace {

using dirs = procpid_fixture;

TEST_F(dirs, root_lookup_takes_every_thread_number_and_refuses_other_names)
{
    test_task* leader = process("sh");
    test_task* worker = thread(leader, "worker");

    // The worker must be found here by its own number even though the root listing leaves it out,
    // and its inode must be tied to the worker and not to its leader.
    for (test_task* t : {leader, worker}) {
        dentry* d = lookup(root, std::to_string(t->nr()).c_str());
        ASSERT_FALSE(IS_ERR(d)) << t->task.comm;
        EXPECT_EQ(proc_inode_pid(d_inode(d)), t->p);
        EXPECT_EQ(d_inode(d)->i_mode, S_IFDIR | 0555);
        EXPECT_TRUE(d_inode(d)->i_flags & S_IMMUTABLE);
        dput(d);
    }
    const std::string gone = std::to_string(worker->nr() + 1);
    const std::string zero_led = "0" + std::to_string(leader->nr());
    // The four refusals differ: a number after the newest thread's, a live number with a leading
    // zero, a link name with a digit added, and 2 to the power 32, which would wrap to 0 if it
    // were cut to 32 bits.
    for (const std::string& name : {gone, zero_led, std::string("self2"), std::string("4294967296")})
        EXPECT_EQ(PTR_ERR(lookup(root, name.c_str())), -ENOENT) << name;
}

TEST_F(dirs, root_listing_shows_links_then_leaders_in_number_order_and_resumes)
{
    test_task* a = process("a");
    test_task* b = process("b");
    (void)thread(a, "a-worker");  // threads are not listed at the top
    test_task* c = process("c");

    auto f = open(root);
    // Starting at this position leaves out whatever the listing puts before "self". The same pos
    // is handed to every call below, so each one continues where the one before it stopped.
    s64 pos = PROC_ROOT_SELF_POS;
    // A reader that takes only "self".
    std::vector<listed> first = list(&f->f, &pos, 1);
    ASSERT_EQ(names(first), std::vector<std::string>{"self"});
    EXPECT_EQ(first[0].type, unsigned(DT_LNK));
    EXPECT_EQ(pos, PROC_ROOT_THREAD_SELF_POS);
    // Then "thread-self" and the first process, whose refusal of the next keeps it for later.
    std::vector<listed> second = list(&f->f, &pos, 2);
    const std::string na = std::to_string(a->nr()), nb = std::to_string(b->nr()),
                      nc = std::to_string(c->nr());
    ASSERT_EQ(names(second), (std::vector<std::string>{"thread-self", na}));
    // A process sits at the first-process position plus its number. With a reader that takes two
    // names, b is the one refused, so pos must point at b itself; pointing past it would lose b in
    // the next call.
    EXPECT_EQ(pos, PROC_ROOT_FIRST_PID_POS + b->nr());
    EXPECT_EQ(second[1].type, unsigned(DT_DIR));
    // The listed number is the inode the listing left in the cache (a failed instantiation
    // would be listed all the same, with inode number 1 and no type).
    dentry* da = lookup(root, na.c_str());
    ASSERT_FALSE(IS_ERR(da));
    EXPECT_EQ(second[1].ino, d_inode(da)->i_ino);
    dput(da);
    // The rest holds b and c only; the worker thread of a, whose number lies between those of
    // other processes, must not turn up.
    std::vector<listed> rest = list(&f->f, &pos);
    EXPECT_EQ(names(rest), (std::vector<std::string>{nb, nc}));
    EXPECT_EQ(pos, PROC_ROOT_END_POS);
    EXPECT_TRUE(list(&f->f, &pos).empty());
}

TEST_F(dirs, listing_a_process_caches_the_same_inode_a_lookup_finds)
{
    test_task* a = process("a");
    auto f = open(root);
    // Starting at the first process position skips the two links, so the one process made here is
    // the whole listing.
    s64 pos = PROC_ROOT_FIRST_PID_POS;
    std::vector<listed> got = list(&f->f, &pos);
    ASSERT_EQ(got.size(), 1u);
    dentry* d = lookup(root, std::to_string(a->nr()).c_str());
    ASSERT_FALSE(IS_ERR(d));
    // The inode number reported by the listing has to agree with what a later lookup gives, so the
    // listing must leave its inode in the cache for the lookup to find.
    EXPECT_EQ(d_inode(d)->i_ino, got[0].ino);
    dput(d);
}

TEST_F(dirs, process_and_thread_directories_list_their_rows_in_table_order)
{
    test_task* p = process("sh");
    test_task* t = thread(p, "t");
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    ASSERT_FALSE(IS_ERR(pd));

    auto f = open(pd);
    s64 pos = 0;
    // The expected names come from the table the directory is built from, so a new row needs no
    // change here, but its place in the listing must follow the table.
    std::vector<std::string> want = {".", ".."};
    for (const pid_table_entry& row : process_entry_table)
        want.push_back(row.name);
    // A reader that stops after every third name sees each name once.
    std::vector<std::string> got;
    // The limit ends the loop even if the position stops advancing. It allows 100 rounds of three
    // names, so a table that outgrows 300 names would need a higher one.
    for (int guard = 0; guard < 100; guard++) {
        std::vector<listed> part = list(&f->f, &pos, 3);
        if (part.empty())
            break;
        for (const listed& e : part)
            got.push_back(e.name);
    }
    EXPECT_EQ(got, want);

    dentry* task_dir = lookup(pd, "task");
    ASSERT_FALSE(IS_ERR(task_dir));
    dentry* td = lookup(task_dir, std::to_string(t->nr()).c_str());
    ASSERT_FALSE(IS_ERR(td));
    // Both directories are read with the same pos variable, which has to go back to 0 before the
    // second listing.
    auto tf = open(td);
    pos = 0;
    std::vector<std::string> twant = {".", ".."};
    for (const pid_table_entry& row : thread_entry_table)
        twant.push_back(row.name);
    EXPECT_EQ(names(list(&tf->f, &pos)), twant);
    // Rows the thread table leaves out are not found there.
    for (const char* name : {"task", "map_files", "mountstats", "coredump_filter", "timerslack_ns"})
        EXPECT_EQ(PTR_ERR(lookup(td, name)), -ENOENT) << name;
    EXPECT_EQ(PTR_ERR(lookup(pd, "nothing")), -ENOENT);
    tf.reset();
    f.reset();
    dput(td);
    dput(task_dir);
    dput(pd);
}

TEST_F(dirs, entry_rows_get_their_mode_and_operations)
{
    test_task* p = process("sh");
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    ASSERT_FALSE(IS_ERR(pd));
    // What a lookup in the process directory must yield for a sample of rows: files, a link and
    // directories. A null fop means that the file operations are not compared, as for the link
    // "cwd".
    struct row_case {
        const char* name;
        u16 mode;
        const inode_operations* iop;
        const file_operations* fop;
    } cases[] = {
        {"status", S_IFREG | 0444, &proc_pid_default_inode_ops, &proc_pid_show_file_ops},
        {"comm", S_IFREG | 0644, &proc_pid_default_inode_ops, &proc_comm_file_ops},
        {"mem", S_IFREG | 0600, &proc_pid_default_inode_ops, &proc_mem_file_ops},
        {"cwd", S_IFLNK | 0777, &proc_pid_link_inode_ops, nullptr},
        {"task", S_IFDIR | 0555, &proc_task_dir_inode_ops, &proc_task_dir_file_ops},
        {"net", S_IFDIR | 0555, &proc_net_inode_ops, &proc_net_file_ops},
        {"ns", S_IFDIR | 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops},
        {"fd", S_IFDIR | 0500, &proc_fd_dir_inode_ops, &proc_fd_dir_file_ops},
        {"timerslack_ns", S_IFREG | 0666, &proc_pid_default_inode_ops, &proc_timerslack_file_ops},
    };
    for (const row_case& c : cases) {
        dentry* d = lookup(pd, c.name);
        ASSERT_FALSE(IS_ERR(d)) << c.name;
        inode* in = d_inode(d);
        EXPECT_EQ(in->i_mode, c.mode) << c.name;
        EXPECT_EQ(in->i_op, c.iop) << c.name;
        if (c.fop)
            EXPECT_EQ(in->i_fop, c.fop) << c.name;
        // The dentry operations and the pid are the same for every kind of row, since revalidation
        // and deletion of a stale entry depend on both.
        EXPECT_EQ(d->d_op, &proc_pid_dentry_ops) << c.name;
        EXPECT_EQ(proc_inode_pid(in), p->p) << c.name;
        dput(d);
    }
    dput(pd);
}

TEST_F(dirs, link_counts_of_process_thread_and_task_directories)
{
    test_task* p = process("sh");
    (void)thread(p, "t1");
    test_task* t2 = thread(p, "t2");
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    ASSERT_FALSE(IS_ERR(pd));
    dentry* task_dir = lookup(pd, "task");
    ASSERT_FALSE(IS_ERR(task_dir));
    dentry* td = lookup(task_dir, std::to_string(t2->nr()).c_str());
    ASSERT_FALSE(IS_ERR(td));

    // 2 + the directory rows of each table.
    unsigned process_dirs = 0, thread_dirs = 0;
    for (const pid_table_entry& r : process_entry_table)
        process_dirs += S_ISDIR(r.mode);
    for (const pid_table_entry& r : thread_entry_table)
        thread_dirs += S_ISDIR(r.mode);
    // Asks the directory's own getattr, because the link count is worked out there. The path has
    // no mount, so these getattr operations must manage without one.
    auto nlink = [](dentry* d) {
        kstat st{};
        path p{nullptr, d};
        EXPECT_EQ(d_inode(d)->i_op->getattr(&p, &st, 0, 0), 0);
        return st.nlink;
    };
    EXPECT_EQ(nlink(pd), 2 + process_dirs);
    EXPECT_EQ(nlink(td), 2 + thread_dirs);
    // The literal counts stand beside the computed ones on purpose: 8 is 2 plus six directory rows
    // and 6 is 2 plus four. Adding or removing a directory row in a table means changing them
    // here.
    EXPECT_EQ(nlink(pd), 8u);
    EXPECT_EQ(nlink(td), 6u);
    EXPECT_EQ(nlink(task_dir), 2u + 3u);  // three threads
    dput(td);
    dput(task_dir);
    dput(pd);
}

TEST_F(dirs, task_directory_lists_threads_and_refuses_another_process_thread)
{
    test_task* p = process("sh");
    test_task* t1 = thread(p, "t1");
    test_task* t2 = thread(p, "t2");
    test_task* other = process("other");
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    dentry* task_dir = lookup(pd, "task");
    ASSERT_FALSE(IS_ERR(task_dir));

    // This number is valid in the root directory, but "task" accepts only threads of its own
    // process.
    EXPECT_EQ(PTR_ERR(lookup(task_dir, std::to_string(other->nr()).c_str())), -ENOENT);
    auto f = open(task_dir);
    s64 pos = 0;
    // Two names per call: ".", ".." / leader, t1 / t2.
    EXPECT_EQ(names(list(&f->f, &pos, 2)), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(names(list(&f->f, &pos, 2)),
              (std::vector<std::string>{std::to_string(p->nr()), std::to_string(t1->nr())}));
    // The refused thread's number is kept; the thread before it exits meanwhile, which
    // shifts the list by one, and the listing still resumes at the refused one.
    EXPECT_EQ(f->f.f_version, u64(t2->nr()));
    // By count alone the next call would skip the dots, the leader and t1, four names in all. With
    // t1 gone, t2 has moved into the fourth place and would be missed, so the number kept in
    // f_version must take precedence.
    unlink(t1);
    EXPECT_EQ(names(list(&f->f, &pos, 2)), (std::vector<std::string>{std::to_string(t2->nr())}));
    EXPECT_TRUE(list(&f->f, &pos).empty());
    f.reset();
    dput(task_dir);
    dput(pd);
}

TEST_F(dirs, gone_task_invalidates_and_deletes_its_entries)
{
    test_task* p = process("sh");
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    dentry* st = lookup(pd, "status");
    ASSERT_FALSE(IS_ERR(st));
    // A lock-free walk is turned away with -ECHILD even while the task lives, which sends the
    // caller back to retry with references held. Only the call without WALK_RCU gives a verdict: 1
    // for valid, 0 for stale.
    EXPECT_EQ(proc_pid_dentry_revalidate(st, WALK_RCU), -ECHILD);
    EXPECT_EQ(proc_pid_dentry_revalidate(st, 0), 1);
    // Deletion answers the opposite way to revalidation: 0 keeps the unused dentry in the cache, 1
    // has it dropped.
    EXPECT_EQ(proc_pid_dentry_delete(st), 0);

    // From here on both dentries are stale, but the references held by the test keep them usable
    // for the calls that follow.
    unlink(p);
    EXPECT_EQ(proc_pid_dentry_revalidate(st, 0), 0);
    EXPECT_EQ(proc_pid_dentry_delete(st), 1);
    // Lookups and listings below the stale directory find nothing; permission says so.
    EXPECT_EQ(PTR_ERR(lookup(pd, "status")), -ENOENT);
    EXPECT_EQ(proc_pid_dir_permission(d_inode(pd), PERM_READ), -ESRCH);
    // The file is put together by hand so that the listing operation is called directly on the
    // stale directory. It needs only the inode, the path's dentry and the zero position it gets
    // from the initializer.
    filp f{};
    f.f_inode = d_inode(pd);
    f.f_path.dentry = pd;
    listing_ctx l{{collect_entry, 0}, {}, 100};
    EXPECT_EQ(proc_process_dir_file_ops.iterate_shared(&f, &l.ctx), -ENOENT);
    // getattr still succeeds, owned by root.
    kstat stat{};
    path ppath{nullptr, pd};
    EXPECT_EQ(d_inode(pd)->i_op->getattr(&ppath, &stat, 0, 0), 0);
    // With no task left to take credentials from, the owner falls back to user 0, although the
    // call itself reports success.
    EXPECT_EQ(stat.uid.val, 0u);
    dput(st);
    dput(pd);
}

TEST_F(dirs, release_invalidates_cached_process_and_thread_directories)
{
    // proc_forget_task_dentries takes only a task, so the mounted tree to be cleared is recorded
    // in the process namespace first.
    init_pid_ns.proc_mnt = &mnt.mnt;
    test_task* p = process("sh");
    test_task* t = thread(p, "t");
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    dentry* task_dir = lookup(pd, "task");
    dentry* td = lookup(task_dir, std::to_string(t->nr()).c_str());
    ASSERT_FALSE(IS_ERR(td));
    // This makes sure that the lookup left the dentry hashed; without it the check after the
    // release could pass for a dentry that was never cached.
    EXPECT_FALSE(d_unhashed(td));

    // Forgetting one thread must leave the directory of its process cached; that one goes only
    // when the leader is forgotten. The references still held allow d_unhashed to be asked
    // afterwards.
    proc_forget_task_dentries(&t->task);
    EXPECT_TRUE(d_unhashed(td));
    EXPECT_FALSE(d_unhashed(pd));
    proc_forget_task_dentries(&p->task);
    EXPECT_TRUE(d_unhashed(pd));
    dput(td);
    dput(task_dir);
    dput(pd);
}

TEST_F(dirs, owners_follow_credentials_and_dumpability)
{
    test_task* p = process("sh", 1000, 100);
    // The argument 1 makes the address space dumpable, so the files start out owned by the
    // process's own user and group.
    p->give_mm(1);
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    dentry* st = lookup(pd, "status");
    dentry* net_like = lookup(pd, "task");  // a world-readable directory
    ASSERT_FALSE(IS_ERR(st));
    EXPECT_EQ(d_inode(st)->i_uid.val, 1000u);
    EXPECT_EQ(d_inode(st)->i_gid.val, 100u);

    // Not dumpable: files go to root at the next revalidation, world-readable directories not.
    p->mm.flags = 0;
    // The ids change together with dumpability, so the results can be told apart: user 0 means the
    // root rule applied, 1001 means the new credentials were followed, and 1000 would mean that
    // revalidation changed nothing.
    p->set_ids(1001, 101);
    EXPECT_EQ(proc_pid_dentry_revalidate(st, 0), 1);
    EXPECT_EQ(proc_pid_dentry_revalidate(net_like, 0), 1);
    EXPECT_EQ(proc_pid_dentry_revalidate(pd, 0), 1);
    EXPECT_EQ(d_inode(st)->i_uid.val, 0u);
    // "task" and the process directory are 0555 directories and keep following the credentials,
    // while "status" is a regular file and goes to root.
    EXPECT_EQ(d_inode(net_like)->i_uid.val, 1001u);
    EXPECT_EQ(d_inode(pd)->i_gid.val, 101u);

    // No address space: root as well; a kernel thread: root everywhere.
    p->task.mm = nullptr;
    // Dumpable again, so that only the missing address space can explain why the file still
    // belongs to root.
    p->mm.flags = 1;
    EXPECT_EQ(proc_pid_dentry_revalidate(st, 0), 1);
    EXPECT_EQ(d_inode(st)->i_uid.val, 0u);
    // For a kernel thread the exception for world-readable directories no longer holds: the
    // process directory, at 1001 until now, goes to user 0.
    p->task.flags |= PF_KTHREAD;
    EXPECT_EQ(proc_pid_dentry_revalidate(pd, 0), 1);
    EXPECT_EQ(d_inode(pd)->i_uid.val, 0u);
    dput(net_like);
    dput(st);
    dput(pd);
}

TEST_F(dirs, mode_changes_are_refused_owner_changes_pass_the_ordinary_checks)
{
    test_task* p = process("sh", 0, 0);
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    dentry* st = lookup(pd, "status");
    ASSERT_FALSE(IS_ERR(st));
    iattr mode_change{};
    mode_change.ia_valid = ATTR_MODE;
    mode_change.ia_mode = S_IFREG | 0666;
    EXPECT_EQ(proc_pid_setattr(st, &mode_change), -EPERM);  // even for root
    EXPECT_EQ(d_inode(st)->i_mode, S_IFREG | 0444);

    iattr owner{};
    // Only the user is marked as valid, so the group and the mode are not part of this request.
    owner.ia_valid = ATTR_UID;
    owner.ia_uid = kuid_t{5};
    EXPECT_EQ(proc_pid_setattr(st, &owner), 0);  // the caller (the boot task) is root
    EXPECT_EQ(d_inode(st)->i_uid.val, 5u);
    test_task* viewer = process("viewer", 1000, 1000);
    {
        as_current as(&viewer->task);
        // The file belongs to user 5 by now. The viewer is neither its owner nor privileged, so it
        // may not take the file, even for its own user id.
        owner.ia_uid = kuid_t{1000};
        EXPECT_EQ(proc_pid_setattr(st, &owner), -EPERM);
    }
    dput(st);
    dput(pd);
}

// hidepid: level, whether the viewer is in the proc gid group → stat, directory access, listed.
struct hidepid_case {
    int level;
    bool in_gid;
    int stat_err;
    int access_err;
    bool listed;
};

class dirs_hidepid : public procpid_fixture, public ::testing::WithParamInterface<hidepid_case> {};

TEST_P(dirs_hidepid, foreign_processes_are_hidden_by_level)
{
    const hidepid_case& c = GetParam();
    test_task* owner = process("secret", 2000, 2000);
    // A viewer counts as a member through its own group id: 77 is the group set as proc_gid below,
    // 1000 is not.
    test_task* viewer = process("viewer", 1000, c.in_gid ? 77 : 1000);
    init_pid_ns.hidepid = c.level;
    init_pid_ns.proc_gid = kgid_t{77};

    dentry* pd = lookup(root, std::to_string(owner->nr()).c_str());
    ASSERT_FALSE(IS_ERR(pd));  // lookups by number are never refused
    // Both lookups are done before the switch to the viewer, so they run as the boot task.
    // Everything after as_current, up to the end of the test, runs as the viewer.
    dentry* own = lookup(root, std::to_string(viewer->nr()).c_str());
    as_current as(&viewer->task);
    kstat st{};
    path pp{nullptr, pd};
    EXPECT_EQ(d_inode(pd)->i_op->getattr(&pp, &st, 0, 0), c.stat_err);
    EXPECT_EQ(proc_pid_dir_permission(d_inode(pd), PERM_EXEC), c.access_err);
    // One's own process is always reachable.
    EXPECT_EQ(proc_pid_dir_permission(d_inode(own), PERM_EXEC), 0);

    auto f = open(root);
    s64 pos = PROC_ROOT_FIRST_PID_POS;
    std::vector<std::string> got = names(list(&f->f, &pos));
    bool listed = std::find(got.begin(), got.end(), std::to_string(owner->nr())) != got.end();
    EXPECT_EQ(listed, c.listed);
    // The viewer finds itself at every level, which also shows that a missing owner was left out
    // and that the listing was not simply empty.
    EXPECT_NE(std::find(got.begin(), got.end(), std::to_string(viewer->nr())), got.end());
    f.reset();
    dput(own);
    dput(pd);
}

// Level 1 refuses access with -EPERM but still lists and stats the process. Level 2 answers
// -ENOENT and drops it from the listing, as if it did not exist. The last row has the same level 2
// with a viewer in the group, and gets the results of level 0.
INSTANTIATE_TEST_SUITE_P(levels, dirs_hidepid,
                         ::testing::Values(hidepid_case{0, false, 0, 0, true},
                                           hidepid_case{1, false, 0, -EPERM, true},
                                           hidepid_case{2, false, -ENOENT, -ENOENT, false},
                                           hidepid_case{2, true, 0, 0, true}));

}  // namespace
}  // namespace varnu::procpid_test

namespace varnu::procpid_test {
namespace {

TEST_F(dirs, an_open_process_directory_names_its_process_other_files_do_not)
{
    test_task* p = process("sh");
    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    dentry* st = lookup(pd, "status");
    dentry* task_dir = lookup(pd, "task");
    ASSERT_FALSE(IS_ERR(st));
    {
        // The files live in this inner block so that they are closed before the dentries they were
        // opened on are dropped.
        auto dir = open(pd);
        auto status = open(st);
        auto tasks = open(task_dir);
        EXPECT_EQ(proc_process_dir_file_pid(&dir->f), p->p);
        // The inodes of "status" and "task" are tied to the same process, so having a pid is not
        // enough; the function must also check that the file is a process directory itself.
        EXPECT_EQ(PTR_ERR(proc_process_dir_file_pid(&status->f)), -EBADF);
        EXPECT_EQ(PTR_ERR(proc_process_dir_file_pid(&tasks->f)), -EBADF);
    }
    dput(task_dir);
    dput(st);
    dput(pd);
}

}  // namespace
}  // namespace varnu::procpid_test

namespace varnu::procpid_test {
namespace {

TEST_F(dirs, magic_links_read_the_task_paths_for_callers_that_may_inspect_it)
{
    test_task* p = process("sh");
    // A directory directly below the root of the mount, so that the path of the working directory
    // comes out as "/work".
    dentry* work = d_alloc_name(root, "work");
    inode* wi = new_inode(&sb);
    ASSERT_NE(wi, nullptr);
    wi->i_mode = S_IFDIR | 0755;
    d_add(work, wi);
    // This lives on the test's stack and the task only borrows it, so task.fs must be cleared
    // before the function returns.
    task_fs_info fsi{};
    fsi.users = 1;
    fsi.root = {&mnt.mnt, root};
    fsi.pwd = {&mnt.mnt, work};
    p->task.fs = &fsi;

    dentry* pd = lookup(root, std::to_string(p->nr()).c_str());
    dentry* cwd = lookup(pd, "cwd");
    dentry* rootl = lookup(pd, "root");
    dentry* exe = lookup(pd, "exe");
    ASSERT_FALSE(IS_ERR(cwd));
    // A failure becomes the text "error" with its number, so one comparison covers both outcomes.
    // The length passed may be less than the 64 bytes of the buffer, but must not be more.
    auto readlink = [](dentry* d, int len) {
        char buf[64];
        int n = d_inode(d)->i_op->readlink(d, buf, len);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    };
    test_task* viewer = process("viewer");  // same ids: may inspect
    {
        as_current as(&viewer->task);
        EXPECT_EQ(readlink(cwd, 64), "/work");
        EXPECT_EQ(readlink(cwd, 3), "/wo");  // cut to the buffer, no terminator
        EXPECT_EQ(readlink(rootl, 64), "/");
        EXPECT_EQ(readlink(exe, 64), "error " + std::to_string(-ENOENT));  // no address space
        // The lock-free walk is sent back for references.
        EXPECT_EQ(PTR_ERR(d_inode(cwd)->i_op->get_link(nullptr, d_inode(cwd), nullptr)), -ECHILD);
    }
    test_task* stranger = process("stranger", 3000, 3000);
    {
        as_current as(&stranger->task);
        EXPECT_EQ(readlink(cwd, 64), "error " + std::to_string(-EACCES));
        // A dentry is passed this time, so the call gets past the -ECHILD answer of the lock-free
        // walk and reaches the check on the caller.
        EXPECT_EQ(PTR_ERR(d_inode(cwd)->i_op->get_link(cwd, d_inode(cwd), nullptr)), -EACCES);
    }
    // This makes the task look like one that has given up its paths. The stranger's block has
    // ended, so the caller is the boot task again and the error is -ENOENT, not -EACCES.
    p->task.fs = nullptr;
    EXPECT_EQ(readlink(cwd, 64), "error " + std::to_string(-ENOENT));
    dput(exe);
    dput(rootl);
    dput(cwd);
    dput(pd);
    dput(work);
}

}  // namespace
}  // namespace varnu::procpid_test
