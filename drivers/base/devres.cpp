// Managed device resources: the record primitives, groups of records, and the device-managed
// memory, page and action helpers built on them.
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/percpu.h>
#include <varnu/sections.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The part every list element has: a record's header, or one of a group's two markers.
struct devres_node {
    list_head entry;  // linked to itself while on no list
    dr_release_t release;
};

// One allocation from the size caches: this header, then the caller's payload.
struct devres {
    devres_node node;
    // The payload gets the alignment the general allocator gives its objects, so a payload
    // holding 64-bit values is as usable as a kmalloc block.
    alignas(alignof(unsigned long long)) unsigned char data[];
};

struct devres_group {
    devres_node open_marker;  // also the start of the record
    devres_node close_marker;
    void* id;
    int color;  // used only while a release span is being computed
};
static_assert(offsetof(devres_group, open_marker) == 0);

// Markers carry no resource: their release functions only identify them.
void group_open_release(device*, void*) {}
void group_close_release(device*, void*) {}

devres_group* node_to_group(devres_node* node)
{
    if (node->release == group_open_release)
        return container_of(node, &devres_group::open_marker);
    if (node->release == group_close_release)
        return container_of(node, &devres_group::close_marker);
    return nullptr;
}

devres_node* to_node(list_head* pos) { return container_of(pos, &devres_node::entry); }

devres* to_devres(void* res)
{
    return reinterpret_cast<devres*>(static_cast<unsigned char*>(res) - offsetof(devres, data));
}

// Header plus payload must fit the 32-bit size the allocator works with, also on the host.
bool devres_size_overflows(size_t size) { return size > u32(-1) - sizeof(devres); }

devres* alloc_dr(dr_release_t release, size_t size, gfp_t gfp)
{
    if (devres_size_overflows(size))
        return nullptr;
    devres* dr = static_cast<devres*>(kmalloc(sizeof(devres) + size, gfp));
    if (!dr)
        return nullptr;
    list_init(&dr->node.entry);
    dr->node.release = release;
    return dr;
}

// Called with devres_lock held: a record already on a list would be linked twice and
// corrupt both lists.
void add_dr(device* dev, devres_node* node)
{
    BUG_ON(!list_empty(&node->entry));
    list_push_back(&node->entry, &dev->devres_head);
}

// The newest matching record; called with devres_lock held. Group markers never match: no
// caller has their release functions.
devres* find_dr(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    for (list_head* pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
        devres* dr = container_of(to_node(pos), &devres::node);
        if (dr->node.release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

// Moves the span [first, end) to `todo`: every resource record, and the group records that
// lie wholly inside the span. Groups that straddle an edge of the span keep their markers on
// the device's list. Called with devres_lock held; returns the number of resources moved.
int remove_nodes(device* dev, list_head* first, list_head* end, list_head* todo)
{
    int cnt = 0;
    int nr_groups = 0;
    for (list_head* cur = first; cur != end;) {
        devres_node* node = to_node(cur);
        cur = cur->next;
        if (devres_group* grp = node_to_group(node)) {
            grp->color = 0;
            nr_groups++;
            continue;
        }
        if (&node->entry == first)
            first = cur;
        list_move_back(&node->entry, todo);
        cnt++;
    }
    if (!nr_groups)
        return cnt;

    // Only markers are left in the span. A group seen with both markers, or with an open
    // marker and no close marker yet, gets colour 2 and goes; a group with colour 1 has its
    // other marker outside the span.
    for (list_head* cur = first; cur != end;) {
        devres_node* node = to_node(cur);
        cur = cur->next;
        devres_group* grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->open_marker.entry));
        grp->color++;
        if (list_empty(&grp->close_marker.entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            // The close marker is never `cur` here: a closed group reaches 2 at its close
            // marker, which the walk has already passed.
            list_move_back(&grp->open_marker.entry, todo);
            list_unlink_init(&grp->close_marker.entry);
        }
    }
    return cnt;
}

// Undoes the moved elements newest first, without the lock: release functions may sleep
// and may use these primitives on the same device. The group records moved last go first;
// their release does nothing and freeing the open marker frees the group.
void release_nodes(device* dev, list_head* todo)
{
    while (!list_empty(todo)) {
        devres_node* node = to_node(todo->prev);
        list_unlink(&node->entry);
        if (node_to_group(node)) {
            kfree(node);
            continue;
        }
        devres* dr = container_of(node, &devres::node);
        dr->node.release(dev, dr->data);
        kfree(dr);
    }
}

// Releases the span [first, end) of the device's list, entered with devres_lock held
// (`locked`), which it lets go before any release runs; returns the number of resources.
int devres_release_span(device* dev, spin_lock_irqsave_guard& locked, list_head* first, list_head* end)
{
    list_head todo;
    list_init(&todo);
    int cnt = remove_nodes(dev, first, end, &todo);
    locked.unlock();
    release_nodes(dev, &todo);
    return cnt;
}

// With a null id the innermost open group, else the newest group with that id, open or
// closed; called with devres_lock held.
devres_group* devres_find_group(device* dev, void* id)
{
    for (list_head* pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
        devres_node* node = to_node(pos);
        if (node->release != group_open_release)
            continue;
        devres_group* grp = node_to_group(node);
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->close_marker.entry)) {
            return grp;
        }
    }
    return nullptr;
}

}  // namespace

