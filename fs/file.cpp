// Descriptor tables: the arrays behind a task's descriptor numbers, their growth, the
// allocation of the lowest free number, installation and removal of open-file references,
// close-on-exec, the dup family and the lock-free lookups every descriptor call starts with.
//
// Every change of a table happens under its file_lock. Lookups take no lock: they read the
// current arrays and the slot under RCU and only keep a file whose count was not yet zero and
// that is still at that number afterwards. Replaced arrays are therefore freed only after a
// grace period, and growth drops the lock while it allocates (resize_in_progress makes other
// allocators wait for it).
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>

#include "fd_lookup.h"

namespace varnu {

int sysctl_nr_open = NR_OPEN_DEFAULT;

namespace {

constexpr unsigned WORD_BITS = 32;

kmem_cache* files_cachep;

// The soft limit on descriptor numbers of the running process.
unsigned long nofile_limit()
{
    return READ_ONCE(current->signal->rlim[RLIMIT_NOFILE].rlim_cur);
}

void free_fd_table(fd_table* fdt)
{
    kvfree(fdt->fd);
    kvfree(fdt->open_fds);
    kfree(fdt);
}

void free_fd_table_rcu(rcu_head* head)
{
    free_fd_table(container_of(head, &fd_table::rcu));
}

// The arrays for at least nr + 1 descriptors: 256 times the smallest power of two above
// nr / 256, capped at nr_open (rounded up to whole words). The three bitmaps share one block:
// open_fds, close_on_exec, then full_fds_bits.
fd_table* alloc_fd_table(unsigned nr)
{
    unsigned q = nr / 256;
    unsigned size = 256u << (q ? 32 - __builtin_clz(q) : 0);
    unsigned nr_open = unsigned(READ_ONCE(sysctl_nr_open));
    if (size > nr_open)
        size = (nr_open + WORD_BITS - 1) / WORD_BITS * WORD_BITS;

    auto fdt = static_cast<fd_table*>(kmalloc(sizeof(fd_table), GFP_KERNEL_ACCOUNT));
    if (!fdt)
        return nullptr;
    fdt->max_fds = size;
    fdt->fd = static_cast<filp**>(kvmalloc(size_t(size) * sizeof(filp*), GFP_KERNEL_ACCOUNT));
    if (!fdt->fd)
        goto out_fdt;
    {
        size_t map_bytes = 2 * size_t(size) / 8 + BITS_TO_U32(size / WORD_BITS) * sizeof(u32);
        if (map_bytes < 32)
            map_bytes = 32;
        auto data = static_cast<u32*>(kvmalloc(map_bytes, GFP_KERNEL_ACCOUNT));
        if (!data)
            goto out_arr;
        fdt->open_fds = data;
        data += size / WORD_BITS;
        fdt->close_on_exec = data;
        data += size / WORD_BITS;
        fdt->full_fds_bits = data;
    }
    return fdt;

out_arr:
    kvfree(fdt->fd);
out_fdt:
    kfree(fdt);
    return nullptr;
}

// Copies the bitmaps of the first `count` descriptors (a multiple of 32) and clears the rest.
void copy_fd_bitmaps(fd_table* nfdt, const fd_table* ofdt, unsigned count)
{
    size_t cpy = count / 8;
    size_t set = (nfdt->max_fds - count) / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset(reinterpret_cast<char*>(nfdt->open_fds) + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset(reinterpret_cast<char*>(nfdt->close_on_exec) + cpy, 0, set);

    cpy = BITS_TO_U32(count / WORD_BITS) * sizeof(u32);
    set = BITS_TO_U32(nfdt->max_fds / WORD_BITS) * sizeof(u32) - cpy;
    memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
    memset(reinterpret_cast<char*>(nfdt->full_fds_bits) + cpy, 0, set);
}

void copy_fd_table_arrays(fd_table* nfdt, const fd_table* ofdt)
{
    BUG_ON(nfdt->max_fds < ofdt->max_fds);
    size_t cpy = ofdt->max_fds * sizeof(filp*);
    size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(filp*);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset(reinterpret_cast<char*>(nfdt->fd) + cpy, 0, set);
    copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Grows the arrays to hold descriptor nr. Called with file_lock held and resize_in_progress
// set; drops and retakes the lock. 1 when the table changed, or an error.
int expand_fd_arrays(files_table* files, unsigned nr)
{
    spin_unlock(&files->file_lock);
    fd_table* nfdt = alloc_fd_table(nr);
    // A lock-free installer of another thread must see resize_in_progress before it may
    // touch the old arrays again.
    if (atomic_read(&files->count) > 1)
        synchronize_rcu();
    spin_lock(&files->file_lock);
    if (!nfdt)
        return -ENOMEM;
    // nr_open may have been lowered while the lock was dropped.
    if (nfdt->max_fds <= nr) {
        free_fd_table(nfdt);
        return -EMFILE;
    }
    fd_table* cur = files->fdt;
    copy_fd_table_arrays(nfdt, cur);
    rcu_assign_pointer(files->fdt, nfdt);
    if (cur != &files->fdtab)
        call_rcu(&cur->rcu, free_fd_table_rcu);
    return 1;
}

// Makes the table large enough for descriptor nr. Called with file_lock held, which may be
// dropped meanwhile: 0 when nothing changed, 1 when the table changed or the caller waited
// (the caller looks again), or an error.
int expand_fd_table(files_table* files, unsigned nr)
{
    bool waited = false;
    for (;;) {
        if (nr < files->fdt->max_fds)
            return waited ? 1 : 0;
        if (nr >= unsigned(READ_ONCE(sysctl_nr_open)))
            return -EMFILE;
        if (!files->resize_in_progress)
            break;
        spin_unlock(&files->file_lock);
        wait_event(&files->resize_wait, [files] { return !READ_ONCE(files->resize_in_progress); });
        spin_lock(&files->file_lock);
        waited = true;
    }
    files->resize_in_progress = true;
    int err = expand_fd_arrays(files, nr);
    files->resize_in_progress = false;
    wake_up_all(&files->resize_wait);
    return err;
}

void set_open_fd(unsigned fd, fd_table* fdt)
{
    __set_bit(fd, fdt->open_fds);
    unsigned word = fd / WORD_BITS;
    if (fdt->open_fds[word] == ~0u)
        __set_bit(word, fdt->full_fds_bits);
}

void clear_open_fd(unsigned fd, fd_table* fdt)
{
    __clear_bit(fd, fdt->open_fds);
    __clear_bit(fd / WORD_BITS, fdt->full_fds_bits);
}

void set_cloexec(unsigned fd, fd_table* fdt, bool on)
{
    if (on)
        __set_bit(fd, fdt->close_on_exec);
    else if (test_bit(fd, fdt->close_on_exec))
        __clear_bit(fd, fdt->close_on_exec);
}

// Frees a reserved number under file_lock.
void release_fd_number(files_table* files, unsigned fd)
{
    clear_open_fd(fd, files->fdt);
    if (fd < files->next_fd)
        files->next_fd = fd;
}

// The lowest number at or above start that is not in use, or max_fds. The full-word bitmap
// skips words of 32 descriptors in use without looking at them.
unsigned find_next_fd(const fd_table* fdt, unsigned start)
{
    unsigned maxfds = fdt->max_fds;
    // Most tables have a free slot in the word of the lowest one that may be free: taken
    // from that word alone, without the two searches (max_fds is a multiple of the word).
    if (start < maxfds) {
        u32 free = ~fdt->open_fds[start / WORD_BITS] & (~0u << (start % WORD_BITS));
        if (free)
            return start / WORD_BITS * WORD_BITS + unsigned(__ffs(free));
    }
    unsigned maxbit = maxfds / WORD_BITS;
    unsigned bitbit = start / WORD_BITS;
    bitbit = unsigned(find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit)) * WORD_BITS;
    if (bitbit > maxfds)
        return maxfds;
    if (bitbit > start)
        start = bitbit;
    return unsigned(find_next_zero_bit(fdt->open_fds, maxfds, start));
}


// The slot's file with refs references taken, none when the slot is empty or the file has a
// mode bit of mask. A count that already reached zero means a release is under way: look
// again, as the slot must have changed. So must the table and the slot be unchanged after the
// reference was taken, else a racing close or dup2 could hand back a file no longer there.
filp* fget_files(files_table* files, unsigned fd, unsigned mask, unsigned refs)
{
    if (!files)
        return nullptr;
    rcu_read_lock();
    filp* file;
    for (;;) {
        fd_table* fdt = rcu_dereference(files->fdt);
        if (fd >= fdt->max_fds) {
            file = nullptr;
            break;
        }
        filp** slot = &fdt->fd[fd];
        file = rcu_dereference(*slot);
        if (!file)
            break;
        if (file->f_mode & mask) {
            file = nullptr;
            break;
        }
        if (atomic_fetch_add_unless(&file->f_count, int(refs), 0) == 0)
            continue;
        if (file != rcu_dereference(*slot) || fdt != rcu_dereference(files->fdt)) {
            put_file_refs(file, refs);
            continue;
        }
        break;
    }
    rcu_read_unlock();
    return file;
}

// Puts file at fd as dup2 does and releases file_lock: -EBUSY while the number is reserved by
// an open still in progress; else the old file there is closed and fd returned.
int dup_into_slot(files_table* files, filp* file, unsigned fd, unsigned flags)
{
    fd_table* fdt = files->fdt;
    filp* tofree = fdt->fd[fd];
    if (!tofree && test_bit(fd, fdt->open_fds)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    get_file(file);
    rcu_assign_pointer(fdt->fd[fd], file);
    set_open_fd(fd, fdt);
    set_cloexec(fd, fdt, flags & O_CLOEXEC);
    spin_unlock(&files->file_lock);
    if (tofree)
        (void)filp_close(tofree, files);
    return int(fd);
}

// The number of descriptors a copy must take over: up to the last word with one in use.
unsigned count_open_files(const fd_table* fdt)
{
    unsigned words = fdt->max_fds / WORD_BITS;
    while (words > 0 && !fdt->open_fds[words - 1])
        words--;
    return words ? words * WORD_BITS : WORD_BITS;
}

void init_files_table(files_table* files)
{
    atomic_set(&files->count, 1);
    files->resize_in_progress = false;
    __init_waitqueue_head(&files->resize_wait, "&newf->resize_wait", nullptr);
    spin_lock_init(&files->file_lock);
    files->next_fd = 0;
    files->close_on_exec_init[0] = 0;
    files->open_fds_init[0] = 0;
    files->full_fds_bits_init[0] = 0;
    fd_table* fdt = &files->fdtab;
    fdt->max_fds = FD_TABLE_EMBEDDED;
    fdt->fd = files->fd_array;
    fdt->close_on_exec = files->close_on_exec_init;
    fdt->open_fds = files->open_fds_init;
    fdt->full_fds_bits = files->full_fds_bits_init;
    memset(files->fd_array, 0, sizeof(files->fd_array));
    files->fdt = fdt;
}

// Closes every file of a table nobody uses any more.
void close_files(files_table* files)
{
    fd_table* fdt = rcu_dereference_protected(files->fdt);
    for (unsigned j = 0; j * WORD_BITS < fdt->max_fds; j++) {
        unsigned i = j * WORD_BITS;
        for (u32 set = fdt->open_fds[j]; set; set >>= 1, i++) {
            if (!(set & 1))
                continue;
            filp* file = xchg(&fdt->fd[i], static_cast<filp*>(nullptr));
            if (file) {
                (void)filp_close(file, files);
                cond_resched();
            }
        }
    }
}

}  // namespace

void files_table_cache_init()
{
    files_cachep = kmem_cache_create("files_cache", sizeof(files_table), alignof(files_table),
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

files_table* alloc_files_table()
{
    auto files = static_cast<files_table*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (files)
        init_files_table(files);
    return files;
}

// ---- allocation and installation ----

int alloc_fd_range(files_table* files, unsigned start, unsigned long end, unsigned flags)
{
    int error;
    spin_lock(&files->file_lock);
    for (;;) {
        fd_table* fdt = files->fdt;
        unsigned fd = start > files->next_fd ? start : files->next_fd;
        if (fd < fdt->max_fds)
            fd = find_next_fd(fdt, fd);
        if (fd >= end) {
            error = -EMFILE;
            break;
        }
        // The table holds the slot already but for its first growths: no call then.
        error = fd < fdt->max_fds ? 0 : expand_fd_table(files, fd);
        if (error < 0)
            break;
        if (error)
            continue;
        fdt = files->fdt;
        if (start <= files->next_fd)
            files->next_fd = fd + 1;
        set_open_fd(fd, fdt);
        set_cloexec(fd, fdt, flags & O_CLOEXEC);
        if (fdt->fd[fd]) {
            pr_warn("alloc_fd: slot %d not NULL!\n", fd);
            rcu_assign_pointer(fdt->fd[fd], static_cast<filp*>(nullptr));
        }
        error = int(fd);
        break;
    }
    spin_unlock(&files->file_lock);
    return error;
}

int get_unused_fd_flags(unsigned flags)
{
    return alloc_fd_range(current->files, 0, nofile_limit(), flags);
}

void put_unused_fd(unsigned fd)
{
    files_table* files = current->files;
    spin_lock_guard g(&files->file_lock);
    release_fd_number(files, fd);
}

void fd_install(unsigned fd, filp* file)
{
    files_table* files = current->files;
    spin_lock_guard g(&files->file_lock);
    fd_table* fdt = files->fdt;
    BUG_ON(fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], file);
}

int replace_descriptor(unsigned fd, filp* file, unsigned flags)
{
    files_table* files = current->files;
    if (!file)
        return __close_fd(files, fd);
    if (fd >= nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_fd_table(files, fd);
    if (err < 0) {
        spin_unlock(&files->file_lock);
        return err;
    }
    return dup_into_slot(files, file, fd, flags);
}

int dupfd_from(unsigned from, filp* file, unsigned flags)
{
    unsigned long limit = nofile_limit();
    if (from >= limit)
        return -EINVAL;
    int fd = alloc_fd_range(current->files, from, limit, flags);
    if (fd >= 0) {
        get_file(file);
        fd_install(unsigned(fd), file);
    }
    return fd;
}

void set_close_on_exec(unsigned fd, int on)
{
    files_table* files = current->files;
    spin_lock_guard g(&files->file_lock);
    fd_table* fdt = files->fdt;
    if (fd < fdt->max_fds)
        set_cloexec(fd, fdt, on);
}

bool get_close_on_exec(unsigned fd)
{
    files_table* files = current->files;
    rcu_read_lock();
    fd_table* fdt = rcu_dereference(files->fdt);
    bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
    rcu_read_unlock();
    return res;
}

// ---- removal ----

int __close_fd(files_table* files, unsigned fd)
{
    spin_lock(&files->file_lock);
    fd_table* fdt = files->fdt;
    filp* file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
    if (!file) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    rcu_assign_pointer(fdt->fd[fd], static_cast<filp*>(nullptr));
    release_fd_number(files, fd);
    spin_unlock(&files->file_lock);
    return filp_close(file, files);
}

void close_on_exec_fds(files_table* files)
{
    spin_lock(&files->file_lock);
    for (unsigned i = 0;; i++) {
        // The arrays may have grown while the lock was dropped for a close.
        fd_table* fdt = files->fdt;
        unsigned fd = i * WORD_BITS;
        if (fd >= fdt->max_fds)
            break;
        u32 set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            filp* file = fdt->fd[fd];
            if (!file)
                continue;
            rcu_assign_pointer(fdt->fd[fd], static_cast<filp*>(nullptr));
            release_fd_number(files, fd);
            spin_unlock(&files->file_lock);
            (void)filp_close(file, files);
            cond_resched();
            spin_lock(&files->file_lock);
            fdt = files->fdt;
        }
    }
    spin_unlock(&files->file_lock);
}

int iterate_fd(files_table* files, unsigned start, int (*fn)(const void* arg, filp* file, unsigned fd),
               const void* arg)
{
    if (!files)
        return 0;
    int res = 0;
    spin_lock_guard g(&files->file_lock);
    for (unsigned n = start; !res && n < files->fdt->max_fds; n++) {
        filp* file = files->fdt->fd[n];
        if (file)
            res = fn(arg, file, n);
    }
    return res;
}

// ---- life of the table ----

files_table* copy_fd_table(files_table* oldf, int* errorp)
{
    *errorp = -ENOMEM;
    files_table* newf = alloc_files_table();
    if (!newf)
        return nullptr;
    fd_table* new_fdt = &newf->fdtab;

    spin_lock(&oldf->file_lock);
    fd_table* old_fdt = oldf->fdt;
    unsigned open_files = count_open_files(old_fdt);

    // The parent's table may grow while the lock is dropped for the allocation: size again.
    while (open_files > new_fdt->max_fds) {
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            free_fd_table(new_fdt);
        new_fdt = alloc_fd_table(open_files - 1);
        if (!new_fdt) {
            *errorp = -ENOMEM;
            goto out_release;
        }
        if (new_fdt->max_fds < open_files) {
            free_fd_table(new_fdt);
            *errorp = -EMFILE;
            goto out_release;
        }
        spin_lock(&oldf->file_lock);
        old_fdt = oldf->fdt;
        open_files = count_open_files(old_fdt);
    }

    copy_fd_bitmaps(new_fdt, old_fdt, open_files);
    // Under the lock only a number marked open holds a file (installs and closes keep the
    // two together, and close_files looks at open numbers alone): the open numbers' slots
    // are the ones to copy, the others stay empty.
    memset(new_fdt->fd, 0, new_fdt->max_fds * sizeof(filp*));
    for (unsigned w = 0; w < open_files / WORD_BITS; w++) {
        for (u32 set = new_fdt->open_fds[w]; set; set &= set - 1) {
            unsigned i = w * WORD_BITS + unsigned(__builtin_ctz(set));
            filp* f = old_fdt->fd[i];
            if (f) {
                get_file(f);
                new_fdt->fd[i] = f;
            } else {
                // A number reserved by an open still running in the parent is free here.
                clear_open_fd(i, new_fdt);
            }
        }
    }
    spin_unlock(&oldf->file_lock);
    rcu_assign_pointer(newf->fdt, new_fdt);
    *errorp = 0;
    return newf;

out_release:
    kmem_cache_free(files_cachep, newf);
    return nullptr;
}

files_table* get_task_files(task_struct* task)
{
    task_lock(task);
    files_table* files = task->files;
    if (files)
        atomic_inc(&files->count);
    task_unlock(task);
    return files;
}

void put_files_table(files_table* files)
{
    if (!atomic_dec_and_test(&files->count))
        return;
    close_files(files);
    fd_table* fdt = rcu_dereference_protected(files->fdt);
    // Nobody else can reach the table any more: no grace period is needed.
    if (fdt != &files->fdtab)
        free_fd_table(fdt);
    kmem_cache_free(files_cachep, files);
}

void replace_task_files(files_table* files)
{
    task_struct* tsk = current;
    files_table* old = tsk->files;
    task_lock(tsk);
    tsk->files = files;
    task_unlock(tsk);
    if (old)
        put_files_table(old);
}

void exit_task_files(task_struct* tsk)
{
    files_table* files = tsk->files;
    if (!files)
        return;
    task_lock(tsk);
    tsk->files = nullptr;
    task_unlock(tsk);
    put_files_table(files);
}

// ---- lookups ----

filp* fget(unsigned fd)
{
    return fget_files(current->files, fd, FM_PATH, 1);
}

filp* fget_raw(unsigned fd)
{
    return fget_files(current->files, fd, 0, 1);
}

filp* fget_refs(unsigned fd, unsigned refs)
{
    return fget_files(current->files, fd, FM_PATH, refs);
}

filp* fget_task(task_struct* task, unsigned fd)
{
    task_lock(task);
    filp* file = fget_files(task->files, fd, 0, 1);
    task_unlock(task);
    return file;
}

// A shared table's lookup, which takes a reference. Out of line, so that the lookup in a table
// of one task saves no registers for it.
__noinline unsigned long fget_light_shared(files_table* files, unsigned fd, unsigned mask)
{
    filp* file = fget_files(files, fd, mask, 1);
    if (!file)
        return 0;
    return reinterpret_cast<unsigned long>(file) | FD_WORD_REF;
}

// Out of line: the lock is taken only for a shared file that keeps a position.
__noinline unsigned long lock_file_pos(unsigned long v, filp* file)
{
    mutex_lock(&file->f_pos_lock);
    return v | FD_WORD_POS_LOCKED;
}

unsigned long fget_light_masked(unsigned fd, unsigned mask)
{
    return light_lookup(fd, mask);
}

unsigned long __fdget(unsigned fd)
{
    return light_lookup(fd, FM_PATH);
}

unsigned long fdget_raw_light(unsigned fd)
{
    return light_lookup(fd, 0);
}

unsigned long fdget_with_pos_lock(unsigned fd)
{
    return light_lookup_pos(fd);
}

void fdput_pos_unlock(filp* file)
{
    mutex_unlock(&file->f_pos_lock);
}

// ---- system calls ----

long sys_dup3(unsigned oldfd, unsigned newfd, int flags)
{
    if (flags & ~O_CLOEXEC)
        return -EINVAL;
    if (oldfd == newfd)
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;
    files_table* files = current->files;
    spin_lock(&files->file_lock);
    int err = expand_fd_table(files, newfd);
    filp* file = lookup_fd_rcu(files, oldfd);
    if (!file || err == -EMFILE) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    if (err < 0) {
        spin_unlock(&files->file_lock);
        return err;
    }
    return dup_into_slot(files, file, newfd, unsigned(flags));
}

long sys_dup2(unsigned oldfd, unsigned newfd)
{
    if (oldfd == newfd) {
        rcu_read_lock();
        long ret = lookup_fd_rcu(current->files, oldfd) ? long(newfd) : -EBADF;
        rcu_read_unlock();
        return ret;
    }
    return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned fildes)
{
    filp* file = fget_raw(fildes);
    if (!file)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0)
        fd_install(unsigned(ret), file);
    else
        fput(file);
    return ret;
}

}  // namespace varnu
