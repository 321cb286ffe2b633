// Resource trees: requests, insertion and removal, adjustment, allocation of free ranges,
// driver regions, the walks over memory, the boot-time reservations and the /proc texts.
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/cred.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/wait.h>

namespace varnu {

resource ioport_resource = {0, ~resource_size_t(0), "PCI IO", IORESOURCE_IO, IORES_DESC_NONE,
                            nullptr, nullptr, nullptr};
resource iomem_resource = {0, ~resource_size_t(0), "PCI mem", IORESOURCE_MEM, IORES_DESC_NONE,
                           nullptr, nullptr, nullptr};

namespace {

// ---- node allocation ---------------------------------------------------------------------

// Nodes needed before the object allocator runs come from this pool; once freed they wait on
// a free list (linked through `sibling`) and are handed out again before any new node.
constexpr unsigned BOOT_NODES = 16;
resource boot_nodes[BOOT_NODES];
unsigned boot_nodes_used;
resource* bootmem_free;

bool is_boot_node(const resource* res)
{
    return res >= boot_nodes && res < boot_nodes + BOOT_NODES;
}

resource* alloc_resource(gfp_t gfp)
{
    if (bootmem_free) {
        resource* res = bootmem_free;
        bootmem_free = res->sibling;
        memset(res, 0, sizeof(*res));
        return res;
    }
    if (slab_ready())
        return static_cast<resource*>(kzalloc(sizeof(resource), gfp));
    if (boot_nodes_used == BOOT_NODES)
        return nullptr;
    return &boot_nodes[boot_nodes_used++];
}

void free_resource(resource* res)
{
    if (!res)
        return;
    if (is_boot_node(res)) {
        res->sibling = bootmem_free;
        bootmem_free = res;
        return;
    }
    kfree(res);
}

// ---- tree primitives -------------------------------------------------------------------------

// Unlinks `old`; its children go with it, or (move_children) take its place in the list.
int unlink_resource(resource* old, bool move_children)
{
    resource* parent = old->parent;
    if (!parent)
        return -EINVAL;
    for (resource** link = &parent->child; *link; link = &(*link)->sibling) {
        if (*link != old)
            continue;
        if (!move_children || !old->child) {
            *link = old->sibling;
        } else {
            resource* last = old->child;
            for (resource* r = old->child; r; r = r->sibling) {
                r->parent = parent;
                last = r;
            }
            last->sibling = old->sibling;
            *link = old->child;
            old->child = nullptr;
        }
        old->sibling = nullptr;
        old->parent = nullptr;
        return 0;
    }
    return -EINVAL;
}

// Depth first from `p` (or only along its siblings).
resource* next_resource(resource* p, bool sibling_only)
{
    if (sibling_only)
        return p->sibling;
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// Containment for allocation: the same type and both assigned.
bool resource_contains(const resource* r1, const resource* r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    if ((r1->flags | r2->flags) & IORESOURCE_UNSET)
        return false;
    return r1->start <= r2->start && r1->end >= r2->end;
}

// Inserts `res` as deep as it fits; null, or the node in the way.
resource* insert_resource_conflict(resource* parent, resource* res)
{
    resource* first;
    for (;;) {
        first = resource_request_get_conflict(parent, res);
        if (!first)
            return nullptr;
        if (first == parent)
            return first;
        if (WARN_ON(first == res))  // already in the tree
            return first;
        if (first->start <= res->start && first->end >= res->end &&
            (first->start != res->start || first->end != res->end)) {
            parent = first;
            continue;
        }
        break;
    }
    resource* last = first;
    for (;;) {
        if (last->start < res->start || last->end > res->end)
            return last;
        if (!last->sibling || last->sibling->start > res->end)
            break;
        last = last->sibling;
    }
    res->parent = parent;
    res->sibling = last->sibling;
    res->child = first;
    last->sibling = nullptr;
    for (resource* r = first; r; r = r->sibling)
        r->parent = res;
    resource** link = &parent->child;
    while (*link != first)
        link = &(*link)->sibling;
    *link = res;
    return nullptr;
}

// ---- allocation of free ranges ------------------------------------------------------------

struct constraint {
    resource_size_t min, max, align;
    resource_alignf alignf;
    void* alignf_data;
};

resource_size_t simple_align(void* data, const resource* avail, resource_size_t size, resource_size_t align)
{
    return avail->start;
}

// Tries one gap [start, end]; fills `found` and answers true when the range fits there.
bool fit_in_gap(resource_size_t start, resource_size_t end, const resource* res, resource_size_t size,
                const constraint* c, resource* found)
{
    if (start < c->min)
        start = c->min;
    if (end > c->max)
        end = c->max;
    if (end < start)
        return false;
    resource avail = {};
    avail.end = end;
    avail.flags = res->flags & ~IORESOURCE_UNSET;
    avail.start = start;
    if (c->align > 1) {
        resource_size_t rem = start % c->align;
        if (rem) {
            resource_size_t up = c->align - rem;
            if (start + up < start)
                return false;  // the aligned start wraps around
            avail.start = start + up;
        }
    }
    if (avail.start > avail.end)
        return false;
    resource_size_t at = c->alignf(c->alignf_data, &avail, size, c->align);
    resource_size_t last = at + size - 1;
    if (!size || last < at)
        return false;
    if (at < avail.start || last > avail.end)
        return false;
    *found = avail;
    found->start = at;
    found->end = last;
    return true;
}

// The first gap under `root` that fits, treating `res`'s own range as free.
int find_resource(resource* root, resource* res, resource_size_t size, const constraint* c, resource* found)
{
    resource_size_t cursor = root->start;
    for (resource* child = root->child;; child = child->sibling) {
        while (child == res)
            child = child->sibling;
        if (!child) {
            if (cursor <= root->end && fit_in_gap(cursor, root->end, res, size, c, found))
                return 0;
            return -EBUSY;
        }
        if (child->start > cursor && fit_in_gap(cursor, child->start - 1, res, size, c, found))
            return 0;
        if (child->end >= root->end)
            return -EBUSY;
        if (child->end + 1 > cursor)
            cursor = child->end + 1;
    }
}

int reallocate_resource(resource* root, resource* old, resource_size_t size, const constraint* c)
{
    resource found;
    int err = find_resource(root, old, size, c, &found);
    if (err)
        return err;
    if (resource_contains(&found, old) || (!old->child && resource_contains(old, &found))) {
        old->start = found.start;
        old->end = found.end;
        return 0;
    }
    if (old->child)
        return -EBUSY;
    resource* old_parent = old->parent;
    resource_size_t old_start = old->start, old_end = old->end;
    if (unlink_resource(old, false))
        return -EINVAL;
    old->start = found.start;
    old->end = found.end;
    if (!resource_request_get_conflict(root, old))
        return 0;
    // Only a node that was not a child of `root` can get here: put it back where it was.
    WARN_ON(true);
    old->start = old_start;
    old->end = old_end;
    if (resource_request_get_conflict(old_parent, old))
        WARN_ON(true);
    return -EBUSY;
}

// ---- regions ---------------------------------------------------------------------------------

constinit wait_queue_head muxed_resource_wait = wait_queue_head_init(muxed_resource_wait);

// Sleeps until a multiplexed region is released; the requester then tries again. Nothing
// runs between finding the conflict and queueing here (one processor, no kernel preemption),
// so the release's wake-up cannot be missed.
void wait_for_muxed_region()
{
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait_exclusive(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
    schedule();
    finish_wait(&muxed_resource_wait, &wait);
}

// ---- iomem walks -------------------------------------------------------------------------------

bool iomem_strict;

// The first outermost memory node in [start, end] with all of `flags` (and `desc`), clipped.
int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
                        resource* out)
{
    if (start >= end)
        return -EINVAL;
    resource* p = iomem_resource.child;
    bool sibling_only = true;
    for (; p; p = next_resource(p, sibling_only)) {
        if (p->start > end) {
            p = nullptr;
            break;
        }
        if (p->end < start)
            continue;
        sibling_only = false;
        if ((p->flags & flags) != flags)
            continue;
        if (desc != IORES_DESC_NONE && p->desc != desc)
            continue;
        break;
    }
    if (!p)
        return -ENODEV;
    *out = {};
    out->start = p->start > start ? p->start : start;
    out->end = p->end < end ? p->end : end;
    out->flags = p->flags;
    out->desc = p->desc;
    out->name = p->name;
    return 0;
}

int ram_page_found(unsigned long start_pfn, unsigned long nr_pages, void* arg)
{
    return 1;
}

// ---- managed forms ---------------------------------------------------------------------------

void devm_resource_release(device* dev, void* ptr)
{
    release_resource(*static_cast<resource**>(ptr));
}

int devm_resource_match(device* dev, void* res, void* data)
{
    return *static_cast<resource**>(res) == data;
}

struct region_devres {
    resource* parent;
    resource_size_t start;
    resource_size_t n;
};

void devm_region_release(device* dev, void* res)
{
    auto* this_ = static_cast<region_devres*>(res);
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device* dev, void* res, void* match_data)
{
    auto* this_ = static_cast<region_devres*>(res);
    auto* match = static_cast<region_devres*>(match_data);
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

}  // namespace

// ---- requests, insertion, removal ---------------------------------------------------------------

resource* resource_request_get_conflict(resource* root, resource* res)
{
    if (res->end < res->start || res->start < root->start || res->end > root->end)
        return root;
    resource** link = &root->child;
    for (;;) {
        resource* tmp = *link;
        if (!tmp || tmp->start > res->end) {
            res->sibling = tmp;
            *link = res;
            res->parent = root;
            return nullptr;
        }
        link = &tmp->sibling;
        if (tmp->end < res->start)
            continue;
        return tmp;
    }
}

int request_resource(resource* root, resource* res)
{
    return resource_request_get_conflict(root, res) ? -EBUSY : 0;
}

int release_resource(resource* res)
{
    return unlink_resource(res, false);
}

int remove_resource(resource* res)
{
    return unlink_resource(res, true);
}

int insert_resource(resource* parent, resource* res)
{
    return insert_resource_conflict(parent, res) ? -EBUSY : 0;
}

int adjust_resource(resource* res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    if (!size || end < start)
        return -EBUSY;
    if (resource* parent = res->parent) {
        if (start < parent->start || end > parent->end)
            return -EBUSY;
        if (res->sibling && res->sibling->start <= end)
            return -EBUSY;
        resource* prev = parent->child;
        if (prev != res) {
            while (prev && prev->sibling != res)
                prev = prev->sibling;
            if (!prev)
                return -EBUSY;  // not among its parent's children
            if (start <= prev->end)
                return -EBUSY;
        }
    }
    for (resource* c = res->child; c; c = c->sibling)
        if (c->start < start || c->end > end)
            return -EBUSY;
    res->start = start;
    res->end = end;
    return 0;
}

void resource_release_children(resource* res)
{
    resource* p = res->child;
    res->child = nullptr;
    while (p) {
        resource* tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        resource_release_children(tmp);
        pr_debug("release child resource %pR\n", tmp);
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

int allocate_resource(resource* root, resource* res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void* alignf_data)
{
    constraint c = {min, max, align, alignf ? alignf : simple_align, alignf_data};
    if (res->parent)
        return reallocate_resource(root, res, size, &c);
    resource found;
    int err = find_resource(root, res, size, &c, &found);
    if (err)
        return err;
    res->start = found.start;
    res->end = found.end;
    if (resource_request_get_conflict(root, res))
        return -EBUSY;
    return 0;
}

resource_size_t resource_alignment_of(const resource* res)
{
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

// ---- regions -------------------------------------------------------------------------------------

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                           int flags)
{
    if (!n)
        return nullptr;
    resource* res = alloc_resource(GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    for (;;) {
        res->flags = resource_type(parent) | (parent->flags & IORESOURCE_SYSRAM) | unsigned(flags) |
                     IORESOURCE_BUSY;
        res->desc = parent->desc;
        resource* conflict = resource_request_get_conflict(parent, res);
        if (!conflict)
            return res;
        if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
            pr_warn("resource: Unaddressable device %s %pR conflicts with %pR\n", conflict->name, conflict,
                    res);
        if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
            parent = conflict;
            continue;
        }
        if (conflict->flags & unsigned(flags) & IORESOURCE_MUXED) {
            wait_for_muxed_region();
            continue;
        }
        free_resource(res);
        return nullptr;
    }
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    resource* res = n ? parent->child : nullptr;
    while (res) {
        if (res->start > start || res->end < end) {
            res = res->sibling;
            continue;
        }
        if (!(res->flags & IORESOURCE_BUSY)) {
            res = res->child;
            continue;
        }
        if (res->start != start || res->end != end)
            break;
        // Anything inserted under the region since moves up rather than dangling.
        unlink_resource(res, true);
        if (res->flags & IORESOURCE_MUXED)
            wake_up(&muxed_resource_wait);
        free_resource(res);
        return;
    }
    pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
            (unsigned long long)end);
}

// ---- managed forms -------------------------------------------------------------------------------

int devm_request_resource(device* dev, resource* root, resource* res)
{
    auto** ptr = static_cast<resource**>(devres_alloc(devm_resource_release, sizeof(resource*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    *ptr = res;
    resource* conflict = resource_request_get_conflict(root, res);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", res, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

void devm_release_resource(device* dev, resource* res)
{
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, res));
}

resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name)
{
    auto* dr = static_cast<region_devres*>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    resource* res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n)
{
    region_devres match = {parent, start, n};
    // Undoing the record releases the region; a missing record leaves the tree alone.
    WARN_ON(devres_release(dev, devm_region_release, devm_region_match, &match));
}

// ---- walks -----------------------------------------------------------------------------------------

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
    if (!size)
        return REGION_DISJOINT;
    resource_size_t end = start + resource_size_t(size - 1);
    if (end < start || size - 1 > ~resource_size_t(0))
        end = ~resource_size_t(0);
    int type = 0, other = 0;
    for (resource* p = iomem_resource.child; p; p = p->sibling) {
        bool is_type = (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
        if (start <= p->end && end >= p->start)
            is_type ? type++ : other++;
    }
    if (!type)
        return REGION_DISJOINT;
    return other ? REGION_MIXED : REGION_INTERSECTS;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, resource_size_t start, resource_size_t end,
                        void* arg, int (*func)(resource* res, void* arg))
{
    int ret = -EINVAL;
    resource res;
    while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
        ret = func(&res, arg);
        if (ret || res.end >= end)
            break;
        start = res.end + 1;
    }
    return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long start_pfn, unsigned long nr_pages, void* arg))
{
    // Pages beyond the 32-bit address space are clipped off rather than wrapped around.
    constexpr u64 top = u64(~resource_size_t(0));
    u64 first = u64(start_pfn) << PAGE_SHIFT;
    u64 last = (u64(start_pfn) + nr_pages) << PAGE_SHIFT;
    if (!nr_pages || first > top)
        return -EINVAL;
    resource_size_t start = resource_size_t(first);
    resource_size_t end = last - 1 > top ? resource_size_t(top) : resource_size_t(last - 1);
    const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    int ret = -EINVAL;
    resource res;
    while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
        auto pfn = static_cast<unsigned long>((u64(res.start) + PAGE_SIZE - 1) >> PAGE_SHIFT);
        auto end_pfn = static_cast<unsigned long>((u64(res.end) + 1) >> PAGE_SHIFT);
        if (end_pfn > pfn)
            ret = func(pfn, end_pfn - pfn, arg);
        if (ret || res.end >= end)
            break;
        start = res.end + 1;
    }
    return ret;
}

int page_is_ram(unsigned long pfn)
{
    return walk_system_ram_range(pfn, 1, nullptr, ram_page_found) == 1;
}

bool iomem_page_is_exclusive(resource_size_t addr)
{
    if (!iomem_strict)
        return false;
    resource_size_t start = addr & ~resource_size_t(PAGE_SIZE - 1);
    resource_size_t end = start + resource_size_t(PAGE_SIZE - 1);
    for (resource* p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start > end)
            break;
        if (p->end < start)
            continue;
        if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE))
            return true;
    }
    return false;
}

