// Generic memory-mapped GPIO: a block of one data register, optional set and clear registers
// and optional direction registers, all of one width, becomes a complete gpiochip.
//
// The output data and the direction are kept in shadow words (bgpio_data, bgpio_dir) so that a
// block whose registers cannot be read back still gets read-modify-write right. bgpio_lock,
// taken with interrupts disabled, guards every update of a shadow and the register write that
// follows it; plain reads and the set/clear writes need no lock (each is one store).
#include <asm/io.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/gpio/driver.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// Accessors by width. The 16- and 32-bit ones without BGPIO_BE_BYTE_ORDER are little-endian:
// on this processor they reverse the bytes. The processor's accessors order every access.
u32 read8(void* reg) { return ioread8(reg); }
void write8(void* reg, u32 v) { iowrite8(u8(v), reg); }
u32 read16(void* reg) { return ioread16(reg); }
void write16(void* reg, u32 v) { iowrite16(u16(v), reg); }
u32 read16be(void* reg) { return ioread16be(reg); }
void write16be(void* reg, u32 v) { iowrite16be(u16(v), reg); }
u32 read32(void* reg) { return ioread32(reg); }
void write32(void* reg, u32 v) { iowrite32(v, reg); }
u32 read32be(void* reg) { return ioread32be(reg); }
void write32be(void* reg, u32 v) { iowrite32be(v, reg); }

unsigned width_of(const gpiochip* gc) { return unsigned(gc->bgpio_bits); }

// Register bits of the lines in `mask` (caller's numbering, bit n = line n).
u32 lines_to_reg(const gpiochip* gc, u32 mask)
{
    if (!gc->be_bits)
        return mask;
    u32 reg = 0;
    for (unsigned n = 0; n < width_of(gc); n++)
        if (mask & (1u << n))
            reg |= bgpio_line2mask(gc, n);
    return reg;
}

u32 reg_to_lines(const gpiochip* gc, u32 reg)
{
    if (!gc->be_bits)
        return reg;
    u32 lines = 0;
    for (unsigned n = 0; n < width_of(gc); n++)
        if (reg & bgpio_line2mask(gc, n))
            lines |= 1u << n;
    return lines;
}

// The caller's mask split into the register bits to set and to clear.
void multiple_masks(const gpiochip* gc, const u32* mask, const u32* bits, u32* set_mask, u32* clear_mask)
{
    *set_mask = 0;
    *clear_mask = 0;
    for (unsigned n = 0; n < width_of(gc); n++) {
        if (!(*mask & (1u << n)))
            continue;
        if (*bits & (1u << n))
            *set_mask |= bgpio_line2mask(gc, n);
        else
            *clear_mask |= bgpio_line2mask(gc, n);
    }
}

int bgpio_request(gpiochip* gc, unsigned offset) { return offset < gc->ngpio ? 0 : -EINVAL; }

int bgpio_get(gpiochip* gc, unsigned offset) { return !!(gc->read_reg(gc->reg_dat) & bgpio_line2mask(gc, offset)); }

int bgpio_get_multiple(gpiochip* gc, u32* mask, u32* bits)
{
    *bits &= ~*mask;
    *bits |= reg_to_lines(gc, gc->read_reg(gc->reg_dat) & lines_to_reg(gc, *mask));
    return 0;
}

int bgpio_get_set(gpiochip* gc, unsigned offset)
{
    u32 m = bgpio_line2mask(gc, offset);
    void* reg = (gc->bgpio_dir & m) ? gc->reg_set : gc->reg_dat;
    return !!(gc->read_reg(reg) & m);
}

// Only without be_bits: the masks are the register bits.
int bgpio_get_set_multiple(gpiochip* gc, u32* mask, u32* bits)
{
    u32 out = *mask & gc->bgpio_dir;
    u32 in = *mask & ~gc->bgpio_dir;
    *bits &= ~*mask;
    if (out)
        *bits |= gc->read_reg(gc->reg_set) & out;
    if (in)
        *bits |= gc->read_reg(gc->reg_dat) & in;
    return 0;
}

