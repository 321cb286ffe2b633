// The two boards: the ZED 15a Rev.1 (a P1010 RDB design) and the TL-RUV4900 v1 (P1014).
// Each is a board description tried in order at boot, and the SoC reset through the global
// utilities' reset control register, which both share.

#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/time.h>
#include <asm/udbg.h>

#include "../../sysdev/fsl_pci.h"
#include "../../sysdev/mpic.h"
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/init.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_fdt.h>
#include <varnu/of_platform.h>
#include <varnu/pci.h>
#include <varnu/qe/qe_ports.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/string.h>

namespace varnu {

void* rstcr_register_addr;
int rstcr_locate();
void tl_ruv4900_v1_radio_fixup(pci_dev* dev);
void mpc85xx_qe_init();
void mpc85xx_qe_pins_setup();

namespace {

constexpr u32 RSTCR_OFFSET = 0xb0;
constexpr u32 RSTCR_HRESET_REQ = 2;

int red_15w_rev1_match()
{
    return of_machine_is_compatible("zareze,red-15w-rev1");
}

// This one reads the flattened tree, which is still there when the probes run.
int tl_ruv4900_v1_match()
{
    return flat_dt_node_is_compatible(flat_dt_root_node(), "riraze,tl-ruv4900-v1");
}

__calls_init void red_15w_rev1_setup_arch()
{
    if (ppc_md.progress)
        ppc_md.progress("red_15w_rev1_setup_arch()", 0);
    fsl_pci_choose_primary();
    // The reset register is found here too, not only in its initcall: a panic before the
    // initcalls run (a bad command line, say) must still restart the board.
    rstcr_locate();
    printk(KERN_INFO "ZED 15a Rev.1 from Zareze\n");
}

__calls_init void tl_ruv4900_v1_setup_arch()
{
    if (ppc_md.progress)
        ppc_md.progress("tl_ruv4900_v1_setup_arch()", 0);
    fsl_pci_choose_primary();
    rstcr_locate();
    printk(KERN_INFO "TL-RUV4900 v1 board from RI-Raze\n");
}

// Both boards: the MPIC node is found by the driver, its registers come from the node.
void mpc85xx_mpic_setup()
{
    mpic* m = mpic_create(nullptr, 0, MPIC_OPT_BIG_ENDIAN | MPIC_OPT_SINGLE_DEST_CPU, 0, 256, " OpenPIC  ");
    // Nothing runs without the interrupt controller.
    BUG_ON(!m);
    mpic_program(m);
}

void red_15w_rev1_irq_setup() { mpc85xx_mpic_setup(); }

void tl_ruv4900_v1_irq_setup() { mpc85xx_mpic_setup(); }

int rstcr_reset_handler(notifier_block* h, unsigned long action, void* cmd)
{
    __asm__ __volatile__("wrteei 0" ::: "memory");
    iowrite32be(RSTCR_HRESET_REQ, rstcr_register_addr);
    return 0;
}

notifier_block rstcr_restart_handler = {
    .notifier_call = rstcr_reset_handler,
    .next = nullptr,
    .priority = 128,
};

// The buses whose children become platform devices at start-up, common to the 85xx boards.
OF_MATCH_TABLE(mpc85xx_soc_bus_matches, {
    {"", "soc", "", nullptr},
    {"", "", "soc", nullptr},
    {"", "", "simple-bus", nullptr},
    {"cpm", "", "", nullptr},
    {"localbus", "", "", nullptr},
    {"", "", "gianfar", nullptr},
    {"", "", "fsl,qe", nullptr},
    {"", "", "fsl,cpm2", nullptr},
    {"", "", "fsl,srio", nullptr},
    {"", "", "fsl,eloplus-dma", nullptr},
    {"", "", "fsl,mpc8548-guts", nullptr},
    {"", "", "gpio-leds", nullptr},
    {"", "", "gpio-keys", nullptr},
    // The PCI host bridges, whose drivers look for their own devices.
    {"", "", "fsl,mpc8540-pci", nullptr},
    {"", "", "fsl,mpc8548-pcie", nullptr},
    {"", "", "fsl,p1022-pcie", nullptr},
    {"", "", "fsl,p1010-pcie", nullptr},
    {"", "", "fsl,p1023-pcie", nullptr},
    {"", "", "fsl,p4080-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.4", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.3", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.2", nullptr},
    {"", "", "fsl,fman", nullptr},
    {},
});

int mpc85xx_soc_device_scan() { return of_platform_bus_probe(nullptr, mpc85xx_soc_bus_matches, nullptr); }

}  // namespace

define_machine(red_15w_rev1) = {
    .name = "P1010 RDB",
    .probe = red_15w_rev1_match,
    .arch_setup = red_15w_rev1_setup_arch,
    .irq_setup = red_15w_rev1_irq_setup,
    .irq_fetch = mpic_fetch_irq,
    .timebase_calibrate = timebase_calibrate_from_dt,
    .progress = early_debug_progress,
    .pcibios_fixup_bus = fsl_bridge_bus_fixup,
    .pci_host_bridge_fixup = fsl_bridge_phb_fixup,
};

define_machine(tl_ruv4900_v1) = {
    .name = "Freescale P1014",
    .probe = tl_ruv4900_v1_match,
    .arch_setup = tl_ruv4900_v1_setup_arch,
    .irq_setup = tl_ruv4900_v1_irq_setup,
    .irq_fetch = mpic_fetch_irq,
    .timebase_calibrate = timebase_calibrate_from_dt,
    .progress = early_debug_progress,
    .pcibios_fixup_bus = fsl_bridge_bus_fixup,
};

int rstcr_locate()
{
    // Board set-up may have found it already.
    if (rstcr_register_addr)
        return 0;
    // The first "global-utilities" node, in tree order, that says it has the register.
    of_node* np = nullptr;
    while ((np = of_find_node_by_name(np, "global-utilities")) != nullptr)
        if (of_get_property(np, "fsl,has-rstcr", nullptr))
            break;
    if (!np)
        return 0;
    // The node's whole first region, of the size its "reg" gives.
    void* base = of_iomap(np, 0);
    of_node_put(np);
    if (!base) {
        printk(KERN_ERR "Error: reset control register not mapped!\n");
        return 0;
    }
    rstcr_register_addr = static_cast<u8*>(base) + RSTCR_OFFSET;
    (void)register_restart_handler(&rstcr_restart_handler);
    return 0;
}
arch_initcall(rstcr_locate);

namespace {

// Each board publishes its devices only when it is the machine that was chosen.
int red_15w_rev1_device_scan()
{
    return machine_id == &mach_red_15w_rev1 ? mpc85xx_soc_device_scan() : 0;
}

int tl_ruv4900_v1_device_scan()
{
    return machine_id == &mach_tl_ruv4900_v1 ? mpc85xx_soc_device_scan() : 0;
}

}  // namespace

arch_initcall(red_15w_rev1_device_scan);
arch_initcall(tl_ruv4900_v1_device_scan);

// ---- the TL-RUV4900 v1's radios ----

// The platform data the wireless driver (a module outside this system) reads from the radio's
// PCI device, in that driver's layout: the calibration file it loads, a calibration area this
// system leaves zero, and for the first radio its WPS LED.
struct radio_led {
    const char* name;
    const char* default_trigger;
    u32 gpio;
    u32 active_low;
};

struct radio_platform_data {
    const char* eeprom_name;
    u16 eeprom_data[2048];
    u8 reserved[48];
    u32 led_count;
    const radio_led* leds;
    u8 tail[12];
};
static_assert(offsetof(radio_platform_data, eeprom_data) == 4);
static_assert(offsetof(radio_platform_data, led_count) == 4148);
static_assert(offsetof(radio_platform_data, leds) == 4152);
static_assert(sizeof(radio_platform_data) == 4168);

namespace {

const radio_led tl_ruv4900_v1_radio0_leds[] = {
    {.name = "ri-raze:blue:wps", .default_trigger = nullptr, .gpio = 1, .active_low = 1},
};

}  // namespace

// In .bss: all but three of the record's 4 KB are the EEPROM words, zero until the wireless
// driver loads its calibration file; the fixup names each radio's file and LEDs as it hands the
// data on.
radio_platform_data tl_ruv4900_v1_radio0_pdata;
radio_platform_data tl_ruv4900_v1_radio1_pdata;

// Every Atheros function, as soon as its header is read: the radio in slot 0 of bus 1 gets
// the first radio's data; the one in slot 0 of bus 3, which the boot firmware leaves reading
// 0xABCD, gets the second's and the identity the wireless driver binds to.
void tl_ruv4900_v1_radio_fixup(pci_dev* dev)
{
    if (machine_id != &mach_tl_ruv4900_v1 || PCI_SLOT(dev->devfn) != 0)
        return;
    if (dev->bus->number == 1) {
        tl_ruv4900_v1_radio0_pdata.eeprom_name = "pci_wmac0.eeprom";
        tl_ruv4900_v1_radio0_pdata.led_count = 1;
        tl_ruv4900_v1_radio0_pdata.leds = tl_ruv4900_v1_radio0_leds;
        dev->dev.platform_data = &tl_ruv4900_v1_radio0_pdata;
    } else if (dev->bus->number == 3 && dev->device == 0xabcd) {
        tl_ruv4900_v1_radio1_pdata.eeprom_name = "pci_wmac1.eeprom";
        dev->dev.platform_data = &tl_ruv4900_v1_radio1_pdata;
        dev->device = 0x0030;
        dev->class_code = 0x028000;
        printk(KERN_INFO "pci %s: AR9381 fixup applied\n", pci_name(dev));
    }
}
PCI_FIXUP_RECORD(early, tl_ruv4900_v1_radio_record, 0x168c, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 0,
                 tl_ruv4900_v1_radio_fixup);

// ---- helpers for boards with a QUICC Engine (neither of these two has one) ----

void mpc85xx_qe_init()
{
    of_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (!np)
        np = of_find_node_by_name(nullptr, "qe");
    if (!np) {
        printk(KERN_ERR "%s: Could not find Quicc Engine node\n", "mpc85xx_qe_init");
        return;
    }
    (void)of_device_is_available(np);
    of_node_put(np);
}

void mpc85xx_qe_pins_setup()
{
    of_node* np = of_find_node_by_name(nullptr, "par_io");
    if (!np)
        return;
    int err = par_io_map_ports(np);
    of_node_put(np);
    if (err)
        return;
    for (of_node* ucc = nullptr; (ucc = of_find_node_by_name(ucc, "ucc")) != nullptr;)
        (void)par_io_of_config(ucc);
}

}  // namespace varnu
