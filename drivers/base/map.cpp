// Device-number region maps.
#include <varnu/devnum_map.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// How many slots a range occupies: one per major it touches, at most every slot once.
unsigned slots_of(dev_t first, u32 count)
{
    unsigned n = MAJOR(first + count - 1) - MAJOR(first) + 1;
    return n > DEVNUM_MAP_SLOTS ? DEVNUM_MAP_SLOTS : n;
}

// Empty ranges and ranges past the last number would wrap around in the covering test.
bool range_valid(dev_t first, u32 count)
{
    return count != 0 && count - 1 <= ~dev_t(0) - first;
}

bool covers(const devnum_probe* p, dev_t dev)
{
    return p->dev <= dev && dev - p->dev <= p->range - 1;
}

}  // namespace

devnum_map* devnum_map_create(devnum_probe_fn base_probe, mutex* lock)
{
    devnum_map* map = static_cast<devnum_map*>(kzalloc(sizeof(devnum_map), GFP_KERNEL));
    if (!map)
        return nullptr;
    devnum_probe* base = static_cast<devnum_probe*>(kzalloc(sizeof(devnum_probe), GFP_KERNEL));
    if (!base) {
        kfree(map);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~u32(0);
    base->get = base_probe;
    for (devnum_probe*& slot : map->probes)
        slot = base;
    map->lock = lock;
    return map;
}

int devnum_map_add(devnum_map* map, dev_t first, u32 count, module* owner, devnum_probe_fn get,
                   devnum_lock_fn lock, void* data)
{
    if (!range_valid(first, count))
        return -EINVAL;
    unsigned n = slots_of(first, count);
    devnum_probe* p = static_cast<devnum_probe*>(kmalloc_array(n, sizeof(devnum_probe), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++)
        p[i] = devnum_probe{nullptr, first, count, owner, get, lock, data};

    mutex_guard guard(map->lock);
    for (unsigned i = 0; i < n; i++) {
        devnum_probe** s = &map->probes[(MAJOR(first) + i) % DEVNUM_MAP_SLOTS];
        while (*s && (*s)->range < count)
            s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    return 0;
}

void devnum_map_remove(devnum_map* map, dev_t first, u32 count)
{
    if (!range_valid(first, count))
        return;
    unsigned n = slots_of(first, count);
    devnum_probe* found = nullptr;

    mutex_lock(map->lock);
    for (unsigned i = 0; i < n; i++) {
        for (devnum_probe** s = &map->probes[(MAJOR(first) + i) % DEVNUM_MAP_SLOTS]; *s; s = &(*s)->next) {
            devnum_probe* p = *s;
            if (p->dev == first && p->range == count) {
                *s = p->next;
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(map->lock);
    // The first slot's record starts the array that the add allocated.
    kfree(found);
}

kobject* devnum_map_lookup(devnum_map* map, dev_t dev, int* index)
{
    u32 best = ~u32(0);
retry:
    mutex_lock(map->lock);
    for (devnum_probe* p = map->probes[MAJOR(dev) % DEVNUM_MAP_SLOTS]; p; p = p->next) {
        if (!covers(p, dev))
            continue;
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        module* owner = p->owner;
        devnum_probe_fn probe = p->get;
        void* data = p->data;
        best = p->range - 1;
        *index = int(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        mutex_unlock(map->lock);
        kobject* kobj = probe(dev, index, data);
        module_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(map->lock);
    return nullptr;
}

}  // namespace varnu
