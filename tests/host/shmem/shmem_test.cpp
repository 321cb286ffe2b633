// tmpfs: mount parameters with their limits and what the mount table shows, remounting,
// the inode and block limits (ENOSPC keeping what was stored), directory sizes and links,
// symbolic links inline and in a page, and the data of files through write(), read() and
// the fault path of shared mappings after writes, holes, truncation and fallocate.
#include "shmem_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <varnu/bitops.h>
#include <varnu/capability.h>
#include <varnu/initramfs.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>
#include <varnu/xarray.h>
#include <varnu/splice.h>
#include <varnu/resource.h>
#include <varnu/signal.h>
#include <varnu/user_record.h>
#include <varnu/ramfs.h>

#include <uapi/varnu/fs.h>
#include <varnu/exportfs.h>
#include <varnu/fs_context.h>
#include <varnu/xattr.h>
#include <varnu/libfs.h>
#include <varnu/mmzone.h>
#include <varnu/seq_file.h>

namespace varnu::shmem_test {
namespace {

// ---- mount parameters ----

struct option_case {
    const char* options;
    int err;
    u64 max_blocks;  // ~0: the default (half of RAM)
    u64 max_inodes;  // ~0: the default
    // The complete i_mode of the root directory, file type bits included.
    u16 root_mode;
    const char* shown;  // null: the default size shown as computed
};

// Zero cannot mark the default, because a row with nr_inodes=0 expects a real limit of 0, which
// means no limit.
constexpr u64 DEF = ~0ull;

// Sizes are rounded up to whole 4096-byte blocks and shown in KiB: 1k becomes 1 block and reads
// back as 4k, and nr_blocks=3 reads back as 12k. Modes are octal and cut to 07777, so 17777 is
// stored and shown as 7777. Values equal to the default, such as mode=1777, are not shown.
const option_case option_cases[] = {
    {"", 0, DEF, DEF, S_IFDIR | 01777, ""},
    {"size=1k", 0, 1, DEF, S_IFDIR | 01777, ",size=4k"},
    {"size=1m", 0, 256, DEF, S_IFDIR | 01777, ",size=1024k"},
    {"size=10x", -EINVAL, 0, 0, 0, ""},
    {"nr_blocks=3", 0, 3, DEF, S_IFDIR | 01777, ",size=12k"},
    {"nr_blocks=3q", -EINVAL, 0, 0, 0, ""},
    {"nr_inodes=0", 0, DEF, 0, S_IFDIR | 01777, ",nr_inodes=0"},
    {"nr_inodes=2k", 0, DEF, 2048, S_IFDIR | 01777, ",nr_inodes=2048"},
    {"mode=1777", 0, DEF, DEF, S_IFDIR | 01777, ""},
    {"mode=17777", 0, DEF, DEF, S_IFDIR | 07777, ",mode=7777"},
    {"mode=700", 0, DEF, DEF, S_IFDIR | 0700, ",mode=700"},
    {"uid=5,gid=6", 0, DEF, DEF, S_IFDIR | 01777, ",uid=5,gid=6"},
    {"huge=never", 0, DEF, DEF, S_IFDIR | 01777, ""},
    {"huge=always", -EINVAL, 0, 0, 0, ""},
    {"huge=sometimes", -EINVAL, 0, 0, 0, ""},
    {"mpol=default", -EINVAL, 0, 0, 0, ""},
    {"color=blue", -EINVAL, 0, 0, 0, ""},
};

class option_table : public shmem_fixture, public ::testing::WithParamInterface<option_case> {};

TEST_P(option_table, ParametersSetTheLimitsAndTheRootAndShowWhenNotDefault)
{
    const option_case& oc = GetParam();
    // This is a second instance beside the fixture's own mount. Whatever a refused mount leaves
    // allocated shows up in the tear-down's count of live memory.
    vfsmount* m = mount(oc.options);
    if (oc.err) {
        EXPECT_EQ(IS_ERR(m) ? PTR_ERR(m) : 0, oc.err);
        if (!IS_ERR(m))
            kern_unmount(m);
        return;
    }
    ASSERT_FALSE(IS_ERR(m)) << PTR_ERR(m);
    auto* sbi = static_cast<shmem_sb_info*>(m->mnt_sb->s_fs_info);
    EXPECT_EQ(sbi->max_blocks, oc.max_blocks == DEF ? totalram_pages() / 2 : oc.max_blocks);
    EXPECT_EQ(sbi->max_inodes, oc.max_inodes == DEF ? totalram_pages() / 2 : oc.max_inodes);
    // With a limit, the root directory uses one inode, so nr_inodes=2k leaves 2047 free. Without a
    // limit nothing is counted and free_inodes stays 0, hence the comparison with 1.
    EXPECT_EQ(sbi->free_inodes + 1, sbi->max_inodes ? sbi->max_inodes : 1u) << "the root holds one inode";
    inode* r = m->mnt_root->d_inode;
    EXPECT_EQ(r->i_mode, oc.root_mode);
    if (strstr(oc.options, "uid=5")) {
        EXPECT_EQ(r->i_uid.val, 5u);
        EXPECT_EQ(r->i_gid.val, 6u);
    }
    // A sequence file built by hand over a small buffer lets the option printer be called
    // directly. Its count, not a terminating NUL, gives the length of the text.
    char buf[96] = {};
    seq_file sf = {buf, sizeof(buf), 0, 0};
    EXPECT_EQ(m->mnt_sb->s_op->show_options(&sf, m->mnt_root), 0);
    EXPECT_EQ(std::string(buf, sf.count), oc.shown);
    kern_unmount(m);
}

INSTANTIATE_TEST_SUITE_P(tmpfs, option_table, ::testing::ValuesIn(option_cases));

TEST_F(shmem_fixture, SizeAsAPercentageOfRam)
{
    vfsmount* m = mount("size=50%");
    ASSERT_FALSE(IS_ERR(m));
    auto* sbi = static_cast<shmem_sb_info*>(m->mnt_sb->s_fs_info);
    // The percentage is taken of the bytes and then rounded up to a block. With 1001 pages of RAM,
    // half is 2050048 bytes, or 500.5 blocks, so the limit is 501, while the default limit of
    // totalram_pages() / 2 would be 500.
    EXPECT_EQ(sbi->max_blocks, u32((u64(totalram_pages()) * 4096 * 50 / 100 + 4095) / 4096));
    kern_unmount(m);
}

TEST_F(shmem_fixture, LegacyOptionStringsKeepCommasBeforeDigitsInTheValue)
{
    // "size=1,2" is not two options: the comma before a digit stays in the value, which
    // then is not a number.
    EXPECT_EQ(PTR_ERR(mount("size=1,2")), -EINVAL);
    vfsmount* m = mount(",,mode=711,,");
    ASSERT_FALSE(IS_ERR(m)) << "empty options are skipped";
    EXPECT_EQ(m->mnt_root->d_inode->i_mode, S_IFDIR | 0711);
    kern_unmount(m);
}

struct remount_case {
    const char* mount_options;
    const char* remount_options;
    int err;
    // The limits expected after the attempt. For a refused remount these are the limits from the
    // mount, and 0 means no limit.
    u32 max_blocks, max_inodes;
};

class remount_table : public shmem_fixture, public ::testing::WithParamInterface<remount_case> {};

TEST_P(remount_table, RemountChangesLimitsOnlyWhereItCan)
{
    const remount_case& rc = GetParam();
    vfsmount* m = mount(rc.mount_options);
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_sb;
    // The remount changes this structure in place, so the pointer taken before it serves for the
    // checks after it.
    auto* sbi = static_cast<shmem_sb_info*>(sb->s_fs_info);
    fs_context* fc = fs_context_for_reconfigure(m->mnt_root, 0, 0);
    ASSERT_FALSE(IS_ERR(fc));
    char buf[64];
    strcpy(buf, rc.remount_options);
    int err = parse_mount_data_blob(fc, buf);
    // A parse error skips the remount itself. The context is released on both paths, since it
    // holds what the parser stored in it.
    if (!err) {
        // reconfigure_superblock expects its caller to hold s_umount for writing.
        down_write(&sb->s_umount);
        err = reconfigure_superblock(fc);
        up_write(&sb->s_umount);
    }
    put_fs_context(fc);
    EXPECT_EQ(err, rc.err);
    EXPECT_EQ(sbi->max_blocks, rc.max_blocks);
    EXPECT_EQ(sbi->max_inodes, rc.max_inodes);
    EXPECT_EQ(sbi->mode, SHMEM_DEFAULT_MODE) << "a remount never changes the mode";
    kern_unmount(m);
}

// An instance mounted without a limit cannot be given one later, so the first two rows fail and
// keep 0. The other direction works: size=0 lifts the block limit of 8 and leaves the 4 inodes
// alone. In the fourth row mode=700 is accepted by the parser but has no effect on the stored
// mode.
const remount_case remount_cases[] = {
    {"nr_blocks=0,nr_inodes=0", "size=1m", -EINVAL, 0, 0},
    {"nr_blocks=0,nr_inodes=0", "nr_inodes=10", -EINVAL, 0, 0},
    {"nr_blocks=8,nr_inodes=4", "size=0", 0, 0, 4},
    {"nr_blocks=8,nr_inodes=4", "nr_blocks=16,nr_inodes=9,mode=700", 0, 16, 9},
    {"nr_blocks=8,nr_inodes=4", "nr_inodes=0", 0, 8, 0},
};

INSTANTIATE_TEST_SUITE_P(tmpfs, remount_table, ::testing::ValuesIn(remount_cases));

TEST_F(shmem_fixture, RemountBelowCurrentUseIsRefusedAndChangesNothing)
{
    int fd = open_file("f");
    ASSERT_EQ(pwrite(fd, std::string(3 * PG, 'u'), 0), 3 * PG);
    ASSERT_EQ(create("g"), 0);
    superblock* sb = root->d_sb;
    // The instance has 3 blocks in use and 3 inodes, for the root, f and g, so a limit of 2 is too
    // low for either. The fixture's limits of 64k, which is 16 blocks, and 8 inodes must survive
    // both attempts, leaving 8 - 3 = 5 inodes free.
    for (const char* opts : {"nr_blocks=2", "nr_inodes=2"}) {
        fs_context* fc = fs_context_for_reconfigure(root, 0, 0);
        ASSERT_FALSE(IS_ERR(fc));
        char buf[32];
        strcpy(buf, opts);
        int err = parse_mount_data_blob(fc, buf);
        if (!err) {
            down_write(&sb->s_umount);
            err = reconfigure_superblock(fc);
            up_write(&sb->s_umount);
        }
        put_fs_context(fc);
        EXPECT_EQ(err, -EINVAL) << opts;
    }
    EXPECT_EQ(sbinfo()->max_blocks, 16u);
    EXPECT_EQ(sbinfo()->max_inodes, 8u);
    EXPECT_EQ(sbinfo()->free_inodes, 5u) << "root, f and g";
}

// ---- limits ----

TEST_F(shmem_fixture, TheBlockLimitEndsAWriteShortAndKeepsWhatWasWritten)
{
    int fd = open_file("f");
    std::string data(20 * PG, '\0');
    // The period of 23 does not divide the page size: each page starts 2 letters further on than
    // the one before, so the 16 stored pages all differ and a misplaced one would be noticed.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char('a' + i % 23);
    // Running out of blocks after some data is stored gives a short count, not an error. The next
    // write cannot store a single byte, and that one returns -ENOSPC.
    EXPECT_EQ(pwrite(fd, data, 0), 16 * PG) << "64k: 16 pages";
    EXPECT_EQ(pwrite(fd, "more", 16 * PG), -ENOSPC);
    EXPECT_EQ(size_of(fd), 16 * PG);
    EXPECT_EQ(pread(fd, 20 * PG, 0), data.substr(0, 16 * PG));
    EXPECT_EQ(sbinfo()->used_blocks, 16);
    // i_blocks counts units of 512 bytes, 8 to a page, so 16 pages give 128.
    EXPECT_EQ(inode_of(fd)->i_blocks, 16u * 8);
    kstatfs st{};
    ASSERT_EQ(root->d_sb->s_op->statfs(root, &st), 0);
    EXPECT_EQ(st.f_type, s32(TMPFS_MAGIC));
    EXPECT_EQ(st.f_blocks, 16u);
    EXPECT_EQ(st.f_bfree, 0u);
    EXPECT_EQ(st.f_files, 8u);
    // Of the 8 inodes, the root and f are taken.
    EXPECT_EQ(st.f_ffree, 6u);
    // Truncation gives the blocks back.
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), PG + 1), 0);
    // PG + 1 bytes reach into a second page, so 2 of the 16 blocks stay in use.
    EXPECT_EQ(sbinfo()->used_blocks, 2);
    // Only the page written to takes a block. The pages skipped between the new end and page 10
    // are holes and cost nothing.
    EXPECT_EQ(pwrite(fd, "again", 10 * PG), 5);
}

