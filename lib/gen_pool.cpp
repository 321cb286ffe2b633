// General-purpose memory pools.
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gen_pool.h>
#include <varnu/kernel.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned BITS_PER_WORD = 32;

inline size_t chunk_size(const gen_pool_chunk* chunk)
{
    return chunk->end_addr - chunk->start_addr + 1;
}

// First bit at or after `start` (below `size`) that is set (want_set) or clear; size when none.
unsigned long find_next(const u32* map, unsigned long size, unsigned long start, bool want_set)
{
    while (start < size) {
        u32 word = READ_ONCE(map[start / BITS_PER_WORD]);
        if (!want_set)
            word = ~word;
        word &= ~0u << (start % BITS_PER_WORD);
        if (word) {
            unsigned long nr = start - start % BITS_PER_WORD + unsigned(__builtin_ctz(word));
            return nr < size ? nr : size;
        }
        start = start - start % BITS_PER_WORD + BITS_PER_WORD;
    }
    return size;
}

// The first run of `nr` clear bits at or after `start` whose position plus align_offset is a
// multiple of align_mask + 1; a value above size - nr when none.
unsigned long find_zero_area(const u32* map, unsigned long size, unsigned long start, unsigned nr,
                             unsigned long align_mask, unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next(map, size, start, false);
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        if (end > size || end < index)
            return size;
        unsigned long busy = find_next(map, end, index, true);
        if (busy >= end)
            return index;
        start = busy + 1;
    }
}

// Sets (or clears) the bits of `mask` in one word, unless one of them is already set (clear):
// then a concurrent allocation owns part of the run. Returns false in that case.
bool change_bits(u32* word, u32 mask, bool set)
{
    u32 val = READ_ONCE(*word);
    for (;;) {
        if (set ? (val & mask) : ((val & mask) != mask))
            return false;
        u32 nval = set ? (val | mask) : (val & ~mask);
        if (try_cmpxchg(word, &val, nval))
            return true;
    }
}

// Sets or clears a run word by word; returns the number of bits it could not change.
unsigned long change_run(u32* map, unsigned long start, unsigned long nr, bool set)
{
    while (nr) {
        unsigned bit = start % BITS_PER_WORD;
        unsigned long here = min<unsigned long>(nr, BITS_PER_WORD - bit);
        u32 mask = (here == BITS_PER_WORD ? ~0u : ((1u << here) - 1)) << bit;
        if (!change_bits(&map[start / BITS_PER_WORD], mask, set))
            return nr;
        start += here;
        nr -= here;
    }
    return 0;
}

}  // namespace

