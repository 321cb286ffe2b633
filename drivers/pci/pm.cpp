// Capability searches and the power states of PCI functions.
//
// Every list here comes from the device: a capability list may loop back on itself or point
// into the header, an extended list may run off the end. Each walk therefore carries a step
// budget (48 standard entries fill the 192 bytes after the header; 480 extended entries of
// 8 bytes fill the 3840 bytes of extended space) and stops at pointers into the header.
//
// No platform power manager exists in this system: every power decision comes from the PM
// capability alone, and a request for D3cold ends in D3hot.
//
// Locks: configuration accesses take pci_config_lock per access; the PME poll list is guarded
// by pme_poll_lock. Power transitions sleep, and run in process context only.
#include <asm/delay.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/ratelimit.h>
#include <varnu/string.h>
#include <varnu/slab.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "pm.h"

namespace varnu {

namespace cfg = pcicfg;

// Follows capability lists in configuration space, and changes a function's power state by
// rewriting the control register of its PM capability. pci_pm_cap_init has to run first: it
// records the capability's position, and while pm_cap_pos is zero no PM register is touched.
// pci_set_power_state filters a request, then pci_raw_set_power_state carries it out and reads
// back the result. Wake requests go from pci_enable_wake through pci_wake_arm to pci_pme_active,
// which also maintains the list that pci_pme_list_scan polls. pci_bridge_d3_refresh carries a
// change in a function's D3cold eligibility up the tree.
unsigned int pci_min_d3_delay;

DEFINE_MUTEX(pme_poll_lock);
list_head pme_poll_list = list_head_init(pme_poll_list);
delayed_work_item pme_poll_work;

namespace {

constexpr int cap_walk_budget = 48;
constexpr int ext_cap_walk_budget = (4096 - 256) / 8;
// The first byte after the standard header: a capability pointer below it is the end.
constexpr u8 cap_area_start = 0x40;
constexpr unsigned int pme_poll_interval_ms = 1000;

ratelimit_state refused_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// The ban counts when set on the function or on the bridge directly above it; bridges further up
// are not consulted.
bool d1d2_forbidden(const pci_dev* dev)
{
    const pci_dev* bridge = pci_upstream_bridge(dev);
    return dev->d1d2_forbidden || (bridge && bridge->d1d2_forbidden);
}

u16 read_pmcsr(const pci_dev* dev)
{
    // Starts at zero, and the read's status is dropped, so a caller cannot tell a failed read from
    // a register that holds zero.
    u16 pmcsr = 0;
    (void)pci_read_config_word(dev, dev->pm_cap_pos + cfg::pm_ctrl, &pmcsr);
    return pmcsr;
}

void write_pmcsr(const pci_dev* dev, u16 pmcsr)
{
    (void)pci_write_config_word(dev, dev->pm_cap_pos + cfg::pm_ctrl, pmcsr);
}

// Both callers hold pme_poll_lock, which makes the first-use initialisation of the work item below
// race-free.
void queue_pme_poll()
{
    // A null function pointer means the item was never initialised. Initialising it again on a
    // later call would wipe the state of a timer that may be pending.
    if (!pme_poll_work.work.func)
        INIT_DELAYED_WORK(&pme_poll_work, pci_pme_list_scan);
    (void)queue_delayed_work(system_freezable_wq, &pme_poll_work, __msecs_to_jiffies(pme_poll_interval_ms));
}

}  // namespace

// ---- capability searches ----

u8 pci_bus_capability_list_start(pci_bus* bus, unsigned int devfn, u8 header_type)
{
    u16 status = 0;
    // Without the status bit the pointer register has no meaning, so it must not be followed. The
    // result is the address of the pointer register, not of the first entry.
    if (pci_bus_read_config_word(bus, devfn, cfg::status, &status) != PCI_STATUS_SUCCESS ||
        !(status & cfg::status_cap_list))
        return 0;
    switch (header_type) {
    case cfg::header_type_normal:
    case cfg::header_type_bridge:
        return cfg::capability_list;
    // CardBus bridges keep the pointer at another offset than the other two header types, so a
    // wrong header type would start the walk on an unrelated byte.
    case cfg::header_type_cardbus:
        return cfg::cb_capability_list;
    default:
        return 0;
    }
}

// `pos` is the address of a byte that holds a pointer, either the header's pointer register or the
// next field of an earlier entry. The budget belongs to the caller, so that several calls can
// share one bound. After a result of 0 the caller has to stop: a budget that ran out stands at -1
// by then, which the loop would take as true.
u8 pci_bus_walk_capability_list(pci_bus* bus, unsigned int devfn, u8 pos, int cap, int* ttl)
{
    if (pci_bus_read_config_byte(bus, devfn, pos, &pos) != PCI_STATUS_SUCCESS)
        return 0;
    while ((*ttl)--) {
        if (pos < cap_area_start)
            break;
        // The low two bits of a pointer are reserved and entries are dword aligned, so a pointer
        // of 0x53 means the entry at 0x50.
        pos &= ~3;
        u16 entry;
        if (pci_bus_read_config_word(bus, devfn, pos, &entry) != PCI_STATUS_SUCCESS)
            break;
        // One word read gives both fields: 0x6005 is id 0x05 with the next entry at 0x60.
        u8 id = entry & 0xff;
        // An id of 0xff is what a function that has stopped answering reads as, so the rest of the
        // list is worthless.
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos = entry >> 8;
    }
    return 0;
}

namespace {

u8 walk_from(pci_bus* bus, unsigned int devfn, u8 pos, int cap)
{
    int ttl = cap_walk_budget;
    return pci_bus_walk_capability_list(bus, devfn, pos, cap, &ttl);
}

}  // namespace

namespace {

// The one walk behind the set-up's searches: the same steps as a search, to the list's end.
void learn_capabilities(pci_dev* dev)
{
    memset(dev->cap_first, 0, sizeof(dev->cap_first));
    dev->caps_header = dev->header_type;
    // Set before the walk, so a list that is missing or breaks off is remembered too: ids not
    // reached stay 0, meaning absent, and are not searched for again.
    dev->caps_known = true;
    u8 pos = pci_bus_capability_list_start(dev->bus, dev->devfn, dev->header_type);
    if (!pos || pci_bus_read_config_byte(dev->bus, dev->devfn, pos, &pos) != PCI_STATUS_SUCCESS)
        return;
    for (int ttl = cap_walk_budget; ttl > 0; ttl--) {
        if (pos < cap_area_start)
            break;
        pos &= ~3;
        u16 entry;
        if (pci_bus_read_config_word(dev->bus, dev->devfn, pos, &entry) != PCI_STATUS_SUCCESS)
            break;
        u8 id = entry & 0xff;
        if (id == 0xff)
            break;
        // The first entry with an id wins, as in a direct search. Later duplicates are reached
        // through pci_find_next_capability, which reads the device.
        if (id < sizeof(dev->cap_first) && !dev->cap_first[id])
            dev->cap_first[id] = pos;
        pos = entry >> 8;
    }
}

}  // namespace

u8 pci_find_capability(const pci_dev* dev, int cap)
{
    // A function that is not added yet is one the scan is setting up: it asks for a dozen
    // capabilities in a row, most of them absent, each a walk of the whole list. Once added
    // it may be reset or powered down between searches, and each search reads the list.
    if (!(dev->core_flags & PCI_DEV_ADDED) && cap >= 0 && cap < int(sizeof(dev->cap_first))) {
        auto* d = const_cast<pci_dev*>(dev);
        // The answers depend on where the list starts, and that follows from the header type. If
        // header_type has changed since the table was filled, the table is rebuilt.
        if (!d->caps_known || d->caps_header != d->header_type)
            learn_capabilities(d);
        return d->cap_first[cap];
    }
    u8 pos = pci_bus_capability_list_start(dev->bus, dev->devfn, dev->header_type);
    return pos ? walk_from(dev->bus, dev->devfn, pos, cap) : 0;
}

// For use when no pci_dev exists yet: it reads the header type from the device and masks off the
// multi-function bit, which would otherwise match none of the known types.
u8 pci_bus_find_capability(pci_bus* bus, unsigned int devfn, int cap)
{
    u8 header = 0;
    if (pci_bus_read_config_byte(bus, devfn, cfg::header_type, &header) != PCI_STATUS_SUCCESS)
        return 0;
    u8 pos = pci_bus_capability_list_start(bus, devfn, header & cfg::header_type_mask);
    return pos ? walk_from(bus, devfn, pos, cap) : 0;
}

// `pos` is an entry found earlier; the walk resumes from its next field, so that entry is not
// returned again unless the list loops. The step budget is new for each call and does not bound a
// caller's own loop.
u8 pci_find_next_capability(const pci_dev* dev, u8 pos, int cap)
{
    return walk_from(dev->bus, dev->devfn, u8(pos + cfg::cap_list_next), cap);
}

// With `start` zero the walk begins at the first extended entry and may return it. Otherwise
// `start` is an earlier hit, whose header is read just to find its successor.
u16 pci_ext_capability_walk(const pci_dev* dev, u16 start, int cap)
{
    int pos = start ? start : cfg::ext_cap_start;
    u32 header;
    // A zero header at the first position means there are no extended capabilities.
    if (pci_read_config_dword(dev, pos, &header) != PCI_STATUS_SUCCESS || header == 0)
        return 0;
    for (int ttl = ext_cap_walk_budget; ttl > 0; ttl--) {
        // The second test skips the entry the search started from. With `start` zero it is true
        // for every entry, because positions begin at 0x100.
        if (int(cfg::ext_cap_id(header)) == cap && pos != start)
            return u16(pos);
        pos = int(cfg::ext_cap_next(header));
        if (pos < cfg::ext_cap_start)
            break;
        if (pci_read_config_dword(dev, pos, &header) != PCI_STATUS_SUCCESS)
            break;
    }
    return 0;
}

u16 pci_find_next_ext_capability(const pci_dev* dev, u16 start, int cap)
{
    // A function with just 256 bytes of configuration space has nothing at 0x100 to read.
    if (dev->config_size <= cfg::ext_cap_start)
        return 0;
    return pci_ext_capability_walk(dev, start, cap);
}

u16 pci_find_ext_capability(const pci_dev* dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

// Leaves out the config_size test, so offset 0x100 is read even when the recorded size says that
// nothing is there.
u16 pci_find_ext_capability_unchecked(const pci_dev* dev, int cap) { return pci_ext_capability_walk(dev, 0, cap); }

// Several HyperTransport entries share one capability id and differ in a type byte, so each hit of
// the generic walk is checked against that byte. `pos` is a pointer's address, as in
// pci_bus_walk_capability_list.
u8 pci_find_ht_capability_from(const pci_dev* dev, u8 pos, int ht_cap)
{
    // The slave/primary and host/secondary interface types use three bits; the others five.
    u8 mask = (ht_cap == 0x00 || ht_cap == 0x20) ? cfg::ht_cap_type_mask_slave_host : cfg::ht_cap_type_mask;
    // One budget serves all the walks below, so a looping list of entries with the wrong type
    // still ends after 48 steps in total.
    int ttl = cap_walk_budget;
    pos = pci_bus_walk_capability_list(dev->bus, dev->devfn, pos, cfg::cap_id_ht, &ttl);
    while (pos) {
        u8 type;
        if (pci_read_config_byte(dev, pos + cfg::ht_cap_type, &type) != PCI_STATUS_SUCCESS)
            return 0;
        if ((type & mask) == ht_cap)
            return pos;
        pos = pci_bus_walk_capability_list(dev->bus, dev->devfn, u8(pos + cfg::cap_list_next), cfg::cap_id_ht,
                                           &ttl);
    }
    return 0;
}

u8 pci_find_next_ht_capability(const pci_dev* dev, u8 pos, int ht_cap)
{
    return pci_find_ht_capability_from(dev, u8(pos + cfg::cap_list_next), ht_cap);
}

u8 pci_find_ht_capability(const pci_dev* dev, int ht_cap)
{
    u8 pos = pci_bus_capability_list_start(dev->bus, dev->devfn, dev->header_type);
    return pos ? pci_find_ht_capability_from(dev, pos, ht_cap) : 0;
}

// ---- PM capability set-up ----

void pci_pm_cap_init(pci_dev* dev)
{
    // No power-management core list exists to have placed the device on already.
    dev->dev.power.async_suspend = 1;
    dev->wake_armed = false;
    // Cleared first, so that the early returns below leave a function that the rest of the code
    // treats as having no power management.
    dev->pm_cap_pos = 0;
    dev->pme_states = 0;

    u8 pm = pci_find_capability(dev, cfg::cap_id_pm);
    if (!pm)
        return;
    u16 pmc = 0;
    (void)pci_read_config_word(dev, pm + cfg::pm_pmc, &pmc);
    if ((pmc & cfg::pm_cap_ver_mask) > 3) {
        dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", unsigned(pmc & cfg::pm_cap_ver_mask));
        return;
    }

    // Has to be set before pci_pme_active is called below, which does nothing to the register
    // while the position is zero.
    dev->pm_cap_pos = pm;
    dev->d3hot_delay_ms = 10;
    dev->d3cold_delay_ms = 100;
    dev->bridge_d3_ok = pci_bridge_d3_allowed(dev);
    dev->d3cold_user_allowed = true;
    dev->d1_usable = false;
    dev->d2_usable = false;
    if (!d1d2_forbidden(dev)) {
        dev->d1_usable = pmc & cfg::pm_cap_d1;
        dev->d2_usable = pmc & cfg::pm_cap_d2;
        if (dev->d1_usable || dev->d2_usable)
            dev_info(&dev->dev, "supports%s%s\n", dev->d1_usable ? " D1" : "", dev->d2_usable ? " D2" : "");
    }

    // Bit n of the field stands for state Dn, which is why later code tests `1u << state`. A field
    // of 0x09 means PME# from D0 and D3hot.
    u8 pme = (pmc & cfg::pm_cap_pme_mask) >> cfg::pm_cap_pme_shift;
    if (pme) {
        dev_info(&dev->dev, "PME# supported from%s%s%s%s%s\n", (pme & 0x01) ? " D0" : "", (pme & 0x02) ? " D1" : "",
                 (pme & 0x04) ? " D2" : "", (pme & 0x08) ? " D3hot" : "", (pme & 0x10) ? " D3cold" : "");
        dev->pme_states = pme;
        dev->pme_polled = true;
        dev->dev.power.wake_capable = 1;
        // Clears a PME status left from before the scan and turns signalling off until someone
        // arms it.
        pci_pme_active(dev, false);
    }

    u16 status = 0;
    (void)pci_read_config_word(dev, cfg::status, &status);
    if (status & cfg::status_imm_ready)
        dev->immediate_ready = true;
}

// ---- transitions ----

int pci_raw_set_power_state(pci_dev* dev, int state)
{
    // Works on the PM register alone and knows nothing of D3cold, which pci_set_power_state turns
    // into D3hot before it calls here. A result of 0 means the request was written, not that the
    // function obeyed: power_state holds what it reported afterwards.
    if (dev->power_state == state)
        return 0;
    if (!dev->pm_cap_pos)
        return -EIO;
    if (state < PCI_D0 || state > PCI_D3hot)
        return -EINVAL;

    int old = dev->power_state;
    if (state != PCI_D0) {
        // Leaving a sleep state for a lighter one other than D0 is not a transition the
        // capability defines.
        if (old >= PCI_D0 && old <= PCI_D3cold && old > state) {
            // Going from D2 to D1 is refused, for example, and has to pass through D0.
            // PCI_POWER_UNKNOWN lies outside the tested range and gets past this check.
            dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", old, state);
            return -EINVAL;
        }
        if ((state == PCI_D1 && !dev->d1_usable) || (state == PCI_D2 && !dev->d2_usable))
            return -EIO;
    }

    u16 pmcsr = read_pmcsr(dev);
    bool restore_bars = false;
    switch (old) {
    case PCI_D0:
    case PCI_D1:
    case PCI_D2:
        // Replaces the state bits and keeps the rest, so a PME enable armed before going to sleep
        // survives the write.
        pmcsr = u16((pmcsr & ~cfg::pm_ctrl_state_mask) | state);
        break;
    case PCI_D3hot:
    case PCI_D3cold:
    case PCI_POWER_UNKNOWN:
        // A function that left D3hot without No_Soft_Reset has gone through a reset and lost
        // its BARs.
        if ((pmcsr & cfg::pm_ctrl_state_mask) == PCI_D3hot && !(pmcsr & cfg::pm_ctrl_no_soft_reset))
            restore_bars = true;
        // Zero selects D0 and also clears PME enable. The register's old content is not carried
        // over from these states.
        pmcsr = 0;
        break;
    default:
        pmcsr = 0;
        break;
    }
    write_pmcsr(dev, pmcsr);

    if (state == PCI_D3hot || old == PCI_D3hot) {
        // The longer of the function's own delay and the system-wide minimum applies: 10 ms
        // against a minimum of 0 gives 10, against 20 gives 20. Accesses before it has passed may
        // go unanswered.
        unsigned int delay = dev->d3hot_delay_ms > pci_min_d3_delay ? dev->d3hot_delay_ms : pci_min_d3_delay;
        if (delay)
            msleep(delay);
    } else if (state == PCI_D2 || old == PCI_D2) {
        // The standard's recovery time for entering or leaving D2 is 200 microseconds, short
        // enough to spin.
        udelay(200);
    }

    // The state is taken from the device and not from the request, so a refused transition is not
    // recorded as done.
    dev->power_state = read_pmcsr(dev) & cfg::pm_ctrl_state_mask;
    if (dev->power_state != state && __ratelimit(&refused_ratelimit))
        dev_info(&dev->dev, "Refused to change power state, currently in D%d\n", dev->power_state);

    // Comes after the delay and the read back, when the function can take configuration writes
    // again. The loop includes the expansion ROM's register.
    if (restore_bars)
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
            pci_write_bar(dev, i);
    if (pci_dev* bridge = pci_upstream_bridge(dev))
        pcie_aspm_pm_state_change(bridge);
    return 0;
}

// Stands where a platform step would finish the transition. There is none, so every path returns
// an error, and pci_set_power_state ignores it. What it does do is record D0 for a function
// without a PM capability, which cannot leave that state.
int __pci_complete_power_transition(pci_dev* dev, int state)
{
    if (state <= PCI_D0)
        return -EINVAL;
    if (!dev->pm_cap_pos)
        dev->power_state = PCI_D0;
    return -ENODEV;
}

// Out-of-range states are clamped to D0 or D3cold. Some requests return 0 with nothing changed: D1
// or D2 where they are forbidden, and D3 where a quirk rules it out. A caller that depends on the
// new state has to look at power_state.
int pci_set_power_state(pci_dev* dev, int state)
{
    if (state > PCI_D3cold)
        state = PCI_D3cold;
    else if (state < PCI_D0)
        state = PCI_D0;
    if ((state == PCI_D1 || state == PCI_D2) && d1d2_forbidden(dev))
        return 0;
    if (dev->power_state == state)
        return 0;
    if (state == PCI_D0) {
        if (!dev->pm_cap_pos)
            dev->power_state = PCI_D0;
        return pci_raw_set_power_state(dev, PCI_D0);
    }
    if (state >= PCI_D3hot && (dev->quirk_flags & PCI_QUIRK_NO_D3))
        return 0;
    int err = pci_raw_set_power_state(dev, state == PCI_D3cold ? PCI_D3hot : state);
    (void)__pci_complete_power_transition(dev, state);
    return err;
}

// Brings power_state back in line with the hardware. A function that does not answer counts as
// D3cold; `state` is used just for a present function that has no PM register to ask.
void pci_refresh_power_state(pci_dev* dev, int state)
{
    if (!pci_device_is_present(dev))
        dev->power_state = PCI_D3cold;
    else if (dev->pm_cap_pos)
        dev->power_state = read_pmcsr(dev) & cfg::pm_ctrl_state_mask;
    else
        dev->power_state = state;
}

int pci_target_power_state(pci_dev* dev, bool wakeup)
{
    int target = dev->pm_cap_pos ? PCI_D3hot : PCI_D0;
    if (dev->power_state == PCI_D3cold)
        target = PCI_D3cold;
    // Takes the deepest state not below the target from which the function can signal PME. With
    // pme_states 0x03 (D0 and D1) and a target of D3hot, bits 3 and 2 are clear and bit 1 is set,
    // so D1 is returned. If no bit matches, the plain target stands and the function sleeps
    // without a wake signal.
    if (wakeup && dev->pme_states) {
        for (int s = target; s >= PCI_D1; s--)
            if (dev->pme_states & (1u << s))
                return s;
        if (dev->pme_states & 1u)
            return PCI_D0;
    }
    return target;
}

int pci_choose_state(pci_dev* dev, pm_message msg)
{
    if (!dev->pm_cap_pos)
        return PCI_D0;
    switch (msg.event) {
    case 0:  // on
        return PCI_D0;
    case 1:  // freeze
    case 2:  // suspend
    case 4:  // hibernate
    case 8:  // quiesce
        return PCI_D3hot;
    default:
        dev_info(&dev->dev, "unrecognized suspend event %d\n", msg.event);
        // An event outside the list is a programming error, and no state could be returned for it.
        BUG();
    }
}

// Wake is armed before the state changes, so that an event during the transition is not lost. Its
// result is dropped: a function that cannot wake the system still goes to sleep. If the transition
// fails, the arming is undone.
int pci_prepare_to_sleep(pci_dev* dev)
{
    bool wakeup = device_may_wake(&dev->dev);
    int target = pci_target_power_state(dev, wakeup);
    (void)pci_enable_wake(dev, target, wakeup);
    int err = pci_set_power_state(dev, target);
    if (err)
        (void)pci_enable_wake(dev, target, false);
    return err;
}

int pci_back_from_sleep(pci_dev* dev)
{
    (void)pci_enable_wake(dev, PCI_D0, false);
    return pci_set_power_state(dev, PCI_D0);
}

// ---- wake-up ----

bool pci_pme_capable(const pci_dev* dev, int state)
{
    if (!dev->pm_cap_pos || state < PCI_D0 || state > PCI_D3cold)
        return false;
    return dev->pme_states & (1u << state);
}

// Returns true if a PME was pending while signalling was enabled. Signalling is off afterwards,
// until pci_pme_active enables it again.
bool pci_pme_status_clear(pci_dev* dev)
{
    if (!dev->pm_cap_pos)
        return false;
    u16 pmcsr = read_pmcsr(dev);
    if (!(pmcsr & cfg::pm_ctrl_pme_status))
        return false;
    bool was_enabled = pmcsr & cfg::pm_ctrl_pme_enable;
    pmcsr = u16(pmcsr & ~cfg::pm_ctrl_pme_enable);
    write_pmcsr(dev, pmcsr);  // the status bit, still set, clears itself
    return was_enabled;
}

// An enable adds a poll entry without looking for an existing one, and a disable removes at most
// one, so the calls have to pair up. pci_wake_arm sees to that with wake_armed. An entry holds a
// plain pointer without a reference, so it must be gone before the pci_dev is freed.
void pci_pme_active(pci_dev* dev, bool enable)
{
    if (dev->pme_states && dev->pm_cap_pos) {
        // PME status is cleared by writing 1 to it, so setting it here drops an old event, whether
        // signalling is being turned on or off.
        u16 pmcsr = u16(read_pmcsr(dev) | cfg::pm_ctrl_pme_status | cfg::pm_ctrl_pme_enable);
        if (!enable)
            pmcsr = u16(pmcsr & ~cfg::pm_ctrl_pme_enable);
        write_pmcsr(dev, pmcsr);
    }
    if (!dev->pme_polled)
        return;
    if (enable) {
        auto* entry = static_cast<pme_poll_entry*>(kmalloc(sizeof(pme_poll_entry), GFP_KERNEL));
        if (!entry) {
            dev_warn(&dev->dev, "can't enable PME#\n");
            return;
        }
        entry->dev = dev;
        mutex_guard m(&pme_poll_lock);
        list_push_front(&entry->list, &pme_poll_list);
        // The first entry starts the polling. With more entries the work is already queued or will
        // queue itself again, and queueing a pending item changes nothing.
        if (list_is_singular(&pme_poll_list))
            queue_pme_poll();
        return;
    }
    mutex_guard m(&pme_poll_lock);
    // The break after the free is required: this iterator would go on to read the link of the
    // entry just freed. The scan below uses the variant that tolerates removal.
    for (pme_poll_entry* entry : list_entries(&pme_poll_list, &pme_poll_entry::list)) {
        if (entry->dev == dev) {
            list_unlink(&entry->list);
            kfree(entry);
            break;
        }
    }
}

void pci_pme_list_scan(work_item*)
{
    mutex_guard m(&pme_poll_lock);
    for (pme_poll_entry* entry : list_entries_safe(&pme_poll_list, &pme_poll_entry::list)) {
        pci_dev* dev = entry->dev;
        if (!dev->pme_polled) {
            list_unlink(&entry->list);
            kfree(entry);
            continue;
        }
        // Behind a bridge that is not in D0 the function's configuration space may not answer.
        pci_dev* bridge = pci_upstream_bridge(dev);
        if ((bridge && bridge->power_state != PCI_D0) || dev->power_state == PCI_D3cold)
            continue;
        (void)pci_pme_status_clear(dev);
    }
    // Polling stops by itself once the list is empty; the next first entry starts it again.
    if (!list_empty(&pme_poll_list))
        queue_pme_poll();
}

int pci_wake_arm(pci_dev* dev, int state, bool enable)
{
    // A bridge that may not go to D3 keeps its function awake: nothing to arm.
    if (dev->subordinate && !dev->bridge_d3_ok)
        return 0;
    // Makes repeated requests harmless, and keeps the poll list at one entry per armed function.
    if (enable == dev->wake_armed)
        return 0;
    if (enable) {
        // PME from D3cold is accepted in place of PME from the requested state.
        if (!pci_pme_capable(dev, state) && !pci_pme_capable(dev, PCI_D3cold))
            return -ENODEV;
        pci_pme_active(dev, true);
        dev->wake_armed = true;
        return 0;
    }
    pci_pme_active(dev, false);
    dev->wake_armed = false;
    return 0;
}

// Arming needs the device's wake permission. Disarming does not, so wake can be turned off after
// that permission has been withdrawn.
int pci_enable_wake(pci_dev* dev, int state, bool enable)
{
    if (enable && !device_may_wake(&dev->dev))
        return -EINVAL;
    return pci_wake_arm(dev, state, enable);
}

int pci_wake_from_d3(pci_dev* dev, bool enable)
{
    return pci_enable_wake(dev, pci_pme_capable(dev, PCI_D3cold) ? PCI_D3cold : PCI_D3hot, enable);
}

// True if the function can signal PME from the state it would sleep in, and either it or something
// above it can wake the system. The search climbs through the bridges and ends at the host
// bridge's device.
bool pci_dev_run_wake(pci_dev* dev)
{
    if (!dev->pme_states || !pci_pme_capable(dev, pci_target_power_state(dev, true)))
        return false;
    if (dev->dev.power.wake_capable)
        return true;
    pci_bus* bus = dev->bus;
    while (bus && bus->parent) {
        pci_dev* bridge = bus->leading_bridge;
        if (bridge && bridge->dev.power.wake_capable)
            return true;
        bus = bus->parent;
    }
    return bus && bus->bridge && bus->bridge->power.wake_capable;
}

// ---- bridge D3 ----

bool pci_bridge_d3_allowed(pci_dev* bridge)
{
    if (!pci_is_pcie(bridge))
        return false;
    switch (pci_pcie_type(bridge)) {
    case cfg::exp_type_root_port:
    case cfg::exp_type_upstream:
    case cfg::exp_type_downstream:
        break;
    default:
        return false;
    }
    // The off switch is tested before the force switch, so it wins when both are set. With
    // neither, just tunnelled ports qualify.
    if (pci_bridge_d3_off)
        return false;
    if (pci_bridge_d3_force_on)
        return true;
    return bridge->is_tunnelled_port;
}

int pci_dev_d3cold_check(pci_dev* dev, void* data)
{
    // `ok` is cleared here and never set, so one walk can gather the verdict over many functions.
    // The caller has to start it at true.
    bool* ok = static_cast<bool*>(data);
    if (dev->d3cold_forbidden || !dev->d3cold_user_allowed ||
        (device_may_wake(&dev->dev) && !pci_pme_capable(dev, PCI_D3cold)) ||
        (dev->subordinate && !dev->bridge_d3_ok))
        *ok = false;
    return !*ok;
}

// Recomputes the flag of the bridge above after something about `dev` changed. It may take
// pci_bus_list_sem for reading through pci_walk_bus, so a caller must not hold that semaphore for
// writing.
void pci_bridge_d3_refresh(pci_dev* dev)
{
    pci_dev* bridge = pci_upstream_bridge(dev);
    if (!bridge || !pci_bridge_d3_allowed(bridge))
        return;
    // A function on its way out no longer holds its bridge back.
    bool removing = !device_is_registered(&dev->dev);
    if (removing && bridge->bridge_d3_ok)
        return;
    bool ok = true;
    if (!removing)
        (void)pci_dev_d3cold_check(dev, &ok);
    // One objection is enough to deny D3, but allowing it needs everyone's consent. If `dev` now
    // agrees while the bridge was held awake, another function may still object, so all of them
    // are asked. If `dev` objects, no walk is needed.
    if (ok && !bridge->bridge_d3_ok && bridge->subordinate)
        pci_walk_bus(bridge->subordinate, pci_dev_d3cold_check, &ok);
    // The climb goes on just while a flag changes: a bridge whose flag stays the same gives the
    // levels above nothing new to consider.
    if (ok != bridge->bridge_d3_ok) {
        bridge->bridge_d3_ok = ok;
        pci_bridge_d3_refresh(bridge);
    }
}

// The bridge above is recomputed on a real change alone, so repeated calls cost no walk of the
// bus.
void pci_d3cold_enable(pci_dev* dev)
{
    if (dev->d3cold_forbidden) {
        dev->d3cold_forbidden = false;
        pci_bridge_d3_refresh(dev);
    }
}

void pci_d3cold_disable(pci_dev* dev)
{
    if (!dev->d3cold_forbidden) {
        dev->d3cold_forbidden = true;
        pci_bridge_d3_refresh(dev);
    }
}

}  // namespace varnu
