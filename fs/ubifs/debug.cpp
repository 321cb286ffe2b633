// Diagnostics: node and state dumps, the check switches, the debugging record, the free-space
// and GC-order self-checks, power-cut emulation and the debugfs files.
#include "ubifs.h"

#include <varnu/capability.h>
#include <varnu/dcache.h>
#include <varnu/debugfs.h>
#include <varnu/file.h>
#include <varnu/libfs.h>
#include <varnu/read_write.h>
#include <varnu/uaccess.h>
#include <varnu/hexdump.h>
#include <varnu/jiffies.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/vmalloc.h>

namespace varnu {

// Check bits that apply to every mounted file system at once. The debugfs files in the root
// directory set and clear them, and dbg_check_on ORs them with the bits of the single mount.
u8 ubifs_debug_globals;

// A check runs when its bit is set globally or in the mount's own chk_flags, so clearing the
// per-mount bit does not stop a check that is enabled globally. A mount with no debugging record
// answers from the global bits alone.
bool dbg_check_on(const ubifs_fs* fs, u8 bit)
{
    return (ubifs_debug_globals & bit) || (fs->dbg && (fs->dbg->chk_flags & bit));
}

// The record has to start out zeroed: a power_cut_calls of 0 is what tells dbg_power_cut_due that
// no cut has been planned yet, and a zero chk_flags means no check is on for this mount. It has to
// exist before dbgfs_fs_create, which uses fs->dbg without testing it.
int dbg_state_create(ubifs_fs* fs)
{
    fs->dbg = static_cast<ubifs_debug_state*>(kzalloc(sizeof(ubifs_debug_state), GFP_KERNEL));
    return fs->dbg ? 0 : -ENOMEM;
}

// Clearing the pointer lets dbg_check_on, dbg_remember_space and dbg_verify_space see that the
// record is gone. The mount's debugfs directory must be removed first, because dbgfs_fs_remove
// finds it through this record and the file handlers dereference it.
void dbg_state_free(ubifs_fs* fs)
{
    kfree(fs->dbg);
    fs->dbg = nullptr;
}

// The table is indexed by the node type, so its order has to follow the numeric values of the node
// type constants. The type may come straight from a corrupted node, hence the range test at both
// ends.
const char* dbg_ntype(int type)
{
    static const char* const names[] = {
        "inode node", "data node", "direntry node", "xentry node", "truncate node",
        "padding node", "superblock node", "master node", "reference node", "indexing node",
        "commit start node", "orphan node", "auth node",
    };
    return type >= 0 && type < int(ARRAY_SIZE(names)) ? names[type] : "unknown node";
}

static const char* dbg_gtype(int type)
{
    static const char* const names[] = {"no node group", "in node group", "last of node group"};
    return type >= 0 && type < int(ARRAY_SIZE(names)) ? names[type] : "unknown";
}

// Formats a key into the caller's buffer and returns that buffer, so the call can stand directly
// among print arguments. Two keys in one message would need two buffers. A data key for inode 65,
// block 3 comes out as "(65, data, 3)". A foreign key format or an unknown type still yields text
// and not an error.
const char* dbg_key_text(const ubifs_fs* fs, const ubifs_key* key, char* buf, int len)
{
    // Indexed by the key type, so the order has to match the values of the key type constants. The
    // branches below use it just for the five types they name.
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
    // snprintf returns the length the full text would have had, so this catches a buffer that was
    // too small even though the text in it was cut off cleanly. The cast is there because the
    // assertion takes a non-const file system.
    ubifs_assert(const_cast<ubifs_fs*>(fs), n < len);
    return buf;
}

// Prints an entry name byte by byte: up to `nlen` or the first zero byte, anything not
// printable as '?'.
static void dbg_print_name(const u8* name, int nlen)
{
    // Nothing here bounds nlen against this array. The caller has to reject a length above
    // UBIFS_MAX_NLEN first, as the entry branch of dbg_print_node does. The extra byte holds the
    // terminator of a name of maximal length.
    char out[UBIFS_MAX_NLEN + 1];
    int n = 0;
    for (; n < nlen && name[n]; n++)
        out[n] = name[n] >= 0x20 && name[n] < 0x7F ? char(name[n]) : '?';
    out[n] = 0;
    pr_err("\tname           %s\n", out);
}

// The node dump. It trusts nothing inside the node: the header's length, a name's length and
// an index node's branch count are each bounded by the `len` bytes the caller holds, so a
// corrupted node prints what can be read and says what cannot.
void dbg_print_node(const ubifs_fs* fs, const void* node, int len)
{
    const auto* p = static_cast<const u8*>(node);
    char kbuf[48];
    ubifs_key key;
    // A buffer that begins with the magic but ends inside the header gets its own message. The
    // test for 4 bytes comes first so that reading the magic stays inside the buffer.
    if (len >= 4 && len < UBIFS_CH_SZ && get_unaligned_le32(p) == UBIFS_NODE_MAGIC) {
        pr_err("\tnode of %d bytes, too short for a header\n", len);
        return;
    }
    // The length is tested before the magic here as well, so a buffer of 0 to 3 bytes is turned
    // away without being read.
    if (len < UBIFS_CH_SZ || get_unaligned_le32(p) != UBIFS_NODE_MAGIC) {
        // A negative length becomes 0 and a long one is cut to 24: a len of 10 dumps 10 bytes,
        // while 4096 bytes without the magic dump 24.
        int n = min(max(len, 0), 24);
        pr_err("Not a node, first %zu bytes:\n", size_t(n));
        print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, p, size_t(n), true);
        return;
    }
    // From here on the whole common header lies inside the buffer, so its fields can be read. The
    // fields behind it still need the test made by need() in each case.
    const auto* ch = static_cast<const ubifs_ch*>(node);
    int type = ch->node_type;
    u32 nlen = le32_to_cpu(ch->len);
    pr_err("\tmagic          %#x\n", le32_to_cpu(ch->magic));
    pr_err("\tcrc            %#x\n", le32_to_cpu(ch->crc));
    pr_err("\tnode_type      %d (%s)\n", type, dbg_ntype(type));
    pr_err("\tgroup_type     %d (%s)\n", ch->group_type, dbg_gtype(ch->group_type));
    pr_err("\tsqnum          %llu\n", (unsigned long long)le64_to_cpu(ch->sqnum));
    pr_err("\tlen            %u\n", nlen);
    // The bytes of the node that may be read: the node's length, but never past the buffer.
    int have = nlen > u32(len) ? len : int(nlen);
    // Each node type asks for its fixed size before its fields are read. The header's length was
    // compared unsigned, so a claim of 0xFFFFFFFF limits reading to len and does not turn
    // negative, while a claimed length of 0 makes every request here fail after the header has
    // been printed.
    auto need = [have](int bytes) {
        if (have >= bytes)
            return true;
        pr_err("\t(node of %d bytes held, %d needed, not printing the rest)\n", have, bytes);
        return false;
    };
    // Converts the key from its on-flash form into the shared local key and formats it in kbuf.
    // Both are reused by every call, so the text has to be printed before the next key is
    // formatted.
    auto print_key = [&](const u8* at) {
        key_read(at, &key);
        pr_err("\tkey            %s\n", dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
    };

    switch (type) {
    case UBIFS_PAD_NODE: {
        if (!need(UBIFS_PAD_NODE_SZ))
            break;
        const auto* pad = static_cast<const ubifs_pad_node*>(node);
        pr_err("\tpad_len        %u\n", le32_to_cpu(pad->pad_len));
        break;
    }
    case UBIFS_SB_NODE: {
        if (!need(UBIFS_SB_NODE_SZ))
            break;
        const auto* sup = static_cast<const ubifs_sb_node*>(node);
        // The flags word is converted once, and the lines below reduce single bits of it to 0 or 1
        // with a double negation.
        unsigned flags = le32_to_cpu(sup->flags);
        const char* hash = sup->key_hash == UBIFS_KEY_HASH_R5     ? "R5"
                           : sup->key_hash == UBIFS_KEY_HASH_TEST ? "test"
                                                                  : "unknown/invalid name hash";
        pr_err("\tkey_hash       %d (%s)\n", sup->key_hash, hash);
        pr_err("\tkey_fmt        %d (%s)\n", sup->key_fmt, sup->key_fmt == UBIFS_SIMPLE_KEY_FMT ? "simple" : "unknown/invalid format");
        pr_err("\tflags          %#x\n", flags);
        pr_err("\tbig_lpt        %u\n", !!(flags & UBIFS_FLG_BIGLPT));
        pr_err("\tspace_fixup    %u\n", !!(flags & UBIFS_FLG_SPACE_FIXUP));
        pr_err("\tmin_io_size    %u\n", le32_to_cpu(sup->min_io_size));
        pr_err("\tleb_size       %u\n", le32_to_cpu(sup->leb_size));
        pr_err("\tleb_cnt        %u\n", le32_to_cpu(sup->leb_cnt));
        pr_err("\tmax_leb_cnt    %u\n", le32_to_cpu(sup->max_leb_cnt));
        pr_err("\tmax_bud_bytes  %llu\n", (unsigned long long)le64_to_cpu(sup->max_bud_bytes));
        pr_err("\tlog_lebs       %u\n", le32_to_cpu(sup->log_lebs));
        pr_err("\tlpt_lebs       %u\n", le32_to_cpu(sup->lpt_lebs));
        pr_err("\torph_lebs      %u\n", le32_to_cpu(sup->orph_lebs));
        pr_err("\tjhead_cnt      %u\n", le32_to_cpu(sup->jhead_cnt));
        pr_err("\tfanout         %u\n", le32_to_cpu(sup->fanout));
        pr_err("\tlsave_cnt      %u\n", le32_to_cpu(sup->lsave_cnt));
        pr_err("\tdefault_compr  %u\n", le16_to_cpu(sup->default_compr));
        pr_err("\trp_size        %llu\n", (unsigned long long)le64_to_cpu(sup->rp_size));
        pr_err("\trp_uid         %u\n", le32_to_cpu(sup->rp_uid));
        pr_err("\trp_gid         %u\n", le32_to_cpu(sup->rp_gid));
        pr_err("\tfmt_version    %u\n", le32_to_cpu(sup->fmt_version));
        pr_err("\ttime_gran      %u\n", le32_to_cpu(sup->time_gran));
        pr_err("\tUUID           %pUB\n", sup->uuid);
        break;
    }
    case UBIFS_MST_NODE: {
        if (!need(UBIFS_MST_NODE_SZ))
            break;
        const auto* m = static_cast<const ubifs_mst_node*>(node);
        // These two convert little-endian fields of 32 and 64 bits, the latter also to the type
        // that the %llu format expects.
        auto u = [](u32 v) { return le32_to_cpu(v); };
        auto ull = [](u64 v) { return (unsigned long long)le64_to_cpu(v); };
        pr_err("\thighest_inum   %llu\n", ull(m->highest_inum));
        pr_err("\tcommit number  %llu\n", ull(m->cmt_no));
        pr_err("\tflags          %#x\n", u(m->flags));
        pr_err("\tlog_lnum       %u\n", u(m->log_lnum));
        pr_err("\troot_lnum      %u\n", u(m->root_lnum));
        pr_err("\troot_offs      %u\n", u(m->root_offs));
        pr_err("\troot_len       %u\n", u(m->root_len));
        pr_err("\tgc_lnum        %u\n", u(m->gc_lnum));
        pr_err("\tihead_lnum     %u\n", u(m->ihead_lnum));
        pr_err("\tihead_offs     %u\n", u(m->ihead_offs));
        pr_err("\tindex_size     %llu\n", ull(m->index_size));
        pr_err("\tlpt_lnum       %u\n", u(m->lpt_lnum));
        pr_err("\tlpt_offs       %u\n", u(m->lpt_offs));
        pr_err("\tnhead_lnum     %u\n", u(m->nhead_lnum));
        pr_err("\tnhead_offs     %u\n", u(m->nhead_offs));
        pr_err("\tltab_lnum      %u\n", u(m->ltab_lnum));
        pr_err("\tltab_offs      %u\n", u(m->ltab_offs));
        pr_err("\tlsave_lnum     %u\n", u(m->lsave_lnum));
        pr_err("\tlsave_offs     %u\n", u(m->lsave_offs));
        pr_err("\tlscan_lnum     %u\n", u(m->lscan_lnum));
        pr_err("\tleb_cnt        %u\n", u(m->leb_cnt));
        pr_err("\tempty_lebs     %u\n", u(m->empty_lebs));
        pr_err("\tidx_lebs       %u\n", u(m->idx_lebs));
        pr_err("\ttotal_free     %llu\n", ull(m->total_free));
        pr_err("\ttotal_dirty    %llu\n", ull(m->total_dirty));
        pr_err("\ttotal_used     %llu\n", ull(m->total_used));
        pr_err("\ttotal_dead     %llu\n", ull(m->total_dead));
        pr_err("\ttotal_dark     %llu\n", ull(m->total_dark));
        break;
    }
    case UBIFS_REF_NODE: {
        if (!need(UBIFS_REF_NODE_SZ))
            break;
        const auto* r = static_cast<const ubifs_ref_node*>(node);
        pr_err("\tlnum           %u\n", le32_to_cpu(r->lnum));
        pr_err("\toffs           %u\n", le32_to_cpu(r->offs));
        pr_err("\tjhead          %u\n", le32_to_cpu(r->jhead));
        break;
    }
    case UBIFS_INO_NODE: {
        if (!need(UBIFS_INO_NODE_SZ))
            break;
        const auto* ino = static_cast<const ubifs_ino_node*>(node);
        print_key(ino->key);
        pr_err("\tcreat_sqnum    %llu\n", (unsigned long long)le64_to_cpu(ino->creat_sqnum));
        pr_err("\tsize           %llu\n", (unsigned long long)le64_to_cpu(ino->size));
        pr_err("\tnlink          %u\n", le32_to_cpu(ino->nlink));
        pr_err("\tatime          %lld.%u\n", (long long)le64_to_cpu(ino->atime_sec), le32_to_cpu(ino->atime_nsec));
        pr_err("\tmtime          %lld.%u\n", (long long)le64_to_cpu(ino->mtime_sec), le32_to_cpu(ino->mtime_nsec));
        pr_err("\tctime          %lld.%u\n", (long long)le64_to_cpu(ino->ctime_sec), le32_to_cpu(ino->ctime_nsec));
        pr_err("\tuid            %u\n", le32_to_cpu(ino->uid));
        pr_err("\tgid            %u\n", le32_to_cpu(ino->gid));
        pr_err("\tmode           %u\n", le32_to_cpu(ino->mode));
        pr_err("\tflags          %#x\n", le32_to_cpu(ino->flags));
        pr_err("\txattr_cnt      %u\n", le32_to_cpu(ino->xattr_cnt));
        pr_err("\txattr_size     %u\n", le32_to_cpu(ino->xattr_size));
        pr_err("\txattr_names    %u\n", le32_to_cpu(ino->xattr_names));
        pr_err("\tcompr_type     %#x\n", le16_to_cpu(ino->compr_type));
        pr_err("\tdata len       %u\n", le32_to_cpu(ino->data_len));
        break;
    }
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
        if (!need(UBIFS_DENT_NODE_SZ))
            break;
        const auto* dent = static_cast<const ubifs_dent_node*>(node);
        // The length is a 16-bit field, so it lies between 0 and 65535 and cannot be negative.
        // That leaves just the upper bounds to test before the name is printed.
        int namelen = le16_to_cpu(dent->nlen);
        print_key(dent->key);
        pr_err("\tinum           %llu\n", (unsigned long long)le64_to_cpu(dent->inum));
        pr_err("\ttype           %d\n", dent->type);
        pr_err("\tnlen           %d\n", namelen);
        // A length above the limit, or one that runs past the bytes held.
        if (namelen > UBIFS_MAX_NLEN || namelen > have - UBIFS_DENT_NODE_SZ)
            pr_err("\tname           (bad name length, not printing, bad or corrupted node)\n");
        else
            dbg_print_name(dent->name, namelen);
        break;
    }
    case UBIFS_DATA_NODE: {
        if (!need(UBIFS_DATA_NODE_SZ))
            break;
        const auto* dn = static_cast<const ubifs_data_node*>(node);
        // `have` covers the header, so the length is at least the header's here; the medium
        // may claim any 32-bit length beyond it.
        s64 dlen = s64(nlen) - UBIFS_DATA_NODE_SZ;
        print_key(dn->key);
        pr_err("\tsize           %u\n", le32_to_cpu(dn->size));
        pr_err("\tcompr_typ      %d\n", int(le16_to_cpu(dn->compr_type)));
        pr_err("\tdata size      %lld\n", (long long)dlen);
        pr_err("\tdata:\n");
        // The dump stops at whichever ends first, the data the header claims or the data actually
        // held. If the node claims 4000 data bytes and the buffer holds 1000 of them, 1000 are
        // dumped, while the line above still reports 4000.
        print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, dn->data,
                       size_t(min(s64(have - UBIFS_DATA_NODE_SZ), dlen)), false);
        break;
    }
    case UBIFS_TRUN_NODE: {
        if (!need(UBIFS_TRUN_NODE_SZ))
            break;
        const auto* trun = static_cast<const ubifs_trun_node*>(node);
        pr_err("\tinum           %u\n", le32_to_cpu(trun->inum));
        pr_err("\told_size       %llu\n", (unsigned long long)le64_to_cpu(trun->old_size));
        pr_err("\tnew_size       %llu\n", (unsigned long long)le64_to_cpu(trun->new_size));
        break;
    }
    case UBIFS_IDX_NODE: {
        if (!need(UBIFS_IDX_NODE_SZ))
            break;
        const auto* idx = static_cast<const ubifs_idx_node*>(node);
        int cnt = le16_to_cpu(idx->child_cnt);
        // The stride from one branch to the next depends on the mount: each branch carries its key
        // and, behind it, a hash of hash_bytes. Branches therefore have to be addressed by byte
        // offset and not as a plain array of ubifs_branch.
        int bsz = UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes;
        pr_err("\tchild_cnt      %d\n", cnt);
        pr_err("\tlevel          %d\n", int(le16_to_cpu(idx->level)));
        pr_err("\tBranches:\n");
        for (int i = 0; i < cnt && i < fs->fanout - 1; i++) {
            int at = UBIFS_IDX_NODE_SZ + i * bsz;
            // The whole branch, key and hash included, has to lie inside the bytes held. A key
            // shorter than a simple key is refused too, because key_read below would read past its
            // end.
            if (at + bsz > have || fs->key_bytes < UBIFS_SK_LEN) {
                pr_err("\t(branch %d runs past the %d bytes held, not printing)\n", i, have);
                break;
            }
            // The offset was checked above against the bytes held, so the branch fields and its
            // key can be read from here.
            const auto* br = reinterpret_cast<const ubifs_branch*>(p + at);
            key_read(br->key, &key);
            pr_err("\t%d: LEB %d:%d len %d key %s\n", i, int(le32_to_cpu(br->lnum)), int(le32_to_cpu(br->offs)),
                   int(le32_to_cpu(br->len)), dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
        }
        break;
    }
    case UBIFS_ORPH_NODE: {
        if (!need(UBIFS_ORPH_NODE_SZ))
            break;
        const auto* orph = static_cast<const ubifs_orph_node*>(node);
        u64 cmt = le64_to_cpu(orph->cmt_no);
        // The orphan count is not stored but follows from the node length, 8 bytes per inode
        // number. A length 40 bytes beyond the header part gives 5 orphans. Even the largest
        // 32-bit length leaves a count that fits an int after the shift.
        int n = int((nlen - UBIFS_ORPH_NODE_SZ) >> 3);  // nlen >= the header here
        // The commit number shares its 64-bit field with a flag in the top bit. A stored value of
        // 0x8000000000000005 prints as commit 5 with the last node flag 1.
        pr_err("\tcommit number  %llu\n", (unsigned long long)(cmt & ~UBIFS_ORPH_LAST_NODE));
        pr_err("\tlast node flag %llu\n", (unsigned long long)(cmt >> 63));
        pr_err("\t%d orphan inode numbers:\n", n);
        for (int i = 0; i < n; i++) {
            // The count comes from the claimed length, so each number is tested against the bytes
            // held. With 12 bytes held after the fixed part, orphan 0 needs 8 and is printed,
            // orphan 1 needs 16 and ends the loop.
            if (UBIFS_ORPH_NODE_SZ + (i + 1) * 8 > have) {
                pr_err("\t(orphan %d runs past the %d bytes held, not printing)\n", i, have);
                break;
            }
            pr_err("\t  ino %llu\n", (unsigned long long)get_unaligned_le64(p + UBIFS_ORPH_NODE_SZ + i * 8));
        }
        break;
    }
    // For these two types the dump ends with the common header. They are listed so that they do
    // not fall into the message for unknown types.
    case UBIFS_CS_NODE:
    case UBIFS_AUTH_NODE:
        break;
    default:
        pr_err("node type %d was not recognized\n", type);
    }
}

