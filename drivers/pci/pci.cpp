// Making a PCI function usable for its driver: counted enables (the bridges above first),
// bus mastering, Memory-Write-and-Invalidate, INTx, the claims of its BAR regions and the
// mappings of its BARs, with the managed record of pcim_enable_device that undoes a driver's
// changes when it unbinds; and the small topology helpers the rest of the PCI code shares.
//
// `enable_count` changes only through atomic read-modify-write; INTx mask checks take
// pci_config_lock with interrupts off, so an interrupt handler may call them. Everything else
// runs in process context by the function's owner.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/irqflags.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace cfg = pcicfg;

namespace {

// A device with no bus counts as being on the root bus as well, so callers can test this before
// they follow dev->bus->parent or look for a bridge above.
bool on_root_bus(const pci_dev* dev) { return !dev->bus || !dev->bus->parent; }

u16 read_command(const pci_dev* dev)
{
    // Every change to the Command register in this file except the INTx mask checks starts from
    // this read, because the register holds unrelated enables that a blind write would wipe.
    u16 cmd = 0;
    (void)pci_read_config_word(dev, cfg::command, &cmd);
    return cmd;
}

// Sets or clears `bits` of the Command register, writing only when that changes it.
void update_command(const pci_dev* dev, u16 bits, bool set)
{
    u16 old = read_command(dev);
    u16 cmd = set ? u16(old | bits) : u16(old & ~bits);
    if (cmd != old)
        (void)pci_write_config_word(dev, cfg::command, cmd);
}

// Recurses to the top first and works on the way back down, so a bridge is touched only after
// those above it: accesses to a device below reach it through all of them.
void pci_enable_upstream_bridge(pci_dev* bridge)
{
    if (pci_dev* up = pci_upstream_bridge(bridge))
        pci_enable_upstream_bridge(up);
    // A bridge that is already enabled gets no further count, so its count does not follow the
    // number of devices below it. Only bus mastering may still be missing, for example after
    // pci_enable_device alone, and is added here.
    if (atomic_read(&bridge->enable_count) > 0) {
        if (!bridge->bus_master_on)
            pci_set_master(bridge);
        return;
    }
    // A child behind a bridge that failed may still work through firmware's settings.
    int err = pci_enable_device(bridge);
    if (err)
        dev_err(&bridge->dev, "Error enabling bridge (%d), continuing\n", err);
    // Done even when the enable failed. A bridge forwards DMA from the devices below it only while
    // its own bus mastering is on.
    pci_set_master(bridge);
}

void pci_disable_device_hw(pci_dev* dev)
{
    // Bus mastering goes off first, so the function can start no new DMA by the time the platform
    // hook runs.
    update_command(dev, cfg::cmd_master, false);
    pcibios_disable_device_hook(dev);
}

// Same type and both assigned: whether `outer` holds `inner` whole.
bool resource_holds(const resource* outer, const resource* inner)
{
    // The two flag words are ORed, so one unassigned side is enough to refuse: an unassigned range
    // has no real addresses to compare.
    if (resource_type(outer) != resource_type(inner) || ((outer->flags | inner->flags) & IORESOURCE_UNSET))
        return false;
    // Both ends are inclusive. An outer range 0x1000-0x1fff holds 0x1800-0x1fff, and equal ranges
    // hold each other.
    return outer->start <= inner->start && outer->end >= inner->end;
}

}  // namespace

// ---- enabling ----

