// Dumps of headers and records for error reports, the per-device debugging knobs under the
// debug file system, the fault injections they switch on, and the power-cut emulation of the
// header writers.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/hexdump.h>
#include <varnu/inode.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/prandom.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

#include "ubi.h"

namespace varnu {

// Prints on-flash headers, in-memory volume and attach records and raw flash to the kernel log,
// and lets a tester switch checks and simulated faults on per device through debugfs. A write to a
// knob file is matched by dentry to a field of the device's debug record; the fault functions read
// the same fields, roll a random number and tell their caller whether to pretend a failure. The
// power-cut emulation also keeps a countdown there between calls. A separate read-only file walks
// the PEBs and lists erase counts. The root directory has to be created before the device
// directories, which are placed under it.
void ubi_hexdump(const void* buf, int len)
{
    // A zero or negative length prints nothing. Without the test a negative int would become a
    // huge size_t in the cast below.
    if (len > 0)
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, size_t(len), true);
}

// Best effort: when the temporary buffer cannot be allocated, the dump is silently skipped.
// vmalloc fits here because len can be as large as a whole eraseblock and the buffer need not be
// physically contiguous.
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len)
{
    u8* buf = static_cast<u8*>(vmalloc(static_cast<unsigned long>(len)));
    if (!buf)
        return;
    size_t read = 0;
    // Widened before multiplying, since a byte address can exceed 32 bits: PEB 20000 of 262144
    // bytes starts at 5242880000.
    u64 addr = u64(pnum) * u64(ubi->peb_size) + u64(offset);
    int err = mtd_read(ubi->mtd, addr, size_t(len), &read, buf);
    // A bit-flip result means the data was corrected, so the buffer is valid and still worth
    // dumping. Any other error leaves the contents unreliable, and just the error and the byte
    // count are logged.
    if (err && !mtd_is_bitflip(err)) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zu bytes", err, len,
                pnum, offset, read);
    } else {
        ubi_msg(ubi, "dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
        ubi_hexdump(buf, len);
    }
    vfree(buf);
}

// The header is passed as it lies on flash, in big-endian order, so the multi-byte fields are
// converted before printing. The raw bytes follow, which shows what was really there when a field
// is corrupted.
void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr)
{
    pr_err("Erase counter header dump:\n");
    pr_err("\tmagic          %#08x\n", be32_to_cpu(ec_hdr->magic));
    pr_err("\tversion        %d\n", int(ec_hdr->version));
    pr_err("\tec             %llu\n", static_cast<unsigned long long>(be64_to_cpu(ec_hdr->ec)));
    pr_err("\tvid_hdr_offset %d\n", int(be32_to_cpu(ec_hdr->vid_hdr_offset)));
    pr_err("\tdata_offset    %d\n", int(be32_to_cpu(ec_hdr->data_offset)));
    pr_err("\timage_seq      %d\n", int(be32_to_cpu(ec_hdr->image_seq)));
    pr_err("\thdr_crc        %#08x\n", be32_to_cpu(ec_hdr->hdr_crc));
    pr_err("erase counter header hexdump:\n");
    ubi_hexdump(ec_hdr, UBI_EC_HDR_SIZE);
}

// Same scheme as the erase counter dump. Fields cast to int show large unsigned values as negative
// numbers, so 0xffffffff from erased flash appears as -1.
void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr)
{
    pr_err("Volume identifier header dump:\n");
    pr_err("\tmagic     %08x\n", be32_to_cpu(vid_hdr->magic));
    pr_err("\tversion   %d\n", int(vid_hdr->version));
    pr_err("\tvol_type  %d\n", int(vid_hdr->vol_type));
    pr_err("\tcopy_flag %d\n", int(vid_hdr->copy_flag));
    pr_err("\tcompat    %d\n", int(vid_hdr->compat));
    pr_err("\tvol_id    %d\n", int(be32_to_cpu(vid_hdr->vol_id)));
    pr_err("\tlnum      %d\n", int(be32_to_cpu(vid_hdr->lnum)));
    pr_err("\tdata_size %d\n", int(be32_to_cpu(vid_hdr->data_size)));
    pr_err("\tused_ebs  %d\n", int(be32_to_cpu(vid_hdr->used_ebs)));
    pr_err("\tdata_pad  %d\n", int(be32_to_cpu(vid_hdr->data_pad)));
    pr_err("\tsqnum     %llu\n", static_cast<unsigned long long>(be64_to_cpu(vid_hdr->sqnum)));
    pr_err("\thdr_crc   %08x\n", be32_to_cpu(vid_hdr->hdr_crc));
    pr_err("Volume identifier header hexdump:\n");
    ubi_hexdump(vid_hdr, UBI_VID_HDR_SIZE);
}

