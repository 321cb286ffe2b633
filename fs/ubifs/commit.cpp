// The commit: the index, the LEB-properties tree, the orphans and the log tail become the new
// base state, pointed to by a new master node. Writers are held off only while the commit
// starts; the writing happens while they run again. Also the commit states, the ways a commit
// is asked for, the background thread, and the check of the previous on-flash index.
#include "ubifs.h"

#include <varnu/bitops.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

static void commit_ended(ubifs_fs* fs, int state)
{
    spin_lock(&fs->commit_state_lock);
    fs->cmt_state = state;
    spin_unlock(&fs->commit_state_lock);
    wake_up_all(&fs->cmt_wq);
}

// Whether the commit would write anything: a dirty index or a dirty LEB-properties tree.
static bool nothing_to_commit(ubifs_fs* fs)
{
    if (fs->mount_in_progress || fs->remounting_rw)
        return false;
    if (fs->zroot.znode && ubifs_zn_dirty(fs->zroot.znode))
        return false;
    if (fs->lpt_root && test_bit(DIRTY_CNODE, &fs->lpt_root->flags))
        return false;
    ubifs_assert(fs, atomic_read(&fs->dirty_zn_cnt) == 0);
    ubifs_assert(fs, fs->dirty_pn_cnt == 0);
    ubifs_assert(fs, fs->dirty_nn_cnt == 0);
    return true;
}

static void fill_master(ubifs_fs* fs, int new_ltail_lnum, const ubifs_zbranch* root, const ubifs_lst_totals* lst)
{
    ubifs_mst_node* m = fs->master_copy;
    m->cmt_no = cpu_to_le64(fs->cmt_no);
    m->log_lnum = cpu_to_le32(u32(new_ltail_lnum));
    m->root_lnum = cpu_to_le32(u32(root->lnum));
    m->root_offs = cpu_to_le32(u32(root->offs));
    m->root_len = cpu_to_le32(u32(root->len));
    m->ihead_lnum = cpu_to_le32(u32(fs->ihead_lnum));
    m->ihead_offs = cpu_to_le32(u32(fs->ihead_offs));
    // The index size the index commit computed for budgeting.
    fs->old_idx_sz = fs->bi.old_idx_sz;
    m->index_size = cpu_to_le64(u64(fs->bi.old_idx_sz));
    m->lpt_lnum = cpu_to_le32(u32(fs->lpt_lnum));
    m->lpt_offs = cpu_to_le32(u32(fs->lpt_offs));
    m->nhead_lnum = cpu_to_le32(u32(fs->nhead_lnum));
    m->nhead_offs = cpu_to_le32(u32(fs->nhead_offs));
    m->ltab_lnum = cpu_to_le32(u32(fs->ltab_lnum));
    m->ltab_offs = cpu_to_le32(u32(fs->ltab_offs));
    m->lsave_lnum = cpu_to_le32(u32(fs->lsave_lnum));
    m->lsave_offs = cpu_to_le32(u32(fs->lsave_offs));
    m->lscan_lnum = cpu_to_le32(u32(fs->lscan_lnum));
    m->empty_lebs = cpu_to_le32(u32(lst->empty_lebs));
    m->idx_lebs = cpu_to_le32(u32(lst->idx_lebs));
    m->total_free = cpu_to_le64(u64(lst->total_free));
    m->total_dirty = cpu_to_le64(u64(lst->total_dirty));
    m->total_used = cpu_to_le64(u64(lst->total_used));
    m->total_dead = cpu_to_le64(u64(lst->total_dead));
    m->total_dark = cpu_to_le64(u64(lst->total_dark));
    if (fs->no_orphans)
        m->flags |= cpu_to_le32(UBIFS_MST_NO_ORPHS);
    else
        m->flags &= cpu_to_le32(~UBIFS_MST_NO_ORPHS);
}

