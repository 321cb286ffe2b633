// "maps": the region lines byte for byte, reads of every size and offset against one whole
// read, resumption by address while the regions change, and the open's access check.
#include "task_fixture.h"

#include <host_alloc.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/read_write.h>
#include <varnu/super.h>

#include "../../../fs/proc/internal.h"

namespace varnu::procstat_test {
namespace {

// A mapped file that names itself (as pseudo files do), so that no file system is needed.
struct fake_file {
    // The superblock and inode exist for the device and inode number columns of a region line.
    superblock sb{};
    inode ino{};
    dentry d{};
    dentry_operations dops{};
    filp file{};
    const char* name;

    explicit fake_file(const char* path, u32 ino_nr, dev_t dev) : name(path)
    {
        sb.s_dev = dev;
        ino.i_sb = &sb;
        ino.i_ino = ino_nr;
        // Writes the name against the end of the buffer and returns its start, or an error pointer
        // if name and terminator do not fit.
        dops.make_name = [](dentry* de, char* buf, int len) -> char* {
            const char* n = static_cast<const char*>(de->d_fs_private);
            int l = int(strlen(n));
            if (l + 1 > len)
                return ERR_PTR<char>(-ENAMETOOLONG);
            memcpy(buf + len - l - 1, n, size_t(l) + 1);
            return buf + len - l - 1;
        };
        d.d_op = &dops;
        d.d_fs_private = const_cast<char*>(path);
        d.d_inode = &ino;
        d.d_parent = &d;
        file.f_path.dentry = &d;
        file.f_inode = &ino;
        file.f_count = ATOMIC_INIT(1);
        file.f_mode = FM_READ;
    }
    NONCOPYABLE(fake_file);
};

struct maps_fixture : ::testing::Test {
    std::unique_ptr<fake_task> p = std::make_unique<fake_task>(42, "sh");
    std::vector<std::unique_ptr<vm_area_struct>> regions;
    std::unique_ptr<proc_inode> pi = std::make_unique<proc_inode>();
    fake_file libc{"/lib/libc.so.6", 1234, MKDEV(31, 2)};
    // The newline in the path must come out as \012, or it would split the region's line in two.
    // The device number prints as 123:4567, wider than the two digits per part of 1f:02.
    fake_file odd{"/tmp/a\nb", 77, MKDEV(0x123, 0x4567)};
    // Shared by the whole suite; its name hook is filled in once, before the first test maps a
    // region with it.
    static inline vm_operations named_ops{};

    static void SetUpTestSuite()
    {
        seq_cache_once();
        named_ops.name = [](vm_area_struct*) -> const char* { return "[named]"; };
    }

    void SetUp() override
    {
        p->give_mm();
        pi->pid = p->task.thread_pid;
        mm_struct& mm = p->mm;
        // These bounds are those of the third region, which is therefore shown as [heap].
        // start_stack lies inside the last region and makes that one [stack].
        mm.start_brk = 0x10011000;
        mm.brk = 0x10032000;
        mm.start_stack = 0xbfffff00;
        // The order of these calls fixes the indexes in regions: tests remove regions[0] and
        // regions[3] and expect the libc code and the unnamed region.
        map(0x10000000, 0x10010000, VM_READ | VM_EXEC, &libc.file, 0);
        // pgoff counts pages of 4096 bytes: 0x10 pages appear as offset 00010000.
        map(0x10010000, 0x10011000, VM_READ | VM_WRITE, &libc.file, 0x10);
        map(0x10011000, 0x10032000, VM_READ | VM_WRITE);
        map(0x30000000, 0x30001000, VM_READ | VM_WRITE);
        map(0x30001000, 0x30003000, VM_READ | VM_MAYSHARE, nullptr, 0, &named_ops);
        // 0x100000 pages are offset 0x100000000, which needs more than 32 bits and nine digits in
        // the line.
        map(0x40000000, 0x40001000, VM_WRITE | VM_MAYSHARE, &odd.file, 0x100000);
        map(0xbffdf000, 0xc0000000, VM_READ | VM_WRITE | VM_GROWSDOWN);
    }

