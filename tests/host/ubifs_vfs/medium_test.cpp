// Inode nodes whose fields were changed on the medium, CRC and all: the read of the inode, of
// its data and of its directory refuses them with an error and leaves the rest of the volume
// readable; nothing reaches an assertion or a link count below zero.
#include "vfs_fixture.h"

#include <varnu/crc32.h>

namespace varnu::ubifstest {
namespace {

struct node_place {
    int lnum = -1;
    int offs = -1;
    u64 sqnum = 0;
};

struct MediumInodes : VfsTest {
    std::vector<u8> data = pattern(6000, 11);
    int min_io = 8;

    void SetUp() override
    {
        VfsTest::SetUp();
        // The whole-volume checks would refuse the edited volume at the mount already; what is
        // tested here is what a mount without them meets when the inode is reached.
        ubifs_debug_globals = UBIFS_CHK_GENERAL;
    }

    // The default file system with a directory holding a file of two blocks, another file at
    // the root, cleanly unmounted.
    void make_volume()
    {
        ASSERT_NO_FATAL_FAILURE(volume({}));
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        ASSERT_EQ(mkdir("", "d"), 0);
        ASSERT_EQ(create("d", "f"), 0);
        ASSERT_EQ(create("", "other"), 0);
        ASSERT_EQ(write("d/f", 0, data), ssize_t(data.size()));
        ASSERT_EQ(write("other", 0, data), ssize_t(data.size()));
        // The data reaches the flash first and the inode node after it.
        filp* f = open("d/f", O_WRONLY);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ubifs_file_sync(f, 0, -1, 0), 0);
        close(f);
        iattr mode{};
        mode.ia_valid = ATTR_MODE;
        mode.ia_mode = S_IFREG | 0600;
        ASSERT_EQ(change_attrs("d/f", mode), 0);
        min_io = fs()->min_io_size;
        unmount();
    }

    // Where the index has the inode node of the file at `rel` (the root for ""), from a
    // read-only mount.
    node_place place_of(const std::string& rel)
    {
        node_place p;
        EXPECT_EQ(mount(), 0) << log;
        if (!sb)
            return p;
        dentry* d = rel.empty() ? dget(root()) : walk(rel);
        EXPECT_NE(d, nullptr) << rel;
        if (d) {
            ubifs_key key;
            ino_key_init(&key, u32(d->d_inode->i_ino));
            std::vector<u8> node(UBIFS_MAX_INO_NODE_SZ);
            EXPECT_EQ(ubifs_tnc_fetch(fs(), &key, node.data(), &p.lnum, &p.offs), 0);
            p.sqnum = le64_to_cpu(reinterpret_cast<ubifs_ch*>(node.data())->sqnum);
            dput(d);
        }
        unmount();
        return p;
    }

    // Changes the inode node at `p` and seals it again, so that only its checks can tell.
    void edit_inode(const node_place& p, const std::function<void(ubifs_ino_node*)>& change)
    {
        ubi_volume_desc* desc = ubi_open_volume(ubi_num, 0, UBI_READWRITE);
        ASSERT_FALSE(IS_ERR(desc));
        const int size = leb_size();
        std::vector<u8> leb(static_cast<size_t>(size));
        ASSERT_EQ(ubi_leb_read(desc, p.lnum, reinterpret_cast<char*>(leb.data()), 0, size, 0), 0);
        auto* ino = reinterpret_cast<ubifs_ino_node*>(leb.data() + p.offs);
        ASSERT_EQ(ino->ch.node_type, UBIFS_INO_NODE);
        change(ino);
        u32 len = le32_to_cpu(ino->ch.len);
        ino->ch.crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, leb.data() + p.offs + 8, len - 8));
        size_t used = leb.size();
        while (used > 0 && leb[used - 1] == 0xFF)
            used--;
        used = (used + size_t(min_io) - 1) / size_t(min_io) * size_t(min_io);
        ASSERT_EQ(ubi_leb_change(desc, p.lnum, leb.data(), int(used)), 0);
        ubi_close_volume(desc);
    }

    // Lists the whole directory at `rel`: the iterate result.
    int read_dir(const std::string& rel)
    {
        dentry* d = walk(rel);
        if (!d)
            return -ENOENT;
        dir_context c{};
        c.actor = [](dir_context*, const char*, int, s64, u64, unsigned) { return 0; };
        filp f{};
        f.f_inode = d->d_inode;
        inode_lock_shared(d->d_inode);
        int err = d->d_inode->i_fop->iterate_shared(&f, &c);
        inode_unlock_shared(d->d_inode);
        dput(d);
        return err;
    }

    // Reads the first page of the file at `rel`: 0 or the read's error.
    int read_first_page(const std::string& rel)
    {
        dentry* d = walk(rel);
        if (!d)
            return -ENOENT;
        page* pg = read_cache_page(d->d_inode->i_mapping, 0, nullptr, nullptr);
        dput(d);
        if (IS_ERR(pg))
            return int(PTR_ERR(pg));
        put_page(pg);
        return 0;
    }

    void expect_no_assertion()
    {
        EXPECT_FALSE(logged("UBIFS assert failed")) << log;
        EXPECT_FALSE(logged("WARNING")) << log;
    }
};