// Scans the whole LEB from offset 0 into a temporary buffer and dumps every node that the scan
// found. Failures are reported but not returned, so callers on an error path can use it without
// further handling.
void dbg_print_leb(const ubifs_fs* fs, int lnum)
{
    pr_err("(pid %d) start dumping LEB %d\n", current->pid, lnum);
    // GFP_NOFS keeps the allocator from calling back into the file system to reclaim memory, which
    // matters because a dump may be requested while file system locks are held.
    auto* buf = static_cast<u8*>(__vmalloc(size_t(fs->leb_size), GFP_NOFS, PAGE_KERNEL));
    if (!buf) {
        ubifs_error(fs, "cannot allocate memory for dumping LEB %d", lnum);
        return;
    }
    ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, lnum, 0, buf, false);
    if (IS_ERR(sleb)) {
        ubifs_error(fs, "scan error %d", int(PTR_ERR(sleb)));
        vfree(buf);
        return;
    }
    pr_err("LEB %d has %d nodes ending at %d\n", lnum, sleb->node_count, sleb->endpt);
    // A LEB can hold a great many small nodes and each prints several lines, so the loop yields
    // the processor between nodes.
    for (ubifs_scan_entry* snod : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
        cond_resched();
        pr_err("Dumping node at LEB %d:%d len %d\n", lnum, snod->offs, snod->len);
        dbg_print_node(fs, snod->node, snod->len);
    }
    pr_err("(pid %d) finish dumping LEB %d\n", current->pid, lnum);
    // Both the scan result and the buffer have to outlive the loop above, which reads the nodes.
    // They are released only once the last node has been printed.
    ubifs_scan_free(sleb);
    vfree(buf);
}

void dbg_print_lp_stats(const ubifs_lst_totals* lst)
{
    pr_err("(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", current->pid, lst->empty_lebs, lst->idx_lebs);
    pr_err("\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs,
           (long long)lst->total_free, (long long)lst->total_dirty);
    pr_err("\ttotal_used %lld, total_dark %lld, total_dead %lld\n", (long long)lst->total_used,
           (long long)lst->total_dark, (long long)lst->total_dead);
}

// The old-index check's starting point: the root of the index now on flash.
int dbg_old_index_note_root(ubifs_fs* fs)
{
    // With the index check off nothing is recorded, so a return of 0 does not by itself say that
    // the old_zroot fields are up to date.
    if (!fs->dbg || !dbg_is_chk_index(fs))
        return 0;
    // The buffer is sized for the largest index node this file system allows. When that limit is
    // not set, or makes no sense against the LEB size, a whole LEB is used, which no node can
    // exceed.
    int len = fs->ranges[UBIFS_IDX_NODE].max_len;
    if (len <= 0 || len > fs->leb_size)
        len = fs->leb_size;
    auto* idx = static_cast<ubifs_idx_node*>(kmalloc(size_t(len), GFP_NOFS));
    if (!idx)
        return -ENOMEM;
    // The node is read from flash even if the root is in memory, because the level and sequence
    // number wanted here are those of the stored copy.
    int err = ubifs_load_node(fs, idx, UBIFS_IDX_NODE, fs->zroot.len, fs->zroot.lnum, fs->zroot.offs);
    if (!err) {
        ubifs_debug_state* d = fs->dbg;
        // The fields change only after a successful read, so a failed call leaves the previously
        // noted root in place.
        d->old_zroot = fs->zroot;
        // The copied branch also carries the pointer to the in-memory root. It is dropped because
        // the record describes a place on flash and must not refer to a znode that can later be
        // freed.
        d->old_zroot.znode = nullptr;
        d->old_zroot_level = le16_to_cpu(idx->level);
        d->old_zroot_sqnum = le64_to_cpu(idx->ch.sqnum);
    }
    kfree(idx);
    return err;
}

// ---- Power-cut emulation ----

// A chance of 1 in n: the random value modulo n is n - 1.
static bool chance(unsigned n)
{
    return prandom_u32() % n == n - 1;
}

// A write to a LEB that is not a bud while buds exist, and a running commit.
static bool dbg_power_cut_nonbud(ubifs_fs* fs, int lnum)
{
    // The test for an empty bud tree matters: without it, every LEB would count as a non-bud LEB
    // while no buds are known.
    return !rb_empty_root(&fs->buds) && !ubifs_search_bud(fs, lnum);
}

// Tells the two bud cases of dbg_power_cut_due apart: while the commit is in either of these
// states a cut has a chance of 1 in 1000, otherwise of 1 in 10000.
static bool dbg_power_cut_commit_running(ubifs_fs* fs)
{
    return fs->cmt_state == COMMIT_BG_RUNNING || fs->cmt_state == COMMIT_RUNNING_NEEDED;
}