TEST_F(shmem_fixture, FallocateBeyondTheLimitAllocatesNothing)
{
    int fd = open_file("f");
    EXPECT_EQ(sys_fallocate(fd, 0, 0, 17 * PG), -ENOSPC);
    EXPECT_EQ(sbinfo()->used_blocks, 0);
    EXPECT_EQ(cached_pages(fd), 0u);
    // These pages exist before the failing call, so its undo must tell them from its own. With 10
    // of 16 blocks used, it can add pages 10 to 15 and has to remove just those.
    ASSERT_EQ(pwrite(fd, std::string(10 * PG, 'k'), 0), 10 * PG);
    // Room for 6 pages only: the 7th fails, and the 6 this call added go again.
    EXPECT_EQ(sys_fallocate(fd, 0, 10 * PG, 7 * PG), -ENOSPC);
    EXPECT_EQ(sbinfo()->used_blocks, 10);
    EXPECT_EQ(cached_pages(fd), 10u);
    EXPECT_EQ(size_of(fd), 10 * PG);
    EXPECT_EQ(pread(fd, 10 * PG, 0), std::string(10 * PG, 'k'));
}

TEST_F(shmem_fixture, TheInodeLimitCountsFilesAndExtraLinks)
{
    // 8 inodes, the root holds one.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(create(("f" + std::to_string(i)).c_str()), 0);
    dentry* f0 = nullptr;
    inode_lock(root->d_inode);
    // The lookup runs under the directory's lock and returns a referenced dentry, which is kept as
    // the source for the links below.
    f0 = lookup_one_len("f0", root, 2);
    inode_unlock(root->d_inode);
    // The root and five files leave 2 inodes free. Each extra link is charged like an inode, so l1
    // and l2 bring the count to 0, and from then on a new file and a new link both fail.
    auto link = [&](const char* name) {
        return at(root, name, [&](inode* i, dentry* d) { return vfs_link(f0, i, d, nullptr); });
    };
    EXPECT_EQ(link("l1"), 0);
    EXPECT_EQ(link("l2"), 0);
    EXPECT_EQ(sbinfo()->free_inodes, 0u);
    EXPECT_EQ(create("g"), -ENOSPC);
    EXPECT_EQ(link("l3"), -ENOSPC);
    EXPECT_EQ(unlink("l1"), 0);
    EXPECT_EQ(unlink("l2"), 0);
    EXPECT_EQ(sbinfo()->free_inodes, 2u) << "unlinking the extra names gives them back";
    EXPECT_EQ(f0->d_inode->i_nlink, 1u);
    // The test's own reference goes before the last name is unlinked; otherwise it would hold on
    // to the inode, which the final count expects to be given back.
    dput(f0);
    EXPECT_EQ(unlink("f0"), 0);
    EXPECT_EQ(sbinfo()->free_inodes, 3u);
}

