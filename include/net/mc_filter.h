// The source-filter arithmetic that IGMPv3 and MLDv2 share: a device group merges the
// filters of all its local users into per-source counts (how many exclude-mode and
// include-mode filters name the source) and per-group counts (how many filters of each mode
// exist), and reports, from those counts, which sources it listens to and which changed.
//
// The group record G has `filter_mode`, `exclude_count`, `include_count`, `change_count`,
// `sources` and `deleted_sources`; the source record S has `next`, `address`,
// `exclude_count`, `include_count`, `query_marked`, `was_included` and `change_count`. A group
// tells whether a group-and-source query is pending through `mc_group_source_query(g)`, and
// two addresses compare through `mc_address_equal`. The group's lock is held throughout.
#pragma once

#include <uapi/varnu/igmp.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

// Record types of version 3 (IGMP) and version 2 (MLD) reports: the same numbers in both.
constexpr int MC_MODE_IS_INCLUDE = 1;
constexpr int MC_MODE_IS_EXCLUDE = 2;
constexpr int MC_CHANGE_TO_INCLUDE = 3;
constexpr int MC_CHANGE_TO_EXCLUDE = 4;
constexpr int MC_ALLOW_NEW_SOURCES = 5;
constexpr int MC_BLOCK_OLD_SOURCES = 6;

inline bool mc_address_equal(u32 a, u32 b) { return a == b; }

// Whether the group's reported source list names `s` under the current counts: with
// exclude filters, when every one of them names it and no include filter does; without,
// when some include filter names it.
template <typename G, typename S>
bool mc_source_listed(const G* g, const S* s)
{
    if (g->exclude_count)
        return s->exclude_count == g->exclude_count && !s->include_count;
    return s->include_count != 0;
}

// Remembers, before a change of the counts, which sources were listed.
template <typename G>
void mc_sources_mark_old(G* g)
{
    for (auto* s = g->sources; s; s = s->next)
        s->was_included = mc_source_listed(g, s);
}

// Whether source `s` goes into a record of `type`; `gdel`: the group has been left,
// `sdel`: `s` is on the deleted-source list.
template <typename G, typename S>
bool mc_source_in_record(const G* g, const S* s, int type, bool gdel, bool sdel)
{
    switch (type) {
    case MC_MODE_IS_INCLUDE:
    case MC_MODE_IS_EXCLUDE:
        if (gdel || sdel)
            return false;
        if (mc_group_source_query(g) && !s->query_marked)
            return false;
        if (g->filter_mode == MCAST_INCLUDE)
            return true;
        if (s->include_count)
            return type == MC_MODE_IS_INCLUDE;
        return s->exclude_count == g->exclude_count;
    case MC_CHANGE_TO_INCLUDE:
        if (gdel || sdel)
            return false;
        return s->include_count != 0;
    case MC_CHANGE_TO_EXCLUDE:
        if (gdel || sdel || !g->exclude_count || s->include_count)
            return false;
        return s->exclude_count == g->exclude_count;
    case MC_ALLOW_NEW_SOURCES:
        if (gdel || !s->change_count)
            return false;
        return (g->filter_mode == MCAST_INCLUDE) ^ sdel;
    case MC_BLOCK_OLD_SOURCES:
        if (g->filter_mode == MCAST_INCLUDE)
            return gdel || (s->change_count && sdel);
        return s->change_count && !gdel && !sdel;
    default:
        return false;
    }
}

// After a change of the counts (old-in marked before it): a source that became listed
// forgets its deleted-source record and gets `robustness` change records to send; one that
// is no longer listed gets a deleted-source record (copied atomically; without memory it
// goes unreported) with `robustness` change records. The number of changes.
template <typename G>
int mc_sources_settle(G* g, u8 robustness)
{
    using source_ptr = decltype(g->sources);
    int changes = 0;
    for (source_ptr s = g->sources; s; s = s->next) {
        bool now = mc_source_listed(g, s);
        if (now && !s->was_included) {
            for (source_ptr* link = &g->deleted_sources; *link; link = &(*link)->next) {
                if (mc_address_equal((*link)->address, s->address)) {
                    source_ptr d = *link;
                    *link = d->next;
                    kfree(d);
                    break;
                }
            }
            s->change_count = robustness;
            changes++;
        } else if (!now && s->was_included) {
            s->change_count = 0;
            source_ptr d = g->deleted_sources;
            while (d && !mc_address_equal(d->address, s->address))
                d = d->next;
            if (!d) {
                d = static_cast<source_ptr>(kmalloc(sizeof(*d), GFP_ATOMIC));
                if (!d)
                    continue;
                *d = *s;
                d->next = g->deleted_sources;
                g->deleted_sources = d;
            }
            d->change_count = robustness;
            changes++;
        }
    }
    return changes;
}

template <typename S>
void mc_source_list_free(S* s)
{
    while (s) {
        S* next = s->next;
        kfree(s);
        s = next;
    }
}

// Once a left group's changes have all been sent: the sources with nothing left to report go.
template <typename S>
void mc_sources_drop_reported(S** list)
{
    while (*list) {
        S* s = *list;
        if (!s->change_count) {
            *list = s->next;
            kfree(s);
        } else {
            list = &s->next;
        }
    }
}

// A group record with both its source lists.
template <typename G>
void mc_group_free(G* g)
{
    mc_source_list_free(g->sources);
    mc_source_list_free(g->deleted_sources);
    kfree(g);
}

// The group's sources go (readers of the lists hold the group lock, so at once): what remains
// is one exclude filter without sources.
template <typename G>
void mc_group_clear_sources(G* g)
{
    decltype(g->sources) sources;
    decltype(g->sources) deleted;
    {
        spin_lock_bh_guard lock(&g->lock);
        sources = g->sources;
        deleted = g->deleted_sources;
        g->sources = g->deleted_sources = nullptr;
        g->filter_mode = MCAST_EXCLUDE;
        g->exclude_count = 1;
        g->include_count = 0;
    }
    mc_source_list_free(sources);
    mc_source_list_free(deleted);
}

// A left group's state moves into its deleted-group record `rec`, which then has `robustness`
// change records to send: an include-mode group hands over its source lists, each source
// with that many change records too.
template <typename G>
void mc_group_to_deleted_record(G* rec, G* g, u8 robustness)
{
    spin_lock_bh_guard lock(&g->lock);
    rec->change_count = robustness;
    rec->filter_mode = g->filter_mode;
    if (rec->filter_mode == MCAST_INCLUDE) {
        rec->sources = g->sources;
        rec->deleted_sources = g->deleted_sources;
        g->sources = g->deleted_sources = nullptr;
        for (auto* s = rec->sources; s; s = s->next)
            s->change_count = robustness;
    }
}

// A group joined again before its leave was reported takes back what its deleted-group
// record `rec` kept (which gets the group's lists in exchange, to be freed with it).
template <typename G>
void mc_group_from_deleted_record(G* g, G* rec, u8 robustness)
{
    spin_lock_bh_guard lock(&g->lock);
    if (g->filter_mode == MCAST_INCLUDE) {
        auto* s = g->sources;
        auto* d = g->deleted_sources;
        g->sources = rec->sources;
        g->deleted_sources = rec->deleted_sources;
        rec->sources = s;
        rec->deleted_sources = d;
        for (auto* p = g->sources; p; p = p->next)
            p->change_count = robustness;
    } else {
        g->change_count = robustness;
    }
}

}  // namespace varnu
