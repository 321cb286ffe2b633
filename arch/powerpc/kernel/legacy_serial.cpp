// The SoC's 16550 UARTs as the device tree describes them: recorded for the 8250 driver, and
// the one named by /chosen's stdout path becomes the early debug console.
//
// The scan reads the flattened tree: this build has no live tree yet. SoC ports are found;
// ports behind ISA or PCI bridges are not (neither board has any).
#include <libfdt.h>

#include <asm/io.h>
#include <asm/udbg.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/sprintf.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

extern char boot_command_line[];

// The 8250 driver's platform record of one port, as far as the scan fills it.
struct serial8250_port_record {
    unsigned long iobase;
    void* membase;
    u64 mapbase;
    unsigned irq;
    unsigned long irqflags;
    unsigned uartclk;
    void* private_data;
    u8 regshift;
    u8 iotype;
    u8 hub6;
    u8 has_sysrq;
    u32 flags;
    unsigned type;
    unsigned (*serial_in)(void* port, int offset);
    void (*serial_out)(void* port, int offset, int value);
};

struct legacy_serial_info {
    int node;  // offset in the boot blob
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

serial8250_port_record legacy_serial_ports[MAX_LEGACY_SERIAL_PORTS + 1];
legacy_serial_info legacy_serial_infos[MAX_LEGACY_SERIAL_PORTS];
int legacy_serial_count;
int legacy_serial_console = -1;

namespace {

const void* blob() { return initial_boot_params; }

u32 prop_u32(int node, const char* name, u32 dflt)
{
    int len;
    const void* p = fdt_getprop(blob(), node, name, &len);
    if (!p || len < 4)
        return dflt;
    return fdt32_to_cpu(*static_cast<const fdt32_t*>(p));
}

bool prop_string_is(int node, const char* name, const char* want)
{
    int len;
    const char* s = static_cast<const char*>(fdt_getprop(blob(), node, name, &len));
    return s && len > 0 && strnlen(s, size_t(len)) < size_t(len) && strcmp(s, want) == 0;
}

bool node_available(int node)
{
    int len;
    const char* s = static_cast<const char*>(fdt_getprop(blob(), node, "status", &len));
    if (!s)
        return true;
    return len > 0 && strnlen(s, size_t(len)) < size_t(len) && (strcmp(s, "okay") == 0 || strcmp(s, "ok") == 0);
}

bool has_prop(int node, const char* name) { return fdt_getprop(blob(), node, name, nullptr) != nullptr; }

bool soc_parent(int parent)
{
    return prop_string_is(parent, "device_type", "soc") || prop_string_is(parent, "device_type", "tsi-bridge") ||
           prop_string_is(parent, "device_type", "opb") || fdt_node_check_compatible(blob(), parent, "ibm,opb") == 0 ||
           fdt_node_check_compatible(blob(), parent, "simple-bus") == 0 ||
           fdt_node_check_compatible(blob(), parent, "wrs,epld-localbus") == 0;
}

int stdout_node()
{
    int chosen = fdt_path_offset(blob(), "/chosen");
    if (chosen < 0)
        return -1;
    int len;
    const char* path = static_cast<const char*>(fdt_getprop(blob(), chosen, "varnu,stdout-path", &len));
    if (!path)
        path = static_cast<const char*>(fdt_getprop(blob(), chosen, "stdout-path", &len));
    if (!path || len <= 0)
        return -1;
    size_t n = strnlen(path, size_t(len));
    const char* colon = static_cast<const char*>(memchr(path, ':', n));
    if (colon)
        n = size_t(colon - path);
    return fdt_path_offset_namelen(blob(), path, int(n));
}

}  // namespace

int legacy_serial_add_port(int node, int want_index, u8 iotype, u64 base, u64 taddr, int irq_check_parent)
{
    u32 clock = prop_u32(node, "clock-frequency", 0);
    if (!clock)
        clock = 1843200;
    u32 speed = prop_u32(node, "current-speed", 0);
    u32 shift = prop_u32(node, "reg-shift", 0);

    int index = want_index;
    if (index < 0 || index >= MAX_LEGACY_SERIAL_PORTS) {
        if (legacy_serial_count >= MAX_LEGACY_SERIAL_PORTS)
            return -1;
        index = legacy_serial_count;
    }
    if (index >= legacy_serial_count)
        legacy_serial_count = index + 1;

    if (legacy_serial_infos[index].node) {
        if (legacy_serial_count < MAX_LEGACY_SERIAL_PORTS) {
            printk(KERN_DEBUG "Moved legacy port %d -> %d\n", index, legacy_serial_count);
            legacy_serial_ports[legacy_serial_count] = legacy_serial_ports[index];
            legacy_serial_infos[legacy_serial_count] = legacy_serial_infos[index];
            legacy_serial_count++;
        } else {
            printk(KERN_DEBUG "Replacing legacy port %d\n", index);
        }
    }

    serial8250_port_record& port = legacy_serial_ports[index];
    port = {};
    if (iotype == UPIO_PORT)
        port.iobase = static_cast<unsigned long>(base);
    else
        port.mapbase = base;
    port.uartclk = clock;
    port.regshift = u8(shift);
    port.iotype = iotype;
    port.flags = LEGACY_PORT_FLAGS;
    port.irq = 0;
    legacy_serial_infos[index] = {node, speed, clock, irq_check_parent, taddr};

    printk(KERN_DEBUG "Found legacy serial port %d for %s\n", index, fdt_get_name(blob(), node, nullptr));
    printk(KERN_DEBUG "  %s=%llx, taddr=%llx, irq=%lx, clk=%d, speed=%d\n", iotype == UPIO_PORT ? "port" : "mem",
           static_cast<unsigned long long>(base), static_cast<unsigned long long>(taddr), 0ul, int(clock),
           int(speed));
    return index;
}

void legacy_serial_scan()
{
    if (!blob())
        return;
    int stdout_off = stdout_node();

    for (int node = fdt_node_offset_by_compatible(blob(), -1, "ns16550"); node >= 0;
         node = fdt_node_offset_by_compatible(blob(), node, "ns16550")) {
        if (!prop_string_is(node, "device_type", "serial"))
            continue;
        int parent = fdt_parent_offset(blob(), node);
        if (parent < 0 || !soc_parent(parent) || !node_available(node))
            continue;
        if (!has_prop(node, "clock-frequency") || has_prop(node, "reg-offset") || has_prop(node, "used-by-rtas"))
            continue;
        u64 addr = flat_dt_translate_address(blob(), node);
        if (addr == OF_BAD_ADDR)
            continue;
        u8 type = prop_string_is(parent, "device_type", "tsi-bridge") ? UPIO_TSI : UPIO_MEM;
        int index = legacy_serial_add_port(node, -1, type, addr, addr, 0);
        if (index >= 0 && node == stdout_off)
            legacy_serial_console = index;
    }

    if (legacy_serial_console < 0)
        return;
    const legacy_serial_info& info = legacy_serial_infos[legacy_serial_console];
    const serial8250_port_record& port = legacy_serial_ports[legacy_serial_console];
    if (!info.taddr)
        return;
    void* map = ioremap(static_cast<unsigned long>(info.taddr), 0x1000);
    if (!map)
        return;
    if (port.iotype == UPIO_TSI)
        uart16550_early_init_tsi(map, 1u << port.regshift);
    else
        uart16550_early_init_mmio(map, 1u << port.regshift);
    unsigned speed = info.speed;
    if (!speed)
        speed = uart16550_probe_speed(info.clock);
    uart16550_early_setup(speed, info.clock);
}

// The device tree's stdout becomes the preferred console, unless the user chose one.
int legacy_serial_console_check()
{
    for (const char* p = boot_command_line; *p; p++) {
        if (strncmp(p, "console=", 8) == 0)
            return -EBUSY;
    }
    if (!blob() || fdt_path_offset(blob(), "/chosen") < 0 || legacy_serial_console < 0)
        return -ENODEV;
    int node = stdout_node();
    if (node < 0)
        return -ENODEV;
    // The node's name without its unit address.
    int len;
    const char* name = fdt_get_name(blob(), node, &len);
    if (!name || len < 6 || strncmp(name, "serial", 6) != 0 || (name[6] != '\0' && name[6] != '@'))
        return -ENODEV;
    int index = -1;
    for (int i = 0; i < legacy_serial_count; i++) {
        if (legacy_serial_infos[i].node == node)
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

}  // namespace varnu
