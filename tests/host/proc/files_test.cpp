// Proc inodes and files: the use-counted wrapper and removal while files are open, the
// defaults for operations an owner lacks, iterator and single-show files read in pieces,
// links, the mount and its options, and the root directory.
#include "procfs_fixture.h"

namespace varnu::procfs_test {
namespace {

struct FileTest : procfs_fixture {};

// An owner with every operation, counting its releases.
struct owner_state {
    int releases = 0;
    int opens = 0;
};
owner_state owner;

ssize_t owner_read(filp* f, char __user* buf, size_t n, s64* pos)
{
    const char text[] = "data";
    if (*pos >= 4)
        return 0;
    size_t k = n < size_t(4 - *pos) ? n : size_t(4 - *pos);
    memcpy(buf, text + *pos, k);
    *pos += s64(k);
    return ssize_t(k);
}
unsigned owner_poll(filp* f, poll_table* pt) { return 0x1; }
s64 owner_llseek(filp* f, s64 off, int whence) { return 42; }
long owner_ioctl(filp* f, unsigned cmd, unsigned long arg) { return 7; }
int owner_open(inode* in, filp* f)
{
    owner.opens++;
    return 0;
}
int owner_release(inode* in, filp* f)
{
    owner.releases++;
    return 0;
}
const file_operations full_fops = {
    .llseek = owner_llseek,
    .read = owner_read,
    .poll = owner_poll,
    .unlocked_ioctl = owner_ioctl,
    .open = owner_open,
    .release = owner_release,
};
const file_operations read_only_fops = {.read = owner_read};

TEST_F(FileTest, RemovalRunsTheReleaseOfOpenFilesAndLaterCallsFail)
{
    owner = {};
    ASSERT_NE(proc_create("f", 0644, dir, &full_fops), nullptr);
    filp* a = open("t/f");
    filp* b = open("t/f", O_RDWR);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(owner.opens, 2);
    EXPECT_EQ(read_all(a), "data");
    EXPECT_EQ(vfs_poll(a, nullptr), 0x1u);
    EXPECT_EQ(vfs_llseek(a, 0, 0), 42);
    EXPECT_EQ(vfs_ioctl(a, 1, 0), 7);

    remove_proc_entry("f", dir);
    EXPECT_EQ(owner.releases, 2) << "the owner's release runs during the removal";
    char c;
    s64 pos = 0;
    EXPECT_EQ(kernel_read(b, &c, 1, &pos), -EIO);
    EXPECT_EQ(vfs_poll(b, nullptr), 0x145u);
    EXPECT_EQ(vfs_llseek(b, 0, 0), -EINVAL);
    EXPECT_EQ(vfs_ioctl(b, 1, 0), -ENOTTY);
    // The name is gone for new walks; a new open fails.
    EXPECT_EQ(node("t/f"), nullptr);
    close(a);
    close(b);
    EXPECT_EQ(owner.releases, 2) << "a close after the removal calls nothing further";
}

TEST_F(FileTest, OperationsAnOwnerLacksGetTheirDefaults)
{
    proc_dir_entry* de = proc_create("r", 0644, dir, &read_only_fops);
    ASSERT_NE(de, nullptr);
    filp* f = open("t/r", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    // Without a release there is nothing to owe: no opener is recorded.
    EXPECT_TRUE(list_empty(&de->pde_openers));
    EXPECT_EQ(vfs_poll(f, nullptr), 0x145u);
    EXPECT_EQ(vfs_llseek(f, 3, 0), 3) << "the default seek";
    EXPECT_EQ(read_all(f), "a");
    s64 pos = 0;
    EXPECT_EQ(kernel_write(f, "x", 1, &pos), -EIO);
    EXPECT_EQ(vfs_ioctl(f, 1, 0), -ENOTTY);
}

TEST_F(FileTest, AnOpenThatFailsOwesNoRelease)
{
    owner = {};
    static const file_operations failing = {
        .read = owner_read,
        .open = [](inode*, filp*) { return -EBUSY; },
        .release = owner_release,
    };
    proc_dir_entry* de = proc_create("busy", 0444, dir, &failing);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(PTR_ERR(open("t/busy")), -EBUSY);
    EXPECT_TRUE(list_empty(&de->pde_openers));
    remove_proc_entry("busy", dir);
    EXPECT_EQ(owner.releases, 0);
}

TEST_F(FileTest, RemovalStartedRefusesNewUsesAndTheLastLeaveWakesIt)
{
    proc_dir_entry* de = proc_create("u", 0444, dir, &read_only_fops);
    ASSERT_NE(de, nullptr);
    ASSERT_TRUE(proc_entry_enter(de));
    ASSERT_TRUE(proc_entry_enter(de));
    // What removal does before it waits: the bias, and its completion.
    completion c;
    init_completion(&c);
    de->pde_unload_completion = &c;
    atomic_add(PDE_USE_BIAS, &de->in_use);
    EXPECT_FALSE(proc_entry_enter(de));
    proc_entry_leave(de);
    EXPECT_FALSE(completion_done(&c)) << "one call is still inside";
    proc_entry_leave(de);
    EXPECT_TRUE(completion_done(&c));
    // Removal finds nothing running any more and completes at once.
    atomic_sub(PDE_USE_BIAS, &de->in_use);
    remove_proc_entry("u", dir);
}

// An iterator over the numbers 0..n-1 of the entry's data, with a private block per open.
struct counter_state {
    int opened_blank;
};
void* count_start(seq_file* m, s64* pos)
{
    int n = *static_cast<int*>(PDE_DATA(m->file->f_inode));
    return *pos < n ? pos : nullptr;
}
void* count_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    return count_start(m, pos);
}
void count_stop(seq_file* m, void* v) {}
int count_show(seq_file* m, void* v)
{
    auto* st = static_cast<counter_state*>(m->private_);
    seq_printf(m, "row %lld %d\n", static_cast<long long>(*static_cast<s64*>(v)),
               st ? st->opened_blank : -1);
    return 0;
}
const seq_operations count_ops = {count_start, count_stop, count_next, count_show};

int show_data(seq_file* m, void* v)
{
    seq_printf(m, "%s\n", static_cast<const char*>(m->private_));
    return 0;
}

TEST_F(FileTest, RecordFilesReadTheSameInPiecesOfAnySize)
{
    int rows = 40;
    ASSERT_NE(proc_create_seq_private("it", 0, dir, &count_ops, sizeof(counter_state), &rows),
              nullptr);
    ASSERT_NE(proc_create_single_data("one", 0, dir, show_data, const_cast<char*>("hello")),
              nullptr);
    std::string whole;
    for (int i = 0; i < rows; i++)
        whole += "row " + std::to_string(i) + " 0\n";
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE(chunk);
        filp* f = open("t/it");
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(read_all(f, chunk), whole);
        // A seek into the middle gives the rest.
        EXPECT_EQ(vfs_llseek(f, 100, 0), 100);
        EXPECT_EQ(read_all(f, chunk), whole.substr(100));
        close(f);
    }
    filp* f = open("t/one");
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read_all(f, 1), "hello\n");
    // Both kinds come up as plain read-only files.
    EXPECT_EQ(node("t/it")->i_mode, S_IFREG | 0444);
}

