// The in-memory test file system (memfs.h).
#include "memfs.h"

#include <string.h>

#include <host_hooks.h>
#include <varnu/libfs.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/mutex.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/wait.h>
#include <varnu/rcupdate.h>
#include <varnu/task_work.h>
#include <varnu/workqueue.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>

namespace varnu::rwtest {

// Implements the in-memory files that the tests open, and the fixture that sets up and checks the
// world around them. A file's bytes live in a buffer hung on its inode, which the write paths grow
// before they copy, while i_size says how much of it is content. Two further operation tables move
// no data and note their arguments in this variable instead. SetUp records the counts of live
// allocations, pages and files, and TearDown closes what the test opened, runs deferred work and
// compares them.
seen_call seen;

// Makes the buffer at least size bytes long and never shrinks it. New space is zeroed, so a write
// past the end leaves zeros in the gap. On failure the old buffer stays in place. A successful
// call may move the buffer, so pointers into it must be fetched afterwards.
bool mem_reserve(inode* ino, size_t size)
{
    mem_data* d = data_of(ino);
    if (size <= d->cap)
        return true;
    char* bigger = static_cast<char*>(kzalloc(size, GFP_KERNEL));
    if (!bigger)
        return false;
    // A file that was empty so far has no buffer to copy from.
    if (d->bytes)
        memcpy(bigger, d->bytes, d->cap);
    kfree(d->bytes);
    d->bytes = bigger;
    d->cap = size;
    return true;
}

namespace {

ssize_t mem_read_iter(kiocb* iocb, iov_iter* to)
{
    inode* ino = iocb->ki_filp->f_inode;
    s64 size = i_size_read(ino);
    // Also keeps an empty file, whose buffer may be null, away from the copy below. Reads are
    // bounded by i_size alone, so a test that raises i_size by hand must not read the file.
    if (iocb->ki_pos >= size || !iov_iter_count(to))
        return 0;
    size_t n = size_t(size - iocb->ki_pos);
    if (n > iov_iter_count(to))
        n = iov_iter_count(to);
    size_t done = copy_to_iter(data_of(ino)->bytes + iocb->ki_pos, n, to);
    iocb->ki_pos += s64(done);
    // A partial copy counts as success with the bytes that made it. -EFAULT is for a copy that
    // moved nothing.
    return done ? ssize_t(done) : -EFAULT;
}

ssize_t mem_write_iter(kiocb* iocb, iov_iter* from)
{
    inode* ino = iocb->ki_filp->f_inode;
    // Appending moves the position before space is reserved, since the reservation is computed
    // from it.
    if (iocb->ki_flags & KI_APPEND)
        iocb->ki_pos = i_size_read(ino);
    size_t n = iov_iter_count(from);
    if (!mem_reserve(ino, size_t(iocb->ki_pos) + n))
        return -ENOMEM;
    size_t done = copy_from_iter(data_of(ino)->bytes + iocb->ki_pos, n, from);
    iocb->ki_pos += s64(done);
    // The size only grows: overwriting the middle of a file leaves its end alone.
    if (iocb->ki_pos > i_size_read(ino))
        i_size_write(ino, iocb->ki_pos);
    return done ? ssize_t(done) : -EFAULT;
}

// The plain operations are the simple file-system helpers' buffer copies.
ssize_t mem_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    inode* ino = file->f_inode;
    return simple_read_from_buffer(buf, count, ppos, data_of(ino)->bytes, size_t(i_size_read(ino)));
}

ssize_t mem_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    inode* ino = file->f_inode;
    // Must come before the cast to size_t, which would turn a negative position into a huge one.
    if (*ppos < 0)
        return -EINVAL;
    if (!mem_reserve(ino, size_t(*ppos) + count))
        return -ENOMEM;
    ssize_t ret = simple_write_to_buffer(data_of(ino)->bytes, data_of(ino)->cap, ppos, buf, count);
    if (ret > 0 && *ppos > i_size_read(ino))
        i_size_write(ino, *ppos);
    return ret;
}

// Touches no data and claims the whole count was transferred, so buf may be any address. A null
// ppos is accepted and noted in had_pos.
ssize_t record_rw(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    seen.calls++;
    seen.count = count;
    seen.had_pos = ppos != nullptr;
    seen.pos = ppos ? *ppos : 0;
    if (ppos)
        *ppos += s64(count);
    return ssize_t(count);
}

