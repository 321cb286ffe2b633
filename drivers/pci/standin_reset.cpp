// Stand-ins for the PCI layers the reset and link code calls before those layers are built
// (deleted when they land): the capability searches, the power-state change and the D3
// settle minimum (pm.cpp), the fixup table's reset and ACS hooks (quirks.cpp), bridge window
// closing (setup-res.cpp), and the start-up options (options.cpp).
#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

namespace varnu {

bool pcie_ari_off;
char* pci_resource_alignment_param;
char* pci_acs_redir_param;
unsigned int pci_min_d3_delay;

u8 pci_find_capability(const pci_dev* dev, int cap)
{
    u16 status;
    if (pci_read_config_word(dev, pcicfg::status, &status) || !(status & pcicfg::status_cap_list))
        return 0;
    u8 pos;
    pci_read_config_byte(dev, dev->header_type == pcicfg::header_type_cardbus ? pcicfg::cb_capability_list
                                                                              : pcicfg::capability_list, &pos);
    for (int ttl = 48; ttl-- && pos >= 0x40;) {
        pos &= ~3;
        u8 id;
        pci_read_config_byte(dev, pos + pcicfg::cap_list_id, &id);
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pci_read_config_byte(dev, pos + pcicfg::cap_list_next, &pos);
    }
    return 0;
}

u16 pci_find_ext_capability(const pci_dev* dev, int cap)
{
    if (dev->config_size <= 256)
        return 0;
    int pos = pcicfg::ext_cap_start;
    for (int ttl = 480; ttl-- && pos >= pcicfg::ext_cap_start;) {
        u32 header;
        if (pci_read_config_dword(dev, pos, &header) || header == 0 || header == ~0u)
            return 0;
        if (int(pcicfg::ext_cap_id(header)) == cap)
            return u16(pos);
        pos = int(pcicfg::ext_cap_next(header));
    }
    return 0;
}

int pci_set_power_state(pci_dev* dev, int state)
{
    dev->power_state = state;
    return 0;
}

int pci_quirk_reset(pci_dev*, bool) { return -ENOTTY; }

int pci_quirk_disable_acs_redirect(pci_dev*) { return -ENOTTY; }

void pci_close_bridge_windows(pci_dev*) {}

}  // namespace varnu
