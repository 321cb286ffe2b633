// "fd", "fdinfo" and "map_files" as directories of a proc superblock: listings that skip
// empty slots and resume after a refusal, lookups that instantiate the right inodes or
// refuse, and the access rules of the mapped-file links.
#include "task_fixture.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/capability.h>
#include <varnu/fd_table.h>
#include <varnu/mm.h>

namespace varnu::procstat_test {
namespace {

// A file that names itself when its path is asked for, so that no file system is needed.
struct named_file {
    dentry d{};
    dentry_operations dops{};
    filp file{};
    explicit named_file(const char* path, u32 mode)
    {
        // The name is placed at the end of the buffer and a pointer into the buffer is returned.
        // "/dev/in" has 7 characters, so with len 64 its 8 bytes, terminator included, start at
        // buf + 56. A buffer too short for name and terminator gives an error pointer, never a
        // shortened name.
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
        // The dentry is its own parent, as the root of a tree is, so a walk towards the root ends
        // here.
        d.d_parent = &d;
        d.d_count = 1;
        file.f_path.dentry = &d;
        file.f_count = ATOMIC_INIT(1);
        file.f_mode = mode;
    }
    // The members point at one another inside the object, so a copy would still refer to the
    // original's dentry and operations.
    NONCOPYABLE(named_file);
};

// One process with descriptors 0, 1 and 5 and three mapped regions. The empty slots 2 to 4 and the
// region without a file give the listings something to leave out.
struct descriptor_dirs : procpid_test::procpid_fixture {
    files_table files{};
    mount file_mnt{};
    named_file in{"/dev/in", FM_READ};
    named_file out{"/dev/out", FM_WRITE};
    named_file both{"/lib/libc.so.6", FM_READ | FM_WRITE};
    // Owns the regions; the address space's list and tree only link them. Holding them by pointer
    // keeps their addresses fixed when the vector grows.
    std::vector<std::unique_ptr<vm_area_struct>> regions;

    procpid_test::test_task* p = nullptr;
    dentry* piddir = nullptr;

    void SetUp() override
    {
        procpid_fixture::SetUp();
        files.count = ATOMIC_INIT(1);
        spin_lock_init(&files.file_lock);
        files.fdtab.max_fds = FD_TABLE_EMBEDDED;
        files.fdtab.fd = files.fd_array;
        files.fdtab.close_on_exec = files.close_on_exec_init;
        files.fdtab.open_fds = files.open_fds_init;
        files.fdtab.full_fds_bits = files.full_fds_bits_init;
        files.fdt = &files.fdtab;
        file_mnt.mnt_count = 2;
        for (named_file* f : {&in, &out, &both})
            f->file.f_path.mnt = &file_mnt.mnt;

        // The process must exist before map() is called, because map() links each region into
        // p->mm.
        p = process("sh");
        p->task.files = &files;
        install(0, &in.file);
        install(1, &out.file);
        install(5, &both.file);
        p->give_mm();
        map(0x10000000, 0x10010000, &both.file);
        // Adjoins the region before it but has no file, so "map_files" must neither list it nor
        // find it by name.
        map(0x10010000, 0x10011000, nullptr);
        map(0x20000000, 0x20002000, &in.file);
        // The reference taken here is kept for the whole test and given back in TearDown.
        piddir = lookup(root, std::to_string(p->nr()).c_str());
        ASSERT_FALSE(IS_ERR(piddir));
    }

    void TearDown() override
    {
        dput(piddir);
        // The table is a member of this fixture, so the task lets go of it before the base class
        // tears down.
        p->task.files = nullptr;
        procpid_fixture::TearDown();
    }

    // Sets the slot and its open bit together, without touching the file's count. Only the first
    // word of the bitmap is written, so fd must be below 32.
    void install(u32 fd, filp* f)
    {
        files.fd_array[fd] = f;
        files.open_fds_init[0] |= 1u << fd;
    }
    void close(u32 fd)
    {
        files.fd_array[fd] = nullptr;
        files.open_fds_init[0] &= ~(1u << fd);
    }

