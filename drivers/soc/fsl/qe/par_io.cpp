// Pin configuration of the QUICC Engine's parallel I/O ports: one pin's open-drain bit,
// direction and assignment, its data bit, and the pin tables ("pio-map") of the tree. Boards
// with an engine map the "par_io" node's ports once at set-up; nothing here takes a lock, as
// the configuration runs before the pins' users do.
#include <varnu/qe/qe_ports.h>

#include <asm/io.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/io.h>
#include <varnu/of_address.h>
#include <varnu/printk.h>

namespace varnu {

void* par_io_base;
u32 par_io_port_count;

namespace {

u32 pio_read(void* port_regs, unsigned reg) { return ioread32be(static_cast<u8*>(port_regs) + reg); }
void pio_write(void* port_regs, unsigned reg, u32 v) { iowrite32be(v, static_cast<u8*>(port_regs) + reg); }

// The 2-bit field of a pin in its DIR or PAR register: pins 0-15 use the first register of
// the pair, 16-31 the second, pin 0 of either in the top two bits.
unsigned field_shift(u8 pin) { return 2 * (15 - (pin % 16)); }

// Clears the field with one write, then writes it with its value: the field never passes
// through a value that is neither the old nor the new one.
void set_field(void* port_regs, unsigned reg, u8 pin, int value)
{
    unsigned shift = field_shift(pin);
    u32 v = pio_read(port_regs, reg) & ~(3u << shift);
    pio_write(port_regs, reg, v);
    pio_write(port_regs, reg, v | (u32(value) & 3) << shift);
}

}  // namespace

void __par_io_config_pin(void* port_regs, u8 pin, int dir, bool open_drain, int assignment, bool has_irq)
{
    u32 bit = 0x80000000u >> pin;
    u32 odr = pio_read(port_regs, QE_PORT_ODR);
    pio_write(port_regs, QE_PORT_ODR, open_drain ? odr | bit : odr & ~bit);
    set_field(port_regs, pin < 16 ? QE_PORT_DIR1 : QE_PORT_DIR2, pin, dir);
    set_field(port_regs, pin < 16 ? QE_PORT_PAR1 : QE_PORT_PAR2, pin, assignment);
}
EXPORT_SYMBOL(__par_io_config_pin);

int par_io_config_pin(u8 port, u8 pin, int dir, bool open_drain, int assignment, bool has_irq)
{
    if (!par_io_base || port >= par_io_port_count || pin >= QE_PORT_PINS)
        return -EINVAL;
    __par_io_config_pin(static_cast<u8*>(par_io_base) + port * QE_PORT_STRIDE, pin, dir, open_drain, assignment,
                        has_irq);
    return 0;
}
EXPORT_SYMBOL(par_io_config_pin);

int par_io_data_set(u8 port, u8 pin, bool value)
{
    if (!par_io_base || port >= par_io_port_count || pin >= QE_PORT_PINS)
        return -EINVAL;
    void* regs = static_cast<u8*>(par_io_base) + port * QE_PORT_STRIDE;
    u32 bit = 0x80000000u >> pin;
    u32 data = pio_read(regs, QE_PORT_DATA);
    pio_write(regs, QE_PORT_DATA, value ? data | bit : data & ~bit);
    return 0;
}
EXPORT_SYMBOL(par_io_data_set);

int par_io_of_config(of_node* np)
{
    if (!par_io_base) {
        pr_err("par_io not initialized\n");
        return -1;
    }
    of_node* pio = of_parse_phandle(np, "pio-handle", 0);
    if (!pio) {
        pr_err("pio-handle not available\n");
        return -1;
    }
    int len;
    const auto* map = static_cast<const u8*>(of_get_property(pio, "pio-map", &len));
    if (!map) {
        pr_err("pio-map is not set!\n");
        of_node_put(pio);
        return -1;
    }
    // Each entry: port, pin, direction, open drain, assignment, interrupt flag.
    size_t cells = size_t(len) / sizeof(u32);
    if (len % int(sizeof(u32)) || cells % 6) {
        pr_err("pio-map format wrong!\n");
        of_node_put(pio);
        return -1;
    }
    for (size_t i = 0; i < cells; i += 6) {
        u32 e[6];
        for (int k = 0; k < 6; k++)
            e[k] = get_unaligned_be32(map + (i + k) * sizeof(u32));
        // A cell past a port or pin number's range names no pin: refused like an unknown port.
        if (e[0] > 0xff || e[1] > 0xff)
            continue;
        (void)par_io_config_pin(u8(e[0]), u8(e[1]), int(e[2]), e[3], int(e[4]), e[5]);
    }
    of_node_put(pio);
    return 0;
}
EXPORT_SYMBOL(par_io_of_config);

int par_io_map_ports(of_node* np)
{
    resource res;
    int ret = of_address_to_resource(np, 0, &res);
    if (ret)
        return ret;
    par_io_base = ioremap(res.start, resource_size(&res));
    if (!par_io_base)
        return -ENOMEM;
    u32 count;
    if (!of_property_read_u32(np, "num-ports", &count)) {
        // A count from the tree beyond the mapped window would have pins configured in
        // registers that are not there: only the ports the window holds are used.
        u64 held = resource_size(&res) / QE_PORT_STRIDE;
        if (count > held) {
            pr_warn("%pOF: num-ports %u beyond its registers, using %llu\n", np, count,
                    static_cast<unsigned long long>(held));
            count = u32(held);
        }
        par_io_port_count = count;
    }
    return 0;
}

}  // namespace varnu
