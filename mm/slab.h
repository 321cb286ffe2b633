// Internals of the object allocator shared by mm/slub.cpp (slabs, allocation, freeing) and
// mm/slab_common.cpp (creation, merging, the kmalloc classes, boot): the node record, the slab
// words of the page descriptor, and the cache lists (the cache and per-CPU records, which
// in-line steps elsewhere read, are in include/varnu/slab_cpu.h).
#pragma once

#include <varnu/bitops.h>
#include <varnu/gfp.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/mutex.h>
#include <varnu/percpu-refcount.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/slab_cpu.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct kmem_cache_node {
    unsigned long partial_count;
    list_head partial;
    // Slabs of the cache, wherever they are (CPU, partial, full): full slabs are on no list,
    // and destroying a cache must not miss the objects they hold.
    unsigned long nr_slabs;
};

// Cache flags a cache can carry.
constexpr unsigned long KMEM_CONSISTENCY_CHECKS = 0x100;
constexpr unsigned long KMEM_RED_ZONE = 0x400;
constexpr unsigned long KMEM_POISON = 0x800;
constexpr unsigned long KMEM_STORE_USER = 0x10000;
constexpr unsigned long KMEM_MEM_SPREAD = 0x100000;
constexpr unsigned long KMEM_TRACE = 0x200000;
constexpr unsigned long KMEM_DEACTIVATED = 0x10000000;

constexpr unsigned long KMEM_PERMITTED_FLAGS = 0x04bfed00;
constexpr unsigned long KMEM_KEPT_FLAGS = 0x048ee000;
constexpr unsigned long KMEM_NEVER_MERGE = 0x00a90c00;
constexpr unsigned long KMEM_MERGE_SAME = 0x0402c000;

// Bits of a slab request that are always wrong: high memory, DMA32, anything undefined.
constexpr gfp_t SLAB_GFP_BAD_MASK = 0xff800006;
// The reclaim and constraint bits a slab request keeps.
constexpr gfp_t SLAB_GFP_RECLAIM_MASK = 0x3beee0;

enum slab_boot_states {
    SLAB_BOOT_DOWN = 0,
    SLAB_BOOT_NODES = 1,
    SLAB_BOOT_UP = 3,
    SLAB_BOOT_SYSFS = 4,
};
extern slab_boot_states slab_boot_state;

extern kmem_cache* kmem_cache_cachep;       // the cache of cache records ("kmem_cache")
extern kmem_cache* kmem_cache_node_cachep;  // the cache of node records ("kmem_cache_node")
extern list_head slab_cache_list;
extern list_head slab_root_cache_list;
extern mutex slab_caches_mutex;
extern bool slab_nomerge;
extern bool slub_memcg_sysfs;  // children shown under their root's directory

extern unsigned slub_min_order;
extern unsigned slub_max_order;
extern unsigned slub_min_objects;

constexpr unsigned SLUB_MAX_ORDER_LIMIT = 10;
constexpr unsigned MAX_OBJS_PER_PAGE = 32767;

// The slab words of a slab's head page descriptor: the node-list link in lru, the owner in
// the mapping word, the first free object in the index word, the packed counters in the
// private word (inuse bits 31-16, objects 15-1, frozen bit 0).
inline void** slab_freelist(const page* p) { return reinterpret_cast<void**>(p->index); }
inline u32 slab_counters(const page* p) { return u32(p->private_data); }
inline unsigned counters_inuse(u32 c) { return c >> 16; }
inline unsigned counters_objects(u32 c) { return (c >> 1) & 0x7fff; }
inline bool counters_frozen(u32 c) { return c & 1; }
inline u32 counters_make(unsigned inuse, unsigned objects, bool frozen)
{
    return (u32(inuse) << 16) | (u32(objects & 0x7fff) << 1) | u32(frozen);
}
inline bool slab_pfmemalloc(const page* p) { return p->flags & PG_active; }
inline kmem_cache_node* get_node(kmem_cache* s, int node) { return s->node[0]; }

// mm/slub.cpp
int slub_cache_open(kmem_cache* s, unsigned long flags);
int slub_calculate_sizes(kmem_cache* s, int forced_order);
int slub_calculate_order(unsigned size);
page* slub_new_slab(kmem_cache* s, gfp_t gfp, int node);
void slub_flush_cpu_slab(kmem_cache* s);
int slub_cpu_teardown(unsigned cpu);
void slub_deactivate(kmem_cache* s, page* pg, void** freelist, kmem_cache_percpu* c);
void slub_discard_slab(kmem_cache* s, page* pg);
int slub_shrink(kmem_cache* s);
int slub_shutdown(kmem_cache* s);
void slub_release(kmem_cache* s);
// Moves a static boot record's slabs (and its per-CPU record) over to its allocated copy.
void slub_boot_record_move(kmem_cache* to, kmem_cache* from);

inline bool is_root_cache(const kmem_cache* s) { return !s->memcg_params.root_cache; }
inline kmem_cache* slab_root_cache(kmem_cache* s) { return is_root_cache(s) ? s : s->memcg_params.root_cache; }

