// The superblock node in LEB 0: reading and validating it, rewriting it, creating a whole
// empty file system on an empty volume, and rewriting a LEB's used part.
#include "ubifs.h"

#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>

namespace varnu {

// Share of the volume's LEBs given to the journal, cut down to DEFAULT_MAX_JNL bytes.
constexpr int DEFAULT_JNL_PERCENT = 5;
constexpr s64 DEFAULT_MAX_JNL = 32 * 1024 * 1024;
// Upper limit of the reserved pool. The percentage below reaches it at a main area of 100 MiB.
constexpr s64 DEFAULT_MAX_RP_SIZE = 5 * 1024 * 1024;
constexpr int DEFAULT_RP_PERCENT = 5;
constexpr u32 UBIFS_ROOT_FLAGS = 0x01;
constexpr u32 ROOT_MODE = 0x41ED;  // a directory, permissions 0755

// The first failing test ends the chain and sets n. A value of 1 means a message with the figures
// was already printed; for the others the number in the final message tells which test failed. An
// index node with the full fanout must fit into one LEB, and that product is computed in 64 bits
// so that a huge fanout from flash can't wrap around to a small size.
int ubifs_validate_superblock(const ubifs_fs* fs)
{
    int n = 0;
    int vol = fs->vol_info.size;
    int min_leb = fs->log_lebs + fs->lpt_lebs + fs->orph_lebs + fs->head_cnt + UBIFS_MIN_MAIN_LEBS;
    // The tests mix raw fields of this copy with the values ubifs_load_superblock took from it, so
    // super_copy must be set and set_area_bounds must have run.
    const ubifs_sb_node* sup = fs->super_copy;

    if (!fs->name_hash_fn)
        n = 2;
    else if (sup->key_fmt != UBIFS_SIMPLE_KEY_FMT)
        n = 3;
    else if (int(le32_to_cpu(sup->min_io_size)) != fs->min_io_size) {
        ubifs_error(fs, "min. I/O unit mismatch: %d in superblock, %d real", le32_to_cpu(sup->min_io_size),
                    fs->min_io_size);
        n = 1;
    } else if (int(le32_to_cpu(sup->leb_size)) != fs->leb_size) {
        ubifs_error(fs, "LEB size mismatch: %d in superblock, %d real", le32_to_cpu(sup->leb_size), fs->leb_size);
        n = 1;
    } else if (fs->log_lebs < UBIFS_MIN_LOG_LEBS || fs->lpt_lebs < UBIFS_MIN_LPT_LEBS ||
               fs->orph_lebs < UBIFS_MIN_ORPH_LEBS || fs->main_lebs < UBIFS_MIN_MAIN_LEBS)
        n = 4;
    else if (fs->leb_cnt < min_leb || fs->leb_cnt > vol) {
        ubifs_error(fs, "bad LEB count: %d in superblock, %d on UBI volume, %d minimum required", fs->leb_cnt, vol,
                    min_leb);
        n = 1;
    } else if (fs->leb_cnt_limit < fs->leb_cnt) {
        ubifs_error(fs, "max. LEB count %d less than LEB count %d", fs->leb_cnt_limit, fs->leb_cnt);
        n = 1;
    } else if (fs->max_bud_bytes < s64(fs->leb_size) * UBIFS_MIN_BUD_LEBS) {
        ubifs_error(fs, "too small journal (%lld bytes), must be at least %lld bytes", (long long)fs->max_bud_bytes,
                    (long long)fs->leb_size * UBIFS_MIN_BUD_LEBS);
        n = 1;
    } else if (fs->max_bud_bytes > s64(fs->leb_size) * fs->main_lebs) {
        // The limit counts bud bytes, and buds live in the main area, so they can't exceed it.
        ubifs_error(fs, "too large journal size (%lld bytes), only %lld bytes available in the main area",
                    (long long)fs->max_bud_bytes, (long long)fs->leb_size * fs->main_lebs);
        n = 1;
    } else if (fs->head_cnt != UBIFS_MIN_JHEAD_CNT + UBIFS_NONDATA_JHEADS_CNT)
        n = 9;
    else if (fs->fanout < UBIFS_MIN_FANOUT ||
             s64(UBIFS_IDX_NODE_SZ) + s64(fs->fanout) * (UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes) >
                 fs->leb_size)
        n = 10;
    else if (fs->lsave_cnt < 0 ||
             (fs->lsave_cnt > UBIFS_DEFAULT_LSAVE_CNT &&
              fs->lsave_cnt > fs->leb_cnt_limit - UBIFS_SB_LEBS - UBIFS_MST_LEBS - fs->log_lebs - fs->lpt_lebs -
                                  fs->orph_lebs))
        n = 11;
    else if (fs->rp_size < 0 || fs->rp_size > s64(fs->main_lebs) * fs->leb_size)
        n = 14;
    else if (fs->time_gran < 1 || fs->time_gran > UBIFS_MAX_TIME_GRAN)
        n = 15;
    else if (!fs->name_cookies && fs->format_version >= 5)
        n = 16;
    else if (fs->has_encryption && fs->format_version < 5)
        n = 17;

    if (!n)
        return 0;
    ubifs_error(fs, "bad superblock, error %d", n);
    dbg_print_node(fs, sup, UBIFS_SB_NODE_SZ);
    return -EINVAL;
}

// The areas lie back to back and the main area takes the rest. With the log from LEB 3, 5 log, 2
// LPT and 1 orphan LEBs out of 100, the log is 3 to 7, the LPT 8 to 9, the orphans 10, and the
// main area starts at 11 with 89 LEBs. It has to run again whenever leb_cnt changes.
static void set_area_bounds(ubifs_fs* fs)
{
    fs->log_last_lnum = UBIFS_LOG_LNUM + fs->log_lebs - 1;
    fs->log_size_bytes = s64(fs->log_lebs) * fs->leb_size;
    fs->lpt_first = UBIFS_LOG_LNUM + fs->log_lebs;
    fs->lpt_last = fs->lpt_first + fs->lpt_lebs - 1;
    fs->orph_first = fs->lpt_last + 1;
    fs->orph_last = fs->orph_first + fs->orph_lebs - 1;
    fs->main_first = fs->orph_last + 1;
    // Goes negative if the counts from flash add up to more than the volume;
    // ubifs_validate_superblock then refuses it as too few main LEBs.
    fs->main_lebs = fs->leb_cnt - fs->main_first;
}

static int check_version(ubifs_fs* fs)
{
    if (fs->format_version > UBIFS_FORMAT_VERSION) {
        ubifs_assert(fs, !fs->ro_media || fs->ro_mount);
        // A newer format is accepted if the mount is read-only and the format's read-only version
        // is one this code knows. The flag records that writing isn't supported.
        if (fs->ro_mount && fs->ro_compat_format <= UBIFS_RO_COMPAT_VERSION) {
            fs->rw_unsupported = true;
            return 0;
        }
        ubifs_error(fs, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                    fs->format_version, fs->ro_compat_format, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
        // The error code tells the two cases apart: -EINVAL if the volume can't even be read,
        // -EROFS if a read-only mount would work.
        if (fs->ro_compat_format > UBIFS_RO_COMPAT_VERSION)
            return -EINVAL;
        ubifs_notice(fs, "only R/O mounting is possible");
        return -EROFS;
    }
    if (fs->format_version < UBIFS_MIN_FORMAT_VERSION) {
        ubifs_error(fs, "on-flash format version %d is not supported", fs->format_version);
        return -EINVAL;
    }
    return 0;
}

// Expects has_encryption to be taken from the same flags already.
static int check_flags(ubifs_fs* fs, u32 flags)
{
    bool authenticated = flags & UBIFS_FLG_AUTHENTICATION;
    if (fs->auth_required && !authenticated) {
        ubifs_error(fs, "authenticated FS forced, but found FS without authentication");
        return -EINVAL;
    }
    // Together with the test above, this leaves two cases: authentication both demanded and
    // present, or neither.
    if (!fs->auth_required && authenticated) {
        ubifs_error(fs, "authenticated FS found, but no key given");
        return -EINVAL;
    }
    ubifs_notice(fs, "Mounting in %sauthenticated mode", fs->auth_required ? "" : "un");
    // Authenticated mounts end here with their own error code.
    if (fs->auth_required)
        return -EOPNOTSUPP;
    // An unknown flag may change the layout of the volume, so the mount is refused, not continued
    // without the feature.
    if (flags & ~UBIFS_FLG_MASK) {
        ubifs_error(fs, "Unknown feature flags found: %#x", flags & ~UBIFS_FLG_MASK);
        return -EINVAL;
    }
    if (fs->has_encryption) {
        ubifs_error(fs, "file system contains encrypted files but UBIFS was built without crypto support.");
        return -EINVAL;
    }
    return 0;
}

// Reads the superblock into fs, adjusts the LEB count to the volume and validates the result.
// Fields are filled in step by step, so after an error fs holds a partly loaded state.
int ubifs_load_superblock(ubifs_fs* fs)
{
    int err;
    // A volume just formatted isn't a special case afterwards: its superblock is read back and
    // checked like any other.
    if (fs->vol_empty) {
        err = ubifs_make_default_fs(fs);
        if (err)
            return err;
    }
    // Rounded up to whole I/O units because ubifs_store_superblock writes that many bytes from the
    // buffer it gets.
    size_t sz = size_t(ubifs_align_to(UBIFS_SB_NODE_SZ, fs->min_io_size));
    auto* sup = static_cast<ubifs_sb_node*>(kmalloc(sz, GFP_NOFS));
    if (!sup)
        return -ENOMEM;
    err = ubifs_load_node(fs, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
    if (err) {
        kfree(sup);
        return err;
    }
    // From here fs owns the buffer, which is why the error returns below don't free it.
    kfree(fs->super_copy);
    fs->super_copy = sup;

    fs->format_version = int(le32_to_cpu(sup->fmt_version));
    fs->ro_compat_format = int(le32_to_cpu(sup->ro_compat_fmt));
    // Checked before the other fields are used, as their meaning depends on the format version.
    err = check_version(fs);
    if (err)
        return err;

    fs->name_hash_type = sup->key_hash;
    switch (sup->key_hash) {
    case UBIFS_KEY_HASH_R5:
        fs->name_hash_fn = ubifs_name_hash_r5;
        break;
    case UBIFS_KEY_HASH_TEST:
        fs->name_hash_fn = ubifs_name_hash_test;
        break;
    default:
        // Not an error yet: ubifs_validate_superblock reports the missing function as error 2.
        fs->name_hash_fn = nullptr;
    }
    fs->key_format = sup->key_fmt;
    if (fs->key_format != UBIFS_SIMPLE_KEY_FMT) {
        ubifs_error(fs, "unsupported key format");
        return -EINVAL;
    }
    fs->key_bytes = UBIFS_SK_LEN;

    fs->leb_cnt = int(le32_to_cpu(sup->leb_cnt));
    fs->leb_cnt_limit = int(le32_to_cpu(sup->max_leb_cnt));
    fs->max_bud_bytes = s64(le64_to_cpu(sup->max_bud_bytes));
    fs->log_lebs = int(le32_to_cpu(sup->log_lebs));
    fs->lpt_lebs = int(le32_to_cpu(sup->lpt_lebs));
    fs->orph_lebs = int(le32_to_cpu(sup->orph_lebs));
    // Flash stores just the number of data heads; the fixed other heads are added here.
    fs->head_cnt = int(le32_to_cpu(sup->jhead_cnt)) + UBIFS_NONDATA_JHEADS_CNT;
    fs->fanout = int(le32_to_cpu(sup->fanout));
    fs->lsave_cnt = int(le32_to_cpu(sup->lsave_cnt));
    fs->rp_size = s64(le64_to_cpu(sup->rp_size));
    fs->rp_uid = le32_to_cpu(sup->rp_uid);
    fs->rp_gid = le32_to_cpu(sup->rp_gid);
    // A compressor forced for this mount wins over the one stored on flash.
    if (!fs->compr_forced)
        fs->dflt_compr = le16_to_cpu(sup->default_compr);
    fs->time_gran = le32_to_cpu(sup->time_gran);
    memcpy(fs->volume_uuid, sup->uuid, sizeof(fs->volume_uuid));

    u32 flags = le32_to_cpu(sup->flags);
    fs->big_lpt = flags & UBIFS_FLG_BIGLPT;
    fs->space_fixup = flags & UBIFS_FLG_SPACE_FIXUP;
    fs->name_cookies = flags & UBIFS_FLG_DOUBLE_HASH;
    fs->has_encryption = flags & UBIFS_FLG_ENCRYPTION;
    err = check_flags(fs, flags);
    if (err)
        return err;

    // A volume that UBI grew since formatting: take the new LEBs, up to the limit.
    if (fs->leb_cnt < fs->vol_info.size && fs->leb_cnt < fs->leb_cnt_limit) {
        // With 1000 LEBs on flash, a limit of 1500 and a volume of 2000, the count becomes 1500.
        // Only the copy in memory changes here; super_dirty notes that it differs from flash.
        fs->leb_cnt = min(fs->vol_info.size, fs->leb_cnt_limit);
        sup->leb_cnt = cpu_to_le32(u32(fs->leb_cnt));
        fs->super_dirty = true;
    }
    // After the growth, so that the new LEBs fall into the main area.
    set_area_bounds(fs);
    return ubifs_validate_superblock(fs);
}

// The node's buffer must hold the length rounded up to the I/O unit, not just the node, because
// the rounded length is written.
int ubifs_store_superblock(ubifs_fs* fs, ubifs_sb_node* node)
{
    int len = ubifs_align_to(UBIFS_SB_NODE_SZ, fs->min_io_size);
    // Sealing changes the node itself, so it has to come before the write.
    ubifs_seal_node(fs, node, UBIFS_SB_NODE_SZ, true);
    return ubifs_change_leb(fs, UBIFS_SB_LNUM, node, len);
}

// Writes the first len bytes of a LEB back in place of its whole contents, so nothing remains
// behind them. The length must be a multiple of the I/O unit and less than a full LEB. The shared
// scratch buffer is overwritten, so a caller can't keep scan data in it.
int ubifs_rewrite_leb_used(ubifs_fs* fs, int lnum, int len)
{
    ubifs_assert(fs, len >= 0 && len < fs->leb_size && len % fs->min_io_size == 0);
    // With nothing used there is nothing to write back, and unmapping is enough.
    if (!len)
        return ubifs_unmap_leb(fs, lnum);
    int err = ubifs_read_leb(fs, lnum, fs->leb_scratch_buf, 0, len, true);
    if (err)
        return err;
    return ubifs_change_leb(fs, lnum, fs->leb_scratch_buf, len);
}

// Encryption isn't supported, so each call is refused.
int ubifs_turn_on_encryption(ubifs_fs* fs)
{
    (void)fs;
    return -EOPNOTSUPP;
}

// Needs the volume's geometry in fs: LEB count and size, I/O unit and aligned node sizes. It works
// out the area sizes, lets lpt_create_default build the LPT, and then writes the nodes a mount
// starts from.
int ubifs_make_default_fs(ubifs_fs* fs)
{
    int idx_len = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
    int ino_len = UBIFS_INO_NODE_SZ;
    fs->key_bytes = UBIFS_SK_LEN;
    // No hash follows the key in an index branch, which agrees with idx_len above.
    fs->hash_bytes = 0;

    // Journal, log, buds and orphans from the volume's size.
    s64 jnl;
    if (fs->leb_cnt <= 0x19999998)
        jnl = max(s64(fs->leb_cnt) * DEFAULT_JNL_PERCENT / 100, s64(5));
    else
        jnl = s64(fs->leb_cnt / 100) * DEFAULT_JNL_PERCENT;
    // For 10000 LEBs of 126976 bytes, 5 percent is 500 LEBs or about 63 MB, so the journal is cut
    // to 264 LEBs.
    if (jnl * fs->leb_size > DEFAULT_MAX_JNL)
        jnl = DEFAULT_MAX_JNL / fs->leb_size;
    int jnl_lebs = int(jnl);
    // Room for two reference nodes per journal LEB, since a bud may start in the middle of a LEB
    // and more of them can then be needed. With 264 LEBs and 2048 bytes per reference that is
    // 1081344 bytes, rounded up to 9 LEBs, plus one more.
    s64 log_bytes = 2 * jnl * fs->ref_node_aligned;
    int log_lebs = int((log_bytes + fs->leb_size - 1) / fs->leb_size) + 1;
    int min_cnt = UBIFS_MIN_LEB_CNT;
    // Raising min_cnt as well keeps the orphan test below from counting the same spare LEB twice.
    // With 9 spare LEBs one goes to the log, and the 8 left still allow a second orphan LEB.
    if (fs->leb_cnt - min_cnt > 8) {
        log_lebs += 1;
        min_cnt += 1;
    }
    int bud_lebs = max(jnl_lebs - log_lebs, UBIFS_MIN_BUD_LEBS);
    int orph_lebs = fs->leb_cnt - min_cnt > 1 ? 2 : 1;
    // Still includes the LPT's LEBs, whose number isn't known yet. lpt_create_default gets the
    // address and takes its share from it.
    int main_lebs = fs->leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - log_lebs - orph_lebs;
    int lpt_first = UBIFS_LOG_LNUM + log_lebs;
    fs->lsave_cnt = UBIFS_DEFAULT_LSAVE_CNT;
    // The limit equals the present size, so a file system made here doesn't take up LEBs added to
    // the volume later.
    fs->leb_cnt_limit = fs->leb_cnt;
    int lpt_lebs = 0;
    bool big_lpt = false;
    int err = lpt_create_default(fs, &main_lebs, lpt_first, &lpt_lebs, &big_lpt);
    if (err)
        return err;

    int sup_sz = ubifs_align_to(UBIFS_SB_NODE_SZ, fs->min_io_size);
    int idx_sz = ubifs_align_to(idx_len, fs->min_io_size);
    int ino_sz = ubifs_align_to(ino_len, fs->min_io_size);
    int cs_sz = ubifs_align_to(UBIFS_CS_NODE_SZ, fs->min_io_size);
    // Zeroed, so fields not set below are zero on flash. The buffers are checked together, and the
    // exit path can free a null pointer.
    auto* sup = static_cast<ubifs_sb_node*>(kzalloc(size_t(sup_sz), GFP_KERNEL));
    auto* mst = static_cast<ubifs_mst_node*>(kzalloc(size_t(fs->master_node_aligned), GFP_KERNEL));
    auto* idx = static_cast<ubifs_idx_node*>(kzalloc(size_t(idx_sz), GFP_KERNEL));
    auto* ino = static_cast<ubifs_ino_node*>(kzalloc(size_t(ino_sz), GFP_KERNEL));
    auto* cs = static_cast<ubifs_cs_node*>(kzalloc(size_t(cs_sz), GFP_KERNEL));
    err = -ENOMEM;
    if (!sup || !mst || !idx || !ino || !cs)
        goto out;

    {
        s64 main_bytes = s64(main_lebs) * fs->leb_size;
        // The main area is the last one, so its start follows from its size now that the LPT has
        // been taken off.
        int main_first = fs->leb_cnt - main_lebs;
        ubifs_key key;

        sup->ch.node_type = UBIFS_SB_NODE;
        sup->key_hash = UBIFS_KEY_HASH_R5;
        sup->key_fmt = UBIFS_SIMPLE_KEY_FMT;
        // ubifs_validate_superblock refuses format version 5 or later without the double hash
        // flag.
        sup->flags = cpu_to_le32(UBIFS_FLG_DOUBLE_HASH | (big_lpt ? UBIFS_FLG_BIGLPT : 0));
        sup->min_io_size = cpu_to_le32(u32(fs->min_io_size));
        sup->leb_size = cpu_to_le32(u32(fs->leb_size));
        sup->leb_cnt = cpu_to_le32(u32(fs->leb_cnt));
        sup->max_leb_cnt = cpu_to_le32(u32(fs->leb_cnt));
        sup->max_bud_bytes = cpu_to_le64(u64(s64(bud_lebs) * fs->leb_size));
        sup->log_lebs = cpu_to_le32(u32(log_lebs));
        sup->lpt_lebs = cpu_to_le32(u32(lpt_lebs));
        sup->orph_lebs = cpu_to_le32(u32(orph_lebs));
        sup->jhead_cnt = cpu_to_le32(UBIFS_MIN_JHEAD_CNT);
        sup->fanout = cpu_to_le32(UBIFS_DEFAULT_FANOUT);
        sup->lsave_cnt = cpu_to_le32(UBIFS_DEFAULT_LSAVE_CNT);
        sup->fmt_version = cpu_to_le32(UBIFS_FORMAT_VERSION);
        int compr = UBIFS_COMPR_NONE;
        // A forced compressor is taken as it is; otherwise LZO is preferred to zlib, and data
        // stays uncompressed if neither is there.
        if (fs->compr_forced)
            compr = fs->dflt_compr;
        else if (ubifs_compr_present(UBIFS_COMPR_LZO))
            compr = UBIFS_COMPR_LZO;
        else if (ubifs_compr_present(UBIFS_COMPR_ZLIB))
            compr = UBIFS_COMPR_ZLIB;
        sup->default_compr = cpu_to_le16(u16(compr));
        // A main area of 50 MiB reserves 2.5 MiB; above 100 MiB the reserve stays at 5 MiB.
        sup->rp_size = cpu_to_le64(u64(min(main_bytes * DEFAULT_RP_PERCENT / 100, DEFAULT_MAX_RP_SIZE)));
        sup->time_gran = cpu_to_le32(UBIFS_MAX_TIME_GRAN);
        get_random_bytes(sup->uuid, sizeof(sup->uuid));
        sup->uuid[6] = u8((sup->uuid[6] & 0x0F) | 0x40);  // version 4, random
        // Sets the two variant bits of a standard UUID: 0xE3 becomes 0xA3.
        sup->uuid[8] = u8((sup->uuid[8] & 0x3F) | 0x80);
        sup->hash_algorithm = cpu_to_le16(0xFFFF);

        mst->ch.node_type = UBIFS_MST_NODE;
        mst->highest_inum = cpu_to_le64(UBIFS_FIRST_INO);
        mst->log_lnum = cpu_to_le32(UBIFS_LOG_LNUM);
        mst->root_lnum = cpu_to_le32(u32(main_first));
        mst->root_len = cpu_to_le32(u32(idx_len));
        // The first three main LEBs have fixed roles: the index, then the root inode, then the LEB
        // reserved for garbage collection.
        mst->gc_lnum = cpu_to_le32(u32(main_first + 2));
        mst->ihead_lnum = cpu_to_le32(u32(main_first));
        // The next index write begins at the I/O unit after the root index node.
        // replay_take_index_head compares this offset with the LEB's free space at mount.
        mst->ihead_offs = cpu_to_le32(u32(idx_sz));
        mst->index_size = cpu_to_le64(u64(ubifs_align8(idx_len)));
        mst->lpt_lnum = cpu_to_le32(u32(fs->lpt_lnum));
        mst->lpt_offs = cpu_to_le32(u32(fs->lpt_offs));
        mst->nhead_lnum = cpu_to_le32(u32(fs->nhead_lnum));
        mst->nhead_offs = cpu_to_le32(u32(fs->nhead_offs));
        mst->ltab_lnum = cpu_to_le32(u32(fs->ltab_lnum));
        mst->ltab_offs = cpu_to_le32(u32(fs->ltab_offs));
        mst->lsave_lnum = cpu_to_le32(u32(fs->lsave_lnum));
        mst->lsave_offs = cpu_to_le32(u32(fs->lsave_offs));
        mst->lscan_lnum = cpu_to_le32(u32(main_first));
        // All but the index LEB and the root inode's LEB; the garbage collection LEB holds nothing
        // and counts as empty.
        mst->empty_lebs = cpu_to_le32(u32(main_lebs - 2));
        mst->idx_lebs = cpu_to_le32(1);
        mst->leb_cnt = cpu_to_le32(u32(fs->leb_cnt));
        mst->total_free = cpu_to_le64(u64(main_bytes - idx_sz - ino_sz));
        // The padding behind both nodes is dirt. With a 2048-byte I/O unit, a 160-byte inode and a
        // 48-byte index node, it is 1888 + 2000 = 3888.
        mst->total_dirty = cpu_to_le64(u64(ino_sz - ino_len + idx_sz - ubifs_align8(idx_len)));
        mst->total_used = cpu_to_le64(u64(ino_len));
        // The index LEB is left out, as dark space is reckoned for LEBs with other nodes.
        mst->total_dark = cpu_to_le64(u64(s64(main_lebs - 1) * fs->dark_wm));

        idx->ch.node_type = UBIFS_IDX_NODE;
        idx->child_cnt = cpu_to_le16(1);
        idx->level = 0;
        auto* br = reinterpret_cast<ubifs_branch*>(idx->branches);
        // The single branch points to the root inode, so LEB, offset and length must match where
        // it is written below.
        br->lnum = cpu_to_le32(u32(main_first + 1));
        br->offs = 0;
        br->len = cpu_to_le32(u32(ino_len));
        ino_key_init(&key, UBIFS_ROOT_INO);
        key_write(&key, br->key, UBIFS_SK_LEN);

        ino->ch.node_type = UBIFS_INO_NODE;
        key_write(&key, ino->key);
        ino->creat_sqnum = cpu_to_le64(++fs->last_sqnum);
        ino->size = cpu_to_le64(UBIFS_INO_NODE_SZ);
        // An empty directory has two links: its own "." and the name that leads to it, which for
        // the root is itself.
        ino->nlink = cpu_to_le32(2);
        u64 now = u64(ktime_get_real_seconds());
        ino->atime_sec = ino->ctime_sec = ino->mtime_sec = cpu_to_le64(now);
        ino->mode = cpu_to_le32(ROOT_MODE);
        ino->flags = cpu_to_le32(UBIFS_ROOT_FLAGS);
        fs->name_hash_fn = ubifs_name_hash_r5;
        fs->key_format = UBIFS_SIMPLE_KEY_FMT;

        // Its commit number stays zero, like the one in the master node. The first mount starts
        // its log with this node, and replay_one_log_leb wants it to be there with the expected
        // commit number.
        cs->ch.node_type = UBIFS_CS_NODE;

        // The first error skips the writes after it. Following the superblock, a node is written
        // before the one that points to it: the inode, the index node, then the master node.
        err = ubifs_write_node_at(fs, sup, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0, 0);
        if (!err)
            err = ubifs_store_node(fs, ino, ino_len, main_first + 1, 0);
        if (!err)
            err = ubifs_store_node(fs, idx, idx_len, main_first, 0);
        if (!err)
            err = ubifs_store_node(fs, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0);
        // The master area is two LEBs with one copy each, so that one can be damaged without
        // losing both.
        if (!err)
            err = ubifs_store_node(fs, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM + 1, 0);
        if (!err)
            err = ubifs_store_node(fs, cs, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM, 0);
        if (!err)
            ubifs_notice(fs, "default file-system created");
    }

// Both outcomes end here. The nodes are on flash by then or given up, so the buffers are freed
// either way.
out:
    kfree(cs);
    kfree(ino);
    kfree(idx);
    kfree(mst);
    kfree(sup);
    return err;
}

}  // namespace varnu
