// A function's saved configuration and its resets.
//
// The saved copy is the type-0/1 header (`saved_config`) plus the capability registers a
// reset or D3cold loses: PCI Express, PCI-X, LTR and the Virtual Channel state (vc.cpp).
// Their buffers are allocated once at device set-up, because a save runs on paths (suspend,
// reset) where allocating is not welcome; a missing buffer therefore means set-up ran out of
// memory, and the save fails instead of silently dropping registers.
//
// Resets try the methods in a fixed order, each answering -ENOTTY when it does not apply.
// Lock order for bus and slot resets: per function, its user configuration block, then its
// device lock; functions in bus list order, each before the bus behind it. Those resets only
// try-lock, so a thread holding a child's device lock cannot deadlock against them.
#include <asm/delay.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ktl/bit.h>
#include <varnu/module.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu {

namespace cfg = pcicfg;

// The block pci_store_saved_state hands out; the records follow the header copy.
struct pci_state_snapshot {
    u32 config[16];
    u8 records[];
};

namespace {

// Header of one record inside a snapshot.
struct snapshot_cap {
    u16 cap_id;
    u8 is_extended;
    u8 reserved;
    u32 size;
};
static_assert(sizeof(snapshot_cap) == 8);
// A record's header is the same 8 bytes, so that the block is the records' copies.
static_assert(__builtin_offsetof(pci_saved_cap_record, data) - __builtin_offsetof(pci_saved_cap_record, cap_id) ==
              sizeof(snapshot_cap));

// The PCI Express registers saved, in the order they are written back.
constexpr int pcie_saved_regs[] = {
    cfg::exp_devctl, cfg::exp_lnkctl, cfg::exp_sltctl, cfg::exp_rtctl,
    cfg::exp_devctl2, cfg::exp_lnkctl2, cfg::exp_sltctl2,
};
constexpr unsigned int pcie_save_size = sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]) * 2;

pci_saved_cap_record* saved_cap_find(pci_dev* dev, u16 cap, bool extended)
{
    for (pci_saved_cap_record* rec : list_entries(&dev->saved_caps, &pci_saved_cap_record::link))
        if (rec->cap_id == cap && rec->is_extended == u8(extended))
            return rec;
    return nullptr;
}

u16* cap_words(pci_saved_cap_record* rec) { return reinterpret_cast<u16*>(rec->data); }

int save_pcie_state(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return 0;
    pci_saved_cap_record* rec = pci_saved_cap_find(dev, cfg::cap_id_exp);
    if (!rec) {
        dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
        return -ENOMEM;
    }
    u16* words = cap_words(rec);
    for (int reg : pcie_saved_regs)
        pcie_capability_read_word(dev, reg, words++);
    return 0;
}

void restore_pcie_state(pci_dev* dev)
{
    pci_saved_cap_record* rec = pci_saved_cap_find(dev, cfg::cap_id_exp);
    if (!rec)
        return;
    // The accessor skips registers the port type does not have.
    const u16* words = cap_words(rec);
    for (int reg : pcie_saved_regs)
        pcie_capability_write_word(dev, reg, *words++);
}

int save_pcix_state(pci_dev* dev)
{
    u8 pos = pci_find_capability(dev, cfg::cap_id_pcix);
    if (!pos)
        return 0;
    pci_saved_cap_record* rec = pci_saved_cap_find(dev, cfg::cap_id_pcix);
    if (!rec) {
        dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
        return -ENOMEM;
    }
    pci_read_config_word(dev, pos + cfg::pcix_command, cap_words(rec));
    return 0;
}

void restore_pcix_state(pci_dev* dev)
{
    pci_saved_cap_record* rec = pci_saved_cap_find(dev, cfg::cap_id_pcix);
    u8 pos = pci_find_capability(dev, cfg::cap_id_pcix);
    if (!rec || !pos)
        return;
    pci_write_config_word(dev, pos + cfg::pcix_command, cap_words(rec)[0]);
}