// Needed because the read operation takes a non-const buffer, which makes its pointer type differ
// from the write operation's.
ssize_t record_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    return record_rw(file, buf, count, ppos);
}

ssize_t record_iter(kiocb* iocb, iov_iter* iter)
{
    seen.calls++;
    seen.count = iov_iter_count(iter);
    seen.had_pos = true;
    seen.pos = iocb->ki_pos;
    seen.ki_flags = iocb->ki_flags;
    seen.segs = iter->seg_count;
    // Taken before the advance, which uses up the iterator.
    size_t n = iov_iter_count(iter);
    iov_iter_advance(iter, n);
    iocb->ki_pos += s64(n);
    return ssize_t(n);
}

}  // namespace

const file_operations mem_iter_fops = {
    .llseek = generic_file_llseek,
    .read_iter = mem_read_iter,
    .write_iter = mem_write_iter,
};

const file_operations mem_plain_fops = {
    .llseek = generic_file_llseek,
    .read = mem_read,
    .write = mem_write,
};

s64 mem_copying_remap(filp* in, s64 pos_in, filp* out, s64 pos_out, s64 len, unsigned flags)
{
    // The preparation may shorten len, so everything after it must use the new value, and the
    // caller gets it back as the result.
    int err = generic_remap_file_range_prep(in, pos_in, out, pos_out, &len, flags);
    if (err < 0)
        return err;
    if (len == 0)
        return 0;
    // Deduplication applies to ranges that already hold the same bytes, so there is nothing to
    // move.
    if (!(flags & REMAP_FILE_DEDUP)) {
        inode* ino = out->f_inode;
        if (!mem_reserve(ino, size_t(pos_out + len)))
            return -ENOMEM;
        // Source and destination may be the same inode. Hence memmove, and both buffer pointers
        // are read after the reservation, which may have replaced the buffer.
        memmove(data_of(ino)->bytes + pos_out, data_of(in->f_inode)->bytes + pos_in, size_t(len));
        if (pos_out + len > i_size_read(ino))
            i_size_write(ino, pos_out + len);
    }
    return len;
}

const file_operations mem_remap_fops = {
    .llseek = generic_file_llseek,
    .read_iter = mem_read_iter,
    .write_iter = mem_write_iter,
    .remap_file_range = mem_copying_remap,
};

const file_operations record_plain_fops = {
    .llseek = generic_file_llseek,
    .read = record_read,
    .write = record_rw,
};

const file_operations record_iter_fops = {
    .llseek = generic_file_llseek,
    .read_iter = record_iter,
    .write_iter = record_iter,
};

namespace {

// Every inode has operations, if only empty ones.
const inode_operations no_iops = {};
const super_operations no_sops = {};

}  // namespace

void MemFs::SetUpTestSuite()
{
    // Each test suite built on this fixture calls this function, but the static makes the kernel
    // set-up run once per process.
    static bool once = [] {
        workqueue_host_setup();
        files_init();
        files_table_cache_init();
        fcntl_cache_init();
        return dcache_init(8) == 0;
    }();
    ASSERT_TRUE(once);
}

namespace {

// Runs every deferred release, then every deferred free.
void settle()
{
    task_work_run_all();
    flush_delayed_fput();
    rcu_barrier();
}

}  // namespace

void MemFs::SetUp()
{
    // Leftovers of an earlier test must be gone before counting, or their late release would upset
    // the comparison in TearDown.
    settle();
    allocs_at_start = host::alloc_live;
    pages_at_start = host::pages_live();
    files_at_start = get_nr_files();
    limit_at_start = get_addr_limit();
    seen = seen_call();
    sb = new superblock();
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_maxbytes = 0x7fffffffffffffffLL;
    sb->s_user_ns = &init_user_ns;
    sb->s_op = &no_sops;
    // The write levels that every write to a regular file enters.
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        ASSERT_EQ(percpu_init_rwsem(&sb->s_writers.rw_sem[i]), 0);
    init_waitqueue_head(&sb->s_writers.wait_unfrozen);
    init_rwsem(&sb->s_umount);
    // The fixture's own reference, the value TearDown expects to find again. Being its own parent
    // makes the mount a root.
    the_mount.mnt_count = 1;
    the_mount.mnt_parent = &the_mount;
    the_mount.mnt.mnt_sb = sb;
    // The test gets an empty descriptor table of its own, and the real one comes back in TearDown.
    saved_files = current->files;
    current->files = alloc_files_table();
    ASSERT_NE(current->files, nullptr);
}

