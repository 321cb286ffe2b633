// The simple file-system helpers on a small in-memory tree: filling a superblock from a file
// list, reading a directory from its cursor (small buffers, seeks, entries that come and go),
// link counts of unlink, rmdir, rename and link, lookups, empty directories, the page-cache
// write end, size checks, handle decoding and anonymous inodes. Nothing a case builds is left
// behind (the host allocator counts live objects).
#include <gtest/gtest.h>

#include "libfs_fixture.h"

#include <host_alloc.h>
#include <host_console.h>
#include <host_pages.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/list_lru.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>

namespace varnu {
namespace {

using namespace libfs_test;

TEST_F(SimpleFs, FillSuperMakesTheRootAndOneFileForEachNamedIndex)
{
    static const tree_descr files[] = {
        {nullptr, nullptr, 0},
        {"one", &plain_fops, 0644},
        {"two", &plain_fops, 0400},
        {nullptr, nullptr, 0},
        {"four", &plain_fops, 0600},
        {"", nullptr, 0},
        {"never", &plain_fops, 0644},
    };
    Tree t;
    ASSERT_EQ(t.fill(files), 0);
    EXPECT_EQ(log, "simple_fill_super: testfs passed in a files arraywith an index of 1!\n");

    EXPECT_EQ(t.sb.s_magic, TEST_MAGIC);
    EXPECT_EQ(t.sb.s_blocksize, 4096u);
    EXPECT_EQ(t.sb.s_blocksize_bits, 12);
    EXPECT_EQ(t.sb.s_op, &simple_super_operations);
    EXPECT_EQ(t.sb.s_time_gran, 1u);
    inode* root = t.root->d_inode;
    EXPECT_EQ(root->i_ino, 1u);
    EXPECT_EQ(root->i_mode, S_IFDIR | 0755);
    EXPECT_EQ(root->i_nlink, 2u);
    EXPECT_EQ(root->i_op, &simple_dir_inode_operations);
    EXPECT_EQ(root->i_fop, &simple_dir_operations);

    OpenDir dir(t.root);
    Reader r;
    r.read_all(&dir.file, 100);
    // Newest first: the list order of the children.
    EXPECT_EQ(r.names, (std::vector<std::string>{".", "..", "four", "two", "one"}));
    EXPECT_EQ(r.inos, (std::vector<u64>{1, 1, 4, 2, 1}));
    EXPECT_EQ(r.types, (std::vector<unsigned>{DT_DIR, DT_DIR, DT_REG, DT_REG, DT_REG}));
    for (list_head* p : list_links(&t.root->d_children)) {
        dentry* d = container_of(p, &dentry::d_sibling);
        if (!d->d_inode)
            continue;
        EXPECT_EQ(d->d_inode->i_fop, &plain_fops);
        EXPECT_TRUE(S_ISREG(d->d_inode->i_mode));
    }
}

TEST_F(SimpleFs, FillSuperOutOfMemoryReleasesEverythingItMade)
{
    static const tree_descr files[] = {
        {nullptr}, {nullptr}, {"a", &plain_fops, 0644}, {"b", &plain_fops, 0644}, {""},
    };
    bool succeeded = false;
    for (long n = 0; !succeeded && n < 50; n++) {
        long live = host::alloc_live;
        {
            Tree t;
            host::alloc_fail_after = n;
            int err = t.fill(files);
            host::alloc_fail_after = -1;
            if (err == 0) {
                succeeded = true;
            } else {
                EXPECT_EQ(err, -ENOMEM) << n;
                EXPECT_EQ(t.sb.s_root, nullptr) << n;
            }
        }
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live) << n;
    }
    EXPECT_TRUE(succeeded);
}

TEST_F(SimpleFs, AOneEntryBufferSeesEveryEntryOnceAndNothingAddedBehindTheCursor)
{
    Tree t;
    t.fill_empty();
    constexpr int N = 10000;
    for (int i = 0; i < N; i++)
        t.add(t.root, std::to_string(i).c_str(), S_IFREG | 0644);

    OpenDir dir(t.root);
    Reader r;
    ASSERT_EQ(r.read_some(&dir.file, 1), 1);
    ASSERT_EQ(r.read_some(&dir.file, 1), 1);
    ASSERT_EQ(r.read_some(&dir.file, 1), 1);
    // New children go to the front of the list, which the cursor has passed.
    t.add(t.root, "late", S_IFREG | 0644);
    r.read_all(&dir.file, 1);

    ASSERT_EQ(r.names.size(), size_t(N + 2));
    EXPECT_EQ(r.names[0], ".");
    EXPECT_EQ(r.names[1], "..");
    for (int i = 0; i < N; i++)
        ASSERT_EQ(r.names[size_t(i) + 2], std::to_string(N - 1 - i)) << i;
    EXPECT_EQ(r.pos, N + 2);
    // At the end the cursor is off the list, and further reads give nothing.
    EXPECT_EQ(r.read_some(&dir.file, 5), 0);
}

TEST_F(SimpleFs, NegativeEntriesAndOtherReadersCursorsAreNotListed)
{
    Tree t;
    t.fill_empty();
    t.add(t.root, "a", S_IFREG | 0644);
    t.add_negative(t.root, "gone");
    OpenDir other(t.root);
    Reader first;
    ASSERT_EQ(first.read_some(&other.file, 3), 3);  // parks its cursor after "a"
    t.add(t.root, "b", S_IFDIR | 0755);

    OpenDir dir(t.root);
    Reader r;
    r.read_all(&dir.file, 2);
    EXPECT_EQ(r.names, (std::vector<std::string>{".", "..", "b", "a"}));
    EXPECT_EQ(r.types[2], unsigned(DT_DIR));
}

TEST_F(SimpleFs, SeekingMovesTheCursorAndRejectsBadPositions)
{
    Tree t;
    t.fill_empty();
    for (const char* n : {"z", "y", "x", "w"})
        t.add(t.root, n, S_IFREG | 0644);  // list order: w x y z
    OpenDir dir(t.root);
    filp* f = &dir.file;

    struct {
        s64 offset;
        int whence;
        s64 result;
        const char* next;  // first name a read then returns; null: none
    } cases[] = {
        {4, SEEK_SET, 4, "y"},    // after the second child
        {2, SEEK_SET, 2, "w"},    // back to the first child
        {1, SEEK_CUR, 3, "x"},
        {5, SEEK_SET, 5, "z"},
        {6, SEEK_SET, 6, nullptr},
        {99, SEEK_SET, 99, nullptr},
        {0, SEEK_SET, 0, "."},
        {0, SEEK_END, -EINVAL, "."},
        {-1, SEEK_SET, -EINVAL, "."},
        {-1, SEEK_CUR, -EINVAL, "."},
    };
    for (auto& c : cases) {
        s64 before = f->f_pos;
        EXPECT_EQ(f->f_op->llseek(f, c.offset, c.whence), c.result) << c.offset << "/" << c.whence;
        if (c.result < 0)
            EXPECT_EQ(f->f_pos, before);
        Reader r;
        r.pos = f->f_pos;
        int got = r.read_some(f, 1);
        if (c.next) {
            ASSERT_EQ(got, 1) << c.offset;
            EXPECT_EQ(r.names[0], c.next) << c.offset;
        } else {
            EXPECT_EQ(got, 0) << c.offset;
        }
        // Put the position back where the seek left it (the read advanced it).
        f->f_op->llseek(f, c.result < 0 ? before : c.result, SEEK_SET);
    }

    // Seeking to where the file already is leaves the cursor alone.
    f->f_op->llseek(f, 2, SEEK_SET);
    Reader r;
    r.pos = 2;
    ASSERT_EQ(r.read_some(f, 2), 2);  // w, x: the cursor now sits before y
    EXPECT_EQ(f->f_op->llseek(f, 4, SEEK_SET), 4);
    ASSERT_EQ(r.read_some(f, 1), 1);
    EXPECT_EQ(r.names.back(), "y");
}

TEST_F(SimpleFs, DirectoryReadingKeepsTheFilePositionAndStopsAtARemovedDirectory)
{
    Tree t;
    t.fill_empty();
    t.add(t.root, "a", S_IFREG | 0644);
    t.add(t.root, "b", S_IFREG | 0644);
    OpenDir dir(t.root);
    Reader r;
    r.budget = 3;
    EXPECT_EQ(iterate_dir(&dir.file, &r), 0);
    EXPECT_EQ(dir.file.f_pos, 3);  // ".", "..", "b"
    r.budget = 5;
    r.pos = 0;  // the file's position counts, not what the caller left in the context
    EXPECT_EQ(iterate_dir(&dir.file, &r), 0);
    EXPECT_EQ(r.names, (std::vector<std::string>{".", "..", "b", "a"}));
    EXPECT_EQ(dir.file.f_pos, 4);

    t.root->d_inode->i_flags |= S_DEAD;
    dir.file.f_pos = 0;
    EXPECT_EQ(iterate_dir(&dir.file, &r), -ENOENT);
    EXPECT_EQ(r.names.size(), 4u);
    t.root->d_inode->i_flags &= ~S_DEAD;

    static const file_operations not_a_dir = {};
    filp plain{};
    plain.f_op = &not_a_dir;
    plain.f_inode = t.root->d_inode;
    EXPECT_EQ(iterate_dir(&plain, &r), -ENOTDIR);
}

TEST_F(SimpleFs, RemovingEntriesKeepsLinkCounts)
{
    Tree t;
    t.fill_empty();
    inode* root = t.root->d_inode;
    dentry* dir = t.add(t.root, "dir", S_IFDIR | 0755);
    t.add_negative(dir, "neg");
    dentry* full = t.add(t.root, "full", S_IFDIR | 0755);
    t.add(full, "file", S_IFREG | 0644);
    dentry* file = t.add(t.root, "f", S_IFREG | 0644);
    EXPECT_EQ(root->i_nlink, 4u);

    // The caller holds its own reference across each operation, as the name walk does.
    dget(full);
    // Times set to a moment the clock never shows: a change stamps the current time.
    const timespec64 before = {-1, 0};
    full->d_inode->i_ctime = before;
    root->i_mtime = before;
    EXPECT_EQ(simple_rmdir(root, full), -ENOTEMPTY);
    EXPECT_EQ(full->d_inode->i_nlink, 2u);
    EXPECT_EQ(full->d_inode->i_ctime.tv_sec, before.tv_sec);
    dput(full);

    // Only negative children: counts as empty.
    dget(dir);
    inode* dir_inode = dir->d_inode;
    EXPECT_EQ(simple_rmdir(root, dir), 0);
    EXPECT_EQ(dir_inode->i_nlink, 0u);
    EXPECT_EQ(root->i_nlink, 3u);
    EXPECT_EQ(dir->d_count, 2);  // the caller's and its negative child's: the pin is gone
    EXPECT_NE(root->i_mtime.tv_sec, before.tv_sec);
    drop_removed(dir);

    dget(file);
    inode* file_inode = file->d_inode;
    EXPECT_EQ(simple_unlink(root, file), 0);
    EXPECT_EQ(file_inode->i_nlink, 0u);
    EXPECT_EQ(root->i_nlink, 3u);
    EXPECT_EQ(file->d_count, 1);
    drop_removed(file);
}

TEST_F(SimpleFs, LinkAddsANameForTheSameInode)
{
    Tree t;
    t.fill_empty();
    dentry* f = t.add(t.root, "f", S_IFREG | 0644);
    inode* in = f->d_inode;
    dentry* second = d_alloc_name(t.root, "g");
    d_add(second, nullptr);
    int count = atomic_read(&in->i_count);
    EXPECT_EQ(simple_link(f, t.root->d_inode, second), 0);
    EXPECT_EQ(second->d_inode, in);
    EXPECT_EQ(in->i_nlink, 2u);
    EXPECT_EQ(atomic_read(&in->i_count), count + 1);
    EXPECT_EQ(second->d_count, 2);
    EXPECT_EQ(t.root->d_inode->i_ctime.tv_sec, in->i_ctime.tv_sec);
    dput(second);  // the new name's extra reference goes with the caller's
}

TEST_F(SimpleFs, RenameMovesLinkCountsBetweenDirectories)
{
    struct {
        bool dir;     // the moved object is a directory
        bool target;  // an empty target of the same kind exists
        unsigned flags;
        int result;
        u32 a_nlink, b_nlink, target_nlink;  // after: old parent, new parent, replaced inode
    } cases[] = {
        {true, true, 0, 0, 2, 3, 0},        // directory over an empty directory
        {true, false, 1, 0, 2, 3, 0},       // directory to a new name, no-replace
        {false, true, 0, 0, 2, 2, 0},       // file over a file
        {false, false, 0, 0, 2, 2, 0},
        {true, true, 2, -EINVAL, 3, 3, 2},  // exchange is not supported
        {true, true, 6, -EINVAL, 3, 3, 2},
    };
    for (auto& c : cases) {
        Tree t;
        t.fill_empty();
        dentry* a = t.add(t.root, "a", S_IFDIR | 0755);
        dentry* b = t.add(t.root, "b", S_IFDIR | 0755);
        u16 mode = c.dir ? u16(S_IFDIR | 0755) : u16(S_IFREG | 0644);
        dentry* moved = t.add(a, "m", mode);
        dentry* target = c.target ? t.add(b, "t", mode) : t.add_negative(b, "t");
        inode* target_inode = target->d_inode;
        dget(target);  // the caller's reference
        EXPECT_EQ(simple_rename(a->d_inode, moved, b->d_inode, target, c.flags), c.result)
            << c.dir << c.target << c.flags;
        EXPECT_EQ(a->d_inode->i_nlink, c.a_nlink) << c.dir << c.target << c.flags;
        EXPECT_EQ(b->d_inode->i_nlink, c.b_nlink) << c.dir << c.target << c.flags;
        if (target_inode)
            EXPECT_EQ(target_inode->i_nlink, c.target_nlink) << c.dir << c.target << c.flags;
        if (c.result == 0) {
            EXPECT_EQ(a->d_inode->i_mtime.tv_sec, b->d_inode->i_mtime.tv_sec);
            EXPECT_EQ(moved->d_inode->i_ctime.tv_sec, a->d_inode->i_ctime.tv_sec);
        }
        if (c.result == 0 && target_inode)
            drop_removed(target);
        else
            dput(target);
    }

    // A target directory with an entry is refused and nothing changes.
    Tree t;
    t.fill_empty();
    dentry* a = t.add(t.root, "a", S_IFDIR | 0755);
    dentry* moved = t.add(a, "m", S_IFDIR | 0755);
    dentry* target = t.add(t.root, "t", S_IFDIR | 0755);
    t.add(target, "inside", S_IFREG | 0644);
    EXPECT_EQ(simple_rename(a->d_inode, moved, t.root->d_inode, target, 0), -ENOTEMPTY);
    EXPECT_EQ(a->d_inode->i_nlink, 3u);
    EXPECT_EQ(target->d_inode->i_nlink, 2u);
}

TEST_F(SimpleFs, LookupAddsANegativeEntryAndStatfsReportsTheMagic)
{
    Tree t;
    t.fill_empty();
    std::string longest(255, 'n');
    for (const std::string& name : {longest, longest + "n"}) {
        dentry* d = d_alloc_name(t.root, name.c_str());
        dentry* res = simple_lookup(t.root->d_inode, d, 0);
        if (name.size() > 255) {
            EXPECT_EQ(PTR_ERR(res), -ENAMETOOLONG);
            EXPECT_TRUE(d_unhashed(d));
            dput(d);
        } else {
            EXPECT_EQ(res, nullptr);
            EXPECT_FALSE(d_unhashed(d));
            EXPECT_EQ(d->d_inode, nullptr);
            EXPECT_EQ(d->d_op, &simple_dentry_operations);
            // Such an entry is dropped at its last reference.
            EXPECT_EQ(d->d_op->want_delete(d), 1);
            dput(d);
        }
    }
    // A file system with its own dentry operations keeps them.
    static const dentry_operations own = {};  // outlives the tree, whose entries point to it
    t.sb.s_d_op = &own;
    dentry* d = d_alloc_name(t.root, "x");
    d->d_op = &own;
    EXPECT_EQ(simple_lookup(t.root->d_inode, d, 0), nullptr);
    EXPECT_EQ(d->d_op, &own);
    dput(d);

    kstatfs st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(simple_statfs(t.root, &st), 0);
    EXPECT_EQ(u32(st.f_type), TEST_MAGIC);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_namelen, 255);
    EXPECT_EQ(st.f_blocks, 0u);
    EXPECT_EQ(st.f_files, 0u);
}

