// The mount listings: the three line formats over one small namespace (flags, escaping,
// bind roots, propagation tags, the file system's own texts), the rule that drops mounts
// outside the reader's root, reading in pieces through the cached position, and poll.
#include "mntns_fixture.h"

#include <host_uaccess.h>

namespace varnu {
namespace {

using mntns_test::dev;
using mntns_test::MountNsFixture;
using mntns_test::SeqBuf;
using mntns_test::TestSb;

int show_size_option(seq_file* m, dentry*)
{
    seq_puts(m, ",size=10");
    return 0;
}
int show_stats_text(seq_file* m, dentry*)
{
    seq_puts(m, "stats");
    return 0;
}
const super_operations options_ops = {
    .show_options = show_size_option,
    .show_stats = show_stats_text,
};

int failing_devname(seq_file*, dentry*) { return -EIO; }
const super_operations bad_devname_ops = {.show_devname = failing_devname};

// Three mounts: the root of A; B (with a subtype, superblock flags and its own options text)
// on A's "mnt" with per-mount flags and a source that needs escaping; and a read-only bind of
// A's "sub" on A's "data dir", shared and a slave of B.
struct Listings : MountNsFixture {
    TestSb* a = nullptr;
    TestSb* b = nullptr;
    mount* root = nullptr;
    mount* mb = nullptr;
    mount* bind = nullptr;

    void SetUp() override
    {
        MountNsFixture::SetUp();
        a = new_sb(dev(8, 1));
        b = new_sb(dev(0, 5));
        b->sb.s_subtype = "inner";
        b->sb.s_flags = SB_SYNCHRONOUS | SB_LAZYTIME;
        b->sb.s_op = &options_ops;
        dentry* mnt = a->mkdir(a->sb.s_root, "mnt");
        dentry* data = a->mkdir(a->sb.s_root, "data dir");
        dentry* sub = a->mkdir(a->sb.s_root, "sub");
        root = add_mount(a, a->sb.s_root, "/dev/root", MFLAG_RELATIME);
        mb = add_mount(b, b->sb.s_root, "tmp src", MFLAG_NOSUID | MFLAG_NODEV, root, mnt);
        bind = add_mount(a, sub, "/dev/root", MFLAG_READONLY | MFLAG_SHARED, root, data);
        bind->mnt_group_id = 4;
        mb->mnt_group_id = 7;
        bind->mnt_master = mb;
        chroot(root, a->sb.s_root);
    }
    void TearDown() override
    {
        bind->mnt_master = nullptr;
        MountNsFixture::TearDown();
    }

