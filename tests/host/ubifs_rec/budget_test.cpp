// Budgeting: the growths each request claims, the index reservation, the space the claim
// compares them with, the no-space flags, the reserved pool and the free space statfs reports.
#include "../ubifs/ubifs_fixture.h"

#include <varnu/capability.h>
#include <varnu/cred.h>

namespace varnu::ubifstest {
namespace {

using BudgetTest = UbifsTest;

constexpr int LEB = 126976;

// A record of 100 main LEBs, all empty, with fanout 8 and 192-byte index nodes.
void budget_fs(ubifs_fs& fs)
{
    fs.leb_size = LEB;
    fs.main_lebs = 100;
    fs.main_size_bytes = s64(fs.main_lebs) * LEB;
    fs.head_cnt = 3;
    fs.fanout = 8;
    fs.max_idx_node_sz = 192;
    fs.idx_leb_usable = LEB - 192;
    fs.dark_wm = 4256;
    fs.dead_wm = 64;
    fs.leb_data_waste = LEB % UBIFS_PAGE_BUDGET;
    fs.lst.empty_lebs = 100;
    ubifs_budget_init(&fs);
    fs.bi.min_idx_lebs = ubifs_calc_min_idx_lebs(&fs);
}

budget_request create_req()
{
    budget_request r{};
    r.ino_created = 1;
    r.dent_created = 1;
    r.dirtied_ino = 1;
    return r;
}

TEST_F(BudgetTest, GrowthsOfRequests)
{
    struct Case {
        const char* what;
        budget_request req;
        int data, dd, idx;
    };
    auto req = [](auto set) {
        budget_request r{};
        set(r);
        return r;
    };
    const Case cases[] = {
        {"nothing", {}, 0, 0, 0},
        {"create", create_req(), 472, 160, 384},
        {"rename", req([](budget_request& r) { r.dent_created = 1; r.dent_changed = 1; r.dirtied_ino = 3; }), 312, 952, 192},
        {"new page", req([](budget_request& r) { r.page_created = 1; }), 4144, 0, 192},
        {"dirty page", req([](budget_request& r) { r.page_dirtied = 1; }), 0, 4144, 0},
        {"2 inodes", req([](budget_request& r) { r.dirtied_ino = 2; }), 0, 320, 0},
        {"4 inodes with data", req([](budget_request& r) { r.dirtied_ino = 4; r.dirtied_ino_d = 16384; }), 0, 1280 + 16384, 0},
        {"symlink inode", req([](budget_request& r) { r.ino_created = 1; r.new_ino_d = 4096; }), 160 + 4096, 0, 192},
    };
    ubifs_fs fs{};
    budget_fs(fs);
    for (const Case& c : cases) {
        int data, dd, idx;
        ubifs_budget_growths(&fs, &c.req, &data, &dd, &idx);
        EXPECT_EQ(data, c.data) << c.what;
        EXPECT_EQ(dd, c.dd) << c.what;
        EXPECT_EQ(idx, c.idx) << c.what;
    }
}

TEST_F(BudgetTest, ClaimAndReturnMoveTheSums)
{
    body([&] {
        ubifs_fs fs{};
        budget_fs(fs);
        budget_request quick_only{};
        quick_only.quick = 1;
        EXPECT_EQ(ubifs_budget_claim(&fs, &quick_only), 0);
        EXPECT_EQ(quick_only.data_growth + quick_only.dd_growth + quick_only.idx_growth, 0);
        EXPECT_EQ(fs.bi.data_growth, 0);

        budget_request c = create_req();
        ASSERT_EQ(ubifs_budget_claim(&fs, &c), 0);
        EXPECT_EQ(c.data_growth, 472);
        EXPECT_EQ(c.dd_growth, 160);
        EXPECT_EQ(c.idx_growth, 384);
        EXPECT_EQ(fs.bi.data_growth, 472);
        EXPECT_EQ(fs.bi.dd_growth, 160);
        EXPECT_EQ(fs.bi.idx_growth, 384);

        budget_request page{};
        page.page_created = 1;
        ASSERT_EQ(ubifs_budget_claim(&fs, &page), 0);
        // The page turns out to be an existing one: the new-page budget becomes a dirty one.
        ubifs_budget_page_to_dirty(&fs);
        EXPECT_EQ(fs.bi.data_growth, 472);
        EXPECT_EQ(fs.bi.dd_growth, 160 + 4144);
        EXPECT_EQ(fs.bi.idx_growth, 384);

        ubifs_budget_return(&fs, &c);
        // Index growth waits in uncommitted_idx for the commit that writes it.
        EXPECT_EQ(fs.bi.idx_growth, 0);
        EXPECT_EQ(fs.bi.uncommitted_idx, 384);
        EXPECT_EQ(fs.bi.data_growth, 0);
        EXPECT_EQ(fs.bi.dd_growth, 4144);

        // The dirty page's budget returned by recount from its flags.
        budget_request dirty{};
        dirty.page_dirtied = 1;
        dirty.recount = 1;
        ubifs_budget_return(&fs, &dirty);
        EXPECT_EQ(fs.bi.dd_growth, 0);
        // An inode's budget by its inline data length.
        budget_request ino{};
        ino.dirtied_ino = 1;
        ino.dirtied_ino_d = 16;
        ASSERT_EQ(ubifs_budget_claim(&fs, &ino), 0);
        EXPECT_EQ(fs.bi.dd_growth, 176);
        ubifs_budget_return_dirty_bytes(&fs, 13);
        EXPECT_EQ(fs.bi.dd_growth, 0);
        EXPECT_EQ(fs.bi.min_idx_lebs, ubifs_calc_min_idx_lebs(&fs));
    });
    EXPECT_FALSE(logged("assert failed")) << log;
}

TEST_F(BudgetTest, IndexReservation)
{
    ubifs_fs fs{};
    budget_fs(fs);
    // Never fewer than two LEBs, even for an empty index.
    EXPECT_EQ(ubifs_calc_min_idx_lebs(&fs), 2);
    // 3 x size over the usable bytes of an index LEB, rounded up, plus one.
    fs.bi.old_idx_sz = fs.idx_leb_usable;  // 3 LEBs' worth after tripling
    EXPECT_EQ(ubifs_calc_min_idx_lebs(&fs), 4);
    fs.bi.uncommitted_idx = 8;
    EXPECT_EQ(ubifs_calc_min_idx_lebs(&fs), 5);
    fs.bi.uncommitted_idx = 0;
    fs.bi.idx_growth = 8;
    EXPECT_EQ(ubifs_calc_min_idx_lebs(&fs), 5);
}

TEST_F(BudgetTest, AvailableAndUserVisibleSpace)
{
    ubifs_fs fs{};
    budget_fs(fs);
    // m + 3 heads + 1 GC LEB held back.
    EXPECT_EQ(ubifs_available_bytes(&fs, 2), s64(100 - 6) * LEB);
    fs.lst.total_used = 1000;
    fs.lst.total_dead = 24;
    fs.lst.total_dark = 8000;
    EXPECT_EQ(ubifs_available_bytes(&fs, 2), s64(94) * LEB - 9024);
    // Index LEBs beyond the reservation lose their dark space.
    fs.lst.idx_lebs = 5;
    EXPECT_EQ(ubifs_available_bytes(&fs, 2), s64(94) * LEB - 9024 - 3 * 4256);
    // Never negative.
    fs.lst.total_used = fs.main_size_bytes;
    EXPECT_EQ(ubifs_available_bytes(&fs, 2), 0);

    // fanout 8, 192-byte index nodes: f = 4, divisor 4144 + 192.
    EXPECT_EQ(ubifs_user_visible_space(&fs, 4336), 4096);
    EXPECT_EQ(ubifs_user_visible_space(&fs, 4335), 4095);
    // A small fanout divides by 2 - 1.
    fs.fanout = 3;
    EXPECT_EQ(ubifs_user_visible_space(&fs, 4144 + 576), 4096);
}

TEST_F(BudgetTest, FreeSpaceForStatfs)
{
    body([&] {
        ubifs_fs fs{};
        budget_fs(fs);
        // 100 empty LEBs, none taken: the available bytes plus each usable LEB's dark
        // watermark less the waste a full LEB has anyway.
        s64 avail = s64(94) * LEB + s64(100 - 2) * (4256 - fs.leb_data_waste);
        EXPECT_EQ(ubifs_free_space(&fs), ubifs_user_visible_space(&fs, avail));
        budget_request c = create_req();
        ASSERT_EQ(ubifs_budget_claim(&fs, &c), 0);
        EXPECT_EQ(ubifs_free_space(&fs), ubifs_user_visible_space(&fs, avail - 632));
        // Taken empty LEBs are not usable; freeable LEBs and GC'ed index LEBs are.
        fs.lst.taken_empty_lebs = 10;
        fs.freeable_cnt = 3;
        fs.idx_gc_cnt = 2;
        EXPECT_EQ(ubifs_free_space(&fs), ubifs_user_visible_space(&fs, avail - 632 - 5 * (4256 - fs.leb_data_waste)));
        // A full main area with no LEB left to take reports nothing, never a negative.
        fs.lst.total_used = fs.main_size_bytes;
        fs.lst.empty_lebs = fs.lst.taken_empty_lebs = fs.freeable_cnt = fs.idx_gc_cnt = 0;
        EXPECT_EQ(ubifs_free_space(&fs), 0);
    });
    EXPECT_FALSE(logged("assert failed")) << log;
}

// A user without capabilities, outside the reserved pool's user, in group 500 when asked.
struct plain_user {
    cred c = initial_cred;
    group_info* gi = nullptr;
    explicit plain_user(bool in_pool_group)
    {
        c.uid = c.euid = c.fsuid = kuid_t{1000};
        c.gid = c.egid = c.fsgid = kgid_t{1000};
        c.cap_effective = __cap_empty_set;
        c.cap_permitted = __cap_empty_set;
        gi = groups_alloc(in_pool_group ? 1 : 0);
        if (in_pool_group)
            gi->gid[0] = kgid_t{500};
        c.group_info = gi;
    }
    ~plain_user() { put_group_info(gi); }
};

// Fills the main area so that `left` bytes stay available for data with a 2-LEB index.
void leave_available(ubifs_fs& fs, s64 left)
{
    fs.lst.total_used = fs.main_size_bytes - s64(2 + 3 + 1) * LEB - left;
    fs.lst.empty_lebs = 10;
}

TEST_F(BudgetTest, ShortageAndNoSpaceFlags)
{
    body([&] {
        ubifs_fs fs{};
        budget_fs(fs);
        leave_available(fs, 1000);
        budget_request c = create_req();  // 632 bytes
        ASSERT_EQ(ubifs_budget_claim(&fs, &c), 0);
        budget_request c2 = create_req();
        c2.quick = 1;
        EXPECT_EQ(ubifs_budget_claim(&fs, &c2), -ENOSPC);
        EXPECT_FALSE(fs.bi.nospace) << "a quick claim sets no flag";
        EXPECT_EQ(fs.bi.data_growth, 472) << "a refused claim leaves the sums";
        EXPECT_EQ(c2.data_growth, 0);

        // After a claim that found no room even for the pool's users, every claim fails at
        // once, even one that would fit; a return clears the flags.
        fs.bi.nospace = fs.bi.nospace_rp = 1;
        budget_request small{};
        small.dirtied_ino = 1;
        EXPECT_EQ(ubifs_budget_claim(&fs, &small), -ENOSPC);
        EXPECT_EQ(fs.bi.dd_growth, 160);
        ubifs_budget_return(&fs, &c);
        EXPECT_FALSE(fs.bi.nospace);
        EXPECT_FALSE(fs.bi.nospace_rp);
        EXPECT_EQ(ubifs_budget_claim(&fs, &small), 0);

        // Too few usable LEBs for the index reservation: no room however many bytes.
        ubifs_fs fs2{};
        budget_fs(fs2);
        fs2.lst.empty_lebs = 1;
        budget_request c3 = create_req();
        c3.quick = 1;
        EXPECT_EQ(ubifs_budget_claim(&fs2, &c3), -ENOSPC);
        fs2.lst.empty_lebs = 2;
        EXPECT_EQ(ubifs_budget_claim(&fs2, &c3), 0);
        // Taken empty LEBs do not count.
        fs2.lst.empty_lebs = 3;
        fs2.lst.taken_empty_lebs = 2;
        budget_request c4 = create_req();
        c4.quick = 1;
        EXPECT_EQ(ubifs_budget_claim(&fs2, &c4), -ENOSPC);
    });
    EXPECT_FALSE(logged("assert failed")) << log;
}

TEST_F(BudgetTest, ReservedPool)
{
    body([&] {
        ubifs_fs fs{};
        budget_fs(fs);
        fs.rp_size = 10000;
        fs.rp_gid = 500;
        leave_available(fs, 10500);  // 500 bytes above the pool
        plain_user outsider(false), member(true);
        const cred* saved = current->cred;

        current->cred = &outsider.c;
        EXPECT_EQ(ubifs_may_use_reserve(&fs), 0);
        budget_request c = create_req();
        c.quick = 1;
        EXPECT_EQ(ubifs_budget_claim(&fs, &c), -ENOSPC);

        current->cred = &member.c;
        EXPECT_EQ(ubifs_may_use_reserve(&fs), 1);
        budget_request m = create_req();
        m.quick = 1;
        EXPECT_EQ(ubifs_budget_claim(&fs, &m), 0);

        // A failed claim of an outsider (nospace without nospace_rp) stops outsiders at
        // once but lets the pool's users try.
        fs.bi.nospace = 1;
        budget_request small{};
        small.dirtied_ino = 1;
        budget_request small2 = small;
        current->cred = &outsider.c;
        EXPECT_EQ(ubifs_budget_claim(&fs, &small), -ENOSPC);
        current->cred = &member.c;
        EXPECT_EQ(ubifs_budget_claim(&fs, &small2), 0);

        // The pool's user id, and the capability, qualify too.
        outsider.c.fsuid = kuid_t{fs.rp_uid};
        current->cred = &outsider.c;
        EXPECT_EQ(ubifs_may_use_reserve(&fs), 1);
        current->cred = saved;
        EXPECT_EQ(ubifs_may_use_reserve(&fs), 1);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