TEST_F(FileTest, LinksGiveTheirTargetUntilRemoved)
{
    ASSERT_NE(proc_symlink("l", dir, "../somewhere/else"), nullptr);
    dentry* d = walk("t/l");
    ASSERT_FALSE(IS_ERR(d));
    inode* in = d->d_inode;
    EXPECT_EQ(in->i_mode, S_IFLNK | 0777);
    EXPECT_EQ(in->i_size, 17);
    delayed_release done = {};
    const char* target = in->i_op->get_link(d, in, &done);
    ASSERT_FALSE(IS_ERR(target));
    EXPECT_STREQ(target, "../somewhere/else");
    do_delayed_release(&done);
    remove_proc_entry("l", dir);
    done = {};
    EXPECT_EQ(PTR_ERR(in->i_op->get_link(d, in, &done)), -EINVAL);
    dput(d);
}

TEST_F(FileTest, RevalidationDropsNamesOfRemovedEntries)
{
    ASSERT_NE(proc_mkdir("gone", dir), nullptr);
    dentry* d = walk("t/gone");
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_NE(d->d_op, nullptr);
    EXPECT_EQ(d->d_op->check_valid(d, WALK_RCU), -ECHILD);
    EXPECT_EQ(d->d_op->check_valid(d, 0), 1);
    EXPECT_FALSE(d->d_op->want_delete(d));
    remove_proc_entry("gone", dir);
    EXPECT_EQ(d->d_op->check_valid(d, 0), 0);
    EXPECT_TRUE(d->d_op->want_delete(d));
    dput(d);

    // Directories made for per-caller contents are looked up afresh every time.
    ASSERT_NE(_proc_mkdir("fresh", 0, dir, nullptr, true), nullptr);
    d = walk("t/fresh");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->d_op->check_valid(d, 0), 0);
    dput(d);
}

