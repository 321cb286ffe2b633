// The LPT tests' fixture: a file-system record over a UBI volume (a mkfs.ubifs image or the
// default file system made on an empty volume) with the superblock and master node loaded and
// the LPT opened as a mount opens it, the LPT self-checks on.
#pragma once

#include "../ubifs/ubifs_fixture.h"

#include <map>
#include <random>

namespace varnu::ubifslpttest {

using namespace varnu::ubifstest;

// Owns the LPT and the debugging record besides what fs_record owns.
struct lpt_fs : fs_record {
    ~lpt_fs()
    {
        if (fs.bottom_up_path)
            ubifs_tnc_teardown(&fs);
        lpt_close(&fs, false);
        dbg_state_free(&fs);
    }
};

// What a record holds on flash.
struct props {
    int free;
    int dirty;
    bool index;
    bool operator==(const props&) const = default;
};

struct LptTest : UbifsTest {
    // A second RAM device of small LEBs, which the following volume calls use (outside body()).
    void small_lebs(int pebs, int erasesize)
    {
        mtd_device* m = ram(pebs, erasesize);
        rams.back()->mtd.flags |= MTD_BIT_WRITEABLE;
        int num = -1;
        body([&] { num = attach(m); });
        ASSERT_GE(num, 0) << log;
        ubi_num = num;
        self_checks();
    }

    // The mount's steps that the LPT needs, then the LPT itself.
    void open_lpt(lpt_fs& r, bool checks = true)
    {
        ubifs_fs& fs = r.fs;
        list_init(&fs.idx_gc);
        fs.min_idx_node_sz = ubifs_align8(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + fs.key_bytes + fs.hash_bytes);
        ASSERT_EQ(dbg_state_create(&fs), 0);
        if (checks)
            fs.dbg->chk_flags |= UBIFS_CHK_LPROPS | UBIFS_CHK_GENERAL;
        ASSERT_EQ(lpt_check_geometry(&fs), 0) << log;
        ASSERT_EQ(lpt_open(&fs, true, true), 0) << log;
    }

    void load(lpt_fs& r, bool checks = true)
    {
        ASSERT_EQ(ubifs_load_superblock(&r.fs), 0) << log;
        ubifs_init_ranges(&r.fs, true);
        ASSERT_EQ(ubifs_load_master(&r.fs), 0) << log;
        ASSERT_NO_FATAL_FAILURE(open_lpt(r, checks));
    }

    // A mkfs.ubifs image of `lebs` LEBs' room on a volume of `vol_lebs`.
    void image_fs(lpt_fs& r, int min_io, int lebs, int vol_lebs, const std::string& extra = "-x none")
    {
        std::vector<u8> img = mkfs_image(min_io, leb_size(), lebs, extra);
        ASSERT_FALSE(img.empty());
        ASSERT_NO_FATAL_FAILURE(volume_with(r, img, vol_lebs));
        ASSERT_NO_FATAL_FAILURE(load(r));
    }

    // A big-model mkfs.ubifs image: small LEBs (small_lebs(64, 16384) first) and a large
    // maximum LEB count make mkfs.ubifs choose it.
    void big_image(lpt_fs& r, int vol_lebs)
    {
        ASSERT_NO_FATAL_FAILURE(image_fs(r, 1, 8000, vol_lebs, "-x none -j 100000"));
        ASSERT_TRUE(r.fs.big_lpt);
    }

    // The default file system that reading the superblock of an empty volume makes.
    void default_fs(lpt_fs& r, int vol_lebs, bool checks = true)
    {
        ASSERT_NO_FATAL_FAILURE(volume_with(r, {}, vol_lebs));
        ASSERT_EQ(ubifs_check_volume_empty(&r.fs), 0);
        ASSERT_TRUE(r.fs.vol_empty);
        ASSERT_NO_FATAL_FAILURE(load(r, checks));
    }

    // Every main LEB's record as the LPT holds it.
    static std::map<int, props> records(ubifs_fs& fs)
    {
        std::map<int, props> m;
        lprops_lock(&fs);
        for (int lnum = fs.main_first; lnum < fs.leb_cnt; lnum++) {
            const ubifs_leb_props* lp = ubifs_lpt_lookup_clean(&fs, lnum);
            EXPECT_FALSE(IS_ERR(lp)) << lnum;
            if (IS_ERR(lp))
                break;
            EXPECT_EQ(lp->lnum, lnum);
            m[lnum] = {lp->free, lp->dirty, bool(lp->flags & LPROPS_INDEX)};
        }
        lprops_unlock(&fs);
        return m;
    }

    // What a scan of each main LEB shows: the end of its written part and the nodes in it.
    static std::map<int, props> scanned(ubifs_fs& fs)
    {
        std::map<int, props> m;
        std::vector<u8> buf(size_t(fs.leb_size));
        for (int lnum = fs.main_first; lnum < fs.leb_cnt; lnum++) {
            ubifs_scan_result* sr = ubifs_scan_leb_nodes(&fs, lnum, 0, buf.data(), true);
            EXPECT_FALSE(IS_ERR(sr)) << lnum;
            if (IS_ERR(sr))
                break;
            int used = 0;
            bool index = false;
            for (ubifs_scan_entry* e : list_entries(&sr->nodes, &ubifs_scan_entry::list)) {
                used += ubifs_align8(e->len);
                index |= e->type == UBIFS_IDX_NODE;
            }
            int end = ubifs_align_to(sr->endpt, fs.min_io_size);
            m[lnum] = {fs.leb_size - end, end - used, index};
            ubifs_scan_free(sr);
        }
        return m;
    }

