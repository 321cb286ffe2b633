// Generic memory-mapped GPIO over a block of register words in memory: widths and byte
// orders, mirrored bit numbering, the set/clear, set-only and data-only output paths, the read
// paths, and the direction registers with their start-up agreement. Every register write is
// logged so that a case can say exactly what reached the hardware.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/io.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/mmio_window.h>

#include "gpio_fixture.h"

using namespace varnu;
using varnu::test::GpioTest;

namespace {

enum reg { DAT, SET, CLR, DIROUT, DIRIN, NREGS };

struct write_rec {
    int reg;
    u32 raw;  // the register's memory after the write, as a native word
};

// Five registers of up to 32 bits; the window logs each write.
struct block {
    alignas(4) u32 regs[NREGS] = {};
    std::vector<write_rec> writes;
    mmio_window window{regs, sizeof(regs), this, nullptr, after_write};

    block() { host::mmio_watch(&window); }
    ~block() { host::mmio_unwatch(&window); }
    block(const block&) = delete;

    static void after_write(void* model, size_t offset, unsigned)
    {
        auto* b = static_cast<block*>(model);
        int r = int(offset / 4);
        b->writes.push_back({r, b->regs[r]});
    }
    void* at(int r) { return &regs[r]; }
    // The word of register r as the block sees it in big-endian byte order.
    u32 be(int r) const
    {
        const auto* p = reinterpret_cast<const u8*>(&regs[r]);
        return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
    }
    void set_be(int r, u32 v)
    {
        auto* p = reinterpret_cast<u8*>(&regs[r]);
        p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
    }
};

class GpioMmioTest : public GpioTest {
protected:
    block b;
    gpiochip gc{};
    device* dev = nullptr;