namespace {

// Prints the name as a string just when the recorded length is in range and agrees with the real
// one. The range test comes first, and strnlen is bounded so a name without a terminator is not
// run past its limit. With length 5 recorded for "root", strnlen gives 4, and the first five
// characters are printed one by one instead.
void dump_name(const char* name, int name_len)
{
    if (name_len >= 0 && name_len <= UBI_VOL_NAME_MAX &&
        int(strnlen(name, UBI_VOL_NAME_MAX + 1)) == name_len)
        pr_err("\tname            %s\n", name);
    else
        pr_err("\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3],
               name[4]);
}

}  // namespace

// Takes the in-memory volume, whose fields are already in CPU order, unlike the volume table
// record below.
void ubi_dump_vol_info(const ubi_volume* vol)
{
    pr_err("Volume information dump:\n");
    pr_err("\tvol_id          %d\n", vol->vol_id);
    pr_err("\treserved_pebs   %d\n", vol->reserved_pebs);
    pr_err("\talignment       %d\n", vol->alignment);
    pr_err("\tdata_pad        %d\n", vol->data_pad);
    pr_err("\tvol_type        %d\n", vol->vol_type);
    pr_err("\tname_len        %d\n", vol->name_len);
    pr_err("\tusable_leb_size %d\n", vol->usable_leb_size);
    pr_err("\tused_ebs        %d\n", vol->used_ebs);
    pr_err("\tused_bytes      %lld\n", static_cast<long long>(vol->used_bytes));
    pr_err("\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
    pr_err("\tcorrupted       %d\n", int(vol->corrupted));
    pr_err("\tupd_marker      %d\n", int(vol->upd_marker));
    dump_name(vol->name, vol->name_len);
}

void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx)
{
    // Converted once because both the printout and the name check use it. Being 16 bits wide on
    // flash, it can be anything from 0 to 65535, which dump_name has to bound.
    int name_len = be16_to_cpu(r->name_len);
    pr_err("Volume table record %d dump:\n", idx);
    pr_err("\treserved_pebs   %d\n", int(be32_to_cpu(r->reserved_pebs)));
    pr_err("\talignment       %d\n", int(be32_to_cpu(r->alignment)));
    pr_err("\tdata_pad        %d\n", int(be32_to_cpu(r->data_pad)));
    pr_err("\tvol_type        %d\n", int(r->vol_type));
    pr_err("\tupd_marker      %d\n", int(r->upd_marker));
    pr_err("\tname_len        %d\n", name_len);
    // An empty name is reported as NULL whatever the recorded length says, so dump_name sees just
    // records whose name has a first character.
    if (r->name[0] == '\0')
        pr_err("\tname            NULL\n");
    else
        dump_name(r->name, name_len);
    pr_err("\tcrc             %#08x\n", be32_to_cpu(r->crc));
}

void ubi_dump_av(const attach_volume* av)
{
    pr_err("Volume attaching information dump:\n");
    pr_err("\tvol_id         %d\n", av->vol_id);
    pr_err("\thighest_lnum   %d\n", av->highest_lnum);
    pr_err("\tleb_count      %d\n", av->leb_count);
    pr_err("\tcompat         %d\n", av->compat);
    pr_err("\tvol_type       %d\n", av->vol_type);
    pr_err("\tused_ebs       %d\n", av->used_ebs);
    pr_err("\tlast_data_size %d\n", av->last_data_size);
    pr_err("\tdata_pad       %d\n", av->data_pad);
}

// The type selects how much is printed: zero adds the LEB number, scrub flag and sequence number,
// while other values give just the erase counter and PEB number.
void ubi_dump_aeb(const attach_peb* aeb, int type)
{
    pr_err("eraseblock attaching information dump:\n");
    pr_err("\tec       %d\n", aeb->ec);
    pr_err("\tpnum     %d\n", aeb->pnum);
    if (type == 0) {
        pr_err("\tlnum     %d\n", aeb->lnum);
        pr_err("\tscrub    %d\n", int(aeb->scrub));
        pr_err("\tsqnum    %llu\n", static_cast<unsigned long long>(aeb->sqnum));
    }
}