void save_ltr_state(pci_dev* dev)
{
    if (!pci_is_pcie(dev) || dev->config_size <= 256)
        return;
    u16 ltr = pci_find_ext_capability(dev, cfg::ext_cap_id_ltr);
    if (!ltr)
        return;
    pci_saved_cap_record* rec = pci_saved_ext_cap_find(dev, cfg::ext_cap_id_ltr);
    if (!rec) {
        dev_err(&dev->dev, "no suspend buffer for LTR; ASPM issues possible after resume\n");
        return;
    }
    u16* words = cap_words(rec);
    pci_read_config_word(dev, ltr + cfg::ltr_max_snoop_lat, &words[0]);
    pci_read_config_word(dev, ltr + cfg::ltr_max_nosnoop_lat, &words[1]);
}

// The latencies go back before the PCI Express state re-enables LTR: a device must not send
// LTR messages with stale values.
void restore_ltr_state(pci_dev* dev)
{
    pci_saved_cap_record* rec = pci_saved_ext_cap_find(dev, cfg::ext_cap_id_ltr);
    u16 ltr = pci_find_ext_capability(dev, cfg::ext_cap_id_ltr);
    if (!rec || !ltr)
        return;
    const u16* words = cap_words(rec);
    pci_write_config_word(dev, ltr + cfg::ltr_max_snoop_lat, words[0]);
    pci_write_config_word(dev, ltr + cfg::ltr_max_nosnoop_lat, words[1]);
}

// The sizes of resizable BARs are not in the header copy: they come back from the sizes the
// resources were given.
void restore_rebar_state(pci_dev* dev)
{
    u16 pos = pci_find_ext_capability(dev, cfg::ext_cap_id_rebar);
    if (!pos)
        return;
    u32 ctrl;
    pci_read_config_dword(dev, pos + cfg::rebar_ctrl, &ctrl);
    unsigned int entries = (ctrl & cfg::rebar_ctrl_nbar_mask) >> 5;
    for (unsigned int i = 0; i < entries; i++, pos += 8) {
        pci_read_config_dword(dev, pos + cfg::rebar_ctrl, &ctrl);
        unsigned int bar = ctrl & cfg::rebar_ctrl_bar_idx;
        resource_size_t len = resource_size(&dev->resource[bar]);
        // A BAR that was never sized has no size code to restore (sizes start at 1 MB).
        if (len < (1u << 20) || !ktl::has_single_bit(len))
            continue;
        int size = ktl::countr_zero(len) - 20;
        ctrl &= ~cfg::rebar_ctrl_bar_size;
        ctrl |= u32(size) << 8;
        pci_write_config_dword(dev, pos + cfg::rebar_ctrl, ctrl);
    }
}

void restore_config_range(pci_dev* dev, int first, int last, int retries, bool force)
{
    for (int index = last; index >= first; index--)
        pci_restore_config_dword_retry(dev, index * 4, dev->saved_config[index], retries, force);
}

// Highest dwords first, so that the Command register (dword 1) is written only after the
// BARs: decoding must not start at stale addresses. A bridge's bus numbers and windows are
// written even when they read back unchanged, so that the bridge latches them again.
void restore_config_space(pci_dev* dev)
{
    switch (dev->header_type) {
    case cfg::header_type_normal:
        restore_config_range(dev, 10, 15, 0, false);
        restore_config_range(dev, 4, 9, 10, false);
        restore_config_range(dev, 0, 3, 0, false);
        break;
    case cfg::header_type_bridge:
        restore_config_range(dev, 12, 15, 0, false);
        restore_config_range(dev, 9, 11, 0, true);
        restore_config_range(dev, 0, 8, 0, false);
        break;
    default:
        restore_config_range(dev, 0, 15, 0, false);
        break;
    }
}

unsigned int d3_settle_ms(const pci_dev* dev)
{
    return dev->d3hot_delay_ms > pci_min_d3_delay ? dev->d3hot_delay_ms : pci_min_d3_delay;
}

bool has_slot_mate(const pci_dev* dev)
{
    for (const pci_dev* other : list_entries(&dev->bus->devices, &pci_dev::bus_link))
        if (other != dev && other->slot == dev->slot)
            return true;
    return false;
}