// ---- directories and links ----

TEST_F(shmem_fixture, DirectorySizesCountEntriesAndRenameMovesThem)
{
    ASSERT_EQ(at(root, "d", [](inode* i, dentry* d) { return vfs_mkdir(i, d, 0755); }), 0);
    dentry* dir = nullptr;
    inode_lock(root->d_inode);
    dir = lookup_one_len("d", root, 1);
    inode_unlock(root->d_inode);
    for (const char* n : {"a", "b", "c"})
        ASSERT_EQ(at(dir, n, [](inode* i, dentry* d) { return vfs_create(i, d, 0644, true); }), 0);
    // Each entry counts 20 bytes, and a new directory starts with 40 for "." and "..". Three files
    // make 40 + 3 * 20 = 100, and the root with its one entry has 60.
    EXPECT_EQ(dir->d_inode->i_size, 100);
    EXPECT_EQ(root->d_inode->i_size, 60);
    // The root has two links of its own, and the ".." of d adds the third.
    EXPECT_EQ(root->d_inode->i_nlink, 3u);
    ASSERT_EQ(at(dir, "a", [](inode* i, dentry* d) { return vfs_unlink(i, d, nullptr); }), 0);
    EXPECT_EQ(dir->d_inode->i_size, 80);
    // b and c are still inside, so the removal is refused.
    EXPECT_EQ(at(root, "d", [](inode* i, dentry* d) { return vfs_rmdir(i, d); }), -ENOTEMPTY);
    dput(dir);
}

struct symlink_case {
    size_t length;  // without the NUL
    int err;
    // True when the target is kept with the inode. The test sees this by the file having no cached
    // page.
    bool inline_body;
};

class symlink_table : public shmem_fixture, public ::testing::WithParamInterface<symlink_case> {
    // The empty option string gives this table the default limits instead of the fixture's small
    // ones.
    const char* options() override { return ""; }
};

TEST_P(symlink_table, ShortTargetsStayInTheInodeLongOnesGoToAPage)
{
    const symlink_case& sc = GetParam();
    std::string target(sc.length, 't');
    target[0] = '/';
    int err = at(root, "l", [&](inode* i, dentry* d) { return vfs_symlink(i, d, target.c_str()); });
    EXPECT_EQ(err, sc.err);
    if (err)
        return;
    inode_lock(root->d_inode);
    dentry* l = lookup_one_len("l", root, 1);
    inode_unlock(root->d_inode);
    inode* in = l->d_inode;
    EXPECT_EQ(in->i_size, s64(sc.length));
    EXPECT_EQ(in->i_mapping->nr_pages, sc.inline_body ? 0u : 1u);
    // get_link may return a pointer into a page it holds, and records in this object how to let go
    // of it. The body therefore has to be compared before do_delayed_release runs.
    delayed_release done = {};
    const char* body = in->i_op->get_link(l, in, &done);
    ASSERT_FALSE(IS_ERR(body));
    EXPECT_EQ(std::string(body), target);
    do_delayed_release(&done);
    dput(l);
}