// Decides whether the power is lost at this operation and returns 1 if so. It first waits for the
// start condition drawn at the first call, a number of calls or a time, and then rolls a chance
// that depends on the area that lnum belongs to. Pass write as 1 for writes and atomic changes, 0
// for map and unmap. A hit is recorded in power_cut_hit, which no code here resets.
int dbg_power_cut_due(ubifs_fs* fs, int lnum, int write)
{
    ubifs_debug_state* d = fs->dbg;
    ubifs_assert(fs, dbg_is_tst_rcvry(fs));
    // The recovery test may be switched on through the global bits for a mount that has no record.
    // There is then nowhere to keep the plan, so no cut is emulated.
    if (!d)
        return 0;
    // A count of 0 marks a plan not yet drawn, and setting it to 1 below keeps the draw from
    // happening again. Half of the mounts get no start condition and may fail at once, a quarter
    // wait for a number of calls and a quarter for a time.
    if (!d->power_cut_calls) {
        // The first emulated operation of the mount picks when the cut may come.
        if (!(prandom_u32() & 1)) {
            if (prandom_u32() & 1) {
                d->power_cut_mode = 2;
                // Yields 0 to 9999. With 0 or 1 the very first operation already passes on to the
                // chances below.
                d->power_cut_calls_max = prandom_u32() % 10000;
                ubifs_warning(fs, "failing after %lu calls", (unsigned long)d->power_cut_calls_max);
            } else {
                unsigned long delay = prandom_u32() % 60000;
                d->power_cut_mode = 1;
                // The delay is 0 to 59999 milliseconds, counted from this first operation and not
                // from the mount itself.
                d->power_cut_deadline = jiffies + __msecs_to_jiffies(unsigned(delay));
                ubifs_warning(fs, "failing after %lums", delay);
            }
        }
        d->power_cut_calls = 1;
    }
    if (d->power_cut_mode == 1) {
        // time_before compares jiffies correctly even when the counter wraps between setting the
        // deadline and testing it.
        if (time_before(jiffies, d->power_cut_deadline))
            return 0;
    } else if (d->power_cut_mode == 2) {
        // The counter starts at 1. With a limit of 3, the first call compares 1 and the second 2,
        // and both return; the third compares 3 and is the first that can be cut. From then on the
        // counter stands still if the comparison is false only in the sense that it no longer
        // holds anything back.
        if (d->power_cut_calls++ < d->power_cut_calls_max)
            return 0;
    }

    // The first matching area decides. The fixed areas come first, then the LEBs that can only be
    // told by current state: index head, GC head, LEBs that are no bud, and finally buds.
    // Reordering the tests changes the odds.
    bool hit;
    const char* what;
    if (lnum == UBIFS_SB_LNUM) {
        // The two rolls multiply: a write fails once in 2 * 20 = 40 cases, while a map or unmap
        // skips the first roll and fails once in 20.
        hit = (!write || chance(2)) && chance(20);
        what = "failing in super block LEB %d";
    } else if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1) {
        hit = chance(20);
        what = "failing in master LEB %d";
    } else if (lnum >= UBIFS_LOG_LNUM && lnum <= fs->log_last_lnum) {
        // A write to the log fails once in 100 * 400 = 40000 cases, a map or unmap once in 400.
        // Log writes are frequent, so higher odds would end most runs there.
        hit = (!write || chance(100)) && chance(400);
        what = "failing in log LEB %d";
    } else if (lnum >= fs->lpt_first && lnum <= fs->lpt_last) {
        // A write fails once in 8 * 20 = 160 cases, a map or unmap once in 20.
        hit = (!write || chance(8)) && chance(20);
        what = "failing in LPT LEB %d";
    } else if (lnum >= fs->orph_first && lnum <= fs->orph_last) {
        // A write fails once in 2 * 10 = 20 cases, a map or unmap once in 10.
        hit = (!write || chance(2)) && chance(10);
        what = "failing in orphan LEB %d";
    } else if (lnum == fs->ihead_lnum) {
        hit = chance(100);
        what = "failing in index head LEB %d";
    } else if (fs->heads && lnum == fs->heads[GCHD].wbuf.lnum) {
        hit = chance(10);
        what = "failing in GC head LEB %d";
    } else if (write && dbg_power_cut_nonbud(fs, lnum)) {
        hit = chance(20);
        what = "failing in non-bud LEB %d";
    } else if (dbg_power_cut_commit_running(fs)) {
        hit = chance(1000);
        what = "failing in bud LEB %d commit running";
    } else {
        hit = chance(10000);
        what = "failing in bud LEB %d commit not running";
    }
    if (!hit)
        return 0;
    // The chosen text serves as the format string, so each of the texts above must contain exactly
    // one %d for the LEB number.
    ubifs_warning(fs, what, lnum);
    // The flag has to be set before returning, because the emulated operations that follow are
    // refused on the strength of it.
    d->power_cut_hit = 1;
    ubifs_warning(fs, "========== Power cut emulated ==========");
    dump_stack();
    return 1;
}