std::string mount_options(mount_public* m)
{
    char text[128];
    seq_file seq = {text, sizeof(text), 0, 0};
    EXPECT_EQ(m->mnt_sb->s_op->show_options(&seq, m->mnt_root), 0);
    return std::string(text, seq.count);
}

TEST_F(FileTest, OneSuperblockPerNamespaceWithTheOptionsOfItsFirstMount)
{
    superblock* sb = mnt->mnt_sb;
    EXPECT_EQ(sb->s_magic, 0x9fa0u);
    EXPECT_EQ(sb->s_blocksize, 1024u);
    EXPECT_EQ(sb->s_flags & (SB_NODIRATIME | SB_NOSUID | SB_NOEXEC),
              SB_NODIRATIME | SB_NOSUID | SB_NOEXEC);
    EXPECT_EQ(sb->s_iflags & (SB_I_NOEXEC | SB_I_NODEV), SB_I_NOEXEC | SB_I_NODEV);
    EXPECT_EQ(mount_options(mnt), "");

    std::string out;
    {
        host::console_capture capture(&out);
        char bad[] = "hidepid=3";
        EXPECT_EQ(PTR_ERR(vfs_kern_mount(&proc_filesystem_type, 0, "proc", bad)), -EINVAL);
    }
    EXPECT_NE(out.find("proc: hidepid value must be between 0 and 2."), std::string::npos) << out;
    for (const char* text : {"hidepid=-1", "gid=abc", "hidepid", "bogus=1"}) {
        SCOPED_TRACE(text);
        std::vector<char> opts(text, text + strlen(text) + 1);
        host::console_capture quiet;
        EXPECT_EQ(PTR_ERR(vfs_kern_mount(&proc_filesystem_type, 0, "proc", opts.data())), -EINVAL);
    }
    EXPECT_EQ(init_pid_ns.hidepid, 0) << "a refused mount changes nothing";

    // A second mount of the namespace shares the superblock.
    mount_public* again = kern_mount(&proc_filesystem_type);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->mnt_sb, sb);
    kern_unmount(again);

    // A fresh superblock takes the options; they show gid first.
    kern_unmount(mnt);
    settle();
    char opts[] = "hidepid=2,gid=100";
    mnt = vfs_kern_mount(&proc_filesystem_type, 0, "proc", opts);
    ASSERT_FALSE(IS_ERR(mnt));
    EXPECT_EQ(init_pid_ns.hidepid, 2);
    EXPECT_EQ(init_pid_ns.proc_gid.val, 100u);
    EXPECT_EQ(mount_options(mnt), ",gid=100,hidepid=2");
}