void MemFs::TearDown()
{
    // Files without a descriptor are still owned by the test. The others belong to the table,
    // which drops them in the next step, so releasing them here would drop them twice.
    for (auto& [fd, f] : files)
        if (fd < 0)
            fput(f);
    exit_task_files(current);
    current->files = saved_files;
    // Final releases are deferred. They have to run before the counts below are read and before
    // the dentries and inodes they use are freed.
    settle();
    for (auto& n : nodes) {
        EXPECT_EQ(n->d.d_count, 1) << "a dentry reference was leaked or dropped twice";
        kfree(data_of(&n->ino)->bytes);
        delete data_of(&n->ino);
    }
    EXPECT_EQ(the_mount.mnt_count, 1) << "a mount reference was leaked or dropped twice";
    EXPECT_EQ(get_nr_files(), files_at_start) << "open files leaked";
    nodes.clear();
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&sb->s_writers.rw_sem[i]);
    delete sb;
    // Every call under test gave back what it took, and restored the address limit.
    EXPECT_EQ(host::alloc_live, allocs_at_start);
    EXPECT_EQ(host::pages_live(), pages_at_start);
    EXPECT_EQ(get_addr_limit(), limit_at_start);
    // Repeated even if the check above failed, so that one bad test does not spoil the next.
    set_addr_limit(limit_at_start);
}

inode* MemFs::make_inode(const std::string& text, u16 mode)
{
    // Nodes are allocated one by one, so the inode and dentry addresses handed out stay valid
    // while the vector grows.
    nodes.push_back(std::make_unique<mem_node>());
    mem_node* n = nodes.back().get();
    inode* ino = &n->ino;
    init_rwsem(&ino->i_rwsem);
    atomic_set(&ino->i_count, 1);
    ino->i_mode = mode;
    ino->i_sb = sb;
    ino->i_op = &no_iops;
    // Matches the superblock's block size: 1 << 12 = 4096.
    ino->i_blkbits = 12;
    ino->i_mapping = &ino->i_data;
    ino->i_data.host = ino;
    ino->i_private = new mem_data();
    if (!text.empty()) {
        EXPECT_TRUE(mem_reserve(ino, text.size()));
        memcpy(data_of(ino)->bytes, text.data(), text.size());
    }
    ino->i_size = s64(text.size());
    n->d.d_inode = ino;
    n->d.d_parent = &n->d;
    n->d.d_sb = sb;
    n->d.d_count = 1;
    return ino;
}

// Opens an inode that make_inode returned, as its dentry is looked up among the nodes. The fixture
// keeps the reference and drops it in TearDown, so a test must not release the file itself.
filp* MemFs::make_file(inode* ino, u32 flags, const file_operations* fops, u32 extra, u32 drop)
{
    dentry* d = nullptr;
    for (auto& n : nodes)
        if (&n->ino == ino)
            d = &n->d;
    // Opening takes the operations from the inode, so they are set first. Files opened earlier
    // keep theirs, which lets one inode be open with different tables at once.
    ino->i_fop = fops;
    path p = {&the_mount.mnt, d};
    filp* f = dentry_open(&p, int(flags), current_cred());
    EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    if (IS_ERR(f))
        return nullptr;
    // drop is applied last and wins over a bit that is also in extra.
    f->f_mode = (f->f_mode | extra) & ~drop;
    files.push_back({-1, f});
    return f;
}

int MemFs::open(inode* ino, u32 flags, const file_operations* fops, u32 extra, u32 drop)
{
    filp* f = make_file(ino, flags, fops, extra, drop);
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    // The table now owns the reference. Replacing the -1 keeps TearDown from dropping it a second
    // time.
    files.back().first = fd;
    return fd;
}

// Takes no reference: the pointer is good only while the descriptor stays open.
filp* MemFs::file_of(int fd)
{
    for (auto& [n, f] : files)
        if (n == fd)
            return f;
    return nullptr;
}

std::string MemFs::contents(inode* ino)
{
    // The length is given explicitly, so zero bytes inside the file are kept. The empty literal
    // serves a file that never had a buffer.
    return std::string(data_of(ino)->bytes ? data_of(ino)->bytes : "", size_t(i_size_read(ino)));
}

}  // namespace varnu::rwtest
