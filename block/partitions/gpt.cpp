// The GPT reader: a protective MBR, the primary header at LBA 1 and the alternate one it
// names, their entry arrays checked by CRC-32, and one slot per valid entry with the entry's
// unique GUID and name as the partition's identity.
//
// Every on-disk field is little-endian; the header and the entries are read as bytes at their
// offsets, so the reader means the same on the big-endian image and the host.
#include "scan.h"

#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/ctype.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

bool gpt_force;

namespace {

constexpr u8 GPT_SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr u32 GPT_HEADER_MIN = 92;
constexpr u32 GPT_ENTRY_SIZE = 128;
// The entry array is one allocation: at most the largest the allocator hands out.
constexpr u64 GPT_ENTRIES_MAX_BYTES = 4u << 20;
constexpr u8 MBR_TYPE_GPT_PROTECTIVE = 0xee;

// Header fields (offsets).
constexpr size_t GH_SIZE = 12, GH_CRC = 16, GH_MY_LBA = 24, GH_ALT_LBA = 32, GH_FIRST_USABLE = 40,
                 GH_LAST_USABLE = 48, GH_DISK_GUID = 56, GH_ENTRIES_LBA = 72, GH_NUM_ENTRIES = 80,
                 GH_ENTRY_SIZE = 84, GH_ENTRIES_CRC = 88;
// Entry fields.
constexpr size_t GE_TYPE = 0, GE_UNIQUE = 16, GE_FIRST = 32, GE_LAST = 40, GE_NAME = 56;
constexpr int GE_NAME_UNITS = 36;

// a19d880f-05fc-4d3b-a006-743f0f84911e as it is stored: the first three groups little-endian.
constexpr u8 GPT_RAID_TYPE[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                  0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// A header that passed every check, with its entry array.
struct gpt_table {
    u8* header;   // one logical block
    u8* entries;  // number × 128 bytes
};

u32 gpt_crc32(const u8* p, size_t len)
{
    return ~crc32_le(~0u, p, len);
}

u32 lbs_of(const part_scan_state* state)
{
    return scan_sectors_per_block(state) * 512;
}

u64 gpt_last_lba(const part_scan_state* state)
{
    block_device* bdev = state->bdev;
    if (!bdev || !bdev->bd_cache_inode)
        return 0;
    return u64(i_size_read(bdev->bd_cache_inode)) / lbs_of(state) - 1;
}

// Copies up to `count` bytes from logical block `lba` on: the bytes copied (0 past the last
// block, fewer than asked when a sector cannot be read).
size_t gpt_read_lba(part_scan_state* state, u64 lba, u8* buffer, size_t count)
{
    if (lba > gpt_last_lba(state))
        return 0;
    u64 sector = lba * scan_sectors_per_block(state);
    size_t done = 0;
    while (done < count) {
        part_sector sect;
        u8* data = read_part_sector(state, sector++, &sect);
        if (!data)
            break;
        size_t n = count - done < 512 ? count - done : 512;
        memcpy(buffer + done, data, n);
        put_dev_sector(&sect);
        done += n;
    }
    return done;
}

bool pmbr_valid(const u8* mbr)
{
    if (mbr[510] != 0x55 || mbr[511] != 0xaa)
        return false;
    for (int i = 0; i < 4; i++) {
        const u8* e = mbr + 446 + 16 * i;
        if (e[4] == MBR_TYPE_GPT_PROTECTIVE && get_unaligned_le32(e + 8) == 1)
            return true;
    }
    return false;
}

void gpt_table_free(gpt_table* t)
{
    kfree(t->header);
    kvfree(t->entries);
    t->header = nullptr;
    t->entries = nullptr;
}

// Reads and checks the header at `lba` and its entry array; false (nothing kept) when any
// check fails. The checks log nothing.
bool gpt_header_valid(part_scan_state* state, u64 lba, gpt_table* out)
{
    const u32 lbs = lbs_of(state);
    const u64 lastlba = gpt_last_lba(state);
    out->header = nullptr;
    out->entries = nullptr;
    u8* h = static_cast<u8*>(kzalloc(lbs, GFP_KERNEL));
    if (!h)
        return false;
    if (gpt_read_lba(state, lba, h, lbs) < lbs)
        goto fail;
    if (memcmp(h, GPT_SIGNATURE, sizeof(GPT_SIGNATURE)))
        goto fail;
    {
        u32 size = get_unaligned_le32(h + GH_SIZE);
        if (size < GPT_HEADER_MIN || size > lbs)
            goto fail;
        u32 crc = get_unaligned_le32(h + GH_CRC);
        put_unaligned_le32(0, h + GH_CRC);
        u32 computed = gpt_crc32(h, size);
        put_unaligned_le32(crc, h + GH_CRC);
        if (computed != crc)
            goto fail;
    }
    if (get_unaligned_le64(h + GH_MY_LBA) != lba)
        goto fail;
    {
        u64 first = get_unaligned_le64(h + GH_FIRST_USABLE);
        u64 last = get_unaligned_le64(h + GH_LAST_USABLE);
        if (first > lastlba || last > lastlba || last < first)
            goto fail;
    }
    if (get_unaligned_le32(h + GH_ENTRY_SIZE) != GPT_ENTRY_SIZE)
        goto fail;
    {
        u64 bytes = u64(get_unaligned_le32(h + GH_NUM_ENTRIES)) * GPT_ENTRY_SIZE;
        if (!bytes || bytes > GPT_ENTRIES_MAX_BYTES)
            goto fail;
        u8* entries = static_cast<u8*>(kvzalloc(size_t(bytes), GFP_KERNEL));
        if (!entries)
            goto fail;
        if (gpt_read_lba(state, get_unaligned_le64(h + GH_ENTRIES_LBA), entries, size_t(bytes)) < bytes ||
            gpt_crc32(entries, size_t(bytes)) != get_unaligned_le32(h + GH_ENTRIES_CRC)) {
            kvfree(entries);
            goto fail;
        }
        out->header = h;
        out->entries = entries;
    }
    return true;
fail:
    kfree(h);
    return false;
}

// Differences between two valid headers are reported, never held against the table.
void gpt_compare_headers(const u8* pgpt, const u8* agpt, u64 lastlba)
{
    if (!pgpt || !agpt)
        return;
    int errors = 0;
    auto lba_check = [&](u64 a, u64 b, const char* what) {
        if (a == b)
            return;
        pr_warn("%s", what);
        pr_warn("GPT:%lld != %lld\n", (long long)a, (long long)b);
        errors++;
    };
    auto u32_check = [&](size_t off, const char* fmt) {
        u32 a = get_unaligned_le32(pgpt + off), b = get_unaligned_le32(agpt + off);
        if (a == b)
            return;
        printk(fmt, a, b);
        errors++;
    };
    lba_check(get_unaligned_le64(pgpt + GH_MY_LBA), get_unaligned_le64(agpt + GH_ALT_LBA),
              "GPT:Primary header LBA != Alt. header alternate_lba\n");
    lba_check(get_unaligned_le64(pgpt + GH_ALT_LBA), get_unaligned_le64(agpt + GH_MY_LBA),
              "GPT:Primary header alternate_lba != Alt. header my_lba\n");
    lba_check(get_unaligned_le64(pgpt + GH_FIRST_USABLE), get_unaligned_le64(agpt + GH_FIRST_USABLE),
              "GPT:first_usable_lbas don't match.\n");
    lba_check(get_unaligned_le64(pgpt + GH_LAST_USABLE), get_unaligned_le64(agpt + GH_LAST_USABLE),
              "GPT:last_usable_lbas don't match.\n");
    if (memcmp(pgpt + GH_DISK_GUID, agpt + GH_DISK_GUID, 16)) {
        pr_warn("GPT:disk_guids don't match.\n");
        errors++;
    }
    u32_check(GH_NUM_ENTRIES, KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n");
    u32_check(GH_ENTRY_SIZE, KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n");
    u32_check(GH_ENTRIES_CRC,
              KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n");
    lba_check(get_unaligned_le64(pgpt + GH_ALT_LBA), lastlba,
              "GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
    lba_check(get_unaligned_le64(agpt + GH_MY_LBA), lastlba,
              "GPT:Alternate GPT header not at the end of the disk.\n");
    if (errors)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

bool guid_is_zero(const u8* g)
{
    for (int i = 0; i < 16; i++)
        if (g[i])
            return false;
    return true;
}

// An entry is used when its type is set and it lies on the disk. An entry whose last block is
// below its first would give a wrapped size, which the rescan clamps to the disk's end: such
// a garbage entry is skipped as well.
bool gpt_entry_valid(const u8* e, u64 lastlba)
{
    if (guid_is_zero(e + GE_TYPE))
        return false;
    u64 first = get_unaligned_le64(e + GE_FIRST), last = get_unaligned_le64(e + GE_LAST);
    return first <= lastlba && last <= lastlba && last >= first;
}

void gpt_entry_info(const u8* e, part_meta_info* info)
{
    snprintf(info->uuid, sizeof(info->uuid), "%pUl", e + GE_UNIQUE);
    // The name is UTF-16LE: each unit's low byte, as far as it is printable.
    for (int i = 0; i < GE_NAME_UNITS; i++) {
        u8 c = e[GE_NAME + 2 * i];
        info->volname[i] = c && !isprint(c) ? '!' : c;
    }
    info->volname[GE_NAME_UNITS] = 0;
}

}  // namespace

int gpt_read_partitions(part_scan_state* state)
{
    const unsigned ss = scan_sectors_per_block(state);
    const u64 lastlba = gpt_last_lba(state);

    if (!gpt_force) {
        u8 mbr[512] = {};
        (void)gpt_read_lba(state, 0, mbr, sizeof(mbr));
        if (!pmbr_valid(mbr))
            return 0;
    }

    gpt_table primary, alternate{};
    bool good_primary = gpt_header_valid(state, 1, &primary);
    bool good_alternate = false;
    if (good_primary) {
        good_alternate = gpt_header_valid(state, get_unaligned_le64(primary.header + GH_ALT_LBA), &alternate);
        if (!good_alternate && gpt_force)
            good_alternate = gpt_header_valid(state, lastlba, &alternate);
    } else if (gpt_force) {
        good_alternate = gpt_header_valid(state, lastlba, &alternate);
    }
    if (!good_primary && !good_alternate)
        return 0;

    if (good_primary && good_alternate)
        gpt_compare_headers(primary.header, alternate.header, lastlba);

    gpt_table* used = &primary;
    if (good_primary) {
        gpt_table_free(&alternate);
        if (!good_alternate)
            pr_warn("Alternate GPT is invalid, using primary GPT.\n");
    } else {
        pr_warn("Primary GPT is invalid, using alternate GPT.\n");
        used = &alternate;
    }

    const u32 num = get_unaligned_le32(used->header + GH_NUM_ENTRIES);
    for (u32 i = 0; i < num && int(i) < state->limit - 1; i++) {
        const u8* e = used->entries + i * GPT_ENTRY_SIZE;
        if (!gpt_entry_valid(e, gpt_last_lba(state)))
            continue;
        u64 first = get_unaligned_le64(e + GE_FIRST), last = get_unaligned_le64(e + GE_LAST);
        put_partition(state, int(i) + 1, first * ss, (last - first + 1) * ss);
        part_scan_slot* slot = &state->slots[i + 1];
        if (!memcmp(e + GE_TYPE, GPT_RAID_TYPE, 16))
            slot->flags |= PART_FLAG_RAID;
        gpt_entry_info(e, &slot->info);
        slot->has_info = true;
    }
    gpt_table_free(used);
    scan_text_append(state, "\n");
    return 1;
}

// "gpt": no value.
__init_text int gpt_force_option(char* text)
{
    gpt_force = true;
    return 1;
}

}  // namespace varnu
