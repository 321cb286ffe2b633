// A power cut on the RAM flash: its writes and erases are counted; the one numbered `cut_at`
// is torn (half its bytes, or half the block erased), later ones fail. `arm` puts the cut
// between the device and its callers, `disarm` takes it out. `cut_here`, when set, is asked
// before each operation and may choose it as the one to cut.
#pragma once

#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/string.h>

#include "../../kernel/mtd/models/ram_flash.h"

namespace varnu::jffs2_test {

struct nor_cut {
    int ops;
    int erases;
    int cut_at;  // 0: never
    int (*write)(mtd_device*, u64, size_t, size_t*, const u8*);
    int (*erase)(mtd_device*, erase_info*);
    bool (*cut_here)(void* arg);
    void* cut_here_arg;
};

// One flash is cut at a time; each run arms it afresh.
inline nor_cut cut;

inline bool nor_dead() { return cut.cut_at && cut.ops >= cut.cut_at; }

// Counts one operation: true when it is the one cut.
inline bool nor_cut_now()
{
    ++cut.ops;
    if (cut.cut_here && cut.cut_here(cut.cut_here_arg))
        cut.cut_at = cut.ops;
    return cut.ops == cut.cut_at;
}

inline int nor_cut_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    *retlen = 0;
    if (nor_dead())
        return -EIO;
    if (nor_cut_now()) {
        if (len / 2)
            (void)cut.write(mtd, to, len / 2, retlen, buf);
        *retlen = 0;
        return -EIO;
    }
    return cut.write(mtd, to, len, retlen, buf);
}

inline int nor_cut_erase(mtd_device* mtd, erase_info* instr)
{
    if (nor_dead())
        return -EIO;
    if (nor_cut_now()) {
        auto* rf = static_cast<test::ram_flash*>(mtd->driver_private);
        memset(rf->mem + instr->addr, 0xff, size_t(instr->len / 2));
        return -EIO;
    }
    cut.erases++;
    return cut.erase(mtd, instr);
}

inline void nor_cut_arm(mtd_device* mtd, int cut_at, bool (*cut_here)(void*) = nullptr, void* cut_here_arg = nullptr)
{
    cut = {0, 0, cut_at, mtd->write, mtd->erase, cut_here, cut_here_arg};
    mtd->write = nor_cut_write;
    mtd->erase = nor_cut_erase;
}

inline void nor_cut_disarm(mtd_device* mtd)
{
    mtd->write = cut.write;
    mtd->erase = cut.erase;
}

}  // namespace varnu::jffs2_test
