// The PCI Express and bridge settings this system owns, applied as each function is added
// (Max Payload Size against the bridge above, Extended Tags, Relaxed Ordering, LTR, bridge
// SERR forwarding), and the fabric-wide Max Payload Size tuning after a whole hierarchy is
// scanned, by pcie_mps_policy.
//
// A function whose payload is larger than its link partner accepts gets its packets dropped as
// malformed, so a mismatch is corrected where the policy allows and reported where it does not.
#include <varnu/device.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>

namespace varnu {

namespace cfg = pcicfg;

namespace {

constexpr u16 quirk_no_relaxed_ordering_root = 0x800;

int mps_bytes(int code) { return 128 << code; }

// The root port above a function, or null.
pci_dev* root_port_of(pci_dev* dev)
{
    for (pci_dev* b = pci_upstream_bridge(dev); b; b = pci_upstream_bridge(b))
        if (pci_is_pcie(b) && pci_pcie_type(b) == cfg::exp_type_root_port)
            return b;
    return nullptr;
}

pci_host_bridge* host_bridge_of(pci_dev* dev)
{
    pci_bus* bus = dev->bus;
    while (bus->parent)
        bus = bus->parent;
    return bus->bridge ? to_pci_host_bridge(bus->bridge) : nullptr;
}

void configure_mps(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return;
    int mpss = mps_bytes(dev->pcie_mps_supported);
    if (pci_pcie_type(dev) == cfg::exp_type_rc_end) {
        // Nothing sits between an integrated endpoint and the root complex to match against.
        int mps = pcie_mps_policy == PCIE_MPS_PEER2PEER ? 128 : mpss;
        if (pcie_set_mps(dev, mps))
            dev_warn(&dev->dev,
                     "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
                     mps);
        return;
    }
    pci_dev* bridge = pci_upstream_bridge(dev);
    if (!bridge || !pci_is_pcie(bridge))
        return;
    int mps = pcie_get_mps(dev);
    int p_mps = pcie_get_mps(bridge);
    if (mps == p_mps)
        return;
    if (pcie_mps_policy == PCIE_MPS_TUNE_OFF) {
        dev_warn(&dev->dev,
                 "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
                 mps, dev_name(&bridge->dev), p_mps);
        return;
    }
    if (pcie_mps_policy != PCIE_MPS_DEFAULT)
        return;
    // A root port serves only this link, so it can come down to what the function can do.
    if (mpss < p_mps && pci_pcie_type(bridge) == cfg::exp_type_root_port) {
        int bridge_mpss = mps_bytes(bridge->pcie_mps_supported);
        pcie_set_mps(bridge, mpss);
        dev_info(&dev->dev, "Upstream bridge's Max Payload Size set to %d (was %d, max %d)\n", mpss, p_mps,
                 bridge_mpss);
        p_mps = pcie_get_mps(bridge);
    }
    if (pcie_set_mps(dev, p_mps)) {
        dev_warn(&dev->dev,
                 "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
                 p_mps);
        return;
    }
    dev_info(&dev->dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, mpss);
}

void configure_relaxed_ordering(pci_dev* dev)
{
    if (!pcie_relaxed_ordering_enabled(dev))
        return;
    pci_dev* root = root_port_of(dev);
    if (!root || !(root->quirk_flags & quirk_no_relaxed_ordering_root))
        return;
    pcie_capability_clear_word(dev, cfg::exp_devctl, cfg::exp_devctl_relax_en);
    dev_info(&dev->dev, "Relaxed Ordering disabled because the Root Port didn't support it\n");
}

void configure_ltr(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return;
    u32 cap = 0;
    pcie_capability_read_dword(dev, cfg::exp_devcap2, &cap);
    if (!(cap & cfg::exp_devcap2_ltr))
        return;
    pci_dev* bridge = pci_upstream_bridge(dev);
    bool is_root = pci_pcie_type(dev) == cfg::exp_type_root_port;
    u16 ctl = 0;
    pcie_capability_read_word(dev, cfg::exp_devctl2, &ctl);
    if (ctl & cfg::exp_devctl2_ltr_en) {
        if (is_root || (bridge && bridge->ltr_on_path))
            dev->ltr_on_path = true;
        return;
    }
    // LTR may be turned on only once every port above reports it.
    pci_host_bridge* host = host_bridge_of(dev);
    if (host && host->os_owns_ltr && (is_root || (bridge && bridge->ltr_on_path))) {
        pcie_capability_set_word(dev, cfg::exp_devctl2, cfg::exp_devctl2_ltr_en);
        dev->ltr_on_path = true;
    }
}

void configure_serr(pci_dev* dev)
{
    if (dev->header_type != cfg::header_type_bridge)
        return;
    u16 ctl = 0;
    pci_read_config_word(dev, cfg::bridge_control, &ctl);
    if (!(ctl & cfg::bridge_ctl_serr))
        pci_write_config_word(dev, cfg::bridge_control, u16(ctl | cfg::bridge_ctl_serr));
}

// ---- fabric tuning ----

int lower_mpss(pci_dev* dev, void* data)
{
    u8* smallest = static_cast<u8*>(data);
    if (!pci_is_pcie(dev))
        return 0;
    // A switch port that takes hot-plugged devices cannot know what will appear: only the
    // smallest payload is safe behind it.
    if (dev->hotplug_bridge && pci_pcie_type(dev) != cfg::exp_type_root_port)
        *smallest = 0;
    if (*smallest > dev->pcie_mps_supported)
        *smallest = dev->pcie_mps_supported;
    return 0;
}

void configure_mps_of(pci_dev* dev, int smallest)
{
    int mps;
    if (pcie_mps_policy == PCIE_MPS_PERFORMANCE) {
        mps = mps_bytes(dev->pcie_mps_supported);
        pci_dev* bridge = pci_upstream_bridge(dev);
        bool on_root = !dev->bus->parent;
        if (!on_root && pci_pcie_type(dev) != cfg::exp_type_root_port && bridge) {
            int p_mps = pcie_get_mps(bridge);
            if (p_mps < mps)
                mps = p_mps;
        }
    } else {
        mps = mps_bytes(smallest);
    }
    if (pcie_set_mps(dev, mps))
        dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

void configure_mrrs(pci_dev* dev)
{
    if (pcie_mps_policy != PCIE_MPS_PERFORMANCE)
        return;
    int mps = pcie_get_mps(dev);
    int mrrs = pcie_get_readrq(dev);
    // A read request larger than the payload comes back split; the payload size is the safe
    // figure, and a device that refuses it gets ever smaller ones.
    while (mrrs != mps && mps >= 128) {
        if (!pcie_set_readrq(dev, mps))
            break;
        dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
        mps /= 2;
    }
    if (mps < 128)
        dev_err(&dev->dev,
                "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with pci=pcie_bus_safe\n");
}

int configure_device_mps(pci_dev* dev, void* data)
{
    if (!pci_is_pcie(dev))
        return 0;
    if (pcie_mps_policy == PCIE_MPS_TUNE_OFF || pcie_mps_policy == PCIE_MPS_DEFAULT)
        return 0;
    int smallest = *static_cast<u8*>(data);
    int orig = pcie_get_mps(dev);
    configure_mps_of(dev, smallest);
    configure_mrrs(dev);
    dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
             mps_bytes(dev->pcie_mps_supported), orig, pcie_get_readrq(dev));
    return 0;
}

}  // namespace

void pcie_set_extended_tags(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return;
    u32 cap = 0;
    pcie_capability_read_dword(dev, cfg::exp_devcap, &cap);
    if (!(cap & cfg::exp_devcap_ext_tag))
        return;
    u16 ctl = 0;
    pcie_capability_read_word(dev, cfg::exp_devctl, &ctl);
    pci_host_bridge* host = host_bridge_of(dev);
    if (host && host->ext_tags_forbidden) {
        if (ctl & cfg::exp_devctl_ext_tag) {
            dev_info(&dev->dev, "disabling Extended Tags\n");
            pcie_capability_clear_word(dev, cfg::exp_devctl, cfg::exp_devctl_ext_tag);
        }
        return;
    }
    if (!(ctl & cfg::exp_devctl_ext_tag)) {
        dev_info(&dev->dev, "enabling Extended Tags\n");
        pcie_capability_set_word(dev, cfg::exp_devctl, cfg::exp_devctl_ext_tag);
    }
}

void pci_configure_features(pci_dev* dev)
{
    configure_mps(dev);
    pcie_set_extended_tags(dev);
    configure_relaxed_ordering(dev);
    configure_ltr(dev);
    configure_serr(dev);
}

void pcie_bus_configure_settings(pci_bus* bus)
{
    pci_dev* bridge = bus->leading_bridge;
    if (!bridge || !pci_is_pcie(bridge))
        return;
    u8 smallest = 0;
    if (pcie_mps_policy == PCIE_MPS_SAFE) {
        smallest = bridge->pcie_mps_supported;
        lower_mpss(bridge, &smallest);
        pci_walk_bus(bus, lower_mpss, &smallest);
    }
    configure_device_mps(bridge, &smallest);
    pci_walk_bus(bus, configure_device_mps, &smallest);
}

}  // namespace varnu