TEST_F(SimpleFs, AnEmptyDirectoryShowsOnlyItsDotsAndRefusesChanges)
{
    Tree t;
    t.fill_empty();
    dentry* d = t.add(t.root, "mnt", S_IFDIR | 0700);
    inode* in = d->d_inode;
    in->i_opflags |= INODE_OP_XATTR;
    in->i_size = 99;
    EXPECT_FALSE(inode_is_empty_dir(in));
    init_empty_dir_inode(in);
    EXPECT_TRUE(inode_is_empty_dir(in));
    EXPECT_EQ(in->i_mode, S_IFDIR | 0555);
    EXPECT_EQ(in->i_nlink, 2u);
    EXPECT_EQ(in->i_size, 0);
    EXPECT_EQ(in->i_opflags & INODE_OP_XATTR, 0);

    dentry* child = d_alloc_name(d, "x");
    EXPECT_EQ(PTR_ERR(in->i_op->lookup(in, child, 0)), -ENOENT);
    dput(child);
    iattr attr{};
    EXPECT_EQ(in->i_op->setattr(d, &attr), -EPERM);
    EXPECT_EQ(in->i_op->listxattr(d, nullptr, 0), -EOPNOTSUPP);

    OpenDir dir(d);
    Reader r;
    r.read_all(&dir.file, 1);
    EXPECT_EQ(r.names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(r.inos, (std::vector<u64>{in->i_ino, 1}));
    char buf[4];
    s64 pos = 0;
    EXPECT_EQ(dir.file.f_op->read(&dir.file, buf, sizeof(buf), &pos), -EISDIR);
}

TEST_F(SimpleFs, WriteEndZeroesWhatWasNotCopiedAndGrowsTheSizeByTheCopy)
{
    inode in{};
    in.i_mapping = &in.i_data;
    in.i_data.host = &in;
    in.i_size = 100;
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    memset(page_address(pg), 0xaa, 4096);
    get_page(pg);  // the test's own, kept across the write end's put
    ASSERT_TRUE(trylock_page(pg));

    // A 100-byte write at 4096 + 50 of which only 60 bytes arrived.
    EXPECT_EQ(simple_write_end(nullptr, &in.i_data, 4096 + 50, 100, 60, pg, nullptr), 60);
    auto* bytes = static_cast<unsigned char*>(page_address(pg));
    EXPECT_EQ(bytes[109], 0xaa);
    for (int i = 110; i < 150; i++)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[150], 0xaa);
    EXPECT_EQ(in.i_size, 4096 + 110);
    EXPECT_TRUE(PageUptodate(pg));
    EXPECT_FALSE(PageLocked(pg));
    EXPECT_TRUE(pg->flags & PG_dirty);

    // On an up-to-date page nothing is zeroed, and a write inside the size keeps it.
    ASSERT_TRUE(trylock_page(pg));
    get_page(pg);
    EXPECT_EQ(simple_write_end(nullptr, &in.i_data, 0, 20, 5, pg, nullptr), 5);
    EXPECT_EQ(bytes[10], 0xaa);
    EXPECT_EQ(in.i_size, 4096 + 110);

    // readpage fills a page with zeros.
    ASSERT_TRUE(trylock_page(pg));
    pg->flags &= ~PG_uptodate;
    EXPECT_EQ(simple_readpage(nullptr, pg), 0);
    EXPECT_EQ(bytes[4095], 0);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_TRUE(PageUptodate(pg));
    EXPECT_FALSE(PageLocked(pg));
    pg->flags &= ~(PG_uptodate | PG_dirty);
    put_page(pg);
}

