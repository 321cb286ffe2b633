// PCI Express Advanced Error Reporting, the device side: the capability found at scan, the
// reporting enables drivers turn on and off, the status registers cleared at set-up and after
// every state restore, and the per-function counters in sysfs. The root-port service that would
// take the error interrupts and count is not part of this system, so pci_aer_usable() is false:
// the port services never offer it and the counters stay 0.
//
// When the platform firmware owns a function's error reporting (both ownership flags set),
// nothing here touches its registers: they are the firmware's to read and clear.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace cfg = pcicfg;

namespace {

bool firmware_owns(const pci_dev* dev) { return dev->aer_fw_owner_valid && dev->aer_fw_first; }

// Reads a status register and writes the value back: every set bit is write-1-to-clear.
void clear_status(pci_dev* dev, int reg)
{
    u32 status = 0;
    pci_read_config_dword(dev, dev->aer_cap_pos + reg, &status);
    pci_write_config_dword(dev, dev->aer_cap_pos + reg, status);
}

// ---- statistics files ----

constexpr const char* cor_names[16] = {
    "RxErr", nullptr, nullptr, nullptr, nullptr, nullptr, "BadTLP", "BadDLLP",
    "Rollover", nullptr, nullptr, nullptr, "Timeout", "NonFatalErr", "CorrIntErr", "HeaderOF",
};
constexpr const char* uncor_names[26] = {
    "Undefined", nullptr, nullptr, nullptr, "DLP", "SDES", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "TLP", "FCP", "CmpltTO", "CmpltAbrt", "UnxCmplt", "RxOF",
    "MalfTLP", "ECRC", "UnsupReq", "ACSViol", "UncorrIntErr", "BlockedTLP", "AtomicOpBlocked",
    "TLPBlockedErr",
};

// One of the three per-bit statistics files.
struct bit_stats {
    const u64* (*counts)(const pci_aer_counters* c);
    int bits;
    const char* const* names;
    const char* unnamed;  // the field's name, for bits without a name of their own
    u64 pci_aer_counters::*total;
    const char* total_name;
};

ssize_t show_bit_stats(device* d, const bit_stats& s, char* buf)
{
    const pci_aer_counters* c = to_pci_dev(d)->aer_counters;
    if (!c)
        return 0;
    const u64* counts = s.counts(c);
    int len = 0;
    for (int i = 0; i < s.bits; i++) {
        if (s.names[i])
            len += sysfs_emit_at(buf, len, "%s %llu\n", s.names[i], (unsigned long long)counts[i]);
        else if (counts[i])
            len += sysfs_emit_at(buf, len, "%s_bit[%d] %llu\n", s.unnamed, i, (unsigned long long)counts[i]);
    }
    len += sysfs_emit_at(buf, len, "TOTAL_%s %llu\n", s.total_name, (unsigned long long)(c->*s.total));
    return len;
}

constexpr bit_stats cor_stats = {[](const pci_aer_counters* c) { return &c->dev_cor_errs[0]; }, 16, cor_names,
                                 "dev_cor_errs", &pci_aer_counters::dev_total_err_cor, "ERR_COR"};
constexpr bit_stats fatal_stats = {[](const pci_aer_counters* c) { return &c->dev_fatal_errs[0]; }, 26,
                                   uncor_names, "dev_fatal_errs", &pci_aer_counters::dev_total_err_fatal,
                                   "ERR_FATAL"};
constexpr bit_stats nonfatal_stats = {[](const pci_aer_counters* c) { return &c->dev_nonfatal_errs[0]; }, 26,
                                      uncor_names, "dev_nonfatal_errs",
                                      &pci_aer_counters::dev_total_err_nonfatal, "ERR_NONFATAL"};

template <const bit_stats& S>
ssize_t bit_stats_show(device* d, device_attribute*, char* buf)
{
    return show_bit_stats(d, S, buf);
}

template <u64 pci_aer_counters::*Total>
ssize_t rootport_total_show(device* d, device_attribute*, char* buf)
{
    const pci_aer_counters* c = to_pci_dev(d)->aer_counters;
    return c ? sysfs_emit(buf, "%llu\n", (unsigned long long)(c->*Total)) : 0;
}

device_attribute dev_attr_aer_dev_correctable = {{"aer_dev_correctable", 0444}, bit_stats_show<cor_stats>, nullptr};
device_attribute dev_attr_aer_dev_fatal = {{"aer_dev_fatal", 0444}, bit_stats_show<fatal_stats>, nullptr};
device_attribute dev_attr_aer_dev_nonfatal = {{"aer_dev_nonfatal", 0444}, bit_stats_show<nonfatal_stats>, nullptr};
device_attribute dev_attr_aer_rootport_total_err_cor = {
    {"aer_rootport_total_err_cor", 0444}, rootport_total_show<&pci_aer_counters::rootport_total_err_cor>, nullptr};
device_attribute dev_attr_aer_rootport_total_err_fatal = {
    {"aer_rootport_total_err_fatal", 0444}, rootport_total_show<&pci_aer_counters::rootport_total_err_fatal>,
    nullptr};
device_attribute dev_attr_aer_rootport_total_err_nonfatal = {
    {"aer_rootport_total_err_nonfatal", 0444},
    rootport_total_show<&pci_aer_counters::rootport_total_err_nonfatal>, nullptr};

attribute* aer_stats_attrs[] = {
    &dev_attr_aer_dev_correctable.attr,
    &dev_attr_aer_dev_fatal.attr,
    &dev_attr_aer_dev_nonfatal.attr,
    &dev_attr_aer_rootport_total_err_cor.attr,
    &dev_attr_aer_rootport_total_err_fatal.attr,
    &dev_attr_aer_rootport_total_err_nonfatal.attr,
    nullptr,
};
constexpr int FIRST_ROOTPORT_ATTR = 3;

// Functions with counters show the three device files; root ports among them the three totals.
umode_t aer_stats_visible(kobject* kobj, attribute* attr, int index)
{
    pci_dev* dev = to_pci_dev(kobj_to_dev(kobj));
    if (!dev->aer_counters)
        return 0;
    if (index >= FIRST_ROOTPORT_ATTR && !(pci_is_pcie(dev) && pci_pcie_type(dev) == cfg::exp_type_root_port))
        return 0;
    return attr->mode;
}

}  // namespace