// The terminating NUL counts towards the space: 127 characters need 128 bytes and stay inline,
// while 128 need 129 and go to a page. 4095 characters fill a page exactly, and 4096 no longer
// fit.
const symlink_case symlink_cases[] = {
    {127, 0, true},
    {128, 0, false},
    {4095, 0, false},
    {4096, -ENAMETOOLONG, false},
};

INSTANTIATE_TEST_SUITE_P(tmpfs, symlink_table, ::testing::ValuesIn(symlink_cases));

TEST_F(shmem_fixture, SecurityAndTrustedAttributesAreKeptOthersRefused)
{
    int fd = open_file("f");
    dentry* d = file_of(fd)->f_path.dentry;
    EXPECT_EQ(vfs_setxattr(d, "security.label", "abc", 3, 0), 0);
    EXPECT_EQ(vfs_setxattr(d, "trusted.t", "z", 1, 0), 0);
    EXPECT_EQ(vfs_setxattr(d, "user.u", "z", 1, 0), -EOPNOTSUPP) << "no user. handler";
    char buf[32] = {};
    EXPECT_EQ(vfs_getxattr(d, "security.label", buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    char list[64] = {};
    ssize_t n = d->d_inode->i_op->listxattr(d, list, sizeof(list));
    std::string names(list, size_t(n > 0 ? n : 0));
    // The list holds the names one after another, each with its NUL: 15 bytes for security.label
    // and 10 for trusted.t. The refused user.u leaves no entry.
    EXPECT_EQ(n, 25);
    // The explicit length keeps the NUL in the searched string, so a name that merely begins the
    // same way does not match.
    EXPECT_NE(names.find(std::string("security.label\0", 15)), std::string::npos);
    EXPECT_NE(names.find(std::string("trusted.t\0", 10)), std::string::npos);
}

TEST_F(shmem_fixture, AHandleLeadsBackToTheFileAndAShortBufferAsksForThreeWords)
{
    int fd = open_file("f");
    inode* in = inode_of(fd);
    const export_operations* ops = root->d_sb->s_export_op;
    u32 fh[3] = {};
    // Two words are too few for a handle. The call returns 255 and writes the needed 3 into len,
    // which the second call then passes back in.
    int len = 2;
    EXPECT_EQ(ops->encode_fh(in, fh, &len, nullptr), 255);
    EXPECT_EQ(len, 3);
    // Encoding also puts the inode into the inode hash, and the decoding below finds it there, so
    // the order of the two matters.
    ASSERT_EQ(ops->encode_fh(in, fh, &len, nullptr), 1);
    EXPECT_EQ(fh[0], in->i_generation);
    EXPECT_EQ(fh[1], in->i_ino);
    dentry* d = ops->fh_to_dentry(root->d_sb, fh, 3, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->d_inode, in);
    dput(d);
    // One flipped bit makes the generation differ from the inode's. The inode number still
    // matches, but the handle now counts as one for another file.
    fh[0] ^= 1;
    EXPECT_EQ(ops->fh_to_dentry(root->d_sb, fh, 3, 1), nullptr) << "another generation";
    EXPECT_EQ(ops->fh_to_dentry(root->d_sb, fh, 2, 1), nullptr);
    EXPECT_EQ(PTR_ERR(ops->get_parent(root)), -ESTALE);
}

// ---- data through write, read and mappings ----

enum op_kind { WRITE, MAP_STORE, TRUNCATE, FALLOC };

struct data_op {
    op_kind kind;
    s64 pos;     // TRUNCATE: the new size
    s64 len;
    int mode;    // FALLOC: its mode bits
};

struct data_case {
    // Also used as the name of the generated test, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    std::vector<data_op> ops;
};

// Applies the operations to the file and to a model of its bytes, then checks that read(),
// the mapping and the model agree byte for byte, and that the size matches.
class data_table : public shmem_fixture, public ::testing::WithParamInterface<data_case> {
    // 1m is 256 blocks, far more than the few pages a row uses, so no operation runs into the
    // limit.
    const char* options() override { return "size=1m"; }
};

// Bytes run from 1 to 251 and are never 0, so data cannot be mistaken for a hole. They depend on
// the position, which exposes misplaced data, and on the salt, which exposes stale data: the byte
// at position 0 is 8 for salt 1 and 15 for salt 2.
std::string pattern(s64 pos, s64 len, int salt)
{
    std::string s(size_t(len), '\0');
    for (s64 i = 0; i < len; i++)
        s[size_t(i)] = char(1 + (pos + i + salt * 7) % 251);
    return s;
}

TEST_P(data_table, WriteReadAndMappingAgree)
{
    const data_case& dc = GetParam();
    int fd = open_file("f");
    std::string model;
    int salt = 0;
    for (const data_op& op : dc.ops) {
        // Each operation gets its own salt, so overwriting a range changes its bytes and a lost
        // write shows.
        salt++;
        switch (op.kind) {
        case WRITE: {
            std::string s = pattern(op.pos, op.len, salt);
            ASSERT_EQ(pwrite(fd, s, op.pos), op.len);
            // A write beyond the end leaves a gap that reads as zeros. Writing 10 bytes at 5000
            // into an empty file makes a model of 5010 bytes, with the first 5000 zero.
            if (s64(model.size()) < op.pos + op.len)
                model.resize(size_t(op.pos + op.len), '\0');
            model.replace(size_t(op.pos), size_t(op.len), s);
            break;
        }
        case MAP_STORE: {
            std::string s = pattern(op.pos, op.len, salt);
            // A store through a mapping does not extend the file, so a row reaching past the end
            // would make the model longer than the file.
            ASSERT_LE(op.pos + op.len, s64(model.size())) << "stores stay inside the file";
            store_mapped(fd, op.pos, s);
            model.replace(size_t(op.pos), size_t(op.len), s);
            break;
        }
        case TRUNCATE:
            ASSERT_EQ(sys_ftruncate64(unsigned(fd), op.pos), 0);
            // Handles both directions. Cutting to PG + 100 and growing to 3 * PG must bring back
            // zeros from byte 4196 on, including the rest of the page that was cut in the middle.
            model.resize(size_t(op.pos), '\0');
            break;
        case FALLOC:
            ASSERT_EQ(sys_fallocate(fd, op.mode, op.pos, op.len), 0);
            if (op.mode & FALLOC_FL_PUNCH_HOLE) {
                // Punching does not change the size, so the part of the range beyond the end has
                // no bytes to clear in the model.
                s64 end = std::min(op.pos + op.len, s64(model.size()));
                if (op.pos < end)
                    model.replace(size_t(op.pos), size_t(end - op.pos), std::string(size_t(end - op.pos), '\0'));
            } else if (!(op.mode & FALLOC_FL_KEEP_SIZE) && op.pos + op.len > s64(model.size())) {
                // Preallocation changes no existing byte; it can only move the end. Range 50 + 3 *
                // PG on a file of 100 bytes gives a size of 12338, with zeros from byte 100.
                model.resize(size_t(op.pos + op.len), '\0');
            }
            break;
        }
    }
    EXPECT_EQ(size_of(fd), s64(model.size()));
    // Asking for one page more than the model holds reveals a read that runs past the end.
    // Comparing to a bool keeps a failure from printing the whole contents.
    EXPECT_EQ(pread(fd, model.size() + PG, 0) == model, true) << "read() differs";
    // mapped() faults in every page of the file, holes included, so the page counts checked below
    // are those after this walk.
    EXPECT_EQ(mapped(fd, 0, model.size()) == model, true) << "the mapping differs";
    // Every allocated page is counted, and none beyond the end of file stays.
    inode* in = inode_of(fd);
    EXPECT_EQ(SHMEM_I(in)->alloced, in->i_mapping->nr_pages);
    EXPECT_EQ(in->i_blocks, u64(in->i_mapping->nr_pages) * 8);
    // f is the only file with pages in this instance, so the blocks charged to the whole instance
    // must equal its cached pages.
    EXPECT_EQ(u64(sbinfo()->used_blocks), in->i_mapping->nr_pages);
}

// The rows put their edges just beside page boundaries. PunchAcrossPages clears from 4086 to
// 12298: the last 10 bytes of page 0, pages 1 and 2 whole, and the first 10 bytes of page 3. The
// store that follows then lands in a page that was removed.
const data_case data_cases[] = {
    {"AcrossPageBoundaries", {{WRITE, 4000, 200, 0}, {WRITE, 8190, 5000, 0}, {WRITE, 0, 1, 0}}},
    {"HoleBeforeTheData", {{WRITE, 5000, 10, 0}, {WRITE, 3 * PG + 7, 3, 0}}},
    {"MappingStoresSeenByRead", {{WRITE, 0, 3 * PG, 0}, {MAP_STORE, PG - 3, PG + 6, 0}, {WRITE, 2 * PG, 1, 0}}},
    {"TruncateIntoAPageAndGrowAgain", {{WRITE, 0, 3 * PG, 0}, {TRUNCATE, PG + 100, 0, 0}, {TRUNCATE, 3 * PG, 0, 0}}},
    {"TruncateFromTheMiddleOfAPage", {{WRITE, 0, 2 * PG + 300, 0}, {TRUNCATE, 2 * PG + 10, 0, 0}, {WRITE, 3 * PG, 4, 0}}},
    {"TruncateToZeroThenWrite", {{WRITE, 0, 5 * PG, 0}, {TRUNCATE, 0, 0, 0}, {WRITE, PG, 10, 0}}},
    {"FallocateExtends", {{WRITE, 0, 100, 0}, {FALLOC, 50, 3 * PG, 0}, {WRITE, 2 * PG, 9, 0}}},
    {"FallocateKeepSize", {{WRITE, 0, PG + 1, 0}, {FALLOC, 0, 6 * PG, FALLOC_FL_KEEP_SIZE}, {TRUNCATE, 4 * PG, 0, 0}}},
    {"PunchInsideOnePage", {{WRITE, 0, 2 * PG, 0}, {FALLOC, 100, 200, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE}}},
    {"PunchAcrossPages", {{WRITE, 0, 5 * PG, 0}, {FALLOC, PG - 10, 2 * PG + 20, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE}, {MAP_STORE, 2 * PG, 5, 0}}},
    {"PunchWholePagesThenRefill", {{WRITE, 0, 4 * PG, 0}, {FALLOC, PG, 2 * PG, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE}, {WRITE, PG + 1, 1, 0}}},
};

// The generator names each test after its row, so a failure shows which sequence of operations
// broke.
INSTANTIATE_TEST_SUITE_P(tmpfs, data_table, ::testing::ValuesIn(data_cases),
                         [](const ::testing::TestParamInfo<data_case>& i) { return std::string(i.param.name); });

TEST_F(shmem_fixture, ReadingHolesAllocatesNothingAndAWriteMakesOnlyItsPage)
{
    int fd = open_file("f");
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 12 * PG), 0);
    EXPECT_EQ(pread(fd, 12 * PG, 0), std::string(12 * PG, '\0'));
    EXPECT_EQ(cached_pages(fd), 0u);
    EXPECT_EQ(sbinfo()->used_blocks, 0);
    ASSERT_EQ(pwrite(fd, "x", 5000), 1);
    EXPECT_EQ(cached_pages(fd), 1u);
    // Byte 5000 lies in page 1, so that is the one page the write makes.
    EXPECT_EQ(find_get_entry(inode_of(fd)->i_mapping, 0), nullptr) << "page 0 stays a hole";
    // A fault beyond the end of file is a bus error and allocates nothing.
    vm_fault_t ret = 0;
    // A file of 12 pages has indices 0 to 11, so 12 is the first one past the end.
    EXPECT_EQ(fault(fd, 12, &ret), nullptr);
    EXPECT_EQ(ret, VM_FAULT_SIGBUS);
    EXPECT_EQ(cached_pages(fd), 1u);
}