int pci_enable_device_hw(pci_dev* dev, int bars)
{
    // The function must be in D0 before its decoding is switched on, as it does not answer memory
    // or I/O accesses in the lower power states.
    int err = pci_set_power_state(dev, PCI_D0);
    // -EIO: the function has no power management and is in D0 anyway.
    if (err < 0 && err != -EIO)
        return err;
    // Acts only under the two power-saving ASPM policies, which put off programming a link until a
    // function below it is enabled. The other policies were applied when the link record was made.
    if (pci_dev* bridge = pci_upstream_bridge(dev))
        pcie_aspm_powersave_config_link(bridge);
    err = pcibios_enable_device_resources(dev, bars);
    if (err < 0)
        return err;
    // Enable fixups run once the resources are on, so a fixup may reach the function's registers;
    // they are skipped when either earlier step failed.
    pci_fixup_device(PCI_FIXUP_ENABLE, dev);
    // A function already using MSI or MSI-X keeps its INTx setting. Clearing the disable bit here
    // would bring the pin interrupt back beside the messages.
    if (dev->msi_on || dev->msix_on)
        return 0;
    u8 pin = 0;
    (void)pci_read_config_byte(dev, cfg::interrupt_pin, &pin);
    // Pin 0 means that the function uses no INTx interrupt, so there is nothing to unmask.
    if (pin)
        update_command(dev, cfg::cmd_intx_disable, false);
    return 0;
}

int pci_enable_device_masked(pci_dev* dev, unsigned long flags)
{
    pci_refresh_power_state(dev, PCI_D0);
    // The count goes up before the work, so of several enables only the one that moves it from 0
    // to 1 touches the hardware. The others return 0 at once, which also means that the first
    // caller's `flags` decide which kinds of BAR are turned on.
    if (atomic_inc_return(&dev->enable_count) > 1)
        return 0;
    if (!on_root_bus(dev))
        if (pci_dev* bridge = pci_upstream_bridge(dev))
            pci_enable_upstream_bridge(bridge);
    int bars = 0;
    // Builds one bit per resource of the wanted kind. With IORESOURCE_MEM and memory in resources
    // 0 and 2 the mask is 0b101, and an I/O resource 1 stays out of it.
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    int err = pci_enable_device_hw(dev, bars);
    // Gives back the count taken above, so that a later attempt sees 0 again and retries the
    // hardware instead of returning early. Bridges enabled on the way stay enabled.
    if (err < 0)
        atomic_dec(&dev->enable_count);
    return err;
}

