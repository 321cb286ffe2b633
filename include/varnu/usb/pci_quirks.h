// What the USB host-controller hand-off exports to host-controller drivers: the AMD south
// bridge's family and its PLL workaround, the Promontory port check, the ASMedia flow-control
// fix, the SB800 prefetch switch, the Intel port routing between EHCI and xHCI, and the UHCI
// reset (drivers/usb/host/pci-quirks.cpp). The hand-off itself runs from the final fixup pass.
#pragma once

#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct pci_dev;

// The AMD south-bridge generations the probe tells apart.
enum class amd_sb_generation : u8 {
    not_amd = 0,
    sb600 = 1,
    sb700 = 2,
    sb800 = 3,
    hudson2 = 4,
    bolton = 5,
    yangtze = 6,
    taishan = 7,
    unknown = 8,
};

// The one chipset record, guarded by `usb_amd_lock` (taken with interrupts off). It holds a
// reference on each device it names until the last user puts it.
struct usb_amd_chipset {
    pci_dev* nb_dev;     // north bridge the PLL workaround programs, or null
    pci_dev* smbus_dev;  // the south bridge's SMBus function, or null
    int nb_type;         // 1: 1022:9601, 2: 1022:1510, 3: 1022:9600, 0: none
    amd_sb_generation sb_generation;
    u8 sb_revision;
    int isoc_reqs;    // outstanding PLL-disable requests
    int probe_count;  // users of the record; 0: not probed
    bool need_pll_quirk;
};

extern spinlock usb_amd_lock;

// Each AMD query probes the chipset first (once, until the last usb_amd_dev_put).
bool usb_amd_hang_symptom_quirk(pci_dev* pdev);
bool usb_amd_prefetch_quirk();
bool usb_hcd_amd_remote_wakeup_quirk(pci_dev* pdev);
bool usb_amd_quirk_pll_check();
void usb_amd_quirk_pll_disable();
void usb_amd_quirk_pll_enable();
void usb_amd_dev_put();

// Configuration word 0x50 of the controller: bits 8 and 9 set when `on`, cleared when not.
void sb800_prefetch(pci_dev* dev, bool on);
// Whether `port` is disabled on an AMD Promontory controller.
bool usb_amd_pt_check_port(pci_dev* dev, int port);
void usb_asmedia_modifyflowcontrol(pci_dev* pdev);

// Intel controllers: switchable ports to xHCI, or all back to EHCI.
void usb_enable_intel_xhci_ports(pci_dev* xhci_pdev);
void usb_disable_xhci_ports(pci_dev* xhci_pdev);

// UHCI at the port base: a full reset, or one only when the controller is not idle as
// expected (0 when it was, 1 after a reset).
void uhci_reset_hc(pci_dev* pdev, unsigned long base);
int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base);

// The final-pass hook for USB host controllers (class 0x0c03xx): takes the controller from
// the firmware, switches its legacy interrupts off and halts it.
void usb_controller_handoff(pci_dev* pdev);

}  // namespace varnu
