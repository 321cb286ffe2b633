// User namespaces: the initial namespace, id translation through the maps, creation and
// release, the map and setgroups files of /proc/<pid>, and the "user" namespace-file kind.
//
// Every map and setgroups change takes one namespace-state mutex; readers use the maps
// without a lock. A map is written once: its extents go in first and `nr_extents` after a
// write barrier, so a reader sees either no extents or all of them.
#include <stddef.h>

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/init.h>
#include <varnu/key.h>
#include <varnu/kernel.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mutex.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sort.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>


namespace varnu {

// Translates ids between user namespaces and builds, changes and tears down the namespaces
// themselves. Creation turns a prepared credential set into one that owns a fresh namespace with
// empty maps; the reference the credentials held on the old namespace becomes the child's link to
// its parent. Writes to the map files are parsed into a builder, checked, rewritten into kernel
// ids through the parent's map and then published for the lookup code. The last put hands the
// namespace to a work item, which frees it and climbs to the parent. Setgroups state and maps
// depend on each other, so both change under one mutex.
constexpr unsigned USER_NS_INIT_INO = 0xEFFFFFFDu;

// The "kernel" pair and the "fs" pair are separate variables with equal starting values; writing
// one through its sysctl table leaves the other alone.
int overflowuid = int(OVERFLOW_UID);
int overflowgid = int(OVERFLOW_GID);
int fs_overflowuid = int(OVERFLOW_UID);
int fs_overflowgid = int(OVERFLOW_GID);

// One extent maps every id to itself. Its count of 4294967295 covers 0 to 4294967294, so the
// invalid id 4294967295 stays unmapped. With no parent and no ucounts, this record must never go
// through the release path.
user_namespace init_user_ns = {
    .uid_map = {1, {{{0, 0, 4294967295u}}}},
    .gid_map = {1, {{{0, 0, 4294967295u}}}},
    .projid_map = {1, {{{0, 0, 4294967295u}}}},
    .count = {3},
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ns = {.stashed = nullptr, .ops = &userns_operations, .inum = USER_NS_INIT_INO},
    .flags = USERNS_SETGROUPS_ALLOWED,
    .keyring_name_list = {&init_user_ns.keyring_name_list, &init_user_ns.keyring_name_list},
    .user_keyring_register = nullptr,
    .keyring_sem = __RWSEM_INITIALIZER(init_user_ns.keyring_sem),
    .work = {},
    .set = nullptr,
    .sysctls = nullptr,
    .ucounts = nullptr,
    // Replaced at boot by half the thread limit; unbounded until then.
    .ucount_max = {UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX,
                   UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX,
                   UCOUNT_LIMIT_MAX},
};

namespace {

kmem_cache* user_ns_cachep;
DEFINE_MUTEX(userns_state_mutex);

}  // namespace

// ---- translation ----

const id_extent* map_id_range_find(const id_map* map, bool up, u32 id, u32 count)
{
    u32 nr = READ_ONCE(map->nr_extents);
    // Pairs with the write barrier in id_map_write_text: extents read after this point are at
    // least as new as the count just read.
    smp_rmb();
    // Inclusive end, so a range may reach 4294967295 without wrapping. With id 4294967290 and
    // count 10 the sum wraps to 3, which is below id, and the lookup is refused.
    u32 last = id + count - 1;
    if (count == 0 || last < id)
        return nullptr;
    // Both ends must fall in the same extent. For an extent with first 0 and count 10, a request
    // for id 8 and count 3 ends at 10, past the extent's end of 9, and fails even if a
    // neighbouring extent continues there.
    auto contains = [&](const id_extent* e) {
        u32 first = up ? e->lower_first : e->first;
        u32 end = first + e->count - 1;
        return id >= first && last <= end;
    };
    if (nr <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        for (u32 i = 0; i < nr; i++)
            if (contains(&map->extent[i]))
                return &map->extent[i];
        return nullptr;
    }
    // Larger maps: bisect the array sorted for this direction.
    const id_extent* arr = up ? map->ext.reverse : map->ext.forward;
    // Extents never overlap on either side, so at most one can hold id. The search narrows on id
    // alone; the range's end is tested once that extent is found.
    u32 lo = 0, hi = nr;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        const id_extent* e = &arr[mid];
        u32 first = up ? e->lower_first : e->first;
        if (id < first)
            hi = mid;
        else if (id - first >= e->count)
            lo = mid + 1;
        else
            return contains(e) ? e : nullptr;
    }
    return nullptr;
}

