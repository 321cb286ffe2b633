// The LEB scanner: walks a LEB from an offset, classifies what it finds (nodes, padding,
// empty space, corruption) and lists the nodes.
#include "ubifs.h"

#include <varnu/hexdump.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

// Checks flash content node by node and turns a LEB's bytes into a list of entries that point into
// the caller's buffer. ubifs_scan_leb_nodes drives the work: ubifs_scan_begin reads the LEB,
// ubifs_classify_node judges the bytes at the current offset, ubifs_scan_add_node records a good
// node and ubifs_scan_finish notes where the nodes end. A positive verdict is a count of padding
// bytes to step over; the others are the SCAN_ codes. The result does not own the buffer, which
// has to stay in place while the entries are used.
int ubifs_classify_node(const ubifs_fs* fs, const void* bytes, int len, int lnum, int offs, bool quiet)
{
    const u8* p = static_cast<const u8*>(bytes);
    u32 magic = len >= 4 ? get_unaligned_le32(p) : 0;
    if (len >= 4 && magic == 0xFFFFFFFF)
        return SCAN_EMPTY;
    if (len < 4 || magic != UBIFS_NODE_MAGIC) {
        int n = 0;
        int limit = min(len, UBIFS_PAD_NODE_SZ);
        // Small gaps are filled with padding bytes instead of a padding node. A run of 8 is
        // returned as 8; a run of 12 gives 12 & 7 = 4 and counts as garbage, since nodes start on
        // 8-byte boundaries.
        while (n < limit && p[n] == UBIFS_PADDING_BYTE)
            n++;
        return n && !(n & 7) ? n : SCAN_GARBAGE;
    }
    if (len < UBIFS_CH_SZ)
        return SCAN_GARBAGE;
    // The check reads as many bytes as the header claims, and its dump of a bad node as many
    // as the LEB has left: a claim past the bytes held is refused first.
    if (le32_to_cpu(static_cast<const ubifs_ch*>(bytes)->len) > u32(len)) {
        if (!quiet)
            ubifs_error(fs, "bad node length %u at LEB %d:%d, %d bytes held",
                        le32_to_cpu(static_cast<const ubifs_ch*>(bytes)->len), lnum, offs, len);
        return SCAN_CORRUPT_NODE;
    }
    if (ubifs_verify_node(fs, bytes, lnum, offs, quiet, true))
        return SCAN_CORRUPT_NODE;

    const auto* ch = static_cast<const ubifs_ch*>(bytes);
    if (ch->node_type != UBIFS_PAD_NODE)
        return SCAN_NODE;
    const auto* pad = static_cast<const ubifs_pad_node*>(bytes);
    int node_len = int(le32_to_cpu(ch->len));
    u32 pad_len = le32_to_cpu(pad->pad_len);
    // Summed in 64 bits so that a huge length cannot wrap. In a LEB of 131072 bytes, a 28-byte
    // node at 131000 with pad_len 44 ends exactly at the LEB end and passes; 45 is refused.
    if ((pad_len & 0x80000000U) || s64(offs) + node_len + pad_len > fs->leb_size) {
        if (!quiet) {
            ubifs_error(fs, "bad pad node at LEB %d:%d", lnum, offs);
            dbg_print_node(fs, bytes, len);
        }
        return SCAN_BAD_PADDING;
    }
    int skip = node_len + int(pad_len);
    if (skip & 7) {
        if (!quiet)
            ubifs_error(fs, "bad padding length %d - %d", offs, offs + skip);
        return SCAN_BAD_PADDING;
    }
    return skip;
}

// Buffer positions equal LEB offsets, so the buffer must hold a whole LEB even when offs is not 0.
// Failure comes back as an ERR_PTR with nothing left allocated.
ubifs_scan_result* ubifs_scan_begin(const ubifs_fs* fs, int lnum, int offs, u8* buffer)
{
    auto* res = static_cast<ubifs_scan_result*>(kzalloc(sizeof(ubifs_scan_result), GFP_NOFS));
    if (!res)
        return static_cast<ubifs_scan_result*>(ERR_PTR(-ENOMEM));
    res->lnum = lnum;
    list_init(&res->nodes);
    res->data = buffer;
    int err = ubifs_read_leb(fs, lnum, buffer + offs, offs, fs->leb_size - offs, false);
    if (err && err != -EBADMSG) {
        ubifs_error(fs, "cannot read %d bytes from LEB %d:%d, error %d", fs->leb_size - offs, lnum, offs, err);
        kfree(res);
        return static_cast<ubifs_scan_result*>(ERR_PTR(err));
    }
    // Uncorrectable bit flips are left to the nodes' CRCs.
    return res;
}

