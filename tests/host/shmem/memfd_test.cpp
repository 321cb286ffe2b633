// memfd_create and file seals through the system calls: the flag and name rules, which seal
// refuses what, sealing only by writers of sealable files, and F_SEAL_WRITE waiting for
// writable mappings and pinned pages to be gone.
#include "shmem_fixture.h"

#include <host_uaccess.h>
#include <host_waits.h>
#include <varnu/fd_table.h>
#include <varnu/memfd.h>

namespace varnu::shmem_test {
namespace {

// Drives memfd_create and the two seal commands of fcntl on the tmpfs set-up inherited from
// shmem_fixture. The helpers hand back raw results, a descriptor, a count or a negative error, so
// that a case can compare refusals directly. Seals belong to the file, while the right to add them
// depends on the descriptor, which is why some cases open the same file twice. The pinned-page
// test puts pin_sleep in place of the host's sleep and talks to it through namespace variables,
// which are set again for each row.
struct memfd_fixture : shmem_fixture {
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early with pin_sleep still installed. Clearing the
        // hook here, before the base tear-down, keeps later sleeps from running it with stale
        // state.
        host_schedule_timeout = nullptr;
        shmem_fixture::TearDown();
    }

    // Hides shmem_fixture::create, which makes a named file in the mounted root. open_file is a
    // base method, so it still calls the base version.
    static long create(const char* name, unsigned flags) { return sys_memfd_create(name, flags); }
    int sealable()
    {
        long fd = create("seal", MFD_ALLOW_SEALING);
        EXPECT_GE(fd, 0);
        return int(fd);
    }
    static long add(int fd, unsigned long seals) { return sys_fcntl(unsigned(fd), F_ADD_SEALS, seals); }
    static long get(int fd) { return sys_fcntl(unsigned(fd), F_GET_SEALS, 0); }
    static std::string name_of(int fd)
    {
        // file_of has already dropped its own reference, so the name stays valid because fd is
        // open. The returned string is a copy.
        const hashed_name& n = file_of(fd)->f_path.dentry->d_name;
        return std::string(n.name, n.len);
    }
    // A second descriptor of the same file, opened with `flags`.
    static int reopen(int fd, int flags)
    {
        // Opening the path anew gives a separate file object with its own access mode on the same
        // inode, so both descriptors see the same seals.
        filp* f = dentry_open(&file_of(fd)->f_path, flags, current_cred());
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        int nfd = get_unused_fd_flags(0);
        EXPECT_GE(nfd, 0);
        fd_install(unsigned(nfd), f);
        return nfd;
    }
};

struct flags_case {
    const char* what;
    unsigned flags;
    long result;  // 0: a descriptor
};

// The two MFD_HUGETLB rows fix the order of checks: a page-size code is valid beside that flag and
// fails with -ENOSYS, while an unknown bit is refused as -EINVAL even with it.
const flags_case flags_cases[] = {
    {"no flags", 0, 0},
    {"all plain flags", MFD_CLOEXEC | MFD_ALLOW_SEALING, 0},
    {"an unknown bit", 0x8, -EINVAL},
    {"a page-size code without huge pages", 20u << MFD_PAGE_SIZE_SHIFT, -EINVAL},
    {"huge pages with a page-size code", MFD_HUGETLB | (20u << MFD_PAGE_SIZE_SHIFT), -ENOSYS},
    {"huge pages with an unknown bit", MFD_HUGETLB | 0x8, -EINVAL},
};

TEST_F(memfd_fixture, FlagsAreCheckedAndAFailureLeavesNoDescriptor)
{
    long lowest = create("probe", 0);
    ASSERT_GE(lowest, 0);
    EXPECT_EQ(sys_close(unsigned(lowest)), 0);
    for (const flags_case& c : flags_cases) {
        long fd = create("f", c.flags);
        if (c.result) {
            EXPECT_EQ(fd, c.result) << c.what;
            // The descriptor reserved for it went back: the next one is the lowest free.
            long next = create("g", 0);
            // Had the failed call kept its reserved number, this descriptor would be one higher
            // than the probe's.
            EXPECT_EQ(next, lowest) << c.what;
            EXPECT_EQ(sys_close(unsigned(next)), 0);
        } else {
            ASSERT_GE(fd, 0) << c.what;
            EXPECT_EQ(get_close_on_exec(unsigned(fd)), bool(c.flags & MFD_CLOEXEC)) << c.what;
            EXPECT_EQ(sys_close(unsigned(fd)), 0);
        }
    }
}

TEST_F(memfd_fixture, TheNameIsALabelOfAtMost249BytesAfterThePrefix)
{
    // The prefix "memfd:" takes 6 bytes, so 249 bytes of name make a dentry name of 255. One byte
    // more must be refused.
    std::string longest(249, 'n');
    long fd = create(longest.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(name_of(int(fd)), "memfd:" + longest);
    long again = create(longest.c_str(), 0);
    EXPECT_GE(again, 0) << "names need not be unique";
    std::string too_long(250, 'n');
    EXPECT_EQ(create(too_long.c_str(), 0), -EINVAL);
    char faulting[8] = "name";
    // Makes reads of this buffer as user memory fail. Both variables are cleared again right after
    // the call, so that later copies are not affected.
    host::user_unreadable = faulting;
    host::user_unreadable_len = sizeof(faulting);
    EXPECT_EQ(create(faulting, 0), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;

    filp* f = file_of(int(fd));
    EXPECT_EQ(f->f_mode & (FM_LSEEK | FM_PREAD | FM_PWRITE), FM_LSEEK | FM_PREAD | FM_PWRITE);
    EXPECT_TRUE(f->f_flags & OF_LARGEFILE);
    EXPECT_EQ(f->f_inode->i_size, 0);
    EXPECT_EQ(pwrite(int(fd), "data", PG), 4);
    EXPECT_EQ(pread(int(fd), 4, PG), "data");
}

TEST_F(memfd_fixture, WhoMaySealWhat)
{
    long plain = create("plain", 0);
    ASSERT_GE(plain, 0);
    // A file made without MFD_ALLOW_SEALING starts with F_SEAL_SEAL set, and that seal is what
    // turns the addition below into -EPERM.
    EXPECT_EQ(get(int(plain)), long(F_SEAL_SEAL)) << "not made sealable";
    EXPECT_EQ(add(int(plain), F_SEAL_GROW), -EPERM);

    int fd = sealable();
    EXPECT_EQ(get(fd), 0);
    EXPECT_EQ(add(fd, 0x20), -EINVAL);
    // Only a long wider than the 32-bit seal word can carry bits beyond it.
    if constexpr (sizeof(unsigned long) > 4)
        EXPECT_EQ(add(fd, static_cast<unsigned long>(0x1'0000'0002ull)), -EINVAL) << "bits beyond the 32-bit word";
    int ro = reopen(fd, O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(add(ro, F_SEAL_GROW), -EPERM) << "a reader may not seal";
    EXPECT_EQ(get(ro), 0) << "but may read the seals";
    EXPECT_EQ(get(fd), 0) << "failed additions set nothing";

    EXPECT_EQ(add(fd, F_SEAL_SHRINK), 0);
    // F_SEAL_SEAL may arrive together with other seals: it blocks later calls, not the rest of its
    // own.
    EXPECT_EQ(add(fd, F_SEAL_GROW | F_SEAL_SEAL), 0);
    EXPECT_EQ(get(fd), long(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
    EXPECT_EQ(add(fd, F_SEAL_WRITE), -EPERM) << "sealed against further seals";

    // A file of the same file system that is not a memfd starts sealed; a directory is no
    // tmpfs file at all.
    int other = open_file("regular");
    EXPECT_EQ(get(other), long(F_SEAL_SEAL));
    EXPECT_EQ(add(other, F_SEAL_GROW), -EPERM);
    path root_path = {mnt, root};
    filp* d = dentry_open(&root_path, O_RDONLY | O_DIRECTORY, current_cred());
    ASSERT_FALSE(IS_ERR(d));
    // The directory is not in the descriptor table, so the command function is called on the file
    // object itself, and fput rather than a close ends its use.
    EXPECT_EQ(memfd_fcntl(d, F_GET_SEALS, 0), -EINVAL);
    EXPECT_EQ(memfd_fcntl(d, 1032, 0), -EINVAL) << "only the two seal commands";
    fput(d);
}

TEST_F(memfd_fixture, SizeSealsRefuseOnlyTheirDirection)
{
    int fd = sealable();
    ASSERT_EQ(pwrite(fd, std::string(3 * PG, 'a'), 0), 3 * PG);
    ASSERT_EQ(add(fd, F_SEAL_GROW), 0);
    EXPECT_EQ(sys_ftruncate64(unsigned(fd), 2 * PG), 0) << "shrinking is allowed";
    EXPECT_EQ(pwrite(fd, "zz", 2 * PG - 2), 2) << "a write ending at the size";
    EXPECT_EQ(pwrite(fd, "z", 2 * PG), -EPERM) << "one byte beyond";
    // The size is 8192 and the write covers bytes 8191 and 8192. Byte 8191 is stored and the call
    // returns 1, whereas the write before it began at the size, had nothing to store and failed.
    EXPECT_EQ(pwrite(fd, "yy", 2 * PG - 1), 1) << "only the part within the size is stored";
    EXPECT_EQ(pread(fd, 2, 2 * PG - 2), "zy");
    EXPECT_EQ(sys_ftruncate64(unsigned(fd), 2 * PG + 1), -EPERM);
    // The range ends at 8191 + 2 = 8193, one byte past the size, so it would grow the file.
    EXPECT_EQ(sys_fallocate(fd, 0, 2 * PG - 1, 2), -EPERM);
    EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 2 * PG), 0) << "within the size";
    EXPECT_EQ(size_of(fd), 2 * PG);

    int fd2 = sealable();
    ASSERT_EQ(pwrite(fd2, "abc", 0), 3);
    ASSERT_EQ(add(fd2, F_SEAL_SHRINK), 0);
    EXPECT_EQ(sys_ftruncate64(unsigned(fd2), 2), -EPERM);
    EXPECT_EQ(sys_ftruncate64(unsigned(fd2), PG), 0) << "growing is allowed";
    EXPECT_EQ(pread(fd2, 3, 0), "abc");
}

TEST_F(memfd_fixture, TheWriteSealWaitsForWritableMappingsAndRefusesWrites)
{
    int fd = sealable();
    ASSERT_EQ(pwrite(fd, std::string(2 * PG, 'w'), 0), 2 * PG);
    address_space* mapping = file_of(fd)->f_mapping;
    // The counter is positive while shared writable mappings exist and negative while they are
    // denied. Raising it by hand stands for a mapping without building one.
    atomic_inc(&mapping->i_mmap_writable);  // a shared writable mapping, as mmap counts it
    EXPECT_EQ(add(fd, F_SEAL_WRITE), -EBUSY);
    EXPECT_EQ(atomic_read(&mapping->i_mmap_writable), 1) << "left as it was";
    EXPECT_EQ(get(fd), 0);
    atomic_dec(&mapping->i_mmap_writable);  // unmapped

    ASSERT_EQ(add(fd, F_SEAL_WRITE), 0);
    EXPECT_LT(atomic_read(&mapping->i_mmap_writable), 0) << "new shared writable mappings are refused";
    EXPECT_EQ(pwrite(fd, "x", 0), -EPERM);
    EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, PG), -EPERM);
    EXPECT_EQ(sys_ftruncate64(unsigned(fd), 0), 0) << "the size is not sealed";
}

TEST_F(memfd_fixture, TheFutureWriteSealKeepsSharedMappingsReadOnlyForever)
{
    int fd = sealable();
    ASSERT_EQ(pwrite(fd, "data", 0), 4);
    ASSERT_EQ(add(fd, F_SEAL_FUTURE_WRITE), 0);
    EXPECT_EQ(pwrite(fd, "x", 0), -EPERM);
    EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4), -EPERM);
    filp* f = file_of(fd);
    vm_area_struct vma{};
    vma.vm_file = f;
    vma.vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
    EXPECT_EQ(f->f_op->mmap(f, &vma), -EPERM);
    // Same shared mapping without VM_WRITE: it is accepted but loses VM_MAYWRITE, so a later
    // protection change cannot add write access.
    vma.vm_flags = VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
    EXPECT_EQ(f->f_op->mmap(f, &vma), 0);
    EXPECT_FALSE(vma.vm_flags & VM_MAYWRITE) << "can never be made writable";
    // Without VM_SHARED, stores go to private copies and leave the file's pages alone, so the seal
    // has no say.
    vma.vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    EXPECT_EQ(f->f_op->mmap(f, &vma), 0) << "a private copy may be written";
    EXPECT_TRUE(vma.vm_flags & VM_MAYWRITE);
}

