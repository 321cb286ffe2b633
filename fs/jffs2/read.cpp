// Reading file data: one data node's bytes (decompressed as needed) and a byte range of a file
// through its fragment tree, holes reading as zeros.
#include "nodelist.h"
#include "compr.h"

#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Fills buf with len bytes from position ofs of the node's data; ofs counts from the node's own
// start, not the file's. The header's CRC and sizes are checked before a length from flash is
// used. The stored payload is then read whole, because its CRC covers all of it even when only a
// few bytes are wanted.
int jffs2_dnode_read_data(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_full_dnode* fd, u8* buf, u32 ofs, u32 len)
{
    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri)
        return -ENOMEM;
    const u32 at = jffs2_ref_ofs(fd->raw);
    size_t readlen = 0;
    u8* readbuf = nullptr;
    u8* decomprbuf = nullptr;
    u32 csize, dsize;
    int ret = jffs2_flash_read(c, at, sizeof(*ri), &readlen, reinterpret_cast<u8*>(ri));
    if (ret) {
        pr_warn("jffs2: Error reading node from 0x%08x: %d\n", at, ret);
        goto out_ri;
    }
    if (readlen != sizeof(*ri)) {
        pr_warn("jffs2: Short read from 0x%08x: wanted 0x%zx bytes, got 0x%zx\n", at, sizeof(*ri), readlen);
        ret = -EIO;
        goto out_ri;
    }
    {
        const u32 crc = jffs2_crc(ri, sizeof(*ri) - 8);
        if (crc != j32_get(ri->node_crc)) {
            pr_warn("jffs2: Node CRC %08x != calculated CRC %08x for node at %08x\n", j32_get(ri->node_crc), crc, at);
            ret = -EIO;
            goto out_ri;
        }
    }
    if (!jffs2_dnode_sizes_valid(ri)) {
        pr_warn("jffs2: Impossible data lengths in node at %08x\n", at);
        ret = -EIO;
        goto out_ri;
    }
    csize = j32_get(ri->stored_len);
    dsize = j32_get(ri->data_len);
    // Such a hole node carries its length in stored_len: 4096 there with data_len 0 becomes dsize
    // 4096 and csize 0.
    if (ri->compr == JFFS2_COMPR_ZERO && !dsize && csize) {
        dsize = csize;
        csize = 0;
    }
    // A range outside the node's data is a caller's mistake, never a reason to overrun.
    if (ofs > dsize || len > dsize - ofs) {
        ret = -EIO;
        goto out_ri;
    }
    if (ri->compr == JFFS2_COMPR_ZERO) {
        memset(buf, 0, len);
        ret = 0;
        goto out_ri;
    }
    // Only an uncompressed node wanted whole can be read straight into buf; 100 bytes out of 4096
    // still need a scratch buffer for the full payload.
    if (ri->compr == JFFS2_COMPR_NONE && len == dsize) {
        readbuf = buf;
    } else {
        readbuf = static_cast<u8*>(kmalloc(csize ? csize : 1, GFP_KERNEL));
        if (!readbuf) {
            ret = -ENOMEM;
            goto out_ri;
        }
    }
    if (ri->compr != JFFS2_COMPR_NONE) {
        // A len equal to dsize implies ofs 0 after the range check, so otherwise the output can go
        // straight to buf.
        if (len < dsize) {
            decomprbuf = static_cast<u8*>(kmalloc(dsize, GFP_KERNEL));
            if (!decomprbuf) {
                ret = -ENOMEM;
                goto out_readbuf;
            }
        } else {
            decomprbuf = buf;
        }
    } else {
        decomprbuf = readbuf;
    }
    // Has to precede the read: readbuf may be buf itself, which has room for dsize bytes but not
    // for a larger csize.
    if (ri->compr == JFFS2_COMPR_NONE && csize != dsize) {
        ret = -EIO;
        goto out_decomprbuf;
    }

    ret = jffs2_flash_read(c, at + sizeof(*ri), csize, &readlen, readbuf);
    if (!ret && readlen != csize)
        ret = -EIO;
    if (ret)
        goto out_decomprbuf;
    {
        const u32 crc = jffs2_crc(readbuf, csize);
        if (crc != j32_get(ri->data_crc)) {
            pr_warn("jffs2: Data CRC %08x != calculated CRC %08x for node at %08x\n", j32_get(ri->data_crc), crc, at);
            ret = -EIO;
            goto out_decomprbuf;
        }
    }
    if (ri->compr != JFFS2_COMPR_NONE) {
        ret = jffs2_decompress(c, f, u16(ri->compr | (ri->user_compr << 8)), readbuf, decomprbuf, csize, dsize);
        if (ret) {
            pr_warn("jffs2: Error: jffs2_decompress returned %d\n", ret);
            goto out_decomprbuf;
        }
    }
    // With len equal to dsize the bytes are already in buf.
    if (len < dsize)
        memcpy(buf, decomprbuf + ofs, len);

out_decomprbuf:
    // decomprbuf may alias buf, which the caller owns, or readbuf, which is released just below;
    // only a separate buffer is freed here.
    if (decomprbuf != buf && decomprbuf != readbuf)
        kfree(decomprbuf);
out_readbuf:
    if (readbuf != buf)
        kfree(readbuf);
out_ri:
    jffs2_free_raw_inode(ri);
    return ret;
}

int jffs2_inode_read_range(jffs2_fs_info* c, jffs2_inode_priv* f, u8* buf, u32 offset, u32 len)
{
    const u32 end = offset + len;
    jffs2_node_frag* frag = jffs2_frag_lookup(&f->fragtree, offset);
    while (offset < end) {
        while (frag && frag_end(frag) <= offset)
            frag = frag_next(frag);
        // A gap in the tree: with offset 0, end 4096 and the next fragment at 1024, 1024 bytes are
        // zeroed and the loop goes on with that fragment.
        if (!frag || frag->ofs > offset) {
            const u32 holeend = frag && frag->ofs < end ? frag->ofs : end;
            memset(buf, 0, holeend - offset);
            buf += holeend - offset;
            offset = holeend;
            continue;
        }
        const u32 fend = frag_end(frag) < end ? frag_end(frag) : end;
        const u32 n = fend - offset;
        if (!frag->node) {
            memset(buf, 0, n);
        } else {
            // A fragment may show only a later part of its node: a node at 4096 read from offset
            // 5000 gives fofs 904.
            const u32 fofs = offset - frag->node->ofs;
            int ret = jffs2_dnode_read_data(c, f, frag->node, buf, fofs, n);
            if (ret) {
                // Parts before the failing one stay filled, and nothing after it is written.
                memset(buf, 0, n);
                return ret;
            }
        }
        buf += n;
        offset += n;
        frag = frag_next(frag);
    }
    return 0;
}

}  // namespace varnu
