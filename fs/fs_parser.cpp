// Checking one mount parameter against a file system's parameter table: the key names an entry,
// the value is converted to the entry's type, and the caller gets the entry's option number.
// Messages go to the context's log; a key the table does not know is left to the caller
// (-PARAM_NOT_MINE) without one.
#include <limits.h>

#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/namei.h>
#include <varnu/string.h>

#include <uapi/varnu/stat.h>

namespace varnu {

namespace {

const fs_constant bool_names[] = {
    {"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true},
};

const fs_parameter_spec* find_spec(const fs_param_description* desc, const char* name)
{
    if (!desc->entries)
        return nullptr;
    for (const fs_parameter_spec* p = desc->entries; p->name; p++)
        if (strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

// The enum table's names are inline arrays that a name of full length leaves unterminated.
bool enum_name_is(const fs_param_enum* e, const char* s)
{
    size_t len = strnlen(e->name, sizeof(e->name));
    return strlen(s) == len && memcmp(e->name, s, len) == 0;
}

// 0 with the value in result, or -EINVAL for a value the entry's type does not take (the
// caller logs it). *unexpected is set for a flag given a value, which has its own message.
int convert(const fs_param_description* desc, const fs_parameter_spec* p, mount_param* param,
            param_parse_result* result, bool* unexpected)
{
    switch (p->type) {
    case PARAM_FLAG:
        if (param->type != MPARAM_FLAG && (param->type != MPARAM_STRING || result->has_value)) {
            *unexpected = true;
            return -EINVAL;
        }
        result->boolean = true;
        return 0;
    case PARAM_BOOL:
        if (param->type == MPARAM_FLAG || (param->type == MPARAM_STRING && param->size == 0)) {
            result->boolean = true;
            return 0;
        }
        if (param->type != MPARAM_STRING || !param->string)
            return -EINVAL;
        {
            int b = __lookup_constant(bool_names, ARRAY_SIZE(bool_names), param->string, -1);
            if (b < 0)
                return -EINVAL;
            result->boolean = b;
        }
        return 0;
    case PARAM_U32:
        return kstrtouint(param->string, 0, &result->uint_32) ? -EINVAL : 0;
    case PARAM_U32_OCTAL:
        return kstrtouint(param->string, 8, &result->uint_32) ? -EINVAL : 0;
    case PARAM_U32_HEX:
        return kstrtouint(param->string, 16, &result->uint_32) ? -EINVAL : 0;
    case PARAM_S32:
        return kstrtoint(param->string, 0, &result->int_32) ? -EINVAL : 0;
    case PARAM_U64:
        return kstrtoull(param->string, 0, &result->uint_64) ? -EINVAL : 0;
    case PARAM_ENUM:
        if (desc->enums) {
            for (const fs_param_enum* e = desc->enums; e->name[0]; e++) {
                if (e->opt == p->opt && enum_name_is(e, param->string)) {
                    result->uint_32 = e->value;
                    return 0;
                }
            }
        }
        return -EINVAL;
    case PARAM_STRING:
    case PARAM_BLOCKDEV:
    case PARAM_PATH:
        return 0;
    case PARAM_BLOB:
        return param->type == MPARAM_BLOB ? 0 : -EINVAL;
    case PARAM_FD:
        if (param->type == MPARAM_STRING) {
            if (!result->has_value || kstrtouint(param->string, 0, &result->uint_32) ||
                result->uint_32 > INT_MAX)
                return -EINVAL;
            return 0;
        }
        if (param->type == MPARAM_FILE) {
            result->uint_32 = u32(param->dirfd);
            return 0;
        }
        return -EINVAL;
    default:
        // A table naming a type beyond PARAM_FD is the file system's mistake, not the caller's.
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
}

}  // namespace

int __lookup_constant(const fs_constant* table, size_t count, const char* name, int not_found)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(table[i].name, name) == 0)
            return table[i].value;
    return not_found;
}

int fs_parse(fs_context* fc, const fs_param_description* desc, mount_param* param,
             param_parse_result* result)
{
    result->negated = false;
    result->has_value = param->string != nullptr;
    result->uint_64 = 0;

    const fs_parameter_spec* p = find_spec(desc, param->key);
    if (!p) {
        // "noNAME" without a value is the negated form of NAME where the table allows it.
        const char* key = param->key;
        if (result->has_value || key[0] != 'n' || key[1] != 'o' || !key[2])
            return -PARAM_NOT_MINE;
        p = find_spec(desc, key + 2);
        if (!p || !(p->flags & PARAM_NEG))
            return -PARAM_NOT_MINE;
        result->boolean = false;
        result->negated = true;
    }

    if (p->flags & PARAM_DEPRECATED)
        logfc(fc, "w %s: Deprecated parameter '%s'", desc->name, param->key);
    if (result->negated)
        return p->opt;

    if (p->type == PARAM_UNDEFINED)
        return -EINVAL;
    bool unexpected = false;
    int err;
    if (p->type >= PARAM_U32 && p->type <= PARAM_STRING &&
        (param->type != MPARAM_STRING || !result->has_value)) {
        if (param->type == MPARAM_STRING && (p->flags & PARAM_V_OPTIONAL))
            return p->opt;
        err = -EINVAL;
    } else {
        err = convert(desc, p, param, result, &unexpected);
    }
    if (!err)
        return p->opt;
    if (unexpected)
        logfc(fc, "e %s: Unexpected value for '%s'", desc->name, param->key);
    else
        logfc(fc, "e %s: Bad value for '%s'", desc->name, param->key);
    return -EINVAL;
}

int fs_lookup_param(fs_context* fc, mount_param* param, bool want_bdev, path* out)
{
    filename* name;
    unsigned flags = 0;
    bool own_name = false;
    switch (param->type) {
    case MPARAM_STRING:
        if (!param->string) {
            logfc(fc, "e %s: not usable as path", param->key);
            return -EINVAL;
        }
        name = getname_from_kernel(param->string);
        if (IS_ERR(name))
            return int(PTR_ERR(name));
        own_name = true;
        break;
    case MPARAM_FILENAME_EMPTY:
        flags = WALK_EMPTY;
        [[fallthrough]];
    case MPARAM_FILENAME:
        name = param->name;
        break;
    default:
        logfc(fc, "e %s: not usable as path", param->key);
        return -EINVAL;
    }

    // The walk consumes the name it is given; the parameter keeps its own reference.
    if (!own_name)
        name->refcnt++;
    int err = lookup_filename_at(param->dirfd, name, flags, out, nullptr);
    if (err) {
        logfc(fc, "e %s: Lookup failure for '%s'", param->key,
              param->type == MPARAM_STRING ? param->string : param->name->name);
        return err;
    }
    if (want_bdev && !S_ISBLK(d_inode(out->dentry)->i_mode)) {
        path_put(out);
        out->dentry = nullptr;
        out->mnt = nullptr;
        logfc(fc, "e %s: Non-blockdev passed as '%s'", param->key,
              param->type == MPARAM_STRING ? param->string : param->name->name);
        return -ENOTBLK;
    }
    return 0;
}

}  // namespace varnu