    // The totals a sum over the records gives, as the master node keeps them.
    static ubifs_lst_totals totals_of(ubifs_fs& fs, const std::map<int, props>& recs)
    {
        ubifs_lst_totals t{};
        for (const auto& [lnum, p] : recs) {
            t.total_free += p.free;
            t.total_dirty += p.dirty;
            if (p.free == fs.leb_size)
                t.empty_lebs++;
            if (p.index) {
                t.idx_lebs++;
                continue;
            }
            int spc = p.free + p.dirty;
            if (spc < fs.dead_wm)
                t.total_dead += spc;
            else
                t.total_dark += lprops_dark_space(&fs, spc);
            t.total_used += fs.leb_size - spc;
        }
        return t;
    }

    // Closes the LPT and opens it again from flash, at the positions the fields hold.
    void reopen(ubifs_fs& fs)
    {
        lpt_close(&fs, false);
        ASSERT_EQ(lpt_open(&fs, true, true), 0) << log;
    }
};

// What each record should hold, and the totals from it.
struct model {
    struct rec {
        int free;
        int dirty;
        u32 flags;  // LPROPS_TAKEN and LPROPS_INDEX
    };
    std::map<int, rec> recs;

    void load(ubifs_fs& fs)
    {
        for (auto& [lnum, p] : LptTest::records(fs))
            recs[lnum] = {p.free, p.dirty, p.index ? LPROPS_INDEX : 0};
    }
    ubifs_lst_totals totals(ubifs_fs& fs) const
    {
        std::map<int, props> m;
        ubifs_lst_totals t{};
        for (const auto& [lnum, r] : recs) {
            m[lnum] = {r.free, r.dirty, bool(r.flags & LPROPS_INDEX)};
            if ((r.flags & LPROPS_TAKEN) && r.free == fs.leb_size)
                t.taken_empty_lebs++;
        }
        ubifs_lst_totals s = LptTest::totals_of(fs, m);
        s.taken_empty_lebs = t.taken_empty_lebs;
        return s;
    }
    std::map<int, props> on_flash() const
    {
        std::map<int, props> m;
        for (const auto& [lnum, r] : recs)
            m[lnum] = {r.free, r.dirty, bool(r.flags & LPROPS_INDEX)};
        return m;
    }
};

// One random change through the public calls, mirrored in the model.
inline void random_change(ubifs_fs& fs, model& m, std::mt19937& rng, bool take = true)
{
    std::uniform_int_distribution<int> pick(fs.main_first, fs.leb_cnt - 1);
    int lnum = pick(rng);
    model::rec& r = m.recs[lnum];
    int units = fs.leb_size / 8;
    int free = 8 * std::uniform_int_distribution<int>(0, units)(rng);
    if (rng() % 4 == 0)
        free = fs.leb_size;
    int dirty = 8 * std::uniform_int_distribution<int>(0, (fs.leb_size - free) / 8)(rng);
    switch (rng() % 5) {
    case 0: {  // space and maybe the index flag
        u32 set = 0, clean = 0;
        if (free < fs.leb_size && rng() % 3 == 0)
            set = LPROPS_INDEX;
        else
            clean = LPROPS_INDEX;
        ASSERT_EQ(lprops_change_one(&fs, lnum, free, dirty, int(set), int(clean), 0), 0);
        r = {free, dirty, (r.flags | set) & ~clean};
        break;
    }
    case 1:  // free only, unaligned: stored rounded up to 8
        if (r.dirty + free <= fs.leb_size - 8 && !((r.flags & LPROPS_INDEX) && free + 8 >= fs.leb_size)) {
            ASSERT_EQ(lprops_change_one(&fs, lnum, free + 1, LPROPS_NC, 0, 0, 0), 0);
            r.free = free + 8;
        }
        break;
    case 2:  // add dirt
        if (r.free + r.dirty + 64 <= fs.leb_size) {
            ASSERT_EQ(lprops_add_dirt(&fs, lnum, 64), 0);
            r.dirty += 64;
        }
        break;
    case 3:  // take or release
        if (!take)
            break;
        if (r.flags & LPROPS_TAKEN) {
            ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), 0), 0);
            r.flags &= ~LPROPS_TAKEN;
        } else {
            ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, LPROPS_NC, int(LPROPS_TAKEN), 0, 0), 0);
            r.flags |= LPROPS_TAKEN;
        }
        break;
    default:  // no change at all: re-sorted only
        ASSERT_EQ(lprops_change_one(&fs, lnum, LPROPS_NC, LPROPS_NC, 0, 0, 0), 0);
        break;
    }
}

// The totals the record keeps against those computed (the taken-empty count aside).
inline void expect_lst(const ubifs_fs& fs, const ubifs_lst_totals& t)
{
    EXPECT_EQ(fs.lst.empty_lebs, t.empty_lebs);
    EXPECT_EQ(fs.lst.idx_lebs, t.idx_lebs);
    EXPECT_EQ(fs.lst.total_free, t.total_free);
    EXPECT_EQ(fs.lst.total_dirty, t.total_dirty);
    EXPECT_EQ(fs.lst.total_used, t.total_used);
    EXPECT_EQ(fs.lst.total_dead, t.total_dead);
    EXPECT_EQ(fs.lst.total_dark, t.total_dark);
}

inline void expect_totals(ubifs_fs& fs, const model& m)
{
    ubifs_lst_totals t = m.totals(fs);
    EXPECT_EQ(fs.lst.taken_empty_lebs, t.taken_empty_lebs);
    expect_lst(fs, t);
}

inline std::ostream& operator<<(std::ostream& os, const props& p)
{
    return os << "{free " << p.free << " dirty " << p.dirty << (p.index ? " index}" : "}");
}

}  // namespace varnu::ubifslpttest
