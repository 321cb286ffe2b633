// The PCI subsystem's boot options: the "pci=" keyword list (an early option, parsed before
// the scan reads any of its tunables) and the three PCI Express options of the main parse.
// The keyword list is cut in place; the two texts kept beyond start-up are copied at the pure
// level, since the command line they point into is freed with the init sections.
#include <varnu/cmdline.h>
#include <varnu/device.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

int pci_realloc_mode = -1;
bool pci_early_dump_enabled;
resource_size_t pci_cardbus_io_window = 256;
resource_size_t pci_cardbus_mem_window = 64 * 1024 * 1024;
resource_size_t pci_hotplug_io_extra = 256;
resource_size_t pci_hotplug_mem_extra = 2 * 1024 * 1024;
unsigned int pci_hotplug_bus_count = 1;
bool pci_domains_enabled = true;
bool pcie_ari_off;
bool pcie_ats_off;
char* pci_resource_alignment_param;
char* pci_acs_redir_param;
u8 pci_cls_units;
u8 pci_cls_default_units = 8;
bool port_services_off;
bool port_services_native;
bool pci_bridge_d3_off;
bool pci_bridge_d3_force_on;
int aspm_policy_index;
bool aspm_off;
bool aspm_support_on = true;
bool aspm_forced;
bool pci_sysfs_ready;
pci_vga_state_hook pci_vga_state_hook_fn;

namespace {

constexpr int REALLOC_OFF = 0;
constexpr int REALLOC_ON = 2;

void realloc_value(const char* value)
{
    if (strcmp(value, "off") == 0)
        pci_realloc_mode = REALLOC_OFF;
    else if (strcmp(value, "on") == 0)
        pci_realloc_mode = REALLOC_ON;
}

// One keyword. `exact` keywords are the whole item; the others begin it and their value (if
// any) follows the keyword.
struct pci_keyword {
    const char* word;
    bool exact;
    void (*apply)(char* value);
};

resource_size_t size_value(const char* value)
{
    return memparse(value, nullptr);
}

const pci_keyword pci_keywords[] = {
    {"nomsi", true, [](char*) {}},  // this system has no MSI
    {"noats", false,
     [](char*) {
         pr_info("PCIe: ATS is disabled\n");
         pcie_ats_off = true;
     }},
    {"noaer", true, [](char*) {}},  // error reporting is never available here
    {"earlydump", true, [](char*) { pci_early_dump_enabled = true; }},
    {"realloc=", false, [](char* v) { realloc_value(v); }},
    {"realloc", false, [](char*) { realloc_value("on"); }},
    {"nodomains", true, [](char*) { pci_domains_enabled = false; }},
    {"noari", false, [](char*) { pcie_ari_off = true; }},
    {"cbiosize=", false, [](char* v) { pci_cardbus_io_window = size_value(v); }},
    {"cbmemsize=", false, [](char* v) { pci_cardbus_mem_window = size_value(v); }},
    {"resource_alignment=", false, [](char* v) { pci_resource_alignment_param = v; }},
    {"ecrc=", false, [](char*) {}},
    {"hpiosize=", false, [](char* v) { pci_hotplug_io_extra = size_value(v); }},
    {"hpmemsize=", false, [](char* v) { pci_hotplug_mem_extra = size_value(v); }},
    {"hpbussize=", false,
     [](char* v) {
         unsigned long n = simple_strtoul(v, nullptr, 0);
         // A bus count beyond the 8-bit bus numbers falls back to the default.
         pci_hotplug_bus_count = n > 255 ? 1 : static_cast<unsigned int>(n);
     }},
    {"pcie_bus_tune_off", false, [](char*) { pcie_mps_policy = PCIE_MPS_TUNE_OFF; }},
    {"pcie_bus_safe", false, [](char*) { pcie_mps_policy = PCIE_MPS_SAFE; }},
    {"pcie_bus_perf", false, [](char*) { pcie_mps_policy = PCIE_MPS_PERFORMANCE; }},
    {"pcie_bus_peer2peer", false, [](char*) { pcie_mps_policy = PCIE_MPS_PEER2PEER; }},
    {"pcie_scan_all", false, [](char*) { pci_set_policy(PCI_FLAG_SCAN_ALL_PCIE); }},
    {"disable_acs_redir=", false, [](char* v) { pci_acs_redir_param = v; }},
};

void pci_option_item(char* item)
{
    for (const pci_keyword& k : pci_keywords) {
        size_t n = strlen(k.word);
        if (k.exact ? strcmp(item, k.word) == 0 : strncmp(item, k.word, n) == 0) {
            k.apply(item + n);
            return;
        }
    }
    pr_err("PCI: Unknown option `%s'\n", item);
}

}  // namespace

