// Two small in-memory file-system types for the context tests. "ctxtest" has contexts of its
// own: its parse_one checks keys against a parameter table with fs_parse and keeps what it
// parsed in its private configuration, which reconfiguration copies into the superblock's
// record. "legacytest" has none, so it runs on the adapter; its classic mount operation and
// remount operation record the option text they were given. Each case starts with a fresh
// descriptor table and ends with no superblock, allocation or open file left over.
#pragma once

// Before gtest, whose C headers define PATH_MAX as a macro.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <host_cred.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/stat.h>
#include <varnu/anon_inodes.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "file_caches.h"

namespace varnu::ctx_test {

enum ctx_opt : u8 { Opt_mode, Opt_acl, Opt_size };

inline const fs_parameter_spec ctx_specs[] = {
    {"mode", Opt_mode, PARAM_U32_OCTAL, 0},
    {"acl", Opt_acl, PARAM_FLAG, PARAM_NEG},
    {"size", Opt_size, PARAM_U64, PARAM_V_OPTIONAL},
    {nullptr, 0, 0, 0},
};
inline const fs_param_description ctx_desc = {"ctxtest", ctx_specs, nullptr};

// The private configuration of a "ctxtest" context, and of its superblock once made.
struct ctx_config {
    u32 mode;
    bool acl;
    u64 size;
};

// What the file systems' operations saw, and how they are to fail.
struct fs_calls {
    int inits = 0;
    int init_error = 0;
    int fill_error = 0;
    int reconfigures = 0;
    int remounts = 0;
    std::vector<std::pair<std::string, std::string>> parsed;  // keys the fs saw (value or "-")
    std::string legacy_data = "(none)";   // what the classic mount operation was given
    std::string legacy_source = "(none)";
    std::string remount_data = "(none)";
};
inline fs_calls calls;

inline ctx_config* config_of(fs_context* fc) { return static_cast<ctx_config*>(fc->fs_private); }

inline void ctx_release(fs_context* fc) { kfree(fc->fs_private); }

inline int ctx_duplicate(fs_context* fc, fs_context* src)
{
    fc->fs_private = kmemdup(src->fs_private, sizeof(ctx_config), GFP_KERNEL);
    return fc->fs_private ? 0 : -ENOMEM;
}

inline int ctx_parse_one(fs_context* fc, mount_param* param)
{
    calls.parsed.emplace_back(param->key, param->string ? param->string : "-");
    param_parse_result r;
    int opt = fs_parse(fc, &ctx_desc, param, &r);
    if (opt < 0)
        return opt;
    ctx_config* c = config_of(fc);
    switch (opt) {
    case Opt_mode:
        c->mode = r.uint_32;
        break;
    case Opt_acl:
        c->acl = !r.negated;
        break;
    case Opt_size:
        c->size = r.uint_64;
        break;
    }
    return 0;
}

inline void ctx_put_super(superblock* sb) { kfree(sb->s_fs_info); }

inline int test_remount(superblock* sb, int* flags, char* data)
{
    calls.remounts++;
    calls.remount_data = data ? data : "(null)";
    return 0;
}

inline const super_operations ctx_sops = {
    .put_super = ctx_put_super,
    .remount_fs = test_remount,
};

inline int fill_root(superblock* sb)
{
    if (calls.fill_error)
        return calls.fill_error;
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

inline int ctx_fill(superblock* sb, fs_context* fc)
{
    if (calls.fill_error)
        return calls.fill_error;
    sb->s_op = &ctx_sops;
    sb->s_fs_info = kmemdup(fc->fs_private, sizeof(ctx_config), GFP_KERNEL);
    if (!sb->s_fs_info)
        return -ENOMEM;
    return fill_root(sb);
}

inline int ctx_build_tree(fs_context* fc) { return get_tree_nodev(fc, ctx_fill); }

inline int ctx_apply_reconfigure(fs_context* fc)
{
    calls.reconfigures++;
    *static_cast<ctx_config*>(fc->root->d_sb->s_fs_info) = *config_of(fc);
    return 0;
}

inline const fs_context_ops ctx_ops = {
    .release = ctx_release,
    .duplicate = ctx_duplicate,
    .parse_one = ctx_parse_one,
    .build_tree = ctx_build_tree,
    .apply_reconfigure = ctx_apply_reconfigure,
};

inline int ctx_init_fs_context(fs_context* fc)
{
    calls.inits++;
    if (calls.init_error)
        return calls.init_error;
    fc->fs_private = kzalloc(sizeof(ctx_config), GFP_KERNEL);
    if (!fc->fs_private)
        return -ENOMEM;
    config_of(fc)->mode = 0755;
    fc->ops = &ctx_ops;
    return 0;
}

inline void test_kill(superblock* sb) { kill_anon_super(sb); }

inline int legacy_fill(superblock* sb, void* data, int silent)
{
    sb->s_op = &ctx_sops;
    return fill_root(sb);
}

inline dentry* legacy_mount(fs_type* type, int flags, const char* source, void* data)
{
    calls.legacy_data = data ? static_cast<const char*>(data) : "(null)";
    calls.legacy_source = source ? source : "(null)";
    return mount_nodev(type, flags, data, legacy_fill);
}

inline fs_type ctx_type = {
    .name = "ctxtest",
    .init_fs_context = ctx_init_fs_context,
    .parameters = &ctx_desc,
    .kill_sb = test_kill,
};
inline fs_type legacy_type = {
    .name = "legacytest",
    .legacy_mount = legacy_mount,
    .kill_sb = test_kill,
};

// The messages waiting in a context's log, oldest first.
inline std::vector<std::string> log_messages(const fs_context* fc)
{
    std::vector<std::string> out;
    const mount_log* log = fc->log;
    for (u8 i = log->tail; i != log->head; i++)
        out.emplace_back(log->buffer[i & (MOUNT_LOG_SLOTS - 1)]);
    return out;
}

inline size_t live_superblocks()
{
    size_t n = 0;
    for (superblock* sb : list_entries(&super_blocks, &superblock::s_list)) {
        (void)sb;
        n++;
    }
    return n;
}

struct ContextTest : ::testing::Test {
    long live_before = 0;
    size_t supers_before = 0;  // the anonymous-inode mount's stays
    s64 files_before = 0;
    files_table* saved_files = nullptr;
    rlimit saved_nofile{};
    std::string console;
    std::optional<host::console_capture> capture;

    static void SetUpTestSuite()
    {
        // The caches and the anonymous-inode mount, once for the binary, as start-up makes
        // them.
        static const bool once = [] {
            if (!fs_core_ready())
                return false;
            anon_inode_init();
            return true;
        }();
        ASSERT_TRUE(once);
    }

    static void settle() { settle_files(); }

    void SetUp() override
    {
        settle();
        calls = fs_calls();
        ASSERT_EQ(register_filesystem(&ctx_type), 0);
        ASSERT_EQ(register_filesystem(&legacy_type), 0);
        live_before = host::alloc_live;
        supers_before = live_superblocks();
        files_before = get_nr_files();
        saved_nofile = current->signal->rlim[RLIMIT_NOFILE];
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 64;
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        capture.emplace(&console, 15, host::capture_log::fresh);
    }

    void TearDown() override
    {
        capture.reset();
        host::alloc_fail_after = -1;
        // Closes whatever descriptors the case left open, then frees the table.
        exit_task_files(current);
        current->files = saved_files;
        current->signal->rlim[RLIMIT_NOFILE] = saved_nofile;
        settle();
        EXPECT_EQ(live_superblocks(), supers_before);
        EXPECT_EQ(get_nr_files(), files_before) << "open files leaked";
        EXPECT_EQ(host::alloc_live, live_before) << "allocations leaked";
        EXPECT_EQ(unregister_filesystem(&ctx_type), 0);
        EXPECT_EQ(unregister_filesystem(&legacy_type), 0);
    }

    // A context for a new mount with a log, as a configuration descriptor has.
    static fs_context* context_with_log(fs_type* type, u32 sb_flags = 0)
    {
        fs_context* fc = fs_context_for_mount(type, sb_flags);
        EXPECT_FALSE(IS_ERR(fc));
        if (IS_ERR(fc))
            return nullptr;
        auto* log = static_cast<mount_log*>(kzalloc(sizeof(mount_log), GFP_KERNEL));
        refcount_set(&log->usage, 1);
        fc->log = log;
        return fc;
    }
};

}  // namespace varnu::ctx_test
