// The board's own choices on the running board: the primary PCI host bridge is the tree's one
// controller (the tree has no "isa" node to choose by); a board clock hook becomes an
// "rtc-generic" device whose operations reach the hooks; the TL-RUV4900's radio fixup gives
// each radio its data and corrects the second's identity, on that board only; the QUICC
// Engine helper says when the tree has no engine; legacy ports count only below an ISA bridge.
#include <asm/machdep.h>
#include <asm/time.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/pci.h>
#include <varnu/platform_device.h>
#include <varnu/rtc.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include "../../../arch/powerpc/sysdev/fsl_pci.h"
#include "../klog.h"
#include "../ktest.h"

namespace varnu {
extern machine_desc mach_tl_ruv4900_v1;
struct radio_platform_data;
extern radio_platform_data tl_ruv4900_v1_radio0_pdata, tl_ruv4900_v1_radio1_pdata;
void tl_ruv4900_v1_radio_fixup(pci_dev* dev);
void mpc85xx_qe_init();
}  // namespace varnu

namespace varnu::ktest {

namespace {

void primary_bridge_is_the_trees_controller()
{
    of_node* pci = of_find_compatible_node(nullptr, nullptr, "fsl,mpc8540-pci");
    KTEST_EXPECT(pci != nullptr);
    KTEST_EXPECT(fsl_primary_bridge_node == pci);
    // A second choice keeps the first.
    fsl_pci_choose_primary();
    KTEST_EXPECT(fsl_primary_bridge_node == pci);
}

int hook_sets = 0;
int hook_set_answer = 0;
void hook_get(rtc_time* tm) { rtc_time64_to_tm(1700000000, tm); }
int hook_set(rtc_time*)
{
    hook_sets++;
    return hook_set_answer;
}

void board_clock_hooks_make_a_generic_clock_device()
{
    auto saved_get = ppc_md.rtc_time_get;
    auto saved_set = ppc_md.rtc_time_set;
    // The built-in boards have no hook: no device.
    KTEST_EXPECT(saved_get == nullptr);
    KTEST_EXPECT(rtc_shim_device_init() == -ENODEV);
    KTEST_EXPECT(bus_find_device_by_name(&platform_bus_type, nullptr, "rtc-generic") == nullptr);

    ppc_md.rtc_time_get = hook_get;
    ppc_md.rtc_time_set = nullptr;
    KTEST_EXPECT(rtc_shim_device_init() == 0);
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "rtc-generic");
    KTEST_EXPECT(dev != nullptr);
    if (dev) {
        const auto* ops = static_cast<const rtc_ops*>(dev_get_platdata(dev));
        KTEST_EXPECT(ops && ops->read_time && ops->set_time && !ops->read_alarm && !ops->ioctl);
        if (ops && ops->read_time && ops->set_time) {
            rtc_time tm = {};
            KTEST_EXPECT(ops->read_time(dev, &tm) == 0);
            KTEST_EXPECT(rtc_tm_to_time64(&tm) == 1700000000);
            KTEST_EXPECT(ops->set_time(dev, &tm) == -EOPNOTSUPP);  // no set hook
            ppc_md.rtc_time_set = hook_set;
            hook_set_answer = -EIO;
            KTEST_EXPECT(ops->set_time(dev, &tm) == -EOPNOTSUPP);
            hook_set_answer = 0;
            KTEST_EXPECT(ops->set_time(dev, &tm) == 0);
            KTEST_EXPECT(hook_sets == 2);
        }
        put_device(dev);
        platform_device_unregister(to_platform_device(dev));
    }
    ppc_md.rtc_time_get = saved_get;
    ppc_md.rtc_time_set = saved_set;
}

void radio_fixup_on_the_tl_ruv4900_only()
{
    static pci_bus buses[4];
    for (unsigned i = 0; i < 4; i++)
        buses[i].number = u8(i);
    struct {
        const char* what;
        unsigned bus, slot;
        u16 device;
        void* pdata;  // what the function ends with
        u16 device_after;
        u32 class_after;
        const char* eeprom;  // the file the data names (its first field), filled by the fixup
    } cases[] = {
        {"first radio, any id", 1, 0, 0x0029, &tl_ruv4900_v1_radio0_pdata, 0x0029, 0x020000, "pci_wmac0.eeprom"},
        {"second radio as the firmware leaves it", 3, 0, 0xabcd, &tl_ruv4900_v1_radio1_pdata, 0x0030, 0x028000,
         "pci_wmac1.eeprom"},
        {"bus 3, another id", 3, 0, 0x0030, nullptr, 0x0030, 0x020000, nullptr},
        {"bus 1, another slot", 1, 1, 0x0029, nullptr, 0x0029, 0x020000, nullptr},
        {"another bus", 2, 0, 0xabcd, nullptr, 0xabcd, 0x020000, nullptr},
    };
    machine_desc* chosen = machine_id;
    for (int pass = 0; pass < 2; pass++) {
        bool on_board = pass == 0;
        machine_id = on_board ? &mach_tl_ruv4900_v1 : chosen;
        for (auto& c : cases) {
            pci_dev dev{};
            dev.bus = &buses[c.bus];
            dev.devfn = c.slot << 3;
            dev.vendor = 0x168c;
            dev.device = c.device;
            dev.class_code = 0x020000;
            (void)dev_set_name(&dev.dev, "0000:%02x:%02x.0", c.bus, c.slot);
            u64 mark = log_mark();
            tl_ruv4900_v1_radio_fixup(&dev);
            bool changed = on_board && c.pdata;
            KTEST_EXPECT(dev.dev.platform_data == (on_board ? c.pdata : nullptr));
            if (changed) {
                const char* name = *static_cast<const char* const*>(dev.dev.platform_data);
                KTEST_EXPECT(name && strcmp(name, c.eeprom) == 0);
            }
            KTEST_EXPECT(dev.device == (on_board ? c.device_after : c.device));
            KTEST_EXPECT(dev.class_code == (on_board ? c.class_after : 0x020000u));
            KTEST_EXPECT(logged_since(mark, "AR9381 fixup applied") == (changed && c.bus == 3));
            kfree_const(dev.dev.kobj.name);
            dev.dev.kobj.name = nullptr;
        }
    }
    machine_id = chosen;
}

void quicc_engine_helper_says_there_is_none()
{
    u64 mark = log_mark();
    mpc85xx_qe_init();
    KTEST_EXPECT(logged_since(mark, "mpc85xx_qe_init: Could not find Quicc Engine node"));
}

// A string property of a hand-made node.
struct text_prop {
    of_property prop;
    char text[16];
};

void set_text(text_prop* p, const char* name, const char* text, of_property* next)
{
    memset(p, 0, sizeof(*p));
    strlcpy(p->text, text, sizeof(p->text));
    p->prop.name = const_cast<char*>(name);
    p->prop.length = int(strlen(p->text) + 1);
    p->prop.value = p->text;
    p->prop.next = next;
}

// Hangs `bus` below the tree's root for the time of a case, first among the root's children.
void attach_below_root(of_node* bus)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    bus->parent = of_root;
    bus->sibling = of_root->child;
    of_root->child = bus;
}

