// File-system contexts: their constructors and release, the generic mount parameters, the
// message log, and the adapter that lets a file system without contexts of its own be
// configured as if it had them (its parameters rebuilt into one option text for its classic
// mount operation).
//
// A context holds references on everything it names: the type's module, the caller's
// credentials, the user namespace that will own the superblock and, once the tree exists,
// the root dentry with an active reference on its superblock. put_fs_context gives them all
// back, so every error path of a constructor ends there.
#include <net/net_namespace.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/kernel.h>
#include <varnu/module.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sections.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>

#include <stdarg.h>

namespace varnu {

namespace {

// ---- generic keys -----------------------------------------------------------------------

// Per-mount and mount-request flags: they mean nothing to a superblock, so a context refuses
// them silently (the classic mount call takes them out of the option text before).
const char* const forbidden_keys[] = {
    "bind",        "dev",         "exec",          "move",    "noatime",
    "nodev",       "nodiratime",  "noexec",        "norelatime", "nostrictatime",
    "nosuid",      "private",     "rec",           "relatime", "remount",
    "shared",      "slave",       "strictatime",   "suid",    "unbindable",
};

struct sb_flag_key {
    const char* key;
    u32 flag;
};

const sb_flag_key set_keys[] = {
    {"dirsync", SB_DIRSYNC}, {"lazytime", 0x2000000}, {"mand", SB_MANDLOCK},
    {"posixacl", SB_POSIXACL}, {"ro", SB_RDONLY},     {"sync", SB_SYNCHRONOUS},
};

const sb_flag_key clear_keys[] = {
    {"async", SB_SYNCHRONOUS}, {"nolazytime", 0x2000000}, {"nomand", SB_MANDLOCK},
    {"rw", SB_RDONLY},         {"silent", SB_SILENT},
};

// 0 when the key was a generic one and is done with, -EINVAL for a forbidden one, or
// -PARAM_NOT_MINE to pass it on.
int parse_generic_key(fs_context* fc, const char* key)
{
    for (const char* k : forbidden_keys)
        if (strcmp(key, k) == 0)
            return -EINVAL;
    for (const sb_flag_key& k : set_keys) {
        if (strcmp(key, k.key) == 0) {
            fc->sb_flags |= k.flag;
            fc->sb_flags_mask |= k.flag;
            return 0;
        }
    }
    for (const sb_flag_key& k : clear_keys) {
        if (strcmp(key, k.key) == 0) {
            fc->sb_flags &= ~k.flag;
            fc->sb_flags_mask |= k.flag;
            return 0;
        }
    }
    return -PARAM_NOT_MINE;
}

// ---- the adapter for file systems without contexts --------------------------------------

legacy_mount_ctx* legacy_of(fs_context* fc)
{
    return static_cast<legacy_mount_ctx*>(fc->fs_private);
}

void legacy_release(fs_context* fc)
{
    legacy_mount_ctx* ctx = legacy_of(fc);
    if (!ctx)
        return;
    // A whole option text belongs to the caller that gave it.
    if (ctx->style == LEGACY_PARAMS_INDIVIDUAL)
        kfree(ctx->options);
    kfree(ctx);
    fc->fs_private = nullptr;
}

int legacy_duplicate(fs_context* fc, fs_context* src_fc)
{
    legacy_mount_ctx* src = legacy_of(src_fc);
    auto* ctx = static_cast<legacy_mount_ctx*>(kmemdup(src, sizeof(*src), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    if (src->style == LEGACY_PARAMS_INDIVIDUAL && src->options) {
        ctx->options = static_cast<char*>(kmemdup(src->options, LEGACY_OPTIONS_SIZE, GFP_KERNEL));
        if (!ctx->options) {
            kfree(ctx);
            return -ENOMEM;
        }
    }
    fc->fs_private = ctx;
    return 0;
}

int legacy_parse_one(fs_context* fc, mount_param* param)
{
    legacy_mount_ctx* ctx = legacy_of(fc);
    if (strcmp(param->key, "source") == 0) {
        if (param->type != MPARAM_STRING) {
            logfc(fc, "e VFS: Legacy: Non-string source");
            return -EINVAL;
        }
        if (fc->source) {
            logfc(fc, "e VFS: Legacy: Multiple sources");
            return -EINVAL;
        }
        fc->source = param->string;
        param->string = nullptr;
        return 0;
    }
    if (ctx->style == LEGACY_PARAMS_BLOB) {
        logfc(fc, "e VFS: Legacy: Can't mix monolithic and individual options");
        return -EINVAL;
    }

    // A string without a value is appended as a bare key, as a flag is: the classic mount
    // operation reads "key=" as an empty value, which is not what was asked for.
    bool with_value = param->type == MPARAM_STRING && param->string;
    size_t len = strlen(param->key);
    if (with_value)
        len += 1 + param->size;
    else if (param->type != MPARAM_FLAG && param->type != MPARAM_STRING) {
        logfc(fc, "e VFS: Legacy: Parameter type for '%s' not supported", param->key);
        return -EINVAL;
    }
    if (len > LEGACY_OPTIONS_SIZE - 2 - ctx->options_len) {
        logfc(fc, "e VFS: Legacy: Cumulative options too large");
        return -EINVAL;
    }
    if (strchr(param->key, ',') ||
        (with_value && memchr(param->string, ',', param->size))) {
        logfc(fc, "e VFS: Legacy: Option '%s' contained comma", param->key);
        return -EINVAL;
    }

    if (!ctx->options) {
        ctx->options = static_cast<char*>(kmalloc(LEGACY_OPTIONS_SIZE, GFP_KERNEL));
        if (!ctx->options)
            return -ENOMEM;
    }
    char* out = ctx->options + ctx->options_len;
    *out++ = ',';
    size_t key_len = strlen(param->key);
    memcpy(out, param->key, key_len);
    out += key_len;
    if (with_value) {
        *out++ = '=';
        memcpy(out, param->string, param->size);
        out += param->size;
    }
    *out = '\0';
    ctx->options_len = u32(out - ctx->options);
    ctx->style = LEGACY_PARAMS_INDIVIDUAL;
    return 0;
}

int legacy_parse_blob(fs_context* fc, void* data)
{
    legacy_mount_ctx* ctx = legacy_of(fc);
    if (ctx->style == LEGACY_PARAMS_INDIVIDUAL) {
        pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
        return -EINVAL;
    }
    ctx->options = static_cast<char*>(data);
    ctx->style = LEGACY_PARAMS_BLOB;
    return 0;
}

int legacy_build_tree(fs_context* fc)
{
    legacy_mount_ctx* ctx = legacy_of(fc);
    fs_type* type = fc->fs_type;
    if (!type->legacy_mount)
        return -ENODEV;
    dentry* root = type->legacy_mount(type, int(fc->sb_flags), fc->source, ctx->options);
    if (IS_ERR(root))
        return int(PTR_ERR(root));
    BUG_ON(!root->d_sb);
    fc->root = root;
    return 0;
}

int legacy_apply_reconfigure(fs_context* fc)
{
    legacy_mount_ctx* ctx = legacy_of(fc);
    superblock* sb = fc->root->d_sb;
    if (!sb->s_op->remount_fs)
        return 0;
    int flags = int(fc->sb_flags);
    int err = sb->s_op->remount_fs(sb, &flags, ctx ? ctx->options : nullptr);
    fc->sb_flags = u32(flags);
    return err;
}

const fs_context_ops legacy_fs_context_ops = {
    .release = legacy_release,
    .duplicate = legacy_duplicate,
    .parse_one = legacy_parse_one,
    .parse_blob = legacy_parse_blob,
    .build_tree = legacy_build_tree,
    .apply_reconfigure = legacy_apply_reconfigure,
};

int legacy_init_fs_context(fs_context* fc)
{
    fc->fs_private = kzalloc(sizeof(legacy_mount_ctx), GFP_KERNEL);
    if (!fc->fs_private)
        return -ENOMEM;
    fc->ops = &legacy_fs_context_ops;
    return 0;
}

// The type's own set-up of a context, or the adapter's for a type without one.
int init_type_context(fs_context* fc)
{
    if (fc->fs_type->init_fs_context)
        return fc->fs_type->init_fs_context(fc);
    return legacy_init_fs_context(fc);
}

// ---- the log ----------------------------------------------------------------------------

const char log_oom_text[] = "OOM: Can't store error string";

// Whether an unformatted text may be kept by pointer: the kernel's constant strings and
// those of the module whose strings the log stores (they live as long as its type is used).
bool text_is_lasting(const char* text, const mount_log* log)
{
    unsigned long addr = reinterpret_cast<unsigned long>(text);
    if (is_kernel_rodata(addr))
        return true;
    return log && log->owner && module_find_by_address(addr) == log->owner;
}

void log_store(mount_log* log, const char* text, bool freeable)
{
    unsigned slot = log->head & (MOUNT_LOG_SLOTS - 1);
    if (u8(log->head - log->tail) == MOUNT_LOG_SLOTS) {
        // Full: the oldest message makes room. Its slot is the one written now.
        unsigned old = log->tail & (MOUNT_LOG_SLOTS - 1);
        if (log->need_free & (1u << old))
            kfree(log->buffer[old]);
        log->buffer[old] = nullptr;
        log->need_free &= u8(~(1u << old));
        log->tail++;
    }
    log->buffer[slot] = text;
    if (freeable)
        log->need_free |= u8(1u << slot);
    else
        log->need_free &= u8(~(1u << slot));
    log->head++;
}

}  // namespace

bool fs_context_is_legacy(const fs_context* fc)
{
    return fc->ops == &legacy_fs_context_ops;
}

void put_mount_log(mount_log* log)
{
    if (!log || !refcount_dec_and_test(&log->usage))
        return;
    for (unsigned i = 0; i < MOUNT_LOG_SLOTS; i++)
        if (log->need_free & (1u << i))
            kfree(log->buffer[i]);
    kfree(log);
}

void logfc(fs_context* fc, const char* fmt, ...)
{
    mount_log* log = fc ? fc->log : nullptr;
    va_list args;
    va_start(args, fmt);

    const char* text;
    bool freeable = false;
    const char* first_arg = nullptr;
    bool plain = !strchr(fmt, '%');
    if (!plain && strcmp(fmt, "%s") == 0) {
        va_list copy;
        va_copy(copy, args);
        first_arg = va_arg(copy, const char*);
        va_end(copy);
        plain = first_arg != nullptr;
    }
    if (plain) {
        text = first_arg ? first_arg : fmt;
        // Only a kept text needs to outlive the caller's.
        if (log && !text_is_lasting(text, log)) {
            const char* copy = kstrdup(text, GFP_KERNEL);
            text = copy ? copy : log_oom_text;
            freeable = copy != nullptr;
        }
    } else {
        char* made = kvasprintf(GFP_KERNEL, fmt, args);
        text = made ? made : log_oom_text;
        freeable = made != nullptr;
    }
    va_end(args);

    if (log) {
        log_store(log, text, freeable);
        return;
    }
    if (text == log_oom_text) {
        pr_notice("%s\n", text);
    } else {
        // The level prefix ("e ", "w ", "i ") becomes the kernel log's own level.
        const char* body = (text[0] && text[1]) ? text + 2 : text;
        if (fmt[0] == 'w')
            pr_warn("%s\n", body);
        else if (fmt[0] == 'e')
            pr_err("%s\n", body);
        else
            pr_notice("%s\n", body);
    }
    if (freeable)
        kfree(text);
}

// ---- constructors and release -------------------------------------------------------------

fs_context* alloc_mount_context(fs_type* type, dentry* reference, u32 sb_flags,
                                u32 sb_flags_mask, fs_context_purpose purpose)
{
    auto* fc = static_cast<fs_context*>(kzalloc(sizeof(fs_context), GFP_KERNEL));
    if (!fc)
        return ERR_PTR<fs_context>(-ENOMEM);
    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    get_fs_type_ref(type);
    fc->fs_type = type;
    fc->cred = get_cred(current_cred());
    if (current->nsproxy && current->nsproxy->net_ns)
        fc->net_ns = get_net(current->nsproxy->net_ns);
    __mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex", nullptr);

    switch (purpose) {
    case FS_CONTEXT_FOR_MOUNT:
        fc->user_ns = get_user_ns(fc->cred->user_ns);
        break;
    case FS_CONTEXT_FOR_SUBMOUNT:
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        break;
    case FS_CONTEXT_FOR_RECONFIGURE:
        atomic_inc(&reference->d_sb->s_active);
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        fc->root = dget(reference);
        break;
    }

    int err = init_type_context(fc);
    if (err) {
        put_fs_context(fc);
        return ERR_PTR<fs_context>(err);
    }
    fc->needs_release = true;
    return fc;
}

fs_context* fs_context_for_mount(fs_type* type, u32 sb_flags)
{
    return alloc_mount_context(type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

fs_context* fs_context_for_reconfigure(dentry* d, u32 sb_flags, u32 sb_flags_mask)
{
    return alloc_mount_context(d->d_sb->s_type, d, sb_flags, sb_flags_mask,
                               FS_CONTEXT_FOR_RECONFIGURE);
}

fs_context* fs_context_for_submount(fs_type* type, dentry* reference)
{
    return alloc_mount_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

fs_context* vfs_dup_fs_context(fs_context* src)
{
    if (!src->ops->duplicate)
        return ERR_PTR<fs_context>(-EOPNOTSUPP);
    auto* fc = static_cast<fs_context*>(kmemdup(src, sizeof(*src), GFP_KERNEL));
    if (!fc)
        return ERR_PTR<fs_context>(-ENOMEM);
    __mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex", nullptr);
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->source = nullptr;
    fc->security = nullptr;
    get_fs_type_ref(fc->fs_type);
    if (fc->net_ns)
        get_net(fc->net_ns);
    get_user_ns(fc->user_ns);
    get_cred(fc->cred);
    if (fc->log)
        refcount_inc(&fc->log->usage);
    // The copy names the same tree, so it holds its own references on it: put_fs_context of
    // either must not take the other's.
    if (fc->root) {
        dget(fc->root);
        atomic_inc(&fc->root->d_sb->s_active);
    }

    int err = fc->ops->duplicate(fc, src);
    if (err) {
        put_fs_context(fc);
        return ERR_PTR<fs_context>(err);
    }
    return fc;
}

void put_fs_context(fs_context* fc)
{
    if (fc->root) {
        superblock* sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    if (fc->needs_release && fc->ops && fc->ops->release)
        fc->ops->release(fc);
    if (fc->net_ns)
        put_net(fc->net_ns);
    if (fc->user_ns)
        put_user_ns(fc->user_ns);
    if (fc->cred)
        put_cred(fc->cred);
    put_mount_log(fc->log);
    put_fs_type_ref(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

void drop_locked_context_root(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_locked_super(sb);
}

void clean_mount_context(fs_context* fc)
{
    if (fc->needs_release && fc->ops && fc->ops->release)
        fc->ops->release(fc);
    fc->needs_release = false;
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    // The mask goes with the flags: a reconfiguration that sets nothing must change nothing,
    // not undo what the creation's flags asked for.
    fc->sb_flags = 0;
    fc->sb_flags_mask = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int refresh_mount_context(fs_context* fc)
{
    if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
        return 0;
    int err = init_type_context(fc);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    fc->needs_release = true;
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return 0;
}

// ---- parameters ---------------------------------------------------------------------------

int vfs_parse_fs_param(fs_context* fc, mount_param* param)
{
    if (!param->key) {
        logfc(fc, "e Unnamed parameter\n");
        return -EINVAL;
    }
    int ret = parse_generic_key(fc, param->key);
    if (ret != -PARAM_NOT_MINE)
        return ret;
    if (fc->ops->parse_one) {
        ret = fc->ops->parse_one(fc, param);
        if (ret != -PARAM_NOT_MINE)
            return ret;
    }
    if (strcmp(param->key, "source") == 0) {
        if (param->type != MPARAM_STRING) {
            logfc(fc, "e VFS: Non-string source");
            return -EINVAL;
        }
        if (fc->source) {
            logfc(fc, "e VFS: Multiple sources");
            return -EINVAL;
        }
        fc->source = param->string;
        param->string = nullptr;
        return 0;
    }
    logfc(fc, "e %s: Unknown parameter '%s'", fc->fs_type->name, param->key);
    return -EINVAL;
}

int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value, size_t len)
{
    mount_param param = {};
    param.key = key;
    param.type = MPARAM_STRING;
    param.size = u32(len);
    // A path in a string names it from the working directory, as a path argument does.
    param.dirfd = WALK_AT_CWD;
    if (value && len) {
        param.string = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!param.string)
            return -ENOMEM;
        memcpy(param.string, value, len);
        param.string[len] = '\0';
    }
    int ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string);
    return ret;
}

int generic_parse_monolithic(fs_context* fc, void* data)
{
    if (!data)
        return 0;
    // Split a copy: the caller's text may be constant and stays as it was.
    char* text = kstrdup(static_cast<const char*>(data), GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    int ret = 0;
    char* rest = text;
    while (rest) {
        char* piece = rest;
        rest = strchr(rest, ',');
        if (rest)
            *rest++ = '\0';
        if (!*piece || *piece == '=')
            continue;
        char* value = strchr(piece, '=');
        size_t len = 0;
        if (value) {
            *value++ = '\0';
            len = strlen(value);
        }
        ret = vfs_parse_fs_string(fc, piece, value, len);
        if (ret < 0)
            break;
    }
    kfree(text);
    return ret;
}

int parse_mount_data_blob(fs_context* fc, void* data)
{
    if (fc->ops->parse_blob)
        return fc->ops->parse_blob(fc, data);
    return generic_parse_monolithic(fc, data);
}

}  // namespace varnu