    void SetUp() override
    {
        GpioTest::SetUp();
        dev = root_device_register("mmio0");
        ASSERT_FALSE(IS_ERR(dev));
    }
    void TearDown() override
    {
        if (gc.gpiodev)
            gpiochip_remove(&gc);
        root_device_unregister(dev);
        GpioTest::TearDown();
    }
    // A 32-bit big-endian block with the given registers.
    int init(bool set, bool clr, bool dirout, bool dirin, unsigned long flags = 0)
    {
        return bgpio_init(&gc, dev, 4, b.at(DAT), set ? b.at(SET) : nullptr, clr ? b.at(CLR) : nullptr,
                          dirout ? b.at(DIROUT) : nullptr, dirin ? b.at(DIRIN) : nullptr,
                          flags | BGPIO_BE_BYTE_ORDER);
    }
};

TEST_F(GpioMmioTest, SizeMustBeAPowerOfTwoOfAtMostFourBytes)
{
    struct {
        unsigned long size;
        int result;
        unsigned ngpio;
    } cases[] = {{0, -EINVAL, 0}, {1, 0, 8}, {2, 0, 16}, {3, -EINVAL, 0}, {4, 0, 32}, {8, -EINVAL, 0}};
    for (auto& c : cases) {
        gpiochip chip{};
        EXPECT_EQ(bgpio_init(&chip, dev, c.size, b.at(DAT), nullptr, nullptr, nullptr, nullptr, 0), c.result)
            << c.size;
        if (c.result == 0) {
            EXPECT_EQ(chip.ngpio, c.ngpio) << c.size;
            EXPECT_EQ(chip.base, -1);
            EXPECT_STREQ(chip.label, "mmio0");
            EXPECT_EQ(chip.request(&chip, c.ngpio - 1), 0);
            EXPECT_EQ(chip.request(&chip, c.ngpio), -EINVAL);
        }
    }
    gpiochip chip{};
    EXPECT_EQ(bgpio_init(&chip, dev, 4, nullptr, b.at(SET), b.at(CLR), nullptr, nullptr, 0), -EINVAL);
}

TEST_F(GpioMmioTest, ByteOrderAndMirroredBitsPlaceEachLine)
{
    struct {
        unsigned long size;
        unsigned long flags;
        unsigned line;
        u8 bytes[4];  // the data register's memory after driving the line high
    } cases[] = {
        {4, BGPIO_BE_BYTE_ORDER, 0, {0, 0, 0, 0x01}},
        {4, BGPIO_BE_BYTE_ORDER | BGPIO_BE_BITS, 0, {0x80, 0, 0, 0}},
        {4, BGPIO_BE_BYTE_ORDER | BGPIO_BE_BITS, 31, {0, 0, 0, 0x01}},
        {4, 0, 0, {0x01, 0, 0, 0}},  // little-endian: bytes reversed
        {4, 0, 9, {0, 0x02, 0, 0}},
        {2, 0, 9, {0, 0x02, 0, 0}},
        {2, BGPIO_BE_BYTE_ORDER, 9, {0x02, 0, 0, 0}},
        {1, BGPIO_BE_BITS, 0, {0x80, 0, 0, 0}},
    };
    for (auto& c : cases) {
        block blk;
        gpiochip chip{};
        ASSERT_EQ(bgpio_init(&chip, dev, c.size, blk.at(DAT), nullptr, nullptr, nullptr, nullptr, c.flags), 0);
        chip.set(&chip, c.line, 1);
        EXPECT_EQ(memcmp(blk.at(DAT), c.bytes, 4), 0) << c.size << " " << c.flags << " " << c.line;
        EXPECT_EQ(chip.get(&chip, c.line), 1);
        EXPECT_EQ(chip.get(&chip, c.line ^ 1), 0);
    }
}

TEST_F(GpioMmioTest, SetAndClearRegistersTakeOneWriteEach)
{
    ASSERT_EQ(init(true, true, false, false), 0);
    gc.set(&gc, 5, 1);
    ASSERT_EQ(b.writes.size(), 1u);
    EXPECT_EQ(b.writes[0].reg, SET);
    EXPECT_EQ(b.be(SET), 0x20u);
    gc.set(&gc, 5, 0);
    ASSERT_EQ(b.writes.size(), 2u);
    EXPECT_EQ(b.writes[1].reg, CLR);
    EXPECT_EQ(b.be(CLR), 0x20u);

    // Lines 2 and 3 high, 1 low, 0 untouched; a mask with only highs writes no clear.
    b.writes.clear();
    u32 mask = 0xe, bits = 0xc;
    gc.set_multiple(&gc, &mask, &bits);
    ASSERT_EQ(b.writes.size(), 2u);
    EXPECT_EQ(b.be(SET), 0xcu);
    EXPECT_EQ(b.be(CLR), 0x2u);
    b.writes.clear();
    mask = bits = 0x10;
    gc.set_multiple(&gc, &mask, &bits);
    ASSERT_EQ(b.writes.size(), 1u);
    EXPECT_EQ(b.writes[0].reg, SET);
}

TEST_F(GpioMmioTest, ShadowPathsKeepTheOtherLinesOfTheRegister)
{
    struct {
        bool set_reg;
        unsigned long flags;
        int target;       // the register each write goes to
        u32 start_shadow; // taken from the set register unless it cannot be read
    } cases[] = {
        {false, 0, DAT, 0x0f000000},
        {true, 0, SET, 0x00f00000},
        {true, BGPIO_UNREADABLE_SET, SET, 0x0f000000},
    };
    for (auto& c : cases) {
        block blk;
        blk.set_be(DAT, 0x0f000000);
        blk.set_be(SET, 0x00f00000);
        gpiochip chip{};
        ASSERT_EQ(bgpio_init(&chip, dev, 4, blk.at(DAT), c.set_reg ? blk.at(SET) : nullptr, nullptr, nullptr,
                             nullptr, c.flags | BGPIO_BE_BYTE_ORDER),
                  0);
        EXPECT_EQ(chip.bgpio_data, c.start_shadow);
        chip.set(&chip, 0, 1);
        u32 mask = 0x6, bits = 0x4;
        chip.set_multiple(&chip, &mask, &bits);
        ASSERT_EQ(blk.writes.size(), 2u);
        EXPECT_EQ(blk.writes[1].reg, c.target);
        EXPECT_EQ(blk.be(c.target), c.start_shadow | 0x5) << c.flags;
    }
}

TEST_F(GpioMmioTest, ReadPathsFollowTheFlags)
{
    b.set_be(DAT, 0x000000f0);
    b.set_be(SET, 0x0000000f);
    b.set_be(DIROUT, 0x00000011);  // lines 0 and 4 are outputs
    // Outputs read back from the set register.
    ASSERT_EQ(init(true, true, true, false, BGPIO_READ_OUTPUT_SET), 0);
    EXPECT_EQ(gc.get(&gc, 0), 1);  // set register
    EXPECT_EQ(gc.get(&gc, 4), 0);  // set register, though the data bit is high
    EXPECT_EQ(gc.get(&gc, 5), 1);  // an input: the data register
    u32 mask = 0x33, bits = 0xffffff00;
    EXPECT_EQ(gc.get_multiple(&gc, &mask, &bits), 0);
    EXPECT_EQ(bits, 0xffffff21u);  // unmasked bits kept, 0 and 5 high, 1 and 4 low

    // Mirrored numbering: the mask goes out mirrored and the bits come back mirrored.
    gpiochip mirrored{};
    ASSERT_EQ(bgpio_init(&mirrored, dev, 4, b.at(DAT), nullptr, nullptr, nullptr, nullptr,
                         BGPIO_BE_BYTE_ORDER | BGPIO_BE_BITS),
              0);
    mask = 0xf8000000;  // lines 27..31 = register bits 4..0
    bits = 0;
    EXPECT_EQ(mirrored.get_multiple(&mirrored, &mask, &bits), 0);
    EXPECT_EQ(bits, 0x08000000u);  // only register bit 4 (line 27) is high
    // With mirrored bits there is no multiple read from the set register.
    gpiochip both{};
    ASSERT_EQ(bgpio_init(&both, dev, 4, b.at(DAT), b.at(SET), nullptr, nullptr, nullptr,
                         BGPIO_READ_OUTPUT_SET | BGPIO_BE_BITS),
              0);
    EXPECT_EQ(both.get_multiple, nullptr);
}

TEST_F(GpioMmioTest, DirectionRegistersAgreeAtStartAndOnEveryChange)
{
    b.set_be(DIROUT, 0x3);
    b.set_be(DIRIN, 0x3);  // disagrees: lines 0 and 1 would be both
    ASSERT_EQ(init(true, true, true, true), 0);
    EXPECT_EQ(gc.bgpio_dir, 0x3u);
    EXPECT_EQ(b.be(DIRIN), ~0x3u);

    b.writes.clear();
    EXPECT_EQ(gc.direction_output(&gc, 4, 1), 0);
    // The level goes out before the line starts driving.
    ASSERT_EQ(b.writes.size(), 3u);
    EXPECT_EQ(b.writes[0].reg, SET);
    EXPECT_EQ(b.be(DIROUT), 0x13u);
    EXPECT_EQ(b.be(DIRIN), ~0x13u);
    EXPECT_EQ(gc.direction_input(&gc, 0), 0);
    EXPECT_EQ(b.be(DIROUT), 0x12u);
    EXPECT_EQ(b.be(DIRIN), ~0x12u);
}

TEST_F(GpioMmioTest, GetDirectionByRegisters)
{
    struct {
        bool dirout, dirin;
        unsigned long flags;
        u32 out_reg, in_reg;
        int line0, line1;  // 0 output, 1 input
    } cases[] = {
        {true, false, 0, 0x1, 0, 0, 1},
        {false, true, 0, 0, 0x2, 0, 1},  // the input register says line 1 is an input
        {true, true, BGPIO_UNREADABLE_DIR, 0x1, 0, 1, 1},  // shadow only: all inputs at start
    };
    for (auto& c : cases) {
        block blk;
        blk.set_be(DIROUT, c.out_reg);
        blk.set_be(DIRIN, c.in_reg);
        gpiochip chip{};
        ASSERT_EQ(bgpio_init(&chip, dev, 4, blk.at(DAT), nullptr, nullptr, c.dirout ? blk.at(DIROUT) : nullptr,
                             c.dirin ? blk.at(DIRIN) : nullptr, c.flags | BGPIO_BE_BYTE_ORDER),
                  0);
        EXPECT_EQ(chip.get_direction(&chip, 0), c.line0) << c.flags;
        EXPECT_EQ(chip.get_direction(&chip, 1), c.line1) << c.flags;
    }
    // An unreadable direction follows the shadow once a line is made an output.
    gpiochip chip{};
    ASSERT_EQ(bgpio_init(&chip, dev, 4, b.at(DAT), nullptr, nullptr, b.at(DIROUT), nullptr,
                         BGPIO_UNREADABLE_DIR | BGPIO_BE_BYTE_ORDER),
              0);
    EXPECT_EQ(chip.direction_output(&chip, 3, 0), 0);
    EXPECT_EQ(chip.get_direction(&chip, 3), 0);
}

TEST_F(GpioMmioTest, BlockWithoutDirectionRegistersIsAllInputsAndOutputsOnlyDrive)
{
    ASSERT_EQ(init(false, false, false, false), 0);
    EXPECT_EQ(gc.get_direction, nullptr);
    ASSERT_EQ(gpiochip_register(&gc, nullptr), 0);
    EXPECT_EQ(gc.base, 480);
    EXPECT_FALSE(flag(&gc.gpiodev->descs[7], GPIOD_IS_OUT));

    b.writes.clear();
    EXPECT_EQ(gc.direction_input(&gc, 7), 0);
    EXPECT_TRUE(b.writes.empty());
    EXPECT_EQ(gc.direction_output(&gc, 7, 1), 0);
    ASSERT_EQ(b.writes.size(), 1u);
    EXPECT_EQ(b.writes[0].reg, DAT);
    EXPECT_EQ(b.be(DAT), 0x80u);

    gpiochip input_only{};
    ASSERT_EQ(bgpio_init(&input_only, dev, 4, b.at(DAT), nullptr, nullptr, nullptr, nullptr, BGPIO_NO_OUTPUT), 0);
    EXPECT_EQ(input_only.direction_output(&input_only, 0, 1), -EINVAL);
    EXPECT_EQ(input_only.set_multiple, nullptr);
    b.writes.clear();
    input_only.set(&input_only, 0, 1);
    EXPECT_TRUE(b.writes.empty());
}

}  // namespace
