// PLACEHOLDER resource trees (see include/varnu/ioport.h): insertion and release only, owned
// by the resource-tree code once it is built.
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/slab.h>

namespace varnu {

// Keeps address ranges in trees whose siblings are sorted by start and never overlap, each child
// lying inside its parent. Two roots cover I/O ports and memory. __request_region walks down to
// the innermost range that holds the request, then has insert_resource link a busy entry there;
// __release_region finds that entry by its exact bounds, unlinks it through release_resource and
// frees it.
resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
resource iomem_resource = {0, ~resource_size_t(0), "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

namespace {
// Both ends are inclusive, so ranges that share a single address overlap.
bool overlaps(const resource* a, const resource* b) { return a->start <= b->end && b->start <= a->end; }
bool contains(const resource* outer, const resource* inner)
{
    return outer->start <= inner->start && inner->end <= outer->end;
}
}  // namespace

int insert_resource(resource* parent, resource* res)
{
    if (res->end < res->start)
        return -EBUSY;
    for (;;) {
        if (!contains(parent, res) || parent == res)
            return -EBUSY;
        resource** link = &parent->child;
        // Stops at the first child ending at or after the new start, which is either the first one
        // touched or the successor to link before.
        while (*link && (*link)->end < res->start)
            link = &(*link)->sibling;
        resource* first = *link;
        if (!first || !overlaps(first, res)) {
            res->sibling = first;
            res->child = nullptr;
            res->parent = parent;
            *link = res;
            return 0;
        }
        if (first->start == res->start && first->end == res->end)
            return -EBUSY;
        if (contains(first, res)) {
            parent = first;  // one level down
            continue;
        }
        // The new range must hold every range it touches; it adopts them.
        resource* last = first;
        while (last->sibling && overlaps(last->sibling, res))
            last = last->sibling;
        // Checked before any link changes, so a refusal leaves the tree as it was. With children
        // 0x10-0x1f and 0x20-0x2f, inserting 0x10-0x2f adopts both, but 0x18-0x2f fails on the
        // first.
        for (resource* r = first;; r = r->sibling) {
            if (!contains(res, r))
                return -EBUSY;
            if (r == last)
                break;
        }
        res->parent = parent;
        res->child = first;
        res->sibling = last->sibling;
        last->sibling = nullptr;
        for (resource* r = first; r; r = r->sibling)
            r->parent = res;
        *link = res;
        return 0;
    }
}

int release_resource(resource* res)
{
    resource* parent = res->parent;
    if (!parent)
        return -EINVAL;
    // Children of res stay attached to it and leave the tree with it.
    for (resource** link = &parent->child; *link; link = &(*link)->sibling) {
        if (*link != res)
            continue;
        *link = res->sibling;
        // With the parent cleared, a second release returns -EINVAL.
        res->parent = nullptr;
        res->sibling = nullptr;
        return 0;
    }
    return -EINVAL;
}

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                           int flags)
{
    // Refuses an empty request and one whose inclusive end wraps past the top of the type.
    if (!n || start + n - 1 < start)
        return nullptr;
    resource probe = {start, resource_size_t(start + n - 1), name, 0, 0, nullptr, nullptr, nullptr};
    for (;;) {
        if (!contains(parent, &probe))
            return nullptr;
        resource* hit = parent->child;
        while (hit && !overlaps(hit, &probe))
            hit = hit->sibling;
        if (!hit)
            break;
        // A range that is not busy and holds the whole request is descended into; a partial
        // overlap or a busy range refuses it.
        if (!contains(hit, &probe) || (hit->flags & IORESOURCE_BUSY))
            return nullptr;
        parent = hit;
    }
    resource* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
    if (!res)
        return nullptr;
    *res = probe;
    res->flags = resource_type(parent) | IORESOURCE_BUSY | unsigned(flags);
    if (insert_resource(parent, res)) {
        kfree(res);
        return nullptr;
    }
    return res;
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    resource* r = parent->child;
    while (r) {
        // A range with equal bounds that is not busy is entered instead, since the requested entry
        // may sit beneath it.
        if (r->start == start && r->end == end && (r->flags & IORESOURCE_BUSY) && !r->child) {
            release_resource(r);
            kfree(r);
            return;
        }
        if (r->start <= start && end <= r->end)
            r = r->child;  // one level down
        else
            r = r->sibling;
    }
}

}  // namespace varnu
