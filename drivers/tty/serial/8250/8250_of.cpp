// "of_serial": every 16550 the device tree describes becomes a port template (registers,
// clock, fixed type, interrupt, options) registered with the 16550 core.
//
// Probing runs in the device-binding context and may sleep.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/irqdomain.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_device.h>
#include <varnu/of_irq.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/serial_8250.h>
#include <varnu/serial_8250_fsl.h>
#include <varnu/serial_core.h>
#include <varnu/slab.h>

#include "8250_of.h"

namespace varnu {

namespace {

// Flags of every device-tree port: shared IRQ, configured at attachment, fixed address and
// fixed type (no autodetection).
constexpr u32 OF_SERIAL_FLAGS = SPF_SHARE_IRQ | SPF_BOOT_AUTOCONF | SPF_FIXED_PORT | SPF_FIXED_TYPE;
// Pins the combined value at compile time: changing one of the four SPF_ constants, or the set of
// them, stops the build here.
static_assert(OF_SERIAL_FLAGS == 0x39000000);

// Allocated by probe, stored as the device's driver data and freed by remove. It is needed because
// the port template does not outlive probe.
struct of_serial_priv {
    void* clk;  // no clock framework: always none
    u32 type;
    int line;
};

// Tegra's break needs no work of its own here.
void of_serial_break_hook(serial_port*) {}

// A missing or unreadable property is not an error here; the caller gets dflt instead. v is
// uninitialised, so it is used only when the read returns 0.
u32 prop_u32(const of_node* np, const char* name, u32 dflt)
{
    u32 v;
    return of_property_read_u32(np, name, &v) ? dflt : v;
}

// Presence alone counts. The value is not looked at, so a property explicitly set to 0 still reads
// as true.
bool has_prop(const of_node* np, const char* name) { return of_find_property(np, name, nullptr) != nullptr; }

// The port type travels inside the data pointer itself, so nothing is allocated or dereferenced.
// Probe casts it back to an integer.
#define OF_SERIAL_ENTRY(compat, type) {"", "", compat, reinterpret_cast<const void*>(uintptr_t(type))}

}  // namespace

// The empty entry ends the table and has to stay last, since matching walks the entries until it
// meets one.
OF_MATCH_TABLE(of_serial_match_table, {
    OF_SERIAL_ENTRY("ns8250", S8250_TYPE_8250),
    OF_SERIAL_ENTRY("ns16450", S8250_TYPE_16450),
    OF_SERIAL_ENTRY("ns16550a", S8250_TYPE_16550A),
    OF_SERIAL_ENTRY("ns16550", S8250_TYPE_16550),
    OF_SERIAL_ENTRY("ns16750", S8250_TYPE_TI16750),
    OF_SERIAL_ENTRY("ns16850", S8250_TYPE_XR16850),
    OF_SERIAL_ENTRY("nvidia,tegra20-uart", S8250_TYPE_TEGRA),
    OF_SERIAL_ENTRY("nxp,lpc3220-uart", S8250_TYPE_LPC3220),
    OF_SERIAL_ENTRY("ralink,rt2880-uart", S8250_TYPE_BK3103),
    OF_SERIAL_ENTRY("intel,xscale-uart", S8250_TYPE_XSCALE),
    OF_SERIAL_ENTRY("altr,16550-FIFO32", S8250_TYPE_ALTR_FIFO32),
    OF_SERIAL_ENTRY("altr,16550-FIFO64", S8250_TYPE_ALTR_FIFO64),
    OF_SERIAL_ENTRY("altr,16550-FIFO128", S8250_TYPE_ALTR_FIFO128),
    OF_SERIAL_ENTRY("mediatek,mtk-btif", S8250_TYPE_MTK_BTIF),
    OF_SERIAL_ENTRY("mrvl,mmp-uart", S8250_TYPE_XSCALE),
    OF_SERIAL_ENTRY("ti,da830-uart", S8250_TYPE_DA830),
    OF_SERIAL_ENTRY("nuvoton,npcm750-uart", S8250_TYPE_NPCM),
    {},
});

#undef OF_SERIAL_ENTRY

// Fills the template from the node; 0 or a negative error.
int of_serial_setup_port(platform_device* ofdev, u32 type, serial8250_port* up)
{
    device* dev = &ofdev->dev;
    of_node* np = dev->of_node;
    serial_port* port = &up->port;

    // Without "clock-frequency" the port has no clock and the 16550 core refuses it.
    u32 clk = prop_u32(np, "clock-frequency", 0);
    port->uartclk = clk;

    // The custom divisor for the boot speed. A speed of 0 divides nothing: it is ignored as
    // if it were absent. 64-bit, so that an absurd speed cannot wrap 16 x speed to 0.
    u32 speed;
    // Example: a 48000000 Hz clock at 115200 gives 48000000 / 1843200 = 26, the fraction being
    // dropped.
    if (!of_property_read_u32(np, "current-speed", &speed)) {
        if (speed)
            port->custom_divisor = u32(u64(clk) / (u64(16) * speed));
        else
            dev_warn(dev, "current-speed 0 ignored: no custom divisor\n");
    }

    resource res;
    int ret = of_address_to_resource(np, 0, &res);
    if (ret) {
        dev_warn(dev, "invalid address\n");
        return ret;
    }

    // A plain assignment, so it has to come before the later lines that OR in further flags.
    port->flags = OF_SERIAL_FLAGS;
    if (res.flags & IORESOURCE_IO) {
        port->io_type = SERIAL_IO_PORT;
        port->io_port_base = res.start;
    } else {
        port->iomem_base = res.start;
        port->iomem_size = resource_size(&res);
        // The offset moves the base and shrinks the region by the same amount: 0x40 into a 0x100
        // byte region leaves 0xc0 bytes. An offset equal to the size is refused too, as no byte
        // would remain.
        u32 offset;
        if (!of_property_read_u32(np, "reg-offset", &offset)) {
            if (offset >= port->iomem_size) {
                // %pa takes a pointer to a phys_addr_t, hence the local copy.
                phys_addr_t size = port->iomem_size;
                dev_warn(dev, "reg-offset %u exceeds region size %pa\n", offset, &size);
                return -EINVAL;
            }
            port->iomem_base += offset;
            port->iomem_size -= offset;
        }
        port->io_type = SERIAL_IO_MEM;
        u32 width;
        if (!of_property_read_u32(np, "reg-io-width", &width)) {
            // Byte order is consulted for 32-bit access only. Without the property the port keeps
            // the byte access set above.
            switch (width) {
            case 1: port->io_type = SERIAL_IO_MEM; break;
            case 2: port->io_type = SERIAL_IO_MEM16; break;
            case 4: port->io_type = of_device_is_big_endian(np) ? SERIAL_IO_MEM32BE : SERIAL_IO_MEM32; break;
            default:
                dev_warn(dev, "unsupported reg-io-width (%d)\n", int(width));
                return -EINVAL;
            }
        }
        port->flags |= S8250_PF_IOREMAP;
    }

    // A default for this chip, set first so that an explicit "reg-shift" overrides it. With a
    // shift of 2, register 5 sits at byte offset 20.
    if (of_device_is_compatible(np, "mrvl,mmp-uart"))
        port->iomem_reg_shift = 2;
    u32 v;
    if (!of_property_read_u32(np, "reg-shift", &v))
        port->iomem_reg_shift = u8(v);
    if (!of_property_read_u32(np, "fifo-size", &v))
        port->xmit_fifo_size = v;
    int alias = of_alias_get_id(np, "serial");
    if (alias >= 0)
        port->line = u32(alias);

    int irq = of_irq_get(np, 0);
    // Only a deferral fails the probe; any other error leaves irq at 0, meaning no interrupt. This
    // is also the last failing return of the function, so a failed setup never leaves a mapped
    // interrupt behind for the caller to dispose of.
    if (irq == -EPROBE_DEFER)
        return irq;
    port->irq = irq > 0 ? u32(irq) : 0;

    port->type = type;
    if (has_prop(np, "no-loopback-test"))
        port->flags |= S8250_PF_SKIP_LOOPBACK;
    port->dev = dev;
    // Has to follow the resource handling, because the BK3103 case replaces the access type chosen
    // there.
    if (type == S8250_TYPE_TEGRA)
        port->handle_break = of_serial_break_hook;
    else if (type == S8250_TYPE_BK3103)
        port->io_type = SERIAL_IO_AU;

    if (of_device_is_compatible(np, "fsl,ns16550") || of_device_is_compatible(np, "fsl,16550-FIFO64"))
        port->handle_irq = fsl8250_handle_irq;

    if (port->xmit_fifo_size)
        up->capabilities |= S8250_CAP_FIFO;
    u32 threshold;
    // Example: a 64 byte FIFO with a threshold of 16 loads 48 bytes at a time. The comparison
    // keeps the unsigned subtraction from wrapping, and with no FIFO size it is never true.
    if (!of_property_read_u32(np, "tx-threshold", &threshold) && threshold < port->xmit_fifo_size)
        up->tx_load_size = port->xmit_fifo_size - threshold;
    if (has_prop(np, "auto-flow-control"))
        up->capabilities |= S8250_CAP_AFE;
    // 0 turns the back-off off: fsl8250_handle_irq acts on an overrun only when this is above 0.
    up->rx_backoff_ms = prop_u32(np, "overrun-throttle-ms", 0);
    return 0;
}

// Answers from the node alone, with the same "used-by-rtas" exclusion as probe, and changes
// nothing.
bool of_serial_takes_node(const of_node* np)
{
    const of_device_id* id = of_match_node(of_serial_match_table, np);
    return id && id->data && !has_prop(np, "used-by-rtas");
}

int of_serial_probe(platform_device* ofdev)
{
    device* dev = &ofdev->dev;
    u32 type = u32(reinterpret_cast<uintptr_t>(of_device_get_match_data(dev)));
    if (type == S8250_TYPE_UNKNOWN)
        return -EINVAL;
    if (has_prop(dev->of_node, "used-by-rtas"))
        return -EBUSY;

    auto* info = static_cast<of_serial_priv*>(kzalloc(sizeof(of_serial_priv), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    // The template is copied by the registration; a zeroed one on the stack is enough.
    serial8250_port up{};
    int ret = of_serial_setup_port(ofdev, type, &up);
    if (ret) {
        kfree(info);
        return ret;
    }
    ret = serial8250_register_8250_port(&up);
    // Success returns the line number, which may be 0, so only negative values are errors. Setup
    // has already mapped the interrupt by now, so this path has to undo that as well.
    if (ret < 0) {
        if (up.port.irq)
            irq_dispose_mapping(up.port.irq);
        kfree(info);
        return ret;
    }
    info->type = type;
    // The line actually assigned, which remove passes back to unregister the port.
    info->line = ret;
    platform_set_drvdata(ofdev, info);
    return 0;
}

int of_serial_remove(platform_device* ofdev)
{
    auto* info = static_cast<of_serial_priv*>(platform_get_drvdata(ofdev));
    // The port goes first, while info still holds its line; only then is info freed and the driver
    // data cleared.
    serial8250_unregister_port(info->line);
    kfree(info);
    platform_set_drvdata(ofdev, nullptr);
    return 0;
}

platform_driver of_serial_driver = {
    .probe = of_serial_probe,
    .remove = of_serial_remove,
    .driver = {.name = "of_serial", .of_match_table = of_serial_match_table},
};

int of_serial_register() { return platform_driver_register(&of_serial_driver); }
device_initcall(of_serial_register);

}  // namespace varnu
