// The MBR (DOS) reader: four primary entries in sector 0, logical partitions along the chain
// of extended tables, identities made of the disk signature and the slot number.
//
// Entry fields are little-endian and count logical blocks of the disk.
#include "scan.h"

#include <varnu/byteorder.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr size_t MBR_SIGNATURE_OFF = 440;
constexpr size_t MBR_ENTRIES_OFF = 446;
constexpr int MBR_ENTRIES = 4;
// A chain that keeps linking without giving a data partition is given up after this many.
constexpr int MBR_CHAIN_MAX_LINKS = 100;

constexpr u8 TYPE_EXTENDED = 0x05;
constexpr u8 TYPE_EXTENDED_LBA = 0x0f;
constexpr u8 TYPE_SWAP_AREA = 0x82;    // a swap area
constexpr u8 TYPE_NATIVE_DATA = 0x83;  // a native file system
constexpr u8 TYPE_LVM = 0x8e;
constexpr u8 TYPE_RAID = 0xfd;
constexpr u8 TYPE_DM = 0x54;
constexpr u8 TYPE_EZD = 0x55;
constexpr u8 TYPE_GPT_PROTECTIVE = 0xee;

struct mbr_entry {
    u8 boot;
    u8 type;
    u32 start;  // logical blocks from the table's base
    u32 count;  // logical blocks
};

mbr_entry entry_at(const u8* sector, int i)
{
    const u8* e = sector + MBR_ENTRIES_OFF + 16 * i;
    return {e[0], e[4], get_unaligned_le32(e + 8), get_unaligned_le32(e + 12)};
}

bool has_magic(const u8* sector)
{
    return sector[510] == 0x55 && sector[511] == 0xaa;
}

bool is_extended(u8 type)
{
    return (type & 0x7f) == TYPE_EXTENDED || type == TYPE_EXTENDED_LBA;
}

void set_identity(part_scan_state* state, int slot, u32 signature, u8 type)
{
    if (slot >= state->limit)
        return;
    part_scan_slot* s = &state->slots[slot];
    snprintf(s->info.uuid, sizeof(s->info.uuid), "%08x-%02x", signature, slot);
    s->info.volname[0] = 0;
    s->has_info = true;
    if (type == TYPE_RAID)
        s->flags |= PART_FLAG_RAID;
}

// An AIX label: its magic, no entry of a type AIX disks never carry, and the LVM record in
// sector 7.
bool aix_label(part_scan_state* state, const u8* sector0)
{
    static constexpr u8 AIX_MAGIC[4] = {0xc9, 0xc2, 0xd4, 0xc1};
    if (memcmp(sector0, AIX_MAGIC, 4))
        return false;
    for (int i = 0; i < MBR_ENTRIES; i++) {
        u8 type = entry_at(sector0, i).type;
        if (type == TYPE_SWAP_AREA || type == TYPE_NATIVE_DATA || type == TYPE_LVM || type == TYPE_RAID ||
            is_extended(type))
            return false;
    }
    part_sector sect;
    const u8* d = read_part_sector(state, 7, &sect);
    if (!d)
        return false;
    bool lvm = !memcmp(d, "_LVM", 4);
    put_dev_sector(&sect);
    return lvm;
}

bool fat_boot_sector(const u8* s)
{
    return get_unaligned_le16(s + 14) && s[16] && (s[21] == 0xf0 || s[21] >= 0xf8);
}

// Logical partitions along the chain of extended tables that starts at `base` (`base_size`
// sectors). Entries link relative to the first extended table; data entries relative to
// their own table.
void walk_extended(part_scan_state* state, u64 base, u64 base_size, u32 signature)
{
    const unsigned ss = scan_sectors_per_block(state);
    u64 table = base, table_size = base_size;
    int links = 0;
    for (;;) {
        if (++links > MBR_CHAIN_MAX_LINKS)
            return;
        // Logical numbers start at 5: a disk with fewer minors has no slot for any of them,
        // and a chain that keeps giving data partitions would otherwise never end there.
        if (state->next >= state->limit)
            return;
        part_sector sect;
        const u8* d = read_part_sector(state, table, &sect);
        if (!d)
            return;
        if (!has_magic(d)) {
            put_dev_sector(&sect);
            return;
        }
        for (int i = 0; i < MBR_ENTRIES; i++) {
            mbr_entry e = entry_at(d, i);
            if (!e.count || is_extended(e.type))
                continue;
            u64 offs = u64(e.start) * ss, size = u64(e.count) * ss, start = table + offs;
            // The third and fourth entries of a logical table may hold garbage.
            if (i >= 2 && (offs + size > table_size || start < base || start + size > base + base_size))
                continue;
            put_partition(state, state->next, start, size);
            set_identity(state, state->next, signature, e.type);
            links = 0;
            if (++state->next >= state->limit) {
                put_dev_sector(&sect);
                return;
            }
        }
        int i = 0;
        mbr_entry link{};
        for (; i < MBR_ENTRIES; i++) {
            link = entry_at(d, i);
            if (link.count && is_extended(link.type))
                break;
        }
        put_dev_sector(&sect);
        if (i == MBR_ENTRIES)
            return;
        table = base + u64(link.start) * ss;
        table_size = u64(link.count) * ss;
    }
}

}  // namespace

int mbr_read_partitions(part_scan_state* state)
{
    const unsigned ss = scan_sectors_per_block(state);
    part_sector sect;
    const u8* d = read_part_sector(state, 0, &sect);
    if (!d)
        return -1;

    if (aix_label(state, d)) {
        put_dev_sector(&sect);
        scan_text_append(state, " [AIX]");
        return 0;
    }
    if (!has_magic(d)) {
        put_dev_sector(&sect);
        return 0;
    }
    for (int i = 0; i < MBR_ENTRIES; i++) {
        u8 boot = entry_at(d, i).boot;
        if (boot == 0 || boot == 0x80)
            continue;
        // A boot sector's code where the entries would be: a whole-disk FAT file system is
        // recognised, as a table with no partitions.
        int ret = i == 0 && fat_boot_sector(d);
        if (ret)
            scan_text_append(state, "\n");
        put_dev_sector(&sect);
        return ret;
    }
    for (int i = 0; i < MBR_ENTRIES; i++) {
        if (entry_at(d, i).type == TYPE_GPT_PROTECTIVE) {
            put_dev_sector(&sect);
            return 0;
        }
    }

    const u32 signature = get_unaligned_le32(d + MBR_SIGNATURE_OFF);
    state->next = 5;
    for (int slot = 1; slot <= MBR_ENTRIES; slot++) {
        mbr_entry e = entry_at(d, slot - 1);
        if (!e.count)
            continue;
        u64 start = u64(e.start) * ss, size = u64(e.count) * ss;
        if (is_extended(e.type)) {
            // The extended entry's slot covers only its own table, so that tools can reach it.
            u64 stub = ss > 2 ? ss : 2;
            put_partition(state, slot, start, size < stub ? size : stub);
            scan_text_append(state, " <");
            walk_extended(state, start, size, signature);
            scan_text_append(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_identity(state, slot, signature, e.type);
        if (e.type == TYPE_DM)
            scan_text_append(state, "[DM]");
        else if (e.type == TYPE_EZD)
            scan_text_append(state, "[EZD]");
    }
    scan_text_append(state, "\n");
    // The labels nested in partitions of types 0xa5, 0xa9, 0xa6, 0x81, 0x63, 0x82 and 0xbf are
    // not read.
    put_dev_sector(&sect);
    return 1;
}

}  // namespace varnu