// The torn write of a cut: the buffer from a random point to the end of that maximal write
// unit is overwritten, and only up to that end reaches the flash.
static int dbg_corrupt_write(ubifs_fs* fs, int lnum, const void* buf, int offs, int len)
{
    // The length must be above 0, since it is the divisor here. dbg_emul_leb_write tests this
    // before it asks for a cut.
    unsigned from = prandom_u32() % unsigned(len);
    // Adding 1 makes the end lie beyond the start even when the start is a multiple of the write
    // unit. With units of 2048 and a len of 6144, a start of 2500 gives an end of 4096, and a
    // start of 2048 also gives 4096. The minimum keeps a length that is no multiple of the unit
    // from being exceeded.
    unsigned to = min(unsigned(len), round_up_multiple(from + 1, unsigned(fs->max_write_size)));
    // The const is cast away and the caller's own buffer is damaged. After an emulated cut its
    // contents no longer match what the caller meant to write.
    auto* p = static_cast<u8*>(const_cast<void*>(buf));
    if (prandom_u32() & 1) {
        prandom_bytes(p + from, to - from);
        ubifs_warning(fs, "filled bytes %u-%u with %s", from, to - 1, "random data");
    } else {
        // Bytes of 0xFF look like flash that was erased and never programmed, so recovery meets a
        // write that simply stops, as opposed to the random garbage of the other branch.
        memset(p + from, 0xFF, to - from);
        ubifs_warning(fs, "filled bytes %u-%u with %s", from, to - 1, "0xFFs");
    }
    ubifs_warning(fs, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", int(to), lnum, offs);
    int err = ubi_leb_write(fs->ubi_desc, lnum, buf, offs, int(to));
    // Even a successful partial write is reported as -EROFS, since for the caller the power is
    // gone. An error from UBI itself takes precedence.
    return err ? err : -EROFS;
}

// After a cut every write is refused, so the flash keeps the state it had at that moment. An empty
// write is passed on without a roll, because dbg_corrupt_write cannot pick a position in zero
// bytes.
int dbg_emul_leb_write(ubifs_fs* fs, int lnum, const void* buf, int offs, int len)
{
    if (dbg_is_power_cut(fs))
        return -EROFS;
    if (len > 0 && dbg_power_cut_due(fs, lnum, 1))
        return dbg_corrupt_write(fs, lnum, buf, offs, len);
    return ubi_leb_write(fs->ubi_desc, lnum, buf, offs, len);
}

// A change of the volume that is not a write: refused after a cut, and a cut may come before
// it (nothing changes) or after it (the change is on flash, the caller sees -EROFS).
template <typename Op>
static int emulate_change(ubifs_fs* fs, int lnum, int write, Op op)
{
    // The test for an earlier cut has to come first, otherwise a new cut could be rolled and
    // reported after the power is already off.
    if (dbg_is_power_cut(fs) || dbg_power_cut_due(fs, lnum, write))
        return -EROFS;
    int err = op();
    // If the operation itself failed, its error is returned and no second roll is made.
    if (err)
        return err;
    // This second roll means that a single change advances the countdown by two calls in the mode
    // that counts calls, where a plain write advances it by one.
    return dbg_power_cut_due(fs, lnum, write) ? -EROFS : 0;
}

// The data goes to the flash as a whole or not at all, so there is no torn variant like the one
// for plain writes. The cut falls before or after the change.
int dbg_emul_leb_change(ubifs_fs* fs, int lnum, const void* buf, int len)
{
    return emulate_change(fs, lnum, 1, [&] { return ubi_leb_change(fs->ubi_desc, lnum, buf, len); });
}

// Passing 0 for write gives the higher odds in the super block, log, LPT and orphan areas, and it
// rules out the non-bud case, which applies to writes alone.
int dbg_emul_leb_unmap(ubifs_fs* fs, int lnum)
{
    return emulate_change(fs, lnum, 0, [&] { return ubi_leb_unmap(fs->ubi_desc, lnum); });
}

int dbg_emul_leb_map(ubifs_fs* fs, int lnum)
{
    return emulate_change(fs, lnum, 0, [&] { return ubi_leb_map(fs->ubi_desc, lnum); });
}

// ---- State dumps ----

static const char* dbg_jhead_name(int jhead)
{
    // The number in each text is the journal head's index, so the value of the constant and the
    // text have to stay in step.
    switch (jhead) {
    case GCHD:
        return "0 (GC)";
    case BASEHD:
        return "1 (base)";
    case DATAHD:
        return "2 (data)";
    default:
        return "unknown journal head";
    }
}

// Prints either the live budgeting totals or a saved copy, as dbg_verify_space does with both in
// turn. It takes space_lock itself, so the caller must not hold that lock.
void dbg_print_budget(ubifs_fs* fs, const ubifs_budget_totals* bi)
{
    // Held for the whole dump, so that the sums and the single values on the following lines
    // belong to one moment and the bud lists do not change while they are walked.
    spin_lock(&fs->space_lock);
    pr_err("(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", current->pid,
           (long long)(bi->data_growth + bi->dd_growth), (long long)(bi->data_growth + bi->dd_growth + bi->idx_growth));
    pr_err("\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", (long long)bi->data_growth,
           (long long)bi->dd_growth, (long long)bi->idx_growth);
    pr_err("\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", bi->min_idx_lebs,
           (unsigned long long)bi->old_idx_sz, (long long)bi->uncommitted_idx);
    pr_err("\tpage_budget %d, inode_budget %d, dent_budget %d\n", bi->page_budget, bi->inode_budget, bi->dent_budget);
    pr_err("\tnospace %u, nospace_rp %u\n", bi->nospace, bi->nospace_rp);
    pr_err("\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", fs->dark_wm, fs->dead_wm, fs->max_idx_node_sz);
    // The address decides, not the contents: passing &fs->bi means live state. For a copy, the
    // counters and bud lists read below would describe a different moment than the totals above.
    if (bi != &fs->bi)
        goto out;  // a saved copy: the rest is live state only
    pr_err("\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d\n", fs->freeable_cnt, (long long)fs->calc_idx_sz,
           fs->idx_gc_cnt);
    pr_err("\tdirty_pg_cnt %ld, dirty_zn_cnt %ld, clean_zn_cnt %ld\n", long(atomic_read(&fs->dirty_pg_cnt)),
           atomic_read(&fs->dirty_zn_cnt), atomic_read(&fs->clean_zn_cnt));
    pr_err("\tgc_lnum %d, ihead_lnum %d\n", fs->gc_lnum, fs->ihead_lnum);
    if (fs->heads)
        for (int i = 0; i < fs->head_cnt; i++)
            pr_err("\tjhead %s\t LEB %d\n", dbg_jhead_name(i), fs->heads[i].wbuf.lnum);
    for (rb_node* rb = rb_first(&fs->buds); rb; rb = rb_next(rb))
        pr_err("\tbud LEB %d\n", rb_entry(rb, &ubifs_bud::rb)->lnum);
    for (ubifs_bud* bud : list_entries(&fs->old_buds, &ubifs_bud::list))
        pr_err("\told bud LEB %d\n", bud->lnum);
    for (ubifs_idx_gc_entry* idx_gc : list_entries(&fs->idx_gc, &ubifs_idx_gc_entry::list))
        pr_err("\tGC'ed idx LEB %d unmap %d\n", idx_gc->lnum, idx_gc->unmap_after_commit);
    pr_err("\tcommit state %d\n", fs->cmt_state);
    {
        // These values sit in a block of their own because C++ does not allow the goto above to
        // jump over initialised variables into their scope.
        s64 available = ubifs_available_bytes(fs, fs->bi.min_idx_lebs);
        s64 outstanding = bi->data_growth + bi->dd_growth;
        // This variant expects space_lock to be held, which it is here.
        s64 free = ubifs_free_space_locked(fs);
        pr_err("Budgeting predictions:\n");
        pr_err("\tavailable: %lld, outstanding %lld, free %lld\n", (long long)available, (long long)outstanding,
               (long long)free);
    }
out:
    spin_unlock(&fs->space_lock);
}

// Builds the description of one LEB piece by piece in a local buffer and prints it with a single
// call, so output from other contexts cannot land in the middle of the line.
void dbg_print_leb_props(const ubifs_fs* fs, const ubifs_leb_props* lp)
{
    // Free and dirty space together are what garbage collection could win back, and the rest of
    // the LEB counts as used.
    int spc = lp->free + lp->dirty;
    int used = fs->leb_size - spc;
    char line[256];
    int n;
    if (lp->flags & LPROPS_INDEX) {
        n = snprintf(line, sizeof(line), "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (",
                     lp->lnum, lp->free, lp->dirty, used, spc, lp->flags);
    } else {
        // Space below the dead watermark is wholly dead. From the watermark upwards none of it is
        // dead and lprops_dark_space says how much is dark. With a watermark of 2048, a spc of
        // 1000 prints as dark 0 and dead 1000.
        int dark = 0, dead = spc;
        if (spc >= fs->dead_wm) {
            dark = lprops_dark_space(const_cast<ubifs_fs*>(fs), spc);
            dead = 0;
        }
        n = snprintf(line, sizeof(line),
                     "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit %-3d "
                     "flags %#-4x (",
                     lp->lnum, lp->free, lp->dirty, used, spc, dark, dead, spc / UBIFS_MAX_NODE_SZ, lp->flags);
    }
    // snprintf returns the length it wanted, so n can pass the end of the buffer. If n is 250 and
    // 20 more characters are added, n becomes 270 and later additions do nothing. Without the
    // test, the remaining size would wrap to a huge unsigned number.
    auto add = [&](const char* fmt, auto... args) {
        if (n < int(sizeof(line)))
            n += snprintf(line + n, sizeof(line) - size_t(n), fmt, args...);
    };
    // A taken LEB is described as taken and its category is left out.
    if (lp->flags & LPROPS_TAKEN) {
        add("%s", (lp->flags & LPROPS_INDEX) ? "index, taken" : "taken");
    } else {
        const char* name;
        // The category is a number held in some of the flag bits and not a set of independent
        // flags, so it is masked out and compared as a whole.
        int cat = int(lp->flags & LPROPS_CAT_BITS);
        if (lp->flags & LPROPS_INDEX) {
            // Index LEBs are told apart by two categories only. Any other category value prints as
            // plain "index".
            name = cat == LPROPS_CAT_DIRTY_IDX ? "dirty index" : cat == LPROPS_CAT_FRDI_IDX ? "freeable index" : "index";
        } else {
            switch (cat) {
            case LPROPS_CAT_NONE: name = "not categorized"; break;
            case LPROPS_CAT_DIRTY: name = "dirty"; break;
            case LPROPS_CAT_FREE: name = "free"; break;
            case LPROPS_CAT_EMPTY: name = "empty"; break;
            case LPROPS_CAT_FREEABLE: name = "freeable"; break;
            default: name = "(null)";
            }
        }
        add("%s", name);
    }
    for (rb_node* rb = rb_first(&fs->buds); rb; rb = rb_next(rb)) {
        const ubifs_bud* bud = rb_entry(rb, &ubifs_bud::rb);
        if (bud->lnum != lp->lnum)
            continue;
        // A bud LEB may be the one a journal head is writing to now, or one it has left behind.
        // The first is printed with the head that points at it, the second with the head stored in
        // the bud.
        bool head = false;
        // The heads array is tested along with the counter because it may not exist, and the bud
        // is then described by its own record.
        for (int i = 0; fs->heads && i < fs->head_cnt; i++)
            if (fs->heads[i].wbuf.lnum == lp->lnum) {
                add(", jhead %s", dbg_jhead_name(i));
                head = true;
            }
        if (!head)
            add(", bud of jhead %s", dbg_jhead_name(bud->jhead));
    }
    if (lp->lnum == fs->gc_lnum)
        add("%s", ", GC LEB");
    pr_err("%s)\n", line);
}

// Walks the main area, from main_first up to the last LEB. A LEB whose properties cannot be read
// is reported and skipped, so one bad spot in the LPT does not hide the rest.
void dbg_print_all_leb_props(ubifs_fs* fs)
{
    ubifs_lst_totals lst;
    pr_err("(pid %d) start dumping LEB properties\n", current->pid);
    lprops_stats_copy(fs, &lst);
    dbg_print_lp_stats(&lst);
    for (int lnum = fs->main_first; lnum < fs->leb_cnt; lnum++) {
        ubifs_leb_props lp;
        if (lprops_read_one(fs, lnum, &lp)) {
            ubifs_error(fs, "cannot read lprops for LEB %d", lnum);
            continue;
        }
        dbg_print_leb_props(fs, &lp);
    }
    pr_err("(pid %d) finish dumping LEB properties\n", current->pid);
}

void dbg_print_lpt_info(ubifs_fs* fs)
{
    pr_err("(pid %d) dumping LPT information\n", current->pid);
    pr_err("\tlpt_sz:        %lld\n", (long long)fs->lpt_sz);
    pr_err("\tpnode_sz:      %d\n", fs->pnode_sz);
    pr_err("\tnnode_sz:      %d\n", fs->nnode_sz);
    pr_err("\tltab_sz:       %d\n", fs->ltab_sz);
    pr_err("\tlsave_sz:      %d\n", fs->lsave_sz);
    pr_err("\tbig_lpt:       %d\n", int(fs->big_lpt));
    pr_err("\tlpt_hght:      %d\n", fs->lpt_hght);
    pr_err("\tpnode_cnt:     %d\n", fs->pnode_cnt);
    pr_err("\tnnode_cnt:     %d\n", fs->nnode_cnt);
    pr_err("\tdirty_pn_cnt:  %d\n", fs->dirty_pn_cnt);
    pr_err("\tdirty_nn_cnt:  %d\n", fs->dirty_nn_cnt);
    pr_err("\tlsave_cnt:     %d\n", fs->lsave_cnt);
    pr_err("\tspace_bits:    %d\n", fs->space_bits);
    pr_err("\tlpt_lnum_bits: %d\n", fs->lpt_lnum_bits);
    pr_err("\tlpt_offs_bits: %d\n", fs->lpt_offs_bits);
    pr_err("\tlpt_spc_bits:  %d\n", fs->lpt_spc_bits);
    pr_err("\tpcnt_bits:     %d\n", fs->pcnt_bits);
    pr_err("\tlnum_bits:     %d\n", fs->lnum_bits);
    pr_err("\tLPT root is at %d:%d\n", fs->lpt_lnum, fs->lpt_offs);
    pr_err("\tLPT head is at %d:%d\n", fs->nhead_lnum, fs->nhead_offs);
    pr_err("\tLPT ltab is at %d:%d\n", fs->ltab_lnum, fs->ltab_offs);
    // The position of the lsave table is printed only for the big LPT model, while the other
    // positions are printed in either model.
    if (fs->big_lpt)
        pr_err("\tLPT lsave is at %d:%d\n", fs->lsave_lnum, fs->lsave_offs);
    // Entry i of ltab describes LEB lpt_first + i: if the LPT area starts at LEB 7, entry 2 is
    // printed as LEB 9. A table that is not loaded prints nothing.
    for (int i = 0; fs->ltab && i < fs->lpt_lebs; i++)
        pr_err("\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + fs->lpt_first, fs->ltab[i].free,
               fs->ltab[i].dirty, fs->ltab[i].tgc, fs->ltab[i].cmt);
}

// The parent and the slot number are the caller's, not read from the pnode, so the dump can show a
// pnode whose own links are in doubt.
void dbg_print_pnode(ubifs_fs* fs, ubifs_lpt_pnode* pnode, ubifs_lpt_nnode* parent, int iip)
{
    (void)fs;
    pr_err("(pid %d) dumping pnode:\n", current->pid);
    pr_err("\taddress %zx parent %zx cnext %zx\n", size_t(pnode), size_t(parent), size_t(pnode->cnext));
    pr_err("\tflags %lu iip %d level %d num %d\n", pnode->flags, iip, pnode->level, pnode->num);
    for (int i = 0; i < LPT_FANOUT; i++) {
        const ubifs_leb_props& lp = pnode->lprops[i];
        pr_err("\t%d: free %d dirty %d flags %d lnum %d\n", i, lp.free, lp.dirty, lp.flags, lp.lnum);
    }
}

void dbg_print_znode(const ubifs_fs* fs, const ubifs_znode* znode)
{
    char kbuf[48];
    // A znode does not record its own place on flash. That is kept in the branch pointing to it,
    // which is the parent's slot iip or, for the root, fs->zroot.
    const ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &fs->zroot;
    pr_err("znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n",
           static_cast<const void*>(znode), zbr->lnum, zbr->offs, zbr->len, static_cast<const void*>(znode->parent),
           znode->iip, znode->level, znode->child_cnt, znode->flags);
    // The branch count is trusted only inside the room the znode has.
    if (znode->child_cnt <= 0 || znode->child_cnt > fs->fanout)
        return;
    pr_err("zbranches:\n");
    for (int n = 0; n < znode->child_cnt; n++) {
        const ubifs_zbranch* b = &znode->zbranch[n];
        dbg_key_text(fs, &b->key, kbuf, sizeof(kbuf));
        // Above the bottom level a branch leads to another znode. At level 0 it leads to a leaf
        // node, and the pointer shown is the cached copy of that leaf, null when there is none.
        if (znode->level > 0)
            pr_err("\t%d: znode %p LEB %d:%d len %d key %s\n", n, static_cast<const void*>(b->znode), b->lnum,
                   b->offs, b->len, kbuf);
        else
            pr_err("\t%d: LNC %p LEB %d:%d len %d key %s\n", n, b->leaf, b->lnum, b->offs, b->len, kbuf);
    }
}

// Prints the index tree level by level from the root down, with a heading whenever the level
// changes. The tree must not change during the walk; the debugfs handler holds tnc_mutex around
// the call.
void dbg_print_tnc(ubifs_fs* fs)
{
    pr_err("\n");
    pr_err("(pid %d) start dumping TNC tree\n", current->pid);
    // With no root in memory both the loop and the first heading are skipped, leaving just the
    // start and finish lines.
    ubifs_znode* znode = fs->zroot.znode ? ubifs_tnc_next_levelorder(fs->zroot.znode, nullptr) : nullptr;
    int level = znode ? znode->level : 0;
    if (znode)
        pr_err("== Level %d ==\n", level);
    while (znode) {
        if (level != znode->level) {
            level = znode->level;
            pr_err("== Level %d ==\n", level);
        }
        dbg_print_znode(fs, znode);
        znode = ubifs_tnc_next_levelorder(fs->zroot.znode, znode);
    }
    pr_err("(pid %d) finish dumping TNC tree\n", current->pid);
}

static const char* dbg_dent_type(int type)
{
    // Indexed by the entry's type field, so the order follows the inode type constants. The field
    // may come from flash, hence the range test in the return below.
    static const char* const names[] = {"file", "dir", "symlink", "blkdev", "char dev", "fifo", "socket"};
    return type >= 0 && type < int(ARRAY_SIZE(names)) ? names[type] : "unknown/invalid type";
}

// Prints the in-memory inode and, for a directory, also lists its entries by looking them up in
// the index. For a directory the caller must therefore not hold tnc_mutex.
void dbg_print_inode(ubifs_fs* fs, const inode* ino)
{
    const ubifs_inode* ui = ubifs_inode_of(ino);
    pr_err("Dump in-memory inode:\n");
    pr_err("\tinode          %lu\n", (unsigned long)ino->i_ino);
    pr_err("\tsize           %llu\n", (unsigned long long)i_size_read(ino));
    pr_err("\tnlink          %u\n", ino->i_nlink);
    pr_err("\tuid            %u\n", ino->i_uid.val);
    pr_err("\tgid            %u\n", ino->i_gid.val);
    pr_err("\tatime          %u.%u\n", unsigned(ino->i_atime.tv_sec), unsigned(ino->i_atime.tv_nsec));
    pr_err("\tmtime          %u.%u\n", unsigned(ino->i_mtime.tv_sec), unsigned(ino->i_mtime.tv_nsec));
    pr_err("\tctime          %u.%u\n", unsigned(ino->i_ctime.tv_sec), unsigned(ino->i_ctime.tv_nsec));
    pr_err("\tcreat_sqnum    %llu\n", (unsigned long long)ui->creat_sqnum);
    pr_err("\txattr_size     %u\n", ui->xattr_size);
    pr_err("\txattr_cnt      %u\n", ui->xattr_cnt);
    pr_err("\txattr_names    %u\n", ui->xattr_names);
    pr_err("\tdirty          %u\n", ui->dirty);
    pr_err("\txattr          %u\n", ui->xattr);
    pr_err("\tbulk_read      %u\n", ui->bulk_read);
    pr_err("\tsynced_i_size  %llu\n", (unsigned long long)ui->synced_i_size);
    pr_err("\tui_size        %llu\n", (unsigned long long)ui->ui_size);
    pr_err("\tflags          %d\n", ui->flags);
    pr_err("\tcompr_type     %d\n", ui->compr_type);
    pr_err("\tlast_page_read %lu\n", ui->last_page_read);
    pr_err("\tread_in_a_row  %lu\n", ui->read_in_a_row);
    pr_err("\tdata_len       %d\n", ui->data_len);
    if (!S_ISDIR(ino->i_mode))
        return;
    pr_err("List of directory entries:\n");
    // The lookups below go through the TNC, and they would deadlock if this context already held
    // its mutex.
    ubifs_assert(fs, !mutex_is_locked(&fs->tnc_mutex));
    ubifs_key key;
    // Hash 0 is the lowest entry key of the directory, so together with an empty name the first
    // lookup returns its first entry.
    dent_key_init_hash(&key, ino->i_ino, 0);
    const char* name = "";
    int nlen = 0;
    // The name handed to the next lookup points into the entry found last. That entry has to stay
    // allocated until the lookup is done, so it is freed one step late.
    ubifs_dent_node* prev = nullptr;
    for (int count = 2;; count++) {
        ubifs_dent_node* dent = ubifs_tnc_next_entry(fs, &key, name, nlen);
        if (IS_ERR(dent)) {
            // -ENOENT is the normal end of the listing. Any other error is printed and also ends
            // it.
            if (PTR_ERR(dent) != -ENOENT)
                pr_err("error %ld\n", PTR_ERR(dent));
            break;
        }
        pr_err("\t%d: inode %llu, type %s, len %d\n", count, (unsigned long long)le64_to_cpu(dent->inum),
               dbg_dent_type(dent->type), le16_to_cpu(dent->nlen));
        key_read(dent->key, &key);
        name = reinterpret_cast<const char*>(dent->name);
        nlen = le16_to_cpu(dent->nlen);
        kfree(prev);
        prev = dent;
        cond_resched();
    }
    // Releases the last entry found. The pointer is null for an empty directory, which kfree
    // accepts.
    kfree(prev);
}

// ---- Self-checks of inodes and GC's sorted lists ----

int dbg_verify_synced_size(ubifs_fs* fs, inode* ino)
{
    // Applies to regular files only. Other types pass without a look at their sizes.
    if (!dbg_is_chk_gen(fs) || !S_ISREG(ino->i_mode))
        return 0;
    ubifs_inode* ui = ubifs_inode_of(ino);
    int err = 0;
    // The two sizes and the dirty flag are updated under ui_mutex, so reading them without it
    // could show a state halfway through a change. The caller must not already hold it.
    mutex_lock(&ui->ui_mutex);
    // The sizes may differ while the inode is dirty, since the new one still waits to be written.
    // A ui_size of 8192 against a synced size of 4096 in a clean inode means that the change would
    // be lost.
    if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
        ubifs_error(fs, "ui_size is %lld, synced_i_size is %lld, but inode is clean", (long long)ui->ui_size,
                    (long long)ui->synced_i_size);
        ubifs_error(fs, "i_ino %lu, i_mode %#x, i_size %lld", (unsigned long)ino->i_ino, unsigned(ino->i_mode),
                    (long long)i_size_read(ino));
        dump_stack();
        err = -EINVAL;
    }
    mutex_unlock(&ui->ui_mutex);
    return err;
}

