// The memory devices' table and operations (drivers/char/mem.cpp), for the tests.
#pragma once

#include <varnu/compiler.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct file_operations;
struct filp;
struct fs_context;
struct fs_type;
struct inode;
struct iov_iter;
struct kiocb;
struct pipe;
struct pipe_buffer;
struct splice_request;
struct vm_area_struct;

constexpr unsigned MEMDEV_COUNT = 12;

// One minor of major 1: its node name and mode (0: the default), operations and the mode
// bits its opens add.
struct memdev {
    const char* name;
    umode_t mode;
    const file_operations* fops;
    u32 fmode;
};
extern const memdev memdev_table[MEMDEV_COUNT];

extern const file_operations memory_fops;
extern const file_operations null_fops;
extern const file_operations zero_fops;
extern const file_operations full_fops;
extern const file_operations port_fops;

// The "devmem" pseudo file system of minor 1 (which this system lacks).
constexpr u32 DEVMEM_MAGIC = 0x454d444d;
extern fs_type devmem_fs;
int devmem_fs_context_init(fs_context* fc);

int memdev_open(inode* inode, filp* filp);
char* memdev_node_mode(device* dev, umode_t* mode);
int memdev_init();

ssize_t null_dev_read(filp* file, char __user* buf, size_t count, s64* pos);
ssize_t null_dev_write(filp* file, const char __user* buf, size_t count, s64* pos);
ssize_t null_dev_read_iter(kiocb* iocb, iov_iter* to);
ssize_t null_dev_write_iter(kiocb* iocb, iov_iter* from);
s64 null_dev_llseek(filp* file, s64 offset, int whence);
int null_dev_pipe_actor(pipe* p, pipe_buffer* buf, splice_request* sd);
ssize_t null_dev_splice_write(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags);
ssize_t zero_dev_read_iter(kiocb* iocb, iov_iter* iter);
int zero_dev_mmap(filp* file, vm_area_struct* vma);
unsigned long zero_dev_unmapped_area(filp* file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
ssize_t full_dev_write(filp* file, const char __user* buf, size_t count, s64* pos);
int port_dev_open(inode* inode, filp* file);
ssize_t port_dev_read(filp* file, char __user* buf, size_t count, s64* ppos);
ssize_t port_dev_write(filp* file, const char __user* buf, size_t count, s64* ppos);
s64 port_dev_llseek(filp* file, s64 offset, int whence);

}  // namespace varnu
