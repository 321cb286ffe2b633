// Messages, assertion reports, key text, node dumps, name hashes and the node length table.
#include "ubifs.h"

#include <varnu/bug.h>
#include <varnu/hexdump.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/sched.h>

#include <stdarg.h>

namespace varnu {

void ubifs_notice(const ubifs_fs* fs, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_NOTICE "UBIFS (ubi%d:%d): %pV\n", fs->vi.ubi_num, fs->vi.vol_id, &vaf);
    va_end(args);
}

void ubifs_error_func(const ubifs_fs* fs, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_ERR "UBIFS error (ubi%d:%d pid %d): %s: %pV\n", fs->vi.ubi_num, fs->vi.vol_id, current->pid, func, &vaf);
    va_end(args);
}

void ubifs_warning_func(const ubifs_fs* fs, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_WARNING "UBIFS warning (ubi%d:%d pid %d): %s: %pV\n", fs->vi.ubi_num, fs->vi.vol_id, current->pid, func,
           &vaf);
    va_end(args);
}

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
        s32 c = s8(s[i]);
        a += u32(c << 4) + u32(c >> 4);
        a *= 11;
    }
    a &= UBIFS_S_KEY_HASH_MASK;
    return a < 3 ? a + 3 : a;
}

u32 ubifs_name_hash_test(const char* s, int len)
{
    // The first bytes as the processor stores a word: on this big-endian processor the first
    // byte is the most significant.
    u32 a = 0;
    for (int i = 0; i < min(len, 4); i++)
        a |= u32(u8(s[i])) << (24 - 8 * i);
    a &= UBIFS_S_KEY_HASH_MASK;
    return a < 3 ? a + 3 : a;
}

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
        int branch = UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes;
        set(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + branch, UBIFS_IDX_NODE_SZ + fs->fanout * branch);
    } else {
        set(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ, 0x7FFFFFFF);
    }
}

const char* dbg_ntype(int type)
{
    static const char* const names[] = {
        "inode node", "data node", "direntry node", "xentry node", "truncate node",
        "padding node", "superblock node", "master node", "reference node", "indexing node",
        "commit start node", "orphan node", "auth node",
    };
    return type >= 0 && type < int(ARRAY_SIZE(names)) ? names[type] : "unknown node";
}

const char* dbg_key_text(const ubifs_fs* fs, const ubifs_key* key, char* buf, int len)
{
    static const char* const types[] = {"inode", "data", "direntry", "xentry", "truncate"};
    int n;
    unsigned long inum = key_inum(key);
    int type = key_type(key);
    if (fs->key_format != UBIFS_SIMPLE_KEY_FMT)
        n = snprintf(buf, size_t(len), "bad key format %d", fs->key_format);
    else if (type == UBIFS_INO_KEY || type == UBIFS_TRUN_KEY)
        n = snprintf(buf, size_t(len), "(%lu, %s)", inum, types[type]);
    else if (type == UBIFS_DENT_KEY || type == UBIFS_XENT_KEY)
        n = snprintf(buf, size_t(len), "(%lu, %s, %#08x)", inum, types[type], key_hash(key));
    else if (type == UBIFS_DATA_KEY)
        n = snprintf(buf, size_t(len), "(%lu, %s, %u)", inum, types[type], key_block(key));
    else
        n = snprintf(buf, size_t(len), "(bad key type: %#08x, %#08x)", key->w[0], key->w[1]);
    ubifs_assert(const_cast<ubifs_fs*>(fs), n < len);
    return buf;
}

// The dump trusts nothing inside the node: the header's length, a name's length and an index
// node's branch count are each bounded by the `len` bytes the caller holds.
void ubifs_dump_node(const ubifs_fs* fs, const void* node, int len)
{
    const auto* p = static_cast<const u8*>(node);
    char kbuf[48];
    if (len < UBIFS_CH_SZ) {
        pr_err("\tnode of %d bytes, too short for a header\n", len);
        return;
    }
    const auto* ch = static_cast<const ubifs_ch*>(node);
    int type = ch->node_type;
    int nlen = int(le32_to_cpu(ch->len));
    pr_err("\tmagic          %#x\n", le32_to_cpu(ch->magic));
    pr_err("\tcrc            %#x\n", le32_to_cpu(ch->crc));
    pr_err("\tnode_type      %d (%s)\n", type, dbg_ntype(type));
    pr_err("\tgroup_type     %d\n", ch->group_type);
    pr_err("\tsqnum          %llu\n", (unsigned long long)le64_to_cpu(ch->sqnum));
    pr_err("\tlen            %u\n", le32_to_cpu(ch->len));
    if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC)
        return;
    int have = nlen < 0 ? len : min(len, nlen);  // bytes of the node we may read
    ubifs_key key;
    switch (type) {
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
        if (have < UBIFS_DENT_NODE_SZ)
            break;
        const auto* dent = static_cast<const ubifs_dent_node*>(node);
        int namelen = le16_to_cpu(dent->nlen);
        key_read(dent->key, &key);
        pr_err("\tkey            %s\n", dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
        pr_err("\tinum           %llu\n", (unsigned long long)le64_to_cpu(dent->inum));
        pr_err("\ttype           %d\n", dent->type);
        pr_err("\tnlen           %d\n", namelen);
        if (namelen > UBIFS_MAX_NLEN || namelen > have - UBIFS_DENT_NODE_SZ)
            pr_err("\tname           (bad name length, not printing)\n");
        else
            pr_err("\tname           %.*s\n", namelen, reinterpret_cast<const char*>(dent->name));
        break;
    }
    case UBIFS_IDX_NODE: {
        if (have < UBIFS_IDX_NODE_SZ)
            break;
        const auto* idx = static_cast<const ubifs_idx_node*>(node);
        int cnt = le16_to_cpu(idx->child_cnt);
        int bsz = UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes;
        pr_err("\tchild_cnt      %d\n", cnt);
        pr_err("\tlevel          %d\n", le16_to_cpu(idx->level));
        for (int i = 0; i < cnt && i < fs->fanout; i++) {
            int at = UBIFS_IDX_NODE_SZ + i * bsz;
            if (at + bsz > have || fs->key_bytes < UBIFS_SK_LEN)
                break;
            const auto* br = reinterpret_cast<const ubifs_branch*>(p + at);
            key_read(br->key, &key);
            pr_err("\t%d: LEB %u:%u len %u key %s\n", i, le32_to_cpu(br->lnum), le32_to_cpu(br->offs),
                   le32_to_cpu(br->len), dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
        }
        break;
    }
    case UBIFS_INO_NODE:
    case UBIFS_DATA_NODE:
        if (have < UBIFS_CH_SZ + UBIFS_SK_LEN)
            break;
        key_read(p + UBIFS_CH_SZ, &key);
        pr_err("\tkey            %s\n", dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
        break;
    default:
        print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, p + UBIFS_CH_SZ,
                       size_t(max(0, min(have, UBIFS_MST_NODE_SZ) - UBIFS_CH_SZ)), false);
    }
}

}  // namespace varnu
