// Bridge window sizing and the assignment passes over whole buses.
//
// After a scan every BAR knows its size and every bridge has empty or firmware-set windows.
// Sizing walks the tree depth first and gives each bridge windows large enough for what lies
// behind it; assignment then places windows and BARs in the windows of the bus above, largest
// alignment first, and programs the bridges. Optional extra space (hot-plug reserves, the
// growth a window needs for its children's extras) travels on a realloc list from the sizing
// pass to the assignment pass; what does not fit lands on a fail list, from which the
// whole-tree pass releases bridge windows and tries again.
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// The type bits a failed resource releases windows by.
constexpr unsigned long res_type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
constexpr unsigned long res_kind_bits = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
constexpr unsigned long prefetch_range_64 = 0x1;  // the 64-bit type bit of a prefetchable window

constexpr resource_size_t one_mb = 0x100000;
// Orders of memory alignments from 1 MB (order 0) up to 2 GB (order 11): a 32-bit bus has no
// larger one.
constexpr int mem_orders = 12;

u16 class_of(const pci_dev* dev) { return u16(dev->class_code >> 8); }

bool is_root_bus(const pci_bus* bus) { return bus->parent == nullptr; }

bool is_bridge_header(const pci_dev* dev)
{
    return dev->header_type == pcicfg::header_type_bridge || dev->header_type == pcicfg::header_type_cardbus;
}

int resource_index(const pci_dev* dev, const resource* res) { return int(res - &dev->resource[0]); }

// The size of a resource, 0 for one that ends just below its start.
u64 res_size(const resource* res) { return u64(res->end) + 1 - res->start; }

u64 align_up(u64 v, u64 a) { return a ? (v + a - 1) / a * a : v; }

void reset_resource(resource* res)
{
    res->start = 0;
    res->end = 0;
    res->flags = 0;
}

// What a resource must be aligned to: a CardBus bridge's windows by the CardBus sizes, others
// by their own size (BARs) or start (windows).
resource_size_t res_alignment(const pci_dev* dev, const resource* res)
{
    int i = resource_index(dev, res);
    if (class_of(dev) == pcicfg::class_bridge_cardbus && i >= PCI_BRIDGE_RESOURCES && i < PCI_NUM_RESOURCES) {
        if (res->flags & IORESOURCE_IO)
            return pci_cardbus_io_window;
        if (res->flags & IORESOURCE_MEM)
            return pci_cardbus_mem_window;
        return 0;
    }
    return resource_alignment_of(res);
}

int lowest_bit(u64 v) { return __builtin_ctzll(v); }

// ---- the request lists ----

pci_resource_request* add_to_list(list_head* head, pci_dev* dev, resource* res, resource_size_t extra_size,
                                  resource_size_t extra_align)
{
    auto* req = static_cast<pci_resource_request*>(kzalloc(sizeof(pci_resource_request), GFP_KERNEL));
    if (!req)
        return nullptr;
    req->dev = dev;
    req->res = res;
    req->start = res->start;
    req->end = res->end;
    req->flags = res->flags;
    req->extra_size = extra_size;
    req->extra_align = extra_align;
    list_push_back(&req->list, head);
    return req;
}

pci_resource_request* find_request(list_head* head, const resource* res)
{
    if (!head)
        return nullptr;
    for (auto* req : list_entries(head, &pci_resource_request::list))
        if (req->res == res)
            return req;
    return nullptr;
}

void remove_request(list_head* head, const resource* res)
{
    pci_resource_request* req = find_request(head, res);
    if (req) {
        list_unlink(&req->list);
        kfree(req);
    }
}

resource_size_t extra_size_of(list_head* head, const resource* res)
{
    pci_resource_request* req = find_request(head, res);
    return req ? req->extra_size : 0;
}

resource_size_t extra_align_of(list_head* head, const resource* res)
{
    pci_resource_request* req = find_request(head, res);
    return req ? req->extra_align : 0;
}

// Puts `req` before the first entry of `head` with a smaller alignment, so that equal
// alignments keep their order.
void insert_sorted(list_head* head, pci_resource_request* req, resource_size_t align)
{
    list_head* before = head;
    for (auto* it : list_entries(head, &pci_resource_request::list)) {
        if (it == req)
            continue;
        if (res_alignment(it->dev, it->res) < align) {
            before = &it->list;
            break;
        }
    }
    list_push_back(&req->list, before);
}

// ---- sorting a device's resources ----

