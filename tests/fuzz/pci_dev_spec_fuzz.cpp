// The device specifiers of "resource_alignment=" and "disable_acs_redir=" (boot options, and
// the sysfs attribute that replaces the first): the input, cut at its first NUL, as both
// options' texts, applied to a function two levels down (bus 2 behind bridges 00:1c.0 and
// 01:00.0), and each specifier on its own through the matcher. A match's end must stay inside
// the text; every resource the alignment step leaves must still be a range.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/slab.h>

using namespace varnu;

namespace {

// Configuration space that reads 0 and takes every write: the alignment step only touches
// the Command register.
int cfg_read(pci_bus*, unsigned int, int, int, u32* val)
{
    *val = 0;
    return PCI_STATUS_SUCCESS;
}

int cfg_write(pci_bus*, unsigned int, int, int, u32) { return PCI_STATUS_SUCCESS; }

pci_config_ops ops = {.read = cfg_read, .write = cfg_write};

struct topology {
    pci_bus bus[3]{};
    pci_dev dev[3]{};

    topology()
    {
        const u32 devfns[] = {PCI_DEVFN(0x1c, 0), PCI_DEVFN(0, 0), PCI_DEVFN(3, 1)};
        for (int i = 0; i < 3; i++) {
            pci_bus& b = bus[i];
            list_init(&b.devices);
            b.number = u8(i);
            b.ops = &ops;
            b.parent = i ? &bus[i - 1] : nullptr;
            b.leading_bridge = i ? &dev[i - 1] : nullptr;
            pci_dev& d = dev[i];
            list_init(&d.saved_caps);
            d.bus = &b;
            d.devfn = devfns[i];
            d.vendor = 0x8086;
            d.device = u16(0x10f5 + i);
            d.header_type = i < 2 ? 1 : 0;
            d.subordinate = i < 2 ? &bus[i + 1] : nullptr;
            d.config_size = 256;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 512)
        return 0;
    char* text = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
    memcpy(text, data, size);
    text[size] = '\0';
    size_t len = strlen(text);

    topology t;
    pci_dev* leaf = &t.dev[2];
    for (const char* p = text; *p;) {
        const char* end = p;
        int rc = pci_dev_spec_match(leaf, p, &end);
        if (rc != 1 && rc != 0 && rc != -EINVAL && rc != -ENOMEM)
            abort();
        if (rc < 0)
            break;
        if (end < p || end > text + len)
            abort();
        if (*end != ';' && *end != ',')
            break;
        p = end + 1;
    }

    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        leaf->resource[i].start = 0xe0000000 + 0x100000 * i;
        leaf->resource[i].end = leaf->resource[i].start + (0x100u << i) - 1;
        leaf->resource[i].flags = IORESOURCE_MEM;
    }
    pci_resource_alignment_param = text;
    pci_acs_redir_param = text;
    pci_apply_resource_alignment(leaf);
    pci_acs_setup(leaf);
    pci_resource_alignment_param = nullptr;
    pci_acs_redir_param = nullptr;
    for (const struct resource& r : leaf->resource)
        if (r.flags && r.end < r.start)
            abort();
    kfree(text);
    return 0;
}