// ---- record primitives ----

void* devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
    devres* dr = alloc_dr(release, size, gfp | __GFP_ZERO);
    return dr ? dr->data : nullptr;
}

void devres_free(void* res)
{
    if (!res)
        return;
    devres* dr = to_devres(res);
    // Freeing a record still on a device's list leaves the list pointing at freed memory.
    BUG_ON(!list_empty(&dr->node.entry));
    kfree(dr);
}

void devres_add(device* dev, void* res)
{
    devres* dr = to_devres(res);
    spin_lock_irqsave_guard g(&dev->devres_lock);
    add_dr(dev, &dr->node);
}

void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    spin_lock_irqsave_guard g(&dev->devres_lock);
    devres* dr = find_dr(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}

void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device* dev, void* res, void* data), void* data)
{
    if (!fn)
        return;
    spin_lock_irqsave_guard g(&dev->devres_lock);
    for (list_head* pos = dev->devres_head.prev; pos != &dev->devres_head;) {
        devres_node* node = to_node(pos);
        pos = pos->prev;  // the visitor may not unlink, but read the link before it runs
        if (node->release != release)
            continue;
        devres* dr = container_of(node, &devres::node);
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
}

void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data)
{
    devres* new_dr = to_devres(new_res);
    devres* dr;
    {
        spin_lock_irqsave_guard g(&dev->devres_lock);
        dr = find_dr(dev, new_dr->node.release, match, match_data);
        if (!dr) {
            add_dr(dev, &new_dr->node);
            dr = new_dr;
            new_dr = nullptr;
        }
    }
    if (new_dr)
        devres_free(new_dr->data);
    return dr->data;
}

void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    spin_lock_irqsave_guard g(&dev->devres_lock);
    devres* dr = find_dr(dev, release, match, match_data);
    if (!dr)
        return nullptr;
    list_unlink_init(&dr->node.entry);
    return dr->data;
}

int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    void* res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    void* res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}

int devres_release_device(device* dev)
{
    if (WARN_ON(!dev->devres_head.next))
        return -ENODEV;
    spin_lock_irqsave_guard g(&dev->devres_lock);
    return devres_release_span(dev, g, dev->devres_head.next, &dev->devres_head);
}

// ---- groups ----

void* devres_open_group(device* dev, void* id, gfp_t gfp)
{
    devres_group* grp = static_cast<devres_group*>(kmalloc(sizeof(*grp), gfp));
    if (!grp)
        return nullptr;
    grp->open_marker.release = group_open_release;
    grp->close_marker.release = group_close_release;
    list_init(&grp->open_marker.entry);
    list_init(&grp->close_marker.entry);
    grp->id = id ? id : grp;
    grp->color = 0;
    spin_lock_irqsave_guard g(&dev->devres_lock);
    add_dr(dev, &grp->open_marker);
    return grp->id;
}

void devres_close_group(device* dev, void* id)
{
    spin_lock_irqsave_guard g(&dev->devres_lock);
    devres_group* grp = devres_find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->close_marker);
    else
        WARN_ON(1);
}

void devres_remove_group(device* dev, void* id)
{
    devres_group* grp;
    {
        spin_lock_irqsave_guard g(&dev->devres_lock);
        grp = devres_find_group(dev, id);
        if (grp) {
            list_unlink_init(&grp->open_marker.entry);
            list_unlink_init(&grp->close_marker.entry);
        }
    }
    if (!grp)
        WARN_ON(1);
    kfree(grp);
}

int devres_release_group(device* dev, void* id)
{
    spin_lock_irqsave_guard g(&dev->devres_lock);
    devres_group* grp = devres_find_group(dev, id);
    if (!grp) {
        g.unlock();
        WARN_ON(1);
        return 0;
    }
    list_head* end = &dev->devres_head;
    if (!list_empty(&grp->close_marker.entry))
        end = grp->close_marker.entry.next;
    return devres_release_span(dev, g, &grp->open_marker.entry, end);
}

