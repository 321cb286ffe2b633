// The 16550 UARTs as the device tree describes them: recorded for the 8250 driver, and the
// one named by /chosen's stdout path becomes the early debug console.
//
// The scan runs right after the flattened tree has been unfolded into the live tree, and
// reads that: its lookups, availability, address translation and cell readers are the ones
// every other consumer of the tree uses.
#include <asm/io.h>
#include <asm/udbg.h>
#include <varnu/console.h>
#include <varnu/ctype.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/err.h>
#include <varnu/io.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/serial_8250.h>
#include <varnu/serial_8250_fsl.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

extern char boot_command_line[];

struct legacy_serial_info {
    of_node* np;
    unsigned speed;
    unsigned clock;
    int irq_check_parent;
    u64 taddr;
};

constexpr int MAX_LEGACY_SERIAL_PORTS = 8;
constexpr u8 UPIO_PORT = 0;
constexpr u8 UPIO_MEM = 2;
constexpr u8 UPIO_TSI = 5;
constexpr u32 LEGACY_PORT_FLAGS = 0x31000040;  // boot auto-configure, fixed, shared IRQ, skip test
constexpr unsigned DEFAULT_UART_CLOCK = 1843200;

// Ended by an entry whose flags are 0: the platform data of the "serial8250" device.
serial8250_platform_port legacy_serial_ports[MAX_LEGACY_SERIAL_PORTS + 1];
legacy_serial_info legacy_serial_infos[MAX_LEGACY_SERIAL_PORTS];
int legacy_serial_count;
int legacy_serial_console = -1;

int legacy_serial_add_port(of_node* np, int want_index, u8 iotype, u64 base, u64 taddr, int irq_check_parent);

