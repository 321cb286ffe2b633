// Per-function PCI Express and PCI-X settings, link speed and bandwidth queries, the set-up
// steps for ARI, ACS redirect, Enhanced Allocation and requested alignments, Resizable BAR
// registers, DMA aliases, and the device specifiers of "resource_alignment=" and
// "disable_acs_redir=".
//
// `pci_resource_alignment_param` may be replaced through sysfs while functions are set up:
// it is read and swapped under pci_resource_alignment_lock. Parsing a specifier allocates
// with a sleeping allocation, so the text is copied under the lock and parsed outside it.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ktl/bit.h>
#include <varnu/lock_guard.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace cfg = pcicfg;

// Converts between encoded fields in PCI configuration space and plain bytes, speeds and resource
// ranges, and applies boot parameter text to the functions it names. The register code finds a
// capability, reads a register, then masks and shifts a field, and the setters write the field
// back with its other bits kept. Parameter lists go through pci_dev_spec_match, which answers 1, 0
// or a negative error and gives the entry's end so that a caller can step to the next. Enhanced
// Allocation and requested alignments change dev->resource[] rather than BAR registers. Ranges
// from Enhanced Allocation are marked fixed, and the alignment step skips fixed ranges, so they
// must be recorded before alignments are applied.
DEFINE_SPINLOCK(pci_resource_alignment_lock);

namespace {

// The range test runs first, so with a positive `low` neither zero nor a negative count reaches
// the unsigned cast. 3000 lies within 128 to 4096 but has several bits set and is refused.
bool valid_size(int bytes, int low, int high) { return bytes >= low && bytes <= high && ktl::has_single_bit(unsigned(bytes)); }

// Counts trailing zeros, which equals the logarithm only for a power of two, so callers must pass
// a value that is known to be one.
int log2_of(int bytes) { return ktl::countr_zero(unsigned(bytes)); }

// One flag per message printed once per boot.
bool acs_parse_reported;
bool probe_only_reported;

}  // namespace

// ---- payload, read request, PCI-X read byte count ----

int pcie_get_readrq(pci_dev* dev)
{
    u16 ctl = 0;
    pcie_capability_read_word(dev, cfg::exp_devctl, &ctl);
    // The field counts doublings of 128 bytes: 0 means 128, 2 means 512 and 5 means 4096.
    return 128 << ((ctl & cfg::exp_devctl_readrq) >> 12);
}

int pcie_get_mps(pci_dev* dev)
{
    u16 ctl = 0;
    pcie_capability_read_word(dev, cfg::exp_devctl, &ctl);
    return 128 << ((ctl & cfg::exp_devctl_payload) >> 5);
}

int pcie_set_readrq(pci_dev* dev, int bytes)
{
    if (!valid_size(bytes, 128, 4096))
        return -EINVAL;
    // Under the performance policy a request never exceeds the payload size, so that the
    // completions of a read fit the payloads the path carries.
    if (pcie_mps_policy == PCIE_MPS_PERFORMANCE) {
        // The payload size is 128 shifted left, so the clamped value is still a power of two and
        // log2_of stays exact. A request for 4096 on a function with a 256 byte payload writes 256
        // and reports success; pcie_get_readrq tells what was really set.
        int mps = pcie_get_mps(dev);
        if (mps < bytes)
            bytes = mps;
    }
    // 512 bytes has logarithm 9, giving code 2 and the register value 0x2000.
    u16 v = u16((log2_of(bytes) - 7) << 12);
    return pcie_capability_clear_and_set_word(dev, cfg::exp_devctl, cfg::exp_devctl_readrq, v);
}

int pcie_set_mps(pci_dev* dev, int bytes)
{
    if (!valid_size(bytes, 128, 4096))
        return -EINVAL;
    int v = log2_of(bytes) - 7;
    // pcie_mps_supported holds the code, not bytes: 512 becomes code 2, which fails on a function
    // whose limit is 1 (256 bytes). Unlike the read request size, a payload that is too large is
    // refused rather than reduced.
    if (v > dev->pcie_mps_supported)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, cfg::exp_devctl, cfg::exp_devctl_payload, u16(v << 5));
}

namespace {

// A register of the PCI-X capability: 0, or -EINVAL without the capability or when the read
// fails.
int pcix_read(pci_dev* dev, int reg, u32* val)
{
    u8 pos = pci_find_capability(dev, cfg::cap_id_pcix);
    if (!pos)
        return -EINVAL;
    int rc;
    // The command register is 16 bits wide and is read as a word; the status register takes a full
    // dword. The word is widened so that callers handle both as u32.
    if (reg == cfg::pcix_command) {
        u16 v;
        rc = pci_read_config_word(dev, pos + reg, &v);
        *val = v;
    } else {
        rc = pci_read_config_dword(dev, pos + reg, val);
    }
    return rc ? -EINVAL : 0;
}

}  // namespace

