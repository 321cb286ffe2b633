// The memory devices of character major 1: null, port, zero, full, random, urandom and kmsg.
// One open routine hands each minor its own operations; the nodes are made in class "mem".
//
// What this system does not have stays out of the table rather than half-working: no
// physical-memory device (minor 1). Its "devmem" pseudo file system, whose one inode would
// give every open of minor 1 a shared mapping, is defined but never mounted.
#include <asm/io.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/splice.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/devnum.h>
#include <varnu/mm.h>
#include <varnu/shmem_fs.h>
#include <varnu/mm_region.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/syslog.h>
#include <varnu/uaccess.h>
#include <varnu/tty.h>
#include <varnu/iov_iter.h>
#include <varnu/libfs.h>
#include <varnu/super.h>

#include "mem.h"

namespace varnu {

namespace {

constexpr unsigned MEM_MAJOR = 1;
constexpr unsigned long PORT_LIMIT = 65536;
constexpr size_t ZERO_CHUNK = 4096;

}  // namespace

ssize_t null_dev_read(filp* file, char __user* buf, size_t count, s64* pos) { return 0; }

ssize_t null_dev_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    return ssize_t(count);
}

ssize_t null_dev_read_iter(kiocb* iocb, iov_iter* to) { return 0; }

ssize_t null_dev_write_iter(kiocb* iocb, iov_iter* from)
{
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return ssize_t(count);
}

// Takes each buffer whole without looking at it.
int null_dev_pipe_actor(pipe*, pipe_buffer*, splice_request* sd) { return int(sd->len); }

ssize_t null_dev_splice_write(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags)
{
    return splice_from_pipe_locked(p, out, ppos, len, flags, null_dev_pipe_actor);
}

s64 null_dev_llseek(filp* file, s64 offset, int whence)
{
    file->f_pos = 0;
    return 0;
}

ssize_t zero_dev_read_iter(kiocb* iocb, iov_iter* iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter) < ZERO_CHUNK ? iov_iter_count(iter) : ZERO_CHUNK;
        size_t n = iov_iter_zero(chunk, iter);
        if (!n)
            return written ? ssize_t(written) : -EFAULT;
        written += n;
        if (signal_pending(current))
            return ssize_t(written);
        cond_resched();
    }
    return ssize_t(written);
}

int zero_dev_mmap(filp* file, vm_area_struct* vma)
{
    // Shared: an object of shared memory of its own, which fork hands on like any shared
    // mapping. Private: plain anonymous memory.
    if (vma->vm_flags & VM_SHARED)
        return shmem_zero_setup(vma);
    vma->vm_ops = nullptr;
    return 0;
}

unsigned long zero_dev_unmapped_area(filp* file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

ssize_t full_dev_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    return -ENOSPC;
}

int port_dev_open(inode* inode, filp* file)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    // Without a port window the accesses would land in low memory.
    if (!isa_io_base)
        return -ENODEV;
    return 0;
}

ssize_t port_dev_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    unsigned long i = static_cast<unsigned long>(*ppos);
    char __user* tmp = buf;
    if (!user_range_ok(buf, count))
        return -EFAULT;
    while (count > 0 && i < PORT_LIMIT) {
        char c = char(ioread8(ioport_map(i, 1)));
        if (user_copy_out(tmp, &c, 1))
            return -EFAULT;
        i++;
        count--;
        tmp++;
    }
    *ppos = s64(i);
    return tmp - buf;
}

ssize_t port_dev_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    unsigned long i = static_cast<unsigned long>(*ppos);
    const char __user* tmp = buf;
    if (!user_range_ok(buf, count))
        return -EFAULT;
    while (count > 0 && i < PORT_LIMIT) {
        char c;
        if (user_copy_in(&c, tmp, 1)) {
            if (tmp > buf)
                break;
            return -EFAULT;
        }
        iowrite8(u8(c), ioport_map(i, 1));
        i++;
        count--;
        tmp++;
    }
    *ppos = s64(i);
    return tmp - buf;
}

s64 port_dev_llseek(filp* file, s64 offset, int whence)
{
    inode* in = file->f_inode;
    inode_lock(in);
    s64 ret;
    switch (whence) {
    case 1:
        offset += file->f_pos;
        [[fallthrough]];
    case 0:
        // The last 4095 values would read as error numbers.
        if (u64(offset) >= u64(-4095)) {
            ret = -EOVERFLOW;
            break;
        }
        file->f_pos = offset;
        // A position that looks negative is still a success: only the last 4095 values
        // read as errors on the way back to the user.
        ret = file->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(in);
    return ret;
}

const file_operations null_fops = {
    .llseek = null_dev_llseek,
    .read = null_dev_read,
    .write = null_dev_write,
    .read_iter = null_dev_read_iter,
    .write_iter = null_dev_write_iter,
    .splice_write = null_dev_splice_write,
};

const file_operations port_fops = {
    .llseek = port_dev_llseek,
    .read = port_dev_read,
    .write = port_dev_write,
    .open = port_dev_open,
};

const file_operations zero_fops = {
    .llseek = null_dev_llseek,
    .write = null_dev_write,
    .read_iter = zero_dev_read_iter,
    .write_iter = null_dev_write_iter,
    .mmap = zero_dev_mmap,
    .get_unmapped_area = zero_dev_unmapped_area,
};

const file_operations full_fops = {
    .llseek = null_dev_llseek,
    .write = full_dev_write,
    .read_iter = zero_dev_read_iter,
};

const memdev memdev_table[MEMDEV_COUNT] = {
    {},
    {},
    {},
    {"null", 0666, &null_fops, 0},
    {"port", 0, &port_fops, 0},
    {"zero", 0666, &zero_fops, 0},
    {},
    {"full", 0666, &full_fops, 0},
    {"random", 0666, &random_fops, 0},
    {"urandom", 0666, &urandom_fops, 0},
    {},
    {"kmsg", 0644, &kmsg_file_ops, 0},
};

int memdev_open(inode* inode, filp* filp)
{
    unsigned minor = iminor(inode);
    if (minor >= MEMDEV_COUNT || !memdev_table[minor].fops)
        return -ENXIO;
    const memdev& dev = memdev_table[minor];
    filp->f_op = dev.fops;
    filp->f_mode |= dev.fmode;
    if (dev.fops->open)
        return dev.fops->open(inode, filp);
    return 0;
}

const file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memdev_open,
};

char* memdev_node_mode(device* dev, umode_t* mode)
{
    unsigned minor = MINOR(dev->devt);
    if (mode && minor < MEMDEV_COUNT && memdev_table[minor].mode)
        *mode = memdev_table[minor].mode;
    return nullptr;
}

namespace {

device_class* mem_class;

}  // namespace

int devmem_fs_context_init(fs_context* fc)
{
    return init_pseudo(fc, DEVMEM_MAGIC) ? 0 : -ENOMEM;
}

fs_type devmem_fs = {
    .name = "devmem",
    .init_fs_context = devmem_fs_context_init,
    .kill_sb = kill_anon_super,
};

int memdev_init()
{
    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);
    mem_class = class_create(nullptr, "mem");
    if (IS_ERR(mem_class))
        return int(PTR_ERR(mem_class));
    mem_class->devnode = memdev_node_mode;
    for (unsigned minor = 1; minor < MEMDEV_COUNT; minor++) {
        if (!memdev_table[minor].name)
            continue;
        (void)device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s",
                            memdev_table[minor].name);
    }
    return tty_init();
}
fs_initcall(memdev_init);

}  // namespace varnu
