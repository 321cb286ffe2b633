// /sys/kernel/slab: a directory per cache with its attribute files, named after the cache, or
// for a cache that other requests may be merged into a made-up unique name with every name
// that maps to it as a link. The directories come with the device-level start step; caches
// made before it, and the aliases of their merges, get theirs then. A root cache's memory-
// cgroup children are shown in its "cgroup" directory with "slub_memcg_sysfs", and follow the
// writes to their root's attributes either way.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "slab.h"

namespace varnu {

namespace {

// Each attribute file of a cache is a slab_attribute pairing a show and a store function, and
// sysfs reaches them through slab_attr_show and slab_attr_store, which recover the cache from its
// embedded kobject. A successful write to a root is repeated on its children, and
// slab_copy_attrs_to_child replays the root's values into a child. slab_sysfs_add makes a cache's
// directory and slab_sysfs_alias a link to one. Until slab_sysfs_start moves slab_boot_state to
// SLAB_BOOT_SYSFS, aliases are queued on a pending list instead. Teardown takes the directory away
// first and drops the kobject reference afterwards, because the last reference releases the cache
// record.
struct slab_pending_alias {
    kmem_cache* cache;
    const char* name;  // the creator's, kept by reference
    slab_pending_alias* next;
};
// Newest first. Only slab_sysfs_alias adds to it, before sysfs is up; slab_sysfs_start empties it,
// and slab_sysfs_forget drops the entries of one cache.
slab_pending_alias* slab_pending_aliases;

ssize_t show_unsigned(char* buf, unsigned v) { return sprintf(buf, "%u\n", v); }
ssize_t show_ulong(char* buf, unsigned long v) { return sprintf(buf, "%lu\n", v); }
ssize_t show_flag(char* buf, const kmem_cache* s, unsigned long flag) { return sprintf(buf, "%d\n", (s->flags & flag) ? 1 : 0); }

ssize_t slab_size_show(kmem_cache* s, char* buf) { return show_unsigned(buf, s->size); }
ssize_t object_size_show(kmem_cache* s, char* buf) { return show_unsigned(buf, s->object_size); }
ssize_t objs_per_slab_show(kmem_cache* s, char* buf) { return show_unsigned(buf, oo_objects(s->geometry)); }
ssize_t order_show(kmem_cache* s, char* buf) { return show_unsigned(buf, oo_order(s->geometry)); }

ssize_t order_store(kmem_cache* s, const char* buf, size_t count)
{
    unsigned order;
    if (int err = kstrtouint(buf, 10, &order))
        return err;
    // Both bounds are themselves allowed. The check comes before the sizes are recalculated, so a
    // refused order leaves the cache as it was.
    if (order > slub_max_order || order < slub_min_order)
        return -EINVAL;
    (void)slub_calculate_sizes(s, int(order));
    return ssize_t(count);
}

ssize_t min_partial_show(kmem_cache* s, char* buf) { return show_ulong(buf, s->min_partial); }

ssize_t min_partial_store(kmem_cache* s, const char* buf, size_t count)
{
    unsigned long min;
    if (int err = _kstrtoul(buf, 10, &min))
        return err;
    // Out-of-range numbers are clamped, not refused: writing 0 stores 5, writing 100 stores 10,
    // and both writes succeed.
    if (min > 10)
        min = 10;
    if (min < 5)
        min = 5;
    s->min_partial = min;
    return ssize_t(count);
}

// There are no per-CPU partial lists: the value is always 0, and writing 0 flushes.
ssize_t cpu_partial_show(kmem_cache* s, char* buf) { return show_unsigned(buf, 0); }

ssize_t cpu_partial_store(kmem_cache* s, const char* buf, size_t count)
{
    unsigned objects;
    if (int err = kstrtouint(buf, 10, &objects))
        return err;
    if (objects)
        return -EINVAL;
    slub_flush_cpu_slab(s);
    return ssize_t(count);
}

ssize_t objects_show(kmem_cache* s, char* buf) { return show_ulong(buf, 0); }

ssize_t objects_partial_show(kmem_cache* s, char* buf)
{
    unsigned long inuse = 0;
    {
        // Interrupts are off only while the partial list is walked, so that an interrupt cannot
        // relink its pages mid-walk; the formatting happens after they are back on.
        irq_save_guard irq;
        for (page* pg : list_entries(&s->node[0]->partial, &page::slab_link))
            inuse += counters_inuse(slab_counters(pg));
    }
    return show_ulong(buf, inuse);
}

ssize_t partial_show(kmem_cache* s, char* buf) { return show_ulong(buf, s->node[0]->partial_count); }
ssize_t cpu_slabs_show(kmem_cache* s, char* buf) { return show_ulong(buf, s->percpu->page ? 1 : 0); }

ssize_t ctor_show(kmem_cache* s, char* buf)
{
    // A cache without a constructor reads as an empty file.
    if (!s->ctor)
        return 0;
    return sprintf(buf, "%pS\n", reinterpret_cast<void*>(s->ctor));
}

// The count includes the cache's own creator, so a refcount of 3 reads as 2 aliases; a negative
// refcount reads as 0.
ssize_t aliases_show(kmem_cache* s, char* buf) { return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache* s, char* buf) { return show_unsigned(buf, s->align); }
ssize_t hwcache_align_show(kmem_cache* s, char* buf) { return show_flag(buf, s, KMEM_HWCACHE_ALIGN); }
ssize_t reclaim_account_show(kmem_cache* s, char* buf) { return show_flag(buf, s, KMEM_RECLAIM_ACCOUNT); }

ssize_t reclaim_account_store(kmem_cache* s, const char* buf, size_t count)
{
    // The flag is cleared first, so an empty write or one starting with anything but '1' turns it
    // off. Only the first character counts: "10" turns it on.
    s->flags &= ~KMEM_RECLAIM_ACCOUNT;
    if (count && buf[0] == '1')
        s->flags |= KMEM_RECLAIM_ACCOUNT;
    return ssize_t(count);
}

ssize_t destroy_by_rcu_show(kmem_cache* s, char* buf) { return show_flag(buf, s, KMEM_DESTROY_BY_RCU); }
ssize_t shrink_show(kmem_cache* s, char* buf) { return 0; }

ssize_t shrink_store(kmem_cache* s, const char* buf, size_t count)
{
    // The length is tested first, so an empty write never reads buf[0].
    if (!count || buf[0] != '1')
        return -EINVAL;
    slab_shrink_with_children(s);
    return ssize_t(count);
}

ssize_t slabs_cpu_partial_show(kmem_cache* s, char* buf) { return sprintf(buf, "%d(%d)\n", 0, 0); }
ssize_t usersize_show(kmem_cache* s, char* buf) { return show_unsigned(buf, s->usersize); }

}  // namespace

// An entry with both functions is also replayed by slab_copy_attrs_to_child, so a new writable
// attribute must accept its own shown text as input, or show nothing, as shrink does.
const slab_attribute slab_attrs[] = {
    {{"slab_size", 0400}, slab_size_show, nullptr},
    {{"object_size", 0400}, object_size_show, nullptr},
    {{"objs_per_slab", 0400}, objs_per_slab_show, nullptr},
    {{"order", 0600}, order_show, order_store},
    {{"min_partial", 0600}, min_partial_show, min_partial_store},
    {{"cpu_partial", 0600}, cpu_partial_show, cpu_partial_store},
    {{"objects", 0400}, objects_show, nullptr},
    {{"objects_partial", 0400}, objects_partial_show, nullptr},
    {{"partial", 0400}, partial_show, nullptr},
    {{"cpu_slabs", 0400}, cpu_slabs_show, nullptr},
    {{"ctor", 0400}, ctor_show, nullptr},
    {{"aliases", 0400}, aliases_show, nullptr},
    {{"align", 0400}, align_show, nullptr},
    {{"hwcache_align", 0400}, hwcache_align_show, nullptr},
    {{"reclaim_account", 0600}, reclaim_account_show, reclaim_account_store},
    {{"destroy_by_rcu", 0400}, destroy_by_rcu_show, nullptr},
    {{"shrink", 0600}, shrink_show, shrink_store},
    {{"slabs_cpu_partial", 0400}, slabs_cpu_partial_show, nullptr},
    {{"usersize", 0400}, usersize_show, nullptr},
};
const unsigned slab_attr_count = sizeof(slab_attrs) / sizeof(slab_attrs[0]);

// Exact match by linear search; the result points into the static table, so it is never freed, and
// an unknown name gives nullptr.
const slab_attribute* slab_attr_find(const char* name)
{
    for (const slab_attribute& a : slab_attrs)
        if (!strcmp(a.attr.name, name))
            return &a;
    return nullptr;
}

ssize_t slab_sysfs_show(kmem_cache* s, const slab_attribute* attr, char* buf)
{
    if (!attr->show)
        return -EIO;
    return attr->show(s, buf);
}

ssize_t slab_sysfs_store(kmem_cache* s, const slab_attribute* attr, const char* buf, size_t count)
{
    if (!attr->store)
        return -EIO;
    // The root is written first, and a refused value goes no further. The children's results are
    // dropped, so the writer sees only the root's.
    ssize_t result = attr->store(s, buf, count);
    // The children follow their root's tuning; what they make of it is theirs.
    if (slab_boot_state == SLAB_BOOT_SYSFS && result >= 0 && is_root_cache(s)) {
        // Keeps the list of children from changing during the walk, and guards max_attr_len.
        mutex_guard m(&slab_caches_mutex);
        // The longest write so far, which slab_copy_attrs_to_child uses to pick its buffer; zero
        // there means that there is nothing to copy.
        if (s->max_attr_len < count)
            s->max_attr_len = unsigned(count);
        for (memcg_cache_params* cp : list_entries(&s->memcg_params.children, &memcg_cache_params::children_node))
            (void)attr->store(container_of(cp, &kmem_cache::memcg_params), buf, count);
    }
    return result;
}

void slab_copy_attrs_to_child(kmem_cache* s)
{
    if (slab_boot_state != SLAB_BOOT_SYSFS || is_root_cache(s))
        return;
    kmem_cache* root = s->memcg_params.root_cache;
    // Nothing was ever written to the root: the child's defaults are its values.
    if (!root->max_attr_len)
        return;
    char small[64];
    char* big = nullptr;
    for (const slab_attribute& a : slab_attrs) {
        if (!a.show || !a.store)
            continue;
        // The stack buffer serves values of up to 63 characters plus the terminator. From a
        // max_attr_len of 64 on, a whole page is used.
        char* buf = small;
        // A value as long as the longest one written fits.
        if (root->max_attr_len >= sizeof(small)) {
            // Allocated at the first attribute that needs it, then reused for the rest and freed
            // once after the loop.
            if (!big)
                big = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL | __GFP_ZERO));
            // Without the page the attribute is skipped and the child keeps its own value for it.
            if (WARN_ON_ONCE(!big))
                continue;
            buf = big;
        }
        ssize_t len = a.show(root, buf);
        // An empty value is not replayed. shrink_show returns 0, so copying the attributes does
        // not shrink the new child.
        if (len > 0)
            (void)a.store(s, buf, size_t(len));
    }
    if (big)
        free_page(reinterpret_cast<unsigned long>(big));
}