bool has_bus_mate(const pci_dev* dev)
{
    for (const pci_dev* other : list_entries(&dev->bus->devices, &pci_dev::bus_link))
        if (other != dev)
            return true;
    return false;
}

// ---- the locks of bus and slot resets ----

void dev_lock(pci_dev* dev)
{
    pci_cfg_access_lock(dev);
    device_lock(&dev->dev);
}

void dev_unlock(pci_dev* dev)
{
    device_unlock(&dev->dev);
    pci_cfg_access_unlock(dev);
}

bool dev_trylock(pci_dev* dev)
{
    if (!pci_cfg_access_trylock(dev))
        return false;
    if (!device_trylock(&dev->dev)) {
        pci_cfg_access_unlock(dev);
        return false;
    }
    return true;
}

// Which functions of a bus a reset covers: all of them, or those of one slot.
bool in_scope(const pci_dev* dev, const pci_slot* slot) { return !slot || dev->slot == slot; }

void bus_unlock_upto(pci_bus* bus, const pci_slot* slot, const pci_dev* stop);

void tree_lock(pci_bus* bus, const pci_slot* slot)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (!in_scope(dev, slot))
            continue;
        dev_lock(dev);
        if (dev->subordinate)
            tree_lock(dev->subordinate, nullptr);
    }
}

// Unlocks the functions before `stop` (all of them for null), the bus behind each first.
void bus_unlock_upto(pci_bus* bus, const pci_slot* slot, const pci_dev* stop)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (dev == stop)
            return;
        if (!in_scope(dev, slot))
            continue;
        if (dev->subordinate)
            bus_unlock_upto(dev->subordinate, nullptr, nullptr);
        dev_unlock(dev);
    }
}

void tree_unlock(pci_bus* bus, const pci_slot* slot) { bus_unlock_upto(bus, slot, nullptr); }

// All or nothing: on a busy lock, everything taken so far is released again.
bool tree_trylock(pci_bus* bus, const pci_slot* slot)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (!in_scope(dev, slot))
            continue;
        if (!dev_trylock(dev)) {
            bus_unlock_upto(bus, slot, dev);
            return false;
        }
        if (dev->subordinate && !tree_trylock(dev->subordinate, nullptr)) {
            dev_unlock(dev);
            bus_unlock_upto(bus, slot, dev);
            return false;
        }
    }
    return true;
}

void tree_prepare(pci_bus* bus, const pci_slot* slot)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (!in_scope(dev, slot))
            continue;
        pci_reset_prepare_dev(dev);
        if (dev->subordinate)
            tree_prepare(dev->subordinate, nullptr);
    }
}

void tree_finish(pci_bus* bus, const pci_slot* slot)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (!in_scope(dev, slot))
            continue;
        pci_reset_finish_dev(dev);
        if (dev->subordinate)
            tree_finish(dev->subordinate, nullptr);
    }
}

// The bound driver's hooks around a reset: it quiesces before and re-initialises after.
void reset_notify(pci_dev* dev, bool prepare)
{
    const pci_error_hooks* hooks = dev->driver ? dev->driver->error_hooks : nullptr;
    if (!hooks)
        return;
    if (prepare && hooks->reset_prepare)
        hooks->reset_prepare(dev);
    else if (!prepare && hooks->reset_done)
        hooks->reset_done(dev);
}

bool slot_reset_allowed(pci_slot* slot)
{
    pci_dev* bridge = slot->bus->leading_bridge;
    if (bridge && (bridge->quirk_flags & PCI_QUIRK_NO_BUS_RESET))
        return false;
    for (pci_dev* dev : list_entries(&slot->bus->devices, &pci_dev::bus_link)) {
        if (dev->slot != slot)
            continue;
        if (dev->quirk_flags & PCI_QUIRK_NO_BUS_RESET)
            return false;
        if (dev->subordinate && !pci_bus_reset_allowed(dev->subordinate))
            return false;
    }
    return true;
}

}  // namespace

// ---- saving and restoring ----

