// Open-file records: their mode bits from the open flags, the file-max limit and its message,
// the deferral of the final release out of the dropping context, and the /proc/sys/fs texts.
#include "files_fixture.h"

#include <host_hooks.h>
#include <varnu/jiffies.h>
#include <varnu/sysctl.h>
#include <varnu/timer.h>

namespace varnu::files_test {
namespace {

using file_table = files_fixture;

TEST_F(file_table, mode_bits_follow_the_access_mode)
{
    struct {
        u32 flags;
        u32 mode;
    } const cases[] = {
        {O_RDONLY, FM_READ},
        {O_WRONLY, FM_WRITE},
        {O_RDWR, FM_READ | FM_WRITE},
        {3, 0},
        {O_RDONLY | 0x4000000, FM_READ | FM_NONOTIFY},
        {O_RDWR | O_APPEND | O_NONBLOCK, FM_READ | FM_WRITE},
    };
    int usage = atomic_read(&current_cred()->usage);
    for (auto c : cases) {
        SCOPED_TRACE(c.flags);
        filp* f = alloc_filp(c.flags, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->f_mode, c.mode);
        EXPECT_EQ(f->f_flags, c.flags);
        EXPECT_EQ(atomic_read(&f->f_count), 1);
        EXPECT_EQ(f->f_cred, current_cred());
        EXPECT_EQ(atomic_read(&current_cred()->usage), usage + 1);
        EXPECT_TRUE(list_empty(&f->f_ep_links));
        EXPECT_EQ(get_nr_files(), files_before + 1);
        fput(f);
        settle();
        EXPECT_EQ(atomic_read(&current_cred()->usage), usage) << "the opener's credentials leaked";
    }
    host::alloc_fail_after = 0;
    EXPECT_EQ(alloc_filp(O_RDONLY, current_cred()), ERR_PTR<filp>(-ENOMEM));
    host::alloc_fail_after = -1;
    EXPECT_EQ(get_nr_files(), files_before);
}

TEST_F(file_table, file_max_refuses_the_unprivileged_and_reports_each_new_high)
{
    unsigned long saved_max = files_stat.max_files;
    file_table_host_reset_limit_report();
    std::vector<filp*> held;
    for (int n = 0; n < 2; n++)
        held.push_back(alloc_filp(O_RDONLY, current_cred()));
    files_stat.max_files = static_cast<unsigned long>(get_nr_files());
    {
        host::cred_scope c;
        c.unprivileged();
        EXPECT_EQ(alloc_filp(O_RDONLY, current_cred()), ERR_PTR<filp>(-ENFILE));
        EXPECT_EQ(alloc_filp(O_RDONLY, current_cred()), ERR_PTR<filp>(-ENFILE));
        const std::string msg = "VFS: file-max limit " + std::to_string(files_stat.max_files) + " reached\n";
        size_t first = out.find(msg);
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find(msg, first + 1), std::string::npos) << "printed again at the same count";

        // Not counted, so never limited.
        filp* free_one = alloc_filp_noaccount(O_RDONLY, current_cred());
        ASSERT_FALSE(IS_ERR(free_one));
        EXPECT_TRUE(free_one->f_mode & FM_NOACCOUNT);
        EXPECT_EQ(get_nr_files(), s64(files_stat.max_files));
        fput(free_one);
        settle();
    }
    // The privileged go beyond the limit; the next unprivileged failure is a new high.
    held.push_back(alloc_filp(O_RDONLY, current_cred()));
    ASSERT_FALSE(IS_ERR(held.back()));
    EXPECT_EQ(get_nr_files(), s64(files_stat.max_files) + 1);
    {
        host::cred_scope c;
        c.unprivileged();
        out.clear();
        EXPECT_EQ(alloc_filp(O_RDONLY, current_cred()), ERR_PTR<filp>(-ENFILE));
        EXPECT_NE(out.find("file-max limit"), std::string::npos);
    }
    files_stat.max_files = saved_max;
    for (filp* f : held)
        fput(f);
}

TEST_F(file_table, kernel_threads_and_interrupts_release_through_the_workqueue_in_order)
{
    ASSERT_TRUE(current->flags & PF_KTHREAD);
    inode* a = make_inode(S_IFREG | 0644);
    inode* b = make_inode(S_IFREG | 0644);
    std::vector<inode*> order;
    static std::vector<inode*>* seen;
    seen = &order;
    static const file_operations noting = {
        .release = [](inode* i, filp*) {
            seen->push_back(i);
            return 0;
        },
    };
    a->i_fop = &noting;
    b->i_fop = &noting;
    filp* fa = open_inode(a, O_RDONLY);
    filp* fb = open_inode(b, O_RDONLY);
    filp* fa2 = open_inode(a, O_RDONLY);
    fput(fb);
    fput(fa);
    preempt_count_add(HARDIRQ_OFFSET);
    fput(fa2);
    preempt_count_sub(HARDIRQ_OFFSET);
    EXPECT_TRUE(order.empty()) << "released in the context that dropped the reference";
    EXPECT_FALSE(task_work_pending(current));
    flush_delayed_fput();
    EXPECT_EQ(order, (std::vector<inode*>{b, a, a}));
}

TEST_F(file_table, a_user_task_releases_on_its_way_back_to_user_space)
{
    inode* i = make_inode(S_IFREG | 0644);
    filp* f = open_inode(i, O_RDONLY);
    filp* g = open_inode(i, O_RDONLY);
    EXPECT_EQ(atomic_read(&i->i_readcount), 2);

    task_struct user{};
    user.signal = current->signal;
    user.files = current->files;
    user.real_cred = user.cred = current->cred;
    task_struct* saved = host_current_task;
    host_current_task = &user;
    fput(f);
    EXPECT_TRUE(task_work_pending(&user));
    EXPECT_TRUE(user.thread_flags & _TIF_NOTIFY_RESUME);
    EXPECT_EQ(ops.releases, 0);
    task_work_run_all();
    EXPECT_EQ(ops.releases, 1);
    EXPECT_EQ(atomic_read(&i->i_readcount), 1);

    // Past its last task-work run the exiting task hands the release to the workqueue.
    user.flags |= PF_EXITING;
    task_work_run_all();
    fput(g);
    host_current_task = saved;
    EXPECT_EQ(ops.releases, 1);
    flush_delayed_fput();
    EXPECT_EQ(ops.releases, 2);
}

TEST_F(file_table, get_file_rcu_refuses_a_file_being_released)
{
    filp* f = alloc_filp(O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_TRUE(get_file_rcu(f));
    EXPECT_EQ(atomic_read(&f->f_count), 2);
    put_file_refs(f, 2);
    EXPECT_EQ(atomic_read(&f->f_count), 0);
    EXPECT_FALSE(get_file_rcu(f));
    EXPECT_EQ(atomic_read(&f->f_count), 0);
}

TEST_F(file_table, clone_shares_the_path_and_mapping)
{
    inode* i = make_inode(S_IFREG | 0644);
    filp* base = open_inode(i, O_RDWR);
    address_space other{};
    base->f_mapping = &other;
    filp* clone = clone_open_file(base, O_RDONLY, &bare_fops);
    ASSERT_FALSE(IS_ERR(clone));
    EXPECT_EQ(clone->f_path.dentry, base->f_path.dentry);
    EXPECT_EQ(clone->f_mapping, &other);
    EXPECT_EQ(clone->f_op, &bare_fops);
    EXPECT_EQ(clone->f_mode & (FM_OPENED | FM_CAN_READ), FM_OPENED) << "bare_fops cannot read";
    EXPECT_EQ(dentry_of(i)->d_count, 3);
    EXPECT_EQ(atomic_read(&i->i_readcount), 1);
    fput(clone);
    fput(base);
}

// Reads a /proc/sys/fs entry's text, or writes one.
std::string read_entry(const char* name, int* err = nullptr)
{
    for (sysctl_table* t = fs_stat_sysctls; t->procname; t++) {
        if (strcmp(t->procname, name))
            continue;
        char buf[128] = {};
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        int r = t->proc_handler(t, 0, buf, &len, &pos);
        if (err)
            *err = r;
        return std::string(buf, len);
    }
    ADD_FAILURE() << name;
    return {};
}

int write_entry(const char* name, const char* text)
{
    for (sysctl_table* t = fs_stat_sysctls; t->procname; t++) {
        if (strcmp(t->procname, name))
            continue;
        size_t len = strlen(text);
        s64 pos = 0;
        return t->proc_handler(t, 1, const_cast<char*>(text), &len, &pos);
    }
    ADD_FAILURE() << name;
    return 0;
}

TEST_F(file_table, proc_sys_fs_texts_and_limits)
{
    unsigned long saved_max = files_stat.max_files;
    int saved_nr_open = sysctl_nr_open;
    filp* f = alloc_filp(O_RDONLY, current_cred());
    EXPECT_EQ(read_entry("file-nr"),
              std::to_string(get_nr_files()) + "\t0\t" + std::to_string(files_stat.max_files) + "\n");
    EXPECT_EQ(files_stat.nr_files, static_cast<unsigned long>(get_nr_files()));
    fput(f);

    struct {
        const char* name;
        const char* text;
        int result;
        const char* after;
    } const writes[] = {
        {"file-max", "100\n", 0, "100\n"},
        {"file-max", "0", 0, "0\n"},
        {"file-max", "2147483647", 0, "2147483647\n"},
        {"file-max", "2147483648", -EINVAL, nullptr},
        {"file-max", "-1", -EINVAL, nullptr},
        {"file-max", "12x", -EINVAL, nullptr},
        {"nr_open", "31", -EINVAL, nullptr},
        {"nr_open", "32", 0, "32\n"},
        {"nr_open", "1073741792", 0, "1073741792\n"},
        {"nr_open", "1073741793", -EINVAL, nullptr},
    };
    files_stat.max_files = 2147483647;
    sysctl_nr_open = NR_OPEN_DEFAULT;
    EXPECT_EQ(read_entry("nr_open"), "1048576\n");
    for (auto w : writes) {
        SCOPED_TRACE(std::string(w.name) + " <- " + w.text);
        std::string before = read_entry(w.name);
        EXPECT_EQ(write_entry(w.name, w.text), w.result);
        EXPECT_EQ(read_entry(w.name), w.result ? before : std::string(w.after));
    }
    files_stat.max_files = saved_max;
    sysctl_nr_open = saved_nr_open;
}

TEST_F(file_table, pseudo_files_get_a_dentry_of_their_own)
{
    inode* i = make_inode(S_IFIFO | 0600);
    filp* f = alloc_file_pseudo(i, &mnt, "pipe", O_RDWR, &counting_fops);
    ASSERT_FALSE(IS_ERR(f));
    dentry* d = f->f_path.dentry;
    EXPECT_NE(d, dentry_of(i));
    EXPECT_EQ(d->d_inode, i);
    EXPECT_EQ(std::string(d->d_name.name, d->d_name.len), "pipe");
    ASSERT_NE(d->d_op, nullptr) << "a superblock without dentry operations gives a display name";
    char buf[64];
    char* name = d->d_op->make_name(d, buf, sizeof(buf));
    ASSERT_FALSE(IS_ERR(name));
    EXPECT_STREQ(name, "/pipe (deleted)");
    EXPECT_EQ(d->d_op->make_name(d, buf, 15), ERR_PTR<char>(-ENAMETOOLONG));
    EXPECT_EQ(f->f_mode & (FM_OPENED | FM_CAN_READ | FM_CAN_WRITE), FM_OPENED | FM_CAN_READ | FM_CAN_WRITE);
    EXPECT_EQ(the_mount.mnt_count, 2);
    atomic_inc(&i->i_count);  // the dentry's release drops the reference it was given
    fput(f);
    settle();
    EXPECT_EQ(the_mount.mnt_count, 1);
    EXPECT_EQ(atomic_read(&i->i_count), 1);

    // Without a dentry the caller keeps its inode reference.
    host::alloc_fail_after = 0;
    EXPECT_EQ(alloc_file_pseudo(i, &mnt, "pipe", O_RDWR, &counting_fops), ERR_PTR<filp>(-ENOMEM));
    host::alloc_fail_after = -1;
    EXPECT_EQ(atomic_read(&i->i_count), 1);
    EXPECT_EQ(the_mount.mnt_count, 1);

    // Nor when the file itself is refused: the dentry goes, with its own reference.
    unsigned long saved_max = files_stat.max_files;
    files_stat.max_files = 0;
    {
        host::cred_scope c;
        c.unprivileged();
        EXPECT_EQ(alloc_file_pseudo(i, &mnt, "pipe", O_RDWR, &counting_fops), ERR_PTR<filp>(-ENFILE));
    }
    files_stat.max_files = saved_max;
    settle();
    EXPECT_EQ(atomic_read(&i->i_count), 1);
    EXPECT_EQ(the_mount.mnt_count, 1);
}

TEST_F(file_table, the_delayed_release_runs_from_the_system_workqueue_about_a_jiffy_later)
{
    timer_wheel_boot_init();  // the wheel's clock at jiffies
    inode* i = make_inode(S_IFREG | 0644);
    filp* f = open_inode(i, O_RDONLY);
    filp* g = open_inode(i, O_RDWR);
    fput(f);
    fput(g);
    auto tick = [] {
        preempt_count_set(SOFTIRQ_OFFSET);
        timer_wheel_softirq(nullptr);
        preempt_count_set(0);
        workqueue_host_run_pending();
    };
    tick();
    EXPECT_EQ(ops.releases, 0) << "released in the jiffy of the last put";
    // A one-jiffy timer runs at the tick after the next one (the wheel rounds up).
    for (int n = 0; n < 2 && ops.releases == 0; n++) {
        jiffies++;
        tick();
    }
    EXPECT_EQ(ops.releases, 2) << "both files in one run of the work item";
}

}  // namespace
}  // namespace varnu::files_test
