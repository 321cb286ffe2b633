// User namespaces: the record credentials point to, the id maps and their translations,
// creation, release and the "user" namespace-file kind.
//
// Every uid and gid inside the kernel is a kernel id (the id in the initial namespace). A
// namespace translates its local ids through up to 340 extents per map, written once through
// /proc/<pid>/uid_map, gid_map and projid_map. Translations take no lock and allocate
// nothing: a map publishes `nr_extents` after its extents, so a reader sees an empty map or
// a complete one.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/list.h>
#include <varnu/nsproxy.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>
#include <varnu/ucount.h>
#include <varnu/workqueue.h>

namespace varnu {

struct cred;
struct sysctl_header;
struct sysctl_set;
struct task_struct;

constexpr unsigned UID_GID_MAP_MAX_BASE_EXTENTS = 5;
constexpr unsigned UID_GID_MAP_MAX_EXTENTS = 340;

struct id_extent {
    u32 first;        // first id inside the namespace
    u32 lower_first;  // first kernel id
    u32 count;
};

struct id_map {
    u32 nr_extents;  // published last
    union {
        // Up to UID_GID_MAP_MAX_BASE_EXTENTS extents held in the record.
        id_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
        // More: two arrays of nr_extents, `forward` sorted by first, `reverse` by lower_first.
        struct {
            id_extent* forward;
            id_extent* reverse;
        } ext;
    };
};

// Project ids, wrapped like uids and gids.
struct kprojid_t {
    u32 val;
};
constexpr kprojid_t INVALID_PROJID = {0xffffffffu};
constexpr bool projid_eq(kprojid_t a, kprojid_t b) { return a.val == b.val; }
constexpr bool projid_valid(kprojid_t p) { return p.val != 0xffffffffu; }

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
    ns_header ns;            // the "user" kind and the namespace-file inode number
    unsigned long flags;     // USERNS_SETGROUPS_ALLOWED
    list_head keyring_name_list;  // the keyrings named in this namespace
    struct key* user_keyring_register;  // holds the per-user keyrings; none until first needed
    rw_semaphore keyring_sem;           // serialises the creation of per-user keyrings
    work_item work;                // frees the namespace (and parents that empty with it)
    struct sysctl_set* set;        // its "user" limit files
    struct sysctl_header* sysctls;
    struct ucounts* ucounts;       // its creator's record in the parent (none: initial)
    int ucount_max[UCOUNT_COUNTS];
};

extern user_namespace init_user_ns;
extern const ns_file_operations userns_operations;

// The overflow ids shown for kernel ids a namespace cannot express ("overflowuid",
// "overflowgid", 0..65535); the overflow project id is fixed.
constexpr u32 OVERFLOW_UID = 65534;
constexpr u32 OVERFLOW_GID = 65534;
constexpr u32 OVERFLOW_PROJID = 65534;
extern int overflowuid;
extern int overflowgid;
// The same for file systems that store 16-bit ids (the "fs" sysctls of these names).
extern int fs_overflowuid;
extern int fs_overflowgid;

constexpr int USERNS_MAX_LEVEL = 32;  // a namespace above this level gets no child

inline user_namespace* get_user_ns(user_namespace* ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}

// Schedules the free of a namespace whose count reached zero.
void __put_user_ns(user_namespace* ns);
inline void put_user_ns(user_namespace* ns)
{
    if (ns && atomic_dec_and_test(&ns->count))
        __put_user_ns(ns);
}

// ---- id translation ----

// The extent of `map` that holds all of [id, id + count - 1] on the local side (down) or the
// kernel side (up), or none.
const id_extent* map_id_range_find(const id_map* map, bool up, u32 id, u32 count);

// Local id -> kernel id through a map's extents; -1 when the id is not mapped.
inline u32 map_id_down(const id_map* map, u32 id)
{
    const id_extent* e = map_id_range_find(map, false, id, 1);
    return e ? id - e->first + e->lower_first : 0xffffffffu;
}

// Kernel id -> local id; -1 when the kernel id is not mapped.
inline u32 map_id_up(const id_map* map, u32 id)
{
    const id_extent* e = map_id_range_find(map, true, id, 1);
    return e ? id - e->lower_first + e->first : 0xffffffffu;
}

