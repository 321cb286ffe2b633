// PLACEHOLDER resource trees (see include/varnu/ioport.h): insertion and release only, owned
// by the resource-tree code once it is built.
#include <varnu/errno.h>
#include <varnu/ioport.h>

namespace varnu {

resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
resource iomem_resource = {0, ~resource_size_t(0), "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

namespace {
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
    for (resource** link = &parent->child; *link; link = &(*link)->sibling) {
        if (*link != res)
            continue;
        *link = res->sibling;
        res->parent = nullptr;
        res->sibling = nullptr;
        return 0;
    }
    return -EINVAL;
}

}  // namespace varnu
