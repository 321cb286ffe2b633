// Early consoles: "earlycon=<driver>[,<io>,<address>[,<options>]]" (or "earlycon" alone for the
// device tree's "stdout-path") starts a polled UART as a boot console long before the device
// model and the 16550 driver exist. There is at most one; the console layer drops it when
// the real "ttyS" console registers.
//
// Everything here runs single-threaded during the early boot-option pass.
#include <asm/io.h>
#include <libfdt.h>
#include <varnu/console.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/kstrtox.h>
#include <varnu/of_address.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>
#include <varnu/serial_core.h>
#include <varnu/serial_earlycon.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned EARLYCON_CLOCK = 1843200;  // 115200 x 16
constexpr size_t EARLYCON_MAP_SIZE = 64;
constexpr size_t EARLYCON_DT_MAP_SIZE = 4096;

console earlycon_console = {
    .name = "uart",
    .flags = CONSOLE_REPLAY | CONSOLE_BOOT,
    .index = 0,
    .data = &earlycon_state,
};

serial_port earlycon_port;

u8* earlycon_map(u32 paddr, size_t size)
{
    u8* base = static_cast<u8*>(ioremap(paddr, size));
    if (!base) {
        phys_addr_t pa = paddr;
        pr_err("earlycon: %s: Couldn't map %pa\n", "earlycon_map", &pa);
    }
    return base;
}

bool is_mmio(u8 io_type)
{
    return io_type == SERIAL_IO_MEM || io_type == SERIAL_IO_MEM32 || io_type == SERIAL_IO_MEM32BE ||
           io_type == SERIAL_IO_MEM16;
}

// The console's name and index from the driver's name: its trailing digits are the index.
void earlycon_announce(earlycon_device* device, const char* name)
{
    console* con = device->con;
    size_t len = strlen(name);
    size_t digits = len;
    while (digits && isdigit(u8(name[digits - 1])))
        digits--;
    con->index = digits < len ? s16(simple_strtoul(name + digits, nullptr, 10)) : 0;
    size_t stem = digits < sizeof(con->name) - 1 ? digits : sizeof(con->name) - 1;
    memcpy(con->name, name, stem);
    con->name[stem] = '\0';

    serial_port* port = device->port;
    if (is_mmio(port->io_type)) {
        const char* width = port->io_type == SERIAL_IO_MEM32     ? "32"
                            : port->io_type == SERIAL_IO_MEM16   ? "16"
                            : port->io_type == SERIAL_IO_MEM32BE ? "32be"
                                                                 : "";
        phys_addr_t pa = port->iomem_base;
        pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", con->name, con->index, width, &pa,
                device->options);
    } else {
        pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index,
                port->io_port_base, device->options);
    }
}

// Options after the address: the baud rate leads; the text up to the first blank is kept.
void earlycon_keep_options(earlycon_device* device, const char* options)
{
    device->baud = unsigned(simple_strtoul(options, nullptr, 0));
    size_t n = 0;
    while (options[n] && options[n] != ' ' && n < sizeof(device->options) - 1)
        n++;
    memcpy(device->options, options, n);
    device->options[n] = '\0';
}

int earlycon_finish(const earlycon_id* match, const char* options)
{
    earlycon_device* device = &earlycon_state;
    earlycon_announce(device, match->name);
    int err = match->setup(device, options);
    if (err < 0)
        return err;
    if (!device->con->write)
        return -ENODEV;
    register_console(device->con);
    return 0;
}

// A fresh port for each attempt: a failed one leaves nothing behind.
void earlycon_reset()
{
    memset(&earlycon_port, 0, sizeof(earlycon_port));
    earlycon_state.port = &earlycon_port;
    earlycon_state.con = &earlycon_console;
    earlycon_state.options[0] = '\0';
    earlycon_state.baud = 0;
    earlycon_console.write = nullptr;
}

bool name_matches(const char* name, const char* text)
{
    size_t len = strlen(name);
    return !strncmp(name, text, len) && (text[len] == '\0' || text[len] == ',');
}

}  // namespace

earlycon_device earlycon_state = {&earlycon_console, &earlycon_port, {}, 0};

const earlycon_id earlycon_drivers[] = {
    {"uart", "snps,dw-apb-uart", early16550_setup},
    {"uart", "nvidia,tegra20-uart", early16550_setup},
    {"ns16550a", "ns16550a", early16550_setup},
    {"ns16550", "ns16550", early16550_setup},
    {"uart", "", early16550_setup},
    {"uart8250", "", early16550_setup},
};
const unsigned earlycon_drivers_count = sizeof(earlycon_drivers) / sizeof(earlycon_drivers[0]);

int uart_parse_earlycon(char* p, u8* iotype, u64* addr, char** options)
{
    struct prefix {
        const char* text;
        u8 io_type;
    };
    // Longer prefixes first where one begins another.
    static const prefix prefixes[] = {
        {"mmio32native,", SERIAL_IO_MEM32BE},  // this system is big-endian
        {"mmio32be,", SERIAL_IO_MEM32BE},
        {"mmio32,", SERIAL_IO_MEM32},
        {"mmio16,", SERIAL_IO_MEM16},
        {"mmio,", SERIAL_IO_MEM},
        {"io,", SERIAL_IO_PORT},
    };
    bool found = false;
    for (const prefix& pf : prefixes) {
        size_t len = strlen(pf.text);
        if (!strncmp(p, pf.text, len)) {
            *iotype = pf.io_type;
            p += len;
            found = true;
            break;
        }
    }
    if (!found) {
        if (strncmp(p, "0x", 2))
            return -EINVAL;
        *iotype = SERIAL_IO_MEM;  // the prefix is part of the address
    }
    *addr = simple_strtoull(p, nullptr, 0);
    char* comma = strchr(p, ',');
    *options = comma ? comma + 1 : nullptr;
    return 0;
}