bool skip_device(const pci_dev* dev)
{
    u16 cls = class_of(dev);
    if (cls == pcicfg::class_not_defined || cls == pcicfg::class_bridge_host)
        return true;
    if (cls == pcicfg::class_system_pic) {
        // An interrupt controller that already decodes keeps the addresses the firmware gave it.
        u16 cmd = 0;
        pci_read_config_word(dev, pcicfg::command, &cmd);
        if (cmd & (pcicfg::cmd_io | pcicfg::cmd_memory))
            return true;
    }
    return false;
}

void sort_device_resources(pci_dev* dev, list_head* head)
{
    if (skip_device(dev))
        return;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource* r = &dev->resource[i];
        if (!r->flags || r->parent || (r->flags & IORESOURCE_PCI_FIXED))
            continue;
        resource_size_t align = res_alignment(dev, r);
        if (!align) {
            dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
            continue;
        }
        auto* req = static_cast<pci_resource_request*>(kzalloc(sizeof(pci_resource_request), GFP_KERNEL));
        if (!req) {
            // Out of memory at this point leaves the resource unassigned rather than stopping
            // the system: the fail and retry machinery copes with unplaced resources anyway.
            dev_err(&dev->dev, "pdev_sort_resources(): kmalloc() failed!\n");
            continue;
        }
        req->dev = dev;
        req->res = r;
        list_init(&req->list);
        insert_sorted(head, req, align);
    }
}

void sort_bus_resources(pci_bus* bus, list_head* head)
{
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        sort_device_resources(dev, head);
}

// ---- assigning a sorted list ----

