// The UBI attach scan over untrusted flash contents: a RAM flash of 8 PEBs of 16 KiB (NOR,
// write size 1) holds the input from its start, 0xFF after it, and is scanned as attaching
// does: headers, sequence numbers, copy flags, the "EOF" marker, the volume table. Whatever
// the bytes, attaching either fails cleanly or leaves each good PEB that is not kept out of
// use in one place of wear levelling and every mapped LEB on its own PEB; tearing down frees
// everything.
#include <cstdint>
#include <cstring>

#include <host_vmalloc.h>

#include <varnu/ktl/new.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "../../drivers/mtd/ubi/ubi.h"
#include "../kernel/mtd/models/ram_flash.h"

using namespace varnu;

namespace {

constexpr int PEBS = 8;
constexpr u32 PEB_SIZE = 0x4000;

// The geometry attaching gives a NOR device with the default VID header offset.
void setup_nor(ubi_device* ubi, mtd_device* mtd)
{
    ubi->mtd = mtd;
    ubi->peb_size = int(PEB_SIZE);
    ubi->peb_count = PEBS;
    ubi->flash_size = mtd->size;
    ubi->nor_flash = 1;
    ubi->min_io_size = ubi->hdr_min_io_size = ubi->max_write_size = 1;
    ubi->ec_hdr_aligned_size = ubi->vid_hdr_aligned_size = UBI_EC_HDR_SIZE;
    ubi->vid_hdr_offset = ubi->vid_hdr_aligned_offset = UBI_EC_HDR_SIZE;
    ubi->leb_start = UBI_EC_HDR_SIZE + UBI_VID_HDR_SIZE;
    ubi->leb_size = ubi->peb_size - ubi->leb_start;
    ubi->max_erroneous = 16;
    ubi->autoresize_vol_id = -1;
    mutex_init(&ubi->buf_mutex);
    mutex_init(&ubi->ckvol_mutex);
    mutex_init(&ubi->device_mutex);
    spin_lock_init(&ubi->volumes_lock);
    init_rwsem(&ubi->fm_protect);
    init_rwsem(&ubi->fm_eba_sem);
}

void check_attached(ubi_device* ubi)
{
    int placed = 0;
    for (int i = 0; i < ubi->peb_count; i++)
        if (ubi->peb_lookup[i]) {
            if (ubi->peb_lookup[i]->pnum != i || ubi->peb_lookup[i]->ec < 0)
                __builtin_trap();
            placed++;
        }
    // Corrupted PEBs (and preserved ones of unknown internal volumes) stay out of use.
    if (placed + ubi->corrupted_peb_count > ubi->good_peb_count)
        __builtin_trap();
    bool used[PEBS] = {};
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol)
            continue;
        for (int lnum = 0; lnum < vol->reserved_pebs; lnum++) {
            int pnum = vol->eba_tbl->entries[lnum].pnum;
            if (pnum < 0)
                continue;
            if (pnum >= PEBS || used[pnum] || !ubi->peb_lookup[pnum])
                __builtin_trap();
            used[pnum] = true;
        }
    }
    if (ubi->avail_pebs < 0 || ubi->rsvd_pebs < 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > size_t(PEBS) * PEB_SIZE)
        return 0;
    static bool booted = [] {
        (void)host::vmalloc_boot_once();
        return true;
    }();
    (void)booted;

    auto* rf = new test::ram_flash{};
    if (test::ram_flash_init(rf, "fuzzubi", u64(PEBS) * PEB_SIZE, PEB_SIZE, 1, 0, nullptr)) {
        delete rf;
        return 0;
    }
    memcpy(rf->mem, data, size);

    void* mem = kzalloc(sizeof(ubi_device), GFP_KERNEL);
    auto* ubi = new (mem) ubi_device;
    setup_nor(ubi, &rf->mtd);
    ubi->peb_buf = vmalloc(PEB_SIZE);
    if (attach_by_scanning(ubi) == 0) {
        check_attached(ubi);
        ubi_wl_close(ubi);
        ubi_free_all_volumes(ubi);
        vfree(ubi->vtbl);
    }
    vfree(ubi->peb_buf);
    ubi->~ubi_device();
    kfree(ubi);
    test::ram_flash_release(rf);
    delete rf;
    return 0;
}
