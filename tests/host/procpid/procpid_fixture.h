// A proc superblock over hand-built tasks for the process-directory tests. The superblock's
// inodes are proc inodes from a deque the fixture owns, evicted at their last reference (as
// proc's are) with their pid reference dropped; its pid namespace is the initial one. Each
// task has a real pid record in that namespace (found by number), its own signal record or its
// leader's, and credentials of its own. Nothing is shared between cases: every case builds its
// tasks and the teardown checks that every dentry, inode, pid and allocation went back.
#pragma once

// Before gtest, whose C headers define PATH_MAX as a macro.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_sched.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/idr.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/list_lru.h>
#include <varnu/mm_region.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../fs/mount.h"
#include "../../../fs/proc/base_internal.h"
#include "../../../fs/proc/internal.h"

namespace varnu::procpid_test {

// One task. A leader gets its own signal record; a thread shares its leader's.
struct test_task {
    task_struct task{};
    signal_record sig{};
    sighand_record sighand{};
    cred creds{};
    mm_struct mm{};
    pid* p = nullptr;

    test_task() = default;
    NONCOPYABLE(test_task);

    void set_ids(unsigned uid, unsigned gid)
    {
        creds.uid = creds.euid = creds.suid = creds.fsuid = kuid_t{uid};
        creds.gid = creds.egid = creds.sgid = creds.fsgid = kgid_t{gid};
    }
    // An address space of its own, dumpable by its user unless told otherwise.
    void give_mm(unsigned dump_mode = 1)
    {
        mm.mm_rb = RB_ROOT;
        init_rwsem(&mm.mmap_sem);
        mm.mm_users = ATOMIC_INIT(1);
        mm.mm_count = ATOMIC_INIT(1);
        mm.flags = dump_mode;
        mm.user_ns = &init_user_ns;
        task.mm = task.active_mm = &mm;
    }
    int nr() const { return p->numbers[0].nr; }
};

// Makes `t` the current task for the life of the guard.
struct as_current {
    task_struct* saved;
    explicit as_current(task_struct* t) : saved(host_current_task) { host_current_task = t; }
    ~as_current() { host_current_task = saved; }
    NONCOPYABLE(as_current);
};

struct procpid_fixture;
inline procpid_fixture* active_fixture;

inline inode* alloc_proc_test_inode(superblock* sb);
inline void evict_proc_test_inode(inode* ino)
{
    clear_inode(ino);
    proc_inode* pi = PROC_I(ino);
    if (pi->pid)
        put_pid(pi->pid);
    pi->pid = nullptr;
}
inline const super_operations proc_test_super_ops = {
    .alloc_inode = alloc_proc_test_inode,
    .free_inode = [](inode*) {},
    .drop_inode = [](inode*) { return 1; },
    .evict_inode = evict_proc_test_inode,
};

// What a directory listing emitted, one name per entry, with its inode number and type.
struct listed {
    std::string name;
    u64 ino;
    unsigned type;
};
struct listing_ctx {
    dir_context ctx;
    std::vector<listed> got;
    size_t room;  // entries the reader accepts before refusing
};
inline int collect_entry(dir_context* c, const char* name, int len, s64, u64 ino, unsigned type)
{
    auto* l = container_of(c, &listing_ctx::ctx);
    if (l->got.size() >= l->room)
        return -EINVAL;
    l->got.push_back({std::string(name, size_t(len)), ino, type});
    return 0;
}

// The root's listing from position 256 on is the process listing; its fixed entries belong
// to the entry tree and are not part of these tests.
inline const file_operations proc_test_root_fops = {
    .iterate_shared = proc_root_process_readdir,
};

struct procpid_fixture : ::testing::Test {
    fs_type type{};
    superblock sb{};
    std::deque<proc_inode> inodes;  // stable addresses
    std::deque<test_task> tasks;
    std::vector<test_task*> linked;
    dentry* root = nullptr;
    mount mnt{};
    long allocs_at_start = 0;
    long dentries_at_start = 0;
    std::string log;
    std::optional<host::console_capture> capture;
    int hidepid_before = 0;
    kgid_t proc_gid_before{};

    static void SetUpTestSuite()
    {
        static const bool once = [] {
            radix_tree_cache_init();
            pid_boot_init();
            seq_file_init();
            proc_pid_link_counts_init();
            return true;
        }();
        (void)once;
    }