// ---- fault injection ----

bool ubi_dbg_is_bitflip(const ubi_device* ubi)
{
    // About one call in 200 reports a bit-flip while the knob is on. With the knob off, the short
    // circuit means no random number is drawn.
    return ubi->dbg.emulate_bitflips && prandom_u32() % 200 == 0;
}

bool ubi_dbg_is_write_failure(const ubi_device* ubi)
{
    // Shares its knob with the erase failures below but has its own rate, about one call in 500.
    return ubi->dbg.emulate_io_failures && prandom_u32() % 500 == 0;
}

bool ubi_dbg_is_erase_failure(const ubi_device* ubi)
{
    // About one call in 400, so a single knob exercises both failure paths at different rates.
    return ubi->dbg.emulate_io_failures && prandom_u32() % 400 == 0;
}

// Returns 1 on the call where the power is to fail and 0 otherwise. The caller argument is a bit
// tested against the knob's mask, so each kind of header write can be enabled separately, while
// the enabled kinds count down one shared counter.
int ubi_dbg_power_cut(ubi_device* ubi, int caller)
{
    if (!(ubi->dbg.emulate_power_cut & unsigned(caller)))
        return 0;

    // Zero means not armed. The arming call itself never cuts, and after a cut the counter is back
    // at zero, so a later matching call arms it again.
    if (ubi->dbg.power_cut_counter == 0) {
        // Arming: the cut comes after between min and max further header writes.
        unsigned range = ubi->dbg.power_cut_min;
        // The upper bound is exclusive: min 5 and max 8 give 5, 6 or 7. When max is not above min,
        // the count is exactly min, and the test also keeps the modulus from being zero or
        // wrapping.
        if (ubi->dbg.power_cut_max > ubi->dbg.power_cut_min)
            range += prandom_u32() % (ubi->dbg.power_cut_max - ubi->dbg.power_cut_min);
        ubi->dbg.power_cut_counter = int(range);
        return 0;
    }

    // With 5 armed, the next four matching calls leave 4, 3, 2 and 1 and return 0; the fifth
    // reaches zero and cuts.
    ubi->dbg.power_cut_counter--;
    if (ubi->dbg.power_cut_counter)
        return 0;

    ubi_msg(ubi, "XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX");
    // Read-only mode makes the later LEB writes and unmaps fail with -EROFS, so the flash stays as
    // the simulated cut left it.
    if (!ubi->ro_mode)
        ubi_enter_ro_mode(ubi);
    return 1;
}

// ---- debug file system ----