// Builds the name from flag letters and the size: size 192 with only KMEM_RECLAIM_ACCOUNT gives
// ":a-0000192", and with none of the tested flags ":0000192". The string is the caller's to kfree;
// a failed allocation stops the kernel, so the result is never null.
char* slab_unique_id(kmem_cache* s)
{
    constexpr size_t ID_STR_LENGTH = 64;
    auto name = static_cast<char*>(kmalloc(ID_STR_LENGTH, GFP_KERNEL));
    BUG_ON(!name);
    char* p = name;
    *p++ = ':';
    if (s->flags & KMEM_CACHE_DMA)
        *p++ = 'd';
    if (s->flags & KMEM_CACHE_DMA32)
        *p++ = 'D';
    if (s->flags & KMEM_RECLAIM_ACCOUNT)
        *p++ = 'a';
    if (s->flags & KMEM_CONSISTENCY_CHECKS)
        *p++ = 'F';
    if (s->flags & KMEM_ACCOUNT)
        *p++ = 'A';
    // The dash appears only when at least one letter follows the colon.
    if (p != name + 1)
        *p++ = '-';
    int n = snprintf(p, ID_STR_LENGTH - size_t(p - name), "%07u", s->size);
    // snprintf returns the length it wanted, so this catches a cut-off name too. The longest
    // possible is a colon, five letters, a dash and ten digits, 17 characters in all.
    BUG_ON(n < 0 || p + n >= name + ID_STR_LENGTH);
    return name;
}

