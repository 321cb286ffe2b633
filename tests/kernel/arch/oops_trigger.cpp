// debugfs "provoke_oops": a write makes the writing task's system call touch an address that
// nothing maps, in kernel mode and without a fixup, so that the system cases can watch an
// oops end one task (kernel.panic_on_oops 0) or the machine (1).
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

ssize_t provoke_oops_write(filp*, const char __user*, size_t count, s64*)
{
    pr_info("provoke_oops: touching an unmapped address from a system call\n");
    volatile unsigned long* nowhere = reinterpret_cast<volatile unsigned long*>(0x10);
    (void)*nowhere;
    return ssize_t(count);
}

const file_operations provoke_oops_fops = {
    .write = provoke_oops_write,
};

int provoke_oops_init()
{
    (void)debugfs_create_file_unsafe("provoke_oops", 0200, nullptr, nullptr, &provoke_oops_fops);
    return 0;
}

}  // namespace

late_initcall(provoke_oops_init);

}  // namespace varnu
