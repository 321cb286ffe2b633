// memfd: the memfd_create system call, which hands user space a descriptor of an unnamed tmpfs
// file, and the seals such a file can carry (F_ADD_SEALS, F_GET_SEALS).
//
// Seals only ever grow. F_SEAL_WRITE is the one that needs work at the moment it is set: no
// writer may remain, neither a shared writable mapping (the mapping's writable count is made
// negative, so new ones fail) nor a kernel user holding an extra page reference through
// which it could still write (direct I/O, pinned pages); the latter are waited for a short,
// bounded time.
#include <varnu/memfd.h>

#include <uapi/varnu/fcntl.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/shmem_fs.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <varnu/xarray.h>

namespace varnu {

namespace {

// The tree mark that flags a pinned page while the seal waits (writeback's to-write mark;
// tmpfs pages are never written back, so nothing else uses it on these mappings).
constexpr xa_mark_t MEMFD_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
// The walks give up the tree lock this often, so that a huge file never holds it long.
constexpr unsigned LAST_SCAN_BATCH = 4096;
constexpr int LAST_SCAN = 4;
constexpr unsigned MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB;
constexpr unsigned MFD_HUGE_FLAGS = MFD_ALL_FLAGS | (MFD_PAGE_SIZE_MASK << MFD_PAGE_SIZE_SHIFT);
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;

// The page cache holds one reference; every page-table mapping holds one more. Anything
// beyond that is a user that may write into the page behind the seal's back.
bool page_pinned(const page* pg)
{
    return page_count(pg) - page_mapcount(pg) != 1;
}

// Fails while shared writable mappings exist; otherwise makes the count negative, which
// refuses every new one (mapping_map_writable) until writable mappings are allowed again.
int mapping_deny_writable(address_space* mapping)
{
    int v = atomic_read(&mapping->i_mmap_writable);
    do {
        if (v > 0)
            return -EBUSY;
    } while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &v, v - 1));
    return 0;
}

void mapping_undeny_writable(address_space* mapping)
{
    atomic_inc(&mapping->i_mmap_writable);
}

// One pass over the mapping under the tree lock. With `tag`, pinned pages are marked; without,
// only marked pages are visited: those no longer pinned lose the mark, and in the last scan
// every mark goes. True when some page stayed pinned.
bool memfd_pinned_pass(address_space* mapping, bool tag, bool last)
{
    bool busy = false;
    unsigned seen = 0;
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, 0);
    unsigned long flags = i_pages_lock_irqsave(mapping);
    for (void* entry = tag ? xas_find(&xas, XA_INDEX_MAX) : xas_find_marked(&xas, XA_INDEX_MAX, MEMFD_TAG_PINNED);
         entry;
         entry = tag ? xas_find(&xas, XA_INDEX_MAX) : xas_find_marked(&xas, XA_INDEX_MAX, MEMFD_TAG_PINNED)) {
        if (xas_retry(&xas, entry))
            continue;
        if (!xa_is_value(entry)) {
            bool pinned = page_pinned(static_cast<page*>(entry));
            if (tag) {
                if (pinned)
                    xas_set_mark(&xas, MEMFD_TAG_PINNED);
            } else if (!pinned || last) {
                if (pinned)
                    busy = true;
                xas_clear_mark(&xas, MEMFD_TAG_PINNED);
            }
        } else if (!tag) {
            xas_clear_mark(&xas, MEMFD_TAG_PINNED);
        }
        if (++seen % LAST_SCAN_BATCH == 0) {
            xas_pause(&xas);
            i_pages_unlock_irqrestore(mapping, flags);
            cond_resched();
            flags = i_pages_lock_irqsave(mapping);
        }
    }
    i_pages_unlock_irqrestore(mapping, flags);
    return busy;
}