// Null until slab_sysfs_start creates it; the parent of every root cache's directory and the home
// of the alias links.
kset* slab_sysfs_kset;

namespace {

kmem_cache* kobj_cache(kobject* kobj) { return container_of(kobj, &kmem_cache::kobj); }
const slab_attribute* sysfs_slab_attr(sysfs_attr* attr) { return container_of(attr, &slab_attribute::attr); }

ssize_t slab_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
    return slab_sysfs_show(kobj_cache(kobj), sysfs_slab_attr(attr), buf);
}

ssize_t slab_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count)
{
    return slab_sysfs_store(kobj_cache(kobj), sysfs_slab_attr(attr), buf, count);
}

const sysfs_ops slab_sysfs_ops = {slab_attr_show, slab_attr_store};

// Runs when the last reference to the kobject goes, so whoever still holds one keeps the whole
// kmem_cache record alive.
void slab_kobj_release(kobject* kobj) { slab_release_record(kobj_cache(kobj)); }

const ktype slab_kobj_type = {
    .release = slab_kobj_release,
    .sysfs_ops = &slab_sysfs_ops,
};

// The group of every cache directory: the attribute table, in its order.
attribute* slab_attr_ptrs[sizeof(slab_attrs) / sizeof(slab_attrs[0]) + 1];
// The pointer array has one slot more than the table. It stays null and ends the list;
// slab_sysfs_start fills the others before the first directory is added.
const attribute_group slab_attr_group = {.attrs = slab_attr_ptrs};

