// Recovery of the master area after a power cut between or during the writes of its two
// copies: the newest copy that the write order can explain is taken and written to both LEBs.
#include "ubifs.h"

#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

static bool all_erased(const u8* p, int len)
{
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

static bool valid_node_at(const ubifs_fs* fs, const u8* p, int lnum, int offs)
{
    return ubifs_classify_node(fs, p, fs->leb_size - offs, lnum, offs, true) == SCAN_NODE;
}

// Reads master LEB `lnum` into a new buffer (*buf, freed by the caller) and finds its newest
// master node (*mst, or none) and the one slot after it that holds a partial write (*cor, or
// none). 0 or an error; -EINVAL when the LEB holds more than the write order allows.
static int ubifs_find_master_copy(ubifs_fs* fs, int lnum, u8** buf, ubifs_mst_node** mst, u8** cor)
{
    int sz = fs->master_node_aligned;
    int len = fs->leb_size;
    *mst = nullptr;
    *cor = nullptr;
    u8* b = static_cast<u8*>(vmalloc(size_t(len)));
    *buf = b;
    if (!b)
        return -ENOMEM;
    int err = ubifs_read_leb(fs, lnum, b, 0, len, false);
    if (err && err != -EBADMSG)
        return err;

    int pos = 0;
    if (len >= UBIFS_MST_NODE_SZ && get_unaligned_le32(b) == UBIFS_NODE_MAGIC) {
        int s = 0;
        for (int at = 0; at + UBIFS_MST_NODE_SZ <= len && get_unaligned_le32(b + at) == UBIFS_NODE_MAGIC; at += sz)
            s = at;
        int found = s;
        if (!valid_node_at(fs, b + s, lnum, s)) {
            if (s == 0) {
                found = -1;
            } else {
                found = s - sz;
                if (!valid_node_at(fs, b + found, lnum, found))
                    return -EINVAL;
            }
        }
        if (found >= 0) {
            auto* ch = reinterpret_cast<const ubifs_ch*>(b + found);
            if (ch->node_type != UBIFS_MST_NODE)
                return -EINVAL;
            *mst = reinterpret_cast<ubifs_mst_node*>(b + found);
            pos = found + sz;
        }
    }
    if (pos < len) {
        int n = min(len - pos, sz);
        if (!all_erased(b + pos, n))
            *cor = b + pos;
        pos += sz;
    }
    if (pos < len && !all_erased(b + pos, len - pos))
        return -EINVAL;
    return 0;
}

static int ubifs_write_recovered_master(ubifs_fs* fs, ubifs_mst_node* mst)
{
    u32 flags = mst->flags;
    mst->flags |= cpu_to_le32(UBIFS_MST_RCVRY);
    ubifs_seal_node(fs, mst, UBIFS_MST_NODE_SZ, true);
    int err = ubifs_change_leb(fs, UBIFS_MST_LNUM, mst, fs->master_node_aligned);
    if (!err)
        err = ubifs_change_leb(fs, UBIFS_MST_LNUM + 1, mst, fs->master_node_aligned);
    mst->flags = flags;
    return err;
}

int ubifs_recover_master(ubifs_fs* fs)
{
    u8 *buf1 = nullptr, *buf2 = nullptr, *cor1 = nullptr, *cor2 = nullptr;
    ubifs_mst_node *m1 = nullptr, *m2 = nullptr;
    ubifs_mst_node* mst = nullptr;
    int sz = fs->master_node_aligned;
    int from = 0;

    int err = ubifs_find_master_copy(fs, UBIFS_MST_LNUM, &buf1, &m1, &cor1);
    if (!err)
        err = ubifs_find_master_copy(fs, UBIFS_MST_LNUM + 1, &buf2, &m2, &cor2);
    if (err)
        goto out_free;

    {
        int o1 = m1 ? int(reinterpret_cast<u8*>(m1) - buf1) : -1;
        int o2 = m2 ? int(reinterpret_cast<u8*>(m2) - buf2) : -1;
        if (m1 && (le32_to_cpu(m1->flags) & UBIFS_MST_RCVRY) && o1 == 0 && !cor1) {
            mst = m1;  // written by an earlier recovery
        } else if (m1 && m2) {
            if (o1 == o2 && !ubifs_master_nodes_differ(m1, m2))
                mst = m1;
            else if (o1 == o2 + sz && !cor1)
                mst = m1;  // LEB 1 written, LEB 2 not yet
            else if (o1 == 0 && fs->leb_size - o2 - sz < sz && !cor1)
                mst = m1;  // LEB 1 unmapped and rewritten, LEB 2 not yet
        } else if (m1) {
            if (o1 == 0 && !cor1)
                mst = m1;  // LEB 2 was being rewritten
        } else if (m2) {
            if (o2 + 2 * sz > fs->leb_size) {
                mst = m2;  // LEB 1 was unmapped because LEB 2 was full
                from = 1;
            }
        }
    }
    if (!mst) {
        err = -EINVAL;
        goto out_free;
    }

    ubifs_notice(fs, "recovered master node from LEB %d", from + UBIFS_MST_LNUM);
    memcpy(fs->master_copy, mst, UBIFS_MST_NODE_SZ);
    if (fs->ro_mount) {
        fs->recovered_master = static_cast<ubifs_mst_node*>(kmalloc(size_t(sz), GFP_KERNEL));
        if (!fs->recovered_master) {
            err = -ENOMEM;
            goto out_free;
        }
        memcpy(fs->recovered_master, mst, UBIFS_MST_NODE_SZ);
        fs->master_copy->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    } else {
        // Sealing takes the next number: the node keeps its own.
        fs->last_sqnum = le64_to_cpu(mst->ch.sqnum) - 1;
        err = ubifs_write_recovered_master(fs, fs->master_copy);
        if (err)
            goto out_free;
    }
    vfree(buf2);
    vfree(buf1);
    return 0;

out_free:
    ubifs_error(fs, "failed to recover master node");
    if (m1) {
        ubifs_error(fs, "dumping first master node");
        ubifs_dump_node(fs, m1, fs->leb_size - int(reinterpret_cast<u8*>(m1) - buf1));
    }
    if (m2) {
        ubifs_error(fs, "dumping second master node");
        ubifs_dump_node(fs, m2, fs->leb_size - int(reinterpret_cast<u8*>(m2) - buf2));
    }
    vfree(buf2);
    vfree(buf1);
    return err;
}

int ubifs_write_deferred_master(ubifs_fs* fs)
{
    if (!fs->recovered_master)
        return 0;
    fs->recovered_master->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    fs->master_copy->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    int err = ubifs_write_recovered_master(fs, fs->recovered_master);
    kfree(fs->recovered_master);
    fs->recovered_master = nullptr;
    return err;
}

}  // namespace varnu