    void SetUp() override
    {
        workqueue_host_setup();
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        rcu_barrier();
        idr_preload(GFP_KERNEL);
        idr_preload_end();
        allocs_at_start = host::alloc_live;
        dentries_at_start = dentry_stat.nr_dentry;
        active_fixture = this;
        hidepid_before = init_pid_ns.hidepid;
        proc_gid_before = init_pid_ns.proc_gid;
        init_pid_ns.idr.next = 0;

        type.name = "proc";
        list_init(&sb.s_list);
        list_init(&sb.s_mounts);
        hlist_init(&sb.s_roots);
        init_rwsem(&sb.s_umount);
        atomic_set(&sb.s_active, 1);
        sb.s_type = &type;
        sb.s_op = &proc_test_super_ops;
        sb.s_flags = SB_ACTIVE;
        sb.s_user_ns = &init_user_ns;
        sb.s_fs_info = &init_pid_ns;
        sb.s_time_gran = 1;
        list_init(&sb.s_inodes);
        list_init(&sb.s_inodes_wb);
        strcpy(sb.s_id, "proc");
        wait_bit_init();
        ASSERT_EQ(list_lru_init(&sb.s_dentry_lru), 0);
        ASSERT_EQ(list_lru_init(&sb.s_inode_lru), 0);
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            ASSERT_EQ(__percpu_init_rwsem(&level, "sb_writers", nullptr), 0);
        inode* ri = new_inode(&sb);
        ASSERT_NE(ri, nullptr);
        ri->i_mode = S_IFDIR | 0555;
        ri->i_ino = PROC_ROOT_INO;
        ri->i_fop = &proc_test_root_fops;
        set_nlink(ri, 2);
        root = d_make_root(ri);
        ASSERT_NE(root, nullptr);
        mnt.mnt.mnt_root = root;
        mnt.mnt.mnt_sb = &sb;
        mnt.mnt_count = 1;
        mnt.mnt_parent = &mnt;
        mnt.mnt_mountpoint = root;
        capture.emplace(&log);
    }

    void TearDown() override
    {
        capture.reset();
        init_pid_ns.hidepid = hidepid_before;
        init_pid_ns.proc_gid = proc_gid_before;
        init_pid_ns.proc_mnt = nullptr;
        for (auto it = linked.rbegin(); it != linked.rend(); ++it)
            unlink(*it);
        linked.clear();
        shrink_dcache_parent(root);
        dput(root);
        shrink_dcache_sb(&sb);
        sb.s_flags &= ~SB_ACTIVE;
        evict_inodes(&sb);
        list_lru_destroy(&sb.s_dentry_lru);
        list_lru_destroy(&sb.s_inode_lru);
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            percpu_free_rwsem(&level);
        rcu_barrier();
        workqueue_host_run_pending();
        for (test_task& t : tasks)
            EXPECT_EQ(refcount_read(&t.task.usage), 1) << "task " << t.task.comm << " still referenced";
        EXPECT_TRUE(idr_is_empty(&init_pid_ns.idr)) << "a pid record kept its number";
        idr_preload(GFP_KERNEL);
        idr_preload_end();
        EXPECT_EQ(dentry_stat.nr_dentry, dentries_at_start) << "a dentry was left";
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "a case leaked or freed twice";
        for (proc_inode& i : inodes)
            EXPECT_EQ(atomic_read(&i.vfs_inode.i_count), 0) << "inode " << i.vfs_inode.i_ino;
        active_fixture = nullptr;
    }

    // A process leader (uid/gid 1000 unless given), numbered by the pid allocator.
    test_task* process(const char* comm, unsigned uid = 1000, unsigned gid = 1000)
    {
        test_task& t = tasks.emplace_back();
        init_task_fields(&t, comm, uid, gid);
        t.task.signal = &t.sig;
        t.task.sighand = &t.sighand;
        t.task.group_leader = &t.task;
        t.task.exit_signal = 17;
        list_init(&t.sig.thread_head);
        init_rwsem(&t.sig.exec_update_lock);
        for (rlimit& r : t.sig.rlim)
            r.rlim_cur = r.rlim_max = 0;
        link(&t, true);
        return &t;
    }

    // A further thread of leader's process.
    test_task* thread(test_task* leader, const char* comm)
    {
        test_task& t = tasks.emplace_back();
        init_task_fields(&t, comm, unsigned(leader->creds.uid.val), unsigned(leader->creds.gid.val));
        t.task.signal = &leader->sig;
        t.task.sighand = &leader->sighand;
        t.task.group_leader = &leader->task;
        t.task.exit_signal = -1;
        link(&t, false);
        list_push_back(&t.task.thread_group, &leader->task.thread_group);
        return &t;
    }

    // Takes a task out of its records as its release would: it can no longer be found.
    void unlink(test_task* t)
    {
        if (!t->p)
            return;
        {
            process_list_guard guard;
            bool leader = t->task.signal == &t->sig;
            if (!list_empty(&t->task.thread_node)) {
                list_unlink_init(&t->task.thread_node);
                t->task.signal->nr_threads--;
            }
            if (leader)
                pid_unlink_task(&t->task, PIDTYPE_TGID);
            pid_unlink_task(&t->task, PIDTYPE_PID);
        }
        t->p = nullptr;
        std::erase(linked, t);
    }

    // ---- names and files ----

