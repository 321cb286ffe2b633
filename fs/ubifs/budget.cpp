// Budgeting: every operation that will write claims an upper bound of the flash it can need
// before it starts, so that the journal always finds room once a budget is granted. When the
// guaranteed space runs short, dirty data is written back, garbage is collected and the
// journal committed before -ENOSPC is given.
#include "ubifs.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/writeback.h>

namespace varnu {

// Pages of dirty inodes written back per attempt to make room.
constexpr unsigned long NR_TO_WRITE = 16;
// Attempts to make room before a claim gives up.
constexpr int MAX_MKSPC_RETRIES = 3;

void ubifs_budget_init(ubifs_fs* fs)
{
    fs->bi.page_budget = UBIFS_PAGE_BUDGET;
    fs->bi.inode_budget = UBIFS_INODE_BUDGET;
    fs->bi.dent_budget = UBIFS_DENT_BUDGET;
    spin_lock_init(&fs->space_lock);
    list_init(&fs->idx_gc);
    list_init(&fs->replay_entries);
    list_init(&fs->replay_bud_list);
    list_init(&fs->unclean_lebs);
    fs->size_fixup_tree = {};
}

void ubifs_budget_growths(const ubifs_fs* fs, const budget_request* req, int* data, int* dd, int* idx)
{
    const ubifs_budget_totals& bi = fs->bi;
    *data = int(req->ino_created) * bi.inode_budget + int(req->page_created) * bi.page_budget +
            int(req->dent_created) * bi.dent_budget + int(req->new_ino_d);
    *dd = int(req->page_dirtied) * bi.page_budget + int(req->dent_changed) * bi.dent_budget +
          int(req->dirtied_ino_d);
    if (req->dirtied_ino)
        *dd += bi.inode_budget << (req->dirtied_ino - 1);
    *idx = (int(req->ino_created) + int(req->page_created) + int(req->dent_created)) * fs->max_idx_node_sz;
}

static void assert_request_limits(ubifs_fs* fs, const budget_request* req)
{
    ubifs_assert(fs, req->new_ino_d <= UBIFS_MAX_INO_DATA);
    ubifs_assert(fs, req->dirtied_ino <= 4);
    ubifs_assert(fs, req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
    ubifs_assert(fs, !(req->new_ino_d & 7));
    ubifs_assert(fs, !(req->dirtied_ino_d & 7));
}

int ubifs_calc_min_idx_lebs(ubifs_fs* fs)
{
    s64 size = fs->bi.old_idx_sz + fs->bi.idx_growth + fs->bi.uncommitted_idx;
    // The index may need to be written three times over: the old index stays until the new
    // one is committed, and the commit may need room of its own.
    size *= 3;
    int usable = fs->idx_leb_usable > 0 ? fs->idx_leb_usable : fs->leb_size;
    int lebs = int(div_round_up<s64>(size, usable)) + 1;
    return lebs < 2 ? 2 : lebs;
}

s64 ubifs_available_bytes(ubifs_fs* fs, int min_idx_lebs)
{
    s64 avail = fs->main_size_bytes - fs->lst.total_used;
    // The index reservation, one LEB per journal head and one for garbage collection.
    avail -= s64(min_idx_lebs + fs->head_cnt + 1) * fs->leb_size;
    avail -= fs->lst.total_dead + fs->lst.total_dark;
    // Index LEBs beyond the reservation have their dark space lost too.
    if (fs->lst.idx_lebs > min_idx_lebs)
        avail -= s64(fs->lst.idx_lebs - min_idx_lebs) * fs->dark_wm;
    return avail > 0 ? avail : 0;
}

int ubifs_may_use_reserve(ubifs_fs* fs)
{
    if (current_fsuid().val == fs->rp_uid || capable(CAP_SYS_RESOURCE) ||
        (fs->rp_gid != 0 && in_group_p(kgid_t{fs->rp_gid})))
        return 1;
    return 0;
}

// Whether the sums in `bi` (the request's growths already added) fit the space there is.
static bool budget_has_room(ubifs_fs* fs)
{
    int min_idx_lebs = ubifs_calc_min_idx_lebs(fs);
    int reserve = max(min_idx_lebs - fs->lst.idx_lebs, 0);
    int usable = fs->lst.empty_lebs + fs->freeable_cnt + fs->idx_gc_cnt - fs->lst.taken_empty_lebs;
    if (reserve > usable)
        return false;
    s64 avail = ubifs_available_bytes(fs, min_idx_lebs);
    s64 outstanding = fs->bi.data_growth + fs->bi.dd_growth;
    if (avail < outstanding)
        return false;
    if (avail - outstanding <= fs->rp_size && !ubifs_may_use_reserve(fs))
        return false;
    fs->bi.min_idx_lebs = min_idx_lebs;
    return true;
}

// Garbage collection for room: -EAGAIN when a LEB was freed (and given back), -ENOSPC when
// collecting cannot help before a commit, or an error.
static int ubifs_budget_collect(ubifs_fs* fs)
{
    down_read(&fs->commit_sem);
    int lnum = gc_reclaim_space(fs, 1);
    up_read(&fs->commit_sem);
    if (lnum >= 0) {
        // The freed LEB was taken for us: give it back to the pool of empty LEBs.
        int err = lprops_change_one(fs, lnum, LPROPS_NC, LPROPS_NC, 0, int(LPROPS_TAKEN), 0);
        return err ? err : -EAGAIN;
    }
    if (lnum == -EAGAIN || lnum == -ENOSPC)
        return -ENOSPC;  // collecting cannot help before a commit
    return lnum;
}

static int ubifs_budget_commit(ubifs_fs* fs)
{
    return ubifs_commit_now(fs);
}

// Tries to make room: write back, collect garbage, commit. -EAGAIN when room may have been
// made (the claim tries again), -ENOSPC when there is none, or another error.
static int budget_make_room(ubifs_fs* fs)
{
    for (int pass = 0; pass <= MAX_MKSPC_RETRIES; pass++) {
        spin_lock(&fs->space_lock);
        s64 liability = fs->bi.idx_growth + fs->bi.data_growth + fs->bi.dd_growth;
        spin_unlock(&fs->space_lock);

        if (fs->vfs_sb) {
            down_read(&fs->vfs_sb->s_umount);
            writeback_inodes_sb_nr(fs->vfs_sb, NR_TO_WRITE, CAUSE_FS_FREE_SPACE);
            up_read(&fs->vfs_sb->s_umount);
        }
        spin_lock(&fs->space_lock);
        s64 now = fs->bi.idx_growth + fs->bi.data_growth + fs->bi.dd_growth;
        spin_unlock(&fs->space_lock);
        if (now < liability)
            return -EAGAIN;

        int err = ubifs_budget_collect(fs);
        if (err != -ENOSPC)
            return err;  // -EAGAIN: a LEB was freed; otherwise an error

        err = ubifs_budget_commit(fs);
        if (err)
            return err;
    }
    return -ENOSPC;
}

int ubifs_budget_claim(ubifs_fs* fs, budget_request* req)
{
    assert_request_limits(fs, req);
    int data_growth, dd_growth, idx_growth;
    ubifs_budget_growths(fs, req, &data_growth, &dd_growth, &idx_growth);
    if (!data_growth && !dd_growth)
        return 0;
    bool retried = false;

    for (;;) {
        spin_lock(&fs->space_lock);
        ubifs_budget_totals& bi = fs->bi;
        ubifs_assert(fs, bi.idx_growth >= 0);
        ubifs_assert(fs, bi.data_growth >= 0);
        ubifs_assert(fs, bi.dd_growth >= 0);
        if (bi.nospace && (bi.nospace_rp || !ubifs_may_use_reserve(fs))) {
            spin_unlock(&fs->space_lock);
            return -ENOSPC;
        }
        bi.idx_growth += idx_growth;
        bi.data_growth += data_growth;
        bi.dd_growth += dd_growth;
        if (budget_has_room(fs)) {
            req->idx_growth = idx_growth;
            req->data_growth = data_growth;
            req->dd_growth = dd_growth;
            spin_unlock(&fs->space_lock);
            return 0;
        }
        bi.idx_growth -= idx_growth;
        bi.data_growth -= data_growth;
        bi.dd_growth -= dd_growth;
        spin_unlock(&fs->space_lock);

        if (req->quick)
            return -ENOSPC;

        int err = budget_make_room(fs);
        if (err == -EAGAIN) {
            cond_resched();
            continue;
        }
        if (err == -ENOSPC) {
            if (!retried) {
                retried = true;
                continue;
            }
            spin_lock(&fs->space_lock);
            fs->bi.nospace = 1;
            if (ubifs_may_use_reserve(fs) || !fs->rp_size)
                fs->bi.nospace_rp = 1;
            spin_unlock(&fs->space_lock);
            return -ENOSPC;
        }
        ubifs_error(fs, "cannot budget space, error %d", err);
        return err;
    }
}

static void assert_totals(ubifs_fs* fs)
{
    const ubifs_budget_totals& bi = fs->bi;
    ubifs_assert(fs, bi.idx_growth >= 0 && bi.data_growth >= 0 && bi.dd_growth >= 0);
    ubifs_assert(fs, !(bi.idx_growth & 7) && !(bi.data_growth & 7) && !(bi.dd_growth & 7));
    ubifs_assert(fs, bi.min_idx_lebs < fs->main_lebs);
}

void ubifs_budget_return(ubifs_fs* fs, budget_request* req)
{
    assert_request_limits(fs, req);
    if (!req->recount) {
        ubifs_assert(fs, req->idx_growth >= 0);
        ubifs_assert(fs, req->data_growth >= 0);
        ubifs_assert(fs, req->dd_growth >= 0);
    } else {
        ubifs_budget_growths(fs, req, &req->data_growth, &req->dd_growth, &req->idx_growth);
    }
    if (!req->data_growth && !req->dd_growth)
        return;

    spin_lock(&fs->space_lock);
    ubifs_budget_totals& bi = fs->bi;
    bi.nospace = 0;
    bi.nospace_rp = 0;
    bi.idx_growth -= req->idx_growth;
    bi.uncommitted_idx += req->idx_growth;
    bi.data_growth -= req->data_growth;
    bi.dd_growth -= req->dd_growth;
    bi.min_idx_lebs = ubifs_calc_min_idx_lebs(fs);
    assert_totals(fs);
    spin_unlock(&fs->space_lock);
}

void ubifs_budget_page_to_dirty(ubifs_fs* fs)
{
    spin_lock(&fs->space_lock);
    fs->bi.idx_growth -= fs->max_idx_node_sz;
    fs->bi.data_growth -= fs->bi.page_budget;
    fs->bi.dd_growth += fs->bi.page_budget;
    fs->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(fs);
    spin_unlock(&fs->space_lock);
}

void ubifs_budget_return_inode(ubifs_fs* fs, ubifs_inode* ui)
{
    ubifs_budget_return_dirty_bytes(fs, ui->data_len);
}

void ubifs_budget_return_dirty_bytes(ubifs_fs* fs, int data_len)
{
    budget_request req{};
    req.dd_growth = fs->bi.inode_budget + ubifs_align8(data_len);
    ubifs_budget_return(fs, &req);
}

void ubifs_budget_clear_nospace(ubifs_fs* fs)
{
    spin_lock(&fs->space_lock);
    fs->bi.nospace = 0;
    fs->bi.nospace_rp = 0;
    spin_unlock(&fs->space_lock);
}

s64 ubifs_user_visible_space(const ubifs_fs* fs, s64 free)
{
    // Every 4096 bytes a user stores cost a full data node and, on average, a share of the
    // index nodes above it (three times over, as in the index reservation).
    int f = fs->fanout > 3 ? fs->fanout >> 1 : 2;
    s64 divisor = UBIFS_PAGE_BUDGET + (3 * s64(fs->max_idx_node_sz)) / (f - 1);
    return free * UBIFS_BLOCK_SIZE / divisor;
}

s64 ubifs_free_space_locked(ubifs_fs* fs)
{
    ubifs_assert(fs, fs->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(fs));
    int min_idx_lebs = fs->bi.min_idx_lebs;
    s64 avail = ubifs_available_bytes(fs, min_idx_lebs);
    s64 outstanding = fs->bi.data_growth + fs->bi.dd_growth;
    int reserve = max(min_idx_lebs - fs->lst.idx_lebs, 0);
    int lebs = fs->lst.empty_lebs + fs->freeable_cnt + fs->idx_gc_cnt - fs->lst.taken_empty_lebs - reserve;
    // Free LEBs also hold the space below the dark watermark that a full LEB loses.
    avail += s64(lebs) * (fs->dark_wm - fs->leb_data_waste);
    return avail > outstanding ? ubifs_user_visible_space(fs, avail - outstanding) : 0;
}

s64 ubifs_free_space(ubifs_fs* fs)
{
    spin_lock(&fs->space_lock);
    s64 free = ubifs_free_space_locked(fs);
    spin_unlock(&fs->space_lock);
    return free;
}

}  // namespace varnu
