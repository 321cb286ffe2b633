// The light descriptor lookup: its exported forms in fs/file.cpp, and the read and write
// calls of fs/read_write.cpp, which expand it in place of a call on every read and write.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>

namespace varnu {

// The rare steps, out of line so that the common lookup saves no registers for them: a shared
// table's lookup, which takes a reference, and the position lock of a shared file.
unsigned long fget_light_shared(files_table* files, unsigned fd, unsigned mask);
unsigned long lock_file_pos(unsigned long v, filp* file);

// The file at fd of a table, read under RCU or file_lock; none when out of range.
inline filp* lookup_fd_rcu(files_table* files, unsigned fd)
{
    fd_table* fdt = rcu_dereference(files->fdt);
    if (fd >= fdt->max_fds)
        return nullptr;
    return rcu_dereference(fdt->fd[fd]);
}

// The file at fd as a light-lookup word (fd_ref_from_word), none when it has a mode bit of
// mask.
__always_inline unsigned long light_lookup(unsigned fd, unsigned mask)
{
    files_table* files = current->files;
    if (!files)
        return 0;
    // A table no other task uses cannot lose the file under us: no reference is needed.
    if (atomic_read(&files->count) == 1) {
        filp* file = lookup_fd_rcu(files, fd);
        if (!file || (file->f_mode & mask))
            return 0;
        return reinterpret_cast<unsigned long>(file);
    }
    return fget_light_shared(files, fd, mask);
}

// fdget_with_pos_lock.
__always_inline unsigned long light_lookup_pos(unsigned fd)
{
    unsigned long v = light_lookup(fd, FM_PATH);
    auto file = reinterpret_cast<filp*>(v & ~3ul);
    if (file && (file->f_mode & FM_ATOMIC_POS) && atomic_read(&file->f_count) > 1)
        return lock_file_pos(v, file);
    return v;
}

}  // namespace varnu
