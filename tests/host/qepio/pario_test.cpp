// The QUICC Engine's parallel I/O ports over their register model: one pin's bits and fields
// and the order they are written in, the ports of the "par_io" node and their limits, the
// tree's pin tables, and a port bank's line operations, pin claims and the way back to the
// dedicated function the boot loader configured.
#include <gtest/gtest.h>

#include <host_io.h>
#include <varnu/err.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/qe/qe_ports.h>
#include <varnu/slab.h>

#include "../of/dt_fixture.h"
#include "pio_model.h"

namespace {

using namespace varnu;
using namespace pio_test;
using dt_test::log_capture;

constexpr unsigned long PARIO_PHYS = 0xe0100e00;

pio_model* model;

// Where a pin's bits sit: its data/open-drain bit, its direction or assignment register and
// the field's mask in it.
struct pin_layout {
    u8 pin;
    u32 bit;
    u32 dir_reg;
    u32 par_reg;
    u32 field;
};

const pin_layout layouts[] = {
    {0, 0x80000000, DIR1, PAR1, 0xc0000000},  {1, 0x40000000, DIR1, PAR1, 0x30000000},
    {15, 0x00010000, DIR1, PAR1, 0x00000003}, {16, 0x00008000, DIR2, PAR2, 0xc0000000},
    {17, 0x00004000, DIR2, PAR2, 0x30000000}, {31, 0x00000001, DIR2, PAR2, 0x00000003},
};

// A field's value placed at the field's mask.
u32 at(u32 field, u32 value) { return (field / 3) * value; }

struct pario : ::testing::Test {
    pio_model regs;