// False until a gid map exists, even while the flag still says allowed. Takes no mutex, so the
// answer is a snapshot.
bool user_ns_setgroups_permitted(const user_namespace* ns)
{
    return READ_ONCE(ns->gid_map.nr_extents) != 0 && (READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED);
}

// A namespace counts as its own descendant. Levels drop by one per step towards the root, so once
// ns is no deeper than ancestor and is not ancestor itself, nothing further up can match and the
// walk stops early.
bool user_ns_is_descendant(const user_namespace* ns, const user_namespace* ancestor)
{
    for (; ns; ns = ns->parent) {
        if (ns == ancestor)
            return true;
        if (ns->level <= ancestor->level)
            return false;
    }
    return false;
}

bool current_in_userns(const user_namespace* ns) { return user_ns_is_descendant(current_user_ns(), ns); }

// ---- creation and release ----

void __init_text user_ns_cache_init()
{
    // SLAB_PANIC stops the boot when the cache cannot be made, so the pointer needs no check here
    // or at its users.
    user_ns_cachep = kmem_cache_create("user_namespace", sizeof(user_namespace), 4, SLAB_PANIC,
                                       nullptr);
    // The initial namespace's limits follow the thread limit, sized just before.
    for (int& max : init_user_ns.ucount_max)
        max = thread_limit / 2;
}

// Takes over the caller's reference on ns and overwrites c->user_ns without dropping the old one.
// The caller must have dealt with that first: user_ns_create moves it into the child's parent
// link, userns_install puts it.
void cred_reset_for_user_ns(cred* c, user_namespace* ns)
{
    c->securebits = 0;
    c->cap_inheritable = CAP_EMPTY_SET;
    // The full sets count only against the namespace installed below and its descendants; they
    // give nothing in the parent.
    c->cap_permitted = CAP_FULL_SET;
    c->cap_effective = CAP_FULL_SET;
    c->cap_ambient = CAP_EMPTY_SET;
    c->cap_bset = CAP_FULL_SET;
    key_put(c->request_key_auth);
    // Cleared so that freeing the credentials later does not put the same key twice.
    c->request_key_auth = nullptr;
    c->user_ns = ns;
}

namespace {

void free_user_ns_work(work_item* work);

void free_map_arrays(id_map* map)
{
    // The count tells which form the map has: up to the base limit the extents sit inside the map
    // and there is nothing to free.
    if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
        kfree(map->ext.forward);
        kfree(map->ext.reverse);
    }
    map->nr_extents = 0;
}

// Frees the namespace, then each parent whose count drops to zero with it.
void free_user_ns_work(work_item* work)
{
    user_namespace* ns = container_of(work, &user_namespace::work);
    while (ns) {
        // Parent and ucounts are read out first because ns is gone before either is used.
        user_namespace* parent = ns->parent;
        ucounts* uc = ns->ucounts;
        free_map_arrays(&ns->uid_map);
        free_map_arrays(&ns->gid_map);
        free_map_arrays(&ns->projid_map);
        ucounts_sysctls_retire(ns);
        key_user_ns_release(ns);
        ns_free_inum(&ns->ns);
        kmem_cache_free(user_ns_cachep, ns);
        // The charge was taken against the parent, so it is returned while this namespace's
        // reference on the parent still stands.
        ucount_dec(uc, UCOUNT_USER_NAMESPACES);
        ns = parent;
        // A loop instead of recursion keeps stack use flat for deep chains. If a child held the
        // last reference on its parent, the count goes from 1 to 0 here and the parent is freed on
        // the next round; otherwise the climb ends.
        if (!ns || !atomic_dec_and_test(&ns->count))
            break;
    }
}

}  // namespace

void __put_user_ns(user_namespace* ns)
{
    // The initial namespace holds references of its own and is never freed.
    if (WARN_ON(ns == &init_user_ns))
        return;
    // The teardown runs later in a worker, not in the context of whoever dropped the last
    // reference. The work item lives inside the namespace, so nothing may touch ns after this.
    schedule_work(&ns->work);
}