    vm_area_struct* map(unsigned long start, unsigned long end, unsigned long flags,
                        filp* file = nullptr, unsigned long pgoff = 0,
                        const vm_operations* ops = nullptr)
    {
        auto vma = std::make_unique<vm_area_struct>();
        vma->vm_start = start;
        vma->vm_end = end;
        vma->vm_flags = flags;
        vma->vm_file = file;
        vma->vm_pgoff = pgoff;
        vma->vm_ops = ops;
        vma->vm_mm = &p->mm;
        vm_area_struct* prev;
        rb_node** link;
        rb_node* parent;
        // The function returns a value, so the fatal ASSERT form cannot be used here; callers must
        // pass ranges that do not overlap.
        EXPECT_EQ(find_vma_links(&p->mm, start, end, &prev, &link, &parent), 0);
        __vma_link_list(&p->mm, vma.get(), prev, parent);
        __vma_link_rb(&p->mm, vma.get(), link, parent);
        p->mm.map_count++;
        regions.push_back(std::move(vma));
        return regions.back().get();
    }

    // Takes the region out of the list and the tree but leaves the object in regions, so its
    // memory stays valid until the fixture goes.
    void unmap(vm_area_struct* vma)
    {
        __vma_unlink_list(&p->mm, vma);
        vma_rb_erase(vma, &p->mm.mm_rb);
        p->mm.map_count--;
        // Region lookups remembered from before the removal are tied to the old number and must
        // not be used again.
        p->mm.vmacache_seqnum++;
    }

    // An open "maps" file of the fixture process.
    struct open_maps {
        filp file{};
        inode* ino;
        int err;
        explicit open_maps(inode* i) : ino(i)
        {
            file.f_inode = i;
            file.f_count = ATOMIC_INIT(1);
            file.f_mode = FM_READ;
            err = proc_maps_file_ops.open(i, &file);
        }
        // A refused open left nothing behind to release, so the destructor acts only when err is
        // 0.
        ~open_maps()
        {
            if (!err)
                proc_maps_file_ops.release(ino, &file);
        }
        // Reads in pieces of `chunk` bytes to the end.
        std::string read_all(size_t chunk, s64* pos)
        {
            // The position belongs to the caller, so this can carry on after a partial read. A
            // negative result is reported as a failure and also ends the loop.
            std::string out;
            std::vector<char> buf(chunk);
            for (;;) {
                ssize_t n = proc_maps_file_ops.read(&file, buf.data(), chunk, pos);
                EXPECT_GE(n, 0);
                if (n <= 0)
                    return out;
                out.append(buf.data(), size_t(n));
            }
        }
    };