TEST_F(SimpleFs, AddressableSizesFollowTheBlockAndPageLimits)
{
    struct {
        unsigned bits;
        u64 blocks;
        int result;
    } cases[] = {
        {9, 0, 0},       {8, 0, 0},  // nothing to address
        {8, 1, -EINVAL}, {13, 1, -EINVAL},
        {9, 1, 0},       {12, 1, 0},
        {12, 0x100000000ULL, 0},          // the last page index is 2^32 - 1
        {12, 0x100000001ULL, -EFBIG},
        {9, 0x800000000ULL, 0},           // 512-byte blocks, 8 per page
        {9, 0x800000001ULL, -EFBIG},
        {10, ~0ULL >> 1, -EFBIG},         // sector numbers would overflow
    };
    for (auto& c : cases)
        EXPECT_EQ(generic_check_addressable(c.bits, c.blocks), c.result) << c.bits << "/" << c.blocks;
}

// Handle decoding asks for (number, generation) and turns a miss into -ESTALE.
struct AskedFor {
    u64 ino = 0;
    u32 gen = 0;
    int calls = 0;
} asked;
inode* handle_inode;
inode* get_inode_for_handle(superblock*, u64 ino, u32 gen)
{
    asked.ino = ino;
    asked.gen = gen;
    asked.calls++;
    return handle_inode;
}