int earlycon_start(char* text)
{
    if (earlycon_console.flags & CONSOLE_ENABLED)
        return -EALREADY;
    const earlycon_id* match = nullptr;
    for (unsigned i = 0; i < earlycon_drivers_count && !match; i++) {
        if (name_matches(earlycon_drivers[i].name, text))
            match = &earlycon_drivers[i];
    }
    if (!match)
        return -ENOENT;

    earlycon_reset();
    earlycon_device* device = &earlycon_state;
    serial_port* port = device->port;
    char* buf = text + strlen(match->name);
    const char* setup_options = nullptr;
    if (*buf == ',') {
        buf++;
        u8 iotype;
        u64 addr;
        char* rest;
        bool parsed = uart_parse_earlycon(buf, &iotype, &addr, &rest) == 0;
        if (parsed) {
            port->io_type = iotype;
            if (iotype == SERIAL_IO_MEM32 || iotype == SERIAL_IO_MEM32BE)
                port->iomem_reg_shift = 2;
            else if (iotype == SERIAL_IO_MEM16)
                port->iomem_reg_shift = 1;
            if (is_mmio(iotype))
                port->iomem_base = u32(addr);
            else if (iotype == SERIAL_IO_PORT)
                port->io_port_base = static_cast<unsigned long>(addr);
            else
                parsed = false;
        }
        if (parsed) {
            if (rest)
                earlycon_keep_options(device, rest);
            setup_options = device->options;
        } else {
            setup_options = buf;
        }
    }

    port->uartclk = EARLYCON_CLOCK;
    if (port->iomem_base)
        port->reg_base = earlycon_map(port->iomem_base, EARLYCON_MAP_SIZE);
    return earlycon_finish(match, setup_options);
}

int earlycon_setup_from_dt(const earlycon_id* match, const void* fdt, int node, const char* options)
{
    earlycon_reset();
    earlycon_device* device = &earlycon_state;
    serial_port* port = device->port;
    port->io_type = SERIAL_IO_MEM;
    u64 addr = flat_dt_translate_address(fdt, node);
    if (addr == OF_BAD_ADDR) {
        pr_warn("earlycon: [%s] bad address\n", match->name);
        return -ENXIO;
    }
    auto read_u32 = [&](const char* name, u32* out) {
        int len;
        const void* v = fdt_getprop(fdt, node, name, &len);
        if (!v || len < 4)
            return false;
        *out = fdt32_to_cpu(*static_cast<const fdt32_t*>(v));
        return true;
    };
    u32 val;
    port->iomem_base = u32(addr);
    if (read_u32("reg-offset", &val))
        port->iomem_base += val;
    port->reg_base = earlycon_map(port->iomem_base, EARLYCON_DT_MAP_SIZE);
    if (read_u32("reg-shift", &val))
        port->iomem_reg_shift = u8(val);
    bool big_endian = fdt_getprop(fdt, node, "big-endian", nullptr) ||
                      fdt_getprop(fdt, node, "native-endian", nullptr);
    if (read_u32("reg-io-width", &val)) {
        switch (val) {
        case 1: port->io_type = SERIAL_IO_MEM; break;
        case 2: port->io_type = SERIAL_IO_MEM16; break;
        case 4: port->io_type = big_endian ? SERIAL_IO_MEM32BE : SERIAL_IO_MEM32; break;
        default:
            pr_warn("earlycon: [%s] unsupported reg-io-width\n", match->name);
            return -EINVAL;
        }
    }
    if (read_u32("current-speed", &val))
        device->baud = val;
    if (read_u32("clock-frequency", &val))
        port->uartclk = val;
    if (options) {
        device->baud = unsigned(simple_strtoul(options, nullptr, 0));
        (void)strscpy(device->options, options, sizeof(device->options));
    }
    return earlycon_finish(match, device->options);
}

// The "earlycon" route through /chosen's "stdout-path" in the flattened tree (the live tree
// does not exist yet when the early options are parsed).
int flat_dt_setup_stdout_earlycon(const char* options)
{
    const void* fdt = initial_boot_params;
    if (!fdt)
        return -ENOENT;
    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0)
        chosen = fdt_path_offset(fdt, "/chosen@0");
    if (chosen < 0)
        return -ENOENT;
    const char* path = static_cast<const char*>(fdt_getprop(fdt, chosen, "stdout-path", nullptr));
    if (!path)
        path = static_cast<const char*>(fdt_getprop(fdt, chosen, "varnu,stdout-path", nullptr));
    if (!path || !*path)
        return -ENOENT;
    const char* colon = strchr(path, ':');
    int len = colon ? int(colon - path) : int(strlen(path));
    if (colon)
        options = colon + 1;
    int node = fdt_path_offset_namelen(fdt, path, len);
    if (node < 0) {
        pr_warn("OF: fdt: earlycon: stdout-path %.*s not found\n", len, path);
        return 0;
    }
    for (unsigned i = 0; i < earlycon_drivers_count; i++) {
        const earlycon_id* match = &earlycon_drivers[i];
        if (match->compatible[0] && fdt_node_check_compatible(fdt, node, match->compatible) == 0)
            return earlycon_setup_from_dt(match, fdt, node, options);
    }
    return -ENODEV;
}

int earlycon_option(char* text)
{
    if (!text || !*text)
        return flat_dt_setup_stdout_earlycon(nullptr);
    int err = earlycon_start(text);
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}

}  // namespace varnu