const attribute_group pci_aer_stats_group = {
    .name = nullptr,
    .visible_mode = aer_stats_visible,
    .bin_visible_mode = nullptr,
    .attrs = aer_stats_attrs,
    .bin_attr_list = nullptr,
};

void pci_aer_setup(pci_dev* dev)
{
    dev->aer_cap_pos = pci_find_ext_capability(dev, cfg::ext_cap_id_err);
    if (!dev->aer_cap_pos)
        return;
    // Without memory the function works as before; it only has no statistics files.
    dev->aer_counters = static_cast<pci_aer_counters*>(kzalloc(sizeof(pci_aer_counters), GFP_KERNEL));
    pci_aer_clear_status_regs(dev);
}

void pci_aer_teardown(pci_dev* dev)
{
    kfree(dev->aer_counters);
    dev->aer_counters = nullptr;
}

bool pci_aer_usable() { return false; }

int pci_enable_pcie_error_reporting(pci_dev* dev)
{
    if (firmware_owns(dev) || !dev->aer_cap_pos)
        return -EIO;
    return pci_status_to_errno(pcie_capability_set_word(dev, cfg::exp_devctl, cfg::exp_devctl_err_report));
}

int pci_disable_pcie_error_reporting(pci_dev* dev)
{
    if (firmware_owns(dev))
        return -EIO;
    return pci_status_to_errno(pcie_capability_clear_word(dev, cfg::exp_devctl, cfg::exp_devctl_err_report));
}

int pci_cleanup_aer_uncorrect_error_status(pci_dev* dev)
{
    if (!dev->aer_cap_pos || firmware_owns(dev))
        return -EIO;
    u32 status = 0, severity = 0;
    pci_read_config_dword(dev, dev->aer_cap_pos + cfg::err_uncor_status, &status);
    pci_read_config_dword(dev, dev->aer_cap_pos + cfg::err_uncor_sever, &severity);
    // Fatal errors are left for the recovery that a fatal error starts.
    status &= ~severity;
    if (status)
        pci_write_config_dword(dev, dev->aer_cap_pos + cfg::err_uncor_status, status);
    return 0;
}

int pci_aer_clear_status_regs(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return -ENODEV;
    if (!dev->aer_cap_pos || firmware_owns(dev))
        return -EIO;
    if (pci_pcie_type(dev) == cfg::exp_type_root_port)
        clear_status(dev, cfg::err_root_status);
    clear_status(dev, cfg::err_cor_status);
    clear_status(dev, cfg::err_uncor_status);
    return 0;
}

}  // namespace varnu