void assign_requested(list_head* head, list_head* fail_head)
{
    for (auto* req : list_entries(head, &pci_resource_request::list)) {
        resource* res = req->res;
        int idx = resource_index(req->dev, res);
        if (!res_size(res) || !pci_assign_resource(req->dev, idx))
            continue;
        if (fail_head && !(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
            add_to_list(fail_head, req->dev, res, 0, 0);
        reset_resource(res);
    }
}

// Whether an assignment made with the extras must be undone when resources of the types in
// `failed` did not fit.
bool must_release(unsigned long failed, const resource* res)
{
    if (res->flags & IORESOURCE_IO)
        return failed & IORESOURCE_IO;
    if (res->flags & IORESOURCE_PREFETCH) {
        if (failed & IORESOURCE_PREFETCH)
            return true;
        // A prefetchable resource that had to go into a non-prefetchable window competes
        // with the failed memory resources.
        return (failed & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH);
    }
    if (res->flags & IORESOURCE_MEM)
        return failed & IORESOURCE_MEM;
    return false;
}

// Gives the resources of the sorted list the extras recorded for them: a window that was
// sized empty is placed with its whole extra, a placed resource is expanded.
void assign_extras(list_head* realloc_head, list_head* head)
{
    for (auto* add : list_entries_safe(realloc_head, &pci_resource_request::list)) {
        resource* res = add->res;
        if (res->flags) {
            if (!find_request(head, res))
                continue;  // not this bus's: its own bus's pass handles it
            int idx = resource_index(add->dev, res);
            if (!res_size(res)) {
                res->start = add->extra_align;
                res->end = resource_size_t(u64(res->start) + add->extra_size - 1);
                if (pci_assign_resource(add->dev, idx))
                    reset_resource(res);
            } else {
                res->flags |= add->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN);
                if (pci_expand_resource(add->dev, idx, add->extra_size, add->extra_align))
                    dev_info(&add->dev->dev, "failed to add %llx res[%d]=%pR\n",
                             (unsigned long long)add->extra_size, idx, res);
            }
        }
        list_unlink(&add->list);
        kfree(add);
    }
}

void assign_sorted(list_head* head, list_head* realloc_head, list_head* fail_head)
{
    list_head save_head = list_head_init(save_head);
    list_head local_fail = list_head_init(local_fail);
    unsigned long failed = 0;

    if (!realloc_head || list_empty(realloc_head))
        goto requested_and_reassign;

    for (auto* req : list_entries(head, &pci_resource_request::list)) {
        if (!add_to_list(&save_head, req->dev, req->res, 0, 0)) {
            pci_free_resource_requests(&save_head);
            goto requested_and_reassign;
        }
    }

    // Grow every entry by its extra; a window whose extra wants a larger alignment moves up
    // to it and takes its place in the order again.
    for (auto* req : list_entries_safe(head, &pci_resource_request::list)) {
        resource* res = req->res;
        res->end = resource_size_t(res->end + extra_size_of(realloc_head, res));
        if (!(res->flags & IORESOURCE_STARTALIGN))
            continue;
        resource_size_t add_align = extra_align_of(realloc_head, res);
        if (add_align > res->start) {
            u64 size = res_size(res);
            res->start = add_align;
            res->end = resource_size_t(u64(add_align) + size - 1);
            list_unlink(&req->list);
            insert_sorted(head, req, add_align);
        }
    }

    assign_requested(head, &local_fail);

    if (list_empty(&local_fail)) {
        for (auto* req : list_entries(head, &pci_resource_request::list))
            remove_request(realloc_head, req->res);
        pci_free_resource_requests(&save_head);
        goto out;
    }

    for (auto* req : list_entries(&local_fail, &pci_resource_request::list))
        failed |= req->flags & res_kind_bits;
    pci_free_resource_requests(&local_fail);

    // Keep what the failures do not compete with; undo the rest and place it at its
    // required size.
    for (auto* req : list_entries_safe(head, &pci_resource_request::list)) {
        resource* res = req->res;
        if (res->parent && !must_release(failed, res)) {
            remove_request(realloc_head, res);
            remove_request(&save_head, res);
            list_unlink(&req->list);
            kfree(req);
        }
    }
    for (auto* req : list_entries(head, &pci_resource_request::list))
        if (req->res->parent)
            release_resource(req->res);
    for (auto* req : list_entries(&save_head, &pci_resource_request::list)) {
        req->res->start = req->start;
        req->res->end = req->end;
        req->res->flags = req->flags;
    }
    pci_free_resource_requests(&save_head);

requested_and_reassign:
    assign_requested(head, fail_head);
    if (realloc_head)
        assign_extras(realloc_head, head);
out:
    pci_free_resource_requests(head);
}

void assign_fixed_on_bus(pci_bus* bus, resource* r)
{
    pci_bus_for_each_window(bus, [&](int, resource* win) {
        if ((win->flags & res_kind_bits) != (r->flags & res_kind_bits) || (win->flags & IORESOURCE_UNSET))
            return false;
        return win->start <= r->start && r->end <= win->end && !request_resource(win, r);
    });
}

void assign_fixed_resources(pci_dev* dev)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource* r = &dev->resource[i];
        if (r->parent || !(r->flags & IORESOURCE_PCI_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        for (pci_bus* b = dev->bus; b && !r->parent; b = b->parent)
            assign_fixed_on_bus(b, r);
    }
}

void setup_bridge(pci_bus* bus)
{
    constexpr unsigned long all = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    pcibios_bridge_setup_hook(bus, all);
    pci_program_bridge_windows(bus, all);
}

enum class bridge_kind { pci, cardbus, other };

void program_bridge(pci_dev* bridge, bridge_kind kind)
{
    pci_bus* b = bridge->subordinate;
    switch (kind) {
    case bridge_kind::pci:
        setup_bridge(b);
        break;
    case bridge_kind::cardbus:
        pci_setup_cardbus(b);
        break;
    case bridge_kind::other:
        dev_info(&bridge->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
        break;
    }
}

void program_by_class(pci_dev* bridge)
{
    u16 cls = class_of(bridge);
    program_bridge(bridge, cls == pcicfg::class_bridge_pci       ? bridge_kind::pci
                           : cls == pcicfg::class_bridge_cardbus ? bridge_kind::cardbus
                                                                 : bridge_kind::other);
}

void assign_bus(const pci_bus* cbus, list_head* realloc_head, list_head* fail_head)
{
    // The pass changes the functions of the bus, not the bus record.
    pci_bus* bus = const_cast<pci_bus*>(cbus);
    list_head head = list_head_init(head);
    sort_bus_resources(bus, &head);
    assign_sorted(&head, realloc_head, fail_head);

    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        assign_fixed_resources(dev);
        pci_bus* b = dev->subordinate;
        if (!b)
            continue;
        assign_bus(b, realloc_head, fail_head);
        if (dev->header_type == pcicfg::header_type_bridge) {
            // An enabled bridge is in use: its windows stay as they are.
            if (atomic_read(&dev->enable_count) <= 0)
                program_bridge(dev, bridge_kind::pci);
        } else {
            program_bridge(dev, dev->header_type == pcicfg::header_type_cardbus ? bridge_kind::cardbus
                                                                                : bridge_kind::other);
        }
    }
}

// The bridge's own resources, then everything behind it, then the bridge itself.
void assign_bridge(pci_dev* bridge, list_head* realloc_head, list_head* fail_head)
{
    list_head head = list_head_init(head);
    sort_device_resources(bridge, &head);
    assign_sorted(&head, realloc_head, fail_head);
    assign_bus(bridge->subordinate, realloc_head, fail_head);
    program_by_class(bridge);
}

// ---- sizing ----

// The first window of the bus of the type (flags masked with `mask`) that is not claimed,
// else the first claimed one; null for none.
resource* find_window(const pci_bus* bus, unsigned long mask, unsigned long type)
{
    resource* claimed = nullptr;
    resource* free_window = nullptr;
    pci_bus_for_each_window(bus, [&](int, resource* r) {
        if ((r->flags & mask) != type)
            return false;
        if (!r->parent) {
            free_window = r;
            return true;
        }
        if (!claimed)
            claimed = r;
        return false;
    });
    if (free_window)
        return free_window;
    return claimed;
}

// A window's present size, 0 for an unset one (start and end both 0).
u64 old_size(const resource* r)
{
    u64 size = res_size(r);
    return size == 1 ? 0 : size;
}

// Windows that cannot be described on a 32-bit bus are left unset; what they would have held
// stays unassigned.
bool fits_32bit(u64 start, u64 size) { return size == 0 || start + size - 1 <= 0xffffffffull; }

void disable_window(pci_bus* bus, resource* b_res)
{
    if (b_res->start || b_res->end)
        dev_info(&bus->leading_bridge->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
    b_res->flags = 0;
}

resource_size_t window_alignment(pci_bus* bus, unsigned long type)
{
    resource_size_t arch = pcibios_bridge_window_alignment(bus, type);
    if (type & IORESOURCE_MEM)
        return max<resource_size_t>(arch, one_mb);
    resource_size_t io_gran = bus->leading_bridge && bus->leading_bridge->io_1k_granular ? 0x400 : 0x1000;
    return max(arch, io_gran);
}

void size_io(pci_bus* bus, resource_size_t min_size, resource_size_t add_size, list_head* realloc_head)
{
    resource* b_res = find_window(bus, IORESOURCE_IO, IORESOURCE_IO);
    if (!b_res || b_res->parent)
        return;

    u64 min_align = window_alignment(bus, IORESOURCE_IO);
    u64 small = 0, large = 0, children_add = 0;
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            resource* r = &dev->resource[i];
            if (r->parent || !(r->flags & IORESOURCE_IO))
                continue;
            u64 size = res_size(r);
            if (size < 0x400)
                small += size;
            else
                large += size;
            u64 align = res_alignment(dev, r);
            if (align > min_align)
                min_align = align;
            if (realloc_head)
                children_add += extra_size_of(realloc_head, r);
        }
    }

    u64 raw = max(max<u64>(small, min_size) + large, old_size(b_res));
    u64 size0 = align_up(raw, min_align);
    u64 size1 = size0;
    if (realloc_head && (add_size || children_add))
        size1 = align_up(max<u64>(raw, add_size) + children_add, min_align);

    if (!size0 && !size1) {
        disable_window(bus, b_res);
        return;
    }
    if (!fits_32bit(min_align, max(size0, size1))) {
        b_res->flags = 0;
        return;
    }
    b_res->start = resource_size_t(min_align);
    b_res->end = resource_size_t(min_align + size0 - 1);
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->leading_bridge, b_res, resource_size_t(size1 - size0), resource_size_t(min_align));
        dev_info(&bus->leading_bridge->dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
                 (unsigned long long)(size1 - size0));
    }
}