int pci_enable_device(pci_dev* dev) { return pci_enable_device_masked(dev, IORESOURCE_IO | IORESOURCE_MEM); }
int pci_enable_device_io(pci_dev* dev) { return pci_enable_device_masked(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev* dev) { return pci_enable_device_masked(dev, IORESOURCE_MEM); }

int pci_reenable_device(pci_dev* dev)
{
    // For a function whose registers were lost while it was enabled: the hardware steps run again
    // with every resource bit set, and the count stays as it is. A function that nobody enabled is
    // left alone.
    if (atomic_read(&dev->enable_count) > 0)
        return pci_enable_device_hw(dev, (1 << PCI_NUM_RESOURCES) - 1);
    return 0;
}

void pci_disable_device(pci_dev* dev)
{
    // pcim_enable_device took a single count for its record. Marking it returned here keeps
    // pcim_state_release from dropping the same count again at unbind.
    if (pcim_state* state = pcim_state_find(dev))
        state->enabled = false;
    if (atomic_read(&dev->enable_count) <= 0)
        WARN_ONCE_PRINTK("%s %s: disabling already-disabled device\n", dev_driver_string(&dev->dev), pci_name(dev));
    // Only the disable that brings the count to exactly 0 reaches the hardware; while other users
    // remain the function keeps working.
    if (atomic_dec_return(&dev->enable_count) != 0)
        return;
    pci_disable_device_hw(dev);
    // The Command bit was cleared without pci_bus_master_set, so the cached flag must follow by
    // hand. pci_enable_upstream_bridge trusts it to decide whether mastering has to be set again.
    dev->bus_master_on = false;
}

// ---- bus mastering, cache line and MWI ----

void pci_bus_master_set(pci_dev* dev, bool on)
{
    // Register and flag change together here; code that needs to know the state reads the flag
    // instead of the configuration space.
    update_command(dev, cfg::cmd_master, on);
    dev->bus_master_on = on;
}

void pci_set_master(pci_dev* dev)
{
    pci_bus_master_set(dev, true);
    pcibios_set_master_noop(dev);
}

void pci_clear_master(pci_dev* dev) { pci_bus_master_set(dev, false); }

int pci_set_cacheline_size(pci_dev* dev)
{
    // The system's line size in units of 4 bytes, as the register counts it: a 64-byte line is 16.
    // With 0 there is no size to program and the call fails.
    if (!pci_cls_units)
        return -EINVAL;
    // With a system value of 16, a register value of 32 is accepted as it stands, while 8 or 24 is
    // overwritten with 16.
    u8 cls = 0;
    (void)pci_read_config_byte(dev, cfg::cache_line_size, &cls);
    // A larger multiple of the system's line serves as well.
    if (cls >= pci_cls_units && cls % pci_cls_units == 0)
        return 0;
    (void)pci_write_config_byte(dev, cfg::cache_line_size, pci_cls_units);
    (void)pci_read_config_byte(dev, cfg::cache_line_size, &cls);
    // The register is read back because a function may not keep a size it does not support; only
    // the value read back shows whether the write took.
    if (cls == pci_cls_units)
        return 0;
    dev_info(&dev->dev, "cache line size of %d is not supported\n", pci_cls_units << 2);
    return -EINVAL;
}

int pci_set_mwi(pci_dev* dev)
{
    // The line size must be right before MWI goes on, since these writes cover whole cache lines.
    // If the size cannot be set, the Command register is not touched.
    int rc = pci_set_cacheline_size(dev);
    if (rc)
        return rc;
    update_command(dev, cfg::cmd_invalidate, true);
    return 0;
}

int pci_try_set_mwi(pci_dev* dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(pci_dev* dev) { update_command(dev, cfg::cmd_invalidate, false); }

// ---- INTx ----

void pci_intx(pci_dev* dev, bool enable)
{
    // The register bit disables INTx, hence the inversion: enable = true clears it.
    update_command(dev, cfg::cmd_intx_disable, !enable);
    pcim_state* state = pcim_state_find(dev);
    if (state && !state->restore_intx) {
        state->restore_intx = true;
        state->orig_intx = !enable;
    }
}

bool pci_intx_mask_if_pending(pci_dev* dev, bool mask)
{
    pci_bus* bus = dev->bus;
    // Command and Status in one read, so that the pending bit and the mask belong together.
    spin_lock_irqsave_guard g(&pci_config_lock);
    // Goes to the bus operations directly, since pci_config_lock is already held. Holding it from
    // the read to the write keeps another configuration access from changing Command in between.
    u32 cmd_status = 0;
    if (bus->ops->read(bus, dev->devfn, cfg::command, 4, &cmd_status) != PCI_STATUS_SUCCESS)
        return false;
    bool pending = (cmd_status >> 16) & cfg::status_interrupt;
    // Masking needs a pending interrupt and unmasking needs none. In a shared handler, false from
    // the masking call therefore means that this function did not raise the interrupt; false from
    // the unmasking call means that the line is still asserted and stays masked.
    if (pending != mask)
        return false;
    u16 old = u16(cmd_status);
    u16 cmd = mask ? u16(old | cfg::cmd_intx_disable) : u16(old & ~cfg::cmd_intx_disable);
    // The result is true even when the bit already had the wanted value and no write was needed.
    if (cmd != old)
        (void)bus->ops->write(bus, dev->devfn, cfg::command, 2, cmd);
    return true;
}

bool pci_check_and_mask_intx(pci_dev* dev) { return pci_intx_mask_if_pending(dev, true); }
bool pci_check_and_unmask_intx(pci_dev* dev) { return pci_intx_mask_if_pending(dev, false); }

// ---- BAR regions ----

int pci_request_bar_region(pci_dev* dev, int bar, const char* name, bool exclusive)
{
    resource_size_t len = pci_resource_len(dev, bar);
    // An absent BAR has length 0 and counts as success, so callers can ask for all BARs without
    // knowing which exist.
    if (!len)
        return 0;
    resource* parent = nullptr;
    int claim_flags = 0;
    unsigned long flags = pci_resource_flags(dev, bar);
    if (flags & IORESOURCE_IO) {
        parent = &ioport_resource;
    } else if (flags & IORESOURCE_MEM) {
        parent = &iomem_resource;
        // Exclusivity is passed on for memory BARs only; for an I/O BAR the request is silently an
        // ordinary one.
        if (exclusive)
            claim_flags = int(IORESOURCE_EXCLUSIVE);
    }
    if (parent && !__request_region(parent, pci_resource_start(dev, bar), len, name, claim_flags)) {
        dev_warn(&dev->dev, "BAR %d: can't reserve %pR\n", bar, &dev->resource[bar]);
        return -EBUSY;
    }
    // Recorded only after the claim succeeded. pcim_state_release later gives back exactly the
    // BARs whose bit is still set.
    if (pcim_state* state = pcim_state_find(dev))
        state->region_mask |= 1u << bar;
    return 0;
}

int pci_request_region(pci_dev* dev, int bar, const char* name) { return pci_request_bar_region(dev, bar, name, false); }

void pci_release_region(pci_dev* dev, int bar)
{
    resource_size_t len = pci_resource_len(dev, bar);
    if (!len)
        return;
    unsigned long flags = pci_resource_flags(dev, bar);
    if (flags & IORESOURCE_IO)
        release_region(pci_resource_start(dev, bar), len);
    else if (flags & IORESOURCE_MEM)
        release_mem_region(pci_resource_start(dev, bar), len);
    // Clearing the bit keeps the managed record from releasing the same range again at unbind,
    // when someone else may have claimed it.
    if (pcim_state* state = pcim_state_find(dev))
        state->region_mask &= ~(1u << bar);
}

namespace {

// All or nothing: a failure gives back, highest first, what was claimed below it.
int request_selected(pci_dev* dev, int bars, const char* name, bool exclusive)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(bars & (1 << i)))
            continue;
        if (pci_request_bar_region(dev, i, name, exclusive)) {
            // The loop index is reused to walk back down. With bars = 0b10101 and a failure at BAR
            // 4, BARs 2 and 0 are released, in that order; BARs 1 and 3 were never asked for and
            // are skipped.
            while (--i >= 0)
                if (bars & (1 << i))
                    pci_release_region(dev, i);
            return -EBUSY;
        }
    }
    return 0;
}

