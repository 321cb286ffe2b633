// The attribute files of a cache's /sys/kernel/slab directory, its directory name, and the
// alias names of merged caches.
//
// PLACEHOLDER for sysfs and kobjects, which own the directories, links and uevents: they are
// not built, so nothing creates /sys/kernel/slab (slab_boot_state never reaches
// SLAB_BOOT_SYSFS) and aliases wait in slab_pending_aliases. The attribute operations work
// on a cache and a buffer and are complete; sysfs will call them through the dispatchers.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kstrtox.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "slab.h"

namespace varnu {

namespace {

struct slab_pending_alias {
    kmem_cache* cache;
    const char* name;  // the creator's, kept by reference
    slab_pending_alias* next;
};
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
        irq_save_guard irq;
        for (page* pg : list_entries(&s->node[0]->partial, &page::lru))
            inuse += counters_inuse(slab_counters(pg));
    }
    return show_ulong(buf, inuse);
}

ssize_t partial_show(kmem_cache* s, char* buf) { return show_ulong(buf, s->node[0]->partial_count); }
ssize_t cpu_slabs_show(kmem_cache* s, char* buf) { return show_ulong(buf, s->percpu->page ? 1 : 0); }

ssize_t ctor_show(kmem_cache* s, char* buf)
{
    if (!s->ctor)
        return 0;
    return sprintf(buf, "%pS\n", reinterpret_cast<void*>(s->ctor));
}

ssize_t aliases_show(kmem_cache* s, char* buf) { return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache* s, char* buf) { return show_unsigned(buf, s->align); }
ssize_t hwcache_align_show(kmem_cache* s, char* buf) { return show_flag(buf, s, KMEM_HWCACHE_ALIGN); }
ssize_t reclaim_account_show(kmem_cache* s, char* buf) { return show_flag(buf, s, KMEM_RECLAIM_ACCOUNT); }

ssize_t reclaim_account_store(kmem_cache* s, const char* buf, size_t count)
{
    s->flags &= ~KMEM_RECLAIM_ACCOUNT;
    if (count && buf[0] == '1')
        s->flags |= KMEM_RECLAIM_ACCOUNT;
    return ssize_t(count);
}

ssize_t destroy_by_rcu_show(kmem_cache* s, char* buf) { return show_flag(buf, s, KMEM_DESTROY_BY_RCU); }
ssize_t shrink_show(kmem_cache* s, char* buf) { return 0; }

ssize_t shrink_store(kmem_cache* s, const char* buf, size_t count)
{
    if (!count || buf[0] != '1')
        return -EINVAL;
    // Child caches are not built: the cache is its own only member.
    (void)slub_shrink(s);
    return ssize_t(count);
}

ssize_t slabs_cpu_partial_show(kmem_cache* s, char* buf) { return sprintf(buf, "%d(%d)\n", 0, 0); }
ssize_t usersize_show(kmem_cache* s, char* buf) { return show_unsigned(buf, s->usersize); }

}  // namespace

const slab_attribute slab_attrs[] = {
    {"slab_size", 0400, slab_size_show, nullptr},
    {"object_size", 0400, object_size_show, nullptr},
    {"objs_per_slab", 0400, objs_per_slab_show, nullptr},
    {"order", 0600, order_show, order_store},
    {"min_partial", 0600, min_partial_show, min_partial_store},
    {"cpu_partial", 0600, cpu_partial_show, cpu_partial_store},
    {"objects", 0400, objects_show, nullptr},
    {"objects_partial", 0400, objects_partial_show, nullptr},
    {"partial", 0400, partial_show, nullptr},
    {"cpu_slabs", 0400, cpu_slabs_show, nullptr},
    {"ctor", 0400, ctor_show, nullptr},
    {"aliases", 0400, aliases_show, nullptr},
    {"align", 0400, align_show, nullptr},
    {"hwcache_align", 0400, hwcache_align_show, nullptr},
    {"reclaim_account", 0600, reclaim_account_show, reclaim_account_store},
    {"destroy_by_rcu", 0400, destroy_by_rcu_show, nullptr},
    {"shrink", 0600, shrink_show, shrink_store},
    {"slabs_cpu_partial", 0400, slabs_cpu_partial_show, nullptr},
    {"usersize", 0400, usersize_show, nullptr},
};
const unsigned slab_attr_count = sizeof(slab_attrs) / sizeof(slab_attrs[0]);

const slab_attribute* slab_attr_find(const char* name)
{
    for (const slab_attribute& a : slab_attrs)
        if (!strcmp(a.name, name))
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
    ssize_t result = attr->store(s, buf, count);
    // Only root caches exist, so there are no children to pass the write on to.
    if (slab_boot_state == SLAB_BOOT_SYSFS && result >= 0) {
        mutex_guard m(&slab_caches_mutex);
        if (s->max_attr_len < count)
            s->max_attr_len = unsigned(count);
    }
    return result;
}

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
    if (p != name + 1)
        *p++ = '-';
    int n = snprintf(p, ID_STR_LENGTH - size_t(p - name), "%07u", s->size);
    BUG_ON(n < 0 || p + n >= name + ID_STR_LENGTH);
    return name;
}

int slab_sysfs_alias(kmem_cache* s, const char* name)
{
    auto al = static_cast<slab_pending_alias*>(kmalloc(sizeof(slab_pending_alias), GFP_KERNEL));
    if (!al)
        return -ENOMEM;
    al->cache = s;
    al->name = name;
    al->next = slab_pending_aliases;
    slab_pending_aliases = al;
    return 0;
}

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

unsigned slab_pending_alias_count(const kmem_cache* s)
{
    unsigned n = 0;
    for (slab_pending_alias* al = slab_pending_aliases; al; al = al->next)
        n += al->cache == s;
    return n;
}

}  // namespace varnu