int pci_save_state(pci_dev* dev)
{
    for (int i = 0; i < 16; i++)
        pci_read_config_dword(dev, i * 4, &dev->saved_config[i]);
    dev->config_saved = true;
    if (int rc = save_pcie_state(dev))
        return rc;
    if (int rc = save_pcix_state(dev))
        return rc;
    save_ltr_state(dev);
    return pci_save_vc_state(dev);
}

void pci_restore_state(pci_dev* dev)
{
    if (!dev->config_saved)
        return;
    restore_ltr_state(dev);
    restore_pcie_state(dev);
    pci_vc_restore_state(dev);
    restore_rebar_state(dev);
    pci_aer_clear_status_regs(dev);
    restore_config_space(dev);
    restore_pcix_state(dev);
    pci_acs_setup(dev);
    dev->config_saved = false;
}

void pci_restore_config_dword_retry(pci_dev* dev, int offset, u32 val, int retries, bool force)
{
    u32 now;
    pci_read_config_dword(dev, offset, &now);
    if (!force && now == val)
        return;
    for (;;) {
        pci_write_config_dword(dev, offset, val);
        if (retries-- <= 0)
            return;
        pci_read_config_dword(dev, offset, &now);
        if (now == val)
            return;
        mdelay(1);
    }
}

// ---- capability buffers ----

int pci_cap_save_buffer_add(pci_dev* dev, u16 cap, bool extended, unsigned int size)
{
    int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
    if (!pos)
        return 0;
    auto* rec = static_cast<pci_saved_cap_record*>(kzalloc(sizeof(pci_saved_cap_record) + size, GFP_KERNEL));
    if (!rec)
        return -ENOMEM;
    rec->cap_id = cap;
    rec->is_extended = extended;
    rec->size = size;
    list_push_front(&rec->link, &dev->saved_caps);
    return 0;
}

void pci_cap_save_buffers_alloc(pci_dev* dev)
{
    if (pci_cap_save_buffer_add(dev, cfg::cap_id_exp, false, pcie_save_size))
        dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
    if (pci_cap_save_buffer_add(dev, cfg::cap_id_pcix, false, sizeof(u16)))
        dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
    if (pci_cap_save_buffer_add(dev, cfg::ext_cap_id_ltr, true, 2 * sizeof(u16)))
        dev_err(&dev->dev, "unable to allocate suspend buffer for LTR\n");
    pci_vc_save_buffers_alloc(dev);
}

void pci_cap_save_buffers_free(pci_dev* dev)
{
    for (pci_saved_cap_record* rec : list_entries_safe(&dev->saved_caps, &pci_saved_cap_record::link)) {
        list_unlink(&rec->link);
        kfree(rec);
    }
}

pci_saved_cap_record* pci_saved_cap_find(pci_dev* dev, u16 cap) { return saved_cap_find(dev, cap, false); }

pci_saved_cap_record* pci_saved_ext_cap_find(pci_dev* dev, u16 cap) { return saved_cap_find(dev, cap, true); }

// ---- snapshots ----

pci_state_snapshot* pci_store_saved_state(pci_dev* dev)
{
    if (!dev->config_saved)
        return nullptr;
    size_t size = sizeof(pci_state_snapshot) + sizeof(snapshot_cap);
    for (pci_saved_cap_record* rec : list_entries(&dev->saved_caps, &pci_saved_cap_record::link))
        size += sizeof(snapshot_cap) + rec->size;
    auto* state = static_cast<pci_state_snapshot*>(kzalloc(size, GFP_KERNEL));
    if (!state)
        return nullptr;
    memcpy(state->config, dev->saved_config, sizeof(state->config));
    u8* p = state->records;
    for (pci_saved_cap_record* rec : list_entries(&dev->saved_caps, &pci_saved_cap_record::link)) {
        snapshot_cap hdr = {rec->cap_id, rec->is_extended, 0, rec->size};
        memcpy(p, &hdr, sizeof(hdr));
        memcpy(p + sizeof(hdr), rec->data, rec->size);
        p += sizeof(hdr) + rec->size;
    }
    // The zeroed tail is the terminating record.
    return state;
}