// Splicing reads through a kernel destination (the pipe), which allocates the holes it reads;
// splicing in writes through the buffered write path.
TEST_F(shmem_fixture, SplicingOutAllocatesTheHolesAndSplicingInWrites)
{
    int fd = open_file("f");
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 2 * PG), 0);
    int p[2];
    ASSERT_EQ(sys_pipe(p), 0);
    s64 off = 0;
    // One thread serves both ends of the pipe, so the two pages must fit into it at once. They are
    // drained by the read below before the pipe is used again.
    EXPECT_EQ(sys_splice(fd, &off, p[1], nullptr, 2 * PG, 0), 2 * PG);
    EXPECT_EQ(cached_pages(fd), 2u) << "spliced holes are made into pages";
    // Filled with x beforehand, so that the zeros found afterwards must have come through the
    // pipe.
    std::string back(2 * PG, 'x');
    EXPECT_EQ(sys_read(unsigned(p[0]), back.data(), back.size()), 2 * PG);
    EXPECT_EQ(back, std::string(2 * PG, '\0'));

    std::string data = pattern(0, PG + 10, 3);
    ASSERT_EQ(sys_write(unsigned(p[1]), data.data(), data.size()), s64(data.size()));
    // The data starts 5 bytes before a page boundary and is PG + 10 long, so it touches three
    // pages and ends at 2 * PG + 5, the new size.
    off = PG - 5;
    EXPECT_EQ(sys_splice(p[0], nullptr, fd, &off, data.size(), 0), s64(data.size()));
    EXPECT_EQ(pread(fd, data.size(), PG - 5), data);
    EXPECT_EQ(size_of(fd), 2 * PG + 5);
    EXPECT_EQ(sys_close(unsigned(p[0])), 0);
    EXPECT_EQ(sys_close(unsigned(p[1])), 0);
}