// The shadow-data variants: `reg` is the data register, or the set register of a block that
// has no clear register.
void shadow_set(gpiochip* gc, void* reg, unsigned offset, int value)
{
    u32 m = bgpio_line2mask(gc, offset);
    spin_lock_irqsave_guard g(&gc->bgpio_lock);
    if (value)
        gc->bgpio_data |= m;
    else
        gc->bgpio_data &= ~m;
    gc->write_reg(reg, gc->bgpio_data);
}

void shadow_set_multiple(gpiochip* gc, void* reg, u32* mask, u32* bits)
{
    u32 set_mask, clear_mask;
    multiple_masks(gc, mask, bits, &set_mask, &clear_mask);
    spin_lock_irqsave_guard g(&gc->bgpio_lock);
    gc->bgpio_data |= set_mask;
    gc->bgpio_data &= ~clear_mask;
    gc->write_reg(reg, gc->bgpio_data);
}

void bgpio_set(gpiochip* gc, unsigned offset, int value) { shadow_set(gc, gc->reg_dat, offset, value); }
void bgpio_set_multiple(gpiochip* gc, u32* mask, u32* bits) { shadow_set_multiple(gc, gc->reg_dat, mask, bits); }
void bgpio_set_set(gpiochip* gc, unsigned offset, int value) { shadow_set(gc, gc->reg_set, offset, value); }
void bgpio_set_set_multiple(gpiochip* gc, u32* mask, u32* bits) { shadow_set_multiple(gc, gc->reg_set, mask, bits); }

void bgpio_set_with_clear(gpiochip* gc, unsigned offset, int value)
{
    gc->write_reg(value ? gc->reg_set : gc->reg_clr, bgpio_line2mask(gc, offset));
}

void bgpio_set_multiple_with_clear(gpiochip* gc, u32* mask, u32* bits)
{
    u32 set_mask, clear_mask;
    multiple_masks(gc, mask, bits, &set_mask, &clear_mask);
    if (set_mask)
        gc->write_reg(gc->reg_set, set_mask);
    if (clear_mask)
        gc->write_reg(gc->reg_clr, clear_mask);
}

void bgpio_set_none(gpiochip*, unsigned, int) {}

int bgpio_simple_dir_in(gpiochip*, unsigned) { return 0; }

int bgpio_simple_dir_out(gpiochip* gc, unsigned offset, int value)
{
    gc->set(gc, offset, value);
    return 0;
}

int bgpio_dir_out_err(gpiochip*, unsigned, int) { return -EINVAL; }

// Both direction registers are written from the shadow, so that they never disagree.
void write_dir(gpiochip* gc)
{
    if (gc->reg_dir_in)
        gc->write_reg(gc->reg_dir_in, ~gc->bgpio_dir);
    if (gc->reg_dir_out)
        gc->write_reg(gc->reg_dir_out, gc->bgpio_dir);
}

int bgpio_dir_in(gpiochip* gc, unsigned offset)
{
    spin_lock_irqsave_guard g(&gc->bgpio_lock);
    gc->bgpio_dir &= ~bgpio_line2mask(gc, offset);
    write_dir(gc);
    return 0;
}

int bgpio_dir_out(gpiochip* gc, unsigned offset, int value)
{
    // The level first: the line must not glitch to a stale value when it starts driving.
    gc->set(gc, offset, value);
    spin_lock_irqsave_guard g(&gc->bgpio_lock);
    gc->bgpio_dir |= bgpio_line2mask(gc, offset);
    write_dir(gc);
    return 0;
}

int bgpio_get_dir(gpiochip* gc, unsigned offset)
{
    u32 m = bgpio_line2mask(gc, offset);
    if (gc->bgpio_dir_unreadable)
        return (gc->bgpio_dir & m) ? 0 : 1;
    if (gc->reg_dir_out)
        return (gc->read_reg(gc->reg_dir_out) & m) ? 0 : 1;
    if (gc->reg_dir_in)
        return (gc->read_reg(gc->reg_dir_in) & m) ? 1 : 0;
    return 1;
}