int pci_load_saved_state(pci_dev* dev, pci_state_snapshot* state)
{
    dev->config_saved = false;
    if (!state)
        return 0;
    memcpy(dev->saved_config, state->config, sizeof(state->config));
    const u8* p = state->records;
    for (;;) {
        snapshot_cap hdr;
        memcpy(&hdr, p, sizeof(hdr));
        if (!hdr.size)
            break;
        pci_saved_cap_record* rec = saved_cap_find(dev, hdr.cap_id, hdr.is_extended != 0);
        if (!rec || rec->size != hdr.size)
            return -EINVAL;
        memcpy(rec->data, p + sizeof(hdr), hdr.size);
        p += sizeof(hdr) + hdr.size;
    }
    dev->config_saved = true;
    return 0;
}

int pci_load_and_free_saved_state(pci_dev* dev, pci_state_snapshot** state)
{
    int rc = pci_load_saved_state(dev, *state);
    kfree(*state);
    *state = nullptr;
    return rc;
}

// ---- waits ----

int pci_dev_wait_ready(pci_dev* dev, const char* reason)
{
    unsigned int delay = 1;
    unsigned int waited = 0;
    u32 id;
    pci_read_config_dword(dev, cfg::command, &id);
    while (id == ~0u) {
        if (delay > 32768) {
            dev_warn(&dev->dev, "not ready %dms after %s; giving up\n", int(waited), reason);
            return -ENOTTY;
        }
        if (delay >= 1024)
            dev_info(&dev->dev, "not ready %dms after %s; waiting\n", int(waited), reason);
        msleep(delay);
        waited += delay;
        delay *= 2;
        pci_read_config_dword(dev, cfg::command, &id);
    }
    if (waited >= 1023)
        dev_info(&dev->dev, "ready %dms after %s\n", int(waited), reason);
    return 0;
}

bool pci_wait_pending_clear(pci_dev* dev, int pos, u16 mask)
{
    for (int i = 0; i < 4; i++) {
        if (i)
            msleep(100u << (i - 1));
        u16 status;
        pci_read_config_word(dev, pos, &status);
        if (!(status & mask))
            return true;
    }
    return false;
}

bool pci_wait_for_pending_transaction(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return true;
    return pci_wait_pending_clear(dev, dev->pcie_cap_pos + cfg::exp_devsta, cfg::exp_devsta_trpnd);
}

// ---- reset methods ----

bool pcie_has_flr(pci_dev* dev)
{
    if (dev->quirk_flags & PCI_QUIRK_NO_FLR)
        return false;
    u32 cap;
    pcie_capability_read_dword(dev, cfg::exp_devcap, &cap);
    return cap & cfg::exp_devcap_flr;
}