// Entered with commit_sem held for writing and a running state; releases commit_sem.
static int do_commit(ubifs_fs* fs)
{
    int err = 0;
    int new_ltail_lnum = 0;
    int old_ltail_lnum = fs->ltail_lnum;
    ubifs_zbranch root{};
    ubifs_lst_totals lst{};

    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    if (fs->ro_error) {
        err = -EROFS;
        goto out_up;
    }
    if (nothing_to_commit(fs)) {
        up_write(&fs->commit_sem);
        commit_ended(fs, COMMIT_IDLE);
        return 0;
    }

    for (int i = 0; i < fs->head_cnt; i++) {
        err = ubifs_wbuf_flush_locked(&fs->heads[i].wbuf);
        if (err)
            goto out_up;
    }

    fs->cmt_no++;
    err = gc_commit_start(fs);
    if (!err)
        err = lprops_check_accounting(fs);
    if (!err)
        err = ubifs_log_commit_start(fs, &new_ltail_lnum);
    if (!err)
        err = ubifs_tnc_commit_start(fs, &root);
    if (!err)
        err = lpt_commit_start(fs);
    if (!err)
        err = ubifs_orphans_commit_start(fs);
    if (err)
        goto out_up;
    lprops_stats_copy(fs, &lst);
    up_write(&fs->commit_sem);

    // Writers run again from here, on copies of what is being committed.
    err = ubifs_tnc_commit_finish(fs);
    if (!err)
        err = lpt_commit_write(fs);
    if (!err)
        err = ubifs_orphans_commit_finish(fs);
    if (!err)
        err = dbg_verify_old_index(fs, root.lnum, root.offs, root.len);
    if (err)
        goto out;

    fill_master(fs, new_ltail_lnum, &root, &lst);
    err = ubifs_log_commit_finish(fs, new_ltail_lnum);
    if (!err)
        err = ubifs_log_commit_cleanup(fs, old_ltail_lnum);
    if (!err)
        err = gc_commit_end(fs);
    if (!err)
        err = lpt_commit_post(fs);
    if (err)
        goto out;

    commit_ended(fs, COMMIT_IDLE);
    return 0;

out_up:
    up_write(&fs->commit_sem);
out:
    ubifs_error(fs, "commit failed, error %d", err);
    commit_ended(fs, COMMIT_BROKEN);
    ubifs_switch_to_ro_once(fs, err);
    return err;
}

static bool commit_running(const ubifs_fs* fs)
{
    return fs->cmt_state == COMMIT_BG_RUNNING || fs->cmt_state == COMMIT_RUNNING_NEEDED;
}

static bool commit_over(ubifs_fs* fs)
{
    spin_lock(&fs->commit_state_lock);
    bool over = !commit_running(fs);
    spin_unlock(&fs->commit_state_lock);
    return over;
}

static int wait_for_commit(ubifs_fs* fs)
{
    wait_event(&fs->cmt_wq, [fs] { return commit_over(fs); });
    return 0;
}

int ubifs_commit_now(ubifs_fs* fs)
{
    spin_lock(&fs->commit_state_lock);
    if (fs->cmt_state == COMMIT_BROKEN) {
        spin_unlock(&fs->commit_state_lock);
        return -EROFS;
    }
    if (fs->cmt_state == COMMIT_BG_RUNNING)
        fs->cmt_state = COMMIT_RUNNING_NEEDED;
    if (fs->cmt_state == COMMIT_RUNNING_NEEDED) {
        spin_unlock(&fs->commit_state_lock);
        return wait_for_commit(fs);
    }
    spin_unlock(&fs->commit_state_lock);

    down_write(&fs->commit_sem);
    spin_lock(&fs->commit_state_lock);
    if (fs->cmt_state == COMMIT_BROKEN) {
        spin_unlock(&fs->commit_state_lock);
        up_write(&fs->commit_sem);
        return -EROFS;
    }
    if (fs->cmt_state == COMMIT_BG_RUNNING)
        fs->cmt_state = COMMIT_RUNNING_NEEDED;
    if (fs->cmt_state == COMMIT_RUNNING_NEEDED) {
        // One started while this caller waited for the lock.
        spin_unlock(&fs->commit_state_lock);
        up_write(&fs->commit_sem);
        return wait_for_commit(fs);
    }
    fs->cmt_state = COMMIT_RUNNING_NEEDED;
    spin_unlock(&fs->commit_state_lock);
    return do_commit(fs);
}

void ubifs_commit_demand(ubifs_fs* fs)
{
    spin_lock(&fs->commit_state_lock);
    switch (fs->cmt_state) {
    case COMMIT_IDLE:
    case COMMIT_BG_WANTED:
        fs->cmt_state = COMMIT_NEEDED;
        break;
    case COMMIT_BG_RUNNING:
        fs->cmt_state = COMMIT_RUNNING_NEEDED;
        break;
    default:
        break;
    }
    spin_unlock(&fs->commit_state_lock);
}

static void kick_bg_thread(ubifs_fs* fs)
{
    if (fs->bg_thread && !fs->bg_thread_kicked) {
        fs->bg_thread_kicked = true;
        wake_up_process(fs->bg_thread);
    }
}