struct creation_case {
    const char* name;
    const char* rel;      // the inode edited
    s64 below_own;        // creat_sqnum = its node's sqnum - below_own (negative: above)
    bool lookup_refused;  // the name's lookup fails (else the reads of its nodes do)
};
const creation_case creation_cases[] = {
    {"FileEqualToItsNode", "d/f", 0, true},
    {"FileFarAbove", "d/f", -(s64(1) << 40), true},
    {"FileAboveItsData", "d/f", 1, false},
    {"DirectoryEqualToItsNode", "d", 0, true},
    {"DirectoryAboveItsEntries", "d", 1, false},
};

struct CreationNumber : MediumInodes, ::testing::WithParamInterface<creation_case> {};

// A creation number at or past the inode node's own sequence number is refused when the
// inode is read; one just below it, but past the nodes that belong to the inode, makes those
// nodes bad when they are read. Either way the error is -EINVAL, and the other file reads.
TEST_P(CreationNumber, FromTheMediumIsChecked)
{
    const creation_case& c = GetParam();
    body([&] {
        ASSERT_NO_FATAL_FAILURE(make_volume());
        node_place p = place_of(c.rel);
        ASSERT_GE(p.lnum, 0);
        ASSERT_NO_FATAL_FAILURE(edit_inode(p, [&](ubifs_ino_node* ino) {
            ino->creat_sqnum = cpu_to_le64(p.sqnum - u64(c.below_own));
        }));
        log.clear();
        ASSERT_EQ(mount(), 0) << log;
        dentry* d = tree_view::walk(sb, c.rel);
        if (c.lookup_refused) {
            ASSERT_TRUE(IS_ERR(d));
            EXPECT_EQ(PTR_ERR(d), -EINVAL);
            EXPECT_TRUE(logged("validation failed, error 6")) << log;
            EXPECT_TRUE(logged("dead directory entry")) << log;
        } else {
            ASSERT_FALSE(IS_ERR(d));
            dput(d);
            if (std::string(c.rel) == "d") {
                EXPECT_EQ(read_dir("d"), -EINVAL);
                EXPECT_TRUE(logged("cannot find next direntry, error -22")) << log;
            } else {
                // The page cache answers a page that could not be read with -EIO.
                EXPECT_EQ(read_first_page("d/f"), -EIO);
                EXPECT_TRUE(logged("bad data node (block 0")) << log;
            }
        }
        expect_no_assertion();
        EXPECT_EQ(contents("other"), data);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, CreationNumber, ::testing::ValuesIn(creation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoLinks : MediumInodes, ::testing::WithParamInterface<const char*> {};

// A file or directory reached by its name with no links is corrupt: its lookup fails, so no
// unlink or rmdir takes the count below zero, and the name's inode is not deleted by its last
// reference.
TEST_P(NoLinks, NameIsRefused)
{
    const std::string rel = GetParam();
    body([&] {
        ASSERT_NO_FATAL_FAILURE(make_volume());
        node_place p = place_of(rel);
        ASSERT_GE(p.lnum, 0);
        ASSERT_NO_FATAL_FAILURE(edit_inode(p, [](ubifs_ino_node* ino) { ino->nlink = 0; }));
        log.clear();
        ASSERT_EQ(mount("ubi0:rootfs", 0), 0) << log;
        EXPECT_EQ(rel == "d" ? rmdir("", "d") : unlink("d", "f"), -EINVAL);
        EXPECT_TRUE(logged("validation failed, error 7")) << log;
        EXPECT_TRUE(logged("dead directory entry")) << log;
        expect_no_assertion();
        EXPECT_EQ(contents("other"), data);
        unmount();
        // The node is still there: nothing was deleted behind the name.
        ASSERT_EQ(mount(), 0) << log;
        dentry* d = tree_view::walk(sb, rel);
        ASSERT_TRUE(IS_ERR(d));
        EXPECT_EQ(PTR_ERR(d), -EINVAL);
        EXPECT_EQ(read_dir(""), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Names, NoLinks, ::testing::Values("d/f", "d"),
                         [](const auto& info) { return std::string(info.param) == "d" ? "Directory" : "File"; });

// The root without links fails the mount with the same error.
TEST_F(MediumInodes, RootWithoutLinksFailsTheMount)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(make_volume());
        node_place p = place_of("");
        ASSERT_GE(p.lnum, 0);
        ASSERT_NO_FATAL_FAILURE(edit_inode(p, [](ubifs_ino_node* ino) { ino->nlink = 0; }));
        log.clear();
        EXPECT_EQ(mount(), -EINVAL);
        EXPECT_TRUE(logged("inode 1 validation failed, error 7")) << log;
        expect_no_assertion();
    });
}

}  // namespace
}  // namespace varnu::ubifstest