    std::string read_all(mount_line_fn show)
    {
        mount_listing* l = mount_listing_open(current, show);
        EXPECT_FALSE(IS_ERR(l));
        if (IS_ERR(l))
            return "";
        SeqBuf out;
        s64 pos = 0;
        EXPECT_EQ(mount_listing_read(l, &out.m, &pos), 0);
        mount_listing_release(l);
        return out.text();
    }
    std::string ids(mount* m)
    {
        return std::to_string(m->mnt_id) + " " + std::to_string(m->mnt_parent->mnt_id) + " ";
    }
};

TEST_F(Listings, EachFormatShowsEveryMountWithItsFlagsAndEscapedTexts)
{
    EXPECT_EQ(read_all(show_mounts_line),
              "/dev/root / testfs rw,relatime 0 0\n"
              "tmp\\040src /mnt testfs.inner rw,sync,lazytime,nosuid,nodev,size=10 0 0\n"
              "/dev/root /data\\040dir testfs ro 0 0\n");
    EXPECT_EQ(read_all(show_mountinfo_line),
              ids(root) + "8:1 / / rw,relatime - testfs /dev/root rw\n" +
              ids(mb) + "0:5 / /mnt rw,nosuid,nodev - testfs.inner tmp\\040src rw,sync,lazytime,size=10\n" +
              ids(bind) + "8:1 /sub /data\\040dir ro shared:4 master:7 - testfs /dev/root rw\n");
    EXPECT_EQ(read_all(show_mountstats_line),
              "device /dev/root mounted on / with fstype testfs\n"
              "device tmp\\040src mounted on /mnt with fstype testfs.inner stats\n"
              "device /dev/root mounted on /data\\040dir with fstype testfs\n");
}

// The read-only state in "mounts" is the mount's or its superblock's; mountinfo shows the
// mount's before the tags and the superblock's after the type.
TEST_F(Listings, ReadOnlyIsShownPerMountAndPerSuperblock)
{
    bind->mnt.mnt_flags &= ~MFLAG_READONLY;
    a->sb.s_flags |= SB_RDONLY;
    SeqBuf out;
    mount_listing* l = mount_listing_open(current, show_mounts_line);
    ASSERT_FALSE(IS_ERR(l));
    ASSERT_EQ(show_mounts_line(&out.m, l, bind), 0);
    EXPECT_EQ(out.text(), "/dev/root /data\\040dir testfs ro 0 0\n");
    out.clear();
    ASSERT_EQ(show_mountinfo_line(&out.m, l, bind), 0);
    EXPECT_EQ(out.text(), ids(bind) + "8:1 /sub /data\\040dir rw shared:4 master:7 - testfs /dev/root ro\n");
    mount_listing_release(l);
}

// After a change of root only what lies below it is listed, with paths relative to it.
TEST_F(Listings, MountsOutsideTheReadersRootAreLeftOut)
{
    chroot(mb, b->sb.s_root);
    EXPECT_EQ(read_all(show_mounts_line),
              "tmp\\040src / testfs.inner rw,sync,lazytime,nosuid,nodev,size=10 0 0\n");
    EXPECT_EQ(read_all(show_mountinfo_line),
              ids(mb) + "0:5 / / rw,nosuid,nodev - testfs.inner tmp\\040src rw,sync,lazytime,size=10\n");
    EXPECT_EQ(read_all(show_mountstats_line),
              "device tmp\\040src mounted on / with fstype testfs.inner stats\n");
}

TEST_F(Listings, AFailingDeviceNameEndsTheLineWithItsError)
{
    b->sb.s_op = &bad_devname_ops;
    mount_listing* l = mount_listing_open(current, show_mounts_line);
    ASSERT_FALSE(IS_ERR(l));
    SeqBuf out;
    EXPECT_EQ(show_mounts_line(&out.m, l, mb), -EIO);
    EXPECT_EQ(show_mountinfo_line(&out.m, l, mb), -EIO);
    EXPECT_EQ(show_mountstats_line(&out.m, l, mb), -EIO);
    s64 pos = 0;
    out.clear();
    EXPECT_EQ(mount_listing_read(l, &out.m, &pos), -EIO);
    EXPECT_EQ(pos, 1);  // the first line stands, the failing one is not counted
    mount_listing_release(l);
}

// Reads that end between records resume at the next record, each line exactly once, and a
// change of the namespace between reads finds its position again by counting.
TEST_F(Listings, ReadingInPiecesGivesEachLineOnce)
{
    std::string whole = read_all(show_mountinfo_line);
    mount_listing* l = mount_listing_open(current, show_mountinfo_line);
    ASSERT_FALSE(IS_ERR(l));
    std::string pieces;
    s64 pos = 0;
    for (int reads = 0; reads < 10; reads++) {
        // Room for one line at most: every read ends between two records.
        SeqBuf out(90);
        ASSERT_EQ(mount_listing_read(l, &out.m, &pos), 0);
        if (!out.m.count)
            break;
        pieces += out.text();
        if (reads == 0) {
            EXPECT_EQ(l->cached_index, 1);
            EXPECT_EQ(l->cached_mount, &mb->mnt_list);
        }
        if (reads == 1)
            namespace_touch(ns);  // the cache is refilled from the position
    }
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(pos, 3);
    mount_listing_release(l);
}

TEST_F(Listings, PollReportsEachChangeOnce)
{
    mount_listing* l = mount_listing_open(current, show_mounts_line);
    ASSERT_FALSE(IS_ERR(l));
    EXPECT_EQ(mount_listing_poll(l), 0x41u);
    namespace_touch(ns);
    EXPECT_EQ(mount_listing_poll(l), 0x4bu);
    EXPECT_EQ(mount_listing_poll(l), 0x41u);
    mount_listing_release(l);
}

TEST_F(Listings, OpeningNeedsANamespaceAndARoot)
{
    current->nsproxy->mnt_ns = nullptr;
    EXPECT_EQ(PTR_ERR(mount_listing_open(current, show_mounts_line)), -EINVAL);
    current->nsproxy->mnt_ns = ns;
    current->fs = nullptr;
    EXPECT_EQ(PTR_ERR(mount_listing_open(current, show_mounts_line)), -ENOENT);
    current->fs = &fs;
    int root_refs = root->mnt_count;
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(mount_listing_open(current, show_mounts_line)), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(atomic_read(&ns->count), 1);  // no reference left behind
    EXPECT_EQ(root->mnt_count, root_refs) << "the reader's root was not given back";
}

// The escaping writers: each character of the set becomes three octal digits, and a text
// that does not fit marks overflow instead of being cut.
TEST(SeqEscape, EscapesTheSetAndOverflowsWhole)
{
    SeqBuf out;
    seq_escape(&out.m, "a b\tc\nd\\e", " \t\n\\");
    EXPECT_EQ(out.text(), "a\\040b\\011c\\012d\\134e");
    SeqBuf small(8);
    seq_escape(&small.m, "ab cd", " ");
    EXPECT_TRUE(seq_has_overflowed(&small.m));
    // The escape needs four bytes where the source gave up one: refused once it would catch up.
    char tight[8] = " y";
    EXPECT_EQ(mangle_path(tight, tight, " "), nullptr);
    char roomy[16] = "      x y";
    char* end = mangle_path(roomy, roomy + 6, " ");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(roomy, size_t(end - roomy)), "x\\040y");
}

}  // namespace
}  // namespace varnu
