// Mount parameters over untrusted bytes, as the classic mount call and the configuration
// calls hand them in. The first byte picks the way in: an option text split by the generic
// parser, or a series of single parameters (type byte, key, NUL, value) fed one by one; the
// rest goes to a context whose file system checks every key against a table with an entry of
// every type, or to a context on the legacy adapter. Whatever the input, the context must
// keep its invariants: a source is a NUL-terminated string, the legacy option text fits its
// buffer and is terminated, the log holds at most eight messages, and releasing the context
// frees everything (the leak checker sees the rest).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/slab.h>
#include <varnu/super.h>

using namespace varnu;

namespace {

const fs_parameter_spec entries[] = {
    {"flag", 1, PARAM_FLAG, PARAM_NEG},
    {"bool", 2, PARAM_BOOL, PARAM_NEG},
    {"u32", 3, PARAM_U32, 0},
    {"oct", 4, PARAM_U32_OCTAL, PARAM_V_OPTIONAL},
    {"hex", 5, PARAM_U32_HEX, 0},
    {"s32", 6, PARAM_S32, 0},
    {"u64", 7, PARAM_U64, PARAM_V_OPTIONAL},
    {"enum", 8, PARAM_ENUM, 0},
    {"str", 9, PARAM_STRING, PARAM_DEPRECATED},
    {"blob", 10, PARAM_BLOB, 0},
    {"fd", 13, PARAM_FD, 0},
    {"undef", 14, PARAM_UNDEFINED, 0},
    {nullptr, 0, 0, 0},
};
const fs_param_enum enums[] = {
    {8, "one", 1},
    {8, {'f', 'o', 'u', 'r', 't', 'e', 'e', 'n', '_', 'c', 'h', 'a', 'r', 's'}, 2},
    {0, "", 0},
};
const fs_param_description desc = {"fuzzfs", entries, enums};

int fuzz_parse_one(fs_context* fc, mount_param* param)
{
    param_parse_result r;
    int opt = fs_parse(fc, &desc, param, &r);
    return opt < 0 ? opt : 0;
}

const fs_context_ops fuzz_ops = {
    .parse_one = fuzz_parse_one,
};

int fuzz_init(fs_context* fc)
{
    fc->ops = &fuzz_ops;
    return 0;
}

fs_type fuzz_type = {.name = "fuzzfs", .init_fs_context = fuzz_init, .parameters = &desc};
fs_type legacy_fuzz_type = {.name = "legacyfuzz"};

void check_invariants(fs_context* fc)
{
    if (fc->source && strlen(fc->source) > 65536)
        __builtin_trap();
    if (fs_context_is_legacy(fc)) {
        auto* ctx = static_cast<legacy_mount_ctx*>(fc->fs_private);
        if (ctx->style == LEGACY_PARAMS_INDIVIDUAL &&
            (ctx->options_len >= LEGACY_OPTIONS_SIZE - 1 || ctx->options[ctx->options_len] ||
             strlen(ctx->options) != ctx->options_len))
            __builtin_trap();
    }
    mount_log* log = fc->log;
    if (u8(log->head - log->tail) > MOUNT_LOG_SLOTS)
        __builtin_trap();
    for (u8 i = log->tail; i != log->head; i++)
        if (!log->buffer[i & (MOUNT_LOG_SLOTS - 1)])
            __builtin_trap();
}

// Single parameters: a type byte (low three bits: flag, string, blob, other), the key up to a
// NUL, then the value up to the next NUL (or the end).
void feed_single(fs_context* fc, const uint8_t* data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        u8 kind = data[i++] & 3;
        const char* key = reinterpret_cast<const char*>(data + i);
        size_t klen = strnlen(key, size - i);
        if (i + klen >= size)
            return;
        i += klen + 1;
        const char* value = reinterpret_cast<const char*>(data + i);
        size_t vlen = strnlen(value, size - i);
        i += vlen + (i + vlen < size ? 1 : 0);

        char* kcopy = static_cast<char*>(kmalloc(klen + 1, GFP_KERNEL));
        memcpy(kcopy, key, klen + 1);
        mount_param p = {};
        p.key = kcopy;
        p.dirfd = -100;
        if (kind == 1 || kind == 2) {
            char* v = static_cast<char*>(kmalloc(vlen + 1, GFP_KERNEL));
            memcpy(v, value, vlen);
            v[vlen] = '\0';
            p.type = kind == 1 ? MPARAM_STRING : MPARAM_BLOB;
            p.string = v;
            p.size = u32(vlen);
        } else if (kind == 3) {
            p.type = MPARAM_FILE;  // no file behind it: only its number may be read
            p.dirfd = int(vlen);
        } else {
            p.type = MPARAM_FLAG;
        }
        (void)vfs_parse_fs_param(fc, &p);
        if (p.type == MPARAM_STRING || p.type == MPARAM_BLOB)
            kfree(p.string);
        kfree(kcopy);
        check_invariants(fc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    u8 mode = data[0];
    data++;
    size--;

    fs_context* fc = fs_context_for_mount((mode & 1) ? &legacy_fuzz_type : &fuzz_type, 0);
    if (IS_ERR(fc))
        return 0;
    auto* log = static_cast<mount_log*>(kzalloc(sizeof(mount_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    fc->log = log;

    if (mode & 2) {
        feed_single(fc, data, size);
    } else {
        char* text = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
        memcpy(text, data, size);
        text[size] = '\0';
        (void)parse_mount_data_blob(fc, text);
        check_invariants(fc);
        // The legacy adapter keeps a whole option text by pointer: it must stay valid until
        // the context goes.
        put_fs_context(fc);
        kfree(text);
        return 0;
    }
    put_fs_context(fc);
    return 0;
}