// ---- managed memory ----

namespace {

// Freeing the record frees the block: nothing else to undo.
void devm_kmalloc_release(device*, void*) {}

int devm_kmalloc_match(device*, void* res, void* data) { return res == data; }

}  // namespace

void* devm_kmalloc(device* dev, size_t size, gfp_t gfp)
{
    devres* dr = alloc_dr(devm_kmalloc_release, size, gfp);
    if (!dr)
        return nullptr;
    devres_add(dev, dr->data);
    return dr->data;
}

void devm_kfree(device* dev, const void* p)
{
    // A constant string from devm_kstrdup_const was never allocated.
    if (is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
        return;
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void*>(p));
    WARN_ON(rc);
}

char* devm_kstrdup(device* dev, const char* s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t size = strlen(s) + 1;
    char* buf = static_cast<char*>(devm_kmalloc(dev, size, gfp));
    if (buf)
        memcpy(buf, s, size);
    return buf;
}

const char* devm_kstrdup_const(device* dev, const char* s, gfp_t gfp)
{
    if (is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
        return s;
    return devm_kstrdup(dev, s, gfp);
}

void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp)
{
    void* p = devm_kmalloc(dev, len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    if (len < 0)
        return nullptr;
    char* p = static_cast<char*>(devm_kmalloc(dev, size_t(len) + 1, gfp));
    if (!p)
        return nullptr;
    vsnprintf(p, size_t(len) + 1, fmt, ap);
    return p;
}

char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

// ---- managed actions ----

namespace {

struct action_devres {
    void* data;
    void (*action)(void*);
};

void devm_action_release(device*, void* res)
{
    action_devres* dr = static_cast<action_devres*>(res);
    dr->action(dr->data);
}

int devm_action_match(device*, void* res, void* p)
{
    action_devres* dr = static_cast<action_devres*>(res);
    action_devres* want = static_cast<action_devres*>(p);
    return dr->action == want->action && dr->data == want->data;
}

}  // namespace

int devm_add_action(device* dev, void (*action)(void*), void* data)
{
    action_devres* dr = static_cast<action_devres*>(devres_alloc(devm_action_release, sizeof(*dr), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    dr->data = data;
    dr->action = action;
    devres_add(dev, dr);
    return 0;
}

int devm_add_action_or_reset(device* dev, void (*action)(void*), void* data)
{
    int ret = devm_add_action(dev, action, data);
    if (ret)
        action(data);
    return ret;
}

void devm_remove_action(device* dev, void (*action)(void*), void* data)
{
    action_devres want = {data, action};
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &want));
}

void devm_release_action(device* dev, void (*action)(void*), void* data)
{
    action_devres want = {data, action};
    WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &want));
}

// ---- managed pages ----

namespace {

struct pages_devres {
    unsigned long addr;
    unsigned order;
};

void devm_pages_release(device*, void* res)
{
    pages_devres* dr = static_cast<pages_devres*>(res);
    free_pages(dr->addr, dr->order);
}

int devm_pages_match(device*, void* res, void* p)
{
    return static_cast<pages_devres*>(res)->addr == static_cast<pages_devres*>(p)->addr;
}

}  // namespace

unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned order)
{
    unsigned long addr = __get_free_pages(gfp, order);
    if (!addr)
        return 0;
    pages_devres* dr = static_cast<pages_devres*>(devres_alloc(devm_pages_release, sizeof(*dr), GFP_KERNEL));
    if (!dr) {
        free_pages(addr, order);
        return 0;
    }
    dr->addr = addr;
    dr->order = order;
    devres_add(dev, dr);
    return addr;
}

void devm_free_pages(device* dev, unsigned long addr)
{
    pages_devres want = {addr, 0};
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &want));
}

// ---- managed per-CPU areas ----

namespace {

void devm_percpu_release(device*, void* res) { free_percpu(*static_cast<void**>(res)); }

int devm_percpu_match(device*, void* res, void* p) { return *static_cast<void**>(res) == p; }

}  // namespace

void* __devm_alloc_percpu(device* dev, size_t size, size_t align)
{
    void* pcpu = __alloc_percpu(size, align);
    if (!pcpu)
        return nullptr;
    auto* p = static_cast<void**>(devres_alloc(devm_percpu_release, sizeof(void*), GFP_KERNEL));
    if (!p) {
        free_percpu(pcpu);
        return nullptr;
    }
    *p = pcpu;
    devres_add(dev, p);
    return pcpu;
}

void devm_free_percpu(device* dev, void* pdata)
{
    WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}

}  // namespace varnu
