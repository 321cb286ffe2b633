// User namespaces: the record credentials point to and the id translations.
//
// PLACEHOLDER until user namespaces are built (they own the record, id-map writing, creation
// and release): the record has its id maps, counts, depth, owner and flags, and only the
// initial namespace exists, with identity maps. Translations already go through the maps, so
// that callers are written against the real rule. The user-namespace subsystem replaces this
// header; the names stay.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/uidgid.h>

namespace varnu {

constexpr unsigned UID_GID_MAP_MAX_BASE_EXTENTS = 5;

struct id_extent {
    u32 first;        // first id inside the namespace
    u32 lower_first;  // first kernel id
    u32 count;
};

struct id_map {
    u32 nr_extents;
    id_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
};

constexpr unsigned long USERNS_SETGROUPS_ALLOWED = 1;

struct user_namespace {
    id_map uid_map;
    id_map gid_map;
    id_map projid_map;
    atomic_t count;
    user_namespace* parent;  // none for the initial namespace
    int level;               // depth: the initial namespace is 0
    kuid_t owner;            // effective ids of the creator
    kgid_t group;
    unsigned inum;           // namespace-file inode number
    unsigned long flags;     // USERNS_SETGROUPS_ALLOWED
};

extern user_namespace init_user_ns;

constexpr u32 OVERFLOW_UID = 65534;
constexpr u32 OVERFLOW_GID = 65534;

inline user_namespace* get_user_ns(user_namespace* ns)
{
    atomic_inc(&ns->count);
    return ns;
}

// Only the initial namespace exists, and it keeps references of its own: its count never
// reaches zero.
inline void put_user_ns(user_namespace* ns)
{
    if (ns)
        WARN_ON(atomic_dec_return(&ns->count) <= 0);
}

// Local id -> kernel id through a map's extents; -1 when the id is not mapped.
inline u32 map_id_down(const id_map* map, u32 id)
{
    for (u32 i = 0; i < map->nr_extents && i < UID_GID_MAP_MAX_BASE_EXTENTS; i++) {
        const id_extent& e = map->extent[i];
        if (id >= e.first && id - e.first <= e.count - 1 && e.count)
            return id - e.first + e.lower_first;
    }
    return 0xffffffffu;
}

// Kernel id -> local id; -1 when the kernel id is not mapped.
inline u32 map_id_up(const id_map* map, u32 id)
{
    for (u32 i = 0; i < map->nr_extents && i < UID_GID_MAP_MAX_BASE_EXTENTS; i++) {
        const id_extent& e = map->extent[i];
        if (id >= e.lower_first && id - e.lower_first <= e.count - 1 && e.count)
            return id - e.lower_first + e.first;
    }
    return 0xffffffffu;
}

inline kuid_t make_kuid(user_namespace* ns, u32 uid) { return {map_id_down(&ns->uid_map, uid)}; }
inline kgid_t make_kgid(user_namespace* ns, u32 gid) { return {map_id_down(&ns->gid_map, gid)}; }
inline u32 from_kuid(user_namespace* ns, kuid_t uid) { return map_id_up(&ns->uid_map, uid.val); }
inline u32 from_kgid(user_namespace* ns, kgid_t gid) { return map_id_up(&ns->gid_map, gid.val); }
inline u32 from_kuid_munged(user_namespace* ns, kuid_t uid)
{
    u32 id = from_kuid(ns, uid);
    return id == 0xffffffffu ? OVERFLOW_UID : id;
}
inline u32 from_kgid_munged(user_namespace* ns, kgid_t gid)
{
    u32 id = from_kgid(ns, gid);
    return id == 0xffffffffu ? OVERFLOW_GID : id;
}
inline bool kuid_has_mapping(user_namespace* ns, kuid_t uid) { return from_kuid(ns, uid) != 0xffffffffu; }
inline bool kgid_has_mapping(user_namespace* ns, kgid_t gid) { return from_kgid(ns, gid) != 0xffffffffu; }

// The gid map is written and the namespace allows setgroups.
inline bool user_ns_setgroups_permitted(const user_namespace* ns)
{
    return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

struct cred;
// Gives the prepared credentials a new child namespace (clone or unshare with CLONE_NEWUSER).
// PLACEHOLDER: nested namespaces are not built; -EINVAL.
[[nodiscard]] int user_ns_create(cred* new_cred);

}  // namespace varnu