// The alignment of a memory window from the alignments its children need, order by order:
// a window may stay at half the next order when what the lower orders hold fits below it.
u64 mem_window_align(const u64* aligns, int max_order)
{
    u64 align = one_mb;
    u64 lower = aligns[0];
    for (int order = 1; order <= max_order; order++) {
        u64 align1 = u64(1) << (order + 20);
        if (!lower)
            align = align1;
        else if (align_up(lower + align, align) < align1)
            align = align1 >> 1;
        lower += aligns[order];
    }
    return align;
}

int pci_size_mem_window(pci_bus* bus, unsigned long mask, unsigned long type, unsigned long type2, unsigned long type3,
             resource_size_t min_size, resource_size_t add_size, list_head* realloc_head)
{
    resource* b_res = find_window(bus, mask | IORESOURCE_PREFETCH, type);
    if (!b_res)
        return -ENOSPC;
    if (b_res->parent)
        return 0;

    u64 aligns[mem_orders] = {};
    int max_order = 0;
    u64 total = 0, children_add = 0, children_add_align = 0;
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            resource* r = &dev->resource[i];
            if (r->parent || (r->flags & IORESOURCE_PCI_FIXED))
                continue;
            unsigned long t = r->flags & mask;
            if (t != type && t != type2 && t != type3)
                continue;
            u64 size = res_size(r);
            u64 align = res_alignment(dev, r);
            if (!align)
                continue;  // the assignment pass reports it
            int order = lowest_bit(align) - 20;
            if (order < 0)
                order = 0;
            total += max(size, align);
            if (size <= align)
                aligns[order] += align;
            if (order > max_order)
                max_order = order;
            if (realloc_head) {
                children_add += extra_size_of(realloc_head, r);
                children_add_align = max<u64>(children_add_align, extra_align_of(realloc_head, r));
            }
        }
    }

    u64 min_align = max<u64>(mem_window_align(aligns, max_order), window_alignment(bus, b_res->flags & mask));
    u64 raw = max(max<u64>(total, min_size), old_size(b_res));
    u64 size0 = align_up(raw, min_align);
    u64 size1 = size0;
    u64 add_align = max(min_align, children_add_align);
    if (realloc_head && (add_size || children_add))
        size1 = align_up(max<u64>(raw, add_size) + children_add, add_align);

    if (!size0 && !size1) {
        disable_window(bus, b_res);
        return 0;
    }
    if (!fits_32bit(min_align, max(size0, size1))) {
        b_res->flags = 0;
        return 0;
    }
    b_res->start = resource_size_t(min_align);
    b_res->end = resource_size_t(min_align + size0 - 1);
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->leading_bridge, b_res, resource_size_t(size1 - size0), resource_size_t(add_align));
        dev_info(&bus->leading_bridge->dev, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res,
                 &bus->busn_res, (unsigned long long)(size1 - size0), (unsigned long long)add_align);
    }
    return 0;
}