int pcix_get_max_mmrbc(pci_dev* dev)
{
    u32 stat;
    if (int rc = pcix_read(dev, cfg::pcix_status, &stat))
        return rc;
    // The status register gives the largest count the function supports, while pcix_get_mmrbc
    // reads the count in use from the command register. Both encode doublings of 512, so 3 means
    // 4096.
    return 512 << ((stat & cfg::pcix_status_max_read) >> 21);
}

int pcix_get_mmrbc(pci_dev* dev)
{
    u32 cmd;
    if (int rc = pcix_read(dev, cfg::pcix_command, &cmd))
        return rc;
    return 512 << ((cmd & cfg::pcix_cmd_max_read) >> 2);
}

int pcix_set_mmrbc(pci_dev* dev, int bytes)
{
    if (!valid_size(bytes, 512, 4096))
        return -EINVAL;
    u32 v = u32(log2_of(bytes) - 9);
    u32 stat, cmd;
    if (int rc = pcix_read(dev, cfg::pcix_status, &stat))
        return rc;
    // Both sides are codes, so no conversion to bytes is needed: a request for 2048 (code 2) on a
    // function limited to 1024 (code 1) ends here with -E2BIG.
    if (v > (stat & cfg::pcix_status_max_read) >> 21)
        return -E2BIG;
    if (int rc = pcix_read(dev, cfg::pcix_command, &cmd))
        return rc;
    u32 old = (cmd & cfg::pcix_cmd_max_read) >> 2;
    // A value already in place succeeds without a write, even on a bus that forbids raising it.
    if (old == v)
        return 0;
    // The bus flag blocks only an increase. Going from 2048 down to 512 is still allowed.
    if (v > old && (dev->bus->bus_flags & PCI_BUS_NO_MMRBC))
        return -EIO;
    cmd = (cmd & ~u32(cfg::pcix_cmd_max_read)) | (v << 2);
    u8 pos = pci_find_capability(dev, cfg::cap_id_pcix);
    if (pci_write_config_word(dev, pos + cfg::pcix_command, u16(cmd)))
        return -EIO;
    return 0;
}

// ---- AtomicOps ----

int pci_enable_atomic_ops_to_root(pci_dev* dev, u32 comp_caps)
{
    if (!pci_is_pcie(dev))
        return -EINVAL;
    // Only endpoint types may be enabled as requesters here; ports and bridges get -EINVAL.
    switch (pci_pcie_type(dev)) {
    case cfg::exp_type_endpoint:
    case cfg::exp_type_leg_end:
    case cfg::exp_type_rc_end:
        break;
    default:
        return -EINVAL;
    }
    // The whole path to the root is checked before anything is written, so a failure at any bridge
    // leaves the function's control register as it was.
    for (pci_dev* bridge = pci_upstream_bridge(dev); bridge; bridge = pci_upstream_bridge(bridge)) {
        u32 cap = 0;
        pcie_capability_read_dword(bridge, cfg::exp_devcap2, &cap);
        int type = pci_pcie_type(bridge);
        if (type == cfg::exp_type_root_port) {
            // The root port completes the operations, so it must have every bit in `comp_caps`;
            // one that offers only some of the requested sizes is refused. Switch ports only pass
            // the requests on and need just the routing bit.
            if ((cap & comp_caps) != comp_caps)
                return -EINVAL;
        } else if (type == cfg::exp_type_upstream || type == cfg::exp_type_downstream) {
            if (!(cap & cfg::exp_devcap2_atomic_route))
                return -EINVAL;
        }
        // Requests leave a switch towards the root through its upstream port, so an egress block
        // there would stop them even though the port can route.
        if (type == cfg::exp_type_upstream) {
            u16 ctl2 = 0;
            pcie_capability_read_word(bridge, cfg::exp_devctl2, &ctl2);
            if (ctl2 & cfg::exp_devctl2_atomic_egress_block)
                return -EINVAL;
        }
    }
    pcie_capability_set_word(dev, cfg::exp_devctl2, cfg::exp_devctl2_atomic_req);
    return 0;
}

// ---- link speed, width and bandwidth ----

pci_bus_speed pcie_link_speed_code(u16 lnksta)
{
    unsigned int cls = lnksta & cfg::exp_lnksta_cls;
    // The cast relies on the speed enumerators being consecutive from PCIE_SPEED_2_5GT. Class 3
    // lands two places after it, on 8 GT/s, and class 0 is reported as unknown.
    if (cls >= 1 && cls <= 5)
        return pci_bus_speed(PCIE_SPEED_2_5GT + cls - 1);
    return PCI_SPEED_UNKNOWN;
}

