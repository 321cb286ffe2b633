// The compressor registry: the choice of compressor when a data node is written and
// decompression by the type stored in the node.
#include "compr.h"
#include "nodelist.h"

#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Guards the list, every compressor's use count and statistics, and the globals below.
DEFINE_SPINLOCK(jffs2_compressor_list_lock);
// Kept in descending priority by jffs2_compr_register, so the walk in jffs2_compress_with meets
// the preferred compressor first. The head is initialized at compile time and needs no start-up
// call.
constinit list_head jffs2_compressor_list = list_head_init(jffs2_compressor_list);

// Raw blocks have no jffs2_compr_ops entry to count in, so their totals live here.
u32 none_stat_compr_blocks;
u32 none_stat_compr_size;
u32 none_stat_decompr_blocks;

// Tries every enabled compressor in priority order and keeps the first that succeeds.
// Returns its type, or JFFS2_COMPR_NONE with nothing allocated.
u16 jffs2_compress_with(u8* data_in, u8** cpage_out, u32* datalen, u32* cdatalen)
{
    u32 orig_slen = *datalen;
    u32 orig_dlen = *cdatalen;
    // Allocated before the lock is taken, since a GFP_KERNEL allocation may sleep and a spinlock
    // holder must not.
    auto* output_buf = static_cast<u8*>(kmalloc(orig_dlen ? orig_dlen : 1, GFP_KERNEL));
    if (!output_buf) {
        pr_warn("jffs2: No memory for compressor allocation. Compression failed.\n");
        return JFFS2_COMPR_NONE;
    }
    spin_lock_guard g(&jffs2_compressor_list_lock);
    for (jffs2_compr_ops* this_comp : list_entries(&jffs2_compressor_list, &jffs2_compr_ops::list)) {
        if (!this_comp->compress || this_comp->disabled)
            continue;
        // The count makes jffs2_compr_unregister refuse this entry while the lock is dropped, so
        // its list link is still good when the walk goes on.
        this_comp->usecount++;
        spin_unlock(&jffs2_compressor_list_lock);
        *datalen = orig_slen;
        *cdatalen = orig_dlen;
        // Both lengths are in-out, so they are set back to the caller's values before each
        // attempt. The same buffer serves every attempt, as a failed one leaves nothing worth
        // keeping.
        int ret = this_comp->compress(data_in, output_buf, datalen, cdatalen);
        // The lock must be held again here: the use count and statistics need it, and so do the
        // next step of the walk and the guard's release at scope exit.
        spin_lock(&jffs2_compressor_list_lock);
        this_comp->usecount--;
        if (ret == 0) {
            this_comp->stat_compr_blocks++;
            this_comp->stat_compr_orig_size += *datalen;
            this_comp->stat_compr_new_size += *cdatalen;
            *cpage_out = output_buf;
            return this_comp->compr;
        }
    }
    g.unlock();
    kfree(output_buf);
    return JFFS2_COMPR_NONE;
}

} // namespace

int jffs2_compr_mode(const jffs2_fs_info* c)
{
    return c->mount_opts.override_compr ? int(c->mount_opts.compr) : JFFS2_COMPR_MODE_PRIORITY;
}

u16 jffs2_pick_compress(jffs2_fs_info* c, jffs2_inode_priv*, u8* data_in, u8** cpage_out, u32* datalen,
                        u32* cdatalen)
{
    u16 ret = JFFS2_COMPR_NONE;
    // In any other mode no compressor is tried and the data goes straight to the raw branch.
    if (jffs2_compr_mode(c) == JFFS2_COMPR_MODE_PRIORITY)
        ret = jffs2_compress_with(data_in, cpage_out, datalen, cdatalen);
    if (ret == JFFS2_COMPR_NONE) {
        // Stored raw: as much of the input as the node's data may hold.
        *cpage_out = data_in;
        *datalen = *cdatalen;
        spin_lock_guard g(&jffs2_compressor_list_lock);
        none_stat_compr_blocks++;
        none_stat_compr_size += *datalen;
    }
    return ret;
}