constexpr int all_bars = (1 << PCI_STD_NUM_BARS) - 1;

}  // namespace

int pci_request_selected_regions(pci_dev* dev, int bars, const char* name)
{
    return request_selected(dev, bars, name, false);
}

int pci_request_selected_regions_exclusive(pci_dev* dev, int bars, const char* name)
{
    return request_selected(dev, bars, name, true);
}

void pci_release_selected_regions(pci_dev* dev, int bars)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(dev, i);
}

int pci_request_regions(pci_dev* dev, const char* name) { return request_selected(dev, all_bars, name, false); }
int pci_request_regions_exclusive(pci_dev* dev, const char* name) { return request_selected(dev, all_bars, name, true); }
void pci_release_regions(pci_dev* dev) { pci_release_selected_regions(dev, all_bars); }

// ---- managed enabling ----

void pcim_state_release(device* gendev, void* res)
{
    pci_dev* dev = to_pci_dev(gendev);
    auto* state = static_cast<pcim_state*>(res);
    // Undoes the driver's changes roughly from the outside in: claims first, then MWI and INTx,
    // and the disable last. Each step depends on its own note in the record, so whatever the
    // driver already undid itself is not repeated.
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (state->region_mask & (1u << i))
            pci_release_region(dev, i);
    if (state->mwi)
        pci_clear_mwi(dev);
    if (state->restore_intx)
        pci_intx(dev, state->orig_intx);
    // Pinning affects only this step: a pinned function stays enabled after unbind, but its
    // regions, MWI and INTx are still handled above.
    if (state->enabled && !state->pinned)
        pci_disable_device(dev);
}

pcim_state* pcim_state_find(pci_dev* dev)
{
    // `managed` is set by the first successful pcim_enable_device, so functions with unmanaged
    // drivers skip the search and the callers get nullptr.
    if (!dev->managed)
        return nullptr;
    irq_save_guard irq;
    return static_cast<pcim_state*>(devres_find(&dev->dev, pcim_state_release, nullptr, nullptr));
}