const char* pcie_speed_text(pci_bus_speed speed)
{
    switch (speed) {
    case PCIE_SPEED_2_5GT: return "2.5 GT/s";
    case PCIE_SPEED_5_0GT: return "5 GT/s";
    case PCIE_SPEED_8_0GT: return "8 GT/s";
    case PCIE_SPEED_16_0GT: return "16 GT/s";
    default: return "Unknown speed";
    }
}

// Usable Mb/s for one lane, after line encoding. 2.5 GT/s loses a fifth to 8b/10b and gives 2000;
// 8 GT/s with 128b/130b gives 7876. A speed without an entry gives 0.
u32 pcie_lane_bandwidth(pci_bus_speed speed)
{
    switch (speed) {
    case PCIE_SPEED_2_5GT: return 2000;
    case PCIE_SPEED_5_0GT: return 4000;
    case PCIE_SPEED_8_0GT: return 7876;
    case PCIE_SPEED_16_0GT: return 15753;
    default: return 0;
    }
}

pci_bus_speed pcie_get_speed_cap(pci_dev* dev)
{
    u32 cap2 = 0;
    pcie_capability_read_dword(dev, cfg::exp_lnkcap2, &cap2);
    // Link Capabilities 2 lists every supported speed; older functions leave it 0.
    if (cap2) {
        constexpr struct {
            u32 bit;
            pci_bus_speed speed;
        } speeds[] = {
            {cfg::exp_lnkcap2_sls_32_0gb, PCIE_SPEED_32_0GT}, {cfg::exp_lnkcap2_sls_16_0gb, PCIE_SPEED_16_0GT},
            {cfg::exp_lnkcap2_sls_8_0gb, PCIE_SPEED_8_0GT},   {cfg::exp_lnkcap2_sls_5_0gb, PCIE_SPEED_5_0GT},
            {cfg::exp_lnkcap2_sls_2_5gb, PCIE_SPEED_2_5GT},
        };
        // The table runs from fastest to slowest, so the first bit found is the maximum. A new
        // speed must be inserted in that order.
        for (const auto& s : speeds)
            if (cap2 & s.bit)
                return s.speed;
        return PCI_SPEED_UNKNOWN;
    }
    u32 cap = 0;
    pcie_capability_read_dword(dev, cfg::exp_lnkcap, &cap);
    // Reached only when the newer register reads 0, so just the two oldest speed codes are
    // accepted.
    switch (cap & cfg::exp_lnkcap_sls) {
    case 2: return PCIE_SPEED_5_0GT;
    case 1: return PCIE_SPEED_2_5GT;
    default: return PCI_SPEED_UNKNOWN;
    }
}

u8 pcie_get_width_cap(pci_dev* dev)
{
    u32 cap = 0;
    pcie_capability_read_dword(dev, cfg::exp_lnkcap, &cap);
    // A register that reads 0 is taken as having no link data. Otherwise the field is the lane
    // count itself: 0x100 shifted right by 4 is 16 lanes.
    if (!cap)
        return PCIE_LNK_WIDTH_UNKNOWN;
    return u8((cap & cfg::exp_lnkcap_mlw) >> 4);
}

u32 pcie_bandwidth_capable(pci_dev* dev, pci_bus_speed* speed, u8* width)
{
    pci_bus_speed s = pcie_get_speed_cap(dev);
    u8 w = pcie_get_width_cap(dev);
    // Either output pointer may be null. They are filled before the unknown check, so a caller
    // that gets 0 can still see which of the two was missing.
    if (speed)
        *speed = s;
    if (width)
        *width = w;
    if (s == PCI_SPEED_UNKNOWN || w == PCIE_LNK_WIDTH_UNKNOWN)
        return 0;
    return w * pcie_lane_bandwidth(s);
}