void size_cardbus(pci_bus* bus, list_head* realloc_head)
{
    pci_dev* bridge = bus->leading_bridge;
    resource* b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
    resource_size_t io = pci_cardbus_io_window;
    resource_size_t mem = pci_cardbus_mem_window;

    auto size_window = [&](resource* r, unsigned long flags, resource_size_t size) {
        r->start = flags & IORESOURCE_IO ? io : mem;
        r->end = resource_size_t(u64(r->start) + size - 1);
        r->flags |= flags | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            r->end = r->start - 1;
            add_to_list(realloc_head, bridge, r, size, r->start);
        }
    };

    for (int i = 0; i < 2; i++)
        if (!b_res[i].parent)
            size_window(&b_res[i], IORESOURCE_IO, io);

    u16 ctl = 0;
    pci_read_config_word(bridge, pcicfg::bridge_control, &ctl);
    if (!(ctl & pcicfg::cb_bridge_ctl_prefetch_mem0)) {
        ctl = u16((ctl | pcicfg::cb_bridge_ctl_prefetch_mem0) & ~pcicfg::cb_bridge_ctl_prefetch_mem1);
        pci_write_config_word(bridge, pcicfg::bridge_control, ctl);
        pci_read_config_word(bridge, pcicfg::bridge_control, &ctl);
    }

    resource_size_t mem1 = mem;
    if ((ctl & pcicfg::cb_bridge_ctl_prefetch_mem0) && !b_res[2].parent)
        size_window(&b_res[2], IORESOURCE_MEM | IORESOURCE_PREFETCH, mem);
    else
        mem1 = resource_size_t(u64(mem) * 2);
    if (!b_res[3].parent)
        size_window(&b_res[3], IORESOURCE_MEM, mem1);
}

// The flags of the windows the bridge in front of `bus` has.
void mark_windows(pci_dev* bridge)
{
    resource* w = &bridge->resource[PCI_BRIDGE_RESOURCES];
    w[1].flags |= IORESOURCE_MEM;
    if (bridge->has_io_window)
        w[0].flags |= IORESOURCE_IO;
    if (bridge->has_pref_window) {
        w[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if (bridge->has_pref64_window)
            w[2].flags |= IORESOURCE_MEM_64 | prefetch_range_64;
    }
}

void size_bridges(pci_bus* bus, list_head* realloc_head)
{
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        pci_bus* b = dev->subordinate;
        if (!b)
            continue;
        if (class_of(dev) == pcicfg::class_bridge_cardbus)
            size_cardbus(b, realloc_head);
        else
            size_bridges(b, realloc_head);
    }

    if (is_root_bus(bus) || !bus->leading_bridge)
        return;
    pci_dev* bridge = bus->leading_bridge;
    if (class_of(bridge) == pcicfg::class_bridge_cardbus)
        return;  // sized by the CardBus rule above

    resource_size_t io_extra = 0, mem_extra = 0, pref_extra = 0;
    if (class_of(bridge) == pcicfg::class_bridge_pci) {
        mark_windows(bridge);
        if (bridge->hotplug_bridge) {
            io_extra = pci_hotplug_io_extra;
            mem_extra = pref_extra = pci_hotplug_mem_extra;
        }
    }

    size_io(bus, realloc_head ? 0 : io_extra, io_extra, realloc_head);

    unsigned long mask = IORESOURCE_MEM;
    unsigned long prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
    unsigned long type2 = 0, type3 = 0;
    resource* pref = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
    if (pref->flags & IORESOURCE_MEM_64) {
        unsigned long m = prefmask | IORESOURCE_MEM_64;
        if (!pci_size_mem_window(bus, m, m, m, m, realloc_head ? 0 : pref_extra, pref_extra, realloc_head)) {
            // The non-prefetchable window takes the 32-bit prefetchable resources and the
            // 64-bit non-prefetchable ones.
            mask = m;
            type2 = m & ~IORESOURCE_MEM_64;
            type3 = m & ~IORESOURCE_PREFETCH;
        }
    }
    if (!type2) {
        if (!pci_size_mem_window(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : pref_extra, pref_extra,
                      realloc_head))
            mask = prefmask;
        else
            mem_extra = resource_size_t(mem_extra + pref_extra);  // everything goes to the one window
        type2 = type3 = IORESOURCE_MEM;
    }
    pci_size_mem_window(bus, mask, IORESOURCE_MEM, type2, type3, realloc_head ? 0 : mem_extra, mem_extra, realloc_head);
}

