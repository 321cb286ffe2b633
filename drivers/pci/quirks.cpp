// The fixup table's dispatcher and the quirk tables looked up by device rather than by pass:
// device-specific resets, device-specific Access Control Services operations, and the
// vendor-id read of one switch that must not validate sources while a function below it
// latches its bus number.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/timekeeping.h>

namespace varnu {

bool pci_final_fixups_enabled;

// The records of each pass, gathered by the linker into a section of the pass's name; the
// image's linker script lays the eight out in one read-only run and defines their bounds (the
// host's are empty passes, tests/host/platform/pci_fixup_table.cpp).
#define PCI_FIXUP_SECTION_BOUNDS(pass)                            \
    extern "C" const pci_fixup __start_pci_fixup_##pass[];        \
    extern "C" const pci_fixup __stop_pci_fixup_##pass[];
PCI_FIXUP_SECTION_BOUNDS(early)
PCI_FIXUP_SECTION_BOUNDS(header)
PCI_FIXUP_SECTION_BOUNDS(final)
PCI_FIXUP_SECTION_BOUNDS(enable)
PCI_FIXUP_SECTION_BOUNDS(resume)
PCI_FIXUP_SECTION_BOUNDS(suspend)
PCI_FIXUP_SECTION_BOUNDS(resume_early)
PCI_FIXUP_SECTION_BOUNDS(suspend_late)
#undef PCI_FIXUP_SECTION_BOUNDS

namespace {

struct fixup_range {
    const pci_fixup* first;
    const pci_fixup* end;
};

// By pass number.
fixup_range fixup_ranges[] = {
    {__start_pci_fixup_early, __stop_pci_fixup_early},
    {__start_pci_fixup_header, __stop_pci_fixup_header},
    {__start_pci_fixup_final, __stop_pci_fixup_final},
    {__start_pci_fixup_enable, __stop_pci_fixup_enable},
    {__start_pci_fixup_resume, __stop_pci_fixup_resume},
    {__start_pci_fixup_suspend, __stop_pci_fixup_suspend},
    {__start_pci_fixup_resume_early, __stop_pci_fixup_resume_early},
    {__start_pci_fixup_suspend_late, __stop_pci_fixup_suspend_late},
};

constexpr s64 SLOW_FIXUP = 10000;  // in units of 1024 ns

bool fixup_matches(const pci_fixup* f, const pci_dev* dev)
{
    // Most records name a vendor: they are told apart by it before the class is worked out.
    if (f->vendor != PCI_FIXUP_ANY_ID && f->vendor != dev->vendor)
        return false;
    u32 cls = f->class_shift >= 32 ? 0 : dev->class_code >> f->class_shift;
    if (f->class_code != PCI_FIXUP_ANY_CLASS && f->class_code != cls)
        return false;
    if (f->vendor != PCI_FIXUP_ANY_ID && f->vendor != dev->vendor)
        return false;
    return f->device == PCI_FIXUP_ANY_ID || f->device == dev->device;
}

bool id_matches(u16 want_vendor, u16 want_device, const pci_dev* dev)
{
    return (want_vendor == PCI_FIXUP_ANY_ID || want_vendor == dev->vendor) &&
           (want_device == PCI_FIXUP_ANY_ID || want_device == dev->device);
}

}  // namespace

namespace {

void run_fixup(const pci_fixup* f, pci_dev* dev)
{
    if (initcall_debug)
        dev_info(&dev->dev, "calling  %pS @ %i\n", reinterpret_cast<void*>(f->hook), current->pid);
    ktime_t start = ktime_get();
    f->hook(dev);
    s64 duration = ktime_to_ns(ktime_get() - start) >> 10;
    if (initcall_debug || duration > SLOW_FIXUP)
        dev_info(&dev->dev, "%pS took %lld usecs\n", reinterpret_cast<void*>(f->hook), (long long)duration);
}

unsigned vendor_bucket(u16 vendor)
{
    return vendor == PCI_FIXUP_ANY_ID ? PCI_FIXUP_BUCKETS : (vendor ^ (vendor >> 5) ^ (vendor >> 10)) % PCI_FIXUP_BUCKETS;
}

// Each pass's index, built at start-up (none on the host: its passes are empty).
pci_fixup_index fixup_indexes[sizeof(fixup_ranges) / sizeof(fixup_ranges[0])];

}  // namespace

void pci_run_fixup_range(pci_dev* dev, const pci_fixup* first, const pci_fixup* end)
{
    for (const pci_fixup* f = first; f < end; f++) {
        // The class is tested afresh for every record: a hook may change it for the next.
        if (fixup_matches(f, dev))
            run_fixup(f, dev);
    }
}

int pci_fixup_index_build(pci_fixup_index* index, const pci_fixup* first, const pci_fixup* end)
{
    *index = {};
    if (first >= end)
        return 0;
    size_t count = size_t(end - first);
    if (count > 0xffff)
        return -E2BIG;
    auto* slots = static_cast<u16*>(kmalloc(count * sizeof(u16), GFP_KERNEL));
    if (!slots)
        return -ENOMEM;
    u16 fill[PCI_FIXUP_BUCKETS + 1] = {};
    for (size_t i = 0; i < count; i++)
        fill[vendor_bucket(first[i].vendor)]++;
    u16 at = 0;
    for (unsigned b = 0; b <= PCI_FIXUP_BUCKETS; b++) {
        index->start[b] = at;
        at = u16(at + fill[b]);
        fill[b] = index->start[b];
    }
    index->start[PCI_FIXUP_BUCKETS + 1] = at;
    for (size_t i = 0; i < count; i++)
        slots[fill[vendor_bucket(first[i].vendor)]++] = u16(i);
    index->slots = slots;
    return 0;
}

void pci_run_fixup_indexed(pci_dev* dev, const pci_fixup* first, const pci_fixup* end,
                           const pci_fixup_index* index)
{
    if (!index->slots || index->start[PCI_FIXUP_BUCKETS + 1] != size_t(end - first)) {
        pci_run_fixup_range(dev, first, end);
        return;
    }
    const u16 vendor = dev->vendor;
    const unsigned b = vendor_bucket(vendor);
    const u16* own = index->slots + index->start[b];
    const u16* own_end = index->slots + index->start[b + 1];
    const u16* any = index->slots + index->start[PCI_FIXUP_BUCKETS];
    const u16* any_end = index->slots + index->start[PCI_FIXUP_BUCKETS + 1];
    if (b == PCI_FIXUP_BUCKETS)
        own = own_end;  // a function reading as "any vendor": the one bucket is walked once
    // The two buckets merged by position: table order.
    while (own < own_end || any < any_end) {
        u16 pos = (any >= any_end || (own < own_end && *own < *any)) ? *own++ : *any++;
        const pci_fixup* f = first + pos;
        if (!fixup_matches(f, dev))
            continue;
        run_fixup(f, dev);
        if (dev->vendor != vendor) {
            // The hook changed the vendor: the buckets no longer say what matches.
            pci_run_fixup_range(dev, f + 1, end);
            return;
        }
    }
}

namespace {

int pci_fixup_indexes_build()
{
    for (size_t pass = 0; pass < sizeof(fixup_ranges) / sizeof(fixup_ranges[0]); pass++)
        (void)pci_fixup_index_build(&fixup_indexes[pass], fixup_ranges[pass].first, fixup_ranges[pass].end);
    return 0;
}

}  // namespace

core_initcall(pci_fixup_indexes_build);

void pci_fixup_device(pci_fixup_pass pass, pci_dev* dev)
{
    if (unsigned(pass) >= sizeof(fixup_ranges) / sizeof(fixup_ranges[0]))
        return;
    if (pass == PCI_FIXUP_FINAL && !pci_final_fixups_enabled)
        return;
    pci_run_fixup_indexed(dev, fixup_ranges[pass].first, fixup_ranges[pass].end, &fixup_indexes[pass]);
}

// ---- device-specific resets and ACS operations ----

// The routines are in quirk_resets.cpp.
const pci_quirk_reset_entry pci_quirk_reset_table[] = {
    {0x8086, 0x10ed, pci_quirk_reset_flr_only},
    {0x8086, 0x0156, pci_quirk_reset_intel_graphics},
    {0x8086, 0x0166, pci_quirk_reset_intel_graphics},
    {0x144d, 0xa804, pci_quirk_reset_nvme_disable_flr},
    {0x8086, 0x0953, pci_quirk_reset_flr_and_wait},
    {0x1425, PCI_FIXUP_ANY_ID, pci_quirk_reset_keep_master},
    {0x19e5, 0x375e, pci_quirk_reset_vf_handshake},
    {0, 0, nullptr},
};

const pci_quirk_acs_ops pci_quirk_acs_ops_table[2] = {
    {0x8086, PCI_FIXUP_ANY_ID, pci_quirk_intel_pch_acs_enable, nullptr},
    {0x8086, PCI_FIXUP_ANY_ID, pci_quirk_intel_spt_acs_enable, pci_quirk_intel_spt_acs_redirect_disable},
};

int pci_quirk_reset(pci_dev* dev, bool probe)
{
    for (const pci_quirk_reset_entry* e = pci_quirk_reset_table; e->reset; e++)
        if (id_matches(e->vendor, e->device, dev))
            return e->reset(dev, probe);
    return -ENOTTY;
}

namespace {

int run_acs_ops(pci_dev* dev, int (*pci_quirk_acs_ops::*routine)(pci_dev*))
{
    for (const pci_quirk_acs_ops& e : pci_quirk_acs_ops_table) {
        if (!(e.*routine) || !id_matches(e.vendor, e.device, dev))
            continue;
        int ret = (e.*routine)(dev);
        if (ret >= 0)
            return ret;
    }
    return -ENOTTY;
}

}  // namespace

int pci_quirk_enable_acs(pci_dev* dev) { return run_acs_ops(dev, &pci_quirk_acs_ops::enable_acs); }

int pci_quirk_disable_acs_redirect(pci_dev* dev) { return run_acs_ops(dev, &pci_quirk_acs_ops::disable_acs_redir); }

// ---- the switch that latches bus numbers only with Source Validation off ----

namespace {

constexpr int ACS_CTRL = 6;
constexpr u16 ACS_SOURCE_VALIDATION = 0x0001;

}  // namespace

bool pci_idt_vendor_id_read(pci_bus* bus, int devfn, u32* l, int timeout_ms)
{
    pci_dev* bridge = bus->leading_bridge;
    int pos = bridge ? pci_find_ext_capability(bridge, pcicfg::ext_cap_id_acs) : 0;
    u16 ctrl = 0;
    if (pos) {
        pci_read_config_word(bridge, pos + ACS_CTRL, &ctrl);
        if (ctrl & ACS_SOURCE_VALIDATION)
            pci_write_config_word(bridge, pos + ACS_CTRL, ctrl & ~ACS_SOURCE_VALIDATION);
    }
    // The read of the scan: no-device answers refused, a function still initialising waited for.
    bool found = pci_bus_read_dev_vendor_id(bus, devfn, l, timeout_ms);
    // The identifier is read-only; the write is what makes the function take its bus number.
    if (found)
        pci_bus_write_config_word(bus, devfn, pcicfg::vendor_id, 0);
    if (ctrl & ACS_SOURCE_VALIDATION)
        pci_write_config_word(bridge, pos + ACS_CTRL, ctrl);
    return found;
}

}  // namespace varnu
