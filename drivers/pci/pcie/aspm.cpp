// Active State Power Management of PCI Express links: one record per link below a downstream
// port, what both ends support and the firmware enabled, the common reference clock, the exit
// latencies each endpoint tolerates along its path to the root, and the programming of Link
// Control and the L1 substates by the system-wide policy ("pcie_aspm.policy").
//
// Lock order: pci_bus_list_sem (read side) before aspm_mutex. Every link record, and
// aspm_policy_index once start-up is over, is read and changed under aspm_mutex; the bus list
// is held so that the functions below a link cannot go while it is programmed.
// pci_disable_link_state_locked is for callers that already hold the semaphore.
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/new.h>
#include <varnu/moduleparam.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu {

namespace cfg = pcicfg;

DEFINE_MUTEX(aspm_mutex);
// An empty circular list is a head that points to itself. Records join at the tail in
// alloc_pcie_link_record and leave in pcie_aspm_exit_link_state.
list_head aspm_link_list = {&aspm_link_list, &aspm_link_list};

namespace {

// The position of a name is its policy number: pcie_aspm_policy_set stores the matching index in
// aspm_policy_index. The order must therefore stay that of the ASPM_POLICY_ constants.
const char* const policy_names[] = {"default", "performance", "powersave", "powersupersave"};

// Retraining for the common clock waits this long for link training to end.
constexpr unsigned int retrain_timeout_ms = 1000;

// What one end of a link reports.
struct aspm_register_info {
    u32 support;  // Link Capabilities ASPM support: 0x1 L0s, 0x2 L1
    u32 enabled;  // Link Control ASPM control
    // The two latencies are the raw 3-bit codes of Link Capabilities; calc_l0s_latency and
    // calc_l1_latency turn them into nanoseconds.
    u32 latency_encoding_l0s;
    u32 latency_encoding_l1;
    u32 l1ss_cap;  // 0 when the end has no usable substates
    u32 l1ss_ctl1;
    u32 l1ss_ctl2;
};

// ---- latency encodings (ns) ----

u32 calc_l0s_latency(u32 code) { return code == 7 ? 5000 : 64u << code; }
// Codes 0 to 6 double from 1000 to 64000 ns. Code 7 means more than 64 µs with no upper bound
// given, and 65000 stands in for it.
u32 calc_l1_latency(u32 code) { return code == 7 ? 65000 : 1000u << code; }
// For an endpoint's tolerance code 7 means no limit. The largest u32 makes the comparisons in
// pcie_aspm_check_latency pass for every exit latency, whereas a link's own code 7 is a finite
// 5000 ns.
u32 calc_l0s_acceptable(u32 code) { return code == 7 ? ~0u : 64u << code; }
u32 calc_l1_acceptable(u32 code) { return code == 7 ? ~0u : 1000u << code; }

// T_power_on in µs from its scale and value; a reserved scale counts as 0.
u32 calc_l1ss_pwron(pci_dev* dev, u32 scale, u32 val)
{
    // The units are 2, 10 and 100 µs: scale 1 with value 5 gives 50 µs.
    switch (scale) {
    case 0:
        return val * 2;
    case 1:
        return val * 10;
    case 2:
        return val * 100;
    }
    dev_err(&dev->dev, "%s: Invalid T_PwrOn scale: %u\n", "calc_l1ss_pwron", scale);
    return 0;
}

// The LTR L1.2 threshold (µs) as the scale and value of L1 PM Substates Control 1.
void encode_l12_threshold(u32 threshold_us, u32* scale, u32* value)
{
    // The product is formed in 64 bits so that it cannot wrap. Each scale step multiplies the unit
    // by 32, from 1 ns up, and the first scale whose value stays below 32 is taken: 76 µs is 76000
    // ns, which falls under 1048576 and gives scale 3 and value 76000 >> 15 = 2.
    u64 ns = u64(threshold_us) * 1000;
    if (ns < 32) {
        *scale = 0;
        *value = u32(ns);
    } else if (ns < 1024) {
        *scale = 1;
        *value = u32(ns >> 5);
    } else if (ns < 32768) {
        *scale = 2;
        *value = u32(ns >> 10);
    } else if (ns < 1048576) {
        *scale = 3;
        *value = u32(ns >> 15);
    } else if (ns < 33554432) {
        *scale = 4;
        *value = u32(ns >> 20);
    } else {
        *scale = 5;
        *value = u32(ns >> 25);
    }
}

// ---- small helpers ----

// A downstream port in the ASPM sense: the upstream end of a link.
bool pcie_downstream_port(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return type == cfg::exp_type_root_port || type == cfg::exp_type_downstream || type == cfg::exp_type_pci_bridge;
}

bool is_endpoint(const pci_dev* dev)
{
    // Only these two types take part in the latency check; other functions set no limit of their
    // own.
    int type = pci_pcie_type(dev);
    return type == cfg::exp_type_endpoint || type == cfg::exp_type_leg_end;
}

// Walks the bus's device list directly, so pci_bus_list_sem must be held for as long as the result
// is in use.
auto functions_below(pcie_link_record* link) { return list_entries(&link->up_port->subordinate->devices, &pci_dev::bus_link); }

// Clearing comes before setting, so a whole field can be replaced by passing its mask and its new
// value; bits outside both keep their value.
void config_clear_and_set_dword(pci_dev* dev, int where, u32 clear, u32 set)
{
    u32 val = 0;
    pci_read_config_dword(dev, where, &val);
    pci_write_config_dword(dev, where, (val & ~clear) | set);
}

void pcie_aspm_read_regs(pci_dev* dev, u32 l1ss_pos, aspm_register_info* info)
{
    u32 reg32 = 0;
    u16 reg16 = 0;
    pcie_capability_read_dword(dev, cfg::exp_lnkcap, &reg32);
    info->support = (reg32 & cfg::exp_lnkcap_aspms) >> 10;
    info->latency_encoding_l0s = (reg32 & cfg::exp_lnkcap_l0sel) >> 12;
    info->latency_encoding_l1 = (reg32 & cfg::exp_lnkcap_l1el) >> 15;
    pcie_capability_read_word(dev, cfg::exp_lnkctl, &reg16);
    info->enabled = reg16 & cfg::exp_lnkctl_aspmc;

    // Zeroed first, so an end without the substates capability takes every substate away when
    // pcie_aspm_cap_init ANDs the two ends.
    info->l1ss_cap = info->l1ss_ctl1 = info->l1ss_ctl2 = 0;
    if (!l1ss_pos)
        return;
    pci_read_config_dword(dev, int(l1ss_pos + cfg::l1ss_cap), &info->l1ss_cap);
    // This bit says whether L1 PM Substates are supported at all. Without it the single substate
    // bits are ignored.
    if (!(info->l1ss_cap & cfg::l1ss_cap_l1_pm_ss))
        info->l1ss_cap = 0;
    // ASPM L1.2 needs LTR on the whole path to the root.
    if (!dev->ltr_on_path)
        info->l1ss_cap &= ~cfg::l1ss_cap_aspm_l1_2;
    // The control registers matter only when some substate is left; otherwise they stay 0 and
    // count as nothing enabled.
    if (info->l1ss_cap) {
        pci_read_config_dword(dev, int(l1ss_pos + cfg::l1ss_ctl1), &info->l1ss_ctl1);
        pci_read_config_dword(dev, int(l1ss_pos + cfg::l1ss_ctl2), &info->l1ss_ctl2);
    }
}

void read_both_ends(pcie_link_record* link, aspm_register_info* up, aspm_register_info* dw)
{
    pcie_aspm_read_regs(link->up_port, link->l1ss_up_cap, up);
    // Function 0 speaks for the downstream end, also when the device has several functions.
    pcie_aspm_read_regs(link->down_func0, link->l1ss_dw_cap, dw);
}

// Sets retrain link and waits for training to end: false when it did not within a second.
bool pcie_retrain_link(pcie_link_record* link)
{
    pci_dev* port = link->up_port;
    pcie_capability_set_word(port, cfg::exp_lnkctl, cfg::exp_lnkctl_rl);
    // Some ports keep retraining while the bit stays set.
    if (port->retrain_link_needs_clear)
        pcie_capability_clear_word(port, cfg::exp_lnkctl, cfg::exp_lnkctl_rl);
    // The wait sleeps between reads, so callers must be in process context.
    unsigned long deadline = jiffies + __msecs_to_jiffies(retrain_timeout_ms);
    u16 status = 0;
    for (;;) {
        pcie_capability_read_word(port, cfg::exp_lnksta, &status);
        if (!(status & cfg::exp_lnksta_lt))
            return true;
        // Checked only after a status read, so a thread that was kept off the processor past the
        // deadline still sees a link that finished in the meantime.
        if (time_after(jiffies, deadline))
            break;
        msleep(1);
    }
    return !(status & cfg::exp_lnksta_lt);
}

// Both ends run from one reference clock when the slot provides it: set common clock
// configuration to match and retrain so the link takes the shorter exit latencies.
void pcie_aspm_configure_common_clock(pcie_link_record* link)
{
    pci_dev* port = link->up_port;
    pci_dev* child = link->down_func0;
    u16 reg16 = 0;
    // Both ends must report the slot's reference clock. One end with a clock of its own means
    // separate clocks, and the bit is then cleared on both sides.
    bool same_clock = true;
    pcie_capability_read_word(child, cfg::exp_lnksta, &reg16);
    if (!(reg16 & cfg::exp_lnksta_slc))
        same_clock = false;
    pcie_capability_read_word(port, cfg::exp_lnksta, &reg16);
    if (!(reg16 & cfg::exp_lnksta_slc))
        same_clock = false;

    pcie_capability_read_word(port, cfg::exp_lnkctl, &reg16);
    // When port and functions already agree on the common clock there is nothing to change and the
    // retrain is saved. One function without the bit is enough to configure the link again.
    if (same_clock && (reg16 & cfg::exp_lnkctl_ccc)) {
        bool consistent = true;
        for (pci_dev* f : functions_below(link)) {
            u16 ctl = 0;
            pcie_capability_read_word(f, cfg::exp_lnkctl, &ctl);
            if (!(ctl & cfg::exp_lnkctl_ccc)) {
                consistent = false;
                break;
            }
        }
        if (consistent)
            return;
        dev_info(&port->dev, "ASPM: current common clock configuration is broken, reconfiguring\n");
    }

    // Indexed by function number, which is 0 to 7, so that a failed retrain can put back each
    // function's own value.
    u16 child_saved[8] = {};
    for (pci_dev* f : functions_below(link)) {
        u16 ctl = 0;
        pcie_capability_read_word(f, cfg::exp_lnkctl, &ctl);
        child_saved[PCI_FUNC(f->devfn)] = ctl;
        ctl = same_clock ? u16(ctl | cfg::exp_lnkctl_ccc) : u16(ctl & ~cfg::exp_lnkctl_ccc);
        pcie_capability_write_word(f, cfg::exp_lnkctl, ctl);
    }
    u16 port_saved = 0;
    pcie_capability_read_word(port, cfg::exp_lnkctl, &port_saved);
    u16 ctl = same_clock ? u16(port_saved | cfg::exp_lnkctl_ccc) : u16(port_saved & ~cfg::exp_lnkctl_ccc);
    pcie_capability_write_word(port, cfg::exp_lnkctl, ctl);

    // The new clock setting takes effect only through retraining. If that does not end in time,
    // both ends return to their saved values, so that they do not stay on a setting the link never
    // trained with.
    if (pcie_retrain_link(link))
        return;
    dev_err(&port->dev, "ASPM: Could not configure common clock\n");
    for (pci_dev* f : functions_below(link))
        pcie_capability_write_word(f, cfg::exp_lnkctl, child_saved[PCI_FUNC(f->devfn)]);
    pcie_capability_write_word(port, cfg::exp_lnkctl, port_saved);
}

void aspm_calc_l1ss_info(pcie_link_record* link, const aspm_register_info* up, const aspm_register_info* dw)
{
    u32 cm_up = (up->l1ss_cap & cfg::l1ss_cap_cm_restore_time) >> 8;
    u32 cm_dw = (dw->l1ss_cap & cfg::l1ss_cap_cm_restore_time) >> 8;
    // The link is ready again only when the slower end has restored its common mode, so the larger
    // time counts for both.
    u32 t_common_mode = cm_up > cm_dw ? cm_up : cm_dw;

    u32 val_up = (up->l1ss_cap & cfg::l1ss_cap_p_pwr_on_value) >> 19;
    u32 scale_up = (up->l1ss_cap & cfg::l1ss_cap_p_pwr_on_scale) >> 16;
    u32 val_dw = (dw->l1ss_cap & cfg::l1ss_cap_p_pwr_on_value) >> 19;
    u32 scale_dw = (dw->l1ss_cap & cfg::l1ss_cap_p_pwr_on_scale) >> 16;
    u32 t_up = calc_l1ss_pwron(link->up_port, scale_up, val_up);
    u32 t_dw = calc_l1ss_pwron(link->down_func0, scale_dw, val_dw);
    u32 t_power_on;
    // The slower end's power-on time wins. Its scale and value are kept as read, since L1 PM
    // Substates Control 2 takes the same encoding: 20 µs upstream (scale 0, value 10) against 50
    // µs downstream (scale 1, value 5) gives 1 | 5 << 3 = 41.
    if (t_up > t_dw) {
        link->l1ss_ctl2 = scale_up | val_up << 3;
        t_power_on = t_up;
    } else {
        link->l1ss_ctl2 = scale_dw | val_dw << 3;
        t_power_on = t_dw;
    }

    // The LTR threshold covers T_POWER_OFF (2 µs), T_L1.2 (4 µs), the common-mode restore
    // and the power-on time.
    u32 scale = 0, value = 0;
    // Continuing with 50 µs of power-on time and 20 µs of common-mode restore: 2 + 4 + 20 + 50 =
    // 76 µs, encoded as scale 3 and value 2.
    encode_l12_threshold(2 + 4 + t_common_mode + t_power_on, &scale, &value);
    // Only prepared here; pcie_config_aspm_l1ss writes both words when an L1.2 state is first
    // switched on.
    link->l1ss_ctl1 = t_common_mode << 8 | scale << 29 | value << 16;
}

// What an endpoint below tolerates, checked against every link on its path to the root; each
// switch on the way adds 1 µs to the L1 exit.
void pcie_aspm_check_latency(pci_dev* endpoint)
{
    // An endpoint known to be in a low-power state sets no limit for now.
    // pcie_aspm_pm_state_change works the limits out again when that changes.
    if (endpoint->power_state != PCI_D0 && endpoint->power_state != PCI_POWER_UNKNOWN)
        return;
    pcie_link_record* link = endpoint->bus->leading_bridge->link_record;
    // The tolerance is stored in the record of the link just above the endpoint, by function
    // number, and the same values are used for every link further up.
    const aspm_latency* acceptable = &link->acceptable_latency[PCI_FUNC(endpoint->devfn)];
    u32 l1_switch_latency = 0;
    for (; link; link = link->parent_link) {
        u8 capable = link->states_capable;
        // L0s is judged for each direction alone, so one may be dropped while the other stays.
        if ((capable & ASPM_STATE_L0S_UP) && link->exit_latency_up.l0s > acceptable->l0s)
            capable &= ~ASPM_STATE_L0S_UP;
        if ((capable & ASPM_STATE_L0S_DW) && link->exit_latency_down.l0s > acceptable->l0s)
            capable &= ~ASPM_STATE_L0S_DW;
        // Both ends have to leave L1, so the slower one counts.
        u32 latency = link->exit_latency_up.l1 > link->exit_latency_down.l1 ? link->exit_latency_up.l1
                                                                            : link->exit_latency_down.l1;
        // An endpoint that tolerates 8000 ns keeps L1 on its own link with an exit latency of
        // 8000. On the next link up the same latency plus 1000 for the switch is 9000, and L1 is
        // dropped there.
        if ((capable & ASPM_STATE_L1) && u64(latency) + l1_switch_latency > acceptable->l1)
            capable &= ~ASPM_STATE_L1;
        // Bits are only taken away here, so checking one endpoint after another leaves what all of
        // them tolerate. Starting afresh needs the reset in pcie_update_aspm_capable.
        link->states_capable = capable & ASPM_STATE_ALL;
        l1_switch_latency += 1000;
    }
}

void pcie_aspm_cap_init(pcie_link_record* link)
{
    aspm_register_info up{}, dw{};
    read_both_ends(link, &up, &dw);
    // With no state in common the record keeps its zeroes, so nothing counts as supported, and the
    // link is spared the clock set-up with its retraining.
    if (!(up.support & dw.support))
        return;

    pcie_aspm_configure_common_clock(link);
    // The common clock may have changed the exit latencies.
    read_both_ends(link, &up, &dw);

    u8 supported = 0, enabled = 0;
    if (dw.support & up.support & 0x1)
        supported |= ASPM_STATE_L0S;
    // L0s works per direction and is entered by the sender. The downstream end's enable bit
    // therefore governs the upstream direction, and the port's bit the downstream one.
    if (dw.enabled & 0x1)
        enabled |= ASPM_STATE_L0S_UP;
    if (up.enabled & 0x1)
        enabled |= ASPM_STATE_L0S_DW;
    link->exit_latency_up.l0s = calc_l0s_latency(up.latency_encoding_l0s);
    link->exit_latency_down.l0s = calc_l0s_latency(dw.latency_encoding_l0s);
    if (dw.support & up.support & 0x2)
        supported |= ASPM_STATE_L1;
    // L1 covers the whole link, so it counts as enabled only when both ends have it enabled.
    if (dw.enabled & up.enabled & 0x2)
        enabled |= ASPM_STATE_L1;
    link->exit_latency_up.l1 = calc_l1_latency(up.latency_encoding_l1);
    link->exit_latency_down.l1 = calc_l1_latency(dw.latency_encoding_l1);

    struct substate {
        u8 state;
        u32 cap_bit;
        u32 ctl1_bit;
    };
    static constexpr substate substates[] = {
        {ASPM_STATE_L1_1, cfg::l1ss_cap_aspm_l1_1, cfg::l1ss_ctl1_aspm_l1_1},
        {ASPM_STATE_L1_2, cfg::l1ss_cap_aspm_l1_2, cfg::l1ss_ctl1_aspm_l1_2},
        {ASPM_STATE_L1_1_PCIPM, cfg::l1ss_cap_pcipm_l1_1, cfg::l1ss_ctl1_pcipm_l1_1},
        {ASPM_STATE_L1_2_PCIPM, cfg::l1ss_cap_pcipm_l1_2, cfg::l1ss_ctl1_pcipm_l1_2},
    };
    // A substate is supported only if both capabilities name it, and counts as enabled only if
    // both control registers have it on.
    for (const substate& s : substates) {
        if (up.l1ss_cap & dw.l1ss_cap & s.cap_bit)
            supported |= s.state;
        if (up.l1ss_ctl1 & dw.l1ss_ctl1 & s.ctl1_bit)
            enabled |= s.state;
    }
    link->states_supported = supported;
    link->states_enabled = enabled;
    // The timing values matter to the L1.2 states only; L1.1 needs none of them.
    if (supported & ASPM_STATE_L1_2_MASK)
        aspm_calc_l1ss_info(link, &up, &dw);

    // What the firmware had enabled becomes the target of the default policy. It must be saved
    // before the first programming changes states_enabled.
    link->states_default = link->states_enabled;
    // Has to come before the endpoint checks below, which narrow states_capable for this link and
    // for those above it.
    link->states_capable = link->states_supported;
    for (pci_dev* f : functions_below(link)) {
        if (pci_pcie_type(f) == cfg::exp_type_pci_bridge) {
            // A bridge to conventional PCI below the port rules out every state. The support is
            // still recorded, but the forbidden mask removes it when the link is programmed.
            link->states_forbidden = ASPM_STATE_ALL;
            break;
        }
    }

    for (pci_dev* f : functions_below(link)) {
        if (!is_endpoint(f))
            continue;
        u32 devcap = 0;
        pcie_capability_read_dword(f, cfg::exp_devcap, &devcap);
        aspm_latency* acc = &link->acceptable_latency[PCI_FUNC(f->devfn)];
        acc->l0s = calc_l0s_acceptable((devcap & cfg::exp_devcap_l0s_acc) >> 6);
        acc->l1 = calc_l1_acceptable((devcap & cfg::exp_devcap_l1_acc) >> 9);
        // Each endpoint is checked as soon as its tolerance is stored, since the check reads it
        // back from this record.
        pcie_aspm_check_latency(f);
    }
}

void pcie_clkpm_cap_init(pcie_link_record* link, bool unsuitable)
{
    bool capable = true, enabled = true;
    for (pci_dev* f : functions_below(link)) {
        u32 lnkcap = 0;
        pcie_capability_read_dword(f, cfg::exp_lnkcap, &lnkcap);
        if (!(lnkcap & cfg::exp_lnkcap_clkpm)) {
            // One function without clock power management rules it out for the link, because all
            // of them share the reference clock.
            capable = enabled = false;
            break;
        }
        u16 lnkctl = 0;
        pcie_capability_read_word(f, cfg::exp_lnkctl, &lnkctl);
        if (!(lnkctl & cfg::exp_lnkctl_clkreq_en))
            enabled = false;
    }
    link->clock_pm_enabled = enabled;
    link->clock_pm_default = enabled;
    // clock_pm_enabled keeps the real register state even on an unsuitable link, so that
    // pcie_set_clkpm sees something to switch off.
    link->clock_pm_capable = capable && !unsuitable;
}

void pcie_set_clkpm_nocheck(pcie_link_record* link, bool enable)
{
    for (pci_dev* f : functions_below(link))
        pcie_capability_clear_and_set_word(f, cfg::exp_lnkctl, cfg::exp_lnkctl_clkreq_en,
                                           enable ? cfg::exp_lnkctl_clkreq_en : 0);
    link->clock_pm_enabled = enable;
}

// A forbidden or incapable link may still be switched off, never on.
void pcie_set_clkpm(pcie_link_record* link, bool enable)
{
    if (!link->clock_pm_capable || link->clock_pm_forbidden)
        enable = false;
    // The cached state saves the register writes when nothing changes.
    if (link->clock_pm_enabled == enable)
        return;
    pcie_set_clkpm_nocheck(link, enable);
}

u8 policy_to_aspm_state(const pcie_link_record* link)
{
    // This is only the wish of the policy. pcie_aspm_link_program cuts it down to what the link
    // can do and may do, so returning every state is fine here.
    switch (aspm_policy_index) {
    case ASPM_POLICY_PERFORMANCE:
        return 0;
    case ASPM_POLICY_POWERSAVE:
        // The substates are left out; only the powersupersave policy asks for them.
        return ASPM_STATE_L0S | ASPM_STATE_L1;
    case ASPM_POLICY_POWERSUPERSAVE:
        return ASPM_STATE_ALL;
    default:
        return link->states_default;
    }
}

bool policy_to_clkpm_state(const pcie_link_record* link)
{
    switch (aspm_policy_index) {
    case ASPM_POLICY_PERFORMANCE:
        return false;
    case ASPM_POLICY_POWERSAVE:
    case ASPM_POLICY_POWERSUPERSAVE:
        return true;
    default:
        return link->clock_pm_default;
    }
}

// The substates must be off on both ends while their timing changes, and L1 itself off while
// an ASPM substate is first enabled.
void pcie_config_aspm_l1ss(pcie_link_record* link, u8 state)
{
    pci_dev* port = link->up_port;
    pci_dev* child = link->down_func0;
    int up_ctl1 = int(link->l1ss_up_cap + cfg::l1ss_ctl1);
    int dw_ctl1 = int(link->l1ss_dw_cap + cfg::l1ss_ctl1);
    // The states that are wanted now and were not on before. With 0110 enabled and 0011 wanted,
    // the exclusive or is 0101 and the result 0001.
    u8 newly = (link->states_enabled ^ state) & state;

    // The substates go off downstream first and come back on upstream first at the end, so the
    // downstream end never has them on while the port has them off.
    config_clear_and_set_dword(child, dw_ctl1, cfg::l1ss_ctl1_l1ss_mask, 0);
    config_clear_and_set_dword(port, up_ctl1, cfg::l1ss_ctl1_l1ss_mask, 0);
    if (newly & (ASPM_STATE_L1_1 | ASPM_STATE_L1_2)) {
        // L1 is not switched back on here. pcie_aspm_link_program, the caller, writes the ASPM
        // control bits of both ends right afterwards.
        pcie_capability_clear_word(child, cfg::exp_lnkctl, cfg::exp_lnkctl_aspm_l1);
        pcie_capability_clear_word(port, cfg::exp_lnkctl, cfg::exp_lnkctl_aspm_l1);
    }
    // The timing is written only when an L1.2 state is newly switched on; while one stays on, the
    // earlier values still hold.
    if (newly & ASPM_STATE_L1_2_MASK) {
        constexpr u32 threshold = cfg::l1ss_ctl1_ltr_l12_th_value | cfg::l1ss_ctl1_ltr_l12_th_scale;
        pci_write_config_dword(port, int(link->l1ss_up_cap + cfg::l1ss_ctl2), link->l1ss_ctl2);
        pci_write_config_dword(child, int(link->l1ss_dw_cap + cfg::l1ss_ctl2), link->l1ss_ctl2);
        // The common-mode restore time goes to the port only, whereas the LTR threshold is written
        // to both ends.
        config_clear_and_set_dword(port, up_ctl1, cfg::l1ss_ctl1_cm_restore_time,
                                   link->l1ss_ctl1 & cfg::l1ss_ctl1_cm_restore_time);
        config_clear_and_set_dword(port, up_ctl1, threshold, link->l1ss_ctl1 & threshold);
        config_clear_and_set_dword(child, dw_ctl1, threshold, link->l1ss_ctl1 & threshold);
    }
    u32 val = 0;
    if (state & ASPM_STATE_L1_1)
        val |= cfg::l1ss_ctl1_aspm_l1_1;
    if (state & ASPM_STATE_L1_2)
        val |= cfg::l1ss_ctl1_aspm_l1_2;
    if (state & ASPM_STATE_L1_1_PCIPM)
        val |= cfg::l1ss_ctl1_pcipm_l1_1;
    if (state & ASPM_STATE_L1_2_PCIPM)
        val |= cfg::l1ss_ctl1_pcipm_l1_2;
    config_clear_and_set_dword(port, up_ctl1, cfg::l1ss_ctl1_l1ss_mask, val);
    config_clear_and_set_dword(child, dw_ctl1, cfg::l1ss_ctl1_l1ss_mask, val);
}

void pcie_aspm_link_program(pcie_link_record* link, u8 state)
{
    pci_dev* port = link->up_port;
    pci_dev* child = link->down_func0;
    // Every request passes this mask, so neither a policy nor a caller can switch on what an
    // endpoint does not tolerate or a driver has forbidden.
    state &= link->states_capable & ~link->states_forbidden;
    // The substates are deeper forms of L1 and mean nothing without it. Forbidding L1 alone thus
    // removes them as well.
    if (!(state & ASPM_STATE_L1))
        state &= ~ASPM_STATE_L1SS;
    // PCI-PM substates are entered through the power states; away from D0 they stay as they
    // are. Only those the link has count: an unsuitable link starts with every state marked
    // enabled so that the first programming clears them all, and must not come out of it
    // still claiming substates it never had.
    if (port->power_state != PCI_D0 || child->power_state != PCI_D0) {
        state &= ~ASPM_STATE_L1_SS_PCIPM;
        state |= link->states_enabled & link->states_supported & ASPM_STATE_L1_SS_PCIPM;
    }
    // Skips all register writes, so states_enabled must match the hardware. The one deliberate
    // exception is an unsuitable link, marked as fully enabled to get past this test.
    if (link->states_enabled == state)
        return;

    u16 port_val = 0, child_val = 0;
    // The mirror of the reading in pcie_aspm_cap_init: the port sends downstream, so L0S_DW is its
    // bit, and L0S_UP belongs to the functions.
    if (state & ASPM_STATE_L0S_DW)
        port_val |= cfg::exp_lnkctl_aspm_l0s;
    if (state & ASPM_STATE_L0S_UP)
        child_val |= cfg::exp_lnkctl_aspm_l0s;
    if (state & ASPM_STATE_L1) {
        port_val |= cfg::exp_lnkctl_aspm_l1;
        child_val |= cfg::exp_lnkctl_aspm_l1;
    }
    // The substates are set up before the ASPM control bits below turn L1 on, so the link cannot
    // enter L1 with half-written timing.
    if (link->states_capable & ASPM_STATE_L1SS)
        pcie_config_aspm_l1ss(link, state);

    // L1 must be enabled upstream before downstream, and disabled the other way round.
    if (state & ASPM_STATE_L1)
        pcie_capability_clear_and_set_word(port, cfg::exp_lnkctl, cfg::exp_lnkctl_aspmc, port_val);
    for (pci_dev* f : functions_below(link))
        pcie_capability_clear_and_set_word(f, cfg::exp_lnkctl, cfg::exp_lnkctl_aspmc, child_val);
    // Exactly one of the two port writes runs: before the functions when L1 is wanted, after them
    // when it is not. The L0s bits go along with either.
    if (!(state & ASPM_STATE_L1))
        pcie_capability_clear_and_set_word(port, cfg::exp_lnkctl, cfg::exp_lnkctl_aspmc, port_val);
    link->states_enabled = state;
}

void pcie_config_aspm_path(pcie_link_record* link)
{
    // Links further up are programmed as well, because an endpoint below may have narrowed their
    // states_capable too.
    for (; link; link = link->parent_link)
        pcie_aspm_link_program(link, policy_to_aspm_state(link));
}

// Every link of the root back to what both ends support, then every endpoint's limits again.
void pcie_update_aspm_capable(pcie_link_record* root)
{
    // The record must be the top of its tree, since other links are matched by comparing their
    // root_link with it.
    BUG_ON(root->parent_link);
    for (pcie_link_record* link : list_entries(&aspm_link_list, &pcie_link_record::list_link))
        if (link->root_link == root)
            link->states_capable = link->states_supported;
    // A second pass is needed because each latency check also narrows the links above. Resetting
    // and checking in one loop could restore states on a link that an endpoint had just ruled out.
    for (pcie_link_record* link : list_entries(&aspm_link_list, &pcie_link_record::list_link)) {
        if (link->root_link != root)
            continue;
        for (pci_dev* f : functions_below(link))
            if (is_endpoint(f))
                pcie_aspm_check_latency(f);
    }
}

// Pre-1.1 devices and conventional functions below the port make the link unusable.
bool pcie_aspm_sanity_check(pci_dev* port)
{
    for (pci_dev* f : list_entries(&port->subordinate->devices, &pci_dev::bus_link)) {
        // The test for conventional functions holds even with ASPM switched off or forced; only
        // the age test below can be bypassed.
        if (!pci_is_pcie(f))
            return false;
        if (aspm_off)
            continue;
        u32 devcap = 0;
        pcie_capability_read_dword(f, cfg::exp_devcap, &devcap);
        // Role-based error reporting came with 1.1: its absence marks an older device.
        if (!(devcap & cfg::exp_devcap_rber) && !aspm_forced) {
            dev_info(&f->dev, "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'\n");
            return false;
        }
    }
    return true;
}

pci_dev* function0_below(pci_dev* port)
{
    for (pci_dev* f : list_entries(&port->subordinate->devices, &pci_dev::bus_link))
        if (f->devfn == PCI_DEVFN(0, 0))
            return f;
    return nullptr;
}

pcie_link_record* alloc_pcie_link_record(pci_dev* port)
{
    pci_dev* func0 = function0_below(port);
    // Without function 0 there is nobody to speak for the downstream end, so the link gets no
    // record and is not managed.
    if (!func0)
        return nullptr;
    void* mem = kzalloc(sizeof(pcie_link_record), GFP_KERNEL);
    if (!mem)
        return nullptr;
    // The memory is zeroed and the record constructed in place, so fields that are not set below
    // start out as none supported and none forbidden.
    pcie_link_record* link = new (mem) pcie_link_record;
    list_init(&link->list_link);
    link->up_port = port;
    link->down_func0 = func0;

    int type = pci_pcie_type(port);
    // For a switch's downstream port, port->bus is the bus inside the switch; one bus further up,
    // the leading bridge is the port at the upper end of the switch's own link.
    pci_bus* above = port->bus->parent;
    if (type == cfg::exp_type_root_port || type == cfg::exp_type_pci_bridge || !above || !above->leading_bridge) {
        link->root_link = link;
    } else {
        pcie_link_record* parent = above->leading_bridge->link_record;
        // If the link above has no record, this one gets none either: the latency check needs an
        // unbroken chain to the root. Nothing is linked yet, so freeing is enough.
        if (!parent) {
            kfree(link);
            return nullptr;
        }
        link->parent_link = parent;
        link->root_link = parent->root_link;
    }
    link->l1ss_up_cap = pci_find_ext_capability(port, cfg::ext_cap_id_l1ss);
    link->l1ss_dw_cap = pci_find_ext_capability(func0, cfg::ext_cap_id_l1ss);
    list_push_back(&link->list_link, &aspm_link_list);
    port->link_record = link;
    return link;
}

pcie_link_record* link_of(pci_dev* dev)
{
    // A downstream port answers for the link below it, any other function for the link above it.
    // No port or no record gives nullptr.
    pci_dev* parent = pcie_downstream_port(dev) ? dev : pci_upstream_bridge(dev);
    return parent ? parent->link_record : nullptr;
}

int disable_link_state(pci_dev* dev, int state, bool take_sem)
{
    // A conventional function has no link to manage, which counts as success; a PCI Express
    // function without a record gives -EINVAL.
    if (!pci_is_pcie(dev))
        return 0;
    pcie_link_record* link = link_of(dev);
    if (!link)
        return -EINVAL;
    if (aspm_off) {
        dev_warn(&dev->dev, "can't disable ASPM; OS doesn't have ASPM control\n");
        return -EPERM;
    }
    if (take_sem)
        down_read(&pci_bus_list_sem);
    {
        // The block ends the mutex's hold before the semaphore is released, the reverse of the
        // order in which they were taken.
        mutex_guard m(&aspm_mutex);
        // The bits go into the record, not just the registers, so a later change of policy meets
        // the same ban.
        if (state & PCIE_LINK_STATE_L0S)
            link->states_forbidden |= ASPM_STATE_L0S;
        if (state & PCIE_LINK_STATE_L1)
            link->states_forbidden |= ASPM_STATE_L1;
        pcie_aspm_link_program(link, policy_to_aspm_state(link));
        if (state & PCIE_LINK_STATE_CLKPM)
            link->clock_pm_forbidden = true;
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    if (take_sem)
        up_read(&pci_bus_list_sem);
    return 0;
}

}  // namespace

void pcie_aspm_init_link_state(pci_dev* port)
{
    pci_bus* below = port->subordinate;
    if (!below)
        return;
    bool unsuitable = !pcie_aspm_sanity_check(port);

    // A port that already has a record is left alone, so scanning its bus again does not make a
    // second one.
    if (!aspm_support_on || port->link_record || !pci_is_pcie(port) || !pcie_downstream_port(port))
        return;
    // A root port behind a bridge is a topology the records cannot describe.
    if (pci_pcie_type(port) == cfg::exp_type_root_port && pci_upstream_bridge(port))
        return;
    if (list_empty(&below->devices))
        return;

    rwsem_read_guard g(&pci_bus_list_sem);
    mutex_guard m(&aspm_mutex);
    pcie_link_record* link = alloc_pcie_link_record(port);
    if (!link)
        return;
    if (unsuitable) {
        // An unsuitable link claims every state as enabled and forbids them all. The target is
        // then 0, differs from the claim, and makes the first programming clear whatever the
        // firmware had left on.
        link->states_enabled = ASPM_STATE_ALL;
        link->states_forbidden = ASPM_STATE_ALL;
    } else {
        pcie_aspm_cap_init(link);
    }
    pcie_clkpm_cap_init(link, unsuitable);

    // The power-saving policies are applied as each function is enabled.
    if (aspm_policy_index != ASPM_POLICY_POWERSAVE && aspm_policy_index != ASPM_POLICY_POWERSUPERSAVE) {
        // The whole path is programmed, since the new endpoints may have narrowed the links above.
        pcie_config_aspm_path(link);
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
}

void pcie_aspm_exit_link_state(pci_dev* dev)
{
    // `dev` is the function being removed, so its link is the one of the port above. It must
    // already be off the bus's device list, as the test below takes an empty list to mean that it
    // was the last.
    pci_dev* port = dev->bus ? dev->bus->leading_bridge : nullptr;
    if (!port || !port->link_record || !port->subordinate)
        return;
    rwsem_read_guard g(&pci_bus_list_sem);
    mutex_guard m(&aspm_mutex);
    pcie_link_record* link = port->link_record;
    if (!list_empty(&port->subordinate->devices)) {
        // Function 0 may go before the others: the record must not keep pointing at it.
        if (link->down_func0 == dev)
            link->down_func0 = list_first_entry(&port->subordinate->devices, &pci_dev::bus_link);
        return;
    }
    // Both pointers are read before the record is freed; they are needed afterwards.
    pcie_link_record* root = link->root_link;
    pcie_link_record* parent = link->parent_link;
    // The link is switched off while its record still exists. Programming needs the states, the
    // port and function 0 from it.
    pcie_aspm_link_program(link, 0);
    list_unlink(&link->list_link);
    port->link_record = nullptr;
    kfree(link);
    // The endpoints that are gone no longer limit the links above, so those are worked out again
    // and may regain states. A root link has nothing above it to update.
    if (parent) {
        pcie_update_aspm_capable(root);
        pcie_config_aspm_path(parent);
    }
}

void pcie_aspm_pm_state_change(pci_dev* port)
{
    if (aspm_off || !port->link_record)
        return;
    rwsem_read_guard g(&pci_bus_list_sem);
    mutex_guard m(&aspm_mutex);
    pcie_link_record* link = port->link_record;
    // Endpoints outside D0 are not counted in the latency check, so a change of power state can
    // both tighten and relax the links on the path.
    pcie_update_aspm_capable(link->root_link);
    pcie_config_aspm_path(link);
}

void pcie_aspm_powersave_config_link(pci_dev* port)
{
    if (aspm_off || !port->link_record)
        return;
    if (aspm_policy_index != ASPM_POLICY_POWERSAVE && aspm_policy_index != ASPM_POLICY_POWERSUPERSAVE)
        return;
    rwsem_read_guard g(&pci_bus_list_sem);
    mutex_guard m(&aspm_mutex);
    pcie_link_record* link = port->link_record;
    // pci_enable_device_hw comes here with the bridge above the function, after putting the
    // function in D0, so its tolerance can be taken into account by then.
    pcie_config_aspm_path(link);
    pcie_set_clkpm(link, policy_to_clkpm_state(link));
}

int pci_disable_link_state(pci_dev* dev, int state) { return disable_link_state(dev, state, true); }
int pci_disable_link_state_locked(pci_dev* dev, int state) { return disable_link_state(dev, state, false); }

bool pcie_aspm_enabled(pci_dev* dev)
{
    pci_dev* bridge = pci_upstream_bridge(dev);
    if (!bridge)
        return false;
    mutex_guard m(&aspm_mutex);
    // Any enabled state counts, L0s in a single direction included. A bridge without a record
    // gives false.
    return bridge->link_record && bridge->link_record->states_enabled;
}

bool pcie_aspm_support_enabled() { return aspm_support_on; }

int pcie_aspm_policy_set(const char* val, const kernel_param*)
{
    if (aspm_off)
        return -EPERM;
    if (!val)
        return -EINVAL;
    // Gives the position of the name in policy_names, or a negative error for an unknown name,
    // which is passed on to the writer.
    int i = sysfs_match_string(policy_names, val);
    if (i < 0)
        return i;
    if (i == aspm_policy_index)
        return 0;
    rwsem_read_guard g(&pci_bus_list_sem);
    mutex_guard m(&aspm_mutex);
    // Set before the loop, because policy_to_aspm_state and policy_to_clkpm_state read it for each
    // link.
    aspm_policy_index = i;
    for (pcie_link_record* link : list_entries(&aspm_link_list, &pcie_link_record::list_link)) {
        pcie_aspm_link_program(link, policy_to_aspm_state(link));
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    return 0;
}

int pcie_aspm_policy_get(char* buffer, const kernel_param*)
{
    int n = 0;
    // The active policy is shown in brackets: with index 1 the line reads "default [performance]
    // powersave powersupersave ", including the space after the last name.
    for (int i = 0; i < int(ARRAY_SIZE(policy_names)); i++)
        n += snprintf(buffer + n, PARAM_GET_BUFFER - n, i == aspm_policy_index ? "[%s] " : "%s ", policy_names[i]);
    n += snprintf(buffer + n, PARAM_GET_BUFFER - n, "\n");
    return n;
}

namespace {

const kernel_param_ops pcie_aspm_policy_ops = {
    .flags = 0,
    .set = pcie_aspm_policy_set,
    .get = pcie_aspm_policy_get,
    .free = nullptr,
};

}  // namespace

// No variable is passed, as the two callbacks work on aspm_policy_index themselves. Mode 0644 lets
// everyone read the policy and only root change it.
component_param_cb(pcie_aspm, policy, &pcie_aspm_policy_ops, nullptr, 0644);

}  // namespace varnu