TEST_F(shmem_fixture, SeekDataSkipsPreallocatedPagesAndSeekHoleStopsAtTheSize)
{
    int fd = open_file("f");
    ASSERT_EQ(sys_fallocate(fd, 0, 0, 4 * PG), 0);
    // Writing one byte turns page 2 into data as a whole, while pages 0, 1 and 3 remain allocated
    // but unwritten.
    ASSERT_EQ(pwrite(fd, "d", 2 * PG + 5), 1);
    filp* f = file_of(fd);
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_DATA), 2 * PG) << "preallocated, unwritten pages are holes";
    EXPECT_EQ(vfs_llseek(f, 2 * PG + 9, SEEK_HOLE), 3 * PG);
    // Page 3 is within the size but unwritten, and nothing after it holds data, so the search ends
    // with -ENXIO.
    EXPECT_EQ(vfs_llseek(f, 3 * PG, SEEK_DATA), -ENXIO);
    EXPECT_EQ(vfs_llseek(f, 4 * PG, SEEK_DATA), -ENXIO) << "at the size";
    ASSERT_EQ(pwrite(fd, std::string(4 * PG, 'w'), 0), 4 * PG);
    // With every page written there is no real hole left, and the end of the file counts as one.
    EXPECT_EQ(vfs_llseek(f, 4 * PG - 1, SEEK_HOLE), 4 * PG) << "the last byte: the size";
    // A position already inside data is returned as it is, not moved back to the start of its
    // page.
    EXPECT_EQ(vfs_llseek(f, 5, SEEK_DATA), 5);
}

TEST_F(shmem_fixture, FallocateModesAndSeals)
{
    int fd = open_file("f");
    EXPECT_EQ(sys_fallocate(fd, 0x8, 0, PG), -EOPNOTSUPP);
    // The seals are set in the inode itself because a file opened by name starts with F_SEAL_SEAL,
    // and fcntl would refuse to add more. The file is empty, so under F_SEAL_GROW even one byte is
    // growth.
    SHMEM_I(inode_of(fd))->seals |= F_SEAL_GROW;
    EXPECT_EQ(sys_fallocate(fd, 0, 0, PG), -EPERM);
    EXPECT_EQ(pwrite(fd, "x", 0), -EPERM);
    EXPECT_EQ(sys_ftruncate64(unsigned(fd), 1), -EPERM);
    // Plain assignment drops the other seals, so the refusal of the punch can come from
    // F_SEAL_WRITE alone.
    SHMEM_I(inode_of(fd))->seals = F_SEAL_WRITE;
    EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, PG), -EPERM);
    EXPECT_EQ(sbinfo()->used_blocks, 0);
}

// ---- internal files ----