// Recomputes a directory's size and link count from its entries and compares them with the inode.
// It returns 0 when they agree or the check is off, -EINVAL on a mismatch, and any other lookup
// error as it is.
int dbg_verify_dir(ubifs_fs* fs, inode* dir)
{
    if (!dbg_is_chk_gen(fs) || !S_ISDIR(dir->i_mode))
        return 0;
    // The size of a directory starts with its inode node and grows with each entry. The link count
    // starts at 2 and grows with each subdirectory.
    u64 size = UBIFS_INO_NODE_SZ;
    unsigned nlink = 2;
    ubifs_key key;
    dent_key_init_hash(&key, dir->i_ino, 0);
    const char* name = "";
    int nlen = 0;
    ubifs_dent_node* prev = nullptr;
    for (;;) {
        ubifs_dent_node* dent = ubifs_tnc_next_entry(fs, &key, name, nlen);
        if (IS_ERR(dent)) {
            int err = int(PTR_ERR(dent));
            // Freed before the error is examined, because both ways out, the normal end and a real
            // failure, are done with the previous name.
            kfree(prev);
            if (err != -ENOENT)
                return err;
            break;
        }
        nlen = le16_to_cpu(dent->nlen);
        // Each entry counts as its node with the name and a zero byte, rounded up to 8. If the
        // part before the name takes 56 bytes, a name of 5 characters gives 56 + 5 + 1 = 62,
        // counted as 64.
        size += u64(ubifs_align8(UBIFS_DENT_NODE_SZ + nlen + 1));
        if (dent->type == UBIFS_ITYPE_DIR)
            nlink++;
        key_read(dent->key, &key);
        name = reinterpret_cast<const char*>(dent->name);
        kfree(prev);
        // Kept for the next lookup, whose name argument points into this entry.
        prev = dent;
    }
    // The size is compared first, and the link count only if the size agrees, so one message is
    // printed even when both are wrong.
    if (u64(i_size_read(dir)) != size) {
        ubifs_error(fs, "directory inode %lu has size %llu, but calculated size is %llu", (unsigned long)dir->i_ino,
                    (unsigned long long)i_size_read(dir), (unsigned long long)size);
    } else if (dir->i_nlink != nlink) {
        ubifs_error(fs, "directory inode %lu has nlink %u, but calculated nlink is %u", (unsigned long)dir->i_ino,
                    dir->i_nlink, nlink);
    } else {
        return 0;
    }
    // This lists the directory through the index again, so the rule about not holding tnc_mutex
    // applies to callers of this check as well.
    dbg_print_inode(fs, dir);
    dump_stack();
    return -EINVAL;
}

// Checks that a list of data nodes is strictly ascending by inode number and then by block. Inode
// 5 block 7 before inode 5 block 9 passes; the same block twice is an error, since just one node
// per block can be live.
int dbg_verify_data_order(ubifs_fs* fs, list_head* head)
{
    // Lists with no entry or a single one return at once, since there is no pair to compare. The
    // type of a lone entry is therefore not checked either.
    if (!dbg_is_chk_gen(fs) || list_empty(head) || head->next->next == head)
        return 0;
    // Every step compares an entry with its successor, so the loop stops at the last entry, whose
    // next is the list head.
    for (list_head* cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        auto* sa = container_of(cur, &ubifs_scan_entry::list);
        auto* sb = container_of(cur->next, &ubifs_scan_entry::list);
        if (sa->type != UBIFS_DATA_NODE || sb->type != UBIFS_DATA_NODE) {
            // If both types are wrong, the first of the pair is the one reported.
            ubifs_scan_entry* bad = sa->type != UBIFS_DATA_NODE ? sa : sb;
            ubifs_error(fs, "bad node type %d", bad->type);
            dbg_print_node(fs, bad->node, bad->len);
            return -EINVAL;
        }
        u32 inuma = key_inum(&sa->key), inumb = key_inum(&sb->key);
        if (inuma < inumb)
            continue;
        if (inuma > inumb) {
            ubifs_error(fs, "larger inum %lu goes before inum %lu", (unsigned long)inuma, (unsigned long)inumb);
        } else {
            u32 blka = key_block(&sa->key), blkb = key_block(&sb->key);
            if (blka < blkb)
                continue;
            if (blka > blkb)
                ubifs_error(fs, "larger block %u goes before %u", blka, blkb);
            else
                ubifs_error(fs, "two data nodes for the same block");
        }
        dbg_print_node(fs, sa->node, sa->len);
        dbg_print_node(fs, sb->node, sb->len);
        return -EINVAL;
    }
    return 0;
}

// The node types that may appear in the list of nodes without file data.
static bool nondata_type_ok(int type)
{
    return type == UBIFS_INO_NODE || type == UBIFS_DENT_NODE || type == UBIFS_XENT_NODE;
}

// Checks the order of the other list: inode nodes come first, longest before shortest, followed by
// the entries, ascending by parent inode number and then by name hash.
int dbg_verify_nondata_order(ubifs_fs* fs, list_head* head)
{
    if (!dbg_is_chk_gen(fs) || list_empty(head) || head->next->next == head)
        return 0;
    for (list_head* cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        auto* sa = container_of(cur, &ubifs_scan_entry::list);
        auto* sb = container_of(cur->next, &ubifs_scan_entry::list);
        if (!nondata_type_ok(sa->type) || !nondata_type_ok(sb->type)) {
            ubifs_scan_entry* bad = !nondata_type_ok(sa->type) ? sa : sb;
            ubifs_error(fs, "bad node type %d", bad->type);
            dbg_print_node(fs, bad->node, bad->len);
            return -EINVAL;
        }
        bool a_ino = sa->type == UBIFS_INO_NODE, b_ino = sb->type == UBIFS_INO_NODE;
        if (a_ino && b_ino) {
            // Equal lengths are in order. A 200-byte inode node before one of 160 bytes passes,
            // the reverse is an error.
            if (sa->len >= sb->len)
                continue;
            ubifs_error(fs, "smaller inode node goes first");
        } else if (a_ino) {
            continue;
        } else if (b_ino) {
            ubifs_error(fs, "non-inode node goes before inode node");
        } else {
            u32 inuma = key_inum(&sa->key), inumb = key_inum(&sb->key);
            if (inuma < inumb)
                continue;
            if (inuma > inumb) {
                ubifs_error(fs, "larger inum %lu goes before inum %lu", (unsigned long)inuma, (unsigned long)inumb);
            } else {
                u32 ha = key_hash(&sa->key), hb = key_hash(&sb->key);
                // Unlike data blocks, equal hashes are accepted here, because two different names
                // in one directory can have the same hash.
                if (ha <= hb)
                    continue;
                ubifs_error(fs, "larger hash %u goes before %u", ha, hb);
            }
        }
        ubifs_notice(fs, "dumping first node");
        dbg_print_node(fs, sa->node, sa->len);
        ubifs_notice(fs, "dumping second node");
        dbg_print_node(fs, sb->node, sb->len);
        return -EINVAL;
    }
    return 0;
}

// ---- The free-space check around remounts ----

static s64 free_space_without_freeable(ubifs_fs* fs)
{
    // The freeable LEB count is set to 0 for the length of one calculation and then put back. The
    // caller has to hold space_lock, otherwise others could see the false 0 or change the count in
    // between, and the restore would undo their change.
    int freeable = fs->freeable_cnt;
    fs->freeable_cnt = 0;
    s64 free = ubifs_free_space_locked(fs);
    fs->freeable_cnt = freeable;
    return free;
}

// Takes the snapshot that dbg_verify_space later compares against. The value compared is
// saved_free; the saved totals and counters are there to explain a difference.
void dbg_remember_space(ubifs_fs* fs)
{
    ubifs_debug_state* d = fs->dbg;
    if (!d)
        return;
    // All values are taken under one hold of the lock, so the saved totals are the ones that
    // saved_free was calculated from.
    spin_lock(&fs->space_lock);
    d->saved_lst = fs->lst;
    d->saved_bi = fs->bi;
    d->saved_idx_gc_cnt = fs->idx_gc_cnt;
    d->saved_free = free_space_without_freeable(fs);
    spin_unlock(&fs->space_lock);
}

// Computes the free space the same way as the snapshot did and returns -EINVAL if it differs. It
// is meaningful only after dbg_remember_space has run for this mount. Without a debugging record
// there is nothing to compare and it returns 0.
int dbg_verify_space(ubifs_fs* fs)
{
    ubifs_debug_state* d = fs->dbg;
    if (!d)
        return 0;
    spin_lock(&fs->space_lock);
    s64 free = free_space_without_freeable(fs);
    // The lock has to be released before anything is reported, because dbg_print_budget takes it
    // again.
    spin_unlock(&fs->space_lock);
    if (free == d->saved_free)
        return 0;
    ubifs_error(fs, "free space changed from %lld to %lld", (long long)d->saved_free, (long long)free);
    ubifs_notice(fs, "saved lprops statistics dump");
    dbg_print_lp_stats(&d->saved_lst);
    ubifs_notice(fs, "saved budgeting info dump");
    // The address of the saved copy is not that of fs->bi, so this prints the saved totals and
    // leaves out the live lists, which the second call further down prints.
    dbg_print_budget(fs, &d->saved_bi);
    ubifs_notice(fs, "saved idx_gc_cnt %d", d->saved_idx_gc_cnt);
    ubifs_notice(fs, "current lprops statistics dump");
    ubifs_lst_totals lst;
    lprops_stats_copy(fs, &lst);
    dbg_print_lp_stats(&lst);
    ubifs_notice(fs, "current budgeting info dump");
    dbg_print_budget(fs, &fs->bi);
    dump_stack();
    return -EINVAL;
}

// ---- Index checks ----