// mm/slab_common.cpp
// Creates a cache record under slab_caches_mutex: a root cache (memcg and root none) or the
// child of `root` for `memcg`.
[[nodiscard]] int slab_create_cache(const char* name, unsigned size, unsigned align, unsigned long flags,
                                    unsigned user_offset, unsigned usersize, void (*ctor)(void*), mem_cgroup* memcg,
                                    kmem_cache* root, kmem_cache** out);
// -EBUSY while objects remain; else the cache is unlinked and its record goes.
int slab_shutdown_cache(kmem_cache* s);

// mm/slab_memcg.cpp
// Sets the memory-cgroup parameters of a new record: a root's empty child array (sized for
// the current cache-id count), or a child's reference count. 0 or -ENOMEM.
[[nodiscard]] int slab_memcg_params_init(kmem_cache* s, kmem_cache* root);
void slab_memcg_params_destroy(kmem_cache* s);
void slab_link_cache(kmem_cache* s, mem_cgroup* memcg);
// Called by the destruction of a root cache with the mutex held: shuts its children down;
// the root can go only when none is left.
void slab_shutdown_children(kmem_cache* root);
// New slab pages of a child: charge its group (0 or -ENOMEM); and their release.
[[nodiscard]] int slab_memcg_charge_pages(kmem_cache* s, page* pg, gfp_t gfp, unsigned order);
void slab_memcg_uncharge_pages(kmem_cache* s, page* pg, unsigned order);
// The cache an object of `s` lives in: `s` itself or the child that owns the object's slab.
kmem_cache* slab_cache_of_object(kmem_cache* s, const void* object);
// The cache an object of root cache `s` on slab page `pg` belongs to: `s`, or its child.
inline kmem_cache* slab_cache_of_page(kmem_cache* s, const page* pg)
{
    kmem_cache* owner = slab_owner(pg);
    if (owner != s && !is_root_cache(owner) && owner->memcg_params.root_cache == s)
        return owner;
    return s;
}

// mm/slab_common.cpp
unsigned slab_object_alignment(unsigned long flags, unsigned align, unsigned size);
kmem_cache* kmalloc_size_class(size_t size, gfp_t gfp);
kmem_cache* slab_find_merge_target(unsigned size, unsigned align, unsigned long flags, const char* name,
                                   void (*ctor)(void*));

// mm/slub_sysfs.cpp: /sys/kernel/slab. Each cache's directory holds the attribute files
// below, operations on a cache and a page-sized buffer (show) or the written bytes (store).
struct slab_attribute {
    attribute attr;
    ssize_t (*show)(kmem_cache* s, char* buf);
    ssize_t (*store)(kmem_cache* s, const char* buf, size_t count);
};
extern const slab_attribute slab_attrs[];
extern const unsigned slab_attr_count;
extern kset* slab_sysfs_kset;  // "slab" under /sys/kernel, null until slab_sysfs_start
const slab_attribute* slab_attr_find(const char* name);
ssize_t slab_sysfs_show(kmem_cache* s, const slab_attribute* attr, char* buf);
// A write to a root cache goes to each of its children as well, once sysfs is up.
ssize_t slab_sysfs_store(kmem_cache* s, const slab_attribute* attr, const char* buf, size_t count);
// A new child takes the values written to its root's attributes (slub_cache_open, under
// slab_caches_mutex, before the child's directory is added).
void slab_copy_attrs_to_child(kmem_cache* s);
// The directory name of a mergeable cache: ':', flag letters, '-', the stride as %07u.
char* slab_unique_id(kmem_cache* s);
// The cache's directory, once sysfs is up (slub_cache_open; slab_sysfs_start for the caches
// made earlier): 0 or the error. A child's sits in its root's "cgroup" directory, which a
// root has with "slub_memcg_sysfs"; without one the child has none.
[[nodiscard]] int slab_sysfs_add(kmem_cache* s);
// An alias name of a merge (kept by reference): a link to the cache's directory, or a pending
// record until sysfs is up; 0, -ENOMEM or the link's error.
[[nodiscard]] int slab_sysfs_alias(kmem_cache* s, const char* name);
// Cache shutdown: the directory goes (unlink) and its reference is dropped (put), releasing
// the record with the last one. Before sysfs is up neither does anything.
void slab_sysfs_unlink(kmem_cache* s);
void slab_sysfs_put(kmem_cache* s);
// The work item queued, with a reference on the directory, by the allocator's shutdown.
void slab_sysfs_remove_work(work_item* work);
// The device-level start step: /sys/kernel/slab, and the directories of every cache so far.
int slab_sysfs_start();
// Drops the pending aliases of a cache whose record is released, so that none outlives it.
void slab_sysfs_forget(kmem_cache* s);
unsigned slab_pending_alias_count(const kmem_cache* s);
// The release of a cache record (mm/slab_common.cpp): per-CPU and node records, name, record.
void slab_release_record(kmem_cache* s);
bool slab_mergeable(const kmem_cache* s);

}  // namespace varnu