    inode* maps_inode() { return &pi->vfs_inode; }
};

// Names start at offset 49 of the line, even where a wide offset and device take up part of the
// padding. A region without a name ends in a single space after its inode number. The first two
// lines are 64 bytes each and the whole text is 400.
const char* const expected_maps =
    "10000000-10010000 r-xp 00000000 1f:02 1234       /lib/libc.so.6\n"
    "10010000-10011000 rw-p 00010000 1f:02 1234       /lib/libc.so.6\n"
    "10011000-10032000 rw-p 00000000 00:00 0          [heap]\n"
    "30000000-30001000 rw-p 00000000 00:00 0 \n"
    "30001000-30003000 r--s 00000000 00:00 0          [named]\n"
    "40000000-40001000 -w-s 100000000 123:4567 77     /tmp/a\\012b\n"
    "bffdf000-c0000000 rw-p 00000000 00:00 0          [stack]\n";

TEST_F(maps_fixture, RegionLinesAreByteExact)
{
    open_maps f(maps_inode());
    ASSERT_EQ(f.err, 0);
    s64 pos = 0;
    EXPECT_EQ(f.read_all(4096, &pos), expected_maps);
    // The file holds the address-space record, not a user of it.
    EXPECT_EQ(atomic_read(&p->mm.mm_users), 1);
    // One reference is the address space's own and one is the open file's.
    EXPECT_EQ(atomic_read(&p->mm.mm_count), 2);
}

TEST_F(maps_fixture, ReadsOfEverySizeAndOffsetMatchOneWholeRead)
{
    const std::string whole = expected_maps;
    // The small sizes cut every line in several places; 83 to 85 and 200 take in more than one
    // line per read.
    for (size_t chunk : {1, 2, 7, 48, 83, 84, 85, 200}) {
        open_maps f(maps_inode());
        ASSERT_EQ(f.err, 0);
        s64 pos = 0;
        EXPECT_EQ(f.read_all(chunk, &pos), whole) << "chunk " << chunk;
    }
    // Offset 300 falls inside the sixth line, and the last offset leaves only the final newline to
    // read.
    for (s64 offset : std::vector<s64>{1, 42, 84, 85, 300, s64(whole.size()) - 1}) {
        open_maps f(maps_inode());
        ASSERT_EQ(f.err, 0);
        s64 pos = 0;
        char c;
        // Reading a byte first means the seek has to move a listing already under way, not one
        // that is still untouched.
        ASSERT_EQ(proc_maps_file_ops.read(&f.file, &c, 1, &pos), 1);
        pos = proc_maps_file_ops.llseek(&f.file, offset, SEEK_SET);
        ASSERT_EQ(pos, offset);
        EXPECT_EQ(f.read_all(5, &pos), whole.substr(size_t(offset))) << "offset " << offset;
    }
}

// Part of the second line is read; the rest waits in the record's buffer. Then the regions
// change so that indexes shift (one way, then the other) and reading goes on.
struct resume_fixture : maps_fixture, ::testing::WithParamInterface<int> {};

TEST_P(resume_fixture, ResumesAfterTheLastRegionShownWhileRegionsChange)
{
    open_maps f(maps_inode());
    ASSERT_EQ(f.err, 0);
    const std::string whole = expected_maps;
    // The first newline is at 63, so the buffer is 73 bytes: the whole first line and 9 bytes of
    // the second.
    std::vector<char> buf(whole.find('\n') + 10);
    s64 pos = 0;
    ASSERT_EQ(proc_maps_file_ops.read(&f.file, buf.data(), buf.size(), &pos), ssize_t(buf.size()));
    if (GetParam() == 0)
        map(0x1000, 0x2000, VM_READ);  // below everything: every index grows by one
    else
        unmap(regions[0].get());       // one already shown: every index shrinks by one
    std::string rest = f.read_all(16, &pos);
    // The result is the old text in both cases. The new region at 0x1000 lies below the address
    // already reached and does not appear, and the removed one neither repeats nor hides a
    // neighbour.
    EXPECT_EQ(std::string(buf.data(), buf.size()) + rest, whole);
}
INSTANTIATE_TEST_SUITE_P(Changes, resume_fixture, ::testing::Values(0, 1));

TEST_F(maps_fixture, UnmappingTheRegionAfterTheLastShownSkipsOnlyIt)
{
    open_maps f(maps_inode());
    ASSERT_EQ(f.err, 0);
    const std::string whole = expected_maps;
    // Ends up as 64 + 64 + 56 = 184, so the read stops exactly at a line's end and hands out
    // nothing of the fourth region.
    size_t three_lines = 0;
    for (int i = 0; i < 3; i++)
        three_lines = whole.find('\n', three_lines) + 1;
    std::vector<char> buf(three_lines);
    s64 pos = 0;
    ASSERT_EQ(proc_maps_file_ops.read(&f.file, buf.data(), buf.size(), &pos), ssize_t(buf.size()));
    unmap(regions[3].get());  // the unnamed one, next in line
    std::string rest = f.read_all(4096, &pos);
    size_t fourth_end = whole.find('\n', three_lines) + 1;
    EXPECT_EQ(rest, whole.substr(fourth_end));
}

TEST_F(maps_fixture, OpenChecksAccessAndAKernelThreadListsNothing)
{
    fake_task viewer{77, "cat"};
    viewer.set_ids(2000, 2000);
    viewer.creds.cap_effective = viewer.creds.cap_permitted = __cap_empty_set;
    p->set_ids(1000, 1000);
    p->creds.cap_effective = p->creds.cap_permitted = __cap_empty_set;
    {
        as_current as(&viewer.task);
        open_maps f(maps_inode());
        EXPECT_EQ(f.err, -EACCES);
    }
    {
        // The same user may, the target holding no capability the viewer lacks.
        viewer.set_ids(1000, 1000);
        as_current as(&viewer.task);
        open_maps f(maps_inode());
        EXPECT_EQ(f.err, 0);
    }
    // The refused open kept no reference, and the successful one gave its own back when it was
    // closed.
    EXPECT_EQ(atomic_read(&p->mm.mm_count), 1);

    // The task still has its address space here; the flag alone makes the listing empty, while the
    // open succeeds.
    p->task.flags |= PF_KTHREAD;
    open_maps k(maps_inode());
    ASSERT_EQ(k.err, 0);
    s64 pos = 0;
    EXPECT_EQ(k.read_all(100, &pos), "");
}

TEST_F(maps_fixture, AGoneTaskReadsAsNoSuchProcess)
{
    open_maps f(maps_inode());
    ASSERT_EQ(f.err, 0);
    // The file was opened while the task existed, yet each read has to find the task again, so it
    // fails with -ESRCH instead of showing regions or an empty text.
    hlist_unlink(&p->task.pid_links[PIDTYPE_PID]);
    char buf[64];
    s64 pos = 0;
    EXPECT_EQ(proc_maps_file_ops.read(&f.file, buf, sizeof(buf), &pos), -ESRCH);
}

}  // namespace
}  // namespace varnu::procstat_test