u32 pcie_bandwidth_available(pci_dev* dev, pci_dev** limiting, pci_bus_speed* speed, u8* width)
{
    // The outputs get defined values first, so they can be read even when `dev` is null and the
    // loop never runs.
    if (speed)
        *speed = PCI_SPEED_UNKNOWN;
    if (width)
        *width = PCIE_LNK_WIDTH_UNKNOWN;
    if (limiting)
        *limiting = nullptr;
    u32 bw = 0;
    // Separates "no link seen yet" from a link whose figure is 0. Testing `bw` for 0 instead would
    // let a faster link further up replace such a link as the limit.
    bool recorded = false;
    for (; dev; dev = pci_upstream_bridge(dev)) {
        u16 lnksta = 0;
        pcie_capability_read_word(dev, cfg::exp_lnksta, &lnksta);
        pci_bus_speed s = pcie_link_speed_code(lnksta);
        u8 w = u8((lnksta & cfg::exp_lnksta_nlw) >> 4);
        // Each link counts at its current speed and width, not at what it could do. A function at
        // 8 GT/s x4 gives 31504 Mb/s; a 2.5 GT/s x8 link above it gives 16000 and becomes the
        // limit.
        u32 next = w * pcie_lane_bandwidth(s);
        // An equal figure further up wins: the report names the link nearest the root.
        if (!recorded || next <= bw) {
            recorded = true;
            bw = next;
            if (limiting)
                *limiting = dev;
            if (speed)
                *speed = s;
            if (width)
                *width = w;
        }
    }
    return bw;
}

namespace {

// Compares what the function could do with what the path to the root gives now. A limited path is
// logged for both callers, a full-speed one only when `verbose` is set. Figures are in Mb/s, so
// 31504 prints as 31.504 Gb/s.
void report_link_status(pci_dev* dev, bool verbose)
{
    pci_bus_speed cap_speed, speed;
    u8 cap_width, width;
    pci_dev* limiting;
    u32 capable = pcie_bandwidth_capable(dev, &cap_speed, &cap_width);
    u32 avail = pcie_bandwidth_available(dev, &limiting, &speed, &width);
    if (avail >= capable && verbose)
        dev_info(&dev->dev, "%u.%03u Gb/s available PCIe bandwidth (%s x%d link)\n", capable / 1000,
                 capable % 1000, pcie_speed_text(cap_speed), cap_width);
    else if (avail < capable)
        dev_info(&dev->dev,
                 "%u.%03u Gb/s available PCIe bandwidth, limited by %s x%d link at %s (capable of %u.%03u Gb/s with %s x%d link)\n",
                 avail / 1000, avail % 1000, pcie_speed_text(speed), width, limiting ? pci_name(limiting) : "<unknown>",
                 capable / 1000, capable % 1000, pcie_speed_text(cap_speed), cap_width);
}

}  // namespace

void pcie_print_link_status(pci_dev* dev) { report_link_status(dev, true); }

void pcie_report_link_status(pci_dev* dev) { report_link_status(dev, false); }

// ---- set-up steps ----

void pci_configure_ari(pci_dev* dev)
{
    // Function 0 alone decides, because the setting lives in the bridge and applies to everything
    // behind it.
    if (pcie_ari_off || !pci_is_pcie(dev) || dev->devfn)
        return;
    pci_dev* bridge = dev->bus->leading_bridge;
    if (!bridge || !pci_is_pcie(bridge))
        return;
    u32 cap = 0;
    pcie_capability_read_dword(bridge, cfg::exp_devcap2, &cap);
    if (!(cap & cfg::exp_devcap2_ari))
        return;
    // The bit is cleared as well as set, so a device without ARI does not inherit the setting from
    // one that was behind the bridge before. ari_enabled must change together with the register.
    if (pci_find_ext_capability(dev, cfg::ext_cap_id_ari)) {
        pcie_capability_set_word(bridge, cfg::exp_devctl2, cfg::exp_devctl2_ari);
        bridge->ari_enabled = true;
    } else {
        pcie_capability_clear_word(bridge, cfg::exp_devctl2, cfg::exp_devctl2_ari);
        bridge->ari_enabled = false;
    }
}

void pci_acs_setup(pci_dev* dev)
{
    const char* text = pci_acs_redir_param;
    if (!text)
        return;
    bool match = false;
    for (const char* p = text; *p;) {
        const char* end = p;
        int rc = pci_dev_spec_match(dev, p, &end);
        // An entry that cannot be parsed ends the scan and leaves ACS unchanged for this function.
        // Entries after a match are never parsed, so an error there goes unnoticed for the
        // matching function.
        if (rc < 0) {
            if (!acs_parse_reported) {
                acs_parse_reported = true;
                pr_info("PCI: Can't parse disable_acs_redir parameter: %s\n", text);
            }
            return;
        }
        if (rc == 1) {
            match = true;
            break;
        }
        if (*end != ';' && *end != ',')
            break;
        p = end + 1;
    }
    if (!match)
        return;
    // A result of 0 or more means the quirk has dealt with this function. A negative one falls
    // through to the standard capability.
    if (pci_quirk_disable_acs_redirect(dev) >= 0)
        return;
    u16 pos = pci_find_ext_capability(dev, cfg::ext_cap_id_acs);
    if (!pos) {
        dev_warn(&dev->dev, "cannot disable ACS redirect for this hardware as it does not have ACS capabilities\n");
        return;
    }
    u16 ctrl;
    pci_read_config_word(dev, pos + cfg::acs_ctrl, &ctrl);
    ctrl &= u16(~(cfg::acs_rr | cfg::acs_cr | cfg::acs_ec));
    pci_write_config_word(dev, pos + cfg::acs_ctrl, ctrl);
    dev_info(&dev->dev, "disabled ACS redirect\n");
}

