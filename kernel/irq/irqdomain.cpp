// Interrupt domains: the list of controllers' domains, the association of hardware numbers
// with interrupt numbers (a linear map below linear_size, a radix tree above), and the
// mapping of device-tree specifiers through a domain's translation.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqdomain.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "internals.h"

namespace varnu {

// Translates between a controller's hardware numbers and the system's interrupt numbers. A domain
// is built with its name and empty reverse map, then published on a global list where device-tree
// specifiers are matched to it. Mapping a specifier finds the domain, translates the cells, reuses
// an existing mapping or allocates a descriptor, and associates the two; disposal undoes this in
// reverse. Interrupt number 0 stands for "no mapping" throughout, so the creating and finding
// functions return it on failure.
const domain_ops irq_domain_simple_ops = {nullptr, nullptr, nullptr, nullptr, irq_domain_xlate_onetwocell};

// The identifier kind has no behaviour of its own: its table only says what a handle is.
const fwnode_ops irqchip_fwnode_ops{};

namespace {

// Linked to itself, the list is empty but valid from the start, so domains can be added without a
// set-up step.
list_head irq_domain_list = {&irq_domain_list, &irq_domain_list};
// Guards the domain list, changes of the default domain, and the fields that change when a mapping
// is made or removed. A domain's map callback runs with it held, the unmap callback without it.
DEFINE_MUTEX(irq_domain_mutex);
irq_domain* default_domain;
int unknown_domains;

// Radix-tree indices are 32-bit: a larger hardware number could not be found again.
constexpr unsigned long MAX_TREE_HWIRQ = 0xffffffffUL;

// Turns a path such as /soc/pic into :soc:pic. The string is newly allocated and belongs to the
// caller; null means out of memory.
char* name_from_node(of_node* np)
{
    char* name = kasprintf(GFP_KERNEL, "%pOF", np);
    if (name)
        for (char* p = name; *p; p++)
            if (*p == '/')
                *p = ':';
    return name;
}

}  // namespace

irq_domain* __irq_domain_add(fwnode* node, unsigned size, unsigned long hw_limit, unsigned direct_max,
                             const domain_ops* ops, void* controller_data)
{
    // The linear map sits directly behind the structure in one allocation: size 32 adds 128 bytes.
    // The zero fill matters, as a 0 entry reads as "not mapped".
    auto* domain = static_cast<irq_domain*>(kzalloc(sizeof(irq_domain) + sizeof(u32) * size, GFP_KERNEL));
    if (!domain)
        return nullptr;

    if (is_fwnode_irqchip(node)) {
        auto* fwid = container_of(node, &irqchip_fwid::fwnode);
        // The two named kinds get their own copy of the name, so the identifier may go before the
        // domain does. For other kinds the domain borrows the string, and the identifier has to
        // outlive it. The flag records which case applies, for irq_domain_remove.
        if (fwid->type == IRQCHIP_FWNODE_NAMED || fwid->type == IRQCHIP_FWNODE_NAMED_ID) {
            domain->name = kstrdup(fwid->name, GFP_KERNEL);
            if (!domain->name) {
                kfree(domain);
                return nullptr;
            }
            domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
        } else {
            domain->name = fwid->name;
        }
        domain->fwnode = node;
    } else if (is_of_node(node)) {
        char* name = name_from_node(to_of_node(node));
        if (!name) {
            kfree(domain);
            return nullptr;
        }
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
        domain->fwnode = node;
    } else if (node) {
        // An unknown kind of node is reported but not refused; the domain goes on with a generated
        // name.
        pr_err("irq: Invalid fwnode type for irqdomain\n");
        domain->fwnode = node;
    }
    if (!domain->name) {
        // Reached without a node or with one of unknown kind. The counter is raised before use, so
        // the first such name is unknown-1.
        char* name = kasprintf(GFP_KERNEL, "unknown-%d", ++unknown_domains);
        if (!name) {
            kfree(domain);
            return nullptr;
        }
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    }

    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    mutex_init(&domain->revmap_tree_mutex);
    domain->ops = ops;
    domain->controller_data = controller_data;
    domain->hw_limit = hw_limit;
    domain->direct_limit = direct_max;
    domain->linear_size = size;

    // Published last, so whoever finds the domain on the list sees its fields filled in.
    mutex_lock(&irq_domain_mutex);
    list_push_front(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_mutex);
    pr_debug("Added domain %s\n", domain->name);
    return domain;
}

// The mappings must be disposed of before this call, since the map is freed with the domain; the
// warning catches those left in the tree. The firmware node stays with its owner.
void irq_domain_remove(irq_domain* domain)
{
    mutex_lock(&irq_domain_mutex);
    WARN_ON(!radix_tree_empty(&domain->revmap_tree));
    list_unlink(&domain->link);
    if (default_domain == domain)
        default_domain = nullptr;
    mutex_unlock(&irq_domain_mutex);
    if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
        kfree(domain->name);
    kfree(domain);
}

irq_domain* irq_domain_add_simple(of_node* of_node, unsigned size, unsigned first_irq, const domain_ops* ops,
                                  void* controller_data)
{
    irq_domain* domain = __irq_domain_add(of_fwnode_handle(of_node), size, size, 0, ops, controller_data);
    if (!domain)
        return nullptr;
    // With first_irq 0 nothing is mapped now and mappings are made on demand. Otherwise hardware
    // numbers from 0 are tied to a fixed range: with first_irq 64 and size 32, hardware number 5
    // becomes interrupt 69.
    if (first_irq > 0) {
        // Failure is not fatal, because the descriptors may exist already, as the preallocated
        // ones do; the association below then uses those.
        if (irq_alloc_descs(int(first_irq), first_irq, size, 0) < 0)
            pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", int(first_irq));
        irq_domain_associate_many(domain, first_irq, 0, int(size));
    }
    return domain;
}

irq_domain* irq_domain_add_legacy(of_node* of_node, unsigned size, unsigned first_irq, unsigned long first_hwirq,
                                  const domain_ops* ops, void* controller_data)
{
    // The map is indexed by the hardware number itself, so it must also span the numbers below
    // first_hwirq: first_hwirq 16 with size 16 gives 32 entries, the first 16 unused. Descriptors
    // are not allocated here and must already exist.
    irq_domain* domain = __irq_domain_add(of_fwnode_handle(of_node), unsigned(first_hwirq + size),
                                          first_hwirq + size, 0, ops, controller_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, int(size));
    return domain;
}

void irq_set_default_host(irq_domain* domain)
{
    mutex_lock(&irq_domain_mutex);
    default_domain = domain;
    mutex_unlock(&irq_domain_mutex);
}

irq_domain* irq_get_default_host()
{
    return default_domain;
}

// Returns the first domain that accepts the specifier, or null. New domains go to the head of the
// list, so the latest one added wins when several would match.
irq_domain* irq_find_matching_fwspec(irq_spec* fwspec, irq_domain_bus_token bus_token)
{
    fwnode* handle = fwspec->fwnode;
    of_node* node = is_of_node(handle) ? to_of_node(handle) : nullptr;
    irq_domain* found = nullptr;
    mutex_lock(&irq_domain_mutex);
    for (irq_domain* h : list_entries(&irq_domain_list, &irq_domain::link)) {
        int rc;
        // A domain's own select is asked only when the specifier has cells, then its match;
        // without either, the node must be the same and the bus kind must agree unless any bus
        // will do.
        if (h->ops && h->ops->select && fwspec->cell_count)
            rc = h->ops->select(h, fwspec, bus_token);
        else if (h->ops && h->ops->match)
            rc = h->ops->match(h, node, bus_token);
        else
            rc = handle && h->fwnode == handle && (bus_token == DOMAIN_BUS_ANY || h->bus_kind == u32(bus_token));
        if (rc) {
            found = h;
            break;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    return found;
}

namespace {

void irq_domain_disassociate(irq_domain* domain, unsigned irq)
{
    irq_data* data = irq_get_irq_data(irq);
    if (WARN(!data || data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", int(irq)))
        return;
    // Saved now because the field is cleared below, before the reverse entry is removed.
    unsigned long hwirq = data->hwirq;
    // The order matters: new requests are refused first, then chip and handler are taken away, and
    // then any handler still running is waited for. Only after that may the domain unmap the line.
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    synchronize_irq(irq);
    if (domain->ops && domain->ops->unmap)
        domain->ops->unmap(domain, irq);
    mutex_lock(&irq_domain_mutex);
    data->domain = nullptr;
    data->hwirq = 0;
    domain->mapcount--;
    if (hwirq < domain->linear_size) {
        domain->linear_map[hwirq] = 0;
    } else {
        mutex_lock(&domain->revmap_tree_mutex);
        radix_tree_delete(&domain->revmap_tree, u32(hwirq));
        mutex_unlock(&domain->revmap_tree_mutex);
    }
    mutex_unlock(&irq_domain_mutex);
}

// A descriptor for a new mapping, preferring the hardware number itself.
int irq_domain_alloc_descs(unsigned long hwirq)
{
    // With nr_irqs at 512, hardware number 600 gives hint 88. Hardware numbers 0 and 1 both give
    // 1, because interrupt 0 means failure and must not be handed out.
    unsigned hint = unsigned(hwirq % nr_irqs);
    if (hint <= 1)
        hint = 1;
    int virq = irq_alloc_descs(-1, hint, 1, 0);
    // The first search looks only upwards from the hint, so a second one from 1 picks up free
    // numbers below it.
    if (virq <= 0 && hint > 1)
        virq = irq_alloc_descs(-1, 1, 1, 0);
    return virq;
}

}  // namespace

// Ties an allocated, unassociated interrupt number to a hardware number below the domain's limit.
// Returns 0 or a negative error, and on error the descriptor is left unassociated for the caller
// to free.
int irq_domain_associate(irq_domain* domain, unsigned virq, unsigned long hwirq)
{
    irq_data* data = irq_get_irq_data(virq);
    if (WARN(hwirq >= domain->hw_limit || hwirq > MAX_TREE_HWIRQ, "error: hwirq 0x%x is too large for %s\n",
             unsigned(hwirq), domain->name))
        return -EINVAL;
    if (WARN(!data, "error: virq%i is not allocated", int(virq)))
        return -EINVAL;
    if (WARN(data->domain, "error: virq%i is already associated", int(virq)))
        return -EINVAL;

    mutex_lock(&irq_domain_mutex);
    // Set before the map callback so that it can already read them from the interrupt's data. The
    // callback runs under irq_domain_mutex and so must not call functions that take it, such as
    // irq_find_matching_fwspec.
    data->hwirq = hwirq;
    data->domain = domain;
    if (domain->ops && domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret) {
            // A refusal with -EPERM undoes the mapping like any other error, but without a
            // message.
            if (ret != -EPERM)
                pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
                        int(virq), ret);
            data->domain = nullptr;
            data->hwirq = 0;
            mutex_unlock(&irq_domain_mutex);
            return ret;
        }
        if (!domain->name && data->chip)
            domain->name = data->chip->name;
    }
    domain->mapcount++;
    if (hwirq < domain->linear_size) {
        domain->linear_map[hwirq] = virq;
    } else {
        mutex_lock(&domain->revmap_tree_mutex);
        // The tree stores the interrupt's data record, where the linear map stores just its
        // number; irq_find_mapping_slow reads each accordingly.
        int rc = radix_tree_insert(&domain->revmap_tree, u32(hwirq), data);
        mutex_unlock(&domain->revmap_tree_mutex);
        // Without its reverse entry the mapping could never be found or disposed: undo it.
        if (rc) {
            domain->mapcount--;
            data->domain = nullptr;
            data->hwirq = 0;
            mutex_unlock(&irq_domain_mutex);
            if (domain->ops && domain->ops->unmap)
                domain->ops->unmap(domain, virq);
            return rc;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    // Opened to requests last, when the chip set-up and the reverse entry are in place.
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

void irq_domain_associate_many(irq_domain* domain, unsigned irq_base, unsigned long hwirq_base, int count)
{
    // Results are not collected: a number that cannot be associated is left out and the loop goes
    // on with the next.
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + unsigned(i), hwirq_base + unsigned(i));
}

// Makes a mapping in which the interrupt number is also the hardware number, for controllers that
// can be given the number to use.
unsigned irq_create_direct_mapping(irq_domain* domain)
{
    if (!domain)
        domain = default_domain;
    if (!domain)
        return 0;
    int virq = irq_alloc_descs(-1, 1, 1, 0);
    if (virq <= 0)
        return 0;
    // The search starts at 1 and takes the lowest free number, so a result at or above the limit
    // means that none below it is free.
    if (unsigned(virq) >= domain->direct_limit) {
        pr_err("irq: ERROR: no free irqs available below %i maximum\n", int(domain->direct_limit));
        irq_free_desc(unsigned(virq));
        return 0;
    }
    if (irq_domain_associate(domain, unsigned(virq), unsigned(virq))) {
        irq_free_desc(unsigned(virq));
        return 0;
    }
    return unsigned(virq);
}

unsigned irq_create_mapping_affinity(irq_domain* domain, unsigned long hwirq, const void* affinity)
{
    if (!domain)
        domain = default_domain;
    if (!domain) {
        WARN(true, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
        return 0;
    }
    // Asking again for a mapped hardware number returns the same interrupt, so callers that share
    // a line end up on one descriptor.
    if (unsigned virq = irq_find_mapping(domain, hwirq))
        return virq;
    int virq = irq_domain_alloc_descs(hwirq);
    if (virq <= 0)
        return 0;
    if (irq_domain_associate(domain, unsigned(virq), hwirq)) {
        irq_free_desc(unsigned(virq));
        return 0;
    }
    return unsigned(virq);
}

int irq_create_strict_mappings(irq_domain* domain, unsigned irq_base, unsigned long hwirq_base, int count)
{
    if (count <= 0)
        return -EINVAL;
    // The range must be free at exactly irq_base: if one number in it is taken, the error is
    // returned before anything is associated.
    int ret = irq_alloc_descs(int(irq_base), irq_base, unsigned(count), 0);
    if (ret < 0)
        return ret;
    irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    return 0;
}

// Finds the interrupt of a hardware number, or 0. A null domain means the default one.
unsigned irq_find_mapping_slow(irq_domain* domain, unsigned long hwirq)
{
    if (!domain)
        domain = default_domain;
    if (!domain)
        return 0;
    // Direct mappings use the same number on both sides, so the descriptor can be tried at once.
    // Domain and hardware number are both compared, because that interrupt may belong to another
    // controller or another mapping.
    if (hwirq < domain->direct_limit) {
        irq_data* data = irq_get_irq_data(unsigned(hwirq));
        if (data && data->domain == domain && data->hwirq == hwirq)
            return unsigned(hwirq);
    }
    // Below linear_size the map's answer is final, and 0 there means not mapped; the tree holds
    // only the numbers above.
    if (hwirq < domain->linear_size)
        return domain->linear_map[hwirq];
    if (hwirq > MAX_TREE_HWIRQ)
        return 0;
    mutex_lock(&domain->revmap_tree_mutex);
    auto* data = static_cast<irq_data*>(radix_tree_lookup(&domain->revmap_tree, u32(hwirq)));
    mutex_unlock(&domain->revmap_tree_mutex);
    return data ? data->irq : 0;
}

// Undoes a mapping and gives its number back for reuse, so the caller must not use it afterwards.
// It may sleep, as it takes mutexes and waits for running handlers.
void irq_dispose_mapping(unsigned virq)
{
    irq_data* data = irq_get_irq_data(virq);
    if (!virq || !data)
        return;
    irq_domain* domain = data->domain;
    if (WARN_ON(!domain))
        return;
    // The domain must let go before the descriptor is freed: its unmap callback and the reverse
    // map still refer to this number.
    irq_domain_disassociate(domain, virq);
    irq_free_desc(virq);
}

irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned virq)
{
    irq_data* data = irq_get_irq_data(virq);
    // Returns null, not another controller's data, when the interrupt belongs to a different
    // domain.
    return data && data->domain == domain ? data : nullptr;
}

unsigned irq_create_fwspec_mapping(irq_spec* fwspec)
{
    irq_domain* domain;
    if (fwspec->fwnode) {
        // One node can carry several domains for different buses, so the wired one is preferred
        // and any other is the fallback.
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = default_domain;
    }
    if (!domain) {
        const char* name = "<no-node>";
        if (is_of_node(fwspec->fwnode))
            name = to_of_node(fwspec->fwnode)->full_name;
        pr_warn("irq: no irq domain found for %s !\n", name);
        return 0;
    }

    unsigned long hwirq;
    u32 type = IRQ_TYPE_NONE;
    if (domain->ops && domain->ops->xlate) {
        of_node* node = is_of_node(fwspec->fwnode) ? to_of_node(fwspec->fwnode) : nullptr;
        if (domain->ops->xlate(domain, node, fwspec->cells, fwspec->cell_count, &hwirq, &type))
            return 0;
    } else {
        // Without a translation the first cell is the hardware number itself, and the trigger type
        // stays unspecified.
        if (!fwspec->cell_count)
            return 0;
        hwirq = fwspec->cells[0];
    }
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
        type &= IRQ_TYPE_SENSE_MASK;

    // For an existing mapping the trigger types must agree. An unspecified request accepts
    // whatever is set, and a specified one fills in a type not set so far. If one device has asked
    // for a rising edge and another now asks for a low level, the second gets 0 and the first
    // keeps its setting.
    unsigned virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        irq_data* data = irq_get_irq_data(virq);
        if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(data))
            return virq;
        if (irqd_get_trigger_type(data) == IRQ_TYPE_NONE) {
            irqd_set_trigger_type(data, type);
            return virq;
        }
        pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, domain->name);
        return 0;
    }
    // The line is not mapped yet, so the translated type is recorded only once the new mapping
    // exists.
    virq = irq_create_mapping(domain, hwirq);
    if (!virq)
        return 0;
    irq_data* data = irq_get_irq_data(virq);
    if (!data) {
        irq_dispose_mapping(virq);
        return 0;
    }
    irqd_set_trigger_type(data, type);
    return virq;
}

unsigned irq_create_of_mapping(of_phandle_args* irq_data)
{
    // The count is checked before the copy because the specifier's cells are a fixed array; a
    // negative count would also turn into a huge unsigned one.
    if (!irq_data || irq_data->args_count < 0 || irq_data->args_count > IRQ_DOMAIN_IRQ_SPEC_PARAMS)
        return 0;
    irq_spec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(irq_data->np);
    fwspec.cell_count = u32(irq_data->args_count);
    for (int i = 0; i < irq_data->args_count; i++)
        fwspec.cells[i] = irq_data->args[i];
    return irq_create_fwspec_mapping(&fwspec);
}

// ---- standard translations ----

int irq_domain_xlate_onecell(irq_domain* d, of_node* ctrlr, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, u32* out_type)
{
    // The length is checked before the first cell is read, and on error the outputs are left
    // unwritten.
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

// For specifiers of number and trigger type. Bits outside the sense mask are dropped, so the
// warning about stray type bits in irq_create_fwspec_mapping is not raised.
int irq_domain_xlate_twocell(irq_domain* d, of_node* ctrlr, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, u32* out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

// Accepts both layouts: a lone cell gives the number with an unspecified type, and with two or
// more the second gives the type.
int irq_domain_xlate_onetwocell(irq_domain* d, of_node* ctrlr, const u32* intspec, unsigned intsize,
                                unsigned long* out_hwirq, u32* out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

// The two-cell translation for callers that hold a whole specifier instead of a bare cell array.
int irq_domain_translate_twocell(irq_domain* d, irq_spec* fwspec, unsigned long* out_hwirq, u32* out_type)
{
    if (WARN_ON(fwspec->cell_count < 2))
        return -EINVAL;
    *out_hwirq = fwspec->cells[0];
    *out_type = fwspec->cells[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

// ---- firmware identifiers ----

fwnode* __irq_domain_alloc_fwnode(unsigned type, int id, const char* name, phys_addr_t pa)
{
    auto* fwid = static_cast<irqchip_fwid*>(kzalloc(sizeof(irqchip_fwid), GFP_KERNEL));
    if (!fwid)
        return nullptr;
    char* n;
    // Whichever case runs, the name is a fresh allocation, so irq_domain_free_fwnode can free it
    // without knowing the type. Name "msi" with id 2 becomes msi-2.
    switch (type) {
    case IRQCHIP_FWNODE_NAMED:
        n = kasprintf(GFP_KERNEL, "%s", name);
        break;
    case IRQCHIP_FWNODE_NAMED_ID:
        n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
        break;
    default:
        // The %pa format takes a pointer to the address, since the width of phys_addr_t depends on
        // the configuration.
        n = kasprintf(GFP_KERNEL, "irqchip@%pa", &pa);
        break;
    }
    if (!n) {
        kfree(fwid);
        return nullptr;
    }
    fwid->type = type;
    fwid->name = n;
    fwid->pa = pa;
    fwid->fwnode.ops = &irqchip_fwnode_ops;
    // The caller gets the embedded handle, not the start of the allocation, and gives it back
    // through irq_domain_free_fwnode.
    return &fwid->fwnode;
}

void irq_domain_free_fwnode(fwnode* node)
{
    // Checked first, because stepping from the handle back to its container is valid only for
    // nodes of this kind; another node would yield a wrong pointer to free.
    if (WARN_ON(!is_fwnode_irqchip(node)))
        return;
    auto* fwid = container_of(node, &irqchip_fwid::fwnode);
    // A domain that borrowed this name has to be removed before this point.
    kfree(fwid->name);
    kfree(fwid);
}

}  // namespace varnu