namespace {

// UARTs behind a TSI bridge, for the 16550 driver: IIR (register 2) reads from the top of a
// byte-reversed word, and the bridge cannot take IER's bit 6.
unsigned tsi_serial_in(serial_port* p, int index)
{
    unsigned offset = unsigned(index) << p->iomem_reg_shift;
    if (offset == 2)
        return (ioread32(p->reg_base) >> 16) & 0xff;
    return ioread8(p->reg_base + offset);
}

void tsi_serial_out(serial_port* p, int index, int value)
{
    unsigned offset = unsigned(index) << p->iomem_reg_shift;
    if (offset == 1 && (value & 0x40))
        return;
    iowrite8(u8(value), p->reg_base + offset);
}

// The buses whose 16550 children are SoC ports.
OF_MATCH_TABLE(legacy_serial_parents, {
    {"", "soc", "", nullptr},
    {"", "tsi-bridge", "", nullptr},
    {"", "opb", "", nullptr},
    {"", "", "ibm,opb", nullptr},
    {"", "", "simple-bus", nullptr},
    {"", "", "wrs,epld-localbus", nullptr},
    {},
});

bool node_is_type(const of_node* np, const char* type)
{
    const char* t;
    return !of_property_read_string(np, "device_type", &t) && !strcmp(t, type);
}

bool has_prop(const of_node* np, const char* name) { return of_find_property(np, name, nullptr) != nullptr; }

u32 prop_u32(const of_node* np, const char* name, u32 dflt)
{
    u32 v;
    return of_property_read_u32(np, name, &v) ? dflt : v;
}

// The node /chosen names as standard output, options after a ':' left out.
of_node* stdout_node()
{
    of_node* chosen = of_find_node_by_path("/chosen");
    const char* path;
    if (!chosen || (of_property_read_string(chosen, "varnu,stdout-path", &path) &&
                    of_property_read_string(chosen, "stdout-path", &path)))
        return nullptr;
    return of_find_node_opts_by_path(path, nullptr);
}

// The node's first address as a CPU address, or OF_BAD_ADDR.
u64 first_address(of_node* np)
{
    const u32* addr = of_get_address(np, 0, nullptr, nullptr);
    return addr ? of_translate_address(np, addr) : OF_BAD_ADDR;
}

void note_stdout(of_node* np, int index, const of_node* stdout_np)
{
    if (index >= 0 && np == stdout_np)
        legacy_serial_console = index;
}

void scan_soc_ports(const of_node* stdout_np)
{
    for (of_node* np = of_find_compatible_node(nullptr, "serial", "ns16550"); np;
         np = of_find_compatible_node(np, "serial", "ns16550")) {
        of_node* parent = of_get_parent(np);
        if (!parent || !of_match_node(legacy_serial_parents, parent) || !of_device_is_available(np))
            continue;
        if (!has_prop(np, "clock-frequency") || has_prop(np, "reg-offset") || has_prop(np, "used-by-rtas"))
            continue;
        u64 addr = first_address(np);
        if (addr == OF_BAD_ADDR)
            continue;
        u8 type = node_is_type(parent, "tsi-bridge") ? UPIO_TSI : UPIO_MEM;
        note_stdout(np, legacy_serial_add_port(np, -1, type, addr, addr, 0), stdout_np);
    }
}

// Ports in the I/O space of an ISA or LPC bridge.
void scan_isa_ports(const of_node* stdout_np)
{
    for (of_node* np = of_find_node_by_type(nullptr, "serial"); np; np = of_find_node_by_type(np, "serial")) {
        of_node* parent = of_get_parent(np);
        if (!parent || !(of_node_name_eq(parent, "isa") || of_node_name_eq(parent, "lpc")) ||
            !of_device_is_available(np))
            continue;
        // An ISA address is (space, address): two cells, space bit 0 for I/O. Under a bus
        // named "lpc" the default bus reads it with the parent's "#address-cells", which
        // the property must hold whole before it is translated.
        int na = 0;
        const u32* reg = of_bus_reg(np, &na);
        if (!reg || na < 2 || !(of_read_cell(reg, 0) & 1))
            continue;
        // "ibm,aix-loc" "S<n>" names port n - 1; no number (or S0) asks for any free slot.
        int index = -1;
        const char* loc;
        if (!of_property_read_string(np, "ibm,aix-loc", &loc) && loc[0] == 'S') {
            int n = 0;
            for (const char* p = loc + 1; isdigit(u8(*p)) && n <= MAX_LEGACY_SERIAL_PORTS; p++)
                n = n * 10 + (*p - '0');
            index = n - 1;
        }
        u64 taddr = 0;
        if (!of_device_is_compatible(parent, "ibm,power8-lpc") || has_prop(parent, "ranges")) {
            taddr = of_translate_address(np, reg);
            if (taddr == OF_BAD_ADDR)
                taddr = 0;
        }
        note_stdout(np, legacy_serial_add_port(np, index, UPIO_PORT, of_read_cell(reg, 1), taddr, 0), stdout_np);
    }
}

bool is_pci_serial_class(const of_node* np)
{
    return of_device_is_compatible(np, "pciclass,0700") || of_device_is_compatible(np, "pciclass,070002");
}

bool under_isa(const of_node* np)
{
    for (of_node* p = of_get_parent(np); p; p = of_get_parent(p))
        if (of_node_name_eq(p, "isa"))
            return true;
    return false;
}

// Ports of PCI serial cards: the card itself, or one of its port children.
void scan_pci_ports(const of_node* stdout_np)
{
    for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        if (!(of_node_name_eq(np, "serial") || node_is_type(np, "serial")) || under_isa(np))
            continue;
        of_node* pci_dev = np;
        if (!is_pci_serial_class(pci_dev)) {
            pci_dev = of_get_parent(np);
            if (!pci_dev || !is_pci_serial_class(pci_dev))
                continue;
        }
        if (!has_prop(np, "clock-frequency"))
            continue;
        unsigned flags = 0;
        const u32* addr = of_get_pci_address(pci_dev, 0, nullptr, &flags);
        if (!addr)
            continue;
        u64 taddr = of_translate_address(pci_dev, addr);
        if (taddr == OF_BAD_ADDR)
            continue;
        u8 iotype = (flags & IORESOURCE_MEM) ? UPIO_MEM : UPIO_PORT;
        u64 base = iotype == UPIO_MEM ? taddr : of_read_cell(addr, 2);
        int index = -1;
        u32 offset = 0;
        if (np != pci_dev) {
            u32 reg;
            if (!of_property_read_u32(np, "reg", &reg) && reg <= 3) {
                index = int(reg);
                offset = reg;
            }
        }
        bool wide_stride = of_device_is_compatible(pci_dev, "pci13a8,152") ||
                           of_device_is_compatible(pci_dev, "pci13a8,154") ||
                           of_device_is_compatible(pci_dev, "pci13a8,158");
        u64 step = u64(offset) * (wide_stride ? 0x200 : 8);
        note_stdout(np, legacy_serial_add_port(np, index, iotype, base + step, taddr + step, np != pci_dev),
                    stdout_np);
    }
}

}  // namespace