    void SetUp() override
    {
        model = &regs;
        regs.watch();
        par_io_base = nullptr;
        par_io_port_count = 0;
        host::ioremap_hook = [](unsigned long phys, size_t size) -> void* {
            EXPECT_EQ(phys, PARIO_PHYS);
            EXPECT_EQ(size, PORTS * PORT);
            return model->mem;
        };
    }
    void TearDown() override
    {
        par_io_base = nullptr;
        par_io_port_count = 0;
        host::ioremap_hook = nullptr;
        regs.unwatch();
        dt_test::reset_live_tree();
    }
    // The "par_io" node at PARIO_PHYS with `extra` properties, and the ports mapped from it.
    void map_ports(const char* extra)
    {
        tree(extra, "");
        of_node* np = of_find_node_by_path("/par_io@e0100e00");
        ASSERT_EQ(par_io_map_ports(np), 0);
        of_node_put(np);
        regs.writes.clear();
    }
    void tree(const char* par_io_extra, const char* more_nodes)
    {
        dt_test::make_live_tree(dt_test::compile_dts(std::string(R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    par_io@e0100e00 {
        reg = <0xe0100e00 0x60>;
        )") + par_io_extra + "\n    };\n" + more_nodes + "};\n"));
    }
};

// Each pin's open-drain bit and its direction and assignment fields; the other pins' bits
// and the other register of each pair keep their values.
TEST_F(pario, pin_configuration_sets_the_pins_bits_and_fields_only)
{
    for (const pin_layout& p : layouts) {
        for (bool od : {true, false}) {
            u32 start = od ? 0x00000000 : 0xffffffff;
            regs.fill(0, start, 0x13572468, start, start, start, start);
            __par_io_config_pin(regs.mem, p.pin, 1, od, 2, true);
            u32 other_dir = p.dir_reg == DIR1 ? DIR2 : DIR1;
            u32 other_par = p.par_reg == PAR1 ? PAR2 : PAR1;
            EXPECT_EQ(regs.reg(ODR), od ? p.bit : ~p.bit) << int(p.pin);
            EXPECT_EQ(regs.reg(p.dir_reg), (start & ~p.field) | at(p.field, 1)) << int(p.pin);
            EXPECT_EQ(regs.reg(p.par_reg), (start & ~p.field) | at(p.field, 2)) << int(p.pin);
            EXPECT_EQ(regs.reg(other_dir), start) << int(p.pin);
            EXPECT_EQ(regs.reg(other_par), start) << int(p.pin);
            EXPECT_EQ(regs.reg(DATA), 0x13572468u) << int(p.pin);
        }
    }
}

// The open-drain bit first; each field is then cleared by one write and set by the next, the
// direction before the assignment.
TEST_F(pario, pin_configuration_write_order)
{
    regs.fill(0, 0, 0, 0xffffffff, 0, 0xffffffff, 0);
    __par_io_config_pin(regs.mem, 0, 2, true, 1, false);
    const std::vector<std::pair<u32, u32>> expected = {
        {ODR, 0x80000000}, {DIR1, 0x3fffffff}, {DIR1, 0xbfffffff}, {PAR1, 0x3fffffff}, {PAR1, 0x7fffffff},
    };
    EXPECT_EQ(regs.writes, expected);
}

// Ports are refused until mapped and past the node's "num-ports"; port p is at 0x20 * p.
TEST_F(pario, ports_of_the_par_io_node_and_their_limits)
{
    EXPECT_EQ(par_io_config_pin(0, 0, 1, false, 0, false), -EINVAL);
    EXPECT_EQ(par_io_data_set(0, 0, true), -EINVAL);
    map_ports("num-ports = <2>;");
    EXPECT_EQ(par_io_port_count, 2u);
    EXPECT_EQ(par_io_base, static_cast<void*>(regs.mem));
    EXPECT_EQ(par_io_config_pin(2, 0, 1, false, 0, false), -EINVAL);
    EXPECT_EQ(par_io_data_set(2, 0, true), -EINVAL);
    EXPECT_EQ(par_io_data_set(1, 32, true), -EINVAL);
    EXPECT_EQ(par_io_config_pin(1, 32, 1, false, 0, false), -EINVAL);
    EXPECT_TRUE(regs.writes.empty());

    ASSERT_EQ(par_io_config_pin(1, 16, 1, true, 3, false), 0);
    EXPECT_EQ(regs.reg(PORT + ODR), 0x00008000u);
    EXPECT_EQ(regs.reg(PORT + DIR2), 0x40000000u);
    EXPECT_EQ(regs.reg(PORT + PAR2), 0xc0000000u);
    regs.set(PORT + DATA, 0x0000ff00);
    ASSERT_EQ(par_io_data_set(1, 31, true), 0);
    ASSERT_EQ(par_io_data_set(1, 16, false), 0);
    EXPECT_EQ(regs.reg(PORT + DATA), 0x00007f01u);
    for (u32 off = 0; off < PORT; off += 4)
        EXPECT_EQ(regs.reg(off), 0u) << "port 0 register " << off;
}

// A "num-ports" beyond the registers the node's window holds uses only the ports it holds.
TEST_F(pario, port_count_beyond_the_window_is_cut_to_it)
{
    map_ports("num-ports = <7>;");
    EXPECT_EQ(par_io_port_count, u32(PORTS));
    EXPECT_EQ(par_io_config_pin(u8(PORTS), 0, 1, false, 0, false), -EINVAL);
    EXPECT_EQ(par_io_data_set(u8(PORTS), 0, true), -EINVAL);
    EXPECT_TRUE(regs.writes.empty());
    EXPECT_EQ(par_io_config_pin(u8(PORTS - 1), 0, 1, false, 0, false), 0);
}

TEST_F(pario, mapping_without_an_address_or_a_port_count)
{
    tree("", "    bare { };\n");
    of_node* bare = of_find_node_by_path("/bare");
    EXPECT_LT(par_io_map_ports(bare), 0);
    EXPECT_EQ(par_io_base, nullptr);
    of_node_put(bare);
    // Mapped, but without "num-ports" no port is usable.
    of_node* np = of_find_node_by_path("/par_io@e0100e00");
    ASSERT_EQ(par_io_map_ports(np), 0);
    of_node_put(np);
    EXPECT_EQ(par_io_port_count, 0u);
    EXPECT_EQ(par_io_config_pin(0, 0, 1, false, 0, false), -EINVAL);
}

// A node's "pio-handle" names the node whose "pio-map" lists six cells a pin; what is wrong
// with the table is said and nothing is configured.
TEST_F(pario, pin_tables_of_the_tree)
{
    struct {
        const char* name;
        const char* nodes;
        int result;
        const char* message;
    } refusals[] = {
        {"no handle", "    dev { };\n", -1, "pio-handle not available"},
        {"no map", "    pio: pio { };\n    dev { pio-handle = <&pio>; };\n", -1, "pio-map is not set!"},
        {"seven cells", "    pio: pio { pio-map = <0 1 1 0 1 0 7>; };\n    dev { pio-handle = <&pio>; };\n", -1,
         "pio-map format wrong!"},
        {"nine cells", "    pio: pio { pio-map = <0 1 1 0 1 0 0 2 1>; };\n    dev { pio-handle = <&pio>; };\n", -1,
         "pio-map format wrong!"},
    };
    for (const auto& c : refusals) {
        tree("num-ports = <2>;", c.nodes);
        of_node* np = of_find_node_by_path("/par_io@e0100e00");
        ASSERT_EQ(par_io_map_ports(np), 0);
        of_node_put(np);
        regs.writes.clear();
        of_node* dev = of_find_node_by_path("/dev");
        log_capture log;
        EXPECT_EQ(par_io_of_config(dev), c.result) << c.name;
        EXPECT_EQ(log.count(c.message), 1) << c.name << ": " << log.text();
        EXPECT_TRUE(regs.writes.empty()) << c.name;
        of_node_put(dev);
        TearDown();
        SetUp();
    }

    // Before the ports are mapped.
    tree("num-ports = <2>;", "    pio: pio { pio-map = <0 1 1 0 1 0>; };\n    dev { pio-handle = <&pio>; };\n");
    of_node* dev = of_find_node_by_path("/dev");
    {
        log_capture log;
        EXPECT_EQ(par_io_of_config(dev), -1);
        EXPECT_EQ(log.count("par_io not initialized"), 1) << log.text();
    }
    of_node_put(dev);
}

// Twelve cells are two pins, applied in order; an entry for a port the node lacks is skipped
// and the rest still applied.
TEST_F(pario, pin_table_entries_are_applied_in_order)
{
    tree("num-ports = <2>;", R"(    pio: pio {
        pio-map = <1 0 1 1 2 0
                   0 31 2 0 3 1
                   5 4 1 0 1 0>;
    };
    dev { pio-handle = <&pio>; };
)");
    of_node* np = of_find_node_by_path("/par_io@e0100e00");
    ASSERT_EQ(par_io_map_ports(np), 0);
    of_node_put(np);
    of_node* dev = of_find_node_by_path("/dev");
    EXPECT_EQ(par_io_of_config(dev), 0);
    of_node_put(dev);
    EXPECT_EQ(regs.reg(PORT + ODR), 0x80000000u);
    EXPECT_EQ(regs.reg(PORT + DIR1), 0x40000000u);
    EXPECT_EQ(regs.reg(PORT + PAR1), 0x80000000u);
    EXPECT_EQ(regs.reg(DIR2), 0x00000002u);
    EXPECT_EQ(regs.reg(PAR2), 0x00000003u);
    EXPECT_EQ(regs.reg(ODR), 0u);
    // The first write went to port 1.
    ASSERT_FALSE(regs.writes.empty());
    EXPECT_EQ(regs.writes.front().first, PORT + ODR);
}

// ---- port banks ----

struct pario_bank : pario {
    qe_pario_bank bank{};
    void SetUp() override
    {
        pario::SetUp();
        bank.regs = regs.mem;
    }
};

// The registration's snapshot is the boot loader's configuration and the start of the data
// shadow; values are driven from the shadow, so an input's level read back is never written
// out, while reading a line sees the register as it is.
TEST_F(pario_bank, lines_are_driven_from_the_shadow_and_read_live)
{
    regs.fill(0, 0x01000000, 0x0000f000, 0x11111111, 0x22222222, 0x33333333, 0x44444444);
    qe_pario_save_regs(&bank);
    EXPECT_EQ(bank.data_shadow, 0x0000f000u);
    const qe_port_boot_regs& s = bank.boot_regs;
    EXPECT_EQ(s.odr, 0x01000000u);
    EXPECT_EQ(s.data, 0x0000f000u);
    EXPECT_EQ(s.dir1, 0x11111111u);
    EXPECT_EQ(s.dir2, 0x22222222u);
    EXPECT_EQ(s.par1, 0x33333333u);
    EXPECT_EQ(s.par2, 0x44444444u);
    EXPECT_TRUE(regs.writes.empty());

    regs.set(DATA, 0x0000f001);  // input pin 31 goes high
    EXPECT_EQ(qe_pario_get(&bank, 31), 1);
    EXPECT_EQ(qe_pario_get(&bank, 0), 0);
    qe_pario_set(&bank, 3, 1);
    EXPECT_EQ(regs.writes_to(DATA), std::vector<u32>{0x1000f000});
    qe_pario_set(&bank, 16, 0);
    EXPECT_EQ(regs.reg(DATA), 0x10007000u);
    EXPECT_EQ(bank.data_shadow, 0x10007000u);
    EXPECT_EQ(qe_pario_get(&bank, 3), 1);
    EXPECT_EQ(qe_pario_get(&bank, 31), 0);
}

// An output takes its level before it turns; both directions make the pin a plain
// general-purpose pin.
TEST_F(pario_bank, directions)
{
    regs.fill(0, 0xffffffff, 0, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff);
    qe_pario_save_regs(&bank);
    EXPECT_EQ(qe_pario_direction_output(&bank, 17, 1), 0);
    ASSERT_FALSE(regs.writes.empty());
    EXPECT_EQ(regs.writes.front(), std::make_pair(DATA, 0x00004000u));
    EXPECT_EQ(regs.reg(ODR), ~0x00004000u);
    EXPECT_EQ(regs.reg(DIR2), 0xdfffffffu);  // field 1 at bits 28-29
    EXPECT_EQ(regs.reg(PAR2), 0xcfffffffu);  // field 0
    EXPECT_EQ(qe_pario_direction_input(&bank, 1), 0);
    EXPECT_EQ(regs.reg(ODR), ~0x40004000u);
    EXPECT_EQ(regs.reg(DIR1), 0xefffffffu);  // field 2
    EXPECT_EQ(regs.reg(PAR1), 0xcfffffffu);
    EXPECT_EQ(regs.reg(DATA), 0x00004000u);
}

// Only the masked lines change, the mask is used up, and the data register is written once.
TEST_F(pario_bank, set_multiple_drives_only_the_masked_lines_with_one_write)
{
    regs.set(DATA, 0x14000000);  // lines 3 and 5 high
    qe_pario_save_regs(&bank);
    struct {
        unsigned long mask;
        unsigned long bits;
        u32 data;
    } cases[] = {
        {(1ul << 3) | (1ul << 5), 1ul << 3, 0x10000000},
        {(1ul << 3) | (1ul << 5), ~0ul, 0x14000000},
        {1ul << 0 | 1ul << 31, 1ul << 31, 0x14000001},
        {0, ~0ul, 0x14000001},
    };
    u32 before = 0x14000000;
    for (const auto& c : cases) {
        bank.data_shadow = before;
        regs.writes.clear();
        unsigned long mask = c.mask;
        unsigned long bits = c.bits;
        qe_pario_set_multiple(&bank, &mask, &bits);
        EXPECT_EQ(regs.writes_to(DATA), std::vector<u32>{c.data}) << std::hex << c.mask;
        EXPECT_EQ(regs.writes.size(), 1u);
        EXPECT_EQ(mask, 0ul);
        before = c.data;
    }
}

// A pin has one user at a time; another pin of the bank is its own.
TEST_F(pario_bank, a_pin_is_claimed_once_until_freed)
{
    qe_pin_handle* first = qe_pario_pin_claim(&bank, 7);
    ASSERT_FALSE(IS_ERR(first));
    EXPECT_EQ(first->bank, &bank);
    EXPECT_EQ(first->pin, 7);
    qe_pin_handle* again = qe_pario_pin_claim(&bank, 7);
    ASSERT_TRUE(IS_ERR(again));
    EXPECT_EQ(PTR_ERR(again), -EBUSY);
    qe_pin_handle* other = qe_pario_pin_claim(&bank, 8);
    ASSERT_FALSE(IS_ERR(other));
    qe_pin_free(first);
    qe_pin_handle* later = qe_pario_pin_claim(&bank, 7);
    ASSERT_FALSE(IS_ERR(later));
    qe_pin_free(later);
    qe_pin_free(other);
    EXPECT_EQ(bank.pin_state[7] | bank.pin_state[8], 0ul);
}

// Taken as a GPIO the pin is a plain input; given back, its direction, assignment, data and
// open-drain settings are the boot loader's again, in that order, and no other pin moves,
// whatever was done to the other pins meanwhile.
TEST_F(pario_bank, dedicated_function_comes_back_as_the_boot_loader_left_it)
{
    for (const pin_layout& p : layouts) {
        // Every field of the boot configuration differs from what the GPIO use leaves.
        regs.fill(0, p.bit, p.bit, 0x55555555, 0xffffffff, 0xdddddddd, 0x77777777);
        qe_pario_save_regs(&bank);
        qe_pin_handle* pin = qe_pario_pin_claim(&bank, p.pin);
        ASSERT_FALSE(IS_ERR(pin));
        qe_pin_set_gpio(pin);
        EXPECT_EQ(regs.reg(p.dir_reg) & p.field, at(p.field, 2)) << int(p.pin);
        EXPECT_EQ(regs.reg(p.par_reg) & p.field, 0u) << int(p.pin);
        EXPECT_EQ(regs.reg(ODR) & p.bit, 0u) << int(p.pin);
        qe_pario_set(&bank, p.pin, 0);
        // Meanwhile every other pin's bits change; the data register is written through the
        // shadow only.
        auto mine = [&](u32 off) {
            return off == ODR || off == DATA ? p.bit : off == p.dir_reg || off == p.par_reg ? p.field : 0u;
        };
        const u32 later[] = {0x0f0f0f0f, 0, 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
        u32 now[6];
        for (u32 i = 0; i < 6; i++) {
            u32 off = 4 * i;
            now[i] = off == DATA ? regs.reg(DATA) : (regs.reg(off) & mine(off)) | (later[i] & ~mine(off));
            regs.set(off, now[i]);
        }
        regs.writes.clear();
        qe_pin_set_dedicated(pin);
        std::vector<u32> order;
        for (const auto& w : regs.writes)
            order.push_back(w.first);
        EXPECT_EQ(order, (std::vector<u32>{p.dir_reg, p.par_reg, DATA, ODR})) << int(p.pin);
        const u32 boot[] = {p.bit, p.bit, 0x55555555, 0xffffffff, 0xdddddddd, 0x77777777};
        for (u32 i = 0; i < 6; i++) {
            u32 off = 4 * i;
            EXPECT_EQ(regs.reg(off), (now[i] & ~mine(off)) | (boot[i] & mine(off)))
                << int(p.pin) << " register " << off;
        }
        EXPECT_EQ(bank.data_shadow & p.bit, p.bit) << int(p.pin);
        qe_pin_free(pin);
    }
}

}  // namespace

namespace {

using namespace varnu;
using namespace pio_test;

// A bank node of the tree becomes a 32-line GPIO chip over its own window, registered with
// the boot loader's configuration saved; a consumer's "gpios" entry takes a pin once, and the
// chip's lines drive the bank's data register through the shadow.
TEST_F(pario, bank_nodes_become_gpio_chips_and_pins_are_taken_once)
{
    tree("", R"(    bank: gpio-controller@e0100e20 {
        compatible = "fsl,mpc8323-qe-pario-bank";
        reg = <0xe0100e20 0x18>;
        gpio-controller;
        #gpio-cells = <2>;
    };
    other: other-gpio { gpio-controller; #gpio-cells = <2>; };
    ucc { gpios = <&bank 3 0 &other 1 0 &bank 40 0>; };
)");
    host::ioremap_hook = [](unsigned long phys, size_t size) -> void* {
        EXPECT_EQ(phys, PARIO_PHYS + PORT);
        EXPECT_EQ(size, 0x18u);
        return model->mem + PORT;
    };
    regs.fill(1, 0x01000000, 0x0000f000, 0x11111111, 0x22222222, 0x33333333, 0x44444444);
    log_capture log;
    ASSERT_EQ(qe_pario_banks_register(), 0);
    of_node* ucc = of_find_node_by_path("/ucc");
    qe_pin_handle* pin = qe_pin_request(ucc, 0);
    ASSERT_FALSE(IS_ERR(pin)) << PTR_ERR(pin);
    EXPECT_EQ(pin->pin, 3);
    qe_pario_bank* bank = pin->bank;
    EXPECT_EQ(bank->boot_regs.dir1, 0x11111111u);
    EXPECT_EQ(bank->mm_gc.gc.base, 480);  // the first chip without a fixed base
    EXPECT_STREQ(bank->mm_gc.gc.label, "/gpio-controller@e0100e20");
    EXPECT_EQ(PTR_ERR(qe_pin_request(ucc, 0)), -EBUSY);
    qe_pin_free(pin);
    pin = qe_pin_request(ucc, 0);
    ASSERT_FALSE(IS_ERR(pin));
    qe_pin_free(pin);
    // An entry whose controller has not registered, and one beyond the bank's lines.
    EXPECT_EQ(PTR_ERR(qe_pin_request(ucc, 1)), -EPROBE_DEFER);
    EXPECT_EQ(PTR_ERR(qe_pin_request(ucc, 2)), -EPROBE_DEFER);

    // The chip's lines are the bank's pins.
    gpio_desc* d = gpio_to_desc(480 + 16);
    ASSERT_NE(d, nullptr);
    regs.writes.clear();
    ASSERT_EQ(gpiod_direction_output_raw(d, 1), 0);
    EXPECT_EQ(regs.reg(PORT + DATA), 0x0000f000u | 0x00008000u);
    EXPECT_EQ(gpiod_get_raw_value(d), 1);
    of_mm_gpiochip_remove(&bank->mm_gc);
    kfree(bank);
}

}  // namespace