// On success new_cred points at the new namespace with full capabilities in it. On failure
// new_cred is unchanged and still owns its reference on the parent, so the caller can simply abort
// it.
int user_ns_create(cred* new_cred)
{
    user_namespace* parent = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;

    // A parent at exactly USERNS_MAX_LEVEL still passes, so the deepest namespace has level
    // USERNS_MAX_LEVEL + 1.
    if (parent->level > USERNS_MAX_LEVEL)
        return -ENOSPC;
    // Charged before anything else is set up; from here on each failure has to leave through
    // fail_dec to give the charge back.
    ucounts* uc = ucount_inc(parent, owner, UCOUNT_USER_NAMESPACES);
    if (!uc)
        return -ENOSPC;
    int err = -EPERM;
    // A chrooted process could escape its root through the new namespace's mounts. (Before
    // the mount start-up there is no root to be below.)
    if (current->nsproxy && current->nsproxy->mnt_ns && current->fs && task_is_chrooted())
        goto fail_dec;
    // The creator must be expressible in the parent, since owner and group are recorded there and
    // later compared when the maps are written.
    if (!kuid_has_mapping(parent, owner) || !kgid_has_mapping(parent, group))
        goto fail_dec;

    {
        // The inner block keeps ns out of scope at fail_dec; C++ does not let the earlier gotos
        // jump past its initialisation otherwise.
        auto* ns = static_cast<user_namespace*>(kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL));
        err = -ENOMEM;
        if (!ns)
            goto fail_dec;
        ns->ns.ops = &userns_operations;
        err = ns_alloc_inum(&ns->ns);
        if (err) {
            kmem_cache_free(user_ns_cachep, ns);
            goto fail_dec;
        }
        // This single reference belongs to new_cred, which receives the pointer at the end.
        atomic_set(&ns->count, 1);
        ns->parent = parent;  // the credentials' reference moves here
        ns->level = parent->level + 1;
        ns->owner = owner;
        ns->group = group;
        INIT_WORK(&ns->work, free_user_ns_work);
        for (int& max : ns->ucount_max)
            max = UCOUNT_LIMIT_MAX;
        ns->ucounts = uc;
        {
            // The child inherits a "deny" from its parent, so a new namespace cannot be used to
            // get setgroups back. The mutex keeps the copy from racing with proc_setgroups_write.
            mutex_guard g(&userns_state_mutex);
            ns->flags = parent->flags;
        }
        list_init(&ns->keyring_name_list);
        ns->user_keyring_register = nullptr;
        init_rwsem(&ns->keyring_sem);
        // The undo leaves the parent's reference alone: new_cred->user_ns still names the parent
        // and still owns it.
        if (!ucounts_sysctls_register(ns)) {
            ns_free_inum(&ns->ns);
            kmem_cache_free(user_ns_cachep, ns);
            err = -ENOMEM;
            goto fail_dec;
        }
        // Kept for last, when nothing can fail any more, because it replaces the credentials'
        // pointer to the parent.
        cred_reset_for_user_ns(new_cred, ns);
        return 0;
    }

fail_dec:
    ucount_dec(uc, UCOUNT_USER_NAMESPACES);
    return err;
}

// Without CLONE_NEWUSER the result is 0 with *new_cred null, so callers must test the pointer as
// well as the return value. A non-null result is owned by the caller and not yet committed.
int user_ns_unshare(unsigned long flags, cred** new_cred)
{
    *new_cred = nullptr;
    if (!(flags & CLONE_NEWUSER))
        return 0;
    cred* c = prepare_creds();
    if (!c)
        return -ENOMEM;
    int err = user_ns_create(c);
    if (err) {
        abort_creds(c);
        return err;
    }
    *new_cred = c;
    return 0;
}

user_namespace* ns_owner_get_checked(user_namespace* owner)
{
    // Only the caller's own namespace or one of its ancestors may be named.
    user_namespace* my = current_user_ns();
    // A null owner, as for the initial namespace's parent, gets the same -EPERM as an unrelated
    // namespace. Success returns a new reference that the caller must put.
    if (!owner || !user_ns_is_descendant(my, owner))
        return ERR_PTR<user_namespace>(-EPERM);
    return get_user_ns(owner);
}