namespace {

// Parent of the per-device directories; null before ubi_debugfs_init succeeds and after
// ubi_debugfs_exit.
dentry* dfs_rootdir;

// Which knob a file is, told apart by its dentry in the device's record.
enum class knob { chk_gen, chk_io, chk_fastmap, disable_bgt, bitflips, io_failures, power_cut,
                  power_cut_min, power_cut_max, none };

// All knob files share one set of file operations and carry the same device number, so the dentry
// is what distinguishes them. A dentry that matches no slot gives none, which read and write turn
// into -EINVAL.
knob knob_of(const ubi_device* ubi, const dentry* d)
{
    const ubi_debug_info& dbg = ubi->dbg;
    if (d == dbg.dfs_chk_gen) return knob::chk_gen;
    if (d == dbg.dfs_chk_io) return knob::chk_io;
    if (d == dbg.dfs_chk_fastmap) return knob::chk_fastmap;
    if (d == dbg.dfs_disable_bgt) return knob::disable_bgt;
    if (d == dbg.dfs_emulate_bitflips) return knob::bitflips;
    if (d == dbg.dfs_emulate_io_failures) return knob::io_failures;
    if (d == dbg.dfs_emulate_power_cut) return knob::power_cut;
    if (d == dbg.dfs_power_cut_min) return knob::power_cut_min;
    if (d == dbg.dfs_power_cut_max) return knob::power_cut_max;
    return knob::none;
}

// The inode holds the device number, not a pointer, so each access looks the device up afresh and
// gets -ENODEV once it is gone.
int file_ubi_num(const filp* file)
{
    return int(reinterpret_cast<uintptr_t>(file->f_inode->i_private));
}

ssize_t dfs_file_read(filp* file, char __user* user_buf, size_t count, s64* ppos)
{
    ubi_device* ubi = ubi_get_device(file_ubi_num(file));
    if (!ubi)
        return -ENODEV;

    // Large enough for the longest value: a 32-bit unsigned takes ten digits, plus newline and
    // terminator.
    char buf[16];
    int len = 0;
    ubi_debug_info& d = ubi->dbg;
    ssize_t ret = 0;
    switch (knob_of(ubi, file->f_path.dentry)) {
    case knob::chk_gen: len = scnprintf(buf, sizeof(buf), "%d\n", int(d.chk_gen)); break;
    case knob::chk_io: len = scnprintf(buf, sizeof(buf), "%d\n", int(d.chk_io)); break;
    case knob::chk_fastmap: len = scnprintf(buf, sizeof(buf), "%d\n", int(d.chk_fastmap)); break;
    case knob::disable_bgt: len = scnprintf(buf, sizeof(buf), "%d\n", int(d.disable_bgt)); break;
    case knob::bitflips: len = scnprintf(buf, sizeof(buf), "%d\n", int(d.emulate_bitflips)); break;
    case knob::io_failures:
        len = scnprintf(buf, sizeof(buf), "%d\n", int(d.emulate_io_failures));
        break;
    case knob::power_cut: len = scnprintf(buf, sizeof(buf), "%u\n", unsigned(d.emulate_power_cut)); break;
    case knob::power_cut_min: len = scnprintf(buf, sizeof(buf), "%u\n", d.power_cut_min); break;
    case knob::power_cut_max: len = scnprintf(buf, sizeof(buf), "%u\n", d.power_cut_max); break;
    case knob::none: ret = -EINVAL; break;
    }
    // The helper honours the file position, so a second read after the whole value was returned
    // yields 0 and tools such as cat stop.
    if (!ret)
        ret = simple_read_from_buffer(user_buf, count, ppos, buf, size_t(len));
    ubi_device_put(ubi);
    return ret;
}

ssize_t dfs_file_write(filp* file, const char __user* user_buf, size_t count, s64*)
{
    ubi_device* ubi = ubi_get_device(file_ubi_num(file));
    if (!ubi)
        return -ENODEV;

    char buf[8] = {};
    // Copies at most seven bytes, leaving the last byte of the zeroed buffer as terminator for the
    // parsers below.
    size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    ssize_t ret = ssize_t(count);
    ubi_debug_info& d = ubi->dbg;
    knob k = knob_of(ubi, file->f_path.dentry);

    if (user_copy_in(buf, user_buf, n)) {
        ret = -EFAULT;
        goto out;
    }
    // Strips the newline that echo appends, and trailing spaces, so "16\n" is parsed as "16".
    for (size_t i = n; i > 0 && (buf[i - 1] == '\n' || buf[i - 1] == ' '); i--)
        buf[i - 1] = '\0';

    // The limits take full numbers, and base 0 accepts decimal, hexadecimal or octal. The two are
    // stored without being compared, since the arming code copes with a max that is not above min.
    if (k == knob::power_cut_min || k == knob::power_cut_max) {
        unsigned v;
        if (kstrtouint(buf, 0, &v)) {
            ret = -EINVAL;
            goto out;
        }
        (k == knob::power_cut_min ? d.power_cut_min : d.power_cut_max) = v;
        goto out;
    }
    if (k == knob::power_cut) {
        int v;
        if (kstrtoint(buf, 0, &v)) {
            ret = -EINVAL;
            goto out;
        }
        // Just the two low bits are kept as the caller mask: 3 enables both kinds, 5 is stored as
        // 1 and 4 as 0.
        d.emulate_power_cut = unsigned(v) & 3;
        goto out;
    }

    {
        unsigned val;
        // For the on/off knobs the first character alone decides; an empty or other input is
        // refused and the setting stays unchanged.
        if (buf[0] == '1')
            val = 1;
        else if (buf[0] == '0')
            val = 0;
        else {
            ret = -EINVAL;
            goto out;
        }
        switch (k) {
        case knob::chk_gen: d.chk_gen = val; break;
        case knob::chk_io: d.chk_io = val; break;
        case knob::chk_fastmap: d.chk_fastmap = val; break;
        case knob::disable_bgt: d.disable_bgt = val; break;
        case knob::bitflips: d.emulate_bitflips = val; break;
        case knob::io_failures: d.emulate_io_failures = val; break;
        default: ret = -EINVAL; break;
        }
    }
// Every path after a successful lookup ends here, so the device reference is dropped exactly once.
out:
    ubi_device_put(ubi);
    return ret;
}

const file_operations dfs_fops = {
    .llseek = default_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
    .open = simple_open,
};

// "detailed_erase_block_info": one line per good PEB that wear levelling knows. Position 0 is
// the heading, position p + 1 is PEB p.
void* eraseblk_count_seq_start(seq_file* s, s64* pos)
{
    auto* ubi = static_cast<ubi_device*>(s->private_);
    if (*pos == 0)
        return SEQ_HEADER_TOKEN;
    if (*pos - 1 < ubi->peb_count)
        return pos;
    return nullptr;
}

// Advances the position before the range check, so it has moved past the last PEB when null is
// returned and a following read does not repeat that line.
void* eraseblk_count_seq_next(seq_file* s, void*, s64* pos)
{
    auto* ubi = static_cast<ubi_device*>(s->private_);
    (*pos)++;
    if (*pos - 1 < ubi->peb_count)
        return pos;
    return nullptr;
}

// Nothing to release here, because start takes neither a lock nor a reference; the device is held
// from open to release.
void eraseblk_count_seq_stop(seq_file*, void*) {}

int eraseblk_count_seq_show(seq_file* s, void* iter)
{
    auto* ubi = static_cast<ubi_device*>(s->private_);
    if (iter == SEQ_HEADER_TOKEN) {
        seq_puts(s, "physical_block_number\terase_count\n");
        return 0;
    }
    int pnum = int(*static_cast<s64*>(iter) - 1);
    int err = ubi_io_is_bad(ubi, pnum);
    // A bad PEB is skipped without a line, whereas a negative error is passed on and ends the
    // read.
    if (err)
        return err < 0 ? err : 0;
    int ec = -1;
    {
        // The entry may be changed or freed by wear levelling, so it is looked up and its counter
        // copied under wl_lock. Printing happens after the lock is dropped, from the copy.
        spin_lock_guard g(&ubi->wl_lock);
        ubi_wl_entry* wl = ubi->peb_lookup ? ubi->peb_lookup[pnum] : nullptr;
        if (wl)
            ec = wl->ec;
    }
    // Still -1 when wear levelling has no entry for this PEB, in which case no line is printed.
    if (ec < 0)
        return 0;
    seq_printf(s, "%-22d\t%-11d\n", pnum, ec);
    return 0;
}

const seq_operations eraseblk_count_seq_ops = {
    .start = eraseblk_count_seq_start,
    .stop = eraseblk_count_seq_stop,
    .next = eraseblk_count_seq_next,
    .show = eraseblk_count_seq_show,
};

// Takes a device reference that lasts as long as the file is open, so the sequence callbacks can
// use the pointer without looking it up again.
int eraseblk_count_open(inode* inode, filp* f)
{
    ubi_device* ubi = ubi_get_device(int(reinterpret_cast<uintptr_t>(inode->i_private)));
    if (!ubi)
        return -ENODEV;
    int rc = seq_open(f, &eraseblk_count_seq_ops);
    if (rc) {
        // A failed open is not followed by release, so the reference has to be dropped here.
        ubi_device_put(ubi);
        return rc;
    }
    // Must follow seq_open, which allocates the seq_file and stores it in private_data.
    static_cast<seq_file*>(f->private_data)->private_ = ubi;
    return 0;
}

int eraseblk_count_release(inode* inode, filp* f)
{
    // Fetched before seq_release, which frees the seq_file holding the pointer.
    auto* ubi = static_cast<ubi_device*>(static_cast<seq_file*>(f->private_data)->private_);
    ubi_device_put(ubi);
    return seq_release(inode, f);
}

const file_operations eraseblk_count_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = eraseblk_count_open,
    .release = eraseblk_count_release,
};

}  // namespace