TEST_F(shmem_fixture, InternalFilesCheckTheirSizeAndGoAtTheLastClose)
{
    EXPECT_EQ(PTR_ERR(shmem_file_setup("x", -1, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(shmem_file_setup("x", SHMEM_MAX_BYTES + 1, 0)), -EINVAL);
    u64 committed = vm_memory_committed();
    filp* f = shmem_file_setup("obj", 3 * PG, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(vm_memory_committed(), committed + 3) << "its whole size is committed";
    // The file has no name in any directory, so its inode goes away with the last reference to the
    // file.
    EXPECT_EQ(f->f_inode->i_nlink, 0u);
    EXPECT_EQ(f->f_inode->i_size, 3 * PG);
    // The file has a size but no pages yet, and asking for index 2 makes that page. Index 3 is the
    // first beyond its 3 pages and is refused below.
    page* p = shmem_read_mapping_page_gfp(f->f_mapping, 2, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(p));
    memset(page_address(p), 'z', 10);
    put_page(p);
    EXPECT_EQ(PTR_ERR(shmem_read_mapping_page_gfp(f->f_mapping, 3, GFP_KERNEL)), -EINVAL) << "beyond the end";
    fput(f);
    // The last fput may leave the release to be done later. It is run here, followed by the
    // pending RCU callbacks and work, before the committed memory is compared.
    flush_delayed_fput();
    settle();
    EXPECT_EQ(vm_memory_committed(), committed);
    filp* empty = shmem_file_setup("empty", 0, SHMEM_NORESERVE);
    ASSERT_FALSE(IS_ERR(empty));
    EXPECT_EQ(empty->f_inode->i_size, 0);
    fput(empty);
    flush_delayed_fput();
}

// ---- accounting ----

// A tmpfs page is the only copy of its data: it is dirty from birth so that reclaim keeps it,
// but never tagged for writeback nor counted among the dirty pages that writeback must clean;
// it counts as a shared-memory page while cached. Writing, storing through a mapping,
// preallocating and truncating leave the dirty and writeback counts where they were.
TEST_F(shmem_fixture, TmpfsPagesAreDirtyButNeverCountedForWriteback)
{
    auto count = [](node_stat_item i) { return global_node_page_state(i); };
    // The counters cover the whole node, not this file, so the checks compare with the values
    // taken here.
    unsigned long dirty = count(NR_FILE_DIRTY), writeback = count(NR_WRITEBACK);
    unsigned long shmem = count(NR_SHMEM), file = count(NR_FILE_PAGES);
    int fd = open_file("f");
    ASSERT_EQ(pwrite(fd, std::string(2 * PG + 1, 'd'), 0), 2 * PG + 1);
    store_mapped(fd, PG + 3, "mapped");
    ASSERT_EQ(sys_fallocate(fd, 0, 3 * PG, PG), 0);
    address_space* mapping = inode_of(fd)->i_mapping;
    // The write of 2 * PG + 1 bytes makes pages 0 to 2, the mapped store hits page 1, which
    // exists, and the preallocation adds page 3.
    ASSERT_EQ(mapping->nr_pages, 4u);
    for (u32 i = 0; i < 4; i++) {
        page* p = find_get_page(mapping, i);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(PageDirty(p)) << "page " << i;
        EXPECT_TRUE(PageSwapBacked(p)) << "page " << i;
        put_page(p);
    }
    // The pages carry the dirty flag, yet the mapping has no dirty tag. Writeback finds its work
    // by the tag, so it passes this file by.
    EXPECT_FALSE(xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY)) << "nothing for writeback to find";
    EXPECT_EQ(count(NR_FILE_DIRTY), dirty);
    EXPECT_EQ(count(NR_WRITEBACK), writeback);
    EXPECT_EQ(count(NR_SHMEM), shmem + 4);
    EXPECT_EQ(count(NR_FILE_PAGES), file + 4);
    EXPECT_EQ(vfs_fsync_range(file_of(fd), 0, -1, 0), 0);
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 100), 0);
    // 100 bytes still need page 0, so one page stays counted.
    EXPECT_EQ(count(NR_SHMEM), shmem + 1);
    EXPECT_EQ(count(NR_FILE_DIRTY), dirty);
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 0), 0);
    EXPECT_EQ(count(NR_SHMEM), shmem);
    EXPECT_EQ(count(NR_FILE_PAGES), file);
    EXPECT_EQ(count(NR_FILE_DIRTY), dirty);
    EXPECT_EQ(count(NR_WRITEBACK), writeback);
}

// ---- locking in memory ----

// Locking charges the file's size once to the user's locked shared-memory allowance, within
// RLIMIT_MEMLOCK unless CAP_IPC_LOCK; unlocking gives back exactly that, and only with a user.
TEST_F(shmem_fixture, LockingChargesTheSizeOnceAndUnlockingGivesItBack)
{
    // Opened before the credentials change: the file keeps the opener's.
    int fd = open_file("locked");
    filp* f = file_of(fd);
    host::cred_scope as;
    as.unprivileged();
    // The limit belongs to the task that the other tests run in as well, so the old value is put
    // back at the end.
    rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 2 * PG;
    user_record user{};
    // The record starts with one reference, the test's own, so any reference taken by a charge can
    // be seen in the count.
    atomic_set(&user.count, 1);
    address_space* mapping = f->f_mapping;

    // 2 * PG + 1 bytes are charged as 3 whole pages, one over the limit.
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 2 * PG + 1), 0);
    EXPECT_EQ(shmem_lock(f, true, &user), -ENOMEM) << "3 pages over a limit of 2";
    EXPECT_EQ(user.locked_shm, 0u);
    EXPECT_FALSE(SHMEM_I(inode_of(fd))->flags & SHMEM_LOCKED);

    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 2 * PG), 0);
    EXPECT_EQ(shmem_lock(f, true, &user), 0);
    EXPECT_EQ(shmem_lock(f, true, &user), 0) << "already locked: no second charge";
    EXPECT_EQ(user.locked_shm, 2u);
    // A charge keeps a reference to the user it was made to, which makes 2 with the test's own.
    // The second lock adds none, and unlocking returns it.
    EXPECT_EQ(atomic_read(&user.count), 2);
    EXPECT_TRUE(SHMEM_I(inode_of(fd))->flags & SHMEM_LOCKED);
    EXPECT_TRUE(test_bit(AS_UNEVICTABLE, &mapping->flags));

    // Without a user there is nobody to give the charge back to: the call reports success but
    // changes nothing.
    EXPECT_EQ(shmem_lock(f, false, nullptr), 0);
    EXPECT_TRUE(SHMEM_I(inode_of(fd))->flags & SHMEM_LOCKED) << "no user: stays locked";
    EXPECT_EQ(shmem_lock(f, false, &user), 0);
    EXPECT_EQ(user.locked_shm, 0u);
    EXPECT_EQ(atomic_read(&user.count), 1);
    EXPECT_FALSE(SHMEM_I(inode_of(fd))->flags & SHMEM_LOCKED);
    EXPECT_FALSE(test_bit(AS_UNEVICTABLE, &mapping->flags));

    // All capabilities are cleared and just CAP_IPC_LOCK is raised, so passing the limit can be
    // due to nothing else. The limit is still 2 pages while 5 are charged.
    as.playing.cap_effective = CAP_EMPTY_SET;
    cap_raise(as.playing.cap_effective, CAP_IPC_LOCK);
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 5 * PG), 0);
    EXPECT_EQ(shmem_lock(f, true, &user), 0) << "CAP_IPC_LOCK passes the limit";
    EXPECT_EQ(user.locked_shm, 5u);
    EXPECT_EQ(shmem_lock(f, false, &user), 0);
    EXPECT_EQ(user.locked_shm, 0u);
    current->signal->rlim[RLIMIT_MEMLOCK] = saved;
}