// ---- the map files ----

namespace {

id_map* map_of(user_namespace* ns, id_map_kind kind)
{
    switch (kind) {
    case id_map_kind::uid: return &ns->uid_map;
    case id_map_kind::gid: return &ns->gid_map;
    default: return &ns->projid_map;
    }
}

// Reads a decimal number below 2^32 at *p; false when there is none or it is too large.
bool parse_u32(const char** p, u32* out)
{
    const char* s = *p;
    if (*s < '0' || *s > '9')
        return false;
    // The limit is tested after each digit, so v is at most 4294967295 before the next
    // multiplication and the largest intermediate value, 42949672959, fits easily in 64 bits. *p
    // moves only on success.
    u64 v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + u64(*s - '0');
        if (v > 0xffffffffull)
            return false;
        s++;
    }
    *p = s;
    *out = u32(v);
    return true;
}

// The result says whether there was at least one space, which parse_map demands between numbers
// but ignores at either end of a line.
bool skip_spaces(const char** p)
{
    const char* s = *p;
    while (*s == ' ')
        s++;
    bool any = s != *p;
    *p = s;
    return any;
}

bool ranges_overlap(u32 a, u32 alen, u32 b, u32 blen)
{
    // Ends are inclusive: 0 with length 10 ends at 9, so it overlaps a range starting at 9 but not
    // one starting at 10. Lengths must be nonzero and the ranges must not wrap; parse_map checks
    // both before calling.
    u32 a_end = a + alen - 1, b_end = b + blen - 1;
    return a <= b_end && b <= a_end;
}

// The map being built: inline extents first, an array of UID_GID_MAP_MAX_EXTENTS after.
struct map_builder {
    u32 nr = 0;
    id_extent inline_ext[UID_GID_MAP_MAX_BASE_EXTENTS];
    id_extent* array = nullptr;

    // Once array is set it holds all the extents, the copied inline ones included, so indexes keep
    // their meaning across the switch.
    id_extent* at(u32 i) { return array ? &array[i] : &inline_ext[i]; }
    int add(const id_extent& e)
    {
        if (nr == UID_GID_MAP_MAX_EXTENTS)
            return -EINVAL;
        // True just once, when the inline space is full and one more extent arrives. The array is
        // allocated at its maximum size, so it never has to grow. Whoever owns the builder must
        // free it or hand it on.
        if (nr == UID_GID_MAP_MAX_BASE_EXTENTS) {
            array = static_cast<id_extent*>(
                kmalloc_array(UID_GID_MAP_MAX_EXTENTS, sizeof(id_extent), GFP_KERNEL));
            if (!array)
                return -ENOMEM;
            memcpy(array, inline_ext, sizeof(inline_ext));
        }
        *at(nr++) = e;
        return 0;
    }
};

// Compares instead of subtracting: a difference such as 3000000000 does not fit in an int and
// would come out negative.
int cmp_first(const void* a, const void* b)
{
    u32 x = static_cast<const id_extent*>(a)->first, y = static_cast<const id_extent*>(b)->first;
    return x < y ? -1 : x > y;
}

int cmp_lower(const void* a, const void* b)
{
    u32 x = static_cast<const id_extent*>(a)->lower_first;
    u32 y = static_cast<const id_extent*>(b)->lower_first;
    return x < y ? -1 : x > y;
}