int dbg_verify_collision_order(ubifs_fs* fs, ubifs_zbranch* zbr1, ubifs_zbranch* zbr2)
{
    // Reads the two entries behind a pair of branches with equal keys and checks that their names
    // are in order. It returns 0 if so, 1 after reporting a wrong key or order, and a negative
    // error if a node could not be read or is malformed.
    char kbuf[48];
    // The names decide the order only among entries with equal keys, so callers have to compare
    // the keys first.
    ubifs_assert(fs, !keys_cmp(&zbr1->key, &zbr2->key));
    // The buffers hold the largest entry node: a branch claiming more is not an entry.
    if (zbr1->len < UBIFS_DENT_NODE_SZ || zbr1->len > UBIFS_MAX_DENT_NODE_SZ || zbr2->len < UBIFS_DENT_NODE_SZ ||
        zbr2->len > UBIFS_MAX_DENT_NODE_SZ) {
        ubifs_error(fs, "bad entry branch length %d / %d", zbr1->len, zbr2->len);
        return -EINVAL;
    }
    auto* dent1 = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    auto* dent2 = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    int err = -ENOMEM;
    // If one of the two allocations worked, the common exit frees it and ignores the null pointer
    // of the other.
    if (!dent1 || !dent2)
        goto out;
    err = ubifs_tnc_read_branch_node(fs, zbr1, dent1);
    if (err)
        goto out;
    // Each node is validated before its name length is used, since the comparison below relies on
    // those lengths.
    err = ubifs_entry_node_ok(fs, dent1);
    if (err)
        goto out;
    err = ubifs_tnc_read_branch_node(fs, zbr2, dent2);
    if (err)
        goto out;
    err = ubifs_entry_node_ok(fs, dent2);
    if (err)
        goto out;
    {
        ubifs_key key;
        // Preset to 1, so the paths below that report a problem can simply leave. The one good
        // outcome sets it to 0.
        err = 1;
        key_read(dent1->key, &key);
        // The key stored in the node has to equal the key its branch carries, otherwise the index
        // points at the wrong node and comparing names would say nothing.
        if (keys_cmp(&zbr1->key, &key)) {
            ubifs_error(fs, "1st entry at %d:%d has key %s", zbr1->lnum, zbr1->offs,
                        dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
            ubifs_error(fs, "but it should have key %s according to tnc",
                        dbg_key_text(fs, &zbr1->key, kbuf, sizeof(kbuf)));
            // The whole buffer size is passed and not the branch length. dbg_print_node stops at
            // the length in the node's own header, which the validation has already accepted.
            dbg_print_node(fs, dent1, UBIFS_MAX_DENT_NODE_SZ);
            goto out;
        }
        key_read(dent2->key, &key);
        if (keys_cmp(&zbr2->key, &key)) {
            ubifs_error(fs, "2nd entry at %d:%d has key %s", zbr2->lnum, zbr2->offs,
                        dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
            ubifs_error(fs, "but it should have key %s according to tnc",
                        dbg_key_text(fs, &zbr2->key, kbuf, sizeof(kbuf)));
            dbg_print_node(fs, dent2, UBIFS_MAX_DENT_NODE_SZ);
            goto out;
        }
        int nlen1 = le16_to_cpu(dent1->nlen), nlen2 = le16_to_cpu(dent2->nlen);
        // The common part of the names is compared bytewise, and if it is equal the shorter name
        // goes first. So "ab" comes before "abc", and "abd" after "abc".
        int cmp = memcmp(dent1->name, dent2->name, size_t(min(nlen1, nlen2)));
        if (cmp < 0 || (cmp == 0 && nlen1 < nlen2)) {
            err = 0;
            goto out;
        }
        if (cmp == 0 && nlen1 == nlen2)
            ubifs_error(fs, "2 xent/dent nodes with the same name");
        else
            ubifs_error(fs, "bad order of colliding key %s", dbg_key_text(fs, &key, kbuf, sizeof(kbuf)));
        ubifs_notice(fs, "first node at %d:%d", zbr1->lnum, zbr1->offs);
        dbg_print_node(fs, dent1, UBIFS_MAX_DENT_NODE_SZ);
        ubifs_notice(fs, "second node at %d:%d", zbr2->lnum, zbr2->offs);
        dbg_print_node(fs, dent2, UBIFS_MAX_DENT_NODE_SZ);
    }
out:
    kfree(dent2);
    kfree(dent1);
    return err;
}

// The checks of one in-memory znode; 0, a failure number, or a negative error of the
// collision check.
static int verify_znode_inner(ubifs_fs* fs, ubifs_zbranch* zbr)
{
    ubifs_znode* znode = zbr->znode;
    ubifs_znode* zp = znode->parent;
    // This test comes first because the later ones index the branch array with child_cnt - 1 and
    // would otherwise read outside it.
    if (znode->child_cnt <= 0 || znode->child_cnt > fs->fanout)
        return 1;
    if (znode->level < 0)
        return 2;
    if (znode->iip < 0 || znode->iip >= fs->fanout)
        return 3;
    // A branch of length 0 has no copy of the znode on flash, which is acceptable only as long as
    // the znode is dirty and still to be written.
    if (zbr->len == 0 && !ubifs_zn_dirty(znode))
        return 4;
    // A znode without a parent can be the root only, so it has to be reached through fs->zroot.
    if (!zp && zbr != &fs->zroot)
        return 12;
    if (zp) {
        // Once a znode changes, it will be written to a new place and its parent's branch has to
        // change with it. A dirty znode under a clean parent would leave the stored parent
        // pointing at the old copy.
        if (ubifs_zn_dirty(znode) && !ubifs_zn_dirty(zp))
            return 5;
        if (zp->level != znode->level + 1)
            return 6;
        int n;
        // Searching the parent for the branch's own key has to find an exact match; the slot it
        // finds is used in failure 9.
        if (!ubifs_tnc_bsearch(zp, &zbr->key, &n))
            return 7;
        if (znode->iip >= zp->child_cnt)
            return 8;
        // With colliding keys the search may land on a neighbouring slot, so a different slot is
        // accepted as long as its key is equal.
        if (znode->iip != n && keys_cmp(&zp->zbranch[n].key, &zp->zbranch[znode->iip].key))
            return 9;
        // The parent's key is a lower bound for everything below the branch, and the key of the
        // next slot is an upper bound. With parent keys 10 and 20, the child under 10 may hold
        // keys from 10 to 20, the 20 included since keys can repeat.
        if (keys_cmp(&znode->zbranch[0].key, &zbr->key) < 0)
            return 10;
        if (znode->iip + 1 < zp->child_cnt &&
            keys_cmp(&zp->zbranch[znode->iip + 1].key, &znode->zbranch[znode->child_cnt - 1].key) < 0)
            return 11;
    }
    for (int n = 1; n < znode->child_cnt; n++) {
        int cmp = keys_cmp(&znode->zbranch[n - 1].key, &znode->zbranch[n].key);
        if (cmp > 0)
            return 13;
        if (cmp == 0) {
            // Only keys that contain a name hash may occur twice in a row. Two equal inode or data
            // keys would mean two index entries for the same object.
            if (!is_hash_key(&znode->zbranch[n].key))
                return 14;
            // Names can be compared only at the bottom level, where the branches lead to the
            // entries themselves. During replay the comparison is left out as well.
            if (znode->level != 0 || fs->replaying)
                continue;
            int err = dbg_verify_collision_order(fs, &znode->zbranch[n - 1], &znode->zbranch[n]);
            // Negative errors, such as a failed read, are passed on unchanged so that they are not
            // mistaken for a broken index. Only a positive result becomes failure 15.
            if (err < 0)
                return err;
            if (err)
                return 15;
        }
    }
    for (int n = 0; n < znode->child_cnt; n++) {
        const ubifs_zbranch* b = &znode->zbranch[n];
        // The child of a branch in memory is a znode above the bottom level and a cached leaf node
        // at level 0. The tests below use the same rules for both.
        bool child = znode->level > 0 ? b->znode != nullptr : b->leaf != nullptr;
        // A branch with no child in memory must lead to flash, so it needs both a LEB number and a
        // length. With a child in memory, LEB 0 marks one not yet written, and then length and
        // offset must be 0 too.
        if (!child && (b->lnum == 0 || b->len == 0))
            return 16;
        if (child && b->lnum != 0 && b->len == 0)
            return 17;
        if (child && b->lnum == 0 && b->len)
            return 18;
        if (child && b->lnum == 0 && b->offs)
            return 19;
        if (znode->level > 0 && b->znode && b->znode->parent != znode)
            return 20;
    }
    return 0;
}

// Turns a failure number into a report and -EINVAL. Zero and negative errors of the collision
// check pass through without a dump.
static int dbg_verify_znode(ubifs_fs* fs, ubifs_zbranch* zbr)
{
    int err = verify_znode_inner(fs, zbr);
    if (err <= 0)
        return err;
    ubifs_error(fs, "failed, error %d", err);
    ubifs_notice(fs, "dump of the znode");
    dbg_print_znode(fs, zbr->znode);
    if (zbr->znode->parent && err != 12) {
        ubifs_notice(fs, "dump of the parent znode");
        dbg_print_znode(fs, zbr->znode->parent);
    }
    dump_stack();
    return -EINVAL;
}

// Checks the part of the index that is in memory, with tnc_mutex held by the caller. A non-zero
// extra also compares the number of clean and dirty znodes with the counters the file system
// keeps.
int dbg_verify_tnc(ubifs_fs* fs, int extra)
{
    if (!dbg_is_chk_index(fs))
        return 0;
    ubifs_assert(fs, mutex_is_locked(&fs->tnc_mutex));
    if (!fs->zroot.znode)
        return 0;
    long clean_cnt = 0, dirty_cnt = 0;
    ubifs_znode* prev = nullptr;
    // Postorder visits a parent after its last child. Two level 0 znodes therefore follow each
    // other directly only if they share a parent, which is the case the comparison of neighbours
    // below covers.
    for (ubifs_znode* znode = ubifs_tnc_first_postorder(fs->zroot.znode); znode;
         znode = ubifs_tnc_next_postorder(znode)) {
        ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &fs->zroot;
        int err = dbg_verify_znode(fs, zbr);
        if (err)
            return err;
        if (extra) {
            if (ubifs_zn_dirty(znode))
                dirty_cnt++;
            else
                clean_cnt++;
        }
        // Colliding keys across two neighbouring bottom znodes must be in name order too.
        if (prev && prev->level == 0 && znode->level == 0 && !fs->replaying &&
            !keys_cmp(&prev->zbranch[prev->child_cnt - 1].key, &znode->zbranch[0].key)) {
            err = dbg_verify_collision_order(fs, &prev->zbranch[prev->child_cnt - 1], &znode->zbranch[0]);
            if (err < 0)
                return err;
            if (err) {
                ubifs_notice(fs, "first znode");
                dbg_print_znode(fs, prev);
                ubifs_notice(fs, "second znode");
                dbg_print_znode(fs, znode);
                return -EINVAL;
            }
        }
        // The current znode becomes the left neighbour of the next one. This is done for all
        // levels, so that a parent in between breaks the pairing.
        prev = znode;
    }
    if (extra) {
        // The counters are compared only after the complete walk, since a partial count would
        // differ from them for no reason.
        if (clean_cnt != atomic_read(&fs->clean_zn_cnt)) {
            ubifs_error(fs, "incorrect clean_zn_cnt %ld, calculated %ld", atomic_read(&fs->clean_zn_cnt), clean_cnt);
            return -EINVAL;
        }
        if (dirty_cnt != atomic_read(&fs->dirty_zn_cnt)) {
            ubifs_error(fs, "incorrect dirty_zn_cnt %ld, calculated %ld", atomic_read(&fs->dirty_zn_cnt), dirty_cnt);
            return -EINVAL;
        }
    }
    return 0;
}

// The branch a znode hangs from: its parent's slot, or the root's.
static ubifs_zbranch* znode_branch(ubifs_fs* fs, ubifs_znode* znode)
{
    return znode->parent ? &znode->parent->zbranch[znode->iip] : &fs->zroot;
}

// Descends through branch 0 to the bottom, reading what is not in memory.
static ubifs_znode* descend_leftmost(ubifs_fs* fs, ubifs_znode* znode)
{
    while (znode->level > 0) {
        ubifs_znode* child = tnc_get_child(fs, znode, 0);
        // A null child is turned into -EINVAL, so callers have to test for error pointers only and
        // can otherwise rely on a znode of level 0.
        if (IS_ERR_OR_NULL(child))
            return child ? child : static_cast<ubifs_znode*>(ERR_PTR(-EINVAL));
        znode = child;
    }
    return znode;
}

// Adds the flash position and a dump of the znode to the message the caller has printed. Its
// result carries no information; the walk returns the callback's own error.
static int walk_callback_failed(ubifs_fs* fs, ubifs_znode* znode)
{
    ubifs_zbranch* zbr = znode_branch(fs, znode);
    ubifs_notice(fs, "dump of znode at LEB %d:%d", zbr->lnum, zbr->offs);
    dbg_print_znode(fs, znode);
    return 0;
}

// Visits the complete index in postorder, reading from flash what is not in memory. znode_cb is
// called for each znode and leaf_cb for each branch of the bottom ones; either may be null. The
// first non-zero callback result ends the walk and is returned. Callbacks run with tnc_mutex held
// and must not take it, and neither may the caller hold it.
int dbg_index_walk(ubifs_fs* fs, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv)
{
    int err = 0;
    mutex_lock(&fs->tnc_mutex);
    if (!fs->zroot.znode) {
        ubifs_znode* root = ubifs_tnc_read_index_node(fs, &fs->zroot, nullptr, 0);
        if (IS_ERR(root)) {
            err = int(PTR_ERR(root));
            // After a failed read the root pointer is reset to null, so that later users read the
            // root again.
            fs->zroot.znode = nullptr;
            goto out;
        }
    }
    {
        // In postorder the first znode is the leftmost one at the bottom, not the root.
        ubifs_znode* znode = descend_leftmost(fs, fs->zroot.znode);
        for (;;) {
            if (IS_ERR(znode)) {
                err = int(PTR_ERR(znode));
                goto out;
            }
            cond_resched();
            if (znode_cb) {
                err = znode_cb(fs, znode, priv);
                if (err) {
                    ubifs_error(fs, "znode checking function returned error %d", err);
                    dbg_print_znode(fs, znode);
                    walk_callback_failed(fs, znode);
                    goto out;
                }
            }
            if (leaf_cb && znode->level == 0) {
                for (int i = 0; i < znode->child_cnt; i++) {
                    ubifs_zbranch* zbr = &znode->zbranch[i];
                    err = leaf_cb(fs, zbr, priv);
                    if (err) {
                        ubifs_error(fs, "leaf checking function returned error %d, for leaf at LEB %d:%d", err,
                                    zbr->lnum, zbr->offs);
                        walk_callback_failed(fs, znode);
                        goto out;
                    }
                }
            }
            // The root is visited last, so reaching it ends the walk once its callbacks have run.
            if (!znode->parent)
                break;
            // The slot number in the znode replaces a stack. Under a parent with 3 children, slot
            // 1 is followed by the leftmost bottom znode below slot 2, and slot 2 by the parent
            // itself.
            int next = znode->iip + 1;
            ubifs_znode* parent = znode->parent;
            if (next < parent->child_cnt) {
                ubifs_znode* child = tnc_get_child(fs, parent, next);
                // An error is stored in znode and not handled here. The test at the top of the
                // loop picks it up and leaves through the common exit.
                znode = IS_ERR_OR_NULL(child) ? (child ? child : static_cast<ubifs_znode*>(ERR_PTR(-EINVAL)))
                                              : descend_leftmost(fs, child);
            } else {
                znode = parent;
            }
        }
    }
out:
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// Each index node takes its size rounded up to 8 bytes on flash, so the rounding is done per node
// and not once for the sum.
static int dbg_index_size_add(ubifs_fs* fs, ubifs_znode* znode, void* priv)
{
    *static_cast<s64*>(priv) += ubifs_align8(ubifs_idx_node_size(fs, znode->child_cnt));
    return 0;
}

// Adds up the sizes of all index nodes and compares the sum with the size the caller expects. The
// walk takes tnc_mutex, so it must be free, and it leaves the whole index loaded in memory.
int dbg_verify_index_size(ubifs_fs* fs, s64 size)
{
    if (!dbg_is_chk_index(fs))
        return 0;
    s64 calc = 0;
    int err = dbg_index_walk(fs, nullptr, dbg_index_size_add, &calc);
    if (err) {
        ubifs_error(fs, "error %d while walking the index", err);
        return err;
    }
    if (calc != size) {
        ubifs_error(fs, "index size check failed: calculated size is %lld, should be %lld", (long long)calc,
                    (long long)size);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// ---- The whole file-system check ----

struct fsck_inode_info {
    // One record per inode met during the check. The first group of fields holds what the inode
    // claims about itself, while references and the calc_ fields are counted from the leaves.
    // fsck_verify_inodes compares the two once the walk is complete.
    rb_node rb;
    unsigned long inum;
    u16 mode;
    u32 nlink;
    u32 xattr_cnt;
    s64 size;
    u32 xattr_sz;
    u32 xattr_nms;
    // Number of directory and attribute entries that point to this inode. For anything but a
    // directory it has to equal nlink.
    int references;
    // The link count a directory should have: 2 plus one for each subdirectory entry. It stays 0
    // for other types and is not compared for them.
    int calc_cnt;
    // The size a directory should have, its inode node plus all of its entries. Like calc_cnt, it
    // is compared for directories only.
    s64 calc_sz;
    // Attribute totals, gathered on the inode that owns the attributes and not on the attribute's
    // own inode: their number here, then the space their nodes take, then the length of their
    // names.
    s64 calc_xcnt;
    s64 calc_xsz;
    s64 calc_xnms;
};

struct fsck_data {
    // Records ordered by inode number, each number at most once. The tree is used only while
    // dbg_verify_fs runs.
    rb_root inodes;
};

// Looks only at the records gathered so far. A null result says that the inode has not been met
// yet, not that it is absent from the index.
static fsck_inode_info* fsck_inode_search(fsck_data* fsckd, unsigned long inum)
{
    rb_node* p = fsckd->inodes.node;
    while (p) {
        fsck_inode_info* fi = rb_entry(p, &fsck_inode_info::rb);
        if (inum < fi->inum)
            p = p->rb_left;
        else if (inum > fi->inum)
            p = p->rb_right;
        else
            return fi;
    }
    return nullptr;
}

// Returns the record for an inode node, creating it if needed. The inode may be known already,
// because an entry or data node met earlier fetched it; its counts so far must then be kept, so
// the old record is returned unchanged.
static fsck_inode_info* fsck_inode_add(ubifs_fs* fs, fsck_data* fsckd, const ubifs_ino_node* ino)
{
    ubifs_key key;
    key_read(ino->key, &key);
    unsigned long inum = key_inum(&key);
    rb_node** p = &fsckd->inodes.node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        fsck_inode_info* fi = rb_entry(parent, &fsck_inode_info::rb);
        if (inum < fi->inum)
            p = &parent->rb_left;
        else if (inum > fi->inum)
            p = &parent->rb_right;
        else
            return fi;
    }
    if (inum > fs->top_inum) {
        ubifs_error(fs, "too high inode number, max. is %lu", (unsigned long)fs->top_inum);
        return static_cast<fsck_inode_info*>(ERR_PTR(-EINVAL));
    }
    // Zeroed memory is needed here, since the counted fields start at 0 for everything except
    // directories.
    auto* fi = static_cast<fsck_inode_info*>(kzalloc(sizeof(fsck_inode_info), GFP_NOFS));
    if (!fi)
        return static_cast<fsck_inode_info*>(ERR_PTR(-ENOMEM));
    // If the inode is in the VFS cache, its values are taken from there, because they can be newer
    // than the node on flash. The lookup takes a reference, which iput drops once the values are
    // copied.
    inode* cached = fs->vfs_sb ? ilookup(fs->vfs_sb, u32(inum)) : nullptr;
    fi->inum = inum;
    if (cached) {
        const ubifs_inode* ui = ubifs_inode_of(cached);
        fi->nlink = cached->i_nlink;
        fi->size = ui->ui_size;
        fi->xattr_cnt = ui->xattr_cnt;
        fi->xattr_sz = ui->xattr_size;
        fi->xattr_nms = ui->xattr_names;
        fi->mode = cached->i_mode;
        iput(cached);
    } else {
        fi->nlink = le32_to_cpu(ino->nlink);
        fi->size = s64(le64_to_cpu(ino->size));
        fi->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
        fi->xattr_sz = le32_to_cpu(ino->xattr_size);
        fi->xattr_nms = le32_to_cpu(ino->xattr_names);
        fi->mode = u16(le32_to_cpu(ino->mode));
    }
    // The starting values are the same as in dbg_verify_dir: 2 links and the size of the inode
    // node, to which each entry found is added.
    if (S_ISDIR(fi->mode)) {
        fi->calc_cnt = 2;
        fi->calc_sz = UBIFS_INO_NODE_SZ;
    }
    // The descent at the top left p and parent at the empty spot for this number. The tree has not
    // changed since, so the record can be linked without a second search.
    rb_link_node(&fi->rb, parent, p);
    rb_insert_color(&fi->rb, &fsckd->inodes);
    return fi;
}

// Returns the record of any inode, reading its node through the index if the walk has not reached
// it yet. It runs inside the walk's callback, with tnc_mutex already held, so it takes no lock
// itself. Failures come back as error pointers, never as null.
static fsck_inode_info* fsck_inode_fetch(ubifs_fs* fs, fsck_data* fsckd, unsigned long inum)
{
    fsck_inode_info* fi = fsck_inode_search(fsckd, inum);
    if (fi)
        return fi;
    ubifs_key key;
    ino_key_init(&key, u32(inum));
    ubifs_znode* znode;
    int n;
    int err = ubifs_tnc_seek(fs, &key, &znode, &n);
    // The lookup distinguishes three results: 0 for a key that is absent, a positive value when it
    // is found, and a negative error. An absent inode means that a leaf refers to something that
    // does not exist.
    if (!err) {
        ubifs_error(fs, "inode %lu not found in index", inum);
        return static_cast<fsck_inode_info*>(ERR_PTR(-ENOENT));
    }
    if (err < 0) {
        ubifs_error(fs, "error %d while looking up inode %lu", err, inum);
        return static_cast<fsck_inode_info*>(ERR_PTR(err));
    }
    ubifs_zbranch* zbr = &znode->zbranch[n];
    // fsck_inode_add reads the fixed fields of the node, so a branch too short to hold them is
    // refused before the buffer is allocated with that length.
    if (zbr->len < UBIFS_INO_NODE_SZ) {
        ubifs_error(fs, "bad node %lu node length %d", inum, zbr->len);
        return static_cast<fsck_inode_info*>(ERR_PTR(-EINVAL));
    }
    auto* ino = static_cast<ubifs_ino_node*>(kmalloc(size_t(zbr->len), GFP_NOFS));
    if (!ino)
        return static_cast<fsck_inode_info*>(ERR_PTR(-ENOMEM));
    err = ubifs_tnc_read_branch_node(fs, zbr, ino);
    if (err) {
        ubifs_error(fs, "cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(ino);
        return static_cast<fsck_inode_info*>(ERR_PTR(err));
    }
    fi = fsck_inode_add(fs, fsckd, ino);
    // The record holds copies of the values, so the node is no longer needed.
    kfree(ino);
    if (IS_ERR(fi))
        ubifs_error(fs, "error %ld while adding inode %lu node", PTR_ERR(fi), inum);
    return fi;
}

// The leaf callback of the full check. It verifies what can be judged from a single leaf and adds
// what the leaf contributes to the records of the inodes involved. Comparing the totals has to
// wait until the walk is over.
static int fsck_leaf_visit(ubifs_fs* fs, ubifs_zbranch* zbr, void* priv)
{
    auto* fsckd = static_cast<fsck_data*>(priv);
    ubifs_key* key = &zbr->key;
    int type = key_type(key);
    // Every field read below lies inside the branch's length: a shorter leaf than its type
    // needs is refused before it is read.
    int need = type == UBIFS_INO_KEY ? UBIFS_INO_NODE_SZ : type == UBIFS_DATA_KEY ? UBIFS_DATA_NODE_SZ
               : (type == UBIFS_DENT_KEY || type == UBIFS_XENT_KEY) ? UBIFS_DENT_NODE_SZ + 1
                                                                    : UBIFS_CH_SZ;
    // An entry needs at least one byte beyond its fixed part, a type with no place in the index
    // only the common header.
    if (zbr->len < UBIFS_CH_SZ || zbr->len < need) {
        ubifs_error(fs, "bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    void* node = kmalloc(size_t(zbr->len), GFP_NOFS);
    if (!node)
        return -ENOMEM;
    int err = ubifs_tnc_read_branch_node(fs, zbr, node);
    if (err) {
        ubifs_error(fs, "cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(node);
        return err;
    }
    // An inode node only needs a record. Whether its values are right depends on leaves that may
    // still be ahead.
    if (type == UBIFS_INO_KEY) {
        fsck_inode_info* fi = fsck_inode_add(fs, fsckd, static_cast<ubifs_ino_node*>(node));
        if (IS_ERR(fi)) {
            err = int(PTR_ERR(fi));
            ubifs_error(fs, "error %d while adding inode node", err);
            goto out_dump;
        }
        goto out;
    }
    // No other key type belongs in the index. The message names the position, and the node is not
    // dumped.
    if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
        ubifs_error(fs, "unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
        err = -EINVAL;
        goto out;
    }
    // The file system hands out sequence numbers in rising order, so a node on flash cannot carry
    // one above the last number given out.
    if (le64_to_cpu(static_cast<ubifs_ch*>(node)->sqnum) > fs->last_sqnum) {
        ubifs_error(fs, "too high sequence number, max. is %llu", (unsigned long long)fs->last_sqnum);
        err = -EINVAL;
        goto out_dump;
    }
    if (type == UBIFS_DATA_KEY) {
        ubifs_assert(fs, zbr->len >= UBIFS_DATA_NODE_SZ);
        auto* dn = static_cast<ubifs_data_node*>(node);
        unsigned long inum = key_inum(key);
        // Fetching the inode also proves that it exists in the index: a data node without its
        // inode ends here with an error.
        fsck_inode_info* fi = fsck_inode_fetch(fs, fsckd, inum);
        if (IS_ERR(fi)) {
            err = int(PTR_ERR(fi));
            ubifs_error(fs, "error %d while processing data node and trying to find inode node %lu", err, inum);
            goto out_dump;
        }
        // The end of the data in this block, as a byte position in the file. With blocks of 4096
        // bytes, block 3 holding 100 bytes ends at 3 * 4096 + 100 = 12388, and the inode must be
        // at least that long. The 64-bit cast keeps large block numbers from overflowing.
        s64 blk_offs = s64(key_block(key)) * UBIFS_BLOCK_SIZE + le32_to_cpu(dn->size);
        // A block whose cut a read-only mount left to the remount read-write is not past
        // the size that recovery settled on.
        if (blk_offs > fi->size && !ubifs_size_cut_pending(fs, inum, blk_offs)) {
            ubifs_error(fs, "data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs,
                        (long long)fi->size);
            err = -EINVAL;
            goto out_dump;
        }
    } else {
        ubifs_assert(fs, zbr->len >= UBIFS_DENT_NODE_SZ);
        auto* dent = static_cast<ubifs_dent_node*>(node);
        // Has to pass before the name length and type are used for the totals below.
        err = ubifs_entry_node_ok(fs, dent);
        if (err)
            goto out_dump;
        unsigned long inum = (unsigned long)le64_to_cpu(dent->inum);
        fsck_inode_info* fi = fsck_inode_fetch(fs, fsckd, inum);
        if (IS_ERR(fi)) {
            err = int(PTR_ERR(fi));
            ubifs_error(fs, "error %d while processing entry node and trying to find inode node %lu", err, inum);
            goto out_dump;
        }
        fi->references++;
        // The key of an entry holds the inode it belongs to, that is the directory or the owner of
        // an attribute. The inode it points to is in the node itself.
        unsigned long pinum = key_inum(key);
        // Adding this record leaves fi valid, because records are allocated one by one and only
        // linked into the tree.
        fsck_inode_info* fp = fsck_inode_fetch(fs, fsckd, pinum);
        if (IS_ERR(fp)) {
            err = int(PTR_ERR(fp));
            ubifs_error(fs, "error %d while processing entry node and trying to find parent inode node %lu", err,
                        pinum);
            goto out_dump;
        }
        int nlen = le16_to_cpu(dent->nlen);
        // An attribute is charged to its owner with both of its nodes, the entry and the inode
        // that holds the value. The value's length is that inode's size, which is why its record
        // had to be fetched first.
        if (type == UBIFS_XENT_KEY) {
            fp->calc_xcnt++;
            fp->calc_xsz += ubifs_align8(UBIFS_DENT_NODE_SZ + nlen + 1);
            // The attribute's inode node as it lies on flash: the fixed part and the value,
            // with no terminating zero (the attribute accounting counts it the same way).
            fp->calc_xsz += ubifs_align8(int(UBIFS_INO_NODE_SZ + fi->size));
            fp->calc_xnms += nlen;
        } else {
            fp->calc_sz += ubifs_align8(UBIFS_DENT_NODE_SZ + nlen + 1);
            // Only subdirectories raise the link count of their parent.
            if (dent->type == UBIFS_ITYPE_DIR)
                fp->calc_cnt++;
        }
    }
    goto out;

// Errors that concern the contents of the node come through here and get a dump, then continue
// into the common exit that frees it.
out_dump:
    ubifs_notice(fs, "dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
    dbg_print_node(fs, node, zbr->len);
out:
    kfree(node);
    return err;
}

static void fsck_inodes_free(fsck_data* fsckd)
{
    while (rb_node* rb = rb_first(&fsckd->inodes)) {
        // The node is taken out of the tree before its memory is freed, since it is part of the
        // record and the tree still links to it. Taking the first one each time avoids stepping on
        // from a freed node.
        rb_erase(rb, &fsckd->inodes);
        kfree(rb_entry(rb, &fsck_inode_info::rb));
    }
}

// Prints the inode node of a failed record.
static int fsck_dump_inode(ubifs_fs* fs, const fsck_inode_info* fi)
{
    // The result is never 0: -EINVAL after a successful dump, otherwise the error that prevented
    // it. The caller can return it directly as the result of the failed check.
    ubifs_key key;
    ino_key_init(&key, u32(fi->inum));
    ubifs_znode* znode;
    int n;
    // The walk has released tnc_mutex by now, so the lookup has to take it again.
    mutex_lock(&fs->tnc_mutex);
    int err = ubifs_tnc_seek(fs, &key, &znode, &n);
    // The branch is copied while the mutex is held, because the znode may change or be freed once
    // it is released. The read further down works from the copy.
    ubifs_zbranch zbr{};
    if (err > 0)
        zbr = znode->zbranch[n];
    mutex_unlock(&fs->tnc_mutex);
    if (!err) {
        ubifs_error(fs, "inode %lu not found in index", fi->inum);
        return -ENOENT;
    }
    if (err < 0) {
        ubifs_error(fs, "error %d while looking up inode %lu", err, fi->inum);
        return err;
    }
    void* ino = kmalloc(size_t(zbr.len), GFP_NOFS);
    if (!ino)
        return -ENOMEM;
    err = ubifs_tnc_read_branch_node(fs, &zbr, ino);
    if (err) {
        ubifs_error(fs, "cannot read inode node at LEB %d:%d, error %d", zbr.lnum, zbr.offs, err);
        kfree(ino);
        return err;
    }
    ubifs_notice(fs, "dump of the inode %lu sitting in LEB %d:%d", fi->inum, zbr.lnum, zbr.offs);
    dbg_print_node(fs, ino, zbr.len);
    kfree(ino);
    return -EINVAL;
}

// Compares what each inode claims with what was counted for it. It must run after a complete walk,
// as the counts are partial before that, and it stops at the first inode that does not match.
static int fsck_verify_inodes(ubifs_fs* fs, fsck_data* fsckd)
{
    for (rb_node* rb = rb_first(&fsckd->inodes); rb; rb = rb_next(rb)) {
        const fsck_inode_info* fi = rb_entry(rb, &fsck_inode_info::rb);
        // Assumed bad until the last else of the chain is reached. Each branch that prints a
        // message thus needs no assignment of its own.
        bool bad = true;
        if (S_ISDIR(fi->mode)) {
            // No entry points to the root directory, and exactly one points to any other
            // directory. Its nlink is therefore compared with calc_cnt and not with the number of
            // references.
            if (fi->inum == UBIFS_ROOT_INO && fi->references != 0)
                ubifs_error(fs, "root inode %lu has non-zero (%d) direntries which refer it", fi->inum,
                            fi->references);
            else if (fi->inum != UBIFS_ROOT_INO && fi->references != 1)
                ubifs_error(fs, "directory inode %lu has %d direntries which refer it, but should be 1", fi->inum,
                            fi->references);
            else if (fi->size != fi->calc_sz)
                ubifs_error(fs, "directory inode %lu size is %lld, but calculated size is %lld", fi->inum,
                            (long long)fi->size, (long long)fi->calc_sz);
            else if (s64(fi->nlink) != fi->calc_cnt)
                ubifs_error(fs, "directory inode %lu nlink is %d, but calculated nlink is %d", fi->inum,
                            int(fi->nlink), fi->calc_cnt);
            else
                bad = false;
        } else if (s64(fi->nlink) != fi->references) {
            ubifs_error(fs, "inode %lu nlink is %d, but calculated nlink is %d", fi->inum, int(fi->nlink),
                        fi->references);
        } else {
            bad = false;
        }
        if (!bad) {
            // The attribute totals are checked for every type of inode, but only if the tests
            // above passed, so that one inode yields one message. The flag starts as bad again for
            // this second chain.
            bad = true;
            if (fi->xattr_sz != fi->calc_xsz)
                ubifs_error(fs, "inode %lu has xattr size %u, but calculated size is %lld", fi->inum, fi->xattr_sz,
                            (long long)fi->calc_xsz);
            else if (fi->xattr_cnt != fi->calc_xcnt)
                ubifs_error(fs, "inode %lu has %u xattrs, but calculated count is %lld", fi->inum, fi->xattr_cnt,
                            (long long)fi->calc_xcnt);
            else if (fi->xattr_nms != fi->calc_xnms)
                ubifs_error(fs, "inode %lu has xattr names' size %u, but calculated names' size is %lld", fi->inum,
                            fi->xattr_nms, (long long)fi->calc_xnms);
            else
                bad = false;
        }
        if (bad)
            return fsck_dump_inode(fs, fi);
    }
    return 0;
}

// The full check in two steps: a walk over all leaves that gathers the records, then the
// comparison of the totals. tnc_mutex must not be held, as both steps take it. The cost is one
// record per inode and a read of every leaf.
int dbg_verify_fs(ubifs_fs* fs)
{
    if (!dbg_is_chk_fs(fs))
        return 0;
    fsck_data fsckd{};
    int err = dbg_index_walk(fs, fsck_leaf_visit, nullptr, &fsckd);
    // A walk that ended early leaves incomplete counts, and comparing them would report errors
    // that are not there.
    if (!err)
        err = fsck_verify_inodes(fs, &fsckd);
    if (err) {
        ubifs_error(fs, "file-system check failed with error %d", err);
        dump_stack();
    }
    // Also runs after a failure, since the walk may have created records before it stopped.
    fsck_inodes_free(&fsckd);
    return err;
}

// ---- Debugfs ----

static dentry* dfs_rootdir;
// Handles of the files that control ubifs_debug_globals. They are kept because global_knob_bit
// recognises a file by comparing its dentry with them.
static dentry* dfs_chk_general;
static dentry* dfs_chk_index;
static dentry* dfs_chk_orphans;
static dentry* dfs_chk_lprops;
static dentry* dfs_chk_fs;
static dentry* dfs_tst_rcvry;

// The check bits of the knob files, in the order of their handles.
static constexpr u8 knob_bits[] = {UBIFS_CHK_GENERAL, UBIFS_CHK_INDEX, UBIFS_CHK_ORPHANS,
                                   UBIFS_CHK_LPROPS,  UBIFS_CHK_FS,    UBIFS_TST_RCVRY};

// The check bit the knob file `dent` stands for among `handles`; 0 for any other file.
static u8 knob_bit(dentry* const (&handles)[ARRAY_SIZE(knob_bits)], const dentry* dent)
{
    // The array size is part of the parameter's type, so a list of handles that is longer or
    // shorter than knob_bits does not compile. A wrong order, on the other hand, would go
    // unnoticed and switch the wrong check.
    for (size_t i = 0; i < ARRAY_SIZE(knob_bits); i++)
        if (dent == handles[i])
            return knob_bits[i];
    return 0;
}

static u8 fs_knob_bit(const ubifs_debug_state* d, const dentry* dent)
{
    // Must list the handles in the order of knob_bits, because the position alone connects a file
    // with its bit.
    dentry* const handles[] = {d->dfs_chk_general, d->dfs_chk_index, d->dfs_chk_orphans,
                               d->dfs_chk_lprops,  d->dfs_chk_fs,    d->dfs_tst_rcvry};
    return knob_bit(handles, dent);
}

static u8 global_knob_bit(const dentry* dent)
{
    // The same order as in fs_knob_bit, applied to the files that are not tied to a mount.
    dentry* const handles[] = {dfs_chk_general, dfs_chk_index, dfs_chk_orphans,
                               dfs_chk_lprops,  dfs_chk_fs,    dfs_tst_rcvry};
    return knob_bit(handles, dent);
}

// The knob files, named in the order of knob_bits; the results are stored unchecked.
static void create_knobs(dentry** const (&slots)[ARRAY_SIZE(knob_bits)], dentry* dir, void* data,
                         const file_operations* fops)
{
    // A third list that shares the order of knob_bits. The slots passed in by the callers are the
    // fourth, so a new check has to be added at the same position in all of them.
    static const char* const names[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops", "chk_fs",
                                        "tst_recovery"};
    for (size_t i = 0; i < ARRAY_SIZE(knob_bits); i++)
        *slots[i] = debugfs_create_file(names[i], 0600, dir, data, fops);
}

static ssize_t provide_bool(bool val, char __user* u, size_t count, s64* ppos)
{
    // The user gets "1" or "0" and a newline; the terminating zero is not copied.
    // simple_read_from_buffer advances the position, so a second read returns 0 bytes and a reader
    // such as cat ends.
    char buf[3] = {val ? '1' : '0', '\n', 0};
    return simple_read_from_buffer(u, count, ppos, buf, 2);
}

// The first byte decides: '1' sets, '0' clears; 1, 0 or -EINVAL / -EFAULT.
static int dbgfs_parse_bool(const char __user* u, size_t count)
{
    // Only the first 7 bytes are copied, however long the write is. The zeroed buffer makes an
    // empty write fail with -EINVAL. "1\n" and "10" both set the value, "yes" is refused.
    char buf[8] = {};
    size_t n = min(count, sizeof(buf) - 1);
    if (user_copy_in(buf, u, n))
        return -EFAULT;
    if (buf[0] == '1')
        return 1;
    if (buf[0] == '0')
        return 0;
    return -EINVAL;
}

static int dbgfs_open(inode* ino, filp* file)
{
    // This is the file system pointer that dbgfs_fs_create passed as data. The read and write
    // handlers take it from here.
    file->private_data = ino->i_private;
    return nonseekable_open(ino, file);
}

// One handler serves all readable files of a mount and tells them apart by their dentry. The dump
// files have no check bit, so they would end in -EINVAL.
static ssize_t dbgfs_read(filp* file, char __user* u, size_t count, s64* ppos)
{
    auto* fs = static_cast<ubifs_fs*>(file->private_data);
    ubifs_debug_state* d = fs->dbg;
    const dentry* dent = file->f_path.dentry;
    // Compared separately because this file shows a field of the file system and not a bit of
    // chk_flags.
    if (dent == d->dfs_ro_error)
        return provide_bool(fs->ro_error, u, count, ppos);
    u8 bit = fs_knob_bit(d, dent);
    if (!bit)
        return -EINVAL;
    // Shows the mount's own setting only. A check enabled through the global files still runs when
    // this reads 0.
    return provide_bool(d->chk_flags & bit, u, count, ppos);
}

// One handler for all writable files of a mount. Writing anything to a dump file triggers the
// dump; the others expect a 0 or 1. The full count is returned on success, since a smaller one
// would make the writer send the rest again.
static ssize_t dbgfs_write(filp* file, const char __user* u, size_t count, s64* ppos)
{
    (void)ppos;
    auto* fs = static_cast<ubifs_fs*>(file->private_data);
    ubifs_debug_state* d = fs->dbg;
    const dentry* dent = file->f_path.dentry;
    // The dump files: what is written is not looked at.
    if (dent == d->dfs_dump_lprops) {
        dbg_print_all_leb_props(fs);
        return ssize_t(count);
    }
    if (dent == d->dfs_dump_budg) {
        // Passing the live totals makes dbg_print_budget include the bud and journal head lists.
        // It takes space_lock itself, so none is taken here.
        dbg_print_budget(fs, &fs->bi);
        return ssize_t(count);
    }
    if (dent == d->dfs_dump_tnc) {
        // dbg_print_tnc takes no lock, so the tree is held still from here.
        mutex_lock(&fs->tnc_mutex);
        dbg_print_tnc(fs);
        mutex_unlock(&fs->tnc_mutex);
        return ssize_t(count);
    }
    int val = dbgfs_parse_bool(u, count);
    if (val < 0)
        return val;
    if (dent == d->dfs_ro_error) {
        // Works in both directions: writing 1 puts the file system into the error state, writing 0
        // takes the flag back.
        fs->ro_error = val;
        return ssize_t(count);
    }
    u8 bit = fs_knob_bit(d, dent);
    if (!bit)
        return -EINVAL;
    // The other checks keep their state. Clearing bit 0x04, for example, ANDs with 0xFB; the cast
    // is needed because ~ widens the bit to an int.
    if (val)
        d->chk_flags |= bit;
    else
        d->chk_flags &= u8(~bit);
    return ssize_t(count);
}

static const file_operations dfs_fops = {
    .llseek = no_llseek,
    .read = dbgfs_read,
    .write = dbgfs_write,
    .open = dbgfs_open,
};

// Creates the mount's directory and files. fs->dbg must be allocated and the volume information
// filled in, as the directory is named after them: device 0, volume 3 becomes "ubi0_3". The result
// is 0 in every case, so debugfs problems do not show up as an error.
int dbgfs_fs_create(ubifs_fs* fs)
{
    ubifs_debug_state* d = fs->dbg;
    int n = snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d_%d", fs->vol_info.ubi_num, fs->vol_info.vol_id);
    if (n >= int(sizeof(d->dfs_dir_name)))
        return 0;  // a name that does not fit gets no directory
    // The global directory has to exist by now, as it is the parent of this one.
    d->dfs_dir = debugfs_create_dir(d->dfs_dir_name, dfs_rootdir);
    // Mode 0200 makes the dump files write-only, in contrast to the switches, which are 0600 and
    // can be read back.
    d->dfs_dump_lprops = debugfs_create_file("dump_lprops", 0200, d->dfs_dir, fs, &dfs_fops);
    d->dfs_dump_budg = debugfs_create_file("dump_budg", 0200, d->dfs_dir, fs, &dfs_fops);
    d->dfs_dump_tnc = debugfs_create_file("dump_tnc", 0200, d->dfs_dir, fs, &dfs_fops);
    // Addresses of the handle fields, in the order of knob_bits, so that create_knobs can store
    // each new file where fs_knob_bit looks for it.
    dentry** knobs[] = {&d->dfs_chk_general, &d->dfs_chk_index, &d->dfs_chk_orphans,
                        &d->dfs_chk_lprops,  &d->dfs_chk_fs,    &d->dfs_tst_rcvry};
    create_knobs(knobs, d->dfs_dir, fs, &dfs_fops);
    d->dfs_ro_error = debugfs_create_file("ro_error", 0600, d->dfs_dir, fs, &dfs_fops);
    return 0;
}

// Has to run before dbg_state_free, because the directory handle is kept in the debugging record.
// Removing the directory takes all the files in it along.
void dbgfs_fs_remove(ubifs_fs* fs)
{
    if (fs->dbg)
        debugfs_remove_recursive(fs->dbg->dfs_dir);
}

// The global files carry no data pointer, so the dentry alone tells which bit is meant.
static ssize_t dbgfs_global_read(filp* file, char __user* u, size_t count, s64* ppos)
{
    u8 bit = global_knob_bit(file->f_path.dentry);
    if (!bit)
        return -EINVAL;
    return provide_bool(ubifs_debug_globals & bit, u, count, ppos);
}

// Changes take effect for all mounts at the next check, since dbg_check_on reads the byte each
// time it is asked.
static ssize_t dbgfs_global_write(filp* file, const char __user* u, size_t count, s64* ppos)
{
    (void)ppos;
    u8 bit = global_knob_bit(file->f_path.dentry);
    if (!bit)
        return -EINVAL;
    int val = dbgfs_parse_bool(u, count);
    if (val < 0)
        return val;
    if (val)
        ubifs_debug_globals |= bit;
    else
        ubifs_debug_globals &= u8(~bit);
    return ssize_t(count);
}

// There is no open handler here because these files have no file system pointer to pass on.
static const file_operations dfs_global_fops = {
    .llseek = no_llseek,
    .read = dbgfs_global_read,
    .write = dbgfs_global_write,
};

// Creates the top directory and the global switches. It has to run before the first
// dbgfs_fs_create, which places the directories of the mounts below dfs_rootdir.
int dbgfs_global_create()
{
    dfs_rootdir = debugfs_create_dir("ubifs", nullptr);
    dentry** knobs[] = {&dfs_chk_general, &dfs_chk_index, &dfs_chk_orphans,
                        &dfs_chk_lprops,  &dfs_chk_fs,    &dfs_tst_rcvry};
    create_knobs(knobs, dfs_rootdir, nullptr, &dfs_global_fops);
    return 0;
}

// Removes everything below the top directory, including directories of mounts that still exist, so
// the mounts have to be gone first. The handle is cleared so that it does not keep pointing to the
// removed directory.
void dbgfs_global_remove()
{
    debugfs_remove_recursive(dfs_rootdir);
    dfs_rootdir = nullptr;
}

}  // namespace varnu
