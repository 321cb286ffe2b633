// The configuration descriptors: opening one, feeding it, its phases, reading its log, and the
// checks the mount calls make of their arguments before they touch any tree.
#include "ctx_fixture.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mount.h>
#include <host_hooks.h>
#include <varnu/fs_struct.h>
#include <varnu/mnt_namespace.h>
#include <varnu/nsproxy.h>

#include "../../../fs/mount.h"
#include "../../../fs/super_internal.h"

namespace varnu::ctx_test {
namespace {

const file_operations other_fops = {};

fs_context* context_of_fd(long fd)
{
    filp* f = fget(unsigned(fd));
    if (!f)
        return nullptr;
    auto* fc = static_cast<fs_context*>(f->private_data);
    fput(f);
    return fc;
}

long set(long fd, unsigned cmd, const char* key = nullptr, const void* value = nullptr,
         int aux = 0)
{
    return sys_mount_config_set(int(fd), cmd, key, value, aux);
}

std::string read_message(long fd, size_t len, long* result)
{
    std::string buf(len, '\0');
    filp* f = fget(unsigned(fd));
    s64 pos = 0;
    *result = f->f_op->read(f, buf.data(), len, &pos);
    fput(f);
    return *result > 0 ? buf.substr(0, size_t(*result)) : std::string();
}

struct ConfigTest : ContextTest {
    // The caller's mount namespace: its owner is what anonymous namespaces are made in.
    mount_namespace caller_ns{};
    nsproxy proxy{};
    nsproxy* saved_proxy = nullptr;
    // A record to walk from; the cases only walk from descriptors, never from the root.
    task_fs_info fs_info{};
    task_fs_info* saved_fs = nullptr;
    static inline hlist_head hash_buckets[16];
    static inline hlist_head mp_buckets[16];

    void SetUp() override
    {
        ContextTest::SetUp();
        if (!mount_hash_table) {
            mount_hash_table = hash_buckets;
            mount_hash_shift = 4;
            mount_hash_mask = 15;
            mountpoint_hash_table = mp_buckets;
            mountpoint_hash_shift = 4;
            mountpoint_hash_mask = 15;
        }
        atomic_set(&caller_ns.count, 1);
        list_init(&caller_ns.list);
        caller_ns.user_ns = &init_user_ns;
        caller_ns.seq = 1;
        saved_proxy = current->nsproxy;
        proxy = *saved_proxy;
        proxy.mnt_ns = &caller_ns;
        current->nsproxy = &proxy;
        fs_info.users = 1;
        saved_fs = current->fs;
        current->fs = &fs_info;
    }
    void TearDown() override
    {
        flush_deferred_mount_cleanups();
        rcu_barrier();
        flush_deferred_mount_cleanups();
        current->nsproxy = saved_proxy;
        current->fs = saved_fs;
        ContextTest::TearDown();
    }