// Each line is "first lower count". The text "0 1000 1\n1 100000 65536\n" gives two extents, the
// second mapping 1 to 65536 onto 100000 to 165535. The newline after the last line is optional,
// but an empty line is an error.
int parse_map(char* text, map_builder* b)
{
    const char* p = text;
    while (*p) {
        id_extent e;
        skip_spaces(&p);
        if (!parse_u32(&p, &e.first) || !skip_spaces(&p) || !parse_u32(&p, &e.lower_first) ||
            !skip_spaces(&p) || !parse_u32(&p, &e.count))
            return -EINVAL;
        skip_spaces(&p);
        if (*p == '\n')
            p++;
        else if (*p)
            return -EINVAL;
        if (e.first == 0xffffffffu || e.lower_first == 0xffffffffu || e.count == 0)
            return -EINVAL;
        // The last id of a range must stay below 4294967295 (the invalid id) on both sides.
        if (u64(e.first) + e.count > 0xffffffffull || u64(e.lower_first) + e.count > 0xffffffffull)
            return -EINVAL;
        // Overlap is refused on both sides, as an id with two translations would make lookups in
        // that direction ambiguous. The scan is quadratic but bounded by UID_GID_MAP_MAX_EXTENTS.
        for (u32 i = 0; i < b->nr; i++) {
            const id_extent* o = b->at(i);
            if (ranges_overlap(e.first, e.count, o->first, o->count) ||
                ranges_overlap(e.lower_first, e.count, o->lower_first, o->count))
                return -EINVAL;
        }
        if (int err = b->add(e))
            return err;
    }
    // Empty text is an error, since a count of zero means the map has not been written yet.
    return b->nr ? 0 : -EINVAL;
}

int cap_of(id_map_kind kind)
{
    switch (kind) {
    case id_map_kind::uid: return CAP_SETUID;
    case id_map_kind::gid: return CAP_SETGID;
    default: return -1;
    }
}

bool new_map_permitted(const cred* opener, user_namespace* ns, id_map_kind kind,
                       const map_builder* b)
{
    map_builder* mb = const_cast<map_builder*>(b);
    // A namespace's owner may map just its own id without privilege: with euid 1000, the line "0
    // 1000 1" passes. This must run before the lower ids are rewritten, because make_kuid expects
    // an id as the parent sees it.
    if (b->nr == 1 && mb->at(0)->count == 1 && uid_eq(ns->owner, opener->euid)) {
        u32 lower = mb->at(0)->lower_first;
        if (kind == id_map_kind::uid && uid_eq(make_kuid(ns->parent, lower), opener->euid))
            return true;
        // For groups, setgroups must be denied first. Otherwise a process could drop a group that
        // is used to deny it access.
        if (kind == id_map_kind::gid && !(ns->flags & USERNS_SETGROUPS_ALLOWED) &&
            gid_eq(make_kgid(ns->parent, lower), opener->egid))
            return true;
    }
    int cap = cap_of(kind);
    if (cap < 0)
        return true;
    // Both the writing task and the opener of the file need the capability in the parent, so a
    // file opened without privilege gains nothing when a privileged process writes to it.
    return ns_capable(ns->parent, cap) && cap_capable(opener, ns->parent, cap, CAP_OPT_NONE) == 0;
}

}  // namespace

long id_map_write_text(user_namespace* ns, const cred* opener, id_map_kind kind, char* text,
                       size_t len)
{
    id_map* map = map_of(ns, kind);
    // Needs a parent, so the initial namespace must not get here; id_map_write turns it away.
    id_map* parent_map = map_of(ns->parent, kind);
    mutex_guard g(&userns_state_mutex);
    // Tested under the mutex, so of two racing writers only one can fill the map. A failed attempt
    // leaves the count at zero and may be repeated.
    if (map->nr_extents)
        return -EPERM;
    // cap_capable returns 0 when the capability is held. Project id maps skip this test because
    // cap_of gives -1 for them.
    if (cap_of(kind) >= 0 && cap_capable(opener, ns, CAP_SYS_ADMIN, CAP_OPT_NONE) != 0)
        return -EPERM;
    map_builder b;
    int err = parse_map(text, &b);
    if (!err && !new_map_permitted(opener, ns, kind, &b))
        err = -EPERM;
    // Store each lower range as kernel ids; the whole range must lie in one parent extent.
    for (u32 i = 0; !err && i < b.nr; i++) {
        id_extent* e = b.at(i);
        // With a parent extent of first 0, lower 100000 and count 65536, a lower id of 1000
        // becomes 1000 - 0 + 100000 = 101000. Storing kernel ids makes later translation a single
        // lookup however deep the namespace is.
        const id_extent* pe = map_id_range_find(parent_map, false, e->lower_first, e->count);
        if (!pe)
            err = -EPERM;
        else
            e->lower_first = e->lower_first - pe->first + pe->lower_first;
    }
    id_extent* reverse = nullptr;
    if (!err && b.nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
        // Sorting has to follow the rewrite above, which changes the lower_first values that order
        // the reverse copy.
        sort(b.array, b.nr, sizeof(id_extent), cmp_first, nullptr);
        reverse = static_cast<id_extent*>(kmemdup(b.array, b.nr * sizeof(id_extent), GFP_KERNEL));
        if (!reverse)
            err = -ENOMEM;
        else
            sort(reverse, b.nr, sizeof(id_extent), cmp_lower, nullptr);
    }
    if (err) {
        // The array is null for a small map, which kfree accepts. The reverse copy needs no
        // release, as no error can follow its successful allocation.
        kfree(b.array);
        return err;
    }
    if (b.nr <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        memcpy(map->extent, b.inline_ext, b.nr * sizeof(id_extent));
    } else {
        // Both arrays now belong to the map and are released by free_map_arrays.
        map->ext.forward = b.array;
        map->ext.reverse = reverse;
    }
    // Extents must be visible before the count; the other way round, a lock-free reader could use
    // unfilled entries.
    smp_wmb();
    WRITE_ONCE(map->nr_extents, b.nr);
    return long(len);
}