int legacy_serial_add_port(of_node* np, int want_index, u8 iotype, u64 base, u64 taddr, int irq_check_parent)
{
    u32 clock = prop_u32(np, "clock-frequency", 0);
    if (!clock)
        clock = DEFAULT_UART_CLOCK;
    u32 speed = prop_u32(np, "current-speed", 0);
    u32 shift = prop_u32(np, "reg-shift", 0);

    int index = want_index;
    if (index < 0 || index >= MAX_LEGACY_SERIAL_PORTS) {
        if (legacy_serial_count >= MAX_LEGACY_SERIAL_PORTS)
            return -1;
        index = legacy_serial_count;
    }
    if (index >= legacy_serial_count)
        legacy_serial_count = index + 1;

    if (legacy_serial_infos[index].np) {
        if (legacy_serial_count < MAX_LEGACY_SERIAL_PORTS) {
            printk(KERN_DEBUG "Moved legacy port %d -> %d\n", index, legacy_serial_count);
            legacy_serial_ports[legacy_serial_count] = legacy_serial_ports[index];
            legacy_serial_infos[legacy_serial_count] = legacy_serial_infos[index];
            legacy_serial_count++;
        } else {
            printk(KERN_DEBUG "Replacing legacy port %d\n", index);
        }
    }

    serial8250_platform_port& port = legacy_serial_ports[index];
    port = {};
    if (iotype == UPIO_PORT)
        port.io_port_base = static_cast<unsigned long>(base);
    else
        port.iomem_base = u32(base);
    port.uartclk = clock;
    port.iomem_reg_shift = u8(shift);
    port.io_type = iotype;
    port.flags = LEGACY_PORT_FLAGS;
    port.irq = 0;
    if (iotype == UPIO_TSI) {
        port.reg_read = tsi_serial_in;
        port.reg_write = tsi_serial_out;
    }
    legacy_serial_infos[index] = {np, speed, clock, irq_check_parent, taddr};

    printk(KERN_DEBUG "Found legacy serial port %d for %pOF\n", index, np);
    printk(KERN_DEBUG "  %s=%llx, taddr=%llx, irq=%lx, clk=%d, speed=%d\n", iotype == UPIO_PORT ? "port" : "mem",
           static_cast<unsigned long long>(base), static_cast<unsigned long long>(taddr), 0ul, int(clock),
           int(speed));
    return index;
}

void legacy_serial_scan()
{
    if (!of_root)
        return;
    of_node* stdout_np = stdout_node();
    scan_soc_ports(stdout_np);
    scan_isa_ports(stdout_np);
    scan_pci_ports(stdout_np);

    if (legacy_serial_console < 0)
        return;
    const legacy_serial_info& info = legacy_serial_infos[legacy_serial_console];
    const serial8250_platform_port& port = legacy_serial_ports[legacy_serial_console];
    // Ports without a CPU address (port I/O behind an untranslated bridge) get no early console.
    if (!info.taddr)
        return;
    void* map = ioremap(static_cast<unsigned long>(info.taddr), 0x1000);
    if (!map)
        return;
    if (port.io_type == UPIO_TSI)
        uart16550_early_init_tsi(map, 1u << port.iomem_reg_shift);
    else
        uart16550_early_init_mmio(map, 1u << port.iomem_reg_shift);
    unsigned speed = info.speed;
    if (!speed)
        speed = uart16550_probe_speed(info.clock);
    uart16550_early_setup(speed, info.clock);
}