namespace {

// One Enhanced Allocation entry at `offset`: the offset of the next one, which follows from
// the entry's own size whatever becomes of this one.
int ea_read_entry(pci_dev* dev, int offset)
{
    const int entry = offset;
    u32 dw0;
    pci_read_config_dword(dev, offset, &dw0);
    offset += 4;
    // The size field counts the dwords after the first. A value of 2 gives 12 bytes: header, base
    // and maximum offset. With both halves 64-bit it is 4, giving 20 bytes.
    const int size = int(((dw0 & cfg::ea_es) + 1) << 2);
    const int next = entry + size;
    if (!(dw0 & cfg::ea_enable))
        return next;
    unsigned int bei = (dw0 & cfg::ea_bei) >> 4;
    unsigned int prop = (dw0 & cfg::ea_pp) >> 8;
    // Primary properties 8 to 0xfc are reserved: the secondary ones say what the range is.
    if (prop >= 8 && prop <= 0xfc)
        prop = (dw0 & cfg::ea_sp) >> 16;
    if (prop > 7)
        return next;

    struct resource* res;
    // An ordinary BAR accepts only properties 0 to 2; with 3 or 4 the entry is reported as
    // unsupported.
    if (bei <= 5 && prop <= 2)
        res = &dev->resource[bei];
    else if (bei == 8)
        res = &dev->resource[PCI_ROM_RESOURCE];
    else {
        dev_err(&dev->dev, "Unsupported EA entry BEI: %u\n", bei);
        return next;
    }
    unsigned long flags;
    switch (prop) {
    case 0:
    case 4: flags = IORESOURCE_MEM; break;
    case 1:
    case 3: flags = IORESOURCE_MEM | IORESOURCE_PREFETCH; break;
    case 2: flags = IORESOURCE_IO; break;
    default:
        dev_err(&dev->dev, "Unsupported EA properties: %#x\n", prop);
        return next;
    }
    flags |= IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;

    u32 base, max_offset;
    pci_read_config_dword(dev, offset, &base);
    offset += 4;
    pci_read_config_dword(dev, offset, &max_offset);
    offset += 4;
    // Resources are 32-bit here: a range above 4 GB cannot be used.
    bool too_high = false;
    // The upper dwords follow both lower ones, base first, and exist only for a half marked
    // 64-bit. Keeping this order makes `offset` end where the entry should, which the size check
    // below depends on.
    const u32 halves[] = {base, max_offset};
    for (u32 half : halves) {
        if (!(half & cfg::ea_is_64))
            continue;
        u32 upper;
        pci_read_config_dword(dev, offset, &upper);
        offset += 4;
        flags |= IORESOURCE_MEM_64;
        too_high |= upper != 0;
    }
    if (too_high)
        return next;
    resource_size_t start = base & cfg::ea_field_mask;
    // The two low bits of the field are not part of the offset; setting them makes `end` the last
    // byte of the range. An offset of 0xffc gives start + 0xfff, a 4 KB range.
    resource_size_t end = start + ((max_offset & cfg::ea_field_mask) | 3);
    // The sum wraps in 32 bits when the range runs past the top of the address space, which shows
    // as an end below the start.
    if (end < start) {
        dev_err(&dev->dev, "EA Entry crosses address boundary\n");
        return next;
    }
    if (size != offset - entry) {
        dev_err(&dev->dev, "EA Entry Size (%d) does not match length read (%d)\n", size, offset - entry);
        return next;
    }
    // The resource is written only after every check has passed, so a rejected entry leaves its
    // previous contents in place.
    res->name = pci_name(dev);
    res->start = start;
    res->end = end;
    res->flags = flags;
    if (bei <= 5)
        dev_info(&dev->dev, "BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", int(bei), res, prop);
    else
        dev_info(&dev->dev, "ROM: %pR (from Enhanced Allocation, properties %#02x)\n", res, prop);
    return next;
}

}  // namespace

void pci_ea_init(pci_dev* dev)
{
    u8 pos = pci_find_capability(dev, cfg::cap_id_ea);
    if (!pos)
        return;
    u8 entries;
    pci_read_config_byte(dev, pos + cfg::ea_num_ent, &entries);
    entries &= cfg::ea_num_ent_mask;
    int offset = pos + (dev->header_type == cfg::header_type_bridge ? cfg::ea_first_ent_bridge : cfg::ea_first_ent);
    // Entries vary in length, so each position comes from the one before it, including entries
    // that were disabled or rejected.
    for (int i = 0; i < entries; i++)
        offset = ea_read_entry(dev, offset);
}