// ---- releasing windows for a retry ----

enum class release_mode { leaf_only, whole_subtree };

void release_bridge_window(pci_bus* bus, unsigned long type)
{
    pci_dev* dev = bus->leading_bridge;
    int idx;
    if (type & IORESOURCE_IO) {
        idx = PCI_BRIDGE_RESOURCES;
    } else if (type & IORESOURCE_PREFETCH) {
        const resource* w9 = &dev->resource[PCI_BRIDGE_RESOURCES + 2];
        bool w9_64 = w9->flags & IORESOURCE_MEM_64;
        if ((w9_64 && (type & IORESOURCE_MEM_64)) || ((w9->flags & IORESOURCE_PREFETCH) && !w9_64))
            idx = PCI_BRIDGE_RESOURCES + 2;
        else
            idx = PCI_BRIDGE_RESOURCES + 1;
    } else if (type & IORESOURCE_MEM) {
        idx = PCI_BRIDGE_RESOURCES + 1;
    } else {
        return;
    }

    resource* r = &dev->resource[idx];
    if (!r->parent)
        return;
    resource_release_children(r);
    if (release_resource(r))
        return;
    dev_info(&dev->dev, "resource %d %pR released\n", idx, r);
    u64 size = res_size(r);
    r->start = 0;
    r->end = resource_size_t(size - 1);
    unsigned long old_flags = r->flags;
    r->flags = 0;
    unsigned long prog = old_flags & res_kind_bits;
    if (prog & IORESOURCE_PREFETCH)
        prog = IORESOURCE_PREFETCH;
    pci_program_bridge_windows(bus, prog);
    r->flags = old_flags & res_type_mask;
}

void release_bridge_windows(pci_bus* bus, unsigned long type, release_mode mode)
{
    bool leaf = true;
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        pci_bus* b = dev->subordinate;
        if (!b)
            continue;
        leaf = false;
        if (class_of(dev) != pcicfg::class_bridge_pci)
            continue;
        if (mode == release_mode::whole_subtree)
            release_bridge_windows(b, type, release_mode::whole_subtree);
    }
    if (is_root_bus(bus) || !bus->leading_bridge || class_of(bus->leading_bridge) != pcicfg::class_bridge_pci)
        return;
    if (mode == release_mode::whole_subtree || leaf)
        release_bridge_window(bus, type);
}

// Puts the failed resources back as they were before the pass; a failed bridge window
// loses its flags so that the next sizing starts it afresh.
void restore_failed(list_head* fail_head)
{
    for (auto* req : list_entries(fail_head, &pci_resource_request::list)) {
        resource* res = req->res;
        res->start = req->start;
        res->end = req->end;
        res->flags = req->flags;
        int idx = resource_index(req->dev, res);
        if (idx >= PCI_BRIDGE_RESOURCES && idx < PCI_NUM_RESOURCES && is_bridge_header(req->dev))
            res->flags = 0;
    }
}

void dump_bus_resources(const pci_bus* bus)
{
    pci_bus_for_each_window(bus, [&](int i, resource* r) {
        if (r->flags && r->end)
            dev_info(&bus->dev, "resource %d %pR\n", i, r);
        return false;
    });
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        if (dev->subordinate)
            dump_bus_resources(dev->subordinate);
}

// ---- spare space for hot-plug bridges ----

struct spare {
    u64 io, mmio, pref;
};

void raise_extra(pci_dev* bridge, resource* res, list_head* add_list, u64 available)
{
    if (res->parent)
        return;
    u64 size = res_size(res);
    if (size >= available)
        return;
    pci_resource_request* req = find_request(add_list, res);
    if (req && available - size > req->extra_size)
        req->extra_size = resource_size_t(available - size);
}