    long open_config(const char* type = "ctxtest")
    {
        long fd = sys_mount_config_open(type, 0);
        EXPECT_GE(fd, 0) << type;
        return fd;
    }
};

TEST_F(ConfigTest, OpeningNeedsAKnownTypeValidFlagsAndPrivilege)
{
    EXPECT_EQ(sys_mount_config_open("nosuchfs", 0), -ENODEV);
    EXPECT_EQ(sys_mount_config_open("ctxtest", 0x2), -EINVAL);
    std::string long_name(PATH_MAX, 'x');
    EXPECT_EQ(sys_mount_config_open(long_name.c_str(), 0), -EINVAL);
    {
        host::cred_scope unprivileged;
        unprivileged.unprivileged();
        EXPECT_EQ(sys_mount_config_open("ctxtest", 0), -EPERM);
    }
    long fd = sys_mount_config_open("ctxtest", MCFG_OPEN_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
    fs_context* fc = context_of_fd(fd);
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->phase, FS_CONTEXT_CREATE_PARAMS);
    EXPECT_NE(fc->log, nullptr);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, ParametersThenCreationThenNoMoreParameters)
{
    long fd = open_config();
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "mode", "0700"), 0);
    EXPECT_EQ(set(fd, CONFIG_SET_FLAG, "acl"), 0);
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "source", "dev0"), 0);
    fs_context* fc = context_of_fd(fd);
    EXPECT_STREQ(fc->source, "dev0");

    EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), 0);
    EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_MOUNT);
    ASSERT_NE(fc->root, nullptr);
    auto* made = static_cast<ctx_config*>(fc->root->d_sb->s_fs_info);
    EXPECT_EQ(made->mode, 0700u);
    EXPECT_TRUE(made->acl);
    EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), -EBUSY);
    EXPECT_EQ(set(fd, CONFIG_SET_FLAG, "acl"), -EBUSY);
    EXPECT_EQ(set(fd, CONFIG_CMD_RECONFIGURE), -EBUSY);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, CreationWithoutPrivilegeLeavesTheConfigurationOpen)
{
    long fd = open_config();
    {
        host::cred_scope unprivileged;
        unprivileged.unprivileged();
        EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), -EPERM);
    }
    EXPECT_EQ(context_of_fd(fd)->phase, FS_CONTEXT_CREATE_PARAMS);
    EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), 0);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, FailedCreationAcceptsNothingButReadAndClose)
{
    long fd = open_config();
    calls.fill_error = -EIO;
    EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), -EIO);
    calls.fill_error = 0;
    EXPECT_EQ(context_of_fd(fd)->phase, FS_CONTEXT_FAILED);
    EXPECT_EQ(set(fd, CONFIG_SET_FLAG, "acl"), -EBUSY);
    EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), -EBUSY);
    EXPECT_EQ(sys_mount_config_make(int(fd), 0, 0), -EBUSY);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, CommandArgumentsFollowTheTable)
{
    long fd = open_config();
    const char blob[] = "xy";
    struct row {
        const char* name;
        unsigned cmd;
        const char* key;
        const void* value;
        int aux;
        long result;
    } rows[] = {
        {"flag with a value", CONFIG_SET_FLAG, "acl", "1", 0, -EINVAL},
        {"flag with aux", CONFIG_SET_FLAG, "acl", nullptr, 1, -EINVAL},
        {"flag without key", CONFIG_SET_FLAG, nullptr, nullptr, 0, -EINVAL},
        {"string without value", CONFIG_SET_STRING, "mode", nullptr, 0, -EINVAL},
        {"blob of no bytes", CONFIG_SET_BLOB, "data", blob, 0, -EINVAL},
        {"blob too large", CONFIG_SET_BLOB, "data", blob, MCFG_BLOB_MAX + 1, -EINVAL},
        {"path from a bad descriptor", CONFIG_SET_PATH, "p", "/", -2, -EINVAL},
        {"fd with a value", CONFIG_SET_FD, "fd", "x", 0, -EINVAL},
        {"fd negative", CONFIG_SET_FD, "fd", nullptr, -1, -EINVAL},
        {"fd not open", CONFIG_SET_FD, "fd", nullptr, 60, -EBADF},
        {"create with a key", CONFIG_CMD_CREATE, "k", nullptr, 0, -EINVAL},
        {"reconfigure with aux", CONFIG_CMD_RECONFIGURE, nullptr, nullptr, 3, -EINVAL},
        {"unknown command", 8, nullptr, nullptr, 0, -EOPNOTSUPP},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        calls.parsed.clear();
        EXPECT_EQ(set(fd, r.cmd, r.key, r.value, r.aux), r.result);
        EXPECT_TRUE(calls.parsed.empty()) << "the file system saw a refused command";
    }
    EXPECT_EQ(context_of_fd(fd)->phase, FS_CONTEXT_CREATE_PARAMS);

    EXPECT_EQ(sys_mount_config_set(-1, CONFIG_SET_FLAG, "acl", nullptr, 0), -EINVAL);
    EXPECT_EQ(sys_mount_config_set(61, CONFIG_SET_FLAG, "acl", nullptr, 0), -EBADF);
    // A descriptor of another kind of file is no configuration.
    int other = anon_inode_getfd("[other]", &other_fops, nullptr, O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(sys_mount_config_set(other, CONFIG_SET_FLAG, "acl", nullptr, 0), -EINVAL);
    EXPECT_EQ(sys_mount_config_make(other, 0, 0), -EINVAL);
    EXPECT_EQ(sys_close(unsigned(other)), 0);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, StringsOf256BytesAreRefusedBeforeTheFileSystemSeesThem)
{
    long fd = open_config();
    std::string s255(255, 'a'), s256(256, 'a');
    calls.parsed.clear();
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "source", s256.c_str()), -EINVAL);
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, s256.c_str(), "1"), -EINVAL);
    EXPECT_TRUE(calls.parsed.empty());
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "source", s255.c_str()), 0);
    EXPECT_EQ(context_of_fd(fd)->source, s255);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, LegacyConfigurationTakesOnlyFlagsAndStrings)
{
    long fd = open_config("legacytest");
    const char blob[] = "xy";
    EXPECT_EQ(set(fd, CONFIG_SET_BLOB, "data", blob, 2), -EOPNOTSUPP);
    EXPECT_EQ(set(fd, CONFIG_SET_PATH, "p", "/", AT_FDCWD), -EOPNOTSUPP);
    EXPECT_EQ(set(fd, CONFIG_SET_PATH_EMPTY, "p", "", AT_FDCWD), -EOPNOTSUPP);
    EXPECT_EQ(set(fd, CONFIG_SET_FD, "fd", nullptr, int(fd)), -EOPNOTSUPP);
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "uid", "3"), 0);
    EXPECT_EQ(set(fd, CONFIG_SET_FLAG, "quiet"), 0);
    EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), 0);
    EXPECT_EQ(calls.legacy_data, ",uid=3,quiet");
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, EachReadTakesOneMessageWholeOrDropsIt)
{
    long fd = open_config();
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "bogus", "1"), -EINVAL);
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "mode", "9"), -EINVAL);
    EXPECT_EQ(set(fd, CONFIG_SET_FLAG, "noexec"), -EINVAL);  // refused without a message
    long n;
    EXPECT_EQ(read_message(fd, 10, &n), "");
    EXPECT_EQ(n, -EMSGSIZE);
    EXPECT_EQ(read_message(fd, 100, &n), "e ctxtest: Bad value for 'mode'");
    EXPECT_EQ(n, long(strlen("e ctxtest: Bad value for 'mode'")));
    read_message(fd, 100, &n);
    EXPECT_EQ(n, -ENODATA);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, DetachedMountNeedsACreatedSuperblockAndValidAttributes)
{
    long fd = open_config();
    EXPECT_EQ(sys_mount_config_make(int(fd), 0, 0), -EINVAL) << "nothing created yet";
    EXPECT_EQ(sys_mount_config_make(int(fd), 0x2, 0), -EINVAL);
    EXPECT_EQ(sys_mount_config_make(int(fd), 0, 0x100), -EINVAL);
    EXPECT_EQ(sys_mount_config_make(int(fd), 0, 0x30), -EINVAL);
    EXPECT_EQ(sys_mount_config_make(61, 0, 0), -EBADF);
    {
        host::cred_scope unprivileged;
        unprivileged.unprivileged();
        EXPECT_EQ(sys_mount_config_make(int(fd), 0, 0), -EPERM);
    }
    // Mandatory locking is refused at the mount, after the superblock was made.
    EXPECT_EQ(set(fd, CONFIG_SET_FLAG, "mand"), 0);
    EXPECT_EQ(set(fd, CONFIG_CMD_CREATE), 0);
    EXPECT_EQ(sys_mount_config_make(int(fd), 0, 0), -EPERM);
    EXPECT_NE(console.find("VFS: \"mand\" mount option not supported"), std::string::npos);
    EXPECT_EQ(context_of_fd(fd)->phase, FS_CONTEXT_AWAITING_MOUNT);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

// The detached mount lives in an anonymous namespace of its own until its last descriptor
// goes; the configuration then serves reconfiguring the superblock it made.
TEST_F(ConfigTest, DetachedMountIsDissolvedWithItsLastDescriptor)
{
    long fd = open_config();
    ASSERT_EQ(set(fd, CONFIG_SET_STRING, "source", "dev0"), 0);
    ASSERT_EQ(set(fd, CONFIG_CMD_CREATE), 0);
    fs_context* fc = context_of_fd(fd);
    superblock* sb = fc->root->d_sb;
    long mfd = sys_mount_config_make(int(fd), MCFG_MAKE_CLOEXEC,
                                     MNTATTR_RDONLY | MNTATTR_NODEV | MNTATTR_NOATIME);
    ASSERT_GE(mfd, 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(mfd)));
    EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_RECONF);
    EXPECT_EQ(fc->source, nullptr);

    filp* f = fget_raw(unsigned(mfd));  // a path-only file
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->f_flags & OF_PATH);
    EXPECT_TRUE(f->f_mode & FM_NEED_UNMOUNT);
    mount* m = real_mount(f->f_path.mnt);
    EXPECT_EQ(f->f_path.dentry, sb->s_root);
    EXPECT_EQ(m->mnt.mnt_flags, MFLAG_READONLY | MFLAG_NODEV | MFLAG_NOATIME);
    ASSERT_NE(m->mnt_ns, nullptr);
    EXPECT_TRUE(is_anon_ns(m->mnt_ns));
    EXPECT_EQ(m->mnt_ns->root, m);
    EXPECT_EQ(m->mnt_ns->mounts, 1u);
    EXPECT_STREQ(m->mnt_source, "dev0");
    fput(f);

    // The same descriptor reconfigures the new superblock once given parameters.
    EXPECT_EQ(set(fd, CONFIG_SET_STRING, "mode", "0711"), 0);
    EXPECT_EQ(fc->phase, FS_CONTEXT_RECONF_PARAMS);
    EXPECT_EQ(set(fd, CONFIG_CMD_RECONFIGURE), 0);
    EXPECT_EQ(static_cast<ctx_config*>(sb->s_fs_info)->mode, 0711u);
    EXPECT_EQ(calls.reconfigures, 1);
    EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_RECONF);
    EXPECT_EQ(sys_mount_config_make(int(fd), 0, 0), -EBUSY) << "one mount per creation";

    // A second configuration for the superblock, picked by the mount descriptor itself.
    long rfd = sys_mount_config_remount(int(mfd), "", MCFG_REMOUNT_EMPTY_PATH);
    ASSERT_GE(rfd, 0);
    EXPECT_EQ(context_of_fd(rfd)->phase, FS_CONTEXT_RECONF_PARAMS);
    EXPECT_EQ(context_of_fd(rfd)->root, sb->s_root);
    EXPECT_EQ(set(rfd, CONFIG_SET_STRING, "mode", "0700"), 0);
    EXPECT_EQ(set(rfd, CONFIG_CMD_RECONFIGURE), 0);
    EXPECT_EQ(static_cast<ctx_config*>(sb->s_fs_info)->mode, 0700u);
    EXPECT_EQ(sys_close(unsigned(rfd)), 0);
    EXPECT_EQ(sys_mount_config_remount(int(mfd), "", 0), -ENOENT) << "empty path not allowed";

    // Opening the mount needs no privilege and does not own the tree; cloning it needs the
    // mount to be in the caller's namespace.
    {
        // The file holds the playing credentials: it goes before they do.
        host::cred_scope unprivileged;
        unprivileged.unprivileged();
        long ofd = sys_mount_tree_open(int(mfd), "", MTREE_EMPTY_PATH);
        ASSERT_GE(ofd, 0);
        filp* o = fget_raw(unsigned(ofd));
        EXPECT_EQ(o->f_path.mnt, &m->mnt);
        EXPECT_FALSE(o->f_mode & FM_NEED_UNMOUNT);
        fput(o);
        EXPECT_EQ(sys_close(unsigned(ofd)), 0);
        settle();
    }
    EXPECT_FALSE(list_empty(&sb->s_mounts)) << "closing an opened mount dissolved its tree";
    EXPECT_EQ(sys_mount_tree_open(int(mfd), "", MTREE_EMPTY_PATH | MTREE_CLONE), -EINVAL);

    // A file-name parameter that may be empty names its descriptor's path.
    fs_context* pc = context_with_log(&ctx_type);
    mount_param pp = {};
    pp.key = "dev";
    pp.type = MPARAM_FILENAME_EMPTY;
    pp.name = getname_user_flags("", WALK_EMPTY, nullptr);
    ASSERT_FALSE(IS_ERR(pp.name));
    pp.dirfd = int(mfd);
    path found = {};
    ASSERT_EQ(fs_lookup_param(pc, &pp, false, &found), 0);
    EXPECT_EQ(found.dentry, sb->s_root);
    EXPECT_EQ(found.mnt, &m->mnt);
    path_put(&found);
    EXPECT_EQ(fs_lookup_param(pc, &pp, true, &found), -ENOTBLK);
    EXPECT_EQ(found.dentry, nullptr);
    EXPECT_EQ(log_messages(pc), std::vector<std::string>{"e dev: Non-blockdev passed as ''"});
    put_filename(pp.name);
    put_fs_context(pc);

    EXPECT_EQ(sys_close(unsigned(mfd)), 0);
    settle();
    flush_deferred_mount_cleanups();
    rcu_barrier();
    flush_deferred_mount_cleanups();
    EXPECT_TRUE(list_empty(&sb->s_mounts)) << "closing the descriptor left the tree mounted";
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(ConfigTest, TreeCallsCheckTheirFlagsFirst)
{
    EXPECT_EQ(sys_mount_tree_open(AT_FDCWD, "/", MTREE_RECURSIVE), -EINVAL);
    EXPECT_EQ(sys_mount_tree_open(AT_FDCWD, "/", 0x2), -EINVAL);
    EXPECT_EQ(sys_mount_tree_move(AT_FDCWD, "/a", AT_FDCWD, "/b", 0x8), -EINVAL);
    EXPECT_EQ(sys_mount_config_remount(AT_FDCWD, "/", 0x10), -EINVAL);
    host::cred_scope unprivileged;
    unprivileged.unprivileged();
    EXPECT_EQ(sys_mount_tree_open(AT_FDCWD, "/", MTREE_CLONE), -EPERM);
    EXPECT_EQ(sys_mount_tree_move(AT_FDCWD, "/a", AT_FDCWD, "/b", 0), -EPERM);
    EXPECT_EQ(sys_mount_config_remount(AT_FDCWD, "/", 0), -EPERM);
}

}  // namespace
}  // namespace varnu::ctx_test