// A page enters a tmpfs slot only while the slot holds what the caller saw: a slot taken
// meanwhile refuses it without a trace, and an accepted page is counted once.
TEST_F(shmem_fixture, APageEntersOnlyTheSlotItExpects)
{
    int fd = open_file("slots");
    address_space* mapping = inode_of(fd)->i_mapping;
    ASSERT_EQ(pwrite(fd, "x", 0), 1);  // index 0 holds a page now
    unsigned long shmem_before = global_node_page_state(NR_SHMEM);

    struct {
        const char* what;
        u32 index;
        // What the caller believes the slot holds: null for an empty slot, or a value entry such
        // as the one that marks a swapped-out page.
        void* expected;
        int result;
    } cases[] = {
        {"a slot another page holds", 0, nullptr, -EEXIST},
        {"an empty slot said to hold a swap value", 1, xa_mk_value(5), -EEXIST},
        {"an empty slot", 1, nullptr, 0},
    };
    for (auto& c : cases) {
        page* pg = shmem_alloc_page(GFP_KERNEL, SHMEM_I(inode_of(fd)), c.index);
        ASSERT_NE(pg, nullptr);
        // The page must be locked before it enters the cache. The non-atomic form will do, as
        // nobody else can reach the page yet.
        __SetPageLocked(pg);
        SetPageSwapBacked(pg);
        u32 pages = mapping->nr_pages;
        EXPECT_EQ(shmem_add_to_page_cache(pg, mapping, c.index, c.expected, GFP_KERNEL), c.result) << c.what;
        if (c.result) {
            // A refused page must look as if the call had not been made: no mapping, just the
            // reference from its allocation, and an unchanged page count.
            EXPECT_EQ(pg->mapping, nullptr) << c.what;
            EXPECT_EQ(page_ref_count(pg), 1) << c.what;
            EXPECT_EQ(mapping->nr_pages, pages) << c.what;
        } else {
            EXPECT_EQ(find_get_page(mapping, c.index), pg) << c.what;
            put_page(pg);  // the lookup's
            EXPECT_EQ(mapping->nr_pages, pages + 1) << c.what;
            EXPECT_EQ(global_node_page_state(NR_SHMEM), shmem_before + 1) << c.what;
            SetPageUptodate(pg);
        }
        unlock_page(pg);
        // Drops the allocation's reference. A refused page is freed by this, while the accepted
        // one lives on through the reference of the cache.
        put_page(pg);
    }
}

// The pages of a file that was locked in memory go back to the evictable lists once it is
// unlocked and its mapping walked.
TEST_F(shmem_fixture, UnlockingAFileMakesItsPagesEvictableAgain)
{
    int fd = open_file("pinned");
    filp* f = file_of(fd);
    user_record user{};
    atomic_set(&user.count, 1);
    ASSERT_EQ(sys_ftruncate64(unsigned(fd), 3 * PG), 0);
    // Locked while still without pages, so the pages written next enter a mapping already marked
    // unevictable.
    ASSERT_EQ(shmem_lock(f, true, &user), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pwrite(fd, "y", s64(i) * PG), 1);
    // New pages wait in a batch before they are put on a list. Draining it makes their unevictable
    // state visible to the checks.
    lru_add_drain();
    std::vector<page*> pages;
    for (u32 i = 0; i < 3; i++) {
        page* pg = find_get_page(f->f_mapping, i);
        ASSERT_NE(pg, nullptr);
        EXPECT_TRUE(PageUnevictable(pg)) << i;
        // The reference from the lookup is kept across both walks and dropped in the last loop, so
        // the pointers stay valid.
        pages.push_back(pg);
    }
    // Still locked: the walk leaves them.
    shmem_unlock_mapping(f->f_mapping);
    EXPECT_TRUE(PageUnevictable(pages[0]));

    ASSERT_EQ(shmem_lock(f, false, &user), 0);
    // Unlocking clears the mark on the mapping, while the pages already on the unevictable list
    // are moved by this walk. Both steps are needed, in this order, as the walk above showed by
    // leaving the pages of a locked file alone.
    shmem_unlock_mapping(f->f_mapping);
    for (page* pg : pages) {
        EXPECT_FALSE(PageUnevictable(pg));
        EXPECT_TRUE(PageLRU(pg));
        put_page(pg);
    }
}

// ---- the initial root ----

// The initial root is mounted as mount start-up does it (not as a kernel mount): as a tmpfs
// it takes a user mount's default limits, and either kind is torn down without leaks.
TEST_F(shmem_fixture, TheInitialRootIsATmpfsOrARamfsAsChosen)
{
    // The choice is a global that other code reads, so it is restored after both kinds have been
    // tried.
    bool saved = rootfs_is_tmpfs;
    for (bool tmpfs : {true, false}) {
        rootfs_is_tmpfs = tmpfs;
        vfsmount* m = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
        ASSERT_FALSE(IS_ERR(m)) << PTR_ERR(m);
        superblock* sb = m->mnt_sb;
        EXPECT_STREQ(sb->s_type->name, "rootfs");
        EXPECT_EQ(sb->s_magic, tmpfs ? TMPFS_MAGIC : RAMFS_MAGIC);
        if (tmpfs) {
            auto* info = static_cast<shmem_sb_info*>(sb->s_fs_info);
            EXPECT_EQ(info->max_blocks, totalram_pages() / 2);
            EXPECT_EQ(info->max_inodes, totalram_pages() / 2);
            // SB_NOUSER would mark an internal instance, one without the default limits. The
            // initial root must not be treated as such.
            EXPECT_FALSE(sb->s_flags & SB_NOUSER);
        }
        // A file with a page, so that the tear-down has an inode and data to free.
        inode_lock(m->mnt_root->d_inode);
        dentry* d = lookup_one_len("init", m->mnt_root, 4);
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(vfs_create(m->mnt_root->d_inode, d, 0644, true), 0);
        inode_unlock(m->mnt_root->d_inode);
        path p = {m, d};
        filp* f = dentry_open(&p, O_RDWR, current_cred());
        // The open file holds its own reference to the dentry, so the one from the lookup can go
        // at once.
        dput(d);
        ASSERT_FALSE(IS_ERR(f));
        s64 pos = 0;
        EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
        fput(f);
        // The open file keeps the mount in use, so its delayed release must be finished before the
        // unmount below.
        flush_delayed_fput();
        kern_unmount(m);
        // The rest of the tear-down is run to its end in each round, so the second kind of root
        // starts with nothing pending from the first.
        flush_deferred_mount_cleanups();
        settle();
    }
    rootfs_is_tmpfs = saved;
}

}  // namespace
}  // namespace varnu::shmem_test