int pcie_flr(pci_dev* dev)
{
    if (!pci_wait_for_pending_transaction(dev))
        dev_err(&dev->dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
    pcie_capability_set_word(dev, cfg::exp_devctl, cfg::exp_devctl_bcr_flr);
    if (dev->immediate_ready)
        return 0;
    // A function may not answer at all for 100 ms after an FLR; reading it earlier could
    // even be taken as a malformed request by some.
    msleep(100);
    return pci_dev_wait_ready(dev, "FLR");
}

int pci_af_function_reset(pci_dev* dev, bool probe)
{
    u8 pos = pci_find_capability(dev, cfg::cap_id_af);
    if (!pos || (dev->quirk_flags & PCI_QUIRK_NO_FLR))
        return -ENOTTY;
    u8 cap;
    pci_read_config_byte(dev, pos + cfg::af_cap, &cap);
    if (!(cap & cfg::af_cap_tp) || !(cap & cfg::af_cap_flr))
        return -ENOTTY;
    if (probe)
        return 0;
    if (!pci_wait_pending_clear(dev, pos + cfg::af_ctrl, cfg::af_status_tp_word))
        dev_err(&dev->dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
    pci_write_config_byte(dev, pos + cfg::af_ctrl, cfg::af_ctrl_flr);
    if (dev->immediate_ready)
        return 0;
    msleep(100);
    return pci_dev_wait_ready(dev, "AF_FLR");
}

int pci_pm_d3_reset(pci_dev* dev, bool probe)
{
    if (!dev->pm_cap_pos || (dev->quirk_flags & PCI_QUIRK_NO_PM_RESET))
        return -ENOTTY;
    u16 csr;
    pci_read_config_word(dev, dev->pm_cap_pos + cfg::pm_ctrl, &csr);
    // A function that keeps its state across D3hot is not reset by the round trip.
    if (csr & cfg::pm_ctrl_no_soft_reset)
        return -ENOTTY;
    if (probe)
        return 0;
    if (dev->power_state != PCI_D0)
        return -EINVAL;
    unsigned int settle = d3_settle_ms(dev);
    csr = u16((csr & ~cfg::pm_ctrl_state_mask) | PCI_D3hot);
    pci_write_config_word(dev, dev->pm_cap_pos + cfg::pm_ctrl, csr);
    if (settle)
        msleep(settle);
    csr = u16((csr & ~cfg::pm_ctrl_state_mask) | PCI_D0);
    pci_write_config_word(dev, dev->pm_cap_pos + cfg::pm_ctrl, csr);
    if (settle)
        msleep(settle);
    return pci_dev_wait_ready(dev, "PM D3->D0");
}

int pci_hotplug_slot_reset(pci_slot* slot, bool probe)
{
    hotplug_slot* hp = slot->hotplug;
    if (!hp || !try_module_get(hp->owner))
        return -ENOTTY;
    int rc = -ENOTTY;
    if (hp->ops && hp->ops->reset_slot)
        rc = hp->ops->reset_slot(hp, probe);
    module_put(hp->owner);
    return rc;
}

int pci_slot_function_reset(pci_dev* dev, bool probe)
{
    if (dev->subordinate || !dev->slot || (dev->quirk_flags & PCI_QUIRK_NO_BUS_RESET))
        return -ENOTTY;
    // The slot reset hits every function in the slot, not only this one.
    if (has_slot_mate(dev))
        return -ENOTTY;
    return pci_hotplug_slot_reset(dev->slot, probe);
}

int pci_lone_device_bus_reset(pci_dev* dev, bool probe)
{
    pci_bus* bus = dev->bus;
    if (!bus->parent || dev->subordinate || !bus->leading_bridge ||
        (dev->quirk_flags & PCI_QUIRK_NO_BUS_RESET))
        return -ENOTTY;
    // A secondary bus reset resets every function on the bus.
    if (has_bus_mate(dev))
        return -ENOTTY;
    if (probe)
        return 0;
    return pci_bridge_secondary_bus_reset(bus->leading_bridge);
}

void pci_generic_secondary_bus_reset(pci_dev* bridge)
{
    u16 ctrl;
    pci_read_config_word(bridge, cfg::bridge_control, &ctrl);
    pci_write_config_word(bridge, cfg::bridge_control, ctrl | cfg::bridge_ctl_bus_reset);
    // The reset must be held at least 1 ms; 2 leaves margin.
    msleep(2);
    pci_write_config_word(bridge, cfg::bridge_control, ctrl & ~cfg::bridge_ctl_bus_reset);
    // Functions behind the bridge need up to a second after the reset before they answer.
    msleep(1000);
}

int pci_bridge_secondary_bus_reset(pci_dev* bridge)
{
    if (pcibios_secondary_bus_reset(bridge) == -ENOTTY)
        pci_generic_secondary_bus_reset(bridge);
    return pci_dev_wait_ready(bridge, "bus reset");
}

namespace {

int flr_method(pci_dev* dev, bool probe)
{
    if (!pcie_has_flr(dev))
        return -ENOTTY;
    return probe ? 0 : pcie_flr(dev);
}

// The methods in the order they are tried, best first.
using reset_method = int (*)(pci_dev* dev, bool probe);
constexpr reset_method reset_methods[] = {
    pci_quirk_reset, flr_method, pci_af_function_reset, pci_pm_d3_reset, pci_slot_function_reset,
    pci_lone_device_bus_reset,
};

int run_reset_methods(pci_dev* dev, bool probe)
{
    int rc = -ENOTTY;
    for (reset_method method : reset_methods) {
        rc = method(dev, probe);
        if (rc != -ENOTTY)
            return rc;
    }
    return rc;
}

}  // namespace

int __pci_reset_function_locked(pci_dev* dev) { return run_reset_methods(dev, false); }

int pci_reset_method_probe(pci_dev* dev) { return run_reset_methods(dev, true); }

// ---- function resets ----

void pci_reset_prepare_dev(pci_dev* dev)
{
    reset_notify(dev, true);
    // The config space must be reachable, and what is saved must be D0's.
    pci_set_power_state(dev, PCI_D0);
    pci_save_state(dev);
    // No decoding, no DMA, no INTx while the function is reset.
    pci_write_config_word(dev, cfg::command, cfg::cmd_intx_disable);
}

void pci_reset_finish_dev(pci_dev* dev)
{
    pci_restore_state(dev);
    reset_notify(dev, false);
}

int pci_reset_function_locked(pci_dev* dev)
{
    if (!dev->reset_capable)
        return -ENOTTY;
    pci_reset_prepare_dev(dev);
    int rc = __pci_reset_function_locked(dev);
    pci_reset_finish_dev(dev);
    return rc;
}

int pci_reset_function(pci_dev* dev)
{
    if (!dev->reset_capable)
        return -ENOTTY;
    dev_lock(dev);
    int rc = pci_reset_function_locked(dev);
    dev_unlock(dev);
    return rc;
}

int pci_try_reset_function(pci_dev* dev)
{
    if (!dev->reset_capable)
        return -ENOTTY;
    if (!dev_trylock(dev))
        return -EAGAIN;
    int rc = pci_reset_function_locked(dev);
    dev_unlock(dev);
    return rc;
}

// ---- bus and slot resets ----

bool pci_bus_reset_allowed(pci_bus* bus)
{
    pci_dev* bridge = bus->leading_bridge;
    if (bridge && (bridge->quirk_flags & PCI_QUIRK_NO_BUS_RESET))
        return false;
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (dev->quirk_flags & PCI_QUIRK_NO_BUS_RESET)
            return false;
        if (dev->subordinate && !pci_bus_reset_allowed(dev->subordinate))
            return false;
    }
    return true;
}

int pci_probe_reset_bus(pci_bus* bus)
{
    if (!bus->leading_bridge || !pci_bus_reset_allowed(bus))
        return -ENOTTY;
    return 0;
}

int pci_slot_reset_run(pci_slot* slot, bool probe)
{
    if (!slot || !slot_reset_allowed(slot))
        return -ENOTTY;
    if (probe)
        return pci_hotplug_slot_reset(slot, true);
    tree_lock(slot->bus, slot);
    int rc = pci_hotplug_slot_reset(slot, false);
    tree_unlock(slot->bus, slot);
    return rc;
}

int pci_probe_reset_slot(pci_slot* slot) { return pci_slot_reset_run(slot, true); }

int pci_reset_bus(pci_dev* dev)
{
    pci_slot* slot = dev->slot;
    if (slot && pci_probe_reset_slot(slot) == 0) {
        if (int rc = pci_slot_reset_run(slot, true))
            return rc;
        if (!tree_trylock(slot->bus, slot))
            return -EAGAIN;
        tree_prepare(slot->bus, slot);
        int rc = pci_hotplug_slot_reset(slot, false);
        tree_finish(slot->bus, slot);
        tree_unlock(slot->bus, slot);
        return rc;
    }
    pci_bus* bus = dev->bus;
    if (pci_probe_reset_bus(bus))
        return -ENOTTY;
    if (!tree_trylock(bus, nullptr))
        return -EAGAIN;
    tree_prepare(bus, nullptr);
    int rc = pci_bridge_secondary_bus_reset(bus->leading_bridge);
    tree_finish(bus, nullptr);
    tree_unlock(bus, nullptr);
    return rc;
}

}  // namespace varnu