// The entry goes to the tail, so the list keeps the order in which nodes are added. The node must
// have passed ubifs_classify_node, as its length and type are taken without another check.
int ubifs_scan_add_node(const ubifs_fs* fs, ubifs_scan_result* result, void* node, int offs)
{
    (void)fs;
    const auto* ch = static_cast<const ubifs_ch*>(node);
    auto* e = static_cast<ubifs_scan_entry*>(kmalloc(sizeof(ubifs_scan_entry), GFP_NOFS));
    if (!e)
        return -ENOMEM;
    e->sqnum = le64_to_cpu(ch->sqnum);
    e->type = ch->node_type;
    e->offs = offs;
    e->len = int(le32_to_cpu(ch->len));
    e->node = node;
    switch (e->type) {
    case UBIFS_INO_NODE:
    case UBIFS_DATA_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
        // These types are at least 48 bytes long, checked before: the key is inside.
        key_read(static_cast<u8*>(node) + UBIFS_CH_SZ, &e->key);
        break;
    default:
        invalid_key_init(&e->key);
    }
    list_push_back(&e->list, &result->nodes);
    result->node_count++;
    return 0;
}

// endpt is the offset rounded up to a whole I/O unit: with 2048-byte units, 5000 gives 6144.
void ubifs_scan_finish(const ubifs_fs* fs, ubifs_scan_result* result, int lnum, int offs)
{
    (void)lnum;
    result->endpt = ubifs_align_to(offs, fs->min_io_size);
}

// Frees the entries and the result but leaves the scan buffer to its owner; null is accepted.
void ubifs_scan_free(ubifs_scan_result* result)
{
    if (!result)
        return;
    while (!list_empty(&result->nodes)) {
        auto* e = list_first_entry(&result->nodes, &ubifs_scan_entry::list);
        list_unlink(&e->list);
        kfree(e);
    }
    kfree(result);
}

void ubifs_report_corruption(const ubifs_fs* fs, int lnum, int offs, const void* bytes)
{
    int n = min(fs->leb_size - offs, 8192);
    ubifs_error(fs, "corruption at LEB %d:%d", lnum, offs);
    ubifs_error(fs, "first %d bytes from LEB %d:%d", n, lnum, offs);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, bytes, size_t(n), true);
}

// Returns the result or an ERR_PTR: -EUCLEAN for bad content, while a failed read or allocation
// keeps its own code.
ubifs_scan_result* ubifs_scan_leb_nodes(const ubifs_fs* fs, int lnum, int offs, u8* buffer, bool quiet)
{
    ubifs_scan_result* res = ubifs_scan_begin(fs, lnum, offs, buffer);
    if (IS_ERR(res))
        return res;
    u8* p = buffer + offs;
    int len = fs->leb_size - offs;
    int err;

    // p, offs and len move together. A tail under 8 bytes cannot hold a node and is left to the
    // erased-flash check.
    while (len >= 8) {
        _cond_resched();
        int ret = ubifs_classify_node(fs, p, len, lnum, offs, quiet);
        if (ret > 0) {
            p += ret;
            offs += ret;
            len -= ret;
            continue;
        }
        if (ret == SCAN_EMPTY)
            break;
        switch (ret) {
        case SCAN_GARBAGE:
            ubifs_error(fs, "garbage");
            goto corrupted;
        case SCAN_CORRUPT_NODE:
        case SCAN_BAD_PADDING:
            ubifs_error(fs, "bad node");
            goto corrupted;
        case SCAN_NODE:
            break;
        default:
            ubifs_error(fs, "unknown");
            err = -EINVAL;
            goto error;
        }
        err = ubifs_scan_add_node(fs, res, p, offs);
        if (err)
            goto error;
        // The next node starts at a multiple of 8: a node of 161 bytes moves the scan by 168.
        int node_len = ubifs_align8(int(le32_to_cpu(static_cast<ubifs_ch*>(static_cast<void*>(p))->len)));
        p += node_len;
        offs += node_len;
        len -= node_len;
    }

    // Writes come in whole I/O units, so nodes and padding must end on a unit boundary: with
    // 2048-byte units, an end at 4000 is refused.
    if (offs % fs->min_io_size) {
        if (!quiet)
            ubifs_error(fs, "empty space starts at non-aligned offset %d", offs);
        goto corrupted;
    }
    ubifs_scan_finish(fs, res, lnum, offs);
    {
        // What follows must be erased flash; len may be negative after a node's alignment
        // runs past a LEB end that is not a multiple of 8.
        int at = 0;
        // Words are compared while more than 4 bytes remain, then single bytes: for len 12,
        // offsets 0 and 4 go by word and 8 to 11 by byte.
        for (; len - at > 4; at += 4)
            if (get_unaligned_le32(p + at) != 0xFFFFFFFF)
                goto bad_empty;
        for (; at < len; at++)
            if (p[at] != 0xFF)
                goto bad_empty;
    }
    return res;

bad_empty:
    if (!quiet)
        ubifs_error(fs, "corrupt empty space at LEB %d:%d", lnum, offs);
// bad_empty falls through to here, so both failures share the dump, the cleanup and -EUCLEAN.
corrupted:
    if (!quiet) {
        ubifs_report_corruption(fs, lnum, offs, p);
        ubifs_error(fs, "LEB %d scanning failed", lnum);
    }
    ubifs_scan_free(res);
    return static_cast<ubifs_scan_result*>(ERR_PTR(-EUCLEAN));

error:
    ubifs_error(fs, "LEB %d scanning failed, error %d", lnum, err);
    ubifs_scan_free(res);
    return static_cast<ubifs_scan_result*>(ERR_PTR(err));
}

}  // namespace varnu