namespace {

// The alignment "resource_alignment=" asks for the function: 0 for none; `resize` set when an
// entry named the function.
resource_size_t requested_alignment(pci_dev* dev, bool* resize)
{
    char* text = nullptr;
    {
        spin_lock_guard g(&pci_resource_alignment_lock);
        if (pci_resource_alignment_param && *pci_resource_alignment_param) {
            if (pci_has_policy(PCI_FLAG_PROBE_ONLY)) {
                // The lock is dropped before printing, since the message does not need the
                // parameter.
                g.unlock();
                if (!probe_only_reported) {
                    probe_only_reported = true;
                    pr_info("PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
                }
                return 0;
            }
            // The spinlock is held, so this allocation must not sleep. If it fails, `text` stays
            // null and the function gets the machine default, as it does with no parameter.
            text = kstrdup(pci_resource_alignment_param, GFP_ATOMIC);
        }
    }
    resource_size_t align = pcibios_machine_default_alignment();
    if (!text)
        return align;
    for (const char* p = text; *p;) {
        int order = 12;
        int count = 0;
        // An entry may start with an order and '@'. For "20@0000:01:00.0" the order is 20, `count`
        // is 2 and `p` moves on 3 characters, asking for 1 MB.
        if (sscanf(p, "%d%n", &order, &count) == 1 && p[count] == '@') {
            if (order > 63) {
                pr_err("PCI: Invalid requested alignment (order %d)\n", order);
                order = 12;
            }
            p += count + 1;
        } else {
            // The scan may have stored a number that belongs to the device address, such as the 0
            // of "0000:01:00.0", so the 4 KB default is put back.
            order = 12;
        }
        const char* end = p;
        int rc = pci_dev_spec_match(dev, p, &end);
        if (rc == 1) {
            *resize = true;
            // Only orders 0 to 31 fit the 32-bit shift. A negative order or one from 32 to 63
            // gives 0, which the caller treats as no request.
            align = order >= 0 && order <= 31 ? resource_size_t(1u << order) : 0;
            break;
        }
        if (rc < 0) {
            pr_err("PCI: Can't parse resource_alignment parameter: %s\n", p);
            break;
        }
        if (*end != ';' && *end != ',')
            break;
        p = end + 1;
    }
    kfree(text);
    return align;
}

}  // namespace

void pci_apply_resource_alignment(pci_dev* dev)
{
    bool resize = false;
    resource_size_t align = requested_alignment(dev, &resize);
    if (!align)
        return;
    if (dev->header_type == cfg::header_type_normal && (dev->class_code >> 8) == 0x0600) {
        dev_warn(&dev->dev, "Can't reassign resources to host bridge\n");
        return;
    }
    u16 cmd;
    pci_read_config_word(dev, cfg::command, &cmd);
    // Memory decoding goes off before the ranges change, so the function stops answering at
    // addresses its resources are about to give up.
    pci_write_config_word(dev, cfg::command, cmd & ~cfg::cmd_memory);

    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        struct resource* r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_MEM))
            continue;
        if (r->flags & IORESOURCE_PCI_FIXED) {
            dev_info(&dev->dev, "BAR%d %pR: ignoring requested alignment %#llx\n", i, r, (unsigned long long)align);
            continue;
        }
        resource_size_t size = resource_size(r);
        // A BAR is aligned to its own size, so one at least as large as the request already meets
        // it.
        if (size >= align)
            continue;
        dev_info(&dev->dev, "BAR%d %pR: requesting alignment to %#llx\n", i, r, (unsigned long long)align);
        // For a 4 KB BAR and a 64 KB request, `resize` grows the range to 0 through 0xffff.
        // Otherwise the size stays 4 KB and the start carries the alignment: 0x10000 through
        // 0x10fff, with the flag telling that `start` is an alignment.
        if (resize) {
            r->start = 0;
            r->end = align - 1;
        } else {
            r->flags &= ~IORESOURCE_SIZEALIGN;
            r->flags |= IORESOURCE_STARTALIGN;
            r->start = align;
            r->end = align + size - 1;
        }
        r->flags |= IORESOURCE_UNSET;
    }
    // The windows are sized again around the realigned BARs behind the bridge.
    if (dev->header_type == cfg::header_type_bridge) {
        for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM; i++) {
            struct resource* r = &dev->resource[i];
            if (!(r->flags & IORESOURCE_MEM))
                continue;
            r->flags |= IORESOURCE_UNSET;
            // The end must be computed before the start is cleared, because resource_size uses
            // both. A window at 0xe0000000 to 0xe00fffff becomes 0 to 0xfffff, with its size kept.
            r->end = resource_size(r) - 1;
            r->start = 0;
        }
        pci_close_bridge_windows(dev);
    }
}