TEST_F(FileTest, ANamespacesInternalMountSharesItsSuperblockUntilReleased)
{
    ASSERT_EQ(init_pid_ns.proc_mnt, nullptr);
    ASSERT_EQ(proc_mount_for_pid_ns(&init_pid_ns), 0);
    auto* internal = static_cast<mount_public*>(init_pid_ns.proc_mnt);
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->mnt_sb, mnt->mnt_sb);
    EXPECT_TRUE(internal->mnt_sb->s_flags & SB_KERNMOUNT);
    pid_ns_proc_release(&init_pid_ns.proc_work);
    EXPECT_EQ(init_pid_ns.proc_mnt, nullptr);
    // The case's own mount keeps the superblock alive.
    EXPECT_NE(node("t"), nullptr);
}

TEST_F(FileTest, TheRootListsItsFixedEntriesAndHoldsTheSelfLinks)
{
    inode* root = mnt->mnt_root->d_inode;
    EXPECT_EQ(root->i_ino, PROC_ROOT_INO);
    EXPECT_EQ(root->i_mode, S_IFDIR | 0555);
    // ".", "..", the fixed entries (start-up's own among them), then the links.
    std::vector<std::string> names = list("");
    unsigned children = 0;
    for (rb_node* n = rb_first(&proc_root_entry.subdir); n; n = rb_next(n))
        children++;
    const size_t fixed = 2 + children;
    ASSERT_GE(names.size(), fixed + 2);
    std::vector<std::string> head(names.begin(), names.begin() + long(fixed));
    for (const char* name : {".", "..", "t", "fs", "bus", "driver", "mounts"})
        EXPECT_NE(std::find(head.begin(), head.end(), name), head.end()) << name;
    EXPECT_LT(std::find(head.begin(), head.end(), "fs"), std::find(head.begin(), head.end(), "bus"));
    EXPECT_TRUE(inode_is_empty_dir(node("fs/nfsd")));
    // The links follow the fixed entries, also when a read stopped right after the last one.
    EXPECT_EQ(names[fixed], "self");
    EXPECT_EQ(names[fixed + 1], "thread-self");
    EXPECT_EQ(list("", unsigned(fixed)), names);
    EXPECT_EQ(list("", 1), names);

    kstat st = {};
    struct path p = {mnt, mnt->mnt_root};
    ASSERT_EQ(vfs_getattr(&p, &st, 0, 0), 0);
    EXPECT_EQ(st.nlink, proc_root_entry.nlink + u32(process_count_get()));

    for (const char* name : {"self", "thread-self"}) {
        SCOPED_TRACE(name);
        dentry* d = walk(name);
        ASSERT_FALSE(IS_ERR(d));
        ASSERT_NE(d->d_inode, nullptr);
        EXPECT_EQ(d->d_inode->i_mode, S_IFLNK | 0777);
        EXPECT_EQ(d->d_inode->i_ino, std::string(name) == "self" ? proc_self_inum
                                                                 : proc_thread_self_inum);
        dput(d);
    }
    // The boot task is a kernel thread, which has no "self"; its thread has number 0, which
    // no namespace shows. Without the kernel-thread mark "self" fails for the number too.
    dentry* self = walk("self");
    dentry* thread_self = walk("thread-self");
    ASSERT_TRUE(current->flags & PF_KTHREAD);
    delayed_release done = {};
    EXPECT_EQ(PTR_ERR(self->d_inode->i_op->get_link(self, self->d_inode, &done)), -EOPNOTSUPP);
    EXPECT_EQ(PTR_ERR(thread_self->d_inode->i_op->get_link(thread_self, thread_self->d_inode,
                                                           &done)),
              -ENOENT);
    unsigned saved = current->flags;
    current->flags &= ~PF_KTHREAD;
    EXPECT_EQ(PTR_ERR(self->d_inode->i_op->get_link(self, self->d_inode, &done)), -ENOENT);
    current->flags = saved;
    dput(self);
    dput(thread_self);
    EXPECT_STREQ(static_cast<const char*>(proc_lookup_entry("mounts")->data), "self/mounts");
}

}  // namespace
}  // namespace varnu::procfs_test