// The ktype's address identifies a cache, so other kobjects, such as a "cgroup" directory, send no
// events through this set.
int slab_sysfs_uevent_filter(kset*, kobject* kobj) { return kobj->ktype == &slab_kobj_type; }

const uevent_filter_ops slab_uevent_ops = {.filter = slab_sysfs_uevent_filter};

bool sysfs_up() { return slab_boot_state == SLAB_BOOT_SYSFS; }

// A root's directory of its children's (slab_caches_mutex, which child creation holds).
void drop_cgroup_dir(kmem_cache* s)
{
    if (s->cgroup_dir_kset)
        kset_unregister(s->cgroup_dir_kset);
    // Makes a second call harmless, as both slab_sysfs_unlink and slab_sysfs_remove_work come
    // here, and makes slab_sysfs_add treat later children of this root as not shown.
    s->cgroup_dir_kset = nullptr;
}

}  // namespace

int slab_sysfs_add(kmem_cache* s)
{
    // Set up before the early return below, so that a child without a directory can be removed
    // through the same work item.
    INIT_WORK(&s->sysfs_removal_work, slab_sysfs_remove_work);
    kset* parent = is_root_cache(s) ? slab_sysfs_kset : s->memcg_params.root_cache->cgroup_dir_kset;
    if (!parent) {
        // A child its root does not show: the record still ends with its kobject's last
        // reference.
        kobject_init(&s->kobj, &slab_kobj_type);
        return 0;
    }
    // An unmergeable cache's directory bears its own name. A mergeable one gets the made-up name,
    // and its own name becomes a link at the end.
    bool unmergeable = !slab_mergeable(s);
    char* unique = nullptr;
    const char* name = s->name;
    if (unmergeable) {
        // A link of this name may be what a destroyed alias left.
        sysfs_remove_link(&slab_sysfs_kset->kobj, name);
    } else {
        unique = slab_unique_id(s);
        name = unique;
    }
    kobject_init(&s->kobj, &slab_kobj_type);
    // kobject_add is given no parent, so this set decides where the directory goes.
    s->kobj.kset = parent;
    int err = kobject_add(&s->kobj, nullptr, "%s", name);
    if (!err) {
        err = sysfs_create_group(&s->kobj, &slab_attr_group);
        // kobject_del undoes the add but keeps the initial reference, so a failed add does not
        // release the record under the caller.
        if (err)
            kobject_del(&s->kobj);
    }
    if (!err && is_root_cache(s) && slub_memcg_sysfs) {
        s->cgroup_dir_kset = kset_create_and_add("cgroup", nullptr, &s->kobj);
        if (!s->cgroup_dir_kset) {
            kobject_del(&s->kobj);
            err = -ENOMEM;
        }
    }
    // The event goes out only once the files and any "cgroup" directory exist, so a listener can
    // use them at once.
    if (!err) {
        (void)kobject_uevent(&s->kobj, UEVENT_ADD);
        if (!unmergeable)
            (void)slab_sysfs_alias(s, s->name);
    }
    // Null for an unmergeable cache, which kfree accepts.
    kfree(unique);
    return err;
}