int jffs2_decompress(jffs2_fs_info*, jffs2_inode_priv*, u16 comprtype, u8* cdata_in, u8* data_out, u32 cdatalen,
                     u32 datalen)
{
    // The user-compression byte above the stored type only counts for types beyond zlib's.
    if ((comprtype & 0xff) <= JFFS2_COMPR_ZLIB)
        comprtype &= 0xff;
    // Raw and zero data are handled without the registry, so they can be read even when no
    // compressor is registered.
    switch (comprtype) {
    case JFFS2_COMPR_NONE: {
        memcpy(data_out, cdata_in, datalen);
        spin_lock_guard g(&jffs2_compressor_list_lock);
        none_stat_decompr_blocks++;
        return 0;
    }
    case JFFS2_COMPR_ZERO:
        memset(data_out, 0, datalen);
        return 0;
    default:
        break;
    }
    spin_lock_guard g(&jffs2_compressor_list_lock);
    for (jffs2_compr_ops* this_comp : list_entries(&jffs2_compressor_list, &jffs2_compr_ops::list)) {
        if (comprtype != this_comp->compr)
            continue;
        // As in jffs2_compress_with, the use count pins the entry while the decompressor runs
        // unlocked; the lock is retaken before the count drops and before the guard releases it.
        this_comp->usecount++;
        spin_unlock(&jffs2_compressor_list_lock);
        int ret = this_comp->decompress(cdata_in, data_out, cdatalen, datalen);
        spin_lock(&jffs2_compressor_list_lock);
        if (ret)
            pr_warn("jffs2: Decompressor \"%s\" returned %d\n", this_comp->name, ret);
        else
            this_comp->stat_decompr_blocks++;
        this_comp->usecount--;
        return ret;
    }
    g.unlock();
    pr_warn("jffs2: compression type 0x%02x not available\n", comprtype);
    return -EIO;
}

void jffs2_compr_buf_free(u8* comprbuf, u8* orig)
{
    // For raw data jffs2_pick_compress hands back the input itself, which belongs to the caller;
    // only a separate output buffer is freed.
    if (orig != comprbuf)
        kfree(comprbuf);
}

int jffs2_compr_register(jffs2_compr_ops* comp)
{
    if (!comp->name) {
        pr_warn("jffs2: NULL compressor name at registering JFFS2 compressor. Failed.\n");
        return -1;
    }
    // Counters start afresh at each registration, before the entry is visible on the list. The
    // disabled flag is left as the caller set it.
    comp->compr_buf_size = 0;
    comp->compr_buf = nullptr;
    comp->usecount = 0;
    comp->stat_compr_orig_size = 0;
    comp->stat_compr_new_size = 0;
    comp->stat_compr_blocks = 0;
    comp->stat_decompr_blocks = 0;
    spin_lock_guard g(&jffs2_compressor_list_lock);
    for (jffs2_compr_ops* this_comp : list_entries(&jffs2_compressor_list, &jffs2_compr_ops::list)) {
        // The comparison is strict, so entries of equal priority stay in order of registration.
        // With rtime (50) listed, lzma (70) finds 50 < 70 and goes in front of it.
        if (this_comp->priority < comp->priority) {
            // Pushing onto the back of an entry's own link inserts before it.
            list_push_back(&comp->list, &this_comp->list);
            return 0;
        }
    }
    // Nothing listed has a lower priority, or the list is empty: the entry goes last.
    list_push_back(&comp->list, &jffs2_compressor_list);
    return 0;
}

int jffs2_compr_unregister(jffs2_compr_ops* comp)
{
    spin_lock_guard g(&jffs2_compressor_list_lock);
    // Checked under the lock that guards the count, so no new call can begin between this test and
    // the unlinking. On failure the entry stays registered.
    if (comp->usecount) {
        g.unlock();
        pr_warn("jffs2: Compressor module is in use. Unregister failed.\n");
        return -1;
    }
    list_unlink(&comp->list);
    return 0;
}

jffs2_compr_global_stats jffs2_compr_stats()
{
    // Taken under the lock so that the three totals belong to the same moment.
    spin_lock_guard g(&jffs2_compressor_list_lock);
    return {none_stat_compr_blocks, none_stat_compr_size, none_stat_decompr_blocks};
}

int jffs2_compressors_start()
{
    (void)jffs2_rtime_register();
    (void)jffs2_lzma_start();
    // Success even if a registration failed: that compressor is then absent from the list, writes
    // pass it over, and jffs2_decompress answers -EIO for nodes of its type.
    return 0;
}

int jffs2_compressors_stop()
{
    jffs2_lzma_stop();
    jffs2_rtime_unregister();
    return 0;
}

} // namespace varnu