int ubi_debugfs_init()
{
    dfs_rootdir = debugfs_create_dir("ubi", nullptr);
    if (IS_ERR_OR_NULL(dfs_rootdir)) {
        // Creation can fail with an error pointer or with null; null carries no code and is
        // reported as -ENODEV.
        int err = dfs_rootdir ? int(PTR_ERR(dfs_rootdir)) : -ENODEV;
        dfs_rootdir = nullptr;
        pr_err("UBI error: cannot create \"ubi\" debugfs directory, error %d\n", err);
        return err;
    }
    return 0;
}

void ubi_debugfs_exit()
{
    debugfs_remove_recursive(dfs_rootdir);
    dfs_rootdir = nullptr;
}

// Creates the device's directory and files, all or nothing: on failure whatever was created is
// removed and a negative error returned. Call it after ubi_debugfs_init, because a null parent
// would put the directory at the top of debugfs.
int ubi_debugfs_init_dev(ubi_device* ubi)
{
    ubi_debug_info& d = ubi->dbg;
    void* data = reinterpret_cast<void*>(uintptr_t(ubi->ubi_num));
    // Follows the item being created, so the shared error message at the end names the one that
    // failed.
    const char* fname = d.dfs_dir_name;
    int err = -ENODEV;

    int n = snprintf(d.dfs_dir_name, sizeof(d.dfs_dir_name), "ubi%d", ubi->ubi_num);
    // snprintf returns the length the full name needs, without the terminator, so a name that was
    // cut short is caught here before a directory is created under it.
    if (n >= int(sizeof(d.dfs_dir_name)) - 1) {
        err = -EINVAL;
        goto out;
    }
    d.dfs_dir = debugfs_create_dir(d.dfs_dir_name, dfs_rootdir);
    if (IS_ERR_OR_NULL(d.dfs_dir)) {
        err = d.dfs_dir ? int(PTR_ERR(d.dfs_dir)) : -ENODEV;
        d.dfs_dir = nullptr;
        goto out;
    }

    {
        // Pairs each file name with the slot that knob_of compares against; a new knob needs an
        // entry here, a case there and one in both read and write.
        struct {
            const char* name;
            dentry** slot;
        } const files[] = {
            {"chk_gen", &d.dfs_chk_gen},
            {"chk_io", &d.dfs_chk_io},
            {"chk_fastmap", &d.dfs_chk_fastmap},
            {"tst_disable_bgt", &d.dfs_disable_bgt},
            {"tst_emulate_bitflips", &d.dfs_emulate_bitflips},
            {"tst_emulate_io_failures", &d.dfs_emulate_io_failures},
            {"tst_emulate_power_cut", &d.dfs_emulate_power_cut},
            {"tst_emulate_power_cut_min", &d.dfs_power_cut_min},
            {"tst_emulate_power_cut_max", &d.dfs_power_cut_max},
        };
        for (const auto& f : files) {
            fname = f.name;
            dentry* de = debugfs_create_file(f.name, 0200, d.dfs_dir, data, &dfs_fops);
            if (IS_ERR_OR_NULL(de)) {
                err = de ? int(PTR_ERR(de)) : -ENODEV;
                goto out_remove;
            }
            *f.slot = de;
        }
        fname = "detailed_erase_block_info";
        dentry* de = debugfs_create_file(fname, 0400, d.dfs_dir, data, &eraseblk_count_fops);
        if (IS_ERR_OR_NULL(de)) {
            err = de ? int(PTR_ERR(de)) : -ENODEV;
            goto out_remove;
        }
    }
    return 0;

out_remove:
    // Removing the directory takes the files already created with it. Failures before the
    // directory exists jump past this to the message.
    debugfs_remove_recursive(d.dfs_dir);
    d.dfs_dir = nullptr;
out:
    ubi_err(ubi, "cannot create \"%s\" debugfs file or directory, error %d", fname, err);
    return err;
}

// Removes the knob files and the erase count listing along with the directory, so their dentries
// need no separate removal.
void ubi_debugfs_exit_dev(ubi_device* ubi)
{
    debugfs_remove_recursive(ubi->dbg.dfs_dir);
    ubi->dbg.dfs_dir = nullptr;
}

}  // namespace varnu