int slab_sysfs_alias(kmem_cache* s, const char* name)
{
    if (sysfs_up()) {
        // Creating a link fails if the name is taken, so one left from an earlier cache is removed
        // first.
        sysfs_remove_link(&slab_sysfs_kset->kobj, name);
        return sysfs_create_link(&slab_sysfs_kset->kobj, &s->kobj, name);
    }
    auto al = static_cast<slab_pending_alias*>(kmalloc(sizeof(slab_pending_alias), GFP_KERNEL));
    if (!al)
        return -ENOMEM;
    al->cache = s;
    // The string must stay valid until slab_sysfs_start has made the link or slab_sysfs_forget has
    // dropped the entry.
    al->name = name;
    al->next = slab_pending_aliases;
    slab_pending_aliases = al;
    return 0;
}

// Takes no lock itself: the caller holds slab_caches_mutex, which drop_cgroup_dir needs.
void slab_sysfs_unlink(kmem_cache* s)
{
    // A deactivated child's directory went already.
    if (sysfs_up() && s->kobj.kobject_state.in_sysfs) {
        // A root is shut down after its children: their empty directory goes first.
        drop_cgroup_dir(s);
        // Only the directory goes; the reference stays until slab_sysfs_put.
        kobject_del(&s->kobj);
    }
}

void slab_sysfs_put(kmem_cache* s)
{
    // Before sysfs is up no kobject has been initialised by slab_sysfs_add, so there is no
    // reference to drop.
    if (sysfs_up())
        kobject_put(&s->kobj);
}

void slab_sysfs_remove_work(work_item* work)
{
    kmem_cache* s = container_of(work, &kmem_cache::sysfs_removal_work);
    // The shutdown's unlink may have removed the directory already.
    if (s->kobj.kobject_state.in_sysfs) {
        {
            // Held only for the "cgroup" directory and released before the final put.
            mutex_guard m(&slab_caches_mutex);
            drop_cgroup_dir(s);
        }
        (void)kobject_uevent(&s->kobj, UEVENT_REMOVE);
    }
    // Done for a cache without a directory too. It must come last: it may release the record,
    // which contains this work item.
    kobject_put(&s->kobj);
}

// Must run before a cache goes away early, or slab_sysfs_start would follow a stale pointer. The
// walk holds the address of the link, so the head is removed like any other entry, and after a
// removal it stays in place to test the successor.
void slab_sysfs_forget(kmem_cache* s)
{
    for (slab_pending_alias** link = &slab_pending_aliases; *link;) {
        slab_pending_alias* al = *link;
        if (al->cache == s) {
            *link = al->next;
            kfree(al);
        } else {
            link = &al->next;
        }
    }
}

int slab_sysfs_start()
{
    mutex_guard m(&slab_caches_mutex);
    // On failure the boot state is left alone, so aliases go on being queued.
    slab_sysfs_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
    if (!slab_sysfs_kset) {
        pr_err("Cannot register slab subsystem.\n");
        return -ENOSYS;
    }
    for (unsigned i = 0; i < slab_attr_count; i++)
        slab_attr_ptrs[i] = const_cast<attribute*>(&slab_attrs[i].attr);
    // Must precede both loops. With the old state, slab_sysfs_alias would queue instead of link,
    // and the second loop would put back each entry it takes off and never end.
    slab_boot_state = SLAB_BOOT_SYSFS;
    // A cache that fails is only logged, and the others still get their directories.
    for (kmem_cache* s : list_entries(&slab_cache_list, &kmem_cache::list))
        if (slab_sysfs_add(s))
            pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
    // Runs after the caches are added, as a link needs its target's directory.
    while (slab_pending_alias* al = slab_pending_aliases) {
        slab_pending_aliases = al->next;
        if (slab_sysfs_alias(al->cache, al->name))
            pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree(al);
    }
    return 0;
}
device_initcall(slab_sysfs_start);

// Each comparison adds 0 or 1. Once slab_sysfs_start has succeeded the list stays empty and the
// count is 0.
unsigned slab_pending_alias_count(const kmem_cache* s)
{
    unsigned n = 0;
    for (slab_pending_alias* al = slab_pending_aliases; al; al = al->next)
        n += al->cache == s;
    return n;
}

}  // namespace varnu
