// File handles: the generic encoding and its size rules, decoding (the file system's answer,
// acceptable aliases, connected directories), finding a child's name by reading its
// directory, and the user-record checks of both system calls.
#include <gtest/gtest.h>

#include "libfs_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>

#include <string.h>

#include <varnu/exportfs.h>
#include <varnu/mount.h>
#include <varnu/task_work.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>

#include "../../../fs/mount.h"

namespace varnu {
namespace {

using namespace libfs_test;

// The answers of a test file system's export operations, set per case.
struct ExportAnswers {
    dentry* to_dentry = nullptr;   // returned (a reference is handed over) by fh_to_dentry
    dentry* to_parent = nullptr;
    int encode_calls = 0;
} answers;

dentry* answer_dentry(superblock*, const u32*, int, int)
{
    dentry* d = answers.to_dentry;
    answers.to_dentry = nullptr;
    return d;
}

dentry* answer_parent(superblock*, const u32*, int, int)
{
    dentry* d = answers.to_parent;
    answers.to_parent = nullptr;
    return d;
}

int own_encode(inode* in, u32* fh, int* max_len, inode*)
{
    answers.encode_calls++;
    fh[0] = 0xabcd;
    *max_len = 1;
    return 0x42;
}

const export_operations answering_ops = {
    .fh_to_dentry = answer_dentry,
    .fh_to_parent = answer_parent,
};

// Runs the final releases of closed files and the frees after a grace period.
void settle()
{
    task_work_run_all();
    flush_delayed_fput();
    rcu_barrier();
}

// Baselines taken before the tree is made and checked after it is gone (members are
// destroyed in reverse order).
struct Baseline {
    long allocs = 0;
    Baseline()
    {
        // Directory reading opens files: their table and the delayed release are set up once.
        static bool once = [] {
            workqueue_host_setup();
            host_inode_caches_init();
            files_init();
            return dcache_init(8) == 0;
        }();
        EXPECT_TRUE(once);
        settle();
        allocs = host::alloc_live;
    }
    ~Baseline()
    {
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        settle();
        EXPECT_EQ(host::alloc_live, allocs);
    }
};

struct FileHandles : ::testing::Test {
    Baseline baseline;
    Tree t;
    mount m{};
    void SetUp() override
    {
        answers = {};
        t.fill_empty();
        t.sb.s_export_op = &answering_ops;
        m.mnt.mnt_sb = &t.sb;
        m.mnt.mnt_root = t.root;
        m.mnt_id = 17;
        m.mnt_count = 1;
    }
    // Closed files let go of the tree before it is taken down.
    void TearDown() override { settle(); }
};

int accept_all(void*, dentry*)
{
    return 1;
}
int accept_none(void*, dentry*)
{
    return 0;
}
// Takes only dentries linked into the tree under a name.
int accept_connected(void*, dentry* d)
{
    return !(d->d_flags & DENTRY_DISCONNECTED);
}

TEST_F(FileHandles, TheGenericEncodingStatesTheSizeItNeeds)
{
    dentry* dir = t.add(t.root, "dir", S_IFDIR | 0755);
    dentry* file = t.add(dir, "file", S_IFREG | 0644);
    file->d_inode->i_generation = 7;
    dir->d_inode->i_generation = 9;
    t.sb.s_export_op = nullptr;

    struct {
        dentry* d;
        int connectable, room, type, len;
        std::vector<u32> words;
    } cases[] = {
        {file, 0, 0, FILEID_INVALID, 2, {}},
        {file, 0, 1, FILEID_INVALID, 2, {}},
        {file, 0, 2, FILEID_INO32_GEN, 2, {file->d_inode->i_ino, 7}},
        {file, 0, 4, FILEID_INO32_GEN, 2, {file->d_inode->i_ino, 7}},
        {file, 1, 3, FILEID_INVALID, 4, {}},
        {file, 1, 4, FILEID_INO32_GEN_PARENT, 4, {file->d_inode->i_ino, 7, dir->d_inode->i_ino, 9}},
        // A directory never records its parent.
        {dir, 1, 2, FILEID_INO32_GEN, 2, {dir->d_inode->i_ino, 9}},
    };
    for (auto& c : cases) {
        u32 fh[4] = {};
        int len = c.room;
        EXPECT_EQ(exportfs_encode_fh(c.d, fh, &len, c.connectable), c.type) << c.room;
        EXPECT_EQ(len, c.len) << c.room;
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(fh[i], c.words[i]) << c.room << " word " << i;
    }
    EXPECT_EQ(dir->d_count, 2);  // the parent reference of the connectable encoding is gone

    // A file system's own encoder is asked instead.
    const export_operations own = {.encode_fh = own_encode};
    t.sb.s_export_op = &own;
    u32 fh[4];
    int len = 4;
    EXPECT_EQ(exportfs_encode_fh(file, fh, &len, 0), 0x42);
    EXPECT_EQ(answers.encode_calls, 1);
    EXPECT_EQ(fh[0], 0xabcdu);
}

TEST_F(FileHandles, DecodingFailuresBecomeStaleExceptOutOfMemory)
{
    const u32 fh[2] = {1, 0};
    EXPECT_EQ(PTR_ERR(exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_all, nullptr)), -ESTALE);  // null
    answers.to_dentry = ERR_PTR<dentry>(-EIO);
    EXPECT_EQ(PTR_ERR(exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_all, nullptr)), -ESTALE);
    answers.to_dentry = ERR_PTR<dentry>(-ENOMEM);
    EXPECT_EQ(PTR_ERR(exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_all, nullptr)), -ENOMEM);

    t.sb.s_export_op = nullptr;
    EXPECT_EQ(PTR_ERR(exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_all, nullptr)), -ESTALE);
}

