// Contexts: the generic keys, the source, option texts split into parameters, the log, copies,
// the adapter for file systems without contexts, and the clean-up after a mount.
#include "ctx_fixture.h"

#include <net/net_namespace.h>
#include <varnu/nsproxy.h>

namespace varnu::ctx_test {
namespace {

int parse(fs_context* fc, const char* key, const char* value = nullptr)
{
    return vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
}

// Generic keys never reach the file system: per-mount keys are refused silently, superblock
// keys set or clear their flag and mark it in the mask.
TEST_F(ContextTest, GenericKeysChangeSuperblockFlagsOrAreRefused)
{
    constexpr u32 START = SB_SYNCHRONOUS | SB_SILENT;
    struct row {
        const char* key;
        int result;
        u32 flags;  // after, from START
        u32 mask;
    } rows[] = {
        {"ro", 0, START | SB_RDONLY, SB_RDONLY},
        {"rw", 0, START, SB_RDONLY},
        {"dirsync", 0, START | SB_DIRSYNC, SB_DIRSYNC},
        {"lazytime", 0, START | 0x2000000, 0x2000000},
        {"posixacl", 0, START | SB_POSIXACL, SB_POSIXACL},
        {"async", 0, SB_SILENT, SB_SYNCHRONOUS},
        {"silent", 0, SB_SYNCHRONOUS, SB_SILENT},
        {"nomand", 0, START, SB_MANDLOCK},
        {"noexec", -EINVAL, START, 0},
        {"bind", -EINVAL, START, 0},
        {"relatime", -EINVAL, START, 0},
        {"unbindable", -EINVAL, START, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.key);
        fs_context* fc = context_with_log(&ctx_type, START);
        calls.parsed.clear();
        EXPECT_EQ(parse(fc, r.key), r.result);
        EXPECT_EQ(fc->sb_flags, r.flags);
        EXPECT_EQ(fc->sb_flags_mask, r.mask);
        EXPECT_TRUE(calls.parsed.empty()) << "the file system saw a generic key";
        EXPECT_TRUE(log_messages(fc).empty());
        put_fs_context(fc);
    }
}

TEST_F(ContextTest, SourceIsTakenOverOnceAndOtherKeysNeedAnOwner)
{
    fs_context* fc = context_with_log(&ctx_type);
    char* text = kstrdup("/dev/first", GFP_KERNEL);
    mount_param p = {};
    p.key = "source";
    p.type = MPARAM_STRING;
    p.string = text;
    p.size = u32(strlen(text));
    ASSERT_EQ(vfs_parse_fs_param(fc, &p), 0);
    EXPECT_EQ(p.string, nullptr) << "the context took the string";
    EXPECT_EQ(fc->source, text);

    EXPECT_EQ(parse(fc, "source", "/dev/second"), -EINVAL);
    mount_param flag = {};
    flag.key = "source";
    flag.type = MPARAM_FLAG;
    EXPECT_EQ(vfs_parse_fs_param(fc, &flag), -EINVAL);
    EXPECT_EQ(parse(fc, "bogus", "1"), -EINVAL);
    mount_param unnamed = {};
    EXPECT_EQ(vfs_parse_fs_param(fc, &unnamed), -EINVAL);
    EXPECT_STREQ(fc->source, "/dev/first");
    EXPECT_EQ(log_messages(fc),
              (std::vector<std::string>{"e VFS: Multiple sources", "e VFS: Non-string source",
                                        "e ctxtest: Unknown parameter 'bogus'",
                                        "e Unnamed parameter\n"}));
    put_fs_context(fc);
}

TEST_F(ContextTest, OptionTextIsSplitIntoParametersUpToTheFirstError)
{
    fs_context* fc = context_with_log(&ctx_type);
    char text[] = ",mode=0700,=skipped,,acl,ro";
    ASSERT_EQ(parse_mount_data_blob(fc, text), 0);
    EXPECT_STREQ(text, ",mode=0700,=skipped,,acl,ro") << "the caller's text was changed";
    EXPECT_EQ(calls.parsed, (std::vector<std::pair<std::string, std::string>>{
                                {"mode", "0700"}, {"acl", "-"}}));
    EXPECT_EQ(config_of(fc)->mode, 0700u);
    EXPECT_TRUE(config_of(fc)->acl);
    EXPECT_EQ(fc->sb_flags, SB_RDONLY);
    EXPECT_EQ(generic_parse_monolithic(fc, nullptr), 0);
    put_fs_context(fc);

    fc = context_with_log(&ctx_type);
    calls.parsed.clear();
    char bad[] = "mode=9,acl";
    EXPECT_EQ(generic_parse_monolithic(fc, bad), -EINVAL);
    EXPECT_EQ(calls.parsed.size(), 1u) << "parsing went on after the first error";
    EXPECT_FALSE(config_of(fc)->acl);
    put_fs_context(fc);
}

// A full log drops its oldest message; kept messages are copies unless their text is
// constant, so a caller's buffer may go away after logging.
TEST_F(ContextTest, LogKeepsTheLastEightMessagesAndCopiesWhatCouldVanish)
{
    fs_context* fc = context_with_log(&ctx_type);
    for (int i = 1; i <= 9; i++)
        logfc(fc, "i message %d", i);
    std::vector<std::string> expect;
    for (int i = 2; i <= 9; i++)
        expect.push_back("i message " + std::to_string(i));
    EXPECT_EQ(log_messages(fc), expect);
    EXPECT_EQ(fc->log->need_free, 0xff) << "formatted messages are the log's to free";
    put_fs_context(fc);

    fc = context_with_log(&ctx_type);
    static const char constant[] = "w constant text";
    logfc(fc, constant);
    {
        char transient[] = "e on the stack";
        logfc(fc, "%s", transient);
        transient[0] = 'x';
    }
    const mount_log* log = fc->log;
    EXPECT_EQ(log->buffer[0], constant) << "a constant text is kept in place";
    EXPECT_EQ(log->need_free & 1, 0);
    EXPECT_STREQ(log->buffer[1], "e on the stack");
    EXPECT_EQ(log->need_free & 2, 2);
    put_fs_context(fc);
}

TEST_F(ContextTest, WithoutALogMessagesGoToTheKernelLogWithoutTheirPrefix)
{
    fs_context* fc = fs_context_for_mount(&ctx_type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    logfc(fc, "e VFS: no log here");
    logfc(nullptr, "w %s: formatted %d", "ctxtest", 7);
    put_fs_context(fc);
    EXPECT_NE(console.find("VFS: no log here\n"), std::string::npos) << console;
    EXPECT_NE(console.find("ctxtest: formatted 7\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("e VFS"), std::string::npos) << console;
}

TEST_F(ContextTest, CopyHasItsOwnPrivatePartAndSharesTheLog)
{
    fs_context* fc = context_with_log(&ctx_type);
    ASSERT_EQ(parse(fc, "mode", "0711"), 0);
    ASSERT_EQ(parse(fc, "source", "src"), 0);
    fs_context* copy = vfs_dup_fs_context(fc);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_NE(copy->fs_private, fc->fs_private);
    EXPECT_EQ(config_of(copy)->mode, 0711u);
    EXPECT_EQ(copy->source, nullptr);
    EXPECT_EQ(copy->log, fc->log);
    EXPECT_EQ(refcount_read(&fc->log->usage), 2u);
    logfc(copy, "i from the copy");
    put_fs_context(copy);
    EXPECT_EQ(log_messages(fc), std::vector<std::string>{"i from the copy"});
    put_fs_context(fc);
}

// A context, and each copy of it, holds the network namespace it was made in until it is put.
TEST_F(ContextTest, ContextsHoldTheirNetworkNamespace)
{
    ASSERT_NE(current->nsproxy, nullptr);
    net_namespace* net = current->nsproxy->net_ns;
    ASSERT_NE(net, nullptr);
    const unsigned before = refcount_read(&net->count);
    fs_context* fc = fs_context_for_mount(&ctx_type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    EXPECT_EQ(fc->net_ns, net);
    EXPECT_EQ(refcount_read(&net->count), before + 1);
    fs_context* copy = vfs_dup_fs_context(fc);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_EQ(copy->net_ns, net);
    EXPECT_EQ(refcount_read(&net->count), before + 2);
    put_fs_context(fc);
    EXPECT_EQ(refcount_read(&net->count), before + 1);
    put_fs_context(copy);
    EXPECT_EQ(refcount_read(&net->count), before);
}

TEST_F(ContextTest, ConstructorFailureReleasesEverything)
{
    calls.init_error = -ENOSPC;
    fs_context* fc = fs_context_for_mount(&ctx_type, 0);
    EXPECT_EQ(PTR_ERR(fc), -ENOSPC);
    calls.init_error = 0;
    for (long n = 0; n < 2; n++) {
        host::alloc_fail_after = n;
        fc = fs_context_for_mount(&legacy_type, 0);
        host::alloc_fail_after = -1;
        EXPECT_EQ(PTR_ERR(fc), -ENOMEM) << n;
    }
}

// The adapter rebuilds the parameters into the option text of the classic mount operation.
TEST_F(ContextTest, LegacyAdapterRebuildsTheOptionText)
{
    fs_context* fc = context_with_log(&legacy_type);
    ASSERT_TRUE(fs_context_is_legacy(fc));
    mount_param flag = {};
    flag.key = "quiet";
    flag.type = MPARAM_FLAG;
    ASSERT_EQ(vfs_parse_fs_param(fc, &flag), 0);
    ASSERT_EQ(parse(fc, "uid", "5"), 0);
    ASSERT_EQ(parse(fc, "bare"), 0);
    ASSERT_EQ(parse(fc, "source", "dev0"), 0);
    auto* ctx = static_cast<legacy_mount_ctx*>(fc->fs_private);
    EXPECT_EQ(std::string(ctx->options, ctx->options_len + 1),
              std::string(",quiet,uid=5,bare\0", 18));

    ASSERT_EQ(vfs_get_tree(fc), 0);
    up_write(&fc->root->d_sb->s_umount);
    EXPECT_EQ(calls.legacy_data, ",quiet,uid=5,bare");
    EXPECT_EQ(calls.legacy_source, "dev0");
    put_fs_context(fc);
}

TEST_F(ContextTest, LegacyAdapterRefusesWhatTheOptionTextCannotCarry)
{
    std::string big(4090, 'k');
    struct row {
        const char* name;
        const char* key;
        const char* value;  // null: a flag
        u8 type;
        const char* message;
    } rows[] = {
        {"comma in key", "a,b", nullptr, MPARAM_FLAG, "e VFS: Legacy: Option 'a,b' contained comma"},
        {"comma in value", "uid", "1,2", MPARAM_STRING,
         "e VFS: Legacy: Option 'uid' contained comma"},
        {"blob", "data", "xy", MPARAM_BLOB, "e VFS: Legacy: Parameter type for 'data' not supported"},
        {"too large", big.c_str(), "12345", MPARAM_STRING,
         "e VFS: Legacy: Cumulative options too large"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fs_context* fc = context_with_log(&legacy_type);
        mount_param p = {};
        p.key = r.key;
        p.type = r.type;
        char* copy = r.value ? kstrdup(r.value, GFP_KERNEL) : nullptr;
        p.string = copy;
        p.size = r.value ? u32(strlen(r.value)) : 0;
        EXPECT_EQ(vfs_parse_fs_param(fc, &p), -EINVAL);
        EXPECT_EQ(log_messages(fc), std::vector<std::string>{r.message});
        EXPECT_EQ(static_cast<legacy_mount_ctx*>(fc->fs_private)->options_len, 0u);
        kfree(copy);
        put_fs_context(fc);
    }

    // A whole option text and single parameters do not mix, in either order.
    fs_context* fc = context_with_log(&legacy_type);
    char text[] = "a=1";
    ASSERT_EQ(parse_mount_data_blob(fc, text), 0);
    EXPECT_EQ(parse(fc, "b", "2"), -EINVAL);
    EXPECT_EQ(log_messages(fc),
              std::vector<std::string>{"e VFS: Legacy: Can't mix monolithic and individual options"});
    put_fs_context(fc);
    fc = context_with_log(&legacy_type);
    ASSERT_EQ(parse(fc, "b", "2"), 0);
    EXPECT_EQ(parse_mount_data_blob(fc, text), -EINVAL);
    EXPECT_NE(console.find("fs_context: VFS: Can't mix monolithic and individual options"),
              std::string::npos);
    put_fs_context(fc);
}

// After a mount the context forgets the creation's flags, mask included: a later
// reconfiguration that names no flag must leave the superblock's flags alone.
TEST_F(ContextTest, CleanedContextReconfiguresWithoutUndoingCreationFlags)
{
    fs_context* fc = context_with_log(&ctx_type);
    ASSERT_EQ(parse(fc, "ro"), 0);
    ASSERT_EQ(parse(fc, "source", "none"), 0);
    ASSERT_EQ(vfs_get_tree(fc), 0);
    superblock* sb = fc->root->d_sb;
    up_write(&sb->s_umount);
    ASSERT_TRUE(sb->s_flags & SB_RDONLY);

    clean_mount_context(fc);
    EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_RECONF);
    EXPECT_EQ(fc->source, nullptr);
    EXPECT_EQ(fc->fs_private, nullptr);
    int inits = calls.inits;
    ASSERT_EQ(refresh_mount_context(fc), 0);
    EXPECT_EQ(calls.inits, inits + 1);
    EXPECT_EQ(fc->phase, FS_CONTEXT_RECONF_PARAMS);
    ASSERT_EQ(parse(fc, "mode", "0700"), 0);

    down_write(&sb->s_umount);
    EXPECT_EQ(reconfigure_superblock(fc), 0);
    up_write(&sb->s_umount);
    EXPECT_TRUE(sb->s_flags & SB_RDONLY) << "a reconfiguration without flags made it writable";
    EXPECT_EQ(static_cast<ctx_config*>(sb->s_fs_info)->mode, 0700u);

    // A refresh that fails leaves the context failed.
    clean_mount_context(fc);
    calls.init_error = -EIO;
    EXPECT_EQ(refresh_mount_context(fc), -EIO);
    EXPECT_EQ(fc->phase, FS_CONTEXT_FAILED);
    calls.init_error = 0;
    put_fs_context(fc);
}

TEST_F(ContextTest, ReconfigurationContextHoldsTheSuperblockActive)
{
    fs_context* fc = context_with_log(&ctx_type);
    ASSERT_EQ(vfs_get_tree(fc), 0);
    dentry* root = fc->root;
    superblock* sb = root->d_sb;
    up_write(&sb->s_umount);
    int active = atomic_read(&sb->s_active);

    fs_context* rc = fs_context_for_reconfigure(root, SB_RDONLY, SB_RDONLY);
    ASSERT_FALSE(IS_ERR(rc));
    EXPECT_EQ(rc->purpose, FS_CONTEXT_FOR_RECONFIGURE);
    EXPECT_EQ(rc->root, root);
    EXPECT_EQ(atomic_read(&sb->s_active), active + 1);
    fs_context* copy = vfs_dup_fs_context(rc);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_EQ(atomic_read(&sb->s_active), active + 2) << "the copy holds its own reference";
    put_fs_context(copy);
    put_fs_context(rc);
    EXPECT_EQ(atomic_read(&sb->s_active), active);
    put_fs_context(fc);
}

}  // namespace
}  // namespace varnu::ctx_test
