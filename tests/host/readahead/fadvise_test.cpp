// Access advice on an open file: the window and random mode it tunes, the range it reads in,
// the whole clean pages it drops (never a partial or dirty one), the refusals that change
// nothing, memory-backed files that accept advice without acting, and a file system's own
// fadvise taking over.
#include "readahead_fixture.h"

#include <algorithm>

#include <varnu/spinlock.h>

namespace varnu::ratest {
namespace {

// Puts an open file on top of the base fixture's inode and page cache, gives it advice, and checks
// the result in three places: the file's readahead state and mode bits, the pages the recording
// readpage was asked for, and the indices still cached. The base set-up has to run first, because
// the file's window is initialised from the mapping and the 32-page device limit made there. The
// refusal and memory-backed cases also change the shared inode, mapping pointer or device and put
// them back before they end.
class Fadvise : public ReadaheadTest {
protected:
    filp file{};
    file_operations fops{};

    void SetUp() override
    {
        ReadaheadTest::SetUp();
        spin_lock_init(&file.f_lock);
        file.f_inode = &ino;
        file.f_mapping = mapping;
        file.f_op = &fops;
        file.f_mode = FM_READ;
        file_ra_state_init(&file.f_ra, mapping);
    }

    // Lists the indices below upto that hold a real page, in ascending order; at() gives null for
    // an empty slot and for a value entry.
    std::vector<u32> cached_indices(u32 upto)
    {
        std::vector<u32> out;
        for (u32 i = 0; i < upto; i++)
            if (at(i))
                out.push_back(i);
        return out;
    }
};

TEST_F(Fadvise, AdviceTunesTheWindowAndRandomMode)
{
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
    // Twice the device's 32 pages.
    EXPECT_EQ(file.f_ra.ra_pages, 64u);
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_RANDOM), 0);
    EXPECT_TRUE(file.f_mode & FM_RANDOM);
    EXPECT_EQ(file.f_ra.ra_pages, 64u) << "random mode keeps the window size";
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_NOREUSE), 0);
    EXPECT_TRUE(file.f_mode & FM_RANDOM);
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_NORMAL), 0);
    EXPECT_EQ(file.f_ra.ra_pages, 32u);
    EXPECT_FALSE(file.f_mode & FM_RANDOM);
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_RANDOM), 0);
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
    EXPECT_FALSE(file.f_mode & FM_RANDOM) << "sequential advice ends random mode";
    EXPECT_TRUE(seen.reads.empty());
}

TEST_F(Fadvise, RefusalsChangeNothing)
{
    // Set beforehand so that a refused POSIX_FADV_NORMAL that still acted would show up as a
    // cleared bit.
    file.f_mode |= FM_RANDOM;
    EXPECT_EQ(generic_fadvise(&file, 0, 0, 6), -EINVAL);
    EXPECT_EQ(generic_fadvise(&file, 0, 0, -1), -EINVAL);
    EXPECT_EQ(generic_fadvise(&file, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
    EXPECT_EQ(generic_fadvise(&file, 0, -1, POSIX_FADV_WILLNEED), -EINVAL);
    file.f_mapping = nullptr;
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_NORMAL), -EINVAL);
    file.f_mapping = mapping;
    ino.i_mode = S_IFIFO | 0644;
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_NORMAL), -ESPIPE);
    EXPECT_EQ(generic_fadvise(&file, 0, 0, 6), -ESPIPE) << "a pipe is refused first";
    ino.i_mode = S_IFREG | 0644;
    EXPECT_TRUE(file.f_mode & FM_RANDOM);
    EXPECT_EQ(file.f_ra.ra_pages, 32u);
    EXPECT_TRUE(seen.reads.empty());
}

TEST_F(Fadvise, MemoryBackedFilesAcceptAdviceWithoutActing)
{
    sb->s_bdi = &noop_backing_dev_info;
    // Neither the default 32 nor the doubled 64, so advice that touched the window would be
    // noticed.
    file.f_ra.ra_pages = 7;
    for (int advice = POSIX_FADV_NORMAL; advice <= POSIX_FADV_NOREUSE; advice++) {
        SCOPED_TRACE(advice);
        EXPECT_EQ(generic_fadvise(&file, 0, 0, advice), 0);
    }
    EXPECT_EQ(generic_fadvise(&file, 0, 0, 6), -EINVAL);
    EXPECT_EQ(file.f_ra.ra_pages, 7u);
    EXPECT_FALSE(file.f_mode & FM_RANDOM);
    EXPECT_TRUE(seen.reads.empty());
    sb->s_bdi = bdi;
}

