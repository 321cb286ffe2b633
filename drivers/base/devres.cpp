// Managed device resources: the record primitives the library's device-managed helpers use.
//
// Groups are not built yet, so the list holds only resource records; releasing the device's
// list therefore moves every element, with no group markers to leave behind.
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// One allocation from the size caches: this header, then the caller's payload.
struct devres {
    list_head entry;  // linked to itself while on no list
    dr_release_t release;
    // The payload gets the alignment the general allocator gives its objects, so a payload
    // holding 64-bit values is as usable as a kmalloc block.
    alignas(alignof(unsigned long long)) unsigned char data[];
};

devres* to_devres(void* res)
{
    return reinterpret_cast<devres*>(static_cast<unsigned char*>(res) - offsetof(devres, data));
}

// The newest matching record; called with devres_lock held.
devres* find_dr(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    for (list_head* pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
        devres* dr = container_of(pos, &devres::entry);
        if (dr->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

}  // namespace

void* devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
    // Header plus payload must fit the 32-bit size the allocator works with, also on the host.
    if (size > u32(-1) - sizeof(devres))
        return nullptr;
    devres* dr = static_cast<devres*>(kmalloc(sizeof(devres) + size, gfp | __GFP_ZERO));
    if (!dr)
        return nullptr;
    list_init(&dr->entry);
    dr->release = release;
    return dr->data;
}

void devres_free(void* res)
{
    if (!res)
        return;
    devres* dr = to_devres(res);
    // Freeing a record still on a device's list leaves the list pointing at freed memory.
    BUG_ON(!list_empty(&dr->entry));
    kfree(dr);
}

void devres_add(device* dev, void* res)
{
    devres* dr = to_devres(res);
    spin_lock_irqsave_guard g(&dev->devres_lock);
    // A record already on a list would be linked twice and corrupt both lists.
    BUG_ON(!list_empty(&dr->entry));
    list_push_back(&dr->entry, &dev->devres_head);
}

void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    spin_lock_irqsave_guard g(&dev->devres_lock);
    devres* dr = find_dr(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    devres* dr;
    {
        spin_lock_irqsave_guard g(&dev->devres_lock);
        dr = find_dr(dev, release, match, match_data);
        if (dr)
            list_unlink_init(&dr->entry);
    }
    if (!dr)
        return -ENOENT;
    dr->release(dev, dr->data);
    kfree(dr);
    return 0;
}

int devres_release_device(device* dev)
{
    if (WARN_ON(!dev->devres_head.next))
        return -ENODEV;

    list_head todo;
    list_init(&todo);
    int count = 0;
    {
        spin_lock_irqsave_guard g(&dev->devres_lock);
        while (!list_empty(&dev->devres_head)) {
            list_move_back(dev->devres_head.next, &todo);
            count++;
        }
    }

    // Release functions run without the lock: they may sleep and may use these primitives on
    // the same device. Newest first, so that a resource built on an older one goes first.
    while (!list_empty(&todo)) {
        devres* dr = container_of(todo.prev, &devres::entry);
        list_unlink(&dr->entry);
        dr->release(dev, dr->data);
        kfree(dr);
    }
    return count;
}

}  // namespace varnu