void detach_from_root(of_node* bus)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    of_root->child = bus->sibling;
}

// The board's tree has no ISA bridge and no legacy device: every port is absent. Below a
// bridge of type "isa" the floppy controller and the controller of a plug-and-play keyboard
// count; an "8042" node elsewhere does not, though its search still gives the PC's interrupts.
void legacy_ports_count_below_an_isa_bridge()
{
    KTEST_EXPECT(check_legacy_ioport(0x60) == -ENODEV);
    KTEST_EXPECT(check_legacy_ioport(0x3f0) == -ENODEV);

    static of_node isa, fdc, ctl, kbd, other_bus, i8042;
    static text_prop isa_type, fdc_type, kbd_compat, i8042_type;
    of_node* nodes[] = {&isa, &fdc, &ctl, &kbd, &other_bus, &i8042};
    for (of_node* np : nodes)
        memset(np, 0, sizeof(*np));
    set_text(&isa_type, "device_type", "isa", nullptr);
    isa.full_name = isa.name = "ktest-isa";
    isa.properties = &isa_type.prop;
    set_text(&fdc_type, "device_type", "fdc", nullptr);
    fdc.full_name = fdc.name = "floppy@3f0";
    fdc.properties = &fdc_type.prop;
    fdc.parent = &isa;
    isa.child = &fdc;

    attach_below_root(&isa);
    KTEST_EXPECT(check_legacy_ioport(0x3f0) == 0);
    KTEST_EXPECT(check_legacy_ioport(0x2f8) == -ENODEV);  // no such legacy device
    // A keyboard named by its plug-and-play id: its controller (the node whose interrupts
    // count, none here) is what must sit below the bridge.
    set_text(&kbd_compat, "compatible", "pnpPNP,303", nullptr);
    ctl.full_name = ctl.name = "i8042@60";
    ctl.parent = &isa;
    fdc.sibling = &ctl;
    kbd.full_name = kbd.name = "keyboard";
    kbd.properties = &kbd_compat.prop;
    kbd.parent = &ctl;
    ctl.child = &kbd;
    of_i8042_kbd_irq = of_i8042_aux_irq = 0;
    KTEST_EXPECT(check_legacy_ioport(0x60) == 0);
    KTEST_EXPECT(of_i8042_kbd_irq == 1 && of_i8042_aux_irq == 12);
    detach_from_root(&isa);

    // An "8042" node on a bus that is no ISA bridge.
    set_text(&i8042_type, "device_type", "8042", nullptr);
    other_bus.full_name = other_bus.name = "ktest-bus";
    i8042.full_name = i8042.name = "8042@60";
    i8042.properties = &i8042_type.prop;
    i8042.parent = &other_bus;
    other_bus.child = &i8042;
    attach_below_root(&other_bus);
    of_i8042_kbd_irq = of_i8042_aux_irq = 0;
    KTEST_EXPECT(check_legacy_ioport(0x60) == -ENODEV);
    KTEST_EXPECT(of_i8042_kbd_irq == 1 && of_i8042_aux_irq == 12);
    detach_from_root(&other_bus);
}

}  // namespace

extern const test_case board_cases[] = {
    {"primary_bridge_is_the_trees_controller", primary_bridge_is_the_trees_controller},
    {"board_clock_hooks_make_a_generic_clock_device", board_clock_hooks_make_a_generic_clock_device},
    {"radio_fixup_on_the_tl_ruv4900_only", radio_fixup_on_the_tl_ruv4900_only},
    {"quicc_engine_helper_says_there_is_none", quicc_engine_helper_says_there_is_none},
    {"legacy_ports_count_below_an_isa_bridge", legacy_ports_count_below_an_isa_bridge},
};
extern const unsigned board_case_count = sizeof(board_cases) / sizeof(board_cases[0]);

}  // namespace varnu::ktest
