// Mount steps that need nothing but the volume: the geometry and constants taken from UBI,
// and the test whether the volume has never been written.
#include "ubifs.h"

#include <varnu/sched.h>

namespace varnu {

constexpr int UBIFS_MAX_BULK_READ = 32 * UBIFS_BLOCK_SIZE + UBIFS_DATA_NODE_SZ * 32;

int ubifs_init_constants_early(ubifs_fs* fs)
{
    if (fs->vi.corrupted) {
        ubifs_warning(fs, "UBI volume is corrupted - read-only mode");
        fs->ro_media = true;
    }
    if (fs->di.ro_mode) {
        ubifs_notice(fs, "read-only UBI device");
        fs->ro_media = true;
    }
    if (fs->vi.vol_type == UBI_STATIC_VOLUME) {
        ubifs_notice(fs, "static UBI volume - read-only mode");
        fs->ro_media = true;
    }
    fs->leb_cnt = fs->vi.size;
    fs->leb_size = fs->vi.usable_leb_size;
    fs->leb_offset = fs->di.leb_start;
    fs->half_leb = fs->leb_size / 2;
    fs->min_io_size = fs->di.min_io_size;
    fs->min_io_shift = fs->min_io_size > 0 ? __builtin_ctz(unsigned(fs->min_io_size)) : 0;
    fs->max_write_size = fs->di.max_write_size;
    fs->max_write_bits = fs->max_write_size > 0 ? __builtin_ctz(unsigned(fs->max_write_size)) : 0;

    bool quiet = fs->quiet_probe;
    if (fs->leb_size < UBIFS_MIN_LEB_SZ) {
        if (!quiet)
            ubifs_error(fs, "too small LEBs (%d bytes), min. is %d bytes", fs->leb_size, UBIFS_MIN_LEB_SZ);
        return -EINVAL;
    }
    if (fs->leb_cnt < UBIFS_MIN_LEB_CNT) {
        if (!quiet)
            ubifs_error(fs, "too few LEBs (%d), min. is %d", fs->leb_cnt, UBIFS_MIN_LEB_CNT);
        return -EINVAL;
    }
    if (fs->min_io_size <= 0 || (fs->min_io_size & (fs->min_io_size - 1))) {
        if (!quiet)
            ubifs_error(fs, "bad min. I/O size %d", fs->min_io_size);
        return -EINVAL;
    }
    if (fs->max_write_size < fs->min_io_size || fs->max_write_size % fs->min_io_size ||
        (fs->max_write_size & (fs->max_write_size - 1))) {
        if (!quiet)
            ubifs_error(fs, "bad write buffer size %d for %d min. I/O unit", fs->max_write_size, fs->min_io_size);
        return -EINVAL;
    }
    // Nodes are aligned to 8 bytes: a smaller unit counts as 8.
    if (fs->min_io_size < 8) {
        fs->min_io_size = 8;
        fs->min_io_shift = 3;
        if (fs->max_write_size < fs->min_io_size) {
            fs->max_write_size = fs->min_io_size;
            fs->max_write_bits = fs->min_io_shift;
        }
    }
    fs->ref_node_aligned = ubifs_align_to(UBIFS_REF_NODE_SZ, fs->min_io_size);
    fs->master_node_aligned = ubifs_align_to(UBIFS_MST_NODE_SZ, fs->min_io_size);
    fs->dead_wm = ubifs_align_to(UBIFS_MIN_WRITE_SZ, fs->min_io_size);
    fs->dark_wm = ubifs_align_to(UBIFS_MAX_NODE_SZ, fs->min_io_size);
    fs->key_bytes = UBIFS_SK_LEN;
    ubifs_init_ranges(fs, false);
    fs->leb_data_waste = fs->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    fs->max_bulk_bytes = min(UBIFS_MAX_BULK_READ, fs->leb_size);
    fs->log_reserve_bytes = fs->leb_size;
    return 0;
}

int ubifs_check_volume_empty(ubifs_fs* fs)
{
    fs->vol_empty = true;
    for (int lnum = 0; lnum < fs->leb_cnt; lnum++) {
        int n = ubifs_leb_mapped(fs, lnum);
        if (n < 0)
            return n;
        if (n) {
            fs->vol_empty = false;
            break;
        }
        _cond_resched();
    }
    if (fs->vol_empty && (fs->ro_media || fs->ro_mount)) {
        ubifs_error(fs, "can't format empty UBI volume: read-only %s", fs->ro_media ? "UBI volume" : "mount");
        return -EROFS;
    }
    if (fs->ro_media && !fs->ro_mount) {
        ubifs_error(fs, "cannot mount read-write - read-only media");
        return -EROFS;
    }
    return 0;
}

}  // namespace varnu
