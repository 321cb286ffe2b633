// Read and write system calls.
//
// PLACEHOLDER until the read and write system calls are built: only the import of user vector
// arrays, which the I/O vector iterator needs today.
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>

namespace varnu {

ssize_t copy_check_user_iovec(int type, const iovec __user* uvector, unsigned long nr_segs,
                              unsigned long fast_segs, iovec* fast, iovec** result)
{
    // The caller frees *result when it is not its own array, so it must be set on every path.
    *result = fast;
    if (nr_segs == 0)
        return 0;
    if (nr_segs > IOV_MAX_SEGS)
        return -EINVAL;
    iovec* iov = fast;
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec*>(kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return -ENOMEM;
        *result = iov;
    }
    if (_copy_from_user(iov, uvector, nr_segs * sizeof(iovec)))
        return -EFAULT;

    ssize_t total = 0;
    for (unsigned long s = 0; s < nr_segs; s++) {
        size_t len = iov[s].iov_len;
        // Lengths are signed sizes in the user's records.
        if (ssize_t(len) < 0)
            return -EINVAL;
        // The range is checked whole, before any cut, so a bad address is never hidden.
        if (type >= 0 && unlikely(!user_range_ok(iov[s].iov_base, len)))
            return -EFAULT;
        // Cut rather than refuse: the I/O then moves the most one call can report.
        if (len > IO_MAX_BYTES - size_t(total)) {
            len = IO_MAX_BYTES - size_t(total);
            iov[s].iov_len = len;
        }
        total += ssize_t(len);
    }
    return total;
}

}  // namespace varnu