void ubifs_commit_request_bg(ubifs_fs* fs)
{
    spin_lock(&fs->commit_state_lock);
    if (fs->cmt_state != COMMIT_IDLE) {
        spin_unlock(&fs->commit_state_lock);
        return;
    }
    fs->cmt_state = COMMIT_BG_WANTED;
    spin_unlock(&fs->commit_state_lock);
    kick_bg_thread(fs);
}

int ubifs_commit_due_for_gc(ubifs_fs* fs)
{
    spin_lock(&fs->commit_state_lock);
    if (fs->cmt_state == COMMIT_BG_WANTED)
        fs->cmt_state = COMMIT_NEEDED;
    int due = fs->cmt_state == COMMIT_NEEDED;
    spin_unlock(&fs->commit_state_lock);
    return due;
}

// A commit of the thread's own, when one is wanted or needed.
static int run_bg_commit(ubifs_fs* fs)
{
    spin_lock(&fs->commit_state_lock);
    bool wanted = fs->cmt_state == COMMIT_BG_WANTED || fs->cmt_state == COMMIT_NEEDED;
    spin_unlock(&fs->commit_state_lock);
    if (!wanted)
        return 0;

    down_write(&fs->commit_sem);
    spin_lock(&fs->commit_state_lock);
    if (fs->cmt_state == COMMIT_NEEDED) {
        fs->cmt_state = COMMIT_RUNNING_NEEDED;
    } else if (fs->cmt_state == COMMIT_BG_WANTED) {
        fs->cmt_state = COMMIT_BG_RUNNING;
    } else {
        spin_unlock(&fs->commit_state_lock);
        up_write(&fs->commit_sem);
        return 0;
    }
    spin_unlock(&fs->commit_state_lock);
    return do_commit(fs);
}

int ubifs_background_thread(void* data)
{
    auto* fs = static_cast<ubifs_fs*>(data);
    ubifs_notice(fs, "background thread \"%s\" started, PID %d", fs->bg_thread_name, current->pid);
    for (;;) {
        if (kthread_should_stop())
            break;
        current->state = TASK_INTERRUPTIBLE;
        if (!fs->bg_thread_kicked) {
            // A stop request between the check above and here must not be slept through.
            if (kthread_should_stop()) {
                current->state = TASK_RUNNING;
                break;
            }
            schedule();
            continue;
        }
        current->state = TASK_RUNNING;
        fs->bg_thread_kicked = false;

        int err = ubifs_sync_wbufs_background(fs);
        if (err)
            ubifs_switch_to_ro_once(fs, err);
        (void)run_bg_commit(fs);
        cond_resched();
    }
    ubifs_notice(fs, "background thread \"%s\" stops", fs->bg_thread_name);
    return 0;
}

// ---- the previous on-flash index ----

static int idx_node_max(const ubifs_fs* fs) { return ubifs_idx_node_size(fs, fs->fanout); }

// Reads an index node whose length comes from flash: a length no index node can have is
// refused before anything is read into the buffer.
static int load_idx(ubifs_fs* fs, ubifs_idx_node* idx, int len, int lnum, int offs)
{
    if (len < ubifs_idx_node_size(fs, 1) || len > idx_node_max(fs)) {
        ubifs_error(fs, "bad index node length %d at LEB %d:%d", len, lnum, offs);
        return -EINVAL;
    }
    return ubifs_load_node(fs, idx, UBIFS_IDX_NODE, len, lnum, offs);
}

namespace {

// One index node on the walk's path.
struct idx_path_entry {
    ubifs_idx_node* idx;
    int iip;                  // its slot in the parent
    ubifs_key upper;          // its keys must not pass this
    bool upper_is_max;
};

}  // namespace

static void branch_key(const ubifs_fs* fs, const ubifs_idx_node* idx, int n, ubifs_key* key)
{
    key_read(ubifs_idx_branch(fs, idx, n)->key, key);
}

// 0, or the number of the first rule the node breaks.
static int check_idx_node(const ubifs_fs* fs, const ubifs_idx_node* idx, const ubifs_idx_node* parent,
                          const ubifs_key* lower, const ubifs_key* upper, int want_level, u64 want_sqnum)
{
    int cnt = le16_to_cpu(idx->child_cnt);
    if (cnt < 1 || cnt > fs->fanout)
        return 1;
    int level = le16_to_cpu(idx->level);
    u64 sqnum = le64_to_cpu(idx->ch.sqnum);
    if (!parent) {
        if (level != want_level)
            return 2;
        if (sqnum != want_sqnum)
            return 3;
    } else {
        int plevel = le16_to_cpu(parent->level);
        if (level != plevel - 1)
            return 3;
        if (sqnum >= le64_to_cpu(parent->ch.sqnum))
            return 4;
    }
    ubifs_key first, last;
    branch_key(fs, idx, 0, &first);
    branch_key(fs, idx, cnt - 1, &last);
    if (keys_cmp(&first, lower) < 0)
        return 5;
    int c = keys_cmp(&last, upper);
    if (c > 0)
        return 6;
    if (c == 0 && !is_hash_key(&last))
        return 7;
    return 0;
}