TEST_F(SimpleFs, HandleDecodersReadTheGenericWords)
{
    Tree t;
    superblock& sb = t.sb;
    const u32 fh[4] = {11, 22, 33, 44};
    struct {
        bool parent;  // generic_fh_to_parent
        int len, type;
        bool called;
        u64 ino;
        u32 gen;
        bool null_result;
    } cases[] = {
        {false, 1, 1, false, 0, 0, true},
        {false, 2, 1, true, 11, 22, false},
        {false, 4, 2, true, 11, 22, false},
        {false, 2, 3, false, 0, 0, false},  // unknown type: -ESTALE
        {true, 2, 2, false, 0, 0, true},
        {true, 3, 2, true, 33, 0, false},   // no parent generation word
        {true, 4, 2, true, 33, 44, false},
        {true, 4, 1, false, 0, 0, false},
    };
    for (auto& c : cases) {
        asked = {};
        handle_inode = nullptr;  // the file is gone
        dentry* d = c.parent ? generic_fh_to_parent(&sb, fh, c.len, c.type, get_inode_for_handle)
                             : generic_fh_to_dentry(&sb, fh, c.len, c.type, get_inode_for_handle);
        if (c.null_result) {
            EXPECT_EQ(d, nullptr);
        } else {
            EXPECT_EQ(PTR_ERR(d), -ESTALE);
        }
        EXPECT_EQ(asked.calls, c.called ? 1 : 0);
        EXPECT_EQ(asked.ino, c.ino);
        EXPECT_EQ(asked.gen, c.gen);
    }

    // A found inode comes back as a dentry for it.
    handle_inode = new_inode(&sb);
    handle_inode->i_mode = S_IFREG | 0644;
    dentry* d = generic_fh_to_dentry(&sb, fh, 2, FILEID_INO32_GEN, get_inode_for_handle);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_EQ(d->d_inode, handle_inode);
    dput(d);
}

TEST_F(SimpleFs, AnonymousInodesArePrivateDirtyAndTypeless)
{
    Tree t;
    superblock& sb = t.sb;
    inode* a = alloc_anon_inode(&sb);
    inode* b = alloc_anon_inode(&sb);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_NE(a->i_ino, b->i_ino);
    EXPECT_EQ(a->i_mode, 0600);
    EXPECT_EQ(a->i_state & I_DIRTY, I_DIRTY);
    EXPECT_TRUE(a->i_flags & S_PRIVATE);
    EXPECT_EQ(a->i_mapping->a_ops, &anon_aops);
    EXPECT_EQ(a->i_mapping->a_ops->set_page_dirty(nullptr), 0);
    EXPECT_EQ(a->i_ctime.tv_sec, a->i_mtime.tv_sec);
    iput(a);
    iput(b);

    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(alloc_anon_inode(&sb)), -ENOMEM);
}

}  // namespace
}  // namespace varnu
