// The read and write family of system calls and their kernel-internal entry points
// (fs/read_write.cpp), seeking, sendfile, copy and remap ranges (fs/read_write.cpp,
// fs/remap_range.cpp).
#pragma once

#include <varnu/compiler.h>
#include <uapi/varnu/fs.h>
#include <varnu/file.h>
#include <varnu/types.h>
#include <varnu/uio.h>


namespace varnu {


// Vectors of up to this many elements are imported into a stack array.
constexpr unsigned FAST_IOV_SEGS = 8;

// Directions of verify_rw_area.
enum class rw_dir : int { read = 0, write = 1 };

// A synchronous request on the caller's stack.
void init_sync_kiocb(kiocb* kiocb, filp* filp);
[[nodiscard]] int kiocb_set_call_flags(kiocb* ki, int flags);

// Cores of the system calls.
ssize_t read_fd(unsigned fd, char __user* buf, size_t count);
ssize_t write_fd(unsigned fd, const char __user* buf, size_t count);
ssize_t readv_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, int flags);
ssize_t writev_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, int flags);
ssize_t preadv_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, s64 pos,
                  int flags);
ssize_t pwritev_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, s64 pos,
                   int flags);
ssize_t read_file_checked(filp* file, char __user* buf, size_t count, s64* pos);
ssize_t write_file_checked(filp* file, const char __user* buf, size_t count, s64* pos);
ssize_t readv_file(filp* file, const iovec __user* vec, unsigned long vlen, s64* pos,
                   int flags);
ssize_t writev_file(filp* file, const iovec __user* vec, unsigned long vlen, s64* pos,
                    int flags);
[[nodiscard]] int verify_rw_area(rw_dir dir, filp* file, const s64* ppos, size_t count);
// The table's read or write, or its read_iter or write_iter through a synchronous request;
// no checks (the callers make them).
ssize_t read_file_dispatch(filp* file, char __user* buf, size_t count, s64* pos);
ssize_t write_file_dispatch(filp* file, const char __user* buf, size_t count, s64* pos);
// A vectored read or write of an iterator at *pos (null: a stream), with the per-call flags.
ssize_t iter_read_file(filp* file, iov_iter* iter, s64* pos, int flags);
ssize_t iter_write_file(filp* file, iov_iter* iter, s64* pos, int flags);
// For tables with only a plain read or write: one call per non-empty segment of the vectors
// or page segments at *pos, stopping at the first error or short transfer, so the bytes
// reported are always contiguous from the start; the first error is returned only when
// nothing moved. The iterator is read, not advanced.
ssize_t loop_rw_iter(filp* file, iov_iter* iter, s64* pos, rw_dir rw);
ssize_t vfs_iter_read(filp* file, iov_iter* iter, s64* ppos, int flags);
ssize_t vfs_iter_write(filp* file, iov_iter* iter, s64* ppos, int flags);
ssize_t kernel_read(filp* file, void* buf, size_t count, s64* pos);
ssize_t kernel_write(filp* file, const void* buf, size_t count, s64* pos);
ssize_t __kernel_write(filp* file, const void* buf, size_t count, s64* pos);
// System calls.
long sys_read(unsigned fd, char __user* buf, size_t count);
long sys_write(unsigned fd, const char __user* buf, size_t count);
long sys_pread64(unsigned fd, char __user* buf, size_t count, s64 pos);
long sys_pwrite64(unsigned fd, const char __user* buf, size_t count, s64 pos);
long sys_readv(unsigned long fd, const iovec __user* vec, unsigned long vlen);
long sys_writev(unsigned long fd, const iovec __user* vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                unsigned long pos_l, unsigned long pos_h);
long sys_pwritev(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                 unsigned long pos_l, unsigned long pos_h);
long sys_preadv2(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                 unsigned long pos_l, unsigned long pos_h, int flags);
long sys_pwritev2(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                  unsigned long pos_l, unsigned long pos_h, int flags);

// Seeking.
s64 lseek_fd(unsigned fd, s64 offset, unsigned whence);
long sys_lseek(unsigned fd, s32 offset, unsigned whence);
long sys_llseek(unsigned fd, unsigned long offset_high, unsigned long offset_low,
                s64 __user* result, unsigned whence);
s64 vfs_llseek(filp* file, s64 offset, int whence);
s64 no_llseek(filp* file, s64 offset, int whence);
s64 noop_llseek(filp* file, s64 offset, int whence);
s64 vfs_setpos(filp* file, s64 offset, s64 maxsize);
s64 generic_file_llseek_size(filp* file, s64 offset, int whence, s64 maxsize, s64 eof);
s64 generic_file_llseek(filp* file, s64 offset, int whence);
s64 fixed_size_llseek(filp* file, s64 offset, int whence, s64 size);
s64 no_seek_end_llseek(filp* file, s64 offset, int whence);
s64 no_seek_end_llseek_size(filp* file, s64 offset, int whence, s64 size);
s64 default_llseek(filp* file, s64 offset, int whence);

// sendfile, copy and remap ranges.
long sys_sendfile(int out_fd, int in_fd, s32 __user* offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, s64 __user* offset, size_t count);
long sys_copy_file_range(int fd_in, s64 __user* off_in, int fd_out, s64 __user* off_out,
                         size_t len, unsigned flags);
ssize_t sendfile_core(int out_fd, int in_fd, s64* ppos, size_t count, s64 max);
ssize_t vfs_copy_file_range(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out,
                            size_t len, unsigned flags);
ssize_t generic_copy_file_range(filp* file_in, s64* pos_in, filp* file_out, s64* pos_out,
                                size_t len, unsigned flags);
// The checks of both files and ranges before a copy or a remap; each may shorten the length
// and stores it only when it passes.
[[nodiscard]] int generic_file_rw_checks(filp* file_in, filp* file_out);
[[nodiscard]] int check_write_limits(filp* file, s64 pos, u64* count);
[[nodiscard]] int generic_copy_file_checks(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out,
                                           size_t* count, unsigned flags);
[[nodiscard]] int generic_remap_checks(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out,
                                       s64* count, unsigned remap_flags);
[[nodiscard]] int verify_remap_area(filp* file, s64 pos, s64 len);
[[nodiscard]] int generic_remap_file_range_prep(filp* file_in, s64 pos_in, filp* file_out,
                                                s64 pos_out, s64* count, unsigned remap_flags);
s64 do_clone_file_range(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out, s64 len,
                        unsigned remap_flags);
s64 vfs_clone_file_range(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out, s64 len,
                         unsigned remap_flags);
s64 vfs_dedupe_file_range_one(filp* src_file, s64 src_pos, filp* dst_file, s64 dst_pos,
                              s64 len, unsigned remap_flags);
[[nodiscard]] int vfs_dedupe_file_range(filp* file, dedupe_range_record* same);

// ioctl (fs/ioctl.cpp).
long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg);
[[nodiscard]] long vfs_ioctl(filp* filp, unsigned cmd, unsigned long arg);
[[nodiscard]] long do_vfs_ioctl_cmd(filp* filp, unsigned fd, unsigned cmd, unsigned long arg);

}  // namespace varnu