int dbg_verify_old_index(ubifs_fs* fs, int root_lnum, int root_offs, int root_len)
{
    if (!fs->dbg || !dbg_is_chk_index(fs))
        return 0;
    // The deepest path is the root's level plus one; the level is read from flash, so the path
    // grows as the walk goes down instead of trusting it.
    int depth = fs->dbg->old_zroot_level + 1;
    if (depth < 1 || depth > 64)
        depth = 64;
    auto* path = static_cast<idx_path_entry*>(kzalloc(sizeof(idx_path_entry) * size_t(depth), GFP_NOFS));
    if (!path)
        return -ENOMEM;
    int err = 0;
    int h = 0;
    int rule = 0;
    ubifs_key lower;

    // The root: its own level + 1 and sqnum + 1 stand in for a parent's.
    path[0].idx = static_cast<ubifs_idx_node*>(kmalloc(size_t(idx_node_max(fs)), GFP_NOFS));
    if (!path[0].idx) {
        err = -ENOMEM;
        goto out;
    }
    err = load_idx(fs, path[0].idx, fs->dbg->old_zroot.len, fs->dbg->old_zroot.lnum, fs->dbg->old_zroot.offs);
    if (err)
        goto out;
    path[0].iip = 0;
    path[0].upper.w[0] = 0xFFFFFF00;
    path[0].upper.w[1] = 0xFFFFFFFF;
    branch_key(fs, path[0].idx, 0, &lower);
    rule = check_idx_node(fs, path[0].idx, nullptr, &lower, &path[0].upper, fs->dbg->old_zroot_level,
                          fs->dbg->old_zroot_sqnum);
    if (rule)
        goto bad;

    // Depth first, children left to right: path[h] is the node whose next child is visited.
    {
        int next[64] = {};
        for (;;) {
            ubifs_idx_node* idx = path[h].idx;
            int cnt = le16_to_cpu(idx->child_cnt);
            if (le16_to_cpu(idx->level) == 0 || next[h] >= cnt) {
                if (h == 0)
                    break;
                h--;
                continue;
            }
            int n = next[h]++;
            if (h + 1 >= depth) {
                rule = 3;
                goto bad;
            }
            const ubifs_branch* br = ubifs_idx_branch(fs, idx, n);
            idx_path_entry* child = &path[h + 1];
            if (!child->idx) {
                child->idx = static_cast<ubifs_idx_node*>(kmalloc(size_t(idx_node_max(fs)), GFP_NOFS));
                if (!child->idx) {
                    err = -ENOMEM;
                    goto out;
                }
            }
            err = load_idx(fs, child->idx, int(le32_to_cpu(br->len)), int(le32_to_cpu(br->lnum)),
                           int(le32_to_cpu(br->offs)));
            if (err)
                goto out;
            child->iip = n;
            if (n + 1 < cnt)
                branch_key(fs, idx, n + 1, &child->upper);
            else
                child->upper = path[h].upper;
            branch_key(fs, idx, n, &lower);
            h++;
            next[h] = 0;
            rule = check_idx_node(fs, child->idx, idx, &lower, &child->upper, 0, 0);
            if (rule)
                goto bad;
        }
    }
    // The index just written is the one the next check walks.
    ubifs_assert(fs, fs->zroot.lnum == root_lnum && fs->zroot.offs == root_offs && fs->zroot.len == root_len);
    err = dbg_old_index_note_root(fs);
    goto out;

bad:
    ubifs_error(fs, "dumping index node (iip=%d)", path[h].iip);
    dbg_print_node(fs, path[h].idx, idx_node_max(fs));
    if (h > 0) {
        ubifs_error(fs, "dumping parent index node");
        dbg_print_node(fs, path[h - 1].idx, idx_node_max(fs));
    }
    ubifs_error(fs, "failed, error %d", rule);
    err = -EINVAL;
out:
    for (int i = 0; i < depth; i++)
        kfree(path[i].idx);
    kfree(path);
    return err;
}

}  // namespace varnu