gen_pool* gen_pool_create(int min_alloc_order, int nid)
{
    if (min_alloc_order < 0 || min_alloc_order >= int(sizeof(unsigned long) * 8))
        return nullptr;
    gen_pool* pool = static_cast<gen_pool*>(kmalloc(sizeof(*pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    list_init(&pool->chunks);
    pool->min_alloc_order = min_alloc_order;
    pool->algo = gen_pool_first_fit;
    pool->data = nullptr;
    pool->name = nullptr;
    return pool;
}

int gen_pool_add_owner(gen_pool* pool, unsigned long virt, phys_addr_t phys, size_t size, int nid, void* owner)
{
    // A chunk must hold at least one byte and may not wrap around the address space: its
    // last address is what the lookups compare against.
    if (size == 0 || virt + size - 1 < virt)
        return -EINVAL;
    unsigned long nbits = size >> pool->min_alloc_order;
    size_t words = div_round_up<size_t>(nbits, BITS_PER_WORD);
    gen_pool_chunk* chunk =
        static_cast<gen_pool_chunk*>(kvzalloc(sizeof(*chunk) + words * sizeof(u32), GFP_KERNEL));
    if (!chunk)
        return -ENOMEM;
    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    chunk->owner = owner;
    atomic_set(&chunk->avail, long(size));

    spin_lock_guard g(&pool->lock);
    list_push_front_rcu(&chunk->next_chunk, &pool->chunks);
    return 0;
}

void gen_pool_destroy(gen_pool* pool)
{
    int order = pool->min_alloc_order;
    list_head* pos = pool->chunks.next;
    while (pos != &pool->chunks) {
        list_head* next = pos->next;
        gen_pool_chunk* chunk = container_of(pos, &gen_pool_chunk::next_chunk);
        list_unlink(&chunk->next_chunk);
        unsigned long end_bit = chunk_size(chunk) >> order;
        // Destroying a pool with ranges still handed out leaves their users dangling.
        BUG_ON(find_next(chunk->bits, end_bit, 0, true) < end_bit);
        kvfree(chunk);
        pos = next;
    }
    kfree_const(pool->name);
    kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(gen_pool* pool, size_t size, genpool_algo_t algo, void* data,
                                        void** owner)
{
    int order = pool->min_alloc_order;
    unsigned long unit = 1ul << order;
    unsigned long addr = 0;

    if (owner)
        *owner = nullptr;
    if (size == 0 || size > ~0ul - unit)
        return 0;
    unsigned long nbits = (size + unit - 1) >> order;
    if (nbits > ~0u)
        return 0;
    if (!algo)
        algo = gen_pool_first_fit;

    rcu_read_lock();
    for (list_head* pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        gen_pool_chunk* chunk = container_of(pos, &gen_pool_chunk::next_chunk);
        if (size > (unsigned long)atomic_read(&chunk->avail))
            continue;
        unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long start_bit = 0;
        for (;;) {
            start_bit = algo(chunk->bits, end_bit, start_bit, unsigned(nbits), data, pool, chunk->start_addr);
            if (start_bit >= end_bit || start_bit + nbits > end_bit)
                break;
            unsigned long remain = change_run(chunk->bits, start_bit, nbits, true);
            if (!remain) {
                addr = chunk->start_addr + (start_bit << order);
                atomic_sub(long(nbits << order), &chunk->avail);
                if (owner)
                    *owner = chunk->owner;
                rcu_read_unlock();
                return addr;
            }
            // A concurrent allocation took part of the run: give back what this attempt set
            // and search again.
            BUG_ON(change_run(chunk->bits, start_bit, nbits - remain, false));
        }
    }
    rcu_read_unlock();
    return 0;
}

void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner)
{
    int order = pool->min_alloc_order;
    unsigned long unit = 1ul << order;

    if (owner)
        *owner = nullptr;
    BUG_ON(size == 0 || size > ~0ul - unit);
    unsigned long nbits = (size + unit - 1) >> order;

    rcu_read_lock();
    for (list_head* pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        gen_pool_chunk* chunk = container_of(pos, &gen_pool_chunk::next_chunk);
        if (addr < chunk->start_addr || addr > chunk->end_addr)
            continue;
        BUG_ON(addr + size - 1 > chunk->end_addr || addr + size - 1 < addr);
        unsigned long start_bit = (addr - chunk->start_addr) >> order;
        // Freeing units that are not allocated is a double free: fatal, before anything changed
        // in a later word.
        BUG_ON(change_run(chunk->bits, start_bit, nbits, false));
        atomic_add(long(nbits << order), &chunk->avail);
        if (owner)
            *owner = chunk->owner;
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    BUG();
}

void gen_pool_set_algo(gen_pool* pool, genpool_algo_t algo, void* data)
{
    rcu_read_lock();
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
    rcu_read_unlock();
}

phys_addr_t gen_pool_virt_to_phys(gen_pool* pool, unsigned long addr)
{
    phys_addr_t paddr = phys_addr_t(-1);
    rcu_read_lock();
    for (list_head* pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        gen_pool_chunk* chunk = container_of(pos, &gen_pool_chunk::next_chunk);
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            paddr = chunk->phys_addr + phys_addr_t(addr - chunk->start_addr);
            break;
        }
    }
    rcu_read_unlock();
    return paddr;
}

void gen_pool_for_each_chunk(gen_pool* pool, void (*func)(gen_pool* pool, gen_pool_chunk* chunk, void* data),
                             void* data)
{
    rcu_read_lock();
    for (list_head* pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next))
        func(pool, container_of(pos, &gen_pool_chunk::next_chunk), data);
    rcu_read_unlock();
}

size_t gen_pool_avail(gen_pool* pool)
{
    size_t avail = 0;
    rcu_read_lock();
    for (list_head* pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next))
        avail += size_t(atomic_read(&container_of(pos, &gen_pool_chunk::next_chunk)->avail));
    rcu_read_unlock();
    return avail;
}

size_t gen_pool_size(gen_pool* pool)
{
    size_t size = 0;
    rcu_read_lock();
    for (list_head* pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next))
        size += chunk_size(container_of(pos, &gen_pool_chunk::next_chunk));
    rcu_read_unlock();
    return size;
}

