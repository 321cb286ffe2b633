// The in-memory test file system (memfs.h).
#include "memfs.h"

#include <string.h>

#include <varnu/libfs.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>

namespace varnu::rwtest {

seen_call seen;

bool mem_reserve(inode* ino, size_t size)
{
    mem_data* d = data_of(ino);
    if (size <= d->cap)
        return true;
    char* bigger = static_cast<char*>(kzalloc(size, GFP_KERNEL));
    if (!bigger)
        return false;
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
    if (iocb->ki_pos >= size || !iov_iter_count(to))
        return 0;
    size_t n = size_t(size - iocb->ki_pos);
    if (n > iov_iter_count(to))
        n = iov_iter_count(to);
    size_t done = copy_to_iter(data_of(ino)->bytes + iocb->ki_pos, n, to);
    iocb->ki_pos += s64(done);
    return done ? ssize_t(done) : -EFAULT;
}

ssize_t mem_write_iter(kiocb* iocb, iov_iter* from)
{
    inode* ino = iocb->ki_filp->f_inode;
    if (iocb->ki_flags & KI_APPEND)
        iocb->ki_pos = i_size_read(ino);
    size_t n = iov_iter_count(from);
    if (!mem_reserve(ino, size_t(iocb->ki_pos) + n))
        return -ENOMEM;
    size_t done = copy_from_iter(data_of(ino)->bytes + iocb->ki_pos, n, from);
    iocb->ki_pos += s64(done);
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
    if (*ppos < 0)
        return -EINVAL;
    if (!mem_reserve(ino, size_t(*ppos) + count))
        return -ENOMEM;
    ssize_t ret = simple_write_to_buffer(data_of(ino)->bytes, data_of(ino)->cap, ppos, buf, count);
    if (ret > 0 && *ppos > i_size_read(ino))
        i_size_write(ino, *ppos);
    return ret;
}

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

void MemFs::SetUp()
{
    allocs_at_start = host::alloc_live;
    pages_at_start = host::pages_live();
    limit_at_start = get_addr_limit();
    seen = seen_call();
    sb = new superblock();
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_maxbytes = 0x7fffffffffffffffLL;
    sb->s_user_ns = &init_user_ns;
    sb->s_op = &no_sops;
}

void MemFs::TearDown()
{
    for (auto& [fd, f] : files) {
        if (fd >= 0)
            EXPECT_EQ(__close_fd(nullptr, unsigned(fd)), 0);
        delete f;
    }
    for (inode* ino : inodes) {
        kfree(data_of(ino)->bytes);
        delete data_of(ino);
        delete ino;
    }
    delete sb;
    // Every call under test gave back what it took, and restored the address limit.
    EXPECT_EQ(host::alloc_live, allocs_at_start);
    EXPECT_EQ(host::pages_live(), pages_at_start);
    EXPECT_EQ(get_addr_limit(), limit_at_start);
    set_addr_limit(limit_at_start);
}

inode* MemFs::make_inode(const std::string& text, u16 mode)
{
    inode* ino = new inode();
    init_rwsem(&ino->i_rwsem);
    ino->i_mode = mode;
    ino->i_sb = sb;
    ino->i_op = &no_iops;
    ino->i_blkbits = 12;
    ino->i_mapping = &ino->i_data;
    ino->i_data.host = ino;
    ino->i_private = new mem_data();
    if (!text.empty()) {
        EXPECT_TRUE(mem_reserve(ino, text.size()));
        memcpy(data_of(ino)->bytes, text.data(), text.size());
    }
    ino->i_size = s64(text.size());
    inodes.push_back(ino);
    return ino;
}

filp* MemFs::make_file(inode* ino, u32 flags, const file_operations* fops, u32 extra, u32 drop)
{
    filp* f = new filp();
    mutex_init(&f->f_pos_lock);
    atomic_set(&f->f_count, 1);
    f->f_flags = flags;
    f->f_mode = open_flags_to_mode(flags) | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_OPENED;
    if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode))
        f->f_mode |= FM_ATOMIC_POS;
    if ((f->f_mode & FM_READ) && (fops->read || fops->read_iter))
        f->f_mode |= FM_CAN_READ;
    if ((f->f_mode & FM_WRITE) && (fops->write || fops->write_iter))
        f->f_mode |= FM_CAN_WRITE;
    f->f_mode = (f->f_mode | extra) & ~drop;
    f->f_inode = ino;
    f->f_mapping = ino->i_mapping;
    f->f_op = fops;
    files.push_back({-1, f});
    return f;
}

int MemFs::open(inode* ino, u32 flags, const file_operations* fops, u32 extra, u32 drop)
{
    filp* f = make_file(ino, flags, fops, extra, drop);
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    files.back().first = fd;
    return fd;
}

filp* MemFs::file_of(int fd)
{
    for (auto& [n, f] : files)
        if (n == fd)
            return f;
    return nullptr;
}

std::string MemFs::contents(inode* ino)
{
    return std::string(data_of(ino)->bytes ? data_of(ino)->bytes : "", size_t(i_size_read(ino)));
}

}  // namespace varnu::rwtest