int pcim_enable_device(pci_dev* dev)
{
    // Searches directly and not through pcim_state_find, because `managed` is still false before
    // the first success. A record left by a failed earlier attempt is thus found and used again.
    auto* state = static_cast<pcim_state*>(devres_find(&dev->dev, pcim_state_release, nullptr, nullptr));
    if (!state) {
        auto* fresh = static_cast<pcim_state*>(devres_alloc(pcim_state_release, sizeof(pcim_state), GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        state = static_cast<pcim_state*>(devres_get(&dev->dev, fresh, nullptr, nullptr));
    }
    // A repeated call takes no second count, which matches the single disable in
    // pcim_state_release.
    if (state->enabled)
        return 0;
    int rc = pci_enable_device(dev);
    if (!rc) {
        dev->managed = true;
        state->enabled = true;
    }
    return rc;
}

void pcim_pin_device(pci_dev* dev)
{
    pcim_state* state = pcim_state_find(dev);
    // Pinning is meant to follow a successful pcim_enable_device. An earlier call warns, and
    // without a record it has no effect.
    WARN_ON(!state || !state->enabled);
    if (state)
        state->pinned = true;
}

int pcim_set_mwi(pci_dev* dev)
{
    pcim_state* state = pcim_state_find(dev);
    if (!state)
        return -ENOMEM;
    // Noted before the attempt, so that unbinding clears the MWI bit whether or not the attempt
    // succeeds; clearing a bit that is already clear writes nothing.
    state->mwi = true;
    return pci_set_mwi(dev);
}

// ---- mappings ----

void __iomem* pci_ioremap_bar(pci_dev* dev, int bar)
{
    // The index is checked before it is used on the resource array; a bad one warns and gives
    // nullptr.
    if (WARN_ON(bar < 0 || bar >= PCI_NUM_RESOURCES))
        return nullptr;
    resource* res = &dev->resource[bar];
    // An I/O BAR cannot be mapped as memory, and an unassigned one holds no usable address.
    if (!(res->flags & IORESOURCE_MEM) || (res->flags & IORESOURCE_UNSET)) {
        dev_warn(&dev->dev, "can't ioremap BAR %d: %pR\n", bar, res);
        return nullptr;
    }
    return ioremap(res->start, resource_size(res));
}

void __iomem* pci_ioremap_wc_bar(pci_dev* dev, int bar)
{
    if (WARN_ON(bar < 0 || bar >= PCI_NUM_RESOURCES))
        return nullptr;
    resource* res = &dev->resource[bar];
    if (WARN_ON(!(res->flags & IORESOURCE_MEM)))
        return nullptr;
    return ioremap_wc(res->start, resource_size(res));
}

namespace {

void cfgspace_mapping_release(device*, void* res) { iounmap(*static_cast<void __iomem**>(res)); }

void iospace_mapping_release(device*, void* res) { pci_unmap_iospace(*static_cast<resource**>(res)); }

}  // namespace

void __iomem* devm_pci_remap_cfgspace(device* owner, resource_size_t offset, resource_size_t size)
{
    // The slot is allocated before the mapping is made. Once ioremap has succeeded nothing else
    // can fail, so no mapping can be left without its release entry.
    auto* slot = static_cast<void __iomem**>(devres_alloc(cfgspace_mapping_release, sizeof(void*), GFP_KERNEL));
    if (!slot)
        return nullptr;
    void __iomem* addr = ioremap(offset, size);
    if (!addr) {
        devres_free(slot);
        return nullptr;
    }
    *slot = addr;
    // From here on the owner's release unmaps the address through cfgspace_mapping_release, and
    // the caller must not unmap it separately.
    devres_add(owner, slot);
    return addr;
}

void __iomem* devm_pci_remap_cfg_resource(device* owner, resource* res)
{
    // Errors come back as ERR_PTR values here, while devm_pci_remap_cfgspace returns nullptr.
    // Callers of this one must test with IS_ERR and not for null.
    BUG_ON(!owner);
    if (!res || resource_type(res) != IORESOURCE_MEM) {
        dev_err(owner, "invalid resource\n");
        return ERR_PTR<void>(-EINVAL);
    }
    resource_size_t size = resource_size(res);
    const char* name = res->name ? res->name : dev_name(owner);
    // The range is claimed before it is mapped, so a range already in use is refused with -EBUSY
    // before any mapping exists.
    if (!__devm_request_region(owner, &iomem_resource, res->start, size, name)) {
        dev_err(owner, "can't request region for resource %pR\n", res);
        return ERR_PTR<void>(-EBUSY);
    }
    void __iomem* addr = devm_pci_remap_cfgspace(owner, res->start, size);
    if (!addr) {
        dev_err(owner, "ioremap failed for resource %pR\n", res);
        // The claim is managed too, but would otherwise last until the owner is released. Giving
        // it back now lets another attempt claim the range.
        __devm_release_region(owner, &iomem_resource, res->start, size);
        return ERR_PTR<void>(-ENOMEM);
    }
    return addr;
}

int pci_remap_iospace(const resource* res, phys_addr_t phys_addr)
{
    WARN_ONCE_PRINTK("This architecture does not support memory mapped I/O\n");
    return -ENODEV;
}

int devm_pci_remap_iospace(device* owner, const resource* res, phys_addr_t phys_addr)
{
    auto* slot = static_cast<const resource**>(devres_alloc(iospace_mapping_release, sizeof(resource*), GFP_KERNEL));
    if (!slot)
        return -ENOMEM;
    int err = pci_remap_iospace(res, phys_addr);
    // The slot was never added to the owner, so it is freed here and iospace_mapping_release
    // cannot run on a pointer that was not filled in.
    if (err) {
        devres_free(slot);
        return err;
    }
    *slot = res;
    devres_add(owner, slot);
    return 0;
}

void pci_unmap_iospace(resource* res) {}

int pci_io_range_register_stub(fwnode* node, u64 addr, u64 size) { return 0; }

// ---- topology helpers ----

int pci_select_bars(pci_dev* dev, unsigned long flags)
{
    // The mask fits pci_request_selected_regions, which looks only at the standard BARs and
    // ignores the higher bits that this loop may also set.
    int bars = 0;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    return bars;
}

resource* pci_find_resource(pci_dev* dev, resource* res)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        resource* r = &dev->resource[i];
        // A BAR that starts at 0 is passed over as not assigned.
        if (r->start && resource_holds(r, res))
            return r;
    }
    return nullptr;
}

