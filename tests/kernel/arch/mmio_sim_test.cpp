// Simulated device windows: a register model attached at a physical address nothing uses,
// mapped with ioremap and driven through the kernel's register accessors, each access
// trapped and carried out on the model's memory.
#include <asm/io.h>
#include <asm/mmio_sim.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// Free physical space on the emulated board: between the PCI I/O window and the flash.
constexpr unsigned long SIM_PHYS = 0xe8000000;

// A small device: a read counter at 0x00 that counts the loads from it, a command register
// at 0x04 whose written value lands, plus one, in the result register at 0x08, and scratch
// space from 0x10. The model logs the last cycle it saw.
struct counter_model {
    alignas(4) u8 regs[64];
    mmio_window window;
    u32 reads;
    size_t last_offset;
    unsigned last_width;
    bool last_was_write;
};

void model_read(void* m, size_t offset, unsigned width)
{
    auto* c = static_cast<counter_model*>(m);
    c->last_offset = offset;
    c->last_width = width;
    c->last_was_write = false;
    if (offset == 0)
        put_unaligned_be32(++c->reads, c->regs);
}

void model_write(void* m, size_t offset, unsigned width)
{
    auto* c = static_cast<counter_model*>(m);
    c->last_offset = offset;
    c->last_width = width;
    c->last_was_write = true;
    if (offset == 4 && width == 4)
        put_unaligned_be32(get_unaligned_be32(c->regs + 4) + 1, c->regs + 8);
}

void model_init(counter_model* c)
{
    memset(c, 0, sizeof(*c));
    c->window = {c->regs, sizeof(c->regs), c, model_read, model_write};
}

// Every accessor width and byte order reaches the model as one cycle at its offset, with the
// bytes in the bus order; a store acts before the next load sees the result.
void accessors_reach_the_model()
{
    static counter_model c;
    model_init(&c);
    if (!KTEST_EXPECT(mmio_sim_attach(&c.window, SIM_PHYS) == 0))
        return;
    auto* r = static_cast<u8*>(ioremap(SIM_PHYS, sizeof(c.regs)));
    if (KTEST_EXPECT(r != nullptr)) {
        KTEST_EXPECT(ioread32be(r) == 1);
        KTEST_EXPECT(ioread32be(r) == 2);
        KTEST_EXPECT(c.last_offset == 0 && c.last_width == 4 && !c.last_was_write);

        iowrite32be(41, r + 4);
        KTEST_EXPECT(c.last_was_write && c.last_offset == 4 && c.last_width == 4);
        KTEST_EXPECT(ioread32be(r + 8) == 42);

        iowrite32be(0x11223344, r + 0x10);
        KTEST_EXPECT(get_unaligned_be32(c.regs + 0x10) == 0x11223344);
        KTEST_EXPECT(ioread32(r + 0x10) == 0x44332211);  // little-endian accessor
        KTEST_EXPECT(ioread16be(r + 0x12) == 0x3344);
        KTEST_EXPECT(c.last_offset == 0x12 && c.last_width == 2);
        KTEST_EXPECT(ioread16(r + 0x12) == 0x4433);
        KTEST_EXPECT(ioread8(r + 0x13) == 0x44);
        KTEST_EXPECT(c.last_width == 1);

        iowrite8(0xa5, r + 0x14);
        iowrite16be(0xbeef, r + 0x16);
        iowrite16(0xbeef, r + 0x18);
        iowrite32(0xcafef00d, r + 0x1c);
        KTEST_EXPECT(c.regs[0x14] == 0xa5);
        KTEST_EXPECT(c.regs[0x16] == 0xbe && c.regs[0x17] == 0xef);
        KTEST_EXPECT(c.regs[0x18] == 0xef && c.regs[0x19] == 0xbe);
        KTEST_EXPECT(get_unaligned_be32(c.regs + 0x1c) == 0x0df0feca);
        iounmap(r);
    }
    KTEST_EXPECT(mmio_sim_detach(&c.window) == 0);
}

// Instruction forms the compiler may pick: a load into a register the calling convention
// keeps, a sign-extending load and an update form, which moves its base register too.
void instruction_forms()
{
    static counter_model c;
    model_init(&c);
    if (!KTEST_EXPECT(mmio_sim_attach(&c.window, SIM_PHYS) == 0))
        return;
    auto* r = static_cast<u8*>(ioremap(SIM_PHYS + 0x10, 0x20));  // a mapping inside the window
    if (KTEST_EXPECT(r != nullptr)) {
        put_unaligned_be32(0xdeadbeef, c.regs + 0x10);
        put_unaligned_be32(0x0000ff80, c.regs + 0x18);
        register u32 kept asm("r27");
        __asm__ __volatile__("lwz %0, 0(%1)" : "=r"(kept) : "b"(r) : "memory");
        KTEST_EXPECT(kept == 0xdeadbeef);
        u32 half;
        __asm__ __volatile__("lha %0, 10(%1)" : "=r"(half) : "b"(r) : "memory");
        KTEST_EXPECT(half == 0xffffff80);
        u8* base = r;
        u32 v;
        __asm__ __volatile__("lwzu %0, 8(%1)" : "=r"(v), "+b"(base) : : "memory");
        KTEST_EXPECT(v == 0x0000ff80);
        KTEST_EXPECT(base == r + 8);
        register u32 from asm("r29") = 0x01020304;
        __asm__ __volatile__("stw %0, 12(%1)" : : "r"(from), "b"(r) : "memory");
        KTEST_EXPECT(get_unaligned_be32(c.regs + 0x1c) == 0x01020304);
        KTEST_EXPECT(c.last_offset == 0x1c && c.last_was_write);
        iounmap(r);
    }
    KTEST_EXPECT(mmio_sim_detach(&c.window) == 0);
}

// Attaching refuses what would be ambiguous, a straddling mapping is refused, and a window
// stays attached while it is mapped.
void attach_and_map_refusals()
{
    static counter_model a, b;
    model_init(&a);
    model_init(&b);
    KTEST_EXPECT(mmio_sim_attach(&a.window, SIM_PHYS) == 0);
    KTEST_EXPECT(mmio_sim_attach(&a.window, SIM_PHYS + 0x1000) == -EINVAL);
    KTEST_EXPECT(mmio_sim_attach(&b.window, SIM_PHYS + 0x20) == -EBUSY);
    KTEST_EXPECT(mmio_sim_attach(&b.window, 0xffffffe0) == -EINVAL);
    KTEST_EXPECT(ioremap(SIM_PHYS + 0x20, 0x40) == nullptr);
    void* r = ioremap(SIM_PHYS, 0x40);
    KTEST_EXPECT(r != nullptr);
    KTEST_EXPECT(mmio_sim_detach(&a.window) == -EBUSY);
    if (r)
        iounmap(r);
    KTEST_EXPECT(mmio_sim_detach(&a.window) == 0);
    KTEST_EXPECT(mmio_sim_detach(&a.window) == -EINVAL);
}

}  // namespace

extern const test_case mmio_sim_cases[] = {
    {"simulated window accessors", accessors_reach_the_model},
    {"simulated window instruction forms", instruction_forms},
    {"simulated window refusals", attach_and_map_refusals},
};
extern const unsigned mmio_sim_case_count = ARRAY_SIZE(mmio_sim_cases);

}  // namespace varnu::ktest