    // Links a region into both the list and the tree at the place find_vma_links reports. An
    // overlap with a region already there fails the assertion and returns before anything is
    // linked. The flags are VM_READ for each region, whatever the mode of its file.
    void map(unsigned long start, unsigned long end, filp* file)
    {
        auto vma = std::make_unique<vm_area_struct>();
        vma->vm_start = start;
        vma->vm_end = end;
        vma->vm_flags = VM_READ;
        vma->vm_file = file;
        vma->vm_mm = &p->mm;
        vm_area_struct* prev;
        rb_node** link;
        rb_node* parent;
        ASSERT_EQ(find_vma_links(&p->mm, start, end, &prev, &link, &parent), 0);
        __vma_link_list(&p->mm, vma.get(), prev, parent);
        __vma_link_rb(&p->mm, vma.get(), link, parent);
        p->mm.map_count++;
        regions.push_back(std::move(vma));
    }

    // The names a full listing of the directory dentry shows.
    std::vector<std::string> listing(dentry* dir)
    {
        // Each call opens the directory anew and starts at position 0, so it sees the table as it
        // is now.
        auto f = open(dir);
        s64 pos = 0;
        return names(list(&f->f, &pos));
    }

    // The error of a lookup of `name` in `dir`, or 0 with the dentry's inode mode in *mode.
    int lookup_mode(dentry* dir, const char* name, u16* mode)
    {
        // On an error *mode is left as it was. A dentry without an inode counts as success with
        // mode 0.
        dentry* d = lookup(dir, name);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        *mode = d_inode(d) ? d_inode(d)->i_mode : 0;
        dput(d);
        return 0;
    }
};

using strings = std::vector<std::string>;

TEST_F(descriptor_dirs, FdListsOpenDescriptorsOnlyAndLooksThemUpWithTheirModes)
{
    dentry* fd = lookup(piddir, "fd");
    ASSERT_FALSE(IS_ERR(fd));
    EXPECT_EQ(listing(fd), (strings{".", "..", "0", "1", "5"}));
    // 0120000 is the symbolic link type; a readable file adds 0500 and a writable one 0300, so
    // descriptor 5 gets 0700. "05" is refused although 5 is open, since the name has to be the
    // plain decimal form.
    struct {
        const char* name;
        int err;
        u16 mode;
    } cases[] = {
        {"0", 0, 0120500}, {"1", 0, 0120300}, {"5", 0, 0120700},
        {"2", -ENOENT, 0}, {"05", -ENOENT, 0}, {"32", -ENOENT, 0}, {"x", -ENOENT, 0},
    };
    for (const auto& c : cases) {
        u16 mode = 0;
        EXPECT_EQ(lookup_mode(fd, c.name, &mode), c.err) << c.name;
        if (!c.err)
            EXPECT_EQ(mode, c.mode) << c.name;
    }
    // A closed descriptor's cached entry is no longer valid.
    close(1);
    u16 mode;
    // The loop above has already looked up "1" successfully, so this fails only if the earlier
    // result is checked against the table again.
    EXPECT_EQ(lookup_mode(fd, "1", &mode), -ENOENT);
    EXPECT_EQ(listing(fd), (strings{".", "..", "0", "5"}));
    dput(fd);
}

TEST_F(descriptor_dirs, ListingResumesAtTheRefusedEntry)
{
    dentry* fd = lookup(piddir, "fdinfo");
    ASSERT_FALSE(IS_ERR(fd));
    auto f = open(fd);
    s64 pos = 0;
    // With room for three names the collector refuses "1". The position must stay on the refused
    // entry, or the next call would lose it.
    EXPECT_EQ(names(list(&f->f, &pos, 3)), (strings{".", "..", "0"}));
    EXPECT_EQ(names(list(&f->f, &pos, 1)), (strings{"1"}));
    EXPECT_EQ(names(list(&f->f, &pos)), (strings{"5"}));
    // At the end, a further call adds nothing, not even the dots.
    EXPECT_EQ(names(list(&f->f, &pos)), (strings{}));
    f.reset();
    dput(fd);
}

TEST_F(descriptor_dirs, FdinfoEntriesAreReadOnlyFilesWithTheText)
{
    dentry* dir = lookup(piddir, "fdinfo");
    ASSERT_FALSE(IS_ERR(dir));
    // Close-on-exec is a bit of the table, not of the file's flags. The text joins the two:
    // 02000000 from here and 2 from O_RDWR give 02000002.
    files.close_on_exec_init[0] |= 1u << 5;
    both.file.f_flags = O_RDWR;
    dentry* d = lookup(dir, "5");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d_inode(d)->i_mode, S_IFREG | 0400);
    {
        auto f = open(d);
        EXPECT_EQ(read_all(&f->f), "pos:\t0\nflags:\t02000002\nmnt_id:\t0\n");
    }
    dput(d);
    u16 mode;
    EXPECT_EQ(lookup_mode(dir, "3", &mode), -ENOENT);
    dput(dir);
}

TEST_F(descriptor_dirs, ATaskWithoutADescriptorTableListsOnlyTheDots)
{
    dentry* fd = lookup(piddir, "fd");
    ASSERT_FALSE(IS_ERR(fd));
    // The table goes away after the directory was found, so it is the listing itself that has to
    // cope with its absence.
    p->task.files = nullptr;
    EXPECT_EQ(listing(fd), (strings{".", ".."}));
    dput(fd);
}

TEST_F(descriptor_dirs, MapFilesNamesFileBackedRegionsByTheirExactRange)
{
    dentry* dir = lookup(piddir, "map_files");
    ASSERT_FALSE(IS_ERR(dir));
    EXPECT_EQ(listing(dir), (strings{".", "..", "10000000-10010000", "20000000-20002000"}));
    // These links carry 0600 or 0400 from the file's mode, without the execute bits that links in
    // "fd" have. The first region is mapped with VM_READ only and still gets 0600, because its
    // file is open for both.
    struct {
        const char* name;
        int err;
        u16 mode;
    } cases[] = {
        {"10000000-10010000", 0, 0120600},
        {"20000000-20002000", 0, 0120400},
        {"010000000-10010000", -ENOENT, 0},  // a leading zero
        {"10000000-10008000", -ENOENT, 0},   // not the region's exact end
        {"10010000-10011000", -ENOENT, 0},   // anonymous
        {"10000000", -ENOENT, 0},
    };
    for (const auto& c : cases) {
        u16 mode = 0;
        EXPECT_EQ(lookup_mode(dir, c.name, &mode), c.err) << c.name;
        if (!c.err)
            EXPECT_EQ(mode, c.mode) << c.name;
    }
    dput(dir);
}

TEST_F(descriptor_dirs, MapFilesLinkReadsForEveryoneAllowedButFollowsOnlyForAdministrators)
{
    dentry* dir = lookup(piddir, "map_files");
    ASSERT_FALSE(IS_ERR(dir));
    dentry* d = lookup(dir, "10000000-10010000");
    ASSERT_FALSE(IS_ERR(d));
    as_current as(&p->task);  // the process itself, without capabilities
    char buf[64];
    // The returned length is what bounds the text, so the string is built from n and not from a
    // terminator.
    int n = d_inode(d)->i_op->readlink(d, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "/lib/libc.so.6");
    // Reading the link's text and following it are separate operations: the same task that just
    // got the path is refused here, through an error pointer.
    const char* link = d_inode(d)->i_op->get_link(d, d_inode(d), nullptr);
    EXPECT_EQ(PTR_ERR(link), -EPERM);
    dput(d);
    dput(dir);
}

TEST_F(descriptor_dirs, MapFilesOfAnotherUsersProcessIsRefused)
{
    dentry* dir = lookup(piddir, "map_files");
    ASSERT_FALSE(IS_ERR(dir));
    // The directory was looked up before the switch of task, so the refusals below come from the
    // directory's own operations.
    procpid_test::test_task* other = process("cat", 2000, 2000);
    as_current as(&other->task);
    u16 mode;
    // The region exists, so the error must be about access and not -ENOENT.
    EXPECT_EQ(lookup_mode(dir, "10000000-10010000", &mode), -EACCES);
    auto f = open(dir);
    // The context is built by hand to get at the return value of iterate_shared. The limit of 100
    // is far above the number of entries, so an empty result cannot come from the collector
    // refusing.
    procpid_test::listing_ctx l{{procpid_test::collect_entry, 0}, {}, 100};
    EXPECT_EQ(f->f.f_op->iterate_shared(&f->f, &l.ctx), -EACCES);
    EXPECT_TRUE(l.got.empty());
    f.reset();
    dput(dir);
}

}  // namespace
}  // namespace varnu::procstat_test