// Waits a few jiffies at most for extra page references to go: 0, or -EBUSY when some page
// is still pinned after the last scan (its mark is gone then as well).
int memfd_wait_for_pins(address_space* mapping)
{
    lru_add_drain();
    memfd_pinned_pass(mapping, true, false);
    int error = 0;
    for (int scan = 0; scan <= LAST_SCAN; scan++) {
        if (!xa_marked(&mapping->i_pages, MEMFD_TAG_PINNED))
            break;
        bool last = scan == LAST_SCAN;
        if (!scan) {
            lru_add_drain_all();
        } else if (schedule_timeout_killable((250 << scan) / 200)) {
            // A fatal signal cut the sleep short: this scan decides.
            last = true;
        }
        if (memfd_pinned_pass(mapping, false, last) && last)
            error = -EBUSY;
        if (last)
            break;
    }
    return error;
}

long memfd_add_seals(filp* file, u32 seals)
{
    // Sealing is a change of the file: only a writer may do it.
    if (!(file->f_mode & FM_WRITE))
        return -EPERM;
    if (seals & ~SHMEM_SEALS_VALID)
        return -EINVAL;
    inode* in = file->f_inode;
    inode_lock(in);
    long error = 0;
    u32* file_seals = shmem_file_seals(file);
    if (!file_seals) {
        error = -EINVAL;
    } else if (*file_seals & F_SEAL_SEAL) {
        error = -EPERM;
    } else {
        if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
            error = mapping_deny_writable(file->f_mapping);
            if (!error) {
                error = memfd_wait_for_pins(file->f_mapping);
                if (error)
                    mapping_undeny_writable(file->f_mapping);
            }
        }
        if (!error)
            *file_seals |= seals;
    }
    inode_unlock(in);
    return error;
}

}  // namespace

long memfd_fcntl(filp* file, unsigned cmd, unsigned long arg)
{
    switch (cmd) {
    case F_ADD_SEALS:
        // The seals are a 32-bit word: a wider argument carries bits no seal has.
        if (arg > 0xFFFFFFFFul)
            return -EINVAL;
        return memfd_add_seals(file, u32(arg));
    case F_GET_SEALS: {
        u32* seals = shmem_file_seals(file);
        return seals ? long(*seals) : -EINVAL;
    }
    default:
        return -EINVAL;
    }
}

long sys_memfd_create(const char __user* uname, unsigned flags)
{
    if (flags & MFD_HUGETLB) {
        if (flags & ~MFD_HUGE_FLAGS)
            return -EINVAL;
    } else if (flags & ~MFD_ALL_FLAGS) {
        return -EINVAL;
    }
    // The name with its NUL: at most the label's room in a 255-byte file name.
    long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
    if (len <= 0)
        return -EFAULT;
    if (len > MFD_NAME_MAX_LEN + 1)
        return -EINVAL;
    auto* name = static_cast<char*>(kmalloc(size_t(len + MFD_NAME_PREFIX_LEN), GFP_KERNEL));
    if (!name)
        return -ENOMEM;
    memcpy(name, MFD_NAME_PREFIX, size_t(MFD_NAME_PREFIX_LEN));
    long error = 0;
    if (user_copy_in(name + MFD_NAME_PREFIX_LEN, uname, static_cast<unsigned long>(len))) {
        error = -EFAULT;
    } else if (name[MFD_NAME_PREFIX_LEN + len - 1]) {
        // The string grew between measuring and copying.
        error = -EFAULT;
    }
    if (error) {
        kfree(name);
        return error;
    }
    int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        kfree(name);
        return fd;
    }
    filp* file;
    if (flags & MFD_HUGETLB) {
        // No huge-page file system in this kernel.
        file = static_cast<filp*>(ERR_PTR(-ENOSYS));
    } else {
        file = shmem_file_setup(name, 0, SHMEM_NORESERVE);
    }
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        kfree(name);
        return PTR_ERR(file);
    }
    file->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
    file->f_flags |= OF_LARGEFILE;
    if (flags & MFD_ALLOW_SEALING)
        *shmem_file_seals(file) &= ~F_SEAL_SEAL;
    fd_install(unsigned(fd), file);
    kfree(name);
    return fd;
}

}  // namespace varnu