u64 sub_floor(u64 a, u64 b) { return a > b ? a - b : 0; }

void distribute(pci_bus* bus, list_head* add_list, spare avail)
{
    pci_dev* bridge = bus->leading_bridge;
    resource* w = &bridge->resource[PCI_BRIDGE_RESOURCES];
    raise_extra(bridge, &w[0], add_list, avail.io);
    raise_extra(bridge, &w[1], add_list, avail.mmio);
    raise_extra(bridge, &w[2], add_list, avail.pref);

    unsigned hotplug = 0, normal = 0;
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (!is_bridge_header(dev))
            continue;
        if (dev->hotplug_bridge)
            hotplug++;
        else
            normal++;
    }

    if (hotplug + normal == 1) {
        if (list_empty(&bus->devices))
            return;
        pci_dev* first = list_first_entry(&bus->devices, &pci_dev::bus_link);
        if (first->subordinate)
            distribute(first->subordinate, add_list, avail);
        return;
    }
    if (!hotplug)
        return;

    spare remaining = avail;
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (!is_bridge_header(dev) || dev->hotplug_bridge)
            continue;
        resource* dw = &dev->resource[PCI_BRIDGE_RESOURCES];
        u64 sz;
        if (!dw[0].parent && (sz = res_size(&dw[0])) < avail.io)
            remaining.io = sub_floor(remaining.io, sz);
        if (!dw[1].parent && (sz = res_size(&dw[1])) < avail.mmio)
            remaining.mmio = sub_floor(remaining.mmio, sz);
        if (!dw[2].parent && (sz = res_size(&dw[2])) < avail.pref)
            remaining.pref = sub_floor(remaining.pref, sz);
    }

    auto share = [&](u64 amount, const resource* win, u64& rem) {
        u64 align = res_alignment(bridge, win);
        u64 per = align_up(amount / hotplug, align ? align : 1);
        per = min(per, rem);
        rem -= per;
        return per;
    };
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (!is_bridge_header(dev) || !dev->hotplug_bridge || !dev->subordinate)
            continue;
        spare each;
        each.io = share(avail.io, &w[0], remaining.io);
        each.mmio = share(avail.mmio, &w[1], remaining.mmio);
        each.pref = share(avail.pref, &w[2], remaining.pref);
        distribute(dev->subordinate, add_list, each);
    }
}

void pci_bridge_share_spare(pci_dev* bridge, list_head* add_list)
{
    if (!bridge->subordinate)
        return;
    resource* w = &bridge->resource[PCI_BRIDGE_RESOURCES];
    spare avail = {res_size(&w[0]), res_size(&w[1]), res_size(&w[2])};
    distribute(bridge->subordinate, add_list, avail);
}

}  // namespace

void pci_free_resource_requests(list_head* head)
{
    for (auto* req : list_entries_safe(head, &pci_resource_request::list)) {
        list_unlink(&req->list);
        kfree(req);
    }
}

void pci_bus_size_bridges_listed(pci_bus* bus, list_head* realloc_list) { size_bridges(bus, realloc_list); }

void pci_bus_size_bridges(pci_bus* bus) { size_bridges(bus, nullptr); }

void pci_bus_assign_resources_listed(const pci_bus* bus, list_head* realloc_list, list_head* fail_list)
{
    assign_bus(bus, realloc_list, fail_list);
    // Every pass consumes its realloc list: what no bus of the pass took is dropped.
    if (realloc_list)
        pci_free_resource_requests(realloc_list);
}

void pci_bus_assign_resources(const pci_bus* bus) { assign_bus(bus, nullptr, nullptr); }

void pci_root_bus_assign_all(pci_bus* bus)
{
    list_head realloc_head = list_head_init(realloc_head);
    list_head fail_head = list_head_init(fail_head);
    int tries = 1;
    int tried = 0;
    release_mode mode = release_mode::leaf_only;

    if (pci_realloc_mode >= 2) {
        int depth = pci_bus_tree_depth(bus);
        tries = depth + 1;
        dev_info(&bus->dev, "max bus depth: %d pci_try_num: %d\n", depth, tries);
    }

    for (;;) {
        list_head* add_list = tried + 1 == tries ? &realloc_head : nullptr;
        size_bridges(bus, add_list);
        pci_bus_assign_resources_listed(bus, add_list, &fail_head);
        tried++;

        if (list_empty(&fail_head))
            break;
        if (tried >= tries) {
            if (pci_realloc_mode == -1)
                dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
            pci_free_resource_requests(&fail_head);
            break;
        }

        dev_info(&bus->dev, "No. %d try to assign unassigned res\n", tried + 1);
        if (tried + 1 > 2)
            mode = release_mode::whole_subtree;
        for (auto* req : list_entries(&fail_head, &pci_resource_request::list))
            release_bridge_windows(req->dev->bus, req->flags & res_type_mask, mode);
        restore_failed(&fail_head);
        pci_free_resource_requests(&fail_head);
    }

    dump_bus_resources(bus);
}