TEST_F(FileHandles, ADirectoryIsReturnedWhenConnectedAndAcceptable)
{
    dentry* dir = t.add(t.root, "dir", S_IFDIR | 0755);
    const u32 fh[2] = {dir->d_inode->i_ino, 0};

    answers.to_dentry = dget(dir);
    dentry* d = exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_all, nullptr);
    EXPECT_EQ(d, dir);
    dput(d);

    answers.to_dentry = dget(dir);
    EXPECT_EQ(PTR_ERR(exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_none, nullptr)), -ESTALE);
    EXPECT_EQ(dir->d_count, 1);  // only the tree's pin is left

    // Without an acceptance test, whatever the file system answered comes back.
    answers.to_dentry = dget(dir);
    d = exportfs_decode_fh(&m.mnt, fh, 2, 1, nullptr, nullptr);
    EXPECT_EQ(d, dir);
    dput(d);
}

TEST_F(FileHandles, AFileFoundDisconnectedIsReplacedByAnAcceptableAlias)
{
    dentry* file = t.add(t.root, "file", S_IFREG | 0644);
    inode* in = file->d_inode;
    const u32 fh[2] = {in->i_ino, 0};

    // The file system hands out an anonymous dentry for the inode, as after a cache miss.
    dentry* anon = d_alloc_anon(&t.sb);
    ASSERT_NE(anon, nullptr);
    ihold(in);
    d_instantiate(anon, in);
    anon->d_flags |= DENTRY_DISCONNECTED;

    answers.to_dentry = anon;
    dentry* d = exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_connected, nullptr);
    EXPECT_EQ(d, file);
    dput(d);

    // Nothing acceptable and no parent in the handle to search: stale, nothing kept.
    answers.to_dentry = dget(file);
    EXPECT_EQ(PTR_ERR(exportfs_decode_fh(&m.mnt, fh, 2, 1, accept_none, nullptr)), -ESTALE);
    EXPECT_EQ(file->d_count, 1);
}

TEST_F(FileHandles, AFileIsFoundByNameInTheParentTheHandleRecords)
{
    dentry* dir = t.add(t.root, "dir", S_IFDIR | 0755);
    t.add(dir, "other", S_IFREG | 0644);
    dentry* file = t.add(dir, "wanted", S_IFREG | 0644);
    t.add(dir, "last", S_IFREG | 0644);
    const u32 fh[4] = {file->d_inode->i_ino, 0, dir->d_inode->i_ino, 0};

    // The child's name comes from reading the directory when the file system has no get_name.
    char name[EXPORT_NAME_MAX] = {};
    EXPECT_EQ(exportfs_get_name(&m.mnt, dir, name, file), 0);
    EXPECT_STREQ(name, "wanted");
    EXPECT_EQ(exportfs_get_name(&m.mnt, file, name, file), -ENOTDIR);

    // Acceptable only on the second look, after the search through the parent.
    struct {
        int calls = 0;
    } seen;
    auto second_look = [](void* ctx, dentry*) { return ++static_cast<decltype(seen)*>(ctx)->calls > 1 ? 1 : 0; };
    answers.to_dentry = dget(file);
    answers.to_parent = dget(dir);
    dentry* d = exportfs_decode_fh(&m.mnt, fh, 4, FILEID_INO32_GEN_PARENT, second_look, &seen);
    EXPECT_EQ(d, file);
    EXPECT_EQ(seen.calls, 2);
    dput(d);
    settle();
    EXPECT_EQ(dir->d_count, 4);  // the tree's pin and its three children's: the reads let go
}