namespace {

long id_map_write(user_namespace* ns, const cred* opener, id_map_kind kind, const char __user* buf,
               size_t len, s64* ppos)
{
    user_namespace* mine = current_user_ns();
    // The writer must be in the namespace itself or in its direct parent; a more distant ancestor
    // is refused.
    if (ns == &init_user_ns || (mine != ns && mine != ns->parent))
        return -EPERM;
    // The whole map has to come in one write at offset 0, as there is no second chance to extend
    // it. The limit of 4095 leaves room for the terminator in 4096 bytes.
    if (*ppos != 0 || len > 4095)
        return -EINVAL;
    auto* text = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    if (user_copy_in(text, buf, len)) {
        kfree(text);
        return -EFAULT;
    }
    text[len] = 0;
    long ret = id_map_write_text(ns, opener, kind, text, len);
    kfree(text);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

}  // namespace

long proc_uid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t len,
                        s64* ppos)
{
    return id_map_write(ns, opener, id_map_kind::uid, buf, len, ppos);
}

long proc_gid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t len,
                        s64* ppos)
{
    return id_map_write(ns, opener, id_map_kind::gid, buf, len, ppos);
}

long proc_projid_map_write(user_namespace* ns, const cred* opener, const char __user* buf,
                           size_t len, s64* ppos)
{
    return id_map_write(ns, opener, id_map_kind::projid, buf, len, ppos);
}

size_t id_map_format_line(user_namespace* ns, user_namespace* reader_ns, id_map_kind kind,
                          u32 index, char* buf, size_t size)
{
    const id_map* map = map_of(ns, kind);
    u32 nr = READ_ONCE(map->nr_extents);
    smp_rmb();
    if (index >= nr)
        return 0;
    // Small maps are shown in the order they were written, larger ones sorted by first id.
    const id_extent* e = nr <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[index]
                                                             : &map->ext.forward[index];
    // A reader inside the shown namespace sees the lower ids through its parent.
    user_namespace* lower_ns = reader_ns;
    if (lower_ns == ns && lower_ns->parent)
        lower_ns = lower_ns->parent;
    u32 lower = map_id_up(map_of(lower_ns, kind), e->lower_first);
    // A u32 has at most 10 digits, so each line is 33 characters: three columns of 10, two spaces
    // and the newline.
    int n = snprintf(buf, size, "%10u %10u %10u\n", e->first, lower, e->count);
    // snprintf returns the length it wanted, which can exceed the buffer; the result is cut to
    // what was stored without the terminator.
    return n < 0 ? 0 : min(size_t(n), size - 1);
}

const char* proc_setgroups_text(const user_namespace* ns)
{
    return (READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED) ? "allow\n" : "deny\n";
}