// ---- resource lists --------------------------------------------------------------------------------

resource_list_entry* resource_list_create_entry(resource* res, size_t extra_size)
{
    auto* entry = static_cast<resource_list_entry*>(kzalloc(sizeof(resource_list_entry) + extra_size, GFP_KERNEL));
    if (entry) {
        list_init(&entry->node);
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}

void resource_list_free(list_head* head)
{
    while (!list_empty(head)) {
        list_head* link = head->next;
        list_unlink(link);
        kfree(list_entry(link, &resource_list_entry::node));
    }
}

// ---- start-up reservations ----------------------------------------------------------------------------

__init_text void resource_reserve_split(resource* root, resource_size_t start, resource_size_t end,
                                        const char* name)
{
    if (end < start)
        return;
    if (start < root->start || end > root->end) {
        pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
               (unsigned long long)end, root);
        bool overlaps = start <= root->end && end >= root->start;
        if (overlaps) {
            if (start < root->start)
                start = root->start;
            if (end > root->end)
                end = root->end;
            pr_err("resource: fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
                   (unsigned long long)end);
        }
        dump_stack();
        if (!overlaps)
            return;
    }
    resource* res = alloc_resource(GFP_ATOMIC);
    if (!res)
        return;
    resource* next_res = nullptr;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = resource_type(root) | IORESOURCE_BUSY;
    res->desc = IORES_DESC_NONE;
    for (;;) {
        resource* conflict = resource_request_get_conflict(root, res);
        if (!conflict) {
            if (!next_res)
                return;
            res = next_res;
            next_res = nullptr;
            continue;
        }
        if (conflict->start <= res->start && conflict->end >= res->end) {
            // The rest is taken already.
            free_resource(res);
            free_resource(next_res);
            return;
        }
        if (conflict->start > res->start) {
            resource_size_t rest_end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < rest_end) {
                next_res = alloc_resource(GFP_ATOMIC);
                if (!next_res) {
                    free_resource(res);
                    return;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = rest_end;
                next_res->flags = resource_type(root) | IORESOURCE_BUSY;
                next_res->desc = IORES_DESC_NONE;
            }
        } else {
            res->start = conflict->end + 1;
        }
    }
}

