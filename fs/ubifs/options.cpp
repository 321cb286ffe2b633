// Mount options: parsing a comma-separated option string, and showing the options in force.
#include "ubifs.h"

#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

namespace varnu {

// The position in the table is the compressor number that parsing stores and ubifs_show_opts turns
// back into a name, so the order must follow the UBIFS_COMPR numbering.
static const char* const compr_names[UBIFS_COMPR_TYPES_CNT] = {"none", "lzo", "zlib", "zstd"};
// Indexed by fs->assert_mode, so the order must match the UBIFS_ASSERT values that
// ubifs_report_assert switches on.
static const char* const assert_names[] = {"report", "read-only", "panic"};

const char* ubifs_assert_mode_name(const ubifs_fs* fs)
{
    return fs->assert_mode < ARRAY_SIZE(assert_names) ? assert_names[fs->assert_mode] : "unknown";
}

// The value of "name=value" in `token`, or none.
static const char* option_value(const char* token, const char* name)
{
    // For the name "compr", the token "compr=lzo" yields "lzo", while "compress=lzo" is refused
    // because its sixth character is not '='. "compr=" yields an empty string, not null.
    size_t n = strlen(name);
    return strncmp(token, name, n) == 0 && token[n] == '=' ? token + n + 1 : nullptr;
}

// Exact, case-sensitive match; the index of the name, or -1.
static int find_name(const char* value, const char* const* names, int count)
{
    for (int i = 0; i < count; i++)
        if (!strcmp(value, names[i]))
            return i;
    return -1;
}

// The value points into the option string, so it is duplicated. The old copy is freed only after
// the new one exists: a failed allocation keeps the former setting, and a repeated option does not
// leak.
static int copy_option(char** slot, const char* value)
{
    char* copy = kstrdup(value, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    kfree(*slot);
    *slot = copy;
    return 0;
}

// Cuts the string up in place. Options take effect as they are read, so the last of several
// conflicting ones wins, and an error leaves the earlier ones applied.
int ubifs_parse_mount_opts(ubifs_fs* fs, char* options, bool is_remount)
{
    if (!options)
        return 0;
    char* p;
    while ((p = strsep(&options, ",")) != nullptr) {
        // Empty pieces, as in "a,,b", are skipped.
        if (!*p)
            continue;
        ubifs_opts& o = fs->mount_opts;
        const char* v;
        if (!strcmp(p, "fast_unmount")) {
            // In these option fields 0 means not given, which ubifs_show_opts relies on to print
            // only what was asked for.
            o.unmount_kind = 2;
        } else if (!strcmp(p, "norm_unmount")) {
            o.unmount_kind = 1;
        } else if (!strcmp(p, "bulk_read")) {
            o.bulk_read_opt = 2;
            fs->bulk_read = true;
        } else if (!strcmp(p, "no_bulk_read")) {
            o.bulk_read_opt = 1;
            fs->bulk_read = false;
        } else if (!strcmp(p, "chk_data_crc")) {
            o.data_crc_opt = 2;
            // The flag has the opposite sense to the option: checking means not skipping.
            fs->skip_data_crc = false;
        } else if (!strcmp(p, "no_chk_data_crc")) {
            o.data_crc_opt = 1;
            fs->skip_data_crc = true;
        } else if ((v = option_value(p, "compr"))) {
            int type = find_name(v, compr_names, UBIFS_COMPR_TYPES_CNT);
            if (type < 0) {
                ubifs_error(fs, "unknown compressor \"%s\"", v);
                return -EINVAL;
            }
            // mount_opts remembers the request for display; the fields in fs are the values in
            // force.
            o.compr_choice = type;
            o.compr_forced = true;
            fs->compr_forced = true;
            fs->dflt_compr = type;
        } else if ((v = option_value(p, "assert"))) {
            int mode = find_name(v, assert_names, int(ARRAY_SIZE(assert_names)));
            if (mode < 0) {
                ubifs_error(fs, "unknown assert action \"%s\"", v);
                return -EINVAL;
            }
            fs->assert_mode = unsigned(mode);
        } else if ((v = option_value(p, "auth_key"))) {
            // On a remount the option is accepted but the stored value stays as it was.
            if (!is_remount) {
                int err = copy_option(&fs->auth_key_opt, v);
                if (err)
                    return err;
            }
        } else if ((v = option_value(p, "auth_hash_name"))) {
            if (!is_remount) {
                int err = copy_option(&fs->auth_hash_opt, v);
                if (err)
                    return err;
            }
        } else if (option_value(p, "ubi") || option_value(p, "vol")) {
            // Named with the volume at mount; nothing to set.
        } else {
            ubifs_notice(fs, "UBIFS: parse %s", p);
            if (!strcmp(p, "sync")) {
                // Without a VFS superblock, "sync" is accepted and has no effect.
                if (fs->vfs_sb)
                    fs->vfs_sb->s_flags |= SB_SYNCHRONOUS;
            } else {
                ubifs_error(fs, "unrecognized mount option \"%s\" or missing value", p);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Each item starts with a comma because it continues a list already begun. The assert mode and the
// volume numbers are printed even when they were not given as options.
void ubifs_show_opts(const ubifs_fs* fs, seq_file* s)
{
    const ubifs_opts& o = fs->mount_opts;
    if (o.unmount_kind == 2)
        seq_puts(s, ",fast_unmount");
    else if (o.unmount_kind == 1)
        seq_puts(s, ",norm_unmount");
    if (o.bulk_read_opt == 2)
        seq_puts(s, ",bulk_read");
    else if (o.bulk_read_opt == 1)
        seq_puts(s, ",no_bulk_read");
    if (o.data_crc_opt == 2)
        seq_puts(s, ",chk_data_crc");
    else if (o.data_crc_opt == 1)
        seq_puts(s, ",no_chk_data_crc");
    // compr_choice is meaningful only after a compr option has been parsed.
    if (o.compr_forced)
        seq_printf(s, ",compr=%s", compr_names[o.compr_choice]);
    seq_printf(s, ",assert=%s", ubifs_assert_mode_name(fs));
    seq_printf(s, ",ubi=%d,vol=%d", fs->vol_info.ubi_num, fs->vol_info.vol_id);
}

}  // namespace varnu