// The initial namespace's maps are the identity (their one extent, 0 to 2^32 - 2, leaves out
// only -1, which the identity keeps as -1 too), and nobody may write them: its ids need no
// walk. Most tasks live there, and a signal's or a file's owner is translated on every send.
inline kuid_t make_kuid(user_namespace* ns, u32 uid)
{
    return {ns == &init_user_ns ? uid : map_id_down(&ns->uid_map, uid)};
}
inline kgid_t make_kgid(user_namespace* ns, u32 gid)
{
    return {ns == &init_user_ns ? gid : map_id_down(&ns->gid_map, gid)};
}
inline kprojid_t make_kprojid(user_namespace* ns, u32 projid) { return {map_id_down(&ns->projid_map, projid)}; }
inline u32 from_kuid(user_namespace* ns, kuid_t uid)
{
    return ns == &init_user_ns ? uid.val : map_id_up(&ns->uid_map, uid.val);
}
inline u32 from_kgid(user_namespace* ns, kgid_t gid)
{
    return ns == &init_user_ns ? gid.val : map_id_up(&ns->gid_map, gid.val);
}
inline u32 from_kprojid(user_namespace* ns, kprojid_t p) { return map_id_up(&ns->projid_map, p.val); }
inline u32 from_kuid_munged(user_namespace* ns, kuid_t uid)
{
    u32 id = from_kuid(ns, uid);
    return id == 0xffffffffu ? u32(overflowuid) : id;
}
inline u32 from_kgid_munged(user_namespace* ns, kgid_t gid)
{
    u32 id = from_kgid(ns, gid);
    return id == 0xffffffffu ? u32(overflowgid) : id;
}
inline u32 from_kprojid_munged(user_namespace* ns, kprojid_t p)
{
    u32 id = from_kprojid(ns, p);
    return id == 0xffffffffu ? OVERFLOW_PROJID : id;
}
inline bool kuid_has_mapping(user_namespace* ns, kuid_t uid) { return from_kuid(ns, uid) != 0xffffffffu; }
inline bool kgid_has_mapping(user_namespace* ns, kgid_t gid) { return from_kgid(ns, gid) != 0xffffffffu; }

// The gid map is written and the namespace allows setgroups.
bool user_ns_setgroups_permitted(const user_namespace* ns);

// Whether the current task's user namespace is `ns` or one of its descendants.
[[nodiscard]] bool current_in_userns(const user_namespace* ns);
// Whether `ns` is `ancestor` or one of its descendants.
[[nodiscard]] bool user_ns_is_descendant(const user_namespace* ns, const user_namespace* ancestor);

// ---- creation and the namespace file ----

// At boot: the "user_namespace" object cache (a failure stops the boot) and the initial
// namespace's limits.
void user_ns_cache_init();

// Gives the prepared credentials a new child of their namespace (clone or unshare with
// CLONE_NEWUSER): 0, -ENOSPC, -EPERM or -ENOMEM.
[[nodiscard]] int user_ns_create(cred* new_cred);
// With CLONE_NEWUSER: *new_cred becomes a copy of the current credentials in a new
// namespace; else none. 0 or an error.
[[nodiscard]] int user_ns_unshare(unsigned long flags, cred** new_cred);
// Resets credentials for a fresh namespace: every capability but inheritable and ambient,
// secure bits 0, no request-key authorisation, the namespace set (its reference moves in).
void cred_reset_for_user_ns(cred* c, user_namespace* ns);
// The owning user namespace of a namespace, counted, when it is the current task's namespace
// or one of its ancestors; else -EPERM.
[[nodiscard]] user_namespace* ns_owner_get_checked(user_namespace* owner);

// ---- the /proc/<pid> files (fs/proc) ----

// The writes of uid_map, gid_map and projid_map: `opener` is the credentials the file was
// opened with, `ns` the namespace of the task the file is of. The length or an error.
[[nodiscard]] long proc_uid_map_write(user_namespace* ns, const cred* opener, const char __user* buf,
                                      size_t len, s64* ppos);
[[nodiscard]] long proc_gid_map_write(user_namespace* ns, const cred* opener, const char __user* buf,
                                      size_t len, s64* ppos);
[[nodiscard]] long proc_projid_map_write(user_namespace* ns, const cred* opener,
                                         const char __user* buf, size_t len, s64* ppos);
// The kernel-side writer the three share, on text already copied (NUL-terminated).
enum class id_map_kind { uid, gid, projid };
[[nodiscard]] long id_map_write_text(user_namespace* ns, const cred* opener, id_map_kind kind,
                                     char* text, size_t len);
// Formats extent `index` of the map as the reader (`reader_ns`) sees it into buf (at least 34
// bytes): the line's length, or 0 past the last extent.
size_t id_map_format_line(user_namespace* ns, user_namespace* reader_ns, id_map_kind kind,
                          u32 index, char* buf, size_t size);
// The setgroups file: its text ("allow\n" / "deny\n") and its write.
const char* proc_setgroups_text(const user_namespace* ns);
[[nodiscard]] long proc_setgroups_write(user_namespace* ns, const char __user* buf, size_t len,
                                        s64* ppos);
// Opening setgroups for writing needs CAP_SYS_ADMIN in the namespace: 0 or -EPERM.
[[nodiscard]] int proc_setgroups_open_check(user_namespace* ns);

}  // namespace varnu