void pci_assign_all_root_buses()
{
    for (auto* bus : list_entries(&pci_root_buses, &pci_bus::node))
        pci_root_bus_assign_all(bus);
}

void pci_assign_unassigned_bridge_resources(pci_dev* bridge)
{
    pci_bus* parent = bridge->subordinate;
    if (!parent)
        return;
    list_head add_list = list_head_init(add_list);
    list_head fail_head = list_head_init(fail_head);
    for (int tried = 1;; tried++) {
        size_bridges(parent, &add_list);
        if (bridge->hotplug_bridge)
            pci_bridge_share_spare(bridge, &add_list);
        assign_bridge(bridge, &add_list, &fail_head);
        pci_free_resource_requests(&add_list);

        if (list_empty(&fail_head))
            break;
        if (tried >= 2) {
            pci_free_resource_requests(&fail_head);
            break;
        }
        dev_dbg(&bridge->dev, "PCI: No. %d try to assign unassigned res\n", tried + 1);
        for (auto* req : list_entries(&fail_head, &pci_resource_request::list))
            release_bridge_windows(req->dev->bus, req->flags & res_type_mask, release_mode::whole_subtree);
        restore_failed(&fail_head);
        pci_free_resource_requests(&fail_head);
    }

    int ret = pci_reenable_device(bridge);
    if (ret)
        dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", ret);
    pci_set_master(bridge);
}

void pci_assign_unassigned_bus_resources(pci_bus* bus)
{
    list_head add_list = list_head_init(add_list);
    down_read(&pci_bus_list_sem);
    for (auto* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        if (is_bridge_header(dev) && dev->subordinate)
            size_bridges(dev->subordinate, &add_list);
    up_read(&pci_bus_list_sem);
    pci_bus_assign_resources_listed(bus, &add_list, nullptr);
}

int pci_regrow_bridge_windows(pci_dev* bridge, unsigned long type)
{
    list_head saved = list_head_init(saved);
    list_head add_list = list_head_init(add_list);
    list_head fail_head = list_head_init(fail_head);
    pci_dev* last = nullptr;
    int ret = 0;

    for (pci_dev* b = bridge; b; b = b->bus ? b->bus->leading_bridge : nullptr) {
        resource* r = nullptr;
        for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + 3; i++) {
            resource* w = &b->resource[i];
            if ((w->flags & res_type_mask) == (type & res_type_mask) && !w->child) {
                r = w;
                break;
            }
        }
        if (!r)
            break;
        if (!add_to_list(&saved, b, r, 0, 0)) {
            ret = -ENOMEM;
            goto restore;
        }
        dev_info(&b->dev, "BAR %d: releasing %pR\n", resource_index(b, r), r);
        if (r->parent)
            release_resource(r);
        r->start = 0;
        r->end = 0;
        last = b;
        if (!b->bus || is_root_bus(b->bus))
            break;
    }

    if (!last)
        return -ENOENT;
    if (!last->subordinate) {
        ret = -ENOSPC;
        goto restore;
    }

    size_bridges(last->subordinate, &add_list);
    assign_bridge(last, &add_list, &fail_head);
    pci_free_resource_requests(&add_list);
    if (list_empty(&fail_head)) {
        for (auto* req : list_entries(&saved, &pci_resource_request::list))
            if (req->dev != last && req->dev->subordinate)
                setup_bridge(req->dev->subordinate);
        pci_free_resource_requests(&saved);
        return 0;
    }
    ret = -ENOSPC;

restore: {
    for (auto* req : list_entries(&fail_head, &pci_resource_request::list)) {
        req->res->start = req->start;
        req->res->end = req->end;
        req->res->flags = req->flags;
    }
    pci_free_resource_requests(&fail_head);
    for (auto* req : list_entries(&saved, &pci_resource_request::list)) {
        resource* r = req->res;
        if (r->parent)
            release_resource(r);
        r->start = req->start;
        r->end = req->end;
        r->flags = req->flags;
        if (pci_claim_resource(req->dev, resource_index(req->dev, r)))
            dev_info(&req->dev->dev, "BAR %d: %pR could not be claimed again\n", resource_index(req->dev, r), r);
        if (req->dev->subordinate)
            setup_bridge(req->dev->subordinate);
    }
    pci_free_resource_requests(&saved);
    }
    return ret;
}

}  // namespace varnu