resource* pci_find_parent_resource(const pci_dev* dev, resource* res)
{
    const pci_bus* bus = dev->bus;
    // A prefetchable window holding a non-prefetchable BAR means the assignment went wrong.
    auto pick = [res](resource* window) { return (window->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH) ? nullptr : window; };
    // The first window that holds the range decides. If `pick` refuses it, the result is nullptr
    // and neither the later windows nor the extra list are tried.
    for (resource* window : bus->resource)
        if (window && resource_holds(window, res))
            return pick(window);
    for (const pci_bus_resource* extra : list_entries(&bus->resources, &pci_bus_resource::list))
        if (extra->res && resource_holds(extra->res, res))
            return pick(extra->res);
    return nullptr;
}

pci_dev* pci_find_pcie_root_port(pci_dev* dev)
{
    pci_dev* highest = dev;
    // Climbs only while the bridges are PCI Express. A root port passed in is returned itself; a
    // path that ends at anything other than a root port gives nullptr.
    for (pci_dev* bridge = pci_upstream_bridge(highest); bridge && pci_is_pcie(bridge); bridge = pci_upstream_bridge(bridge))
        highest = bridge;
    if (pci_is_pcie(highest) && pci_pcie_type(highest) == cfg::exp_type_root_port)
        return highest;
    return nullptr;
}