// ---- boot options ------------------------------------------------------------------------------------

// How many of the slots below the option has filled (the host tests clear it to parse the
// option again).
int reserved;

namespace {
constexpr int MAXRESERVE = 4;
resource reserve[MAXRESERVE];
}  // namespace

// "reserve=start,count[,start,count...]": busy "reserved" ranges, ports below 0x10000.
__init_text int reserve_option(char* text)
{
    for (;;) {
        int io_start, io_num;
        if (get_option(&text, &io_start) != GET_OPTION_COMMA)
            break;
        if (get_option(&text, &io_num) == GET_OPTION_NONE)
            break;
        if (reserved >= MAXRESERVE)
            break;
        resource* res = &reserve[reserved];
        resource* parent = resource_size_t(io_start) >= 0x10000 ? &iomem_resource : &ioport_resource;
        *res = {};
        res->name = "reserved";
        res->start = resource_size_t(io_start);
        res->end = resource_size_t(io_start) + resource_size_t(io_num) - 1;
        res->flags = resource_type(parent) | IORESOURCE_BUSY;
        res->desc = IORES_DESC_NONE;
        if (io_num > 0 && request_resource(parent, res) == 0)
            reserved++;
        else
            *res = {};
    }
    return 1;
}

// "iomem=relaxed" or "iomem=strict": whether busy exclusive ranges are kept from /dev/mem.
__init_text int iomem_option(char* text)
{
    if (strstr(text, "relaxed"))
        iomem_strict = false;
    if (strstr(text, "strict"))
        iomem_strict = true;
    return 1;
}

// ---- /proc/iomem and /proc/ioports -------------------------------------------------------------------

int resource_show(seq_file* m, resource* root)
{
    const int width = root->end < 0x10000 ? 4 : 8;
    const bool show_addresses = capable(CAP_SYS_ADMIN);
    int depth = 0;
    for (resource* r = root->child; r;) {
        int indent = depth * 2 > 10 ? 10 : depth * 2;
        unsigned long long start = show_addresses ? r->start : 0;
        unsigned long long end = show_addresses ? r->end : 0;
        seq_printf(m, "%*s%0*llx-%0*llx : %s\n", indent, "", width, start, width, end,
                   r->name ? r->name : "<BAD>");
        if (r->child) {
            r = r->child;
            depth++;
            continue;
        }
        while (!r->sibling && r->parent != root) {
            r = r->parent;
            depth--;
        }
        r = r->sibling;
    }
    return 0;
}

}  // namespace varnu
