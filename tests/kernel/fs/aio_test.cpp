// Asynchronous I/O on the running e500, through its system-call handlers and a user address
// space of the case's own: io_setup maps the ring, whose header and events the case reads
// back through the user mapping (the MMU shows it the ring's page-cache pages) and whose head
// it moves there itself; a write and a read of a root file complete inside io_submit; a poll
// on an eventfd waits, first through a timed get-events that gathers what is there, then
// until the eventfd is signalled; io_destroy with a poll still waiting returns once the
// cancelled poll has finished; and the last put of the address space kills the context left.
#include "../ktest.h"
#include "../user_space.h"

#include <asm/mmu_context.h>
#include <uapi/varnu/aio_abi.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mman.h>
#include <uapi/varnu/poll.h>
#include <varnu/aio.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu::ktest {

namespace {

constexpr const char* FILE_NAME = "/ktest-aio";
constexpr unsigned long USER = 0x30000000;  // the case's user memory, 4 pages
constexpr unsigned long PG = 4096;

template <typename T>
T* at(unsigned long off)
{
    return reinterpret_cast<T*>(USER + off);
}

template <typename T>
bool store(unsigned long off, const T& v)
{
    return user_copy_out(at<void>(off), &v, sizeof(v)) == 0;
}

template <typename T>
T load(unsigned long off)
{
    T v{};
    (void)user_copy_in(&v, at<const void>(off), sizeof(v));
    return v;
}

void remove_file(const char* name)
{
    path p = {};
    if (kern_path("/", 0, &p))
        return;
    dentry* dir = p.dentry;
    inode_lock(dir->d_inode);
    dentry* d = lookup_one_len(name + 1, dir, int(strlen(name + 1)));
    if (!IS_ERR(d)) {
        (void)vfs_unlink(dir->d_inode, d, nullptr);
        dput(d);
    }
    inode_unlock(dir->d_inode);
    path_put(&p);
}

int install(filp* f)
{
    int fd = get_unused_fd_flags(0);
    if (fd >= 0)
        fd_install(unsigned(fd), f);
    else
        fput(f);
    return fd;
}

// Submits the record at `rec` through a one-entry pointer array at `arr`.
long submit_at(unsigned long id, unsigned long rec, unsigned long arr, const aio_request& r)
{
    if (!store(rec, r) || !store(arr, u32(USER + rec)))
        return -EFAULT;
    return aio_submit(id, 1, at<aio_request __user*>(arr));
}

aio_request request(u16 op, int fd, unsigned long buf, u64 nbytes, u64 data)
{
    aio_request r{};
    r.opcode = op;
    r.fildes = u32(fd);
    r.buf = buf;
    r.nbytes = nbytes;
    r.data = data;
    return r;
}

void syscalls_submit_and_reap_through_the_mapped_ring()
{
    unsigned long total_before = aio_event_total;
    // A descriptor table of the case's own: the task running the suites has none.
    task_struct* t = get_current();
    files_table* saved_files = t->files;
    t->files = alloc_files_table();
    if (!KTEST_EXPECT(t->files != nullptr)) {
        t->files = saved_files;
        return;
    }
    user_space s;
    if (!KTEST_EXPECT(s.enter(USER, 4 * PG))) {
        s.leave();
        exit_task_files(t);
        t->files = saved_files;
        return;
    }
    int file_fd = -1, efd = -1;
    do {
        // io_setup: the identifier is the ring's user address; its header reads as laid out.
        if (!KTEST_EXPECT(store(0, 0ul) && aio_context_create(4, at<unsigned long>(0)) == 0))
            break;
        unsigned long id = load<unsigned long>(0);
        aio_ring_header h = {};
        KTEST_EXPECT(user_copy_in(&h, reinterpret_cast<const void __user*>(id), sizeof(h)) == 0);
        KTEST_EXPECT(h.magic == AIO_RING_MAGIC && h.nr == 127 && h.head == 0 && h.tail == 0 &&
                     h.header_size == 32 && h.id == 0);
        KTEST_EXPECT(store(0x10, 1ul) && aio_context_create(4, at<unsigned long>(0x10)) == -EINVAL);

        filp* f = filp_open(FILE_NAME, O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (!KTEST_EXPECT(!IS_ERR(f)))
            break;
        file_fd = install(f);
        efd = int(sys_eventfd2(0, O_NONBLOCK));
        if (!KTEST_EXPECT(file_fd >= 0 && efd >= 0))
            break;

        // A write and a read, both complete before io_submit returns.
        const char text[] = "asynchronous on the e500";
        KTEST_EXPECT(user_copy_out(at<void>(0x100), text, sizeof(text)) == 0);
        KTEST_EXPECT(submit_at(id, 0x200, 0x300, request(AIO_OP_WRITE, file_fd, USER + 0x100, sizeof(text), 1)) == 1);
        KTEST_EXPECT(submit_at(id, 0x240, 0x304, request(AIO_OP_READ, file_fd, USER + 0x400, sizeof(text), 2)) == 1);
        char back[sizeof(text)] = {};
        KTEST_EXPECT(user_copy_in(back, at<const void>(0x400), sizeof(back)) == 0 && !memcmp(back, text, sizeof(text)));
        KTEST_EXPECT(load<u32>(0x200 + 12) == 0);  // the key
        // The events in the mapping, before any reaping.
        aio_event e0 = {};
        KTEST_EXPECT(user_copy_in(&e0, reinterpret_cast<const void __user*>(id + 32), sizeof(e0)) == 0);
        KTEST_EXPECT(e0.data == 1 && e0.obj == USER + 0x200 && e0.res == long(sizeof(text)));

        // User space consumes the first event itself: a store to head through the mapping.
        u32 one = 1;
        KTEST_EXPECT(user_copy_out(reinterpret_cast<void __user*>(id + 8), &one, sizeof(one)) == 0);

        // A poll that waits: a timed wait for three gathers the one event left.
        KTEST_EXPECT(submit_at(id, 0x280, 0x308, request(AIO_OP_POLL, efd, POLLIN, 0, 3)) == 1);
        KTEST_EXPECT(store(0x800, timespec64_record{0, 20000000}));
        long got = aio_pgetevents(id, 3, 8, at<aio_event>(0x900), at<void>(0x800), nullptr);
        KTEST_EXPECT(got == 1);
        KTEST_EXPECT(load<u64>(0x900) == 2);

        eventfd_ctx* ev = eventfd_ctx_fdget(efd);
        if (KTEST_EXPECT(!IS_ERR(ev))) {
            eventfd_signal(ev, 1);
            eventfd_ctx_put(ev);
        }
        got = aio_getevents(id, 1, 8, at<aio_event>(0x900), nullptr);
        KTEST_EXPECT(got == 1);
        KTEST_EXPECT(load<u64>(0x900) == 3 && load<s64>(0x900 + 16) == POLLIN);
        KTEST_EXPECT(user_copy_in(&h, reinterpret_cast<const void __user*>(id), sizeof(h)) == 0 &&
                     h.head == 3 && h.tail == 3);

        // io_destroy with a poll waiting: it returns once the cancelled poll has finished.
        KTEST_EXPECT(submit_at(id, 0x2c0, 0x30c, request(AIO_OP_POLL, efd, POLLIN, 0, 4)) == 1);
        KTEST_EXPECT(aio_context_destroy(id) == 0);
        KTEST_EXPECT(aio_context_destroy(id) == -EINVAL);
        KTEST_EXPECT(aio_event_total == total_before);

        // A context left for the address space's last put.
        KTEST_EXPECT(store(0x20, 0ul) && aio_context_create(16, at<unsigned long>(0x20)) == 0);
        unsigned long left = load<unsigned long>(0x20);
        KTEST_EXPECT(submit_at(left, 0x2c0, 0x30c, request(AIO_OP_POLL, efd, POLLIN, 0, 5)) == 1);
        KTEST_EXPECT(aio_event_total == total_before + 16);
    } while (false);

    exit_task_files(t);
    t->files = saved_files;
    s.leave();
    KTEST_EXPECT(aio_event_total == total_before);
    remove_file(FILE_NAME);
}

}  // namespace

extern const test_case aio_cases[] = {
    {"aio_syscalls_submit_and_reap_through_the_mapped_ring", syscalls_submit_and_reap_through_the_mapped_ring},
};
extern const unsigned aio_case_count = sizeof(aio_cases) / sizeof(aio_cases[0]);

}  // namespace varnu::ktest
