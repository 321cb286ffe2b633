// Makers' support: Hynix read-retry tables from the OTP area (the majority of eight copies,
// the inverted copies as fallback, and counts too large for the OTP copy refused).
#include "nand_fixture.h"

namespace varnu::test {
namespace {

// A 1x-nm Hynix MLC chip: 6 ID bytes, JEDEC ID, 640 OOB bytes (code 3), ECC level 1.
const u8 hynix_id[8] = {0xad, 0x01, 0x04, 0x0c, 0x10, 0x40, 0, 0};

struct Hynix : NandTest {
    void make_hynix()
    {
        ASSERT_TRUE(nand_model_init(&sim->model, 2048, 640, 64, 16, hynix_id));
        sim->model.has_jedec = true;
        sim->model.hynix_otp = true;
        nand_model* targets[] = {&sim->model};
        nand_model_ctrl_init(&sim->ctrl, &sim->chip, targets, 1);
        sim->chip.ecc.mode = NAND_ECC_NONE;
        sim->chip.options |= NAND_OPT_SKIP_BBTSCAN;
        sim->mtd()->name = "hynix";
    }
    // Counts in bytes 0-15, then sixteen sets (normal, inverted, ...) of modes x registers.
    void fill_otp(u8 modes, u8 regs)
    {
        u8* otp = sim->model.otp;
        memset(otp, 0, sizeof(sim->model.otp));
        memset(otp, modes, 8);
        memset(otp + 8, regs, 8);
        u32 size = u32(modes) * regs;
        for (u32 copy = 0; copy < 8; copy++)
            for (u32 v = 0; v < size && 16 + (2 * copy + 1) * size + v < sizeof(sim->model.otp); v++) {
                otp[16 + 2 * copy * size + v] = u8(v + 1);
                otp[16 + (2 * copy + 1) * size + v] = u8(~(v + 1));
            }
    }
    const u8* table_values()
    {
        // The table follows the maker record's count and register-list pointer.
        struct table_view {
            int nregs;
            const u8* regs;
            u8 values[];
        };
        auto* rr = *static_cast<table_view**>(sim->chip.manufacturer_priv);
        return rr ? rr->values : nullptr;
    }
};

TEST_F(Hynix, SixModesOfEightRegistersFillTheOtpCopyExactly)
{
    make_hynix();
    fill_otp(6, 8);
    // Register 0 of mode 0 keeps its value in only five normal copies: the inverted ones serve.
    for (int copy = 0; copy < 3; copy++)
        sim->model.otp[16 + 2 * copy * 48] = 0x77;
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(sim->chip.read_retries, 6);
    ASSERT_NE(sim->chip.setup_read_retry, nullptr);
    const u8* values = table_values();
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[47], 48);
    EXPECT_FALSE(logged("failed to initialize read-retry infrastructure"));
}

TEST_F(Hynix, CountsThatDoNotFitTheOtpCopyAreRefused)
{
    struct row {
        u8 modes, regs;
    } rows[] = {{7, 8}, {13, 4}, {4, 9}};
    for (const row& r : rows) {
        TearDown();
        SetUp();
        make_hynix();
        fill_otp(r.modes, r.regs);
        ASSERT_EQ(scan(), 0) << int(r.modes) << "x" << int(r.regs);
        EXPECT_EQ(sim->chip.read_retries, 0) << int(r.modes) << "x" << int(r.regs);
        EXPECT_EQ(sim->chip.setup_read_retry, nullptr);
        EXPECT_TRUE(logged("failed to initialize read-retry infrastructure"));
    }
}

}  // namespace
}  // namespace varnu::test