void pci_options_parse(char* list)
{
    // The platform's own option hook would see each item first; this one's hands every item
    // back as it is, so there is nothing to offer it.
    while (char* item = strsep(&list, ",")) {
        if (*item)
            pci_option_item(item);
    }
}

__init_text int pci_option(char* text)
{
    if (!text)
        return -EINVAL;
    pci_options_parse(text);
    return 0;
}

__init_text int pcie_ports_option(char* text)
{
    if (text && strncmp(text, "compat", 6) == 0)
        port_services_off = true;
    else if (text && strncmp(text, "native", 6) == 0)
        port_services_native = true;
    return 1;
}

__init_text int pcie_port_pm_option(char* text)
{
    if (text && strcmp(text, "off") == 0)
        pci_bridge_d3_off = true;
    else if (text && strcmp(text, "force") == 0)
        pci_bridge_d3_force_on = true;
    return 1;
}

__init_text int pcie_aspm_option(char* text)
{
    if (text && strcmp(text, "off") == 0) {
        aspm_policy_index = 0;
        aspm_off = true;
        aspm_support_on = false;
        pr_info("PCIe ASPM is disabled\n");
    } else if (text && strcmp(text, "force") == 0) {
        aspm_forced = true;
        pr_info("PCIe ASPM is forcibly enabled\n");
    }
    return 1;
}

void pci_vga_state_hook_set(pci_vga_state_hook hook)
{
    pci_vga_state_hook_fn = hook;
}

int pci_final_fixups_run(pci_dev* (*next)(pci_dev* from))
{
    constexpr int BYTES_PER_UNIT = 4;
    if (pci_cls_units)
        pr_info("PCI: CLS %u bytes\n", pci_cls_units * BYTES_PER_UNIT);
    pci_final_fixups_enabled = true;
    u8 common = 0;
    for (pci_dev* dev = next(nullptr); dev; dev = next(dev)) {
        pci_fixup_device(PCI_FIXUP_FINAL, dev);
        if (pci_cls_units)
            continue;
        u8 units = 0;
        pci_read_config_byte(dev, pcicfg::cache_line_size, &units);
        if (!units)
            continue;
        if (!common)
            common = units;
        else if (units != common) {
            dev_info(&dev->dev, "CLS mismatch (%u != %u), using %u bytes\n", common * BYTES_PER_UNIT,
                     units * BYTES_PER_UNIT, pci_cls_default_units * BYTES_PER_UNIT);
            pci_cls_units = pci_cls_default_units;
        }
    }
    if (!pci_cls_units) {
        pr_info("PCI: CLS %u bytes, default %u\n", common * BYTES_PER_UNIT, pci_cls_default_units * BYTES_PER_UNIT);
        pci_cls_units = common ? common : pci_cls_default_units;
    }
    return 0;
}

namespace {

// The two texts point into the early copy of the command line, which goes with the init
// sections. Without memory the option is dropped rather than left dangling.
__init_text int pci_saved_options_copy()
{
    if (pci_resource_alignment_param)
        pci_resource_alignment_param = kstrdup(pci_resource_alignment_param, GFP_KERNEL);
    if (pci_acs_redir_param)
        pci_acs_redir_param = kstrdup(pci_acs_redir_param, GFP_KERNEL);
    return 0;
}
pure_initcall(pci_saved_options_copy);

// The class of the bus devices first, then the bus types: the port services' bus only when
// the bus "pci" itself is there.
__init_text int pci_driver_model_register()
{
    int err = class_register(&pcibus_class);
    if (err)
        return err;
    err = bus_register(&pci_bus_type);
    if (err)
        return err;
    return bus_register(&pcie_port_bus);
}
postcore_initcall(pci_driver_model_register);

// The final fixups wait for the fs level: the quirks they run may need file systems' start-up
// done. The cache line size every device was given by firmware is the system's, unless two
// devices disagree: then the default is safer than either.
__init_text int pci_final_fixups_start()
{
    return pci_final_fixups_run([](pci_dev* from) { return pci_get_device(PCI_ID_ANY, PCI_ID_ANY, from); });
}
fs_initcall(pci_final_fixups_start);

// The bus attribute first, then the files of every function present; from then on, devices
// get their files as they are added.
__init_text int pci_sysfs_start()
{
    int err = bus_create_file(&pci_bus_type, &pci_bus_attr_resource_alignment);
    int files = pci_sysfs_create_all();
    return err ? err : files;
}
late_initcall(pci_sysfs_start);

}  // namespace

}  // namespace varnu