// A page referenced by someone besides the cache (and its mappings) may still be written
// through that reference: the seal waits a bounded number of short sleeps for it to go.
struct pin_case {
    const char* what;
    int release_after;  // sleeps before the extra reference goes; -1: never
    bool fatal_signal;  // the sleeps are cut short
    long result;
    int sleeps;
};

const pin_case pin_cases[] = {
    {"no pin", 0, false, 0, 0},
    {"gone after two sleeps", 2, false, 0, 2},
    {"never gone", -1, false, -EBUSY, 4},
    {"a fatal signal ends the wait", -1, true, -EBUSY, 1},
};

// The sleep hook is a plain function taking a timeout, so the row's settings and results pass
// through these variables.
page* pinned;
int sleeps;
int release_after;
bool cut_short;
long sleep_limits[8];

// Stands in for a timed sleep without waiting. Returning 0 means the whole time passed; returning
// the timeout means the sleep was cut short.
long pin_sleep(long timeout)
{
    sleep_limits[sleeps++ & 7] = timeout;
    current->state = TASK_RUNNING;
    // sleeps already counts the current sleep, so release_after = 2 drops the reference during the
    // second one, and the check after it finds the page free.
    if (release_after == sleeps && pinned) {
        put_page(pinned);
        pinned = nullptr;
    }
    return cut_short ? timeout : 0;
}