    // A referenced child of dir as the walk finds it: the cached dentry when it is still
    // valid, else the directory's lookup. Or the error.
    dentry* lookup(dentry* dir, const char* name)
    {
        hashed_name q = {u32(strlen(name)), 0, name};
        dentry* cached = d_hash_and_lookup(dir, &q);
        if (!IS_ERR_OR_NULL(cached)) {
            if (!cached->d_op || cached->d_op->check_valid(cached, 0) > 0)
                return cached;
            d_invalidate(cached);
            dput(cached);
        }
        dentry* d = d_alloc_name(dir, name);
        EXPECT_NE(d, nullptr);
        inode* di = d_inode(dir);
        dentry* res = dir == root ? proc_root_process_lookup(d, 0) : di->i_op->lookup(di, d, 0);
        if (IS_ERR(res)) {
            dput(d);
            return res;
        }
        if (res) {
            dput(d);
            return res;
        }
        return d;
    }

    // An open file of a looked-up dentry (its own operations' open run when asked).
    struct open_file {
        filp f{};
        bool opened = false;
        ~open_file()
        {
            if (opened && f.f_op->release)
                f.f_op->release(f.f_inode, &f);
        }
    };
    std::unique_ptr<open_file> open(dentry* d, u32 mode = FM_READ, int* err_out = nullptr)
    {
        auto o = std::make_unique<open_file>();
        o->f.f_path.dentry = d;
        o->f.f_path.mnt = &mnt.mnt;
        o->f.f_inode = d_inode(d);
        o->f.f_op = d_inode(d)->i_fop;
        o->f.f_mode = mode;
        mutex_init(&o->f.f_pos_lock);
        int err = o->f.f_op && o->f.f_op->open ? o->f.f_op->open(o->f.f_inode, &o->f) : 0;
        if (err_out)
            *err_out = err;
        else
            EXPECT_EQ(err, 0);
        o->opened = err == 0;
        return o;
    }

    // The whole text of a file read in chunks of `chunk` bytes, or "error N".
    std::string read_all(filp* f, size_t chunk = 4096)
    {
        std::string text;
        s64 pos = 0;
        std::vector<char> buf(chunk);
        for (;;) {
            ssize_t n = f->f_op->read(f, buf.data(), chunk, &pos);
            if (n < 0)
                return "error " + std::to_string(n);
            if (n == 0)
                return text;
            text.append(buf.data(), size_t(n));
        }
    }
    ssize_t write_text(filp* f, const std::string& s)
    {
        s64 pos = 0;
        return f->f_op->write(f, s.data(), s.size(), &pos);
    }

    // A directory's entries from `pos`, with the reader taking at most `room`.
    std::vector<listed> list(filp* f, s64* pos, size_t room = 1000)
    {
        listing_ctx l{{collect_entry, *pos}, {}, room};
        int err = f->f_op->iterate_shared(f, &l.ctx);
        EXPECT_EQ(err, 0);
        *pos = l.ctx.pos;
        return l.got;
    }
    static std::vector<std::string> names(const std::vector<listed>& v)
    {
        std::vector<std::string> n;
        for (const listed& e : v)
            n.push_back(e.name);
        return n;
    }

private:
    void init_task_fields(test_task* t, const char* comm, unsigned uid, unsigned gid)
    {
        (void)strscpy(t->task.comm, comm, sizeof(t->task.comm));
        t->task.usage = REFCOUNT_INIT(1);
        spin_lock_init(&t->task.alloc_lock);
        list_init(&t->task.thread_group);
        list_init(&t->task.thread_node);
        list_init(&t->task.children);
        list_init(&t->task.sibling);
        for (hlist_link& l : t->task.pid_links)
            hlist_link_init(&l);
        t->task.real_parent = t->task.parent = &t->task;
        t->creds = initial_cred;
        t->creds.usage = ATOMIC_INIT(1);
        t->creds.cap_effective = t->creds.cap_permitted = kernel_cap_t{};
        t->set_ids(uid, gid);
        t->task.cred = t->task.real_cred = &t->creds;
    }

    void link(test_task* t, bool leader)
    {
        t->p = pid_alloc_levels(&init_pid_ns);
        ASSERT_FALSE(IS_ERR(t->p));
        t->task.pid = t->nr();
        t->task.thread_pid = t->p;
        if (leader)
            t->sig.pids[PIDTYPE_TGID] = t->p;
        t->task.tgid = t->task.signal->pids[PIDTYPE_TGID]->numbers[0].nr;
        {
            process_list_guard guard;
            pid_link_task(&t->task, PIDTYPE_PID);
            if (leader)
                pid_link_task(&t->task, PIDTYPE_TGID);
            list_push_back(&t->task.thread_node, &t->task.signal->thread_head);
            t->task.signal->nr_threads++;
        }
        linked.push_back(t);
    }
};

inline inode* alloc_proc_test_inode(superblock*)
{
    proc_inode& pi = active_fixture->inodes.emplace_back();
    inode_init_once(&pi.vfs_inode);
    return &pi.vfs_inode;
}

}  // namespace varnu::procpid_test