namespace {

ssize_t resource_alignment_show(bus_type*, char* buf)
{
    spin_lock_guard g(&pci_resource_alignment_lock);
    const char* text = pci_resource_alignment_param;
    // Two bytes of the page are held back for the newline and the terminating NUL. Text that
    // already ends in a newline does not get another.
    size_t n = text ? strnlen(text, PAGE_SIZE - 2) : 0;
    memcpy(buf, text ? text : "", n);
    if (!n || buf[n - 1] != '\n')
        buf[n++] = '\n';
    buf[n] = '\0';
    return ssize_t(n);
}

ssize_t resource_alignment_store(bus_type*, const char* buf, size_t count)
{
    // Allocated before the lock is taken, because GFP_KERNEL may sleep. If it fails, the old
    // parameter stays in force.
    char* text = kstrndup(buf, count, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    char* old;
    {
        spin_lock_guard g(&pci_resource_alignment_lock);
        old = pci_resource_alignment_param;
        pci_resource_alignment_param = text;
    }
    // Readers use the pointer only while holding the lock and otherwise work on a copy, so after
    // the swap nobody can still be reading the old text.
    kfree(old);
    return ssize_t(count);
}

}  // namespace

bus_attribute pci_bus_attr_resource_alignment = {
    .attr = {.name = "resource_alignment", .mode = 0644},
    .show = resource_alignment_show,
    .store = resource_alignment_store,
};

// ---- Resizable BAR ----

int pci_rebar_find_pos(pci_dev* dev, int bar)
{
    u16 pos = pci_find_ext_capability(dev, cfg::ext_cap_id_rebar);
    if (!pos)
        return -ENOTSUPP;
    u32 ctrl;
    pci_read_config_dword(dev, pos + cfg::rebar_ctrl, &ctrl);
    unsigned int entries = (ctrl & cfg::rebar_ctrl_nbar_mask) >> 5;
    // The first control register holds the number of entries for the whole capability. Entries are
    // 8 bytes apart, and the returned position is that of the matching entry, so callers add the
    // register offsets to it directly.
    for (unsigned int i = 0; i < entries; i++, pos += 8) {
        pci_read_config_dword(dev, pos + cfg::rebar_ctrl, &ctrl);
        if (int(ctrl & cfg::rebar_ctrl_bar_idx) == bar)
            return pos;
    }
    // The capability exists but does not list this BAR, as opposed to -ENOTSUPP for a function
    // without the capability.
    return -ENOENT;
}

u32 pci_rebar_get_possible_sizes(pci_dev* dev, int bar)
{
    int pos = pci_rebar_find_pos(dev, bar);
    if (pos < 0)
        return 0;
    u32 cap;
    pci_read_config_dword(dev, pos + cfg::rebar_cap, &cap);
    // After the shift, bit n stands for 1 MB << n, so bit 8 means 256 MB. A result of 0 means the
    // BAR cannot be resized.
    cap = (cap & cfg::rebar_cap_sizes) >> 4;
    // This GPU's BAR 0 reports fewer sizes than it decodes.
    if (dev->vendor == 0x1002 && dev->device == 0x731f && bar == 0 && cap == 0x7000)
        cap = 0x3f000;
    return cap;
}

int pci_rebar_get_current_size(pci_dev* dev, int bar)
{
    int pos = pci_rebar_find_pos(dev, bar);
    if (pos < 0)
        return pos;
    u32 ctrl;
    pci_read_config_dword(dev, pos + cfg::rebar_ctrl, &ctrl);
    return int((ctrl & cfg::rebar_ctrl_bar_size) >> 8);
}

// `size` is the same code that pci_rebar_get_current_size returns, 8 for 256 MB, not a byte count.
// It should be one that pci_rebar_get_possible_sizes lists, as it is not compared here. Only the
// register changes; dev->resource[] is left to the caller.
int pci_rebar_set_size(pci_dev* dev, int bar, int size)
{
    int pos = pci_rebar_find_pos(dev, bar);
    if (pos < 0)
        return pos;
    u32 ctrl;
    pci_read_config_dword(dev, pos + cfg::rebar_ctrl, &ctrl);
    ctrl = (ctrl & ~cfg::rebar_ctrl_bar_size) | ((u32(size) << 8) & cfg::rebar_ctrl_bar_size);
    pci_write_config_dword(dev, pos + cfg::rebar_ctrl, ctrl);
    return 0;
}

// ---- DMA aliases ----

void pci_dma_alias_add(pci_dev* dev, unsigned int first, unsigned int count)
{
    if (first >= 256 || !count)
        return;
    // Comparing with the room left avoids adding two caller values that could overflow. With
    // `first` 250 and `count` 10, the count becomes 6 and the last alias is 255.
    if (count > 256 - first)
        count = 256 - first;
    // The bitmap is allocated on the first alias and reused afterwards, so later calls add to the
    // earlier aliases.
    if (!dev->dma_alias_bitmap) {
        constexpr size_t words = 256 / (8 * sizeof(unsigned long));
        dev->dma_alias_bitmap = static_cast<unsigned long*>(kzalloc(words * sizeof(unsigned long), GFP_KERNEL));
        if (!dev->dma_alias_bitmap) {
            dev_warn(&dev->dev, "Unable to allocate DMA alias mask\n");
            return;
        }
    }
    for (unsigned int devfn = first; devfn < first + count; devfn++)
        __set_bit(devfn, dev->dma_alias_bitmap);
    unsigned int last = first + count - 1;
    if (count == 1)
        dev_info(&dev->dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(first), int(PCI_FUNC(first)));
    else
        dev_info(&dev->dev, "Enabling fixed DMA alias for devfn range from %02x.%d to %02x.%d\n", PCI_SLOT(first),
                 int(PCI_FUNC(first)), PCI_SLOT(last), int(PCI_FUNC(last)));
}

// ---- device specifiers ----

namespace {

int id_spec_match(pci_dev* dev, const char* p, const char** end)
{
    unsigned short vendor, device, subvendor = 0, subdevice = 0;
    int count = 0;
    // The longer form is tried first, because the two-field scan would also accept it and leave
    // `end` in the middle of the entry.
    if (sscanf(p, "%hx:%hx:%hx:%hx%n", &vendor, &device, &subvendor, &subdevice, &count) != 4) {
        // A failed four-field scan may have stored a subsystem vendor already, which would
        // otherwise narrow the match.
        subvendor = subdevice = 0;
        count = 0;
        if (sscanf(p, "%hx:%hx%n", &vendor, &device, &count) != 2)
            return -EINVAL;
    }
    *end = p + count;
    // A zero field matches any value.
    return (!vendor || vendor == dev->vendor) && (!device || device == dev->device) &&
           (!subvendor || subvendor == dev->subsystem_vendor) && (!subdevice || subdevice == dev->subsystem_device);
}

// The path is walked from its last step up: each step must be the current function's
// devfn, and the bridge above becomes the current function. The head then names the bus
// where the walk ended.
int path_spec_match(pci_dev* dev, char* path)
{
    // For "0000:00:1c.0/00.0" the function must be 00.0 and the bridge above it 00:1c.0. Cutting
    // the string at the slash makes the next strrchr find the step before.
    for (char* step = strrchr(path, '/'); step; step = strrchr(path, '/')) {
        unsigned int slot, func;
        int count = -1;
        // `count` stays -1 unless the scan reaches its end, and a character left at step[count]
        // means trailing text. Either one makes the path invalid.
        if (sscanf(step, "/%x.%x%n", &slot, &func, &count) != 2 || count < 0 || step[count])
            return -EINVAL;
        if (dev->devfn != PCI_DEVFN(slot, func))
            return 0;
        dev = pci_upstream_bridge(dev);
        if (!dev)
            return 0;
        *step = '\0';
    }
    unsigned int seg, bus, slot, func;
    int count = -1;
    if (sscanf(path, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4 || count < 0 || path[count]) {
        // The domain may be left out and then means 0. The failed scan has already stored the bus
        // number of "01:00.0" in `seg`, so it must be reset.
        seg = 0;
        count = -1;
        if (sscanf(path, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3 || count < 0 || path[count])
            return -EINVAL;
    }
    return seg == unsigned(pci_domain_nr(dev->bus)) && bus == dev->bus->number && dev->devfn == PCI_DEVFN(slot, func);
}

}  // namespace

int pci_dev_spec_match(pci_dev* dev, const char* text, const char** end)
{
    if (!strncmp(text, "pci:", 4))
        return id_spec_match(dev, text + 4, end);
    const char* stop = strchrnul(text, ';');
    // The path is copied because path_spec_match cuts it up while walking, and the caller's text
    // must stay whole for the entries that follow.
    char* path = kstrndup(text, size_t(stop - text), GFP_KERNEL);
    if (!path)
        return -ENOMEM;
    *end = stop;
    int rc = path_spec_match(dev, path);
    kfree(path);
    return rc;
}

}  // namespace varnu