TEST_F(FileHandles, NameToHandleReportsTheNeededSizeAndTheMount)
{
    dentry* file = t.add(t.root, "file", S_IFREG | 0644);
    path p = {&m.mnt, file};
    struct {
        unsigned room;
        long result;
        unsigned length;  // written back
    } cases[] = {
        {0, -EOVERFLOW, 8},
        {7, -EOVERFLOW, 8},
        {8, 0, 8},
        {128, 0, 8},
        {129, -EINVAL, 129},
    };
    for (auto& c : cases) {
        alignas(4) unsigned char rec[8 + 129] = {};
        auto* h = reinterpret_cast<file_handle_record*>(rec);
        h->length = c.room;
        h->type = -1;
        int mnt_id = 0;
        EXPECT_EQ(encode_path_to_user_handle(&p, rec, &mnt_id), c.result) << c.room;
        EXPECT_EQ(h->length, c.length) << c.room;
        if (c.result != -EINVAL) {
            EXPECT_EQ(mnt_id, 17);
            EXPECT_EQ(h->type, c.result == 0 ? FILEID_INO32_GEN : FILEID_INVALID);
        }
        u32 words[2];
        memcpy(words, h->bytes, 8);
        if (c.result == 0)
            EXPECT_EQ(words[0], file->d_inode->i_ino);
        else
            EXPECT_EQ(words[0], 0u);  // on overflow only the header comes back
    }

    alignas(4) unsigned char rec[16] = {};
    reinterpret_cast<file_handle_record*>(rec)->length = 8;
    int mnt_id = 0;
    host::user_unmapped = reinterpret_cast<char*>(&mnt_id);
    host::user_unmapped_len = sizeof(mnt_id);
    EXPECT_EQ(encode_path_to_user_handle(&p, rec, &mnt_id), -EFAULT);
    host::user_unmapped = nullptr;

    t.sb.s_export_op = nullptr;
    EXPECT_EQ(encode_path_to_user_handle(&p, rec, &mnt_id), -EOPNOTSUPP);

    EXPECT_EQ(name_to_handle_at_syscall(AT_FDCWD, "x", rec, &mnt_id, 0x1), -EINVAL);
}

TEST_F(FileHandles, OpenByHandleChecksTheCapabilityThenTheRecord)
{
    alignas(4) unsigned char rec[8 + 130] = {};
    auto* h = reinterpret_cast<file_handle_record*>(rec);
    path p{};
    {
        host::cred_scope cred;
        cred.unprivileged();
        h->length = 8;
        // Refused before the record is even read.
        host::user_unmapped = reinterpret_cast<char*>(rec);
        host::user_unmapped_len = sizeof(rec);
        EXPECT_EQ(handle_to_user_path(AT_FDCWD, rec, &p), -EPERM);
        EXPECT_EQ(open_by_handle_at_syscall(AT_FDCWD, rec, O_RDONLY), -EPERM);
    }
    EXPECT_EQ(handle_to_user_path(AT_FDCWD, rec, &p), -EFAULT);
    host::user_unmapped = nullptr;

    for (unsigned bad : {0u, 129u}) {
        h->length = bad;
        EXPECT_EQ(handle_to_user_path(AT_FDCWD, rec, &p), -EINVAL) << bad;
    }
    // The handle's bytes fault after a good header.
    h->length = 8;
    host::user_unmapped = reinterpret_cast<char*>(rec) + 12;
    host::user_unmapped_len = 4;
    EXPECT_EQ(handle_to_user_path(AT_FDCWD, rec, &p), -EFAULT);
}

}  // namespace
}  // namespace varnu