TEST_F(Fadvise, WillNeedReadsTheRange)
{
    // Bytes 100 to 5099 touch pages 0 and 1, so both are read. From page 3 the 32-page limit ends
    // the read before page 35. In the huge case offset plus length does not fit in an s64, and the
    // result must match length 0.
    struct {
        const char* name;
        s64 offset, len;
        std::vector<u32> read;
    } const cases[] = {
        {"two partial pages", 100, 5000, {0, 1}},
        {"length 0: as much as the window allows", 3 * s64(PG), 0, range(3, 35)},
        {"a huge length: the same", 3 * s64(PG), 0x7fffffffffffffffll, range(3, 35)},
        {"past end of file: nothing", 100 * s64(PG), 4096, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(generic_fadvise(&file, c.offset, c.len, POSIX_FADV_WILLNEED), 0);
        EXPECT_EQ(read_indices(), c.read);
        EXPECT_TRUE(marked().empty());
        // Pages left in the cache would be skipped by the next case's read, and read_indices()
        // does not clear the record itself.
        truncate_inode_pages(mapping, 0);
        seen.reads.clear();
    }
}

TEST_F(Fadvise, DontNeedDropsOnlyWholeCleanPages)
{
    i_size_write(&ino, 10000);  // pages 0 and 1 whole, page 2 partial
    // The start rounds up to a page boundary and the end rounds down: offset 100 with length 8192
    // stops before byte 8292, leaving only page 1 to drop. The exception is a range ending at byte
    // 10000, the file size, which also takes partial page 2.
    struct {
        const char* name;
        s64 offset, len;
        std::vector<u32> left;
    } const cases[] = {
        {"bytes 0 to 4094: the only page is partial", 0, 4095, {0, 1, 2}},
        {"bytes 0 to 4095: page 0", 0, 4096, {1, 2}},
        {"partial at both ends: the whole page between", 100, 8192, {0, 2}},
        {"length 0: from the first whole page to the end", 100, 0, {0}},
        {"ending at the file's last byte takes its partial page", 8192, 1808, {0, 1}},
        {"the whole file", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the missing pages are added back, since the previous case may have left some in
        // place.
        for (u32 i = 0; i < 3; i++)
            if (!at(i))
                cached(i);
        EXPECT_EQ(generic_fadvise(&file, c.offset, c.len, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(cached_indices(8), c.left);
    }

    // Dirty data is never discarded.
    for (u32 i = 0; i < 3; i++)
        if (!at(i))
            cached(i);
    page_flag_set(at(1), PG_dirty);
    EXPECT_EQ(generic_fadvise(&file, 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(cached_indices(8), std::vector<u32>{1});
    page_flag_clear(at(1), PG_dirty);
}

// Kept at namespace scope because the fadvise hook is a plain function pointer and cannot capture
// a test's locals.
struct own_advice {
    int calls = 0;
    s64 offset = 0, len = 0;
    int advice = 0;
} own;

int own_fadvise(filp*, s64 offset, s64 len, int advice)
{
    // The old count is read before the assignment, so calls accumulates while the other fields
    // hold the latest call.
    own = {own.calls + 1, offset, len, advice};
    return -EOPNOTSUPP;
}

TEST_F(Fadvise, AFileSystemsOwnAdviceTakesOver)
{
    own = {};
    fops.fadvise = own_fadvise;
    // 42 is advice the generic code would refuse with -EINVAL; getting the hook's own error shows
    // that neither the value nor the result was filtered.
    EXPECT_EQ(vfs_fadvise(&file, 5, 7, 42), -EOPNOTSUPP);
    EXPECT_EQ(own.calls, 1);
    EXPECT_EQ(own.offset, 5);
    EXPECT_EQ(own.len, 7);
    EXPECT_EQ(own.advice, 42);
    // Without a hook the call falls back to the generic handling: the window doubles and the
    // hook's count stays at 1.
    fops.fadvise = nullptr;
    EXPECT_EQ(vfs_fadvise(&file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
    EXPECT_EQ(file.f_ra.ra_pages, 64u);
    EXPECT_EQ(own.calls, 1);
}

}  // namespace
}  // namespace varnu::ratest