int setup_accessors(device* dev, gpiochip* gc, bool byte_be)
{
    switch (gc->bgpio_bits) {
    case 8:
        gc->read_reg = read8;
        gc->write_reg = write8;
        return 0;
    case 16:
        gc->read_reg = byte_be ? read16be : read16;
        gc->write_reg = byte_be ? write16be : write16;
        return 0;
    case 32:
        gc->read_reg = byte_be ? read32be : read32;
        gc->write_reg = byte_be ? write32be : write32;
        return 0;
    default:
        dev_err(dev, "unsupported data width %u bits\n", unsigned(gc->bgpio_bits));
        return -EINVAL;
    }
}

int setup_io(gpiochip* gc, void* dat, void* set, void* clr, unsigned long flags)
{
    if (!dat)
        return -EINVAL;
    gc->reg_dat = dat;
    if (set && clr) {
        gc->reg_set = set;
        gc->reg_clr = clr;
        gc->set = bgpio_set_with_clear;
        gc->set_multiple = bgpio_set_multiple_with_clear;
    } else if (set) {
        gc->reg_set = set;
        gc->set = bgpio_set_set;
        gc->set_multiple = bgpio_set_set_multiple;
    } else if (flags & BGPIO_NO_OUTPUT) {
        gc->set = bgpio_set_none;
        gc->set_multiple = nullptr;
    } else {
        gc->set = bgpio_set;
        gc->set_multiple = bgpio_set_multiple;
    }
    if ((flags & BGPIO_READ_OUTPUT_SET) && !(flags & BGPIO_UNREADABLE_SET)) {
        gc->get = bgpio_get_set;
        gc->get_multiple = gc->be_bits ? nullptr : bgpio_get_set_multiple;
    } else {
        gc->get = bgpio_get;
        gc->get_multiple = bgpio_get_multiple;
    }
    return 0;
}

void setup_direction(gpiochip* gc, void* dirout, void* dirin, unsigned long flags)
{
    if (dirout || dirin) {
        gc->reg_dir_out = dirout;
        gc->reg_dir_in = dirin;
        gc->direction_output = bgpio_dir_out;
        gc->direction_input = bgpio_dir_in;
        gc->get_direction = bgpio_get_dir;
    } else {
        gc->direction_output = (flags & BGPIO_NO_OUTPUT) ? bgpio_dir_out_err : bgpio_simple_dir_out;
        gc->direction_input = bgpio_simple_dir_in;
    }
}

}  // namespace

u32 bgpio_line2mask(const gpiochip* chip, unsigned line)
{
    if (chip->be_bits)
        return 1u << (width_of(chip) - 1 - line);
    return 1u << line;
}

int bgpio_init(gpiochip* gc, device* dev, unsigned long size, void* dat, void* set, void* clr, void* dirout,
               void* dirin, unsigned long flags)
{
    if (size == 0 || size > 4 || (size & (size - 1)))
        return -EINVAL;
    gc->bgpio_bits = s32(size * 8);
    spin_lock_init(&gc->bgpio_lock);
    gc->parent = dev;
    gc->label = dev ? dev_name(dev) : nullptr;
    gc->base = -1;
    gc->ngpio = u16(gc->bgpio_bits);
    gc->request = bgpio_request;
    gc->be_bits = flags & BGPIO_BE_BITS;

    int ret = setup_io(gc, dat, set, clr, flags);
    if (ret)
        return ret;
    ret = setup_accessors(dev, gc, flags & BGPIO_BE_BYTE_ORDER);
    if (ret)
        return ret;
    setup_direction(gc, dirout, dirin, flags);

    gc->bgpio_data = gc->read_reg(gc->reg_dat);
    if (gc->set == bgpio_set_set && !(flags & BGPIO_UNREADABLE_SET))
        gc->bgpio_data = gc->read_reg(gc->reg_set);

    if (flags & BGPIO_UNREADABLE_DIR) {
        gc->bgpio_dir_unreadable = true;
        return 0;
    }
    if (gc->reg_dir_out)
        gc->bgpio_dir = gc->read_reg(gc->reg_dir_out);
    else if (gc->reg_dir_in)
        gc->bgpio_dir = ~gc->read_reg(gc->reg_dir_in);
    // A block whose two direction registers disagree at start-up: the output register wins.
    if (gc->reg_dir_out && gc->reg_dir_in)
        gc->write_reg(gc->reg_dir_in, ~gc->bgpio_dir);
    return 0;
}

}  // namespace varnu