int proc_setgroups_open_check(user_namespace* ns)
{
    return ns_capable(ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

long proc_setgroups_write(user_namespace* ns, const char __user* buf, size_t len, s64* ppos)
{
    // Holds at most 7 characters and the terminator, enough for "allow" or "deny" with a newline.
    char text[8];
    if (*ppos != 0 || len >= sizeof(text))
        return -EINVAL;
    if (user_copy_in(text, buf, len))
        return -EFAULT;
    text[len] = 0;
    bool allow;
    const char* p = text;
    if (!strncmp(p, "allow", 5)) {
        allow = true;
        p += 5;
    } else if (!strncmp(p, "deny", 4)) {
        allow = false;
        p += 4;
    } else {
        return -EINVAL;
    }
    // Only white space may follow (a newline from echo included).
    for (; *p; p++)
        if (*p != ' ' && *p != '\n' && *p != '\t')
            return -EINVAL;
    mutex_guard g(&userns_state_mutex);
    // "allow" never sets the flag, it only succeeds while the flag is still set. A "deny"
    // therefore cannot be undone.
    if (allow) {
        if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
            return -EPERM;
    } else {
        // Denying is possible only before the gid map is written. The shared mutex keeps a map
        // write from slipping in between this test and the change of the flag.
        if (ns->gid_map.nr_extents)
            return -EPERM;
        ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
    }
    *ppos += long(len);
    return long(len);
}

// ---- the "user" namespace-file kind ----

namespace {

user_namespace* to_user_ns(ns_header* ns) { return container_of(ns, &user_namespace::ns); }

ns_header* userns_get(task_struct* task)
{
    // Another task may replace its credentials at any time; the RCU section keeps the ones read
    // here alive until the namespace has its own reference.
    rcu_read_lock();
    user_namespace* ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    return &ns->ns;
}

void userns_put(ns_header* ns) { put_user_ns(to_user_ns(ns)); }

int userns_install(nsproxy* set, ns_header* hdr)
{
    user_namespace* ns = to_user_ns(hdr);
    // Entering the own namespace again would give a task every capability in it.
    if (current_user_ns() == ns)
        return -EINVAL;
    // next_thread leads back to current only in a single-threaded process. Credentials are per
    // thread, so others would be left behind in the old namespace.
    if (next_thread(current) != current)
        return -EINVAL;
    // An fs_struct shared with another process would let the new capabilities, through chroot for
    // example, change that process's root too.
    if (current->fs && current->fs->users > 1)
        return -EINVAL;
    if (!ns_capable(ns, CAP_SYS_ADMIN))
        return -EPERM;
    cred* c = prepare_creds();
    if (!c)
        return -ENOMEM;
    // Drops the reference held by the prepared copy, as cred_reset_for_user_ns overwrites the
    // pointer. The task's current credentials still hold their own.
    put_user_ns(c->user_ns);
    cred_reset_for_user_ns(c, get_user_ns(ns));
    return commit_creds(c);
}

user_namespace* userns_owner(ns_header* ns) { return to_user_ns(ns)->parent; }

ns_header* userns_parent(ns_header* ns)
{
    user_namespace* p = ns_owner_get_checked(to_user_ns(ns)->parent);
    if (IS_ERR(p))
        return ERR_PTR<ns_header>(PTR_ERR(p));
    return &p->ns;
}

}  // namespace

const ns_kind_ops userns_operations = {
    .name = "user",
    .display_name = nullptr,
    .kind = int(CLONE_NEWUSER),
    .get = userns_get,
    .put = userns_put,
    .install = userns_install,
    .owner = userns_owner,
    .parent = userns_parent,
};

// ---- the overflow id settings ----

namespace {

// The tables below keep pointers to these bounds, so they need static storage. They confine the
// overflow ids to what fits in 16 bits.
int overflow_min = 0;
int overflow_max = 65535;

sysctl_table overflow_table[] = {
    {"overflowuid", &overflowuid, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &overflow_min, &overflow_max},
    {"overflowgid", &overflowgid, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &overflow_min, &overflow_max},
    {},
};

sysctl_table fs_overflow_table[] = {
    {"overflowuid", &fs_overflowuid, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &overflow_min, &overflow_max},
    {"overflowgid", &fs_overflowgid, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &overflow_min, &overflow_max},
    {},
};

// A failure to register either overflow table is ignored; only the ucounts result reaches the
// initcall.
int user_ns_sysctls_init()
{
    (void)register_sysctl("kernel", overflow_table);
    (void)register_sysctl("fs", fs_overflow_table);
    return ucounts_sysctl_init();
}

}  // namespace

subsys_initcall(user_ns_sysctls_init);

}  // namespace varnu
