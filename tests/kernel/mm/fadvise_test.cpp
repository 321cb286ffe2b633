// Access advice through the real table slots on the e500: fadvise64 (233) with its 32-bit
// length zero-extended, fadvise64_64 (254) with the advice before the two 64-bit pairs, and
// readahead (191); each word sits in the register the 32-bit convention gives it, so a slot
// that read a pair in the wrong order or sign-extended the length would answer differently.
#include "../ktest.h"
#include "../kfile.h"

#include <asm/syscall.h>
#include <uapi/varnu/fadvise.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/namei.h>
#include <varnu/pipe.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu::ktest {

namespace {

constexpr const char* PROBE = "fadvise-probe";

struct limit_guard {
    unsigned long saved = get_addr_limit();
    explicit limit_guard(unsigned long l) { set_addr_limit(l); }
    ~limit_guard() { set_addr_limit(saved); }
};

int install(const char* name, int flags)
{
    filp* f = filp_open(name, flags, 0600);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install(unsigned(fd), f);
    return fd;
}

long call(unsigned nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
    return syscall_table.entry[nr](a0, a1, a2, a3, a4, a5);
}

// fadvise64: descriptor, padding, offset high, offset low, 32-bit length, advice.
long fadvise64(int fd, s64 off, u32 len, int advice)
{
    return call(233, fd, 0x5a5a, long(u64(off) >> 32), long(u32(off)), long(len), advice);
}
// fadvise64_64: descriptor, advice, offset high, offset low, length high, length low.
long fadvise64_64(int fd, int advice, s64 off, s64 len)
{
    return call(254, fd, advice, long(u64(off) >> 32), long(u32(off)), long(u64(len) >> 32), long(u32(len)));
}
// readahead: descriptor, padding, offset high, offset low, 32-bit count.
long readahead(int fd, s64 off, u32 count) { return call(191, fd, 0x5a5a, long(u64(off) >> 32), long(u32(off)), long(count), 0); }

void advice_and_readahead_through_the_table()
{
    files_scope files;
    if (!KTEST_EXPECT(files.ok))
        return;
    int rw = install("/fadvise-probe", O_RDWR | O_CREAT);
    int wo = install("/fadvise-probe", O_WRONLY);
    int dir = install("/", O_RDONLY | O_DIRECTORY);
    int pipefd[2] = {-1, -1};
    {
        limit_guard kernel_buffers(KERNEL_ADDR_LIMIT);
        KTEST_EXPECT(sys_pipe2(pipefd, O_CLOEXEC) == 0);
    }
    if (KTEST_EXPECT(rw >= 0 && wo >= 0 && dir >= 0 && pipefd[0] >= 0)) {
        // The length is a 32-bit count, zero-extended: all ones is a long length, not -1.
        KTEST_EXPECT(fadvise64(rw, 0, 0xffffffffu, POSIX_FADV_WILLNEED) == 0);
        KTEST_EXPECT(fadvise64(rw, 4096, 100, POSIX_FADV_DONTNEED) == 0);
        KTEST_EXPECT(fadvise64(rw, 0, 0, 6) == -EINVAL);
        KTEST_EXPECT(fadvise64(pipefd[0], 0, 0, POSIX_FADV_NORMAL) == -ESPIPE);
        KTEST_EXPECT(fadvise64(1000, 0, 0, POSIX_FADV_NORMAL) == -EBADF);

        // fadvise64_64: the length's high word comes first (its sign bit alone makes the
        // length negative, refused; read the other way round it would be accepted), and the
        // advice is the second word.
        KTEST_EXPECT(fadvise64_64(rw, POSIX_FADV_NORMAL, 0, s64(0x8000000000000000ull)) == -EINVAL);
        KTEST_EXPECT(fadvise64_64(rw, POSIX_FADV_NORMAL, 0, 0x100000000ll) == 0);
        KTEST_EXPECT(fadvise64_64(rw, POSIX_FADV_SEQUENTIAL, 0x100000000ll, 0) == 0);
        KTEST_EXPECT(fadvise64_64(rw, 6, 0, 0) == -EINVAL);
        KTEST_EXPECT(fadvise64_64(pipefd[1], POSIX_FADV_NORMAL, 0, 0) == -ESPIPE);

        KTEST_EXPECT(readahead(rw, 0, 0x10000) == 0);
        KTEST_EXPECT(readahead(wo, 0, 4096) == -EBADF);
        KTEST_EXPECT(readahead(dir, 0, 4096) == -EINVAL);
        KTEST_EXPECT(readahead(pipefd[0], 0, 4096) == -EINVAL);
        KTEST_EXPECT(readahead(1000, 0, 4096) == -EBADF);
    }
    const int fds[] = {rw, wo, dir, pipefd[0], pipefd[1]};
    for (int fd : fds)
        if (fd >= 0)
            (void)sys_close(unsigned(fd));
    flush_delayed_fput();
    KTEST_EXPECT(remove_top(PROBE, false) == 0);
}

}  // namespace

extern const test_case fadvise_cases[] = {
    {"advice and readahead through the table", advice_and_readahead_through_the_table},
};
extern const unsigned fadvise_case_count = sizeof(fadvise_cases) / sizeof(fadvise_cases[0]);

}  // namespace varnu::ktest
