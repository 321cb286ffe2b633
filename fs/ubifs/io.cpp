// LEB and node I/O: wrappers over the UBI volume calls, the node checker, node preparation,
// and the write-buffers through which the journal heads append nodes.
#include "ubifs.h"

#include <varnu/bug.h>
#include <varnu/crc32.h>
#include <varnu/dirty_limits.h>
#include <varnu/hexdump.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/fs.h>
#include <varnu/super.h>

namespace varnu {

// The checksum starts 8 bytes into the node, past the magic and the CRC field itself, so storing
// the CRC does not change its own input. A length below 8 would wrap to a huge size_t, so callers
// settle the length first; ubifs_verify_node does its range check before coming here.
static u32 node_crc(const void* node, int len)
{
    return crc32_le(UBIFS_CRC32_INIT, static_cast<const u8*>(node) + 8, size_t(len - 8));
}

// Sets the latch ro_error, which check_writable and the write-buffer code test before touching
// flash. Nothing here clears it again.
void ubifs_switch_to_ro(ubifs_fs* fs, int err)
{
    fs->ro_error = true;
    // From now on data nodes get their CRC checked on read, even if the mount asked to skip that.
    fs->skip_data_crc = false;
    if (fs->vfs_sb)
        fs->vfs_sb->s_flags |= SB_RDONLY;
    ubifs_warning(fs, "switched to read-only mode, error %d", err);
    dump_stack();
}

// Several layers may report the same failure, for instance a failed LEB write and then the
// background sync that caused it. The latch keeps the message and stack dump to the first error.
void ubifs_switch_to_ro_once(ubifs_fs* fs, int err)
{
    if (!fs->ro_error)
        ubifs_switch_to_ro(fs, err);
}

int ubifs_read_leb(const ubifs_fs* fs, int lnum, void* buf, int offs, int len, bool report_bad_data)
{
    int err = ubi_leb_read(fs->ubi_desc, lnum, static_cast<char*>(buf), offs, len, 0);
    // UBI returns -EBADMSG when the data came back with uncorrectable bit errors. The node loaders
    // pass false here and let the node checks decide whether the bytes are usable, so the message
    // is held back, but the code is still returned.
    if (err && (err != -EBADMSG || report_bad_data)) {
        ubifs_error(fs, "reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
        dump_stack();
    }
    return err;
}

// Being called on a read-only mount is a caller's mistake and trips the assertion; an earlier
// failure is an ordinary condition and gives -EROFS.
static int check_writable(ubifs_fs* fs)
{
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    return fs->ro_error ? -EROFS : 0;
}

static void write_failed(ubifs_fs* fs, int err)
{
    ubifs_switch_to_ro_once(fs, err);
    dump_stack();
}

// A change of flash: refused once the file system failed; a failure is reported by `report`
// and makes the file system read-only.
template <typename Op, typename Report>
static int leb_change_op(ubifs_fs* fs, Op op, Report report)
{
    // A refusal returns before `op` runs, so it is neither reported nor counted as a new failure.
    int err = check_writable(fs);
    if (err)
        return err;
    err = op();
    if (err) {
        report(err);
        write_failed(fs, err);
    }
    return err;
}

// Offset and length must suit UBI's minimal I/O unit, which is why callers round their length up
// to min_io_size. In recovery testing the call goes to the emulation layer instead of UBI, and its
// errors are handled the same way.
int ubifs_write_leb(ubifs_fs* fs, int lnum, const void* buf, int offs, int len)
{
    return leb_change_op(
        fs, [&] { return dbg_is_tst_rcvry(fs) ? dbg_emul_leb_write(fs, lnum, buf, offs, len)
                                               : ubi_leb_write(fs->ubi_desc, lnum, buf, offs, len); },
        [&](int err) { ubifs_error(fs, "writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err); });
}

// Replaces the whole contents of the LEB; UBI does this atomically, so after a power cut either
// the old or the new contents are found.
int ubifs_change_leb(ubifs_fs* fs, int lnum, const void* buf, int len)
{
    return leb_change_op(
        fs, [&] { return dbg_is_tst_rcvry(fs) ? dbg_emul_leb_change(fs, lnum, buf, len)
                                               : ubi_leb_change(fs->ubi_desc, lnum, buf, len); },
        [&](int err) { ubifs_error(fs, "changing %d bytes in LEB %d failed, error %d", len, lnum, err); });
}

int ubifs_unmap_leb(ubifs_fs* fs, int lnum)
{
    return leb_change_op(
        fs, [&] { return dbg_is_tst_rcvry(fs) ? dbg_emul_leb_unmap(fs, lnum) : ubi_leb_unmap(fs->ubi_desc, lnum); },
        [&](int err) { ubifs_error(fs, "unmap LEB %d failed, error %d", lnum, err); });
}

int ubifs_map_leb(ubifs_fs* fs, int lnum)
{
    return leb_change_op(
        fs, [&] { return dbg_is_tst_rcvry(fs) ? dbg_emul_leb_map(fs, lnum) : ubi_leb_map(fs->ubi_desc, lnum); },
        [&](int err) { ubifs_error(fs, "mapping LEB %d failed, error %d", lnum, err); });
}

// Returns a positive value if mapped, 0 if not, or a negative error. A failure here is logged but
// does not make the file system read-only, since nothing was being changed.
int ubifs_leb_mapped(const ubifs_fs* fs, int lnum)
{
    int err = ubi_is_mapped(fs->ubi_desc, lnum);
    if (err < 0) {
        ubifs_error(fs, "ubi_is_mapped failed for LEB %d, error %d", lnum, err);
        dump_stack();
    }
    return err;
}

// Increments first, so last_sqnum is the number handed out most recently: from 41 the caller gets
// 42. Past SQNUM_WATERMARK a number is still returned, but the file system turns read-only and the
// following LEB writes fail with -EROFS.
u64 ubifs_take_sqnum(ubifs_fs* fs)
{
    u64 sqnum = ++fs->last_sqnum;
    if (sqnum >= SQNUM_WARN_WATERMARK) [[unlikely]] {
        if (sqnum >= SQNUM_WATERMARK) {
            ubifs_error(fs, "sequence number overflow %llu, end of life", (unsigned long long)sqnum);
            ubifs_switch_to_ro_once(fs, -EINVAL);
        }
        ubifs_warning(fs, "running out of sequence numbers, end of life soon");
    }
    return sqnum;
}

// Fills a gap so that a scan can step over it. A gap with room for a pad node gets one, whose
// pad_len counts the bytes after it: pad = UBIFS_PAD_NODE_SZ + 72 gives pad_len = 72 and 72 zero
// bytes. A smaller gap is filled with UBIFS_PADDING_BYTE, and a gap of 0 is left alone.
void ubifs_fill_padding(const ubifs_fs* fs, void* buf, int pad)
{
    ubifs_assert(const_cast<ubifs_fs*>(fs), pad >= 0);
    auto* p = static_cast<u8*>(buf);
    if (pad >= UBIFS_PAD_NODE_SZ) {
        auto* pn = static_cast<ubifs_pad_node*>(buf);
        int rest = pad - UBIFS_PAD_NODE_SZ;
        pn->ch.magic = cpu_to_le32(UBIFS_NODE_MAGIC);
        // Pad nodes carry no sequence number, so padding does not use up the counter.
        pn->ch.sqnum = 0;
        pn->ch.len = cpu_to_le32(UBIFS_PAD_NODE_SZ);
        pn->ch.node_type = UBIFS_PAD_NODE;
        pn->ch.group_type = UBIFS_NO_NODE_GROUP;
        pn->ch.padding[0] = pn->ch.padding[1] = 0;
        pn->pad_len = cpu_to_le32(u32(rest));
        // Computed once the header and pad_len are in place, because it covers both.
        pn->ch.crc = cpu_to_le32(node_crc(pn, UBIFS_PAD_NODE_SZ));
        memset(p + UBIFS_PAD_NODE_SZ, 0, size_t(rest));
    } else if (pad > 0) {
        memset(p, UBIFS_PADDING_BYTE, size_t(pad));
    }
}

// Fills the common header except node_type and crc. The caller sets the type, and the CRC must
// come last because it covers these fields. With `pad`, the buffer must have room up to the next
// min_io_size boundary.
void ubifs_init_node_header(ubifs_fs* fs, void* node, int len, bool pad)
{
    ubifs_assert(fs, len >= UBIFS_CH_SZ);
    auto* ch = static_cast<ubifs_ch*>(node);
    ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
    ch->len = cpu_to_le32(u32(len));
    ch->group_type = UBIFS_NO_NODE_GROUP;
    ch->padding[0] = ch->padding[1] = 0;
    ch->sqnum = cpu_to_le64(ubifs_take_sqnum(fs));
    if (pad) {
        // Padding starts at the 8-byte boundary after the node, where a following node would
        // start. With len = 100 and min_io_size = 512, `at` is 104, `end` is 512 and 408 bytes are
        // filled.
        int at = ubifs_align8(len);
        int end = ubifs_align_to(at, fs->min_io_size);
        ubifs_fill_padding(fs, static_cast<u8*>(node) + at, end - at);
    }
}

// The caller must have written the body and node_type before this call, as a later change would no
// longer match the CRC. The CRC covers `len` bytes, not the padding behind them.
void ubifs_seal_node_at(ubifs_fs* fs, void* node, int len, int auth_offset, bool pad)
{
    (void)auth_offset;  // no authentication code is ever written
    ubifs_init_node_header(fs, node, len, pad);
    static_cast<ubifs_ch*>(node)->crc = cpu_to_le32(node_crc(node, len));
}

void ubifs_seal_node(ubifs_fs* fs, void* node, int len, bool pad) { ubifs_seal_node_at(fs, node, len, 0, pad); }

void ubifs_seal_group_node(ubifs_fs* fs, void* node, int len, bool last)
{
    ubifs_init_node_header(fs, node, len, false);
    auto* ch = static_cast<ubifs_ch*>(node);
    // The header routine has just stored UBIFS_NO_NODE_GROUP, so the group mark goes in after it
    // and before the CRC. Group nodes are left unpadded here.
    ch->group_type = last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP;
    ch->crc = cpu_to_le32(node_crc(node, len));
}

static bool length_in_range(const ubifs_fs* fs, int type, int len)
{
    // A max_len of 0 marks a type of fixed size, for which len is the exact size. Otherwise len
    // and max_len are inclusive bounds. `type` indexes the table, so it must have been checked
    // before.
    const ubifs_range& r = fs->ranges[type];
    if (r.max_len == 0)
        return len == r.len;
    return len >= r.len && len <= r.max_len;
}

// The checks build on each other: the type must be valid before it indexes the range table, and
// the length before the CRC runs over that many bytes. `buf` must hold as many bytes as the header
// claims. A bad magic or CRC gives -EUCLEAN, a bad type or length -EINVAL.
int ubifs_verify_node(const ubifs_fs* fs, const void* buf, int lnum, int offs, bool quiet, bool force_crc)
{
    auto* wfs = const_cast<ubifs_fs*>(fs);
    ubifs_assert(wfs, lnum >= 0 && lnum < fs->leb_cnt && offs >= 0);
    ubifs_assert(wfs, !(offs & 7) && offs < fs->leb_size);
    auto* ch = static_cast<const ubifs_ch*>(buf);
    int err = -EINVAL;
    u32 magic = le32_to_cpu(ch->magic);
    int type = ch->node_type;
    int len = int(le32_to_cpu(ch->len));

    if (magic != UBIFS_NODE_MAGIC) {
        if (!quiet)
            ubifs_error(fs, "bad magic %#08x, expected %#08x", magic, UBIFS_NODE_MAGIC);
        err = -EUCLEAN;
        goto bad;
    }
    if (type < 0 || type >= UBIFS_NODE_TYPES_CNT) {
        if (!quiet)
            ubifs_error(fs, "bad node type %d", type);
        goto bad;
    }
    // The sum is taken in 64 bits because a length near the top of the int range plus `offs` would
    // overflow an int and could pass as small.
    if (len < 0 || s64(offs) + len > fs->leb_size || !length_in_range(fs, type, len)) {
        if (quiet)
            return -EINVAL;
        ubifs_error(fs, "bad node length %d", len);
        if (type == UBIFS_DATA_NODE && len > UBIFS_DATA_NODE_SZ) {
            // The length runs past what can be trusted: show only the bytes that exist.
            int t = min(min(len, fs->leb_size - offs), UBIFS_MAX_DATA_NODE_SZ);
            ubifs_error(fs, "bad node at LEB %d:%d", lnum, offs);
            ubifs_error(fs, "\tprevent out-of-bounds memory access");
            ubifs_error(fs, "\ttruncated data node length      %d", t);
            ubifs_error(fs, "\tcorrupted data node:");
            print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, buf, size_t(t), false);
            dump_stack();
            return -EINVAL;
        }
        goto bad;
    }
    // Data nodes may go unchecked for speed, but not during mount or a remount to read-write, nor
    // when the caller forces the check. Magic, type and length have been checked by this point in
    // either case.
    if (type == UBIFS_DATA_NODE && !force_crc && !fs->mount_in_progress && !fs->remounting_rw &&
        fs->skip_data_crc)
        return 0;
    {
        u32 crc = node_crc(buf, len);
        u32 node_crc_read = le32_to_cpu(ch->crc);
        if (crc != node_crc_read) {
            if (!quiet)
                ubifs_error(fs, "bad CRC: calculated %#08x, read %#08x", crc, node_crc_read);
            err = -EUCLEAN;
            goto bad;
        }
    }
    return 0;

bad:
    if (!quiet) {
        ubifs_error(fs, "bad node at LEB %d:%d", lnum, offs);
        // Only the bytes up to the LEB's end can be held by the caller.
        dbg_print_node(fs, buf, fs->leb_size - offs);
        dump_stack();
    }
    return err;
}

// The node is padded in place and written in whole I/O units, so its buffer must be `len` rounded
// up to min_io_size: a 160-byte node with 2048-byte units needs 2048 bytes.
int ubifs_write_node_at(ubifs_fs* fs, void* node, int len, int lnum, int offs, int auth_offset)
{
    int buf_len = ubifs_align_to(len, fs->min_io_size);
    ubifs_assert(fs, lnum >= 0 && lnum < fs->leb_cnt && offs >= 0);
    ubifs_assert(fs, offs % fs->min_io_size == 0 && offs < fs->leb_size);
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    ubifs_assert(fs, !fs->space_fixup);
    // Tested before sealing, so a refused write uses no sequence number and leaves the node as it
    // was.
    if (fs->ro_error)
        return -EROFS;
    ubifs_seal_node_at(fs, node, len, auth_offset, true);
    int err = ubifs_write_leb(fs, lnum, node, offs, buf_len);
    if (err)
        dbg_print_node(fs, node, len);
    return err;
}

int ubifs_store_node(ubifs_fs* fs, void* node, int len, int lnum, int offs)
{
    return ubifs_write_node_at(fs, node, len, lnum, offs, 0);
}

// The checks after a node's bytes are in `buf`: type, node, length. 0, or the error.
static int check_loaded(const ubifs_fs* fs, const void* buf, int type, int len, int lnum, int offs, bool* mismatch)
{
    // `mismatch` tells the caller who has reported the failure. It is false when ubifs_verify_node
    // rejected the node, having dumped it itself unless quiet, and true when the type or length is
    // not the expected one and the dump is still to be made.
    auto* ch = static_cast<const ubifs_ch*>(buf);
    bool quiet = fs->quiet_probe;
    *mismatch = true;
    if (ch->node_type != type) {
        if (!quiet)
            ubifs_error(fs, "bad node type (%d but expected %d)", ch->node_type, type);
        return -EINVAL;
    }
    // The checker reads as many bytes as the header claims: a claim beyond what was read is
    // refused before, so that neither the CRC nor a dump reads past the buffer.
    int l = int(le32_to_cpu(ch->len));
    if (l > len || l < 0) {
        if (!quiet)
            ubifs_error(fs, "bad node length %d, expected %d", l, len);
        return -EINVAL;
    }
    int err = ubifs_verify_node(fs, buf, lnum, offs, quiet, false);
    if (err) {
        if (!quiet)
            ubifs_error(fs, "expected node type %d", type);
        *mismatch = false;
        return err;
    }
    // The node is sound in itself but shorter than the caller expected; longer claims were refused
    // above.
    if (l != len) {
        if (!quiet)
            ubifs_error(fs, "bad node length %d, expected %d", l, len);
        return -EINVAL;
    }
    return 0;
}

int ubifs_load_node(const ubifs_fs* fs, void* buf, int type, int len, int lnum, int offs)
{
    auto* wfs = const_cast<ubifs_fs*>(fs);
    ubifs_assert(wfs, lnum >= 0 && lnum < fs->leb_cnt && offs >= 0);
    ubifs_assert(wfs, len >= UBIFS_CH_SZ && offs + len <= fs->leb_size);
    ubifs_assert(wfs, !(offs & 7) && offs < fs->leb_size);
    ubifs_assert(wfs, type >= 0 && type < UBIFS_NODE_TYPES_CNT);

    int err = ubifs_read_leb(fs, lnum, buf, offs, len, false);
    // After -EBADMSG the buffer is still examined, since the node's own bytes may be intact. Other
    // read errors end the load.
    if (err && err != -EBADMSG)
        return err;
    bool mismatch;
    err = check_loaded(fs, buf, type, len, lnum, offs, &mismatch);
    if (!err)
        return 0;
    // The checker's own code is passed on, so a caller can tell -EUCLEAN from the -EINVAL of a
    // mismatch.
    if (!mismatch)
        return err;
    if (!fs->quiet_probe) {
        ubifs_error(fs, "bad node at LEB %d:%d, LEB mapping status %d", lnum, offs, ubi_is_mapped(fs->ubi_desc, lnum));
        dbg_print_node(fs, buf, len);
        dump_stack();
    }
    return -EINVAL;
}

int ubifs_load_node_wbuf(ubifs_write_buffer* wbuf, void* buf, int type, int len, int lnum, int offs)
{
    const ubifs_fs* fs = wbuf->fs;
    // A node in another LEB, or one that ends at or before the buffer's start, lies wholly on
    // flash.
    if (wbuf->lnum != lnum || offs + len <= wbuf->offs)
        return ubifs_load_node(fs, buf, type, len, lnum, offs);
    // A length from a damaged index or journal may reach past what the buffer holds: nothing
    // is there to copy.
    if (offs + len > wbuf->offs + wbuf->used) {
        ubifs_error(fs, "bad node at LEB %d:%d: %d bytes, past the write-buffer's end at %d", lnum, offs, len,
                    wbuf->offs + wbuf->used);
        return -EINVAL;
    }

    // A node may begin on flash and end in the buffer. With wbuf->offs = 4096 and a 200-byte node
    // at 4000, `from` is 96: 104 bytes are copied from the start of the buffer and the first 96
    // are read from flash.
    int from = max(0, wbuf->offs - offs);  // first byte of buf that the buffer holds
    int rlen = len - from;
    memcpy(static_cast<u8*>(buf) + from, wbuf->data + offs + from - wbuf->offs, size_t(rlen));
    if (from > 0) {
        int err = ubifs_read_leb(fs, lnum, buf, offs, from, false);
        if (err && err != -EBADMSG)
            return err;
    }
    bool mismatch;
    if (!check_loaded(fs, buf, type, len, lnum, offs, &mismatch))
        return 0;
    ubifs_error(fs, "bad node at LEB %d:%d", lnum, offs);
    dbg_print_node(fs, buf, len);
    dump_stack();
    return -EINVAL;
}

// The window rule: up to the next max_write_size boundary, or the LEB's end.
static void new_window(ubifs_write_buffer* wbuf)
{
    // Ending the window on a max_write_size boundary lets later writes be full, aligned units.
    // With max_write_size = 2048 and offs = 2560, the window is 1536 bytes and ends at 4096. The
    // mask test relies on max_write_size being a power of two.
    const ubifs_fs* fs = wbuf->fs;
    int r = fs->leb_size - wbuf->offs;
    if (r < fs->max_write_size)
        wbuf->size = r;
    else if (wbuf->offs & (fs->max_write_size - 1))
        wbuf->size = ubifs_align_to(wbuf->offs, fs->max_write_size) - wbuf->offs;
    else
        wbuf->size = fs->max_write_size;
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
}

static void check_wbuf(ubifs_write_buffer* wbuf)
{
    // The invariants between operations: free space is a multiple of 8, the window is made of
    // whole min_io_size units inside the LEB, and it ends on a max_write_size boundary unless the
    // LEB's end is closer than one such unit.
    ubifs_fs* fs = wbuf->fs;
    ubifs_assert(fs, !(wbuf->avail & 7));
    ubifs_assert(fs, wbuf->offs + wbuf->size <= fs->leb_size);
    ubifs_assert(fs, wbuf->size >= fs->min_io_size && wbuf->size <= fs->max_write_size);
    ubifs_assert(fs, wbuf->size % fs->min_io_size == 0);
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    ubifs_assert(fs, !fs->space_fixup);
    if (fs->leb_size - wbuf->offs >= fs->max_write_size)
        ubifs_assert(fs, !((wbuf->offs + wbuf->size) % fs->max_write_size));
}

static void cancel_timer(ubifs_write_buffer* wbuf)
{
    if (wbuf->timer_off)
        return;
    // Clears an expiry that has already been noted, so that the background sync does not flush on
    // behalf of an old deadline.
    wbuf->sync_due = false;
    hrtimer_cancel(&wbuf->timer);
}

static void start_timer(ubifs_write_buffer* wbuf)
{
    // The interval is in hundredths of a second, and a tenth of it is allowed as slack: 500 gives
    // an expiry between 5 and 5.5 seconds from now.
    u64 w = u64(dirty_writeback_interval);
    ubifs_assert(wbuf->fs, !hrtimer_active(&wbuf->timer));
    hrtimer_start_range_ns(&wbuf->timer, ktime_t(w * 10000000ULL), w * 1000000ULL, HRTIMER_RELATIVE);
}

int ubifs_wbuf_setup(ubifs_fs* fs, ubifs_write_buffer* wbuf)
{
    wbuf->data = static_cast<u8*>(kmalloc(size_t(fs->max_write_size), GFP_KERNEL));
    if (!wbuf->data)
        return -ENOMEM;
    // A node is at least a header long, so this bounds how many nodes can share one buffer.
    // ubifs_wbuf_note_inode uses the same limit.
    size_t n = size_t(fs->max_write_size / UBIFS_CH_SZ + 1);
    wbuf->ino_list = static_cast<u64*>(kmalloc(n * sizeof(u64), GFP_KERNEL));
    if (!wbuf->ino_list) {
        kfree(wbuf->data);
        wbuf->data = nullptr;
        return -ENOMEM;
    }
    wbuf->used = 0;
    // -1 means no LEB is assigned; ubifs_wbuf_flush then does nothing. ubifs_wbuf_set_position
    // must run before the first append and computes the real window.
    wbuf->lnum = wbuf->offs = -1;
    wbuf->size = wbuf->avail = fs->max_write_size - (fs->leb_offset % fs->max_write_size);
    wbuf->on_sync = nullptr;
    __mutex_init(&wbuf->io_mutex, "&wbuf->io_mutex", nullptr);
    wbuf->ino_count = 0;
    wbuf->fs = fs;
    wbuf->sync_due = false;
    hrtimer_init(&wbuf->timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    wbuf->timer.callback = ubifs_wbuf_timer_expired;
    return 0;
}

void ubifs_wbuf_release(ubifs_write_buffer* wbuf)
{
    // `data` is null if setup failed or release has already run, and the timer must not be touched
    // then. It is stopped before the memory goes. Bytes still in the buffer are dropped, not
    // written.
    if (!wbuf->timer_off && wbuf->data)
        hrtimer_cancel(&wbuf->timer);
    kfree(wbuf->ino_list);
    kfree(wbuf->data);
    wbuf->ino_list = nullptr;
    wbuf->data = nullptr;
}

// An hrtimer callback cannot sleep, so it neither takes io_mutex nor writes. It marks this buffer
// and the file system and wakes the background thread, whose work is done by
// ubifs_sync_wbufs_background. The timer is one-shot; the next append arms it again.
hrtimer_restart ubifs_wbuf_timer_expired(hrtimer* timer)
{
    auto* wbuf = container_of(timer, &ubifs_write_buffer::timer);
    ubifs_fs* fs = wbuf->fs;
    wbuf->sync_due = true;
    fs->wbufs_need_flush = true;
    if (fs->bg_thread && !fs->bg_thread_kicked) {
        fs->bg_thread_kicked = true;
        wake_up_process(fs->bg_thread);
    }
    return HRTIMER_STOP;
}

int ubifs_wbuf_set_position(ubifs_write_buffer* wbuf, int lnum, int offs)
{
    ubifs_fs* fs = wbuf->fs;
    ubifs_assert(fs, lnum >= 0 && lnum < fs->leb_cnt && lnum != wbuf->lnum);
    ubifs_assert(fs, offs >= 0 && offs <= fs->leb_size);
    ubifs_assert(fs, offs % fs->min_io_size == 0 && !(offs & 7));
    // Moving would lose pending bytes, so the buffer must be flushed before it gets a new LEB.
    ubifs_assert(fs, !wbuf->used);
    wbuf->lnum = lnum;
    wbuf->offs = offs;
    new_window(wbuf);
    return 0;
}

// Writes out a partly filled window, to be called with io_mutex held, as ubifs_wbuf_flush_locked
// does. With 2048-byte windows, 512-byte I/O units, offs = 0 and used = 704, it pads 320 bytes,
// writes 1024, and leaves a window of 1024 bytes at offset 1024.
int ubifs_wbuf_flush(ubifs_write_buffer* wbuf)
{
    ubifs_fs* fs = wbuf->fs;
    cancel_timer(wbuf);
    if (!wbuf->used || wbuf->lnum == -1)
        return 0;
    check_wbuf(wbuf);
    if (fs->ro_error)
        return -EROFS;

    int sync_len = ubifs_align_to(wbuf->used, fs->min_io_size);
    int pad = sync_len - wbuf->used;
    ubifs_fill_padding(fs, wbuf->data + wbuf->used, pad);
    int err = ubifs_write_leb(fs, wbuf->lnum, wbuf->data, wbuf->offs, sync_len);
    // Position and contents stay as they were on failure; the write helper has already made the
    // file system read-only.
    if (err)
        return err;
    wbuf->offs += sync_len;
    new_window(wbuf);
    wbuf->ino_count = 0;
    // The callback learns the LEB's remaining free space and how many bytes went to padding.
    if (wbuf->on_sync)
        return wbuf->on_sync(fs, wbuf->lnum, fs->leb_size - wbuf->offs, pad);
    return 0;
}

int ubifs_wbuf_flush_locked(ubifs_write_buffer* wbuf)
{
    mutex_lock(&wbuf->io_mutex);
    int err = ubifs_wbuf_flush(wbuf);
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

// Appends a node, taking up its length rounded to 8. If it fits the window it is copied there, and
// a window that becomes full is written at once. Otherwise the window is completed, whole
// max_write_size units follow, and the rest stays in the buffer. io_mutex must be held throughout.
int ubifs_wbuf_append(ubifs_write_buffer* wbuf, const void* buf, int len)
{
    ubifs_fs* fs = wbuf->fs;
    const u8* src = static_cast<const u8*>(buf);
    int aligned = ubifs_align8(len);
    int written = 0;  // bytes of the node already on flash
    int err;

    ubifs_assert(fs, len > 0 && wbuf->lnum >= 0 && wbuf->lnum < fs->leb_cnt && wbuf->offs >= 0);
    ubifs_assert(fs, wbuf->offs % fs->min_io_size == 0 && !(wbuf->offs & 7) && wbuf->offs <= fs->leb_size);
    ubifs_assert(fs, wbuf->avail > 0 && wbuf->avail <= wbuf->size);
    ubifs_assert(fs, mutex_is_locked(&wbuf->io_mutex));
    check_wbuf(wbuf);

    // Tested before the timer is cancelled, so on -ENOSPC the pending bytes and their deadline
    // stand unchanged.
    if (fs->leb_size - wbuf->offs - wbuf->used < aligned) {
        err = -ENOSPC;
        goto out;
    }
    // The deadline is restarted at the end, so it runs from the latest append that left bytes in
    // the buffer.
    cancel_timer(wbuf);
    if (fs->ro_error)
        return -EROFS;

    if (aligned <= wbuf->avail) {
        memcpy(wbuf->data + wbuf->used, src, size_t(len));
        ubifs_assert(fs, aligned - len < 8);
        ubifs_fill_padding(fs, wbuf->data + wbuf->used + len, aligned - len);
        if (aligned == wbuf->avail) {
            err = ubifs_write_leb(fs, wbuf->lnum, wbuf->data, wbuf->offs, wbuf->size);
            if (err)
                goto out;
            wbuf->offs += wbuf->size;
            // A full window ends on a max_write_size boundary or at the LEB's end, so the next one
            // needs no alignment step.
            wbuf->size = min(fs->max_write_size, fs->leb_size - wbuf->offs);
            wbuf->avail = wbuf->size;
            wbuf->used = 0;
            wbuf->ino_count = 0;
        } else {
            wbuf->avail -= aligned;
            wbuf->used += aligned;
        }
        goto exit;
    }

    // Both branches take whole window bytes from the node. That is within `len`: the window space
    // is a multiple of 8 and smaller than `aligned`, while `aligned` exceeds `len` by at most 7.
    if (wbuf->used) {
        // Complete the window with the node's first bytes.
        memcpy(wbuf->data + wbuf->used, src, size_t(wbuf->avail));
        err = ubifs_write_leb(fs, wbuf->lnum, wbuf->data, wbuf->offs, wbuf->size);
        if (err)
            goto out;
        wbuf->offs += wbuf->size;
        written = wbuf->avail;
    } else if (wbuf->offs & (fs->max_write_size - 1)) {
        // An unaligned start: the first partial window straight from the node.
        err = ubifs_write_leb(fs, wbuf->lnum, src, wbuf->offs, wbuf->size);
        if (err)
            goto out;
        wbuf->offs += wbuf->size;
        written = wbuf->size;
    }

    {
        // With 2048-byte units, 512 bytes free and a 3000-byte node, 512 bytes completed the
        // window, so `rest` is 2488: one unit goes directly and 440 bytes stay buffered.
        int rest = aligned - written;
        int n = rest >> fs->max_write_bits;
        if (n) {
            int bytes = n << fs->max_write_bits;
            // Units that hold only node bytes go straight from the node; a last unit that
            // ends in its alignment padding goes through the buffer.
            int direct = min(bytes, ((len - written) >> fs->max_write_bits) << fs->max_write_bits);
            if (direct) {
                err = ubifs_write_leb(fs, wbuf->lnum, src + written, wbuf->offs, direct);
                if (err)
                    goto out;
                wbuf->offs += direct;
                written += direct;
            }
            // Happens when the node's padding completes a unit. For len = 4093 and 2048-byte
            // units, `aligned` is 4096: 2048 bytes go directly, then 2045 node bytes and 3 padding
            // bytes go through the buffer.
            if (direct < bytes) {
                int copy = len - written;
                memcpy(wbuf->data, src + written, size_t(copy));
                ubifs_fill_padding(fs, wbuf->data + copy, fs->max_write_size - copy);
                err = ubifs_write_leb(fs, wbuf->lnum, wbuf->data, wbuf->offs, fs->max_write_size);
                if (err)
                    goto out;
                wbuf->offs += fs->max_write_size;
                written += fs->max_write_size;
            }
        }
        int left = aligned - written;
        // Has meaning only while `left` is nonzero; `written` may already count padding and exceed
        // `len`.
        int copy = len - written;
        if (left) {
            // The node's tail and its 0..7 padding bytes.
            memcpy(wbuf->data, src + written, size_t(copy));
            ubifs_fill_padding(fs, wbuf->data + copy, left - copy);
        }
        wbuf->size = min(fs->max_write_size, fs->leb_size - wbuf->offs);
        wbuf->avail = wbuf->size - left;
        wbuf->used = left;
        // The earlier contents are on flash, so the inodes noted for them no longer need a flush.
        // A note for the node just appended has to follow this call.
        wbuf->ino_count = 0;
    }

exit:
    // Runs after an append that stayed in memory too; the free space passed on excludes the
    // buffered bytes, and no padding was wasted.
    if (wbuf->on_sync) {
        err = wbuf->on_sync(fs, wbuf->lnum, fs->leb_size - wbuf->offs - wbuf->used, 0);
        if (err)
            goto out;
    }
    if (wbuf->used && !wbuf->timer_off)
        start_timer(wbuf);
    return 0;

out:
    ubifs_error(fs, "cannot write %d bytes to LEB %d:%d, error %d", len - written, wbuf->lnum, wbuf->offs, err);
    dbg_print_node(fs, buf, len);
    dump_stack();
    return err;
}

void ubifs_wbuf_note_inode(ubifs_write_buffer* wbuf, u64 inum)
{
    // With nothing buffered, the node went to flash in full and there is nothing to track.
    if (!wbuf->data || !wbuf->used)
        return;
    if (wbuf->ino_count < wbuf->fs->max_write_size / UBIFS_CH_SZ + 1)
        wbuf->ino_list[wbuf->ino_count++] = inum;
}

static bool wbuf_has_inode(const ubifs_write_buffer* wbuf, u64 inum)
{
    for (int i = 0; i < wbuf->ino_count; i++)
        if (wbuf->ino_list[i] == inum)
            return true;
    return false;
}

// Flushes the buffers that hold nodes of this inode, so that they reach flash. The GCHD head is
// passed over.
int ubifs_sync_wbufs_of_inode(ubifs_fs* fs, const inode* ino)
{
    for (int i = 0; i < fs->head_cnt; i++) {
        ubifs_write_buffer* wbuf = &fs->heads[i].wbuf;
        if (i == GCHD || !wbuf_has_inode(wbuf, ino->i_ino))
            continue;
        mutex_lock(&wbuf->io_mutex);
        int err = 0;
        // Looked up again under the mutex, because another flush may have emptied the buffer while
        // this one waited.
        if (wbuf_has_inode(wbuf, ino->i_ino))
            err = ubifs_wbuf_flush(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err) {
            ubifs_switch_to_ro_once(fs, err);
            return err;
        }
    }
    return 0;
}

int ubifs_sync_wbufs_background(ubifs_fs* fs)
{
    int err = 0;
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    if (!fs->wbufs_need_flush)
        return 0;
    // Cleared before the scan, so a timer that expires during it sets the flag anew for the next
    // run.
    fs->wbufs_need_flush = false;
    if (fs->ro_error) {
        err = -EROFS;
        goto out_timers;
    }
    for (int i = 0; i < fs->head_cnt; i++) {
        ubifs_write_buffer* wbuf = &fs->heads[i].wbuf;
        _cond_resched();
        // Someone else is working on this buffer, so it is passed over instead of making the
        // thread wait.
        if (mutex_is_locked(&wbuf->io_mutex))
            continue;
        mutex_lock(&wbuf->io_mutex);
        if (wbuf->sync_due)
            err = ubifs_wbuf_flush(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err) {
            ubifs_error(fs, "cannot sync write-buffer, error %d", err);
            ubifs_switch_to_ro_once(fs, err);
            goto out_timers;
        }
    }
    return 0;

out_timers:
    // After a failure no flush can succeed, so the timers of all heads are stopped rather than
    // left to wake the thread again.
    for (int i = 0; i < fs->head_cnt; i++) {
        ubifs_write_buffer* wbuf = &fs->heads[i].wbuf;
        mutex_lock(&wbuf->io_mutex);
        cancel_timer(wbuf);
        mutex_unlock(&wbuf->io_mutex);
    }
    return err;
}

}  // namespace varnu