TEST_F(memfd_fixture, TheWriteSealWaitsBrieflyForPinnedPages)
{
    for (const pin_case& c : pin_cases) {
        int fd = sealable();
        ASSERT_EQ(pwrite(fd, std::string(3 * PG, 'p'), 0), 3 * PG);
        address_space* mapping = file_of(fd)->f_mapping;
        // The lookup's reference on the middle page is the pin. It is kept on purpose and dropped
        // by pin_sleep or at the end of the row.
        pinned = c.release_after == 0 ? nullptr : find_get_page(mapping, 1);
        sleeps = 0;
        release_after = c.release_after;
        cut_short = c.fatal_signal;
        host_schedule_timeout = pin_sleep;
        EXPECT_EQ(add(fd, F_SEAL_WRITE), c.result) << c.what;
        EXPECT_EQ(sleeps, c.sleeps) << c.what;
        // The expected timeouts double before the division rounds down: 500/200 = 2, 1000/200 = 5,
        // then 10 and 20.
        if (!c.fatal_signal)
            for (int i = 0; i < sleeps; i++)
                EXPECT_EQ(sleep_limits[i], (250l << (i + 1)) / 200) << c.what << " sleep " << i;
        EXPECT_FALSE(xa_marked(&mapping->i_pages, PAGECACHE_TAG_TOWRITE)) << c.what << ": no mark stays";
        if (c.result) {
            EXPECT_EQ(get(fd), 0) << c.what;
            // Writable mappings are denied while the seal waits, so giving up has to bring the
            // counter back to 0.
            EXPECT_EQ(atomic_read(&mapping->i_mmap_writable), 0) << c.what << ": writable mappings allowed again";
        } else {
            EXPECT_EQ(get(fd), long(F_SEAL_WRITE)) << c.what;
        }
        host_schedule_timeout = nullptr;
        // Rows whose pin is not released still hold it here. Left in place, it would keep the page
        // alive past the unmount and fail the page count in the tear-down.
        if (pinned) {
            put_page(pinned);
            pinned = nullptr;
        }
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
    }
}

}  // namespace
}  // namespace varnu::shmem_test