void* gen_pool_dma_alloc_algo(gen_pool* pool, size_t size, phys_addr_t* dma, genpool_algo_t algo, void* data)
{
    if (!pool)
        return nullptr;
    unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return reinterpret_cast<void*>(vaddr);
}

void* gen_pool_dma_alloc(gen_pool* pool, size_t size, phys_addr_t* dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, phys_addr_t* dma, int align)
{
    genpool_data_align data = {align};
    return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void* gen_pool_dma_zalloc_algo(gen_pool* pool, size_t size, phys_addr_t* dma, genpool_algo_t algo, void* data)
{
    void* vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
    if (vaddr)
        memset(vaddr, 0, size);
    return vaddr;
}

void* gen_pool_dma_zalloc(gen_pool* pool, size_t size, phys_addr_t* dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void* gen_pool_dma_zalloc_align(gen_pool* pool, size_t size, phys_addr_t* dma, int align)
{
    genpool_data_align data = {align};
    return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

unsigned long gen_pool_first_fit(u32* map, unsigned long size, unsigned long start, unsigned nr, void* data,
                                 gen_pool* pool, unsigned long start_addr)
{
    return find_zero_area(map, size, start, nr, 0, 0);
}

unsigned long gen_pool_first_fit_align(u32* map, unsigned long size, unsigned long start, unsigned nr,
                                       void* data, gen_pool* pool, unsigned long start_addr)
{
    auto* alignment = static_cast<genpool_data_align*>(data);
    int order = pool->min_alloc_order;
    // The alignment is of the address, not of the unit number: a chunk need not start on an
    // aligned address.
    if (!alignment || alignment->align <= 0 || (alignment->align & (alignment->align - 1)))
        return size;
    unsigned long align = unsigned(alignment->align);
    unsigned long align_mask = ((align + (1ul << order) - 1) >> order) - 1;
    unsigned long align_off = (start_addr & (align - 1)) >> order;
    // A unit lands on an aligned address when its number plus the start's misalignment (in
    // units) is a multiple of the alignment.
    return find_zero_area(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_first_fit_order_align(u32* map, unsigned long size, unsigned long start, unsigned nr,
                                             void* data, gen_pool* pool, unsigned long start_addr)
{
    unsigned long align = 1;
    while (align < nr)
        align <<= 1;
    return find_zero_area(map, size, start, nr, align - 1, 0);
}

unsigned long gen_pool_best_fit(u32* map, unsigned long size, unsigned long start, unsigned nr, void* data,
                                gen_pool* pool, unsigned long start_addr)
{
    unsigned long start_bit = size;
    unsigned long len = size + 1;
    unsigned long index = find_zero_area(map, size, start, nr, 0, 0);
    while (index < size) {
        unsigned long next_bit = find_next(map, size, index + nr, true);
        if (next_bit - index < len) {
            len = next_bit - index;
            start_bit = index;
            if (len == nr)
                return start_bit;
        }
        index = find_zero_area(map, size, next_bit + 1, nr, 0, 0);
    }
    return start_bit;
}

unsigned long gen_pool_fixed_alloc(u32* map, unsigned long size, unsigned long start, unsigned nr, void* data,
                                   gen_pool* pool, unsigned long start_addr)
{
    auto* fixed = static_cast<genpool_data_fixed*>(data);
    int order = pool->min_alloc_order;
    if (!fixed)
        return size;
    unsigned long offset_bit = fixed->offset >> order;
    if (WARN_ON(fixed->offset & ((1ul << order) - 1)))
        return size;
    unsigned long start_bit = find_zero_area(map, size, start + offset_bit, nr, 0, 0);
    if (start_bit != offset_bit)
        start_bit = size;
    return start_bit;
}

namespace {

// The payload of a device-managed pool's record is the pool pointer.
void devm_gen_pool_release(device* dev, void* res)
{
    gen_pool_destroy(*static_cast<gen_pool**>(res));
}

int devm_gen_pool_match(device* dev, void* res, void* data)
{
    const char* want = static_cast<const char*>(data);
    const char* name = (*static_cast<gen_pool**>(res))->name;
    // A device has at most one unnamed pool, and it is found with no name.
    if (!want || !name)
        return !want && !name;
    return strcmp(want, name) == 0;
}

}  // namespace

gen_pool* gen_pool_get(device* dev, const char* name)
{
    void* res = devres_find(dev, devm_gen_pool_release, devm_gen_pool_match, const_cast<char*>(name));
    return res ? *static_cast<gen_pool**>(res) : nullptr;
}

gen_pool* devm_gen_pool_create(device* dev, int min_alloc_order, int nid, const char* name)
{
    // Names are how drivers find a device's pools, so a second pool of one name would hide
    // the first.
    if (gen_pool_get(dev, name))
        return ERR_PTR<gen_pool>(-EINVAL);

    const char* pool_name = nullptr;
    if (name) {
        pool_name = kstrdup_const(name, GFP_KERNEL);
        if (!pool_name)
            return ERR_PTR<gen_pool>(-ENOMEM);
    }
    gen_pool** ptr =
        static_cast<gen_pool**>(devres_alloc_node(devm_gen_pool_release, sizeof(gen_pool*), GFP_KERNEL, nid));
    if (!ptr) {
        kfree_const(pool_name);
        return ERR_PTR<gen_pool>(-ENOMEM);
    }
    gen_pool* pool = gen_pool_create(min_alloc_order, nid);
    if (!pool) {
        devres_free(ptr);
        kfree_const(pool_name);
        return ERR_PTR<gen_pool>(-ENOMEM);
    }
    // From here the pool owns the name: gen_pool_destroy frees it.
    pool->name = pool_name;
    *ptr = pool;
    devres_add(dev, ptr);
    return pool;
}

gen_pool* of_gen_pool_get(of_node* np, const char* propname, int index)
{
    of_node* np_pool = of_parse_phandle(np, propname, index);
    if (!np_pool)
        return nullptr;

    gen_pool* pool = nullptr;
    if (platform_device* pdev = of_find_device_by_node(np_pool)) {
        // A pool node with a device of its own: that device's one unnamed pool.
        pool = gen_pool_get(&pdev->dev, nullptr);
        platform_device_put(pdev);
    } else {
        // A pool described inside its provider's node: the provider's pool of the node's
        // label, or of the node's name.
        of_node* parent = of_get_parent(np_pool);
        const char* name;
        if (of_property_read_string(np_pool, "label", &name))
            name = np_pool->name;
        if (platform_device* provider = of_find_device_by_node(parent)) {
            pool = gen_pool_get(&provider->dev, name);
            platform_device_put(provider);
        }
        of_node_put(parent);
    }
    of_node_put(np_pool);
    return pool;
}

}  // namespace varnu