// The device tree's stdout becomes the preferred console, unless the user chose one.
__init_text int legacy_serial_console_check()
{
    for (const char* p = boot_command_line; *p; p++) {
        if (strncmp(p, "console=", 8) == 0)
            return -EBUSY;
    }
    if (!of_find_node_by_path("/chosen") || legacy_serial_console < 0)
        return -ENODEV;
    of_node* np = stdout_node();
    const char* name;
    if (!np || of_property_read_string(np, "name", &name) || strcmp(name, "serial"))
        return -ENODEV;
    int index = -1;
    for (int i = 0; i < legacy_serial_count; i++) {
        if (legacy_serial_infos[i].np == np)
            index = i;
    }
    if (index < 0)
        return -ENODEV;
    static char speed[16];
    char* options = nullptr;
    if (legacy_serial_infos[index].speed) {
        snprintf(speed, sizeof(speed), "%u", legacy_serial_infos[index].speed);
        options = speed;
    }
    return console_add_preferred("ttyS", index, options);
}
console_initcall(legacy_serial_console_check);

namespace {

// A port whose node became a device that the device-tree 16550 driver binds is registered by
// that driver; handed over here as well, its line would be set up twice.
bool port_has_its_own_device(const legacy_serial_info& info)
{
    if (!info.np || !of_serial_takes_node(info.np))
        return false;
    platform_device* pdev = of_find_device_by_node(info.np);
    if (!pdev)
        return false;
    put_device(&pdev->dev);
    return true;
}

}  // namespace

// Hands the recorded ports that no device of their own describes to the 16550 driver as the
// "serial8250" platform device, with their interrupts and mapped registers.
int legacy_serial_device_init()
{
    if (!legacy_serial_count)
        return -ENODEV;
    // Ended by an entry whose flags are 0, as the driver reads it.
    static serial8250_platform_port handed[MAX_LEGACY_SERIAL_PORTS + 1];
    int count = 0;
    for (int i = 0; i < legacy_serial_count; i++) {
        serial8250_platform_port& port = legacy_serial_ports[i];
        const legacy_serial_info& info = legacy_serial_infos[i];
        if (port_has_its_own_device(info))
            continue;
        if (!port.irq && info.np) {
            of_node* src = info.np;
            unsigned irq = irq_of_parse_and_map(src, 0);
            if (!irq && info.irq_check_parent) {
                src = of_get_parent(info.np);
                irq = src ? irq_of_parse_and_map(src, 0) : 0;
            }
            port.irq = irq;
            if (irq && of_device_is_compatible(src, "fsl,ns16550"))
                port.handle_irq = fsl8250_handle_irq;
        }
        // Port-I/O UARTs sit behind a PCI host bridge's I/O window; no board of this system
        // has one, and the bridge code offers no window lookup, so their bases stay.
        if (port.io_type == UPIO_MEM || port.io_type == UPIO_TSI)
            port.reg_base = static_cast<u8*>(ioremap(port.iomem_base, 0x100));
        handed[count++] = port;
    }
    if (!count)
        return 0;
    platform_device* pdev = platform_device_alloc("serial8250", 0);
    if (!pdev)
        return -ENOMEM;
    int err = platform_device_add_data(pdev, handed, sizeof(handed[0]) * size_t(count + 1));
    if (!err)
        err = platform_device_add(pdev);
    if (err)
        platform_device_put(pdev);
    return err;
}
device_initcall(legacy_serial_device_init);

}  // namespace varnu
