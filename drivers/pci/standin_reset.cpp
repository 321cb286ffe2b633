// Stand-ins for the PCI layers the reset and link code calls before those layers are built
// (deleted when they land): the standard capability search, the power-state change and the
// D3 settle minimum (pm.cpp), and the start-up options (options.cpp).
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

int pci_set_power_state(pci_dev* dev, int state)
{
    dev->power_state = state;
    return 0;
}

}  // namespace varnu
