// Giving clean znodes back under memory pressure: whole subtrees of the oldest clean znodes of
// every mounted file system, fairly in turn; with no clean znode anywhere, one file system is
// asked for a background commit, which makes dirty znodes clean for a later call.
#include "tnc.h"

#include <varnu/preempt.h>
#include <varnu/timekeeping.h>

namespace varnu {

// Ages of old and young znodes, in seconds.
constexpr s64 OLD_ZNODE_AGE = 20;
constexpr s64 YOUNG_ZNODE_AGE = 5;

// The pass counter of ubifs_shrink_trees; never 0 after an increment.
static unsigned shrinker_pass_no;

// Frees the clean znodes of one file system not used for `age` seconds; both its mutexes held.
static long shrink_tnc(ubifs_fs* fs, long nr, s64 age, bool* contention)
{
    ubifs_assert(fs, mutex_is_locked(&fs->umount_mutex));
    ubifs_assert(fs, mutex_is_locked(&fs->tnc_mutex));
    if (!fs->zroot.znode || atomic_read(&fs->clean_zn_cnt) == 0)
        return 0;
    s64 now = ktime_get_seconds();
    long total = 0;
    ubifs_znode* zprev = nullptr;
    ubifs_znode* zn = ubifs_tnc_next_levelorder(fs->zroot.znode, nullptr);
    while (zn && total < nr && atomic_read(&fs->clean_zn_cnt) > 0) {
        if (zn->commit_next) {
            // The commit walks its list without tnc_mutex.
            *contention = true;
        } else if (!ubifs_zn_dirty(zn) && (now - zn->last_used >= age || zn->last_used - now >= age)) {
            ubifs_zbranch* zbr = zn->parent ? &zn->parent->zbranch[zn->iip] : &fs->zroot;
            bool root = !zn->parent;
            zbr->znode = nullptr;
            long freed = ubifs_tnc_free_subtree(fs, zn);
            atomic_sub(freed, &ubifs_clean_znodes_total);
            atomic_sub(freed, &fs->clean_zn_cnt);
            total += freed;
            if (root)
                break;
            zn = zprev;
        }
        zprev = zn;
        zn = ubifs_tnc_next_levelorder(fs->zroot.znode, zn);
        cond_resched();
    }
    return total;
}

static long ubifs_shrink_trees(long nr, s64 age, bool* contention)
{
    long total = 0;
    spin_lock(&ubifs_mounted_lock);
    if (++shrinker_pass_no == 0)
        shrinker_pass_no = 1;
    unsigned pass = shrinker_pass_no;

    list_head* p = ubifs_mounted_list.next;
    while (p != &ubifs_mounted_list && total < nr) {
        ubifs_fs* fs = list_entry(p, &ubifs_fs::mounted_link);
        if (fs->shrinker_pass == pass)
            break;
        if (!mutex_trylock(&fs->umount_mutex)) {
            *contention = true;
            p = p->next;
            continue;
        }
        if (!mutex_trylock(&fs->tnc_mutex)) {
            mutex_unlock(&fs->umount_mutex);
            *contention = true;
            p = p->next;
            continue;
        }
        spin_unlock(&ubifs_mounted_lock);
        fs->shrinker_pass = pass;
        total += shrink_tnc(fs, nr - total, age, contention);
        mutex_unlock(&fs->tnc_mutex);
        spin_lock(&ubifs_mounted_lock);
        p = p->next;
        // To the tail, for fairness: the next pass starts with another one.
        list_move_back(&fs->mounted_link, &ubifs_mounted_list);
        mutex_unlock(&fs->umount_mutex);
    }
    spin_unlock(&ubifs_mounted_lock);
    return total;
}

// Asks a file system with dirty znodes for a background commit; a second pass is the one that
// asks, so that every file system is looked at once first.
static unsigned long kick_a_commit()
{
    spin_lock(&ubifs_mounted_lock);
    for (int i = 0; i < 2; i++) {
        for (ubifs_fs* fs : list_entries(&ubifs_mounted_list, &ubifs_fs::mounted_link)) {
            if (!mutex_trylock(&fs->umount_mutex)) {
                spin_unlock(&ubifs_mounted_lock);
                return SHRINK_STOP;
            }
            if (atomic_read(&fs->dirty_zn_cnt) == 0 || fs->cmt_state == COMMIT_BROKEN || fs->ro_mount ||
                fs->ro_error) {
                mutex_unlock(&fs->umount_mutex);
                continue;
            }
            if (fs->cmt_state != COMMIT_IDLE) {
                mutex_unlock(&fs->umount_mutex);
                spin_unlock(&ubifs_mounted_lock);
                return SHRINK_STOP;
            }
            if (i == 0) {
                mutex_unlock(&fs->umount_mutex);
                continue;
            }
            list_move_back(&fs->mounted_link, &ubifs_mounted_list);
            spin_unlock(&ubifs_mounted_lock);
            ubifs_commit_request_bg(fs);
            mutex_unlock(&fs->umount_mutex);
            return SHRINK_STOP;
        }
    }
    spin_unlock(&ubifs_mounted_lock);
    return 0;
}

unsigned long ubifs_znode_cache_count(shrinker* s, shrink_control* sc)
{
    (void)s;
    (void)sc;
    long n = atomic_read(&ubifs_clean_znodes_total);
    return n >= 0 ? (unsigned long)n : 1;
}

unsigned long ubifs_znode_cache_scan(shrinker* s, shrink_control* sc)
{
    (void)s;
    long nr = long(sc->nr_to_scan);
    if (atomic_read(&ubifs_clean_znodes_total) == 0)
        return kick_a_commit();
    bool contention = false;
    long freed = ubifs_shrink_trees(nr, OLD_ZNODE_AGE, &contention);
    if (freed >= nr)
        return (unsigned long)freed;
    freed += ubifs_shrink_trees(nr - freed, YOUNG_ZNODE_AGE, &contention);
    if (freed >= nr)
        return (unsigned long)freed;
    freed += ubifs_shrink_trees(nr - freed, 0, &contention);
    if (!freed && contention)
        return SHRINK_STOP;
    return (unsigned long)freed;
}

shrinker ubifs_znode_shrinker = {
    .count_objects = ubifs_znode_cache_count,
    .scan_objects = ubifs_znode_cache_scan,
    .batch = 0,
    .seeks = DEFAULT_SEEKS,
};

}  // namespace varnu