unsigned char pci_bus_max_busnr(pci_bus* bus)
{
    // Starts from the bus's own end and takes in every bus below, so the result is still right
    // when a child's number lies above its parent's recorded end.
    unsigned char max = static_cast<unsigned char>(bus->busn_res.end);
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node)) {
        unsigned char n = pci_bus_max_busnr(child);
        if (n > max)
            max = n;
    }
    return max;
}

int pci_bus_tree_depth(const pci_bus* bus)
{
    int depth = 0;
    for (const pci_bus* child : list_entries(&bus->children, &pci_bus::node)) {
        // A bus without children has depth 0, and each level below adds 1: a bus with one child
        // that has a child of its own gives 2.
        int d = 1 + pci_bus_tree_depth(child);
        if (d > depth)
            depth = d;
    }
    return depth;
}

u8 pci_swizzle_pin(const pci_dev* dev, u8 pin)
{
    // Behind an ARI bridge every function sits in device 0.
    const pci_dev* bridge = pci_upstream_bridge(dev);
    int slot = (bridge && bridge->ari_enabled) ? 0 : int(PCI_SLOT(dev->devfn));
    // Pins run from 1 (INTA) to 4 (INTD), so the sum is formed from 0 and shifted back. Pin 1 in
    // slot 5 gives (0 + 5) % 4 + 1 = 2.
    return u8(((pin - 1 + slot) % 4) + 1);
}

u8 pci_common_swizzle(pci_dev* dev, u8* pin)
{
    u8 p = *pin;
    // Each bridge crossed turns the pin once more. Pin 1 in slot 5 becomes 2 at the bridge; if
    // that bridge sits in slot 3 on the root bus, it becomes (1 + 3) % 4 + 1 = 1. The caller gets
    // pin 1 and slot 3, which together select the interrupt line.
    while (!on_root_bus(dev) && dev->bus->leading_bridge) {
        p = pci_swizzle_pin(dev, p);
        dev = dev->bus->leading_bridge;
    }
    *pin = p;
    return u8(PCI_SLOT(dev->devfn));
}

bool pci_device_is_present(pci_dev* dev)
{
    // A channel that has failed for good is reported absent without a configuration access.
    if (dev->channel_state == PCI_CHANNEL_PERM_FAILURE)
        return false;
    u32 id;
    return pci_bus_read_dev_vendor_id(dev->bus, int(dev->devfn), &id, 0);
}

void pci_ignore_hotplug(pci_dev* dev)
{
    dev->hotplug_ignored = true;
    if (pci_dev* bridge = pci_upstream_bridge(dev))
        bridge->hotplug_ignored = true;
}

int pci_vga_decode_set(pci_dev* dev, bool decode, unsigned int command_bits, u32 flags)
{
    WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~u32(cfg::cmd_io | cfg::cmd_memory)));
    // The platform hook comes first and can refuse: on an error from it no register has been
    // changed yet.
    if (pci_vga_state_hook_fn) {
        int rc = pci_vga_state_hook_fn(dev, decode, command_bits, flags);
        if (rc)
            return rc;
    }
    if (flags & PCI_VGA_STATE_CHANGE_DECODES)
        update_command(dev, u16(command_bits), decode);
    if (flags & PCI_VGA_STATE_CHANGE_BRIDGE) {
        // VGA accesses reach the function only if every bridge up to the root forwards them, so
        // the whole path is changed. With decode = false forwarding also ends for anything else
        // below those bridges.
        for (pci_bus* bus = dev->bus; bus; bus = bus->parent) {
            pci_dev* bridge = bus->leading_bridge;
            // The root bus has no bridge of its own; `continue` still steps to the parent, which
            // ends the loop there.
            if (!bridge)
                continue;
            u16 ctl = 0;
            (void)pci_read_config_word(bridge, cfg::bridge_control, &ctl);
            ctl = decode ? u16(ctl | cfg::bridge_ctl_vga) : u16(ctl & ~cfg::bridge_ctl_vga);
            (void)pci_write_config_word(bridge, cfg::bridge_control, ctl);
        }
    }
    return 0;
}

int pci_set_pcie_reset_state(pci_dev* dev, int state) { return -EINVAL; }

}  // namespace varnu
