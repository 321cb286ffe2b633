// Messages, assertion reports, name hashes and the node length table.
#include "ubifs.h"

#include <varnu/bug.h>
#include <varnu/hexdump.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/sched.h>

#include <stdarg.h>

namespace varnu {

// The caller's format and arguments travel in a nested_format that %pV expands, so prefix and
// message go out in one printk call. It holds a pointer to args, hence va_end only after the
// printk.
void ubifs_notice(const ubifs_fs* fs, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_NOTICE "UBIFS (ubi%d:%d): %pV\n", fs->vol_info.ubi_num, fs->vol_info.vol_id, &vaf);
    va_end(args);
}

void ubifs_error_func(const ubifs_fs* fs, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_ERR "UBIFS error (ubi%d:%d pid %d): %s: %pV\n", fs->vol_info.ubi_num, fs->vol_info.vol_id, current->pid, func, &vaf);
    va_end(args);
}

void ubifs_warning_func(const ubifs_fs* fs, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_WARNING "UBIFS warning (ubi%d:%d pid %d): %s: %pV\n", fs->vol_info.ubi_num, fs->vol_info.vol_id, current->pid, func,
           &vaf);
    va_end(args);
}

// Only the panic mode stops here, as BUG() does not return. In the other modes the caller carries
// on after the failed assertion, either on a filesystem switched to read-only or with just a stack
// dump logged.
void ubifs_report_assert(ubifs_fs* fs, const char* expr, const char* file, unsigned line)
{
    ubifs_error(fs, "UBIFS assert failed: %s, in %s:%u", expr, file, line);
    switch (fs->assert_mode) {
    case UBIFS_ASSERT_RO:
        ubifs_switch_to_ro_once(fs, -EINVAL);
        return;
    case UBIFS_ASSERT_PANIC:
        BUG();
    default:
        dump_stack();
    }
}

u32 ubifs_name_hash_r5(const char* s, int len)
{
    u32 a = 0;
    for (int i = 0; i < len; i++) {
        // Bytes are taken as signed: 0xE9 counts as -23 and contributes -368 and -2, while "a"
        // (97) contributes 1552 and 6, giving 1558 * 11 = 17138. Treating them as unsigned would
        // change the hash of non-ASCII names.
        s32 c = s8(s[i]);
        a += u32(c << 4) + u32(c >> 4);
        a *= 11;
    }
    a &= UBIFS_S_KEY_HASH_MASK;
    // Results 0, 1 and 2 become 3, 4 and 5, so no name hashes below 3.
    return a < 3 ? a + 3 : a;
}

u32 ubifs_name_hash_test(const char* s, int len)
{
    // The first bytes as the processor stores a word: on this big-endian processor the first
    // byte is the most significant.
    u32 a = 0;
    // "ab" gives 0x61620000 before the mask. Names that share their first four bytes collide.
    for (int i = 0; i < min(len, 4); i++)
        a |= u32(u8(s[i])) << (24 - 8 * i);
    a &= UBIFS_S_KEY_HASH_MASK;
    return a < 3 ? a + 3 : a;
}

// Needs fs->leb_size. The index node's range depends on key size, hash size and fanout, so it
// stays loose until the superblock has been read and a second call can narrow it. A max_len of 0
// goes with the types given a single length.
void ubifs_init_ranges(ubifs_fs* fs, bool superblock_read)
{
    auto set = [fs](int type, int len, int max_len) { fs->ranges[type] = {len, max_len}; };
    set(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, UBIFS_MAX_INO_NODE_SZ);
    set(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ);
    set(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ);
    set(UBIFS_XENT_NODE, UBIFS_XENT_NODE_SZ, UBIFS_MAX_XENT_NODE_SZ);
    set(UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ, 0);
    set(UBIFS_PAD_NODE, UBIFS_PAD_NODE_SZ, 0);
    set(UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, 0);
    set(UBIFS_MST_NODE, UBIFS_MST_NODE_SZ, 0);
    set(UBIFS_REF_NODE, UBIFS_REF_NODE_SZ, 0);
    set(UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, 0);
    set(UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 8, fs->leb_size);
    set(UBIFS_AUTH_NODE, UBIFS_AUTH_NODE_SZ, UBIFS_MAX_AUTH_NODE_SZ);
    set(UBIFS_SIG_NODE, UBIFS_SIG_NODE_SZ, fs->leb_size - UBIFS_SB_NODE_SZ);
    if (superblock_read) {
        // With 12 bytes for UBIFS_BRANCH_SZ, 8 key bytes, no hash and a fanout of 8, a branch
        // takes 20 bytes and a node carries 20 to 160 bytes of branches.
        int branch = UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes;
        set(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + branch, UBIFS_IDX_NODE_SZ + fs->fanout * branch);
    } else {
        set(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ, 0x7FFFFFFF);
    }
}

}  // namespace varnu
