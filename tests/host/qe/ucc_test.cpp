// The UCCs on the QE block model: clock routes into the CMXUCR halves, the TDM clock and sync
// fields, the mux options and extended mode, and fast mode's set-up (its checks, its
// registers, its FIFOs in MURAM and its unwinding), enabling and the register dump.
#include "qe_fixture.h"

#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/qe/ucc.h>
#include <varnu/sprintf.h>

#include <algorithm>

namespace varnu::test {
namespace {

using Ucc = QeTest;

// The pattern mixes ones and zeros in each nibble (0101 and 1010), so a driver that sets or clears
// a bit outside its field is likely to show up as a difference.
constexpr u32 FILL = 0x5a5a5a5a;  // what every mux register holds before a case

// Cases call this before each route, because expect_only_field compares the registers with FILL
// and would see whatever an earlier row wrote.
void fill_mux(qe_model* m)
{
    // The bound is inclusive: four CMXUCR words start at QE_CMXUCR1, so the last one is at +12.
    for (u32 r = QE_CMXGCR; r <= QE_CMXUCR1 + 12; r += 4)
        qe_model_set(m, r, FILL);
}

// A field of `bits` at `shift` of `reg` holds `code`, and nothing else of the mux changed.
void expect_only_field(qe_model* m, u32 reg, unsigned shift, u32 bits, u32 code)
{
    // With 4 bits at shift 4 the mask is 0xf0. With `bits` 0 it is 0, which is how callers say
    // that nothing may have changed.
    u32 mask = ((1u << bits) - 1) << shift;
    for (u32 r = QE_CMXGCR; r <= QE_CMXUCR1 + 12; r += 4) {
        // For UCC 2 taking code 10 at shift 4, 0x5a5a5a5a becomes 0x5a5a5aaa. `code` is not
        // masked, so a row has to give one that fits its field.
        u32 want = r == reg ? (FILL & ~mask) | (code << shift) : FILL;
        EXPECT_EQ(qe_model_get(m, r), want) << std::hex << "register 0x" << r;
    }
}

// Even UCCs use the first two CMXUCR words and odd ones the last two. UCCs 0, 4, 1 and 5 have the
// upper half (receive at shift 20, transmit at 16), UCCs 2, 6, 3 and 7 the lower (4 and 0).
TEST_F(Ucc, ClockRoutesTakeTheUccsHalfOfItsCmxucr)
{
    started();
    // A clock's code depends on the UCC: CLK16 is 10 for UCCs 0, 2 and 4 but 11 for UCC 1. A
    // source with no route to the UCC gives -ENOENT, while a bad UCC number or direction gives
    // -EINVAL.
    const struct {
        unsigned ucc;
        qe_clock clock;
        comm_dir dir;
        int result;
        u32 reg;
        unsigned shift;
        u32 code;
    } cases[] = {
        {2, qe_clk(16), COMM_DIR_RX, 0, QE_CMXUCR1, 4, 10},
        {1, qe_clk(16), COMM_DIR_RX, 0, QE_CMXUCR1 + 8, 20, 11},
        {0, qe_brg(1), COMM_DIR_TX, 0, QE_CMXUCR1, 16, 1},
        {4, qe_clk(20), COMM_DIR_TX, 0, QE_CMXUCR1 + 4, 16, 8},
        {6, qe_brg(6), COMM_DIR_RX, 0, QE_CMXUCR1 + 4, 4, 2},
        {3, qe_clk(3), COMM_DIR_TX, 0, QE_CMXUCR1 + 8, 0, 5},
        {5, qe_clk(22), COMM_DIR_RX, 0, QE_CMXUCR1 + 12, 20, 8},
        {7, qe_brg(16), COMM_DIR_TX, 0, QE_CMXUCR1 + 12, 0, 4},
        {0, qe_brg(3), COMM_DIR_RX, -ENOENT, 0, 0, 0},
        {0, qe_clk(16), COMM_DIR_RX, 0, QE_CMXUCR1, 20, 10},
        {4, qe_clk(16), COMM_DIR_RX, 0, QE_CMXUCR1 + 4, 20, 10},
        {1, QE_RSYNC_PIN, COMM_DIR_RX, -ENOENT, 0, 0, 0},
        {8, qe_brg(1), COMM_DIR_RX, -EINVAL, 0, 0, 0},
        {0, qe_brg(1), comm_dir(3), -EINVAL, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "UCC " << c.ucc << " clock " << int(c.clock) << " dir " << c.dir);
        fill_mux(model.get());
        EXPECT_EQ(ucc_route_clock(c.ucc, c.clock, c.dir), c.result);
        // A refused row passes width 0 and code 0, so its register column plays no part and the
        // whole mux must still hold FILL.
        expect_only_field(model.get(), c.reg, c.shift, c.result ? 0 : 4, c.code);
    }
}

// TDMs 0 to 3 sit in the L register and 4 to 7 in the H one. Within a register the receive fields
// go down from shift 28 and the transmit fields from 12, four bits per TDM: TDM 5 receives at 24.
TEST_F(Ucc, TdmClockRoutes)
{
    started();
    // Unlike the UCC routes, a clock that the TDM cannot take gives -EINVAL here, the same as a
    // bad TDM number or direction.
    const struct {
        unsigned tdm;
        qe_clock clock;
        comm_dir dir;
        int result;
        u32 reg;
        unsigned shift;
        u32 code;
    } cases[] = {
        {7, qe_clk(3), COMM_DIR_TX, 0, QE_CMXSI1CR_H, 0, 7},
        {0, qe_clk(3), COMM_DIR_RX, 0, QE_CMXSI1CR_L, 28, 6},
        {0, qe_brg(4), COMM_DIR_TX, 0, QE_CMXSI1CR_L, 12, 2},
        {3, qe_clk(15), COMM_DIR_TX, 0, QE_CMXSI1CR_L, 0, 7},
        {5, qe_brg(13), COMM_DIR_RX, 0, QE_CMXSI1CR_H, 24, 2},
        {6, qe_clk(24), COMM_DIR_RX, 0, QE_CMXSI1CR_H, 20, 5},
        {4, qe_clk(11), COMM_DIR_RX, 0, QE_CMXSI1CR_H, 28, 6},
        {4, qe_clk(11), COMM_DIR_TX, -EINVAL, 0, 0, 0},  // receive only for TDM 4
        {0, qe_clk(23), COMM_DIR_RX, -EINVAL, 0, 0, 0},  // a clock of the upper TDMs
        {8, qe_brg(3), COMM_DIR_RX, -EINVAL, 0, 0, 0},
        {0, qe_brg(3), comm_dir(0), -EINVAL, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "TDM " << c.tdm << " clock " << int(c.clock) << " dir " << c.dir);
        fill_mux(model.get());
        EXPECT_EQ(ucc_route_tdm_clock(c.tdm, c.clock, c.dir), c.result);
        expect_only_field(model.get(), c.reg, c.shift, c.result ? 0 : 4, c.code);
    }
}

// All eight TDMs share one sync register with 2-bit fields: receive at 30 - 2 * tdm and transmit
// at 14 - 2 * tdm, so TDM 2 receives at 26 and TDM 5 transmits at 4.
TEST_F(Ucc, TdmSyncRoutes)
{
    started();
    // The pins have code 0, which still shows as a change: FILL holds 01 at bits 31-30 and 10 at
    // bits 9-8. Each pin serves one direction, so the transmit sync pin is refused for receive.
    const struct {
        unsigned tdm;
        qe_clock clock;
        comm_dir dir;
        int result;
        unsigned shift;
        u32 code;
    } cases[] = {
        {1, qe_brg(10), COMM_DIR_TX, 0, 12, 2},
        {0, QE_RSYNC_PIN, COMM_DIR_RX, 0, 30, 0},
        {3, QE_TSYNC_PIN, COMM_DIR_TX, 0, 8, 0},
        {2, qe_brg(11), COMM_DIR_RX, 0, 26, 2},
        {6, qe_brg(15), COMM_DIR_RX, 0, 18, 2},
        {5, qe_brg(13), COMM_DIR_TX, 0, 4, 1},
        {0, QE_TSYNC_PIN, COMM_DIR_RX, -EINVAL, 0, 0},
        {2, qe_brg(10), COMM_DIR_RX, -EINVAL, 0, 0},
        {8, qe_brg(9), COMM_DIR_RX, -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "TDM " << c.tdm << " clock " << int(c.clock) << " dir " << c.dir);
        fill_mux(model.get());
        EXPECT_EQ(ucc_route_tdm_sync(c.tdm, c.clock, c.dir), c.result);
        expect_only_field(model.get(), QE_CMXSI1SYR, c.shift, c.result ? 0 : 2, c.code);
    }
}

TEST_F(Ucc, MuxOptionsManagementLinesAndExtendedMode)
{
    started();
    fill_mux(model.get());
    EXPECT_EQ(ucc_set_mux_option(0, true, QE_CMXUCR_GRANT), 0);
    EXPECT_EQ(ucc_set_mux_option(2, false, QE_CMXUCR_MII_ENET_MNG | 0x0200), 0);
    // UCC 0's option lands 16 bits up, in the upper half, and UCC 2's stay in the lower half. Both
    // calls act on the same word, giving 0xda5a585a, so neither may disturb the other's half.
    EXPECT_EQ(qe_model_get(model.get(), QE_CMXUCR1), (FILL | 0x80000000) & ~0x0300u);
    EXPECT_EQ(ucc_set_mux_option(5, true, QE_CMXUCR_GRANT), 0);
    EXPECT_EQ(qe_model_get(model.get(), QE_CMXUCR1 + 12), FILL | 0x80000000);

    EXPECT_EQ(ucc_set_qe_mux_mii_mng(3), 0);
    // The UCC number goes into bits 12-14 as it is: 3 turns the low half 0x5a5a into 0x3a5a.
    EXPECT_EQ(qe_model_get(model.get(), QE_CMXGCR), (FILL & ~0x7000u) | 0x3000);

    // Starting from all ones shows what a mode change clears: mode 0x01 drops only bit 0x02 and
    // leaves the upper bits alone.
    model->regs[qe_guemr(5)] = 0xff;
    EXPECT_EQ(ucc_set_guemr_mode(5, 0x01), 0);
    EXPECT_EQ(qe_model_get8(model.get(), 0x3490), 0xfd);  // UCC 5's block is at 0x3400
    // Starting from zero shows what is set besides the mode: bit 0x10 comes along with mode 0x03.
    model->regs[qe_guemr(2)] = 0;
    EXPECT_EQ(ucc_set_guemr_mode(2, 0x03), 0);
    EXPECT_EQ(qe_model_get8(model.get(), 0x2290), 0x13);

    // Counting stores also catches a refused call that writes back the value a register already
    // had, which comparing contents would miss.
    u32 stores = model->stores;
    EXPECT_EQ(ucc_set_mux_option(8, true, 1), -EINVAL);
    EXPECT_EQ(ucc_set_qe_mux_mii_mng(8), -EINVAL);
    EXPECT_EQ(ucc_set_guemr_mode(8, 1), -EINVAL);
    EXPECT_EQ(model->stores, stores);
}

// The sub-block code is 0x02000000 plus 0x00200000 per UCC, so UCC 3 gives 0x02600000. The result
// is unsigned and has no room for an error code, so a bad number gives 0.
TEST_F(Ucc, CommandSubBlocks)
{
    EXPECT_EQ(ucc_fast_get_qe_cr_subblock(0), 0x02000000u);
    EXPECT_EQ(ucc_fast_get_qe_cr_subblock(3), 0x02600000u);
    EXPECT_EQ(ucc_fast_get_qe_cr_subblock(7), 0x02e00000u);
    EXPECT_EQ(ucc_fast_get_qe_cr_subblock(8), 0u);
}

// ---- fast mode ----

// UCC 2 (block at 0x2200) with its clocks from BRG7 (receive) and CLK12 (transmit).
ucc_fast_config fast_config()
{
    // This configuration passes all of ucc_fast_init's checks. The failure tables edit one field
    // of a copy, so a refusal can be put down to that field.
    ucc_fast_config c{};
    c.ucc_num = 2;
    c.rx_clock = qe_brg(7);
    c.tx_clock = qe_clk(12);
    c.regs = phys_addr_t(qe_model::QE_BASE + 0x2200);
    c.uccm_mask = 0x12345678;
    c.grant_support = true;
    c.mii_enet_mng = true;
    c.max_rx_buf_length = 1536;
    c.urfs = 0x200;
    c.urfet = 0x100;
    c.urfset = 0x180;
    c.utfs = 0x100;
    c.utfet = 0x80;
    c.utftt = 0x40;
    c.mode = 0x0000000c;
    c.tenc = 0x00000100;
    c.ctsp = true;
    c.syn = true;
    return c;
}

// Both helpers add UCC 2's block offset, so they fit only a controller set up with fast_config's
// ucc_num.
struct UccFast : QeTest {
    u32 fast(u32 offset) const { return reg(0x2200 + offset); }
    u16 fast16(u32 offset) const { return qe_model_get16(model.get(), 0x2200 + offset); }
};

TEST_F(UccFast, SetUpProgramsTheControllerAndItsFifos)
{
    started();
    ucc_fast_config c = fast_config();
    ucc_fast_handle* uccf = nullptr;
    ASSERT_EQ(ucc_fast_init(&c, &uccf), 0);
    ASSERT_NE(uccf, nullptr);
    EXPECT_EQ(uccf->uf_regs, model->regs + 0x2200);
    EXPECT_EQ(uccf->p_ucce, model->regs + 0x2210);
    EXPECT_EQ(uccf->max_rx_buf_length, 1536);
    // The mode and tenc words are ORed in unchanged; ctsp and syn account for the other two bits.
    // Neither enable bit is set, since set-up leaves the controller stopped.
    EXPECT_EQ(fast(UCCF_GUMR), 0x0000000cu | 0x00000100 | 0x01000000 | 0x00010000);
    EXPECT_EQ(qe_model_get8(model.get(), 0x2290), 0x13);  // fast receive and transmit
    EXPECT_EQ(fast16(UCCF_URFS), 0x200);
    EXPECT_EQ(fast16(UCCF_URFET), 0x100);
    EXPECT_EQ(fast16(UCCF_URFSET), 0x180);
    EXPECT_EQ(fast16(UCCF_UTFS), 0x100);
    EXPECT_EQ(fast16(UCCF_UTFET), 0x80);
    EXPECT_EQ(fast16(UCCF_UTFTT), 0x40);
    // The serial DMA buffer holds MURAM's first 1 KiB; the FIFOs follow, 8-byte aligned.
    EXPECT_EQ(fast(UCCF_UTFB), 0x400u);
    // The transmit FIFO is allocated first, so the receive FIFO starts at 0x400 + utfs (0x100) =
    // 0x500.
    EXPECT_EQ(fast(UCCF_URFB), 0x500u);
    EXPECT_EQ(uccf->ucc_fast_tx_virtual_fifo_base_offset, 0x400u);
    EXPECT_EQ(uccf->ucc_fast_rx_virtual_fifo_base_offset, 0x500u);
    EXPECT_EQ(fast(UCCF_UCCM), 0x12345678u);
    // Set-up writes ones to all event bits, which on the hardware clears them. The block model
    // behaves as plain memory here, so the written value reads back.
    EXPECT_EQ(fast(UCCF_UCCE), 0xffffffffu);
    // UCC 2 has the lower half of CMXUCR1: options, then BRG7 (code 3) receive and CLK12
    // (code 8) transmit.
    EXPECT_EQ(reg(QE_CMXUCR1), 0x8000u | 0x0100 | 0x30 | 0x8);
    EXPECT_FALSE(uccf->enabled_rx || uccf->enabled_tx || uccf->stopped_rx || uccf->stopped_tx);

    // The receive FIFO took 8 bytes more than urfs.
    EXPECT_EQ(cpm_muram_alloc(8, 8), 0x708u);
    ucc_fast_free(uccf);
    // The range 0x400 to 0x708 ends exactly where the 8-byte probe above still sits, so this
    // succeeds only if ucc_fast_free released both FIFOs and the extra 8 bytes.
    EXPECT_EQ(cpm_muram_alloc_fixed(0x400, 0x308), 0x400u);  // both FIFOs are free again
    EXPECT_EQ(log, "");
}

TEST_F(UccFast, TdmRoutingGoesThroughTheTdmInterface)
{
    started();
    ucc_fast_config c = fast_config();
    c.tsa = true;
    c.tdm_num = 1;
    c.rx_clock = qe_clk(5);    // code 6 for TDM 1's receive
    c.tx_clock = qe_brg(4);    // code 2
    c.rx_sync = QE_RSYNC_PIN;  // code 0
    c.tx_sync = qe_brg(10);    // code 2
    // The receive sync pin has code 0, so its write would be invisible in a register that started
    // at zero.
    qe_model_set(model.get(), QE_CMXSI1SYR, 0xffffffff);
    ucc_fast_handle* uccf = nullptr;
    ASSERT_EQ(ucc_fast_init(&c, &uccf), 0);
    EXPECT_EQ(reg(QE_CMXSI1CR_L), (6u << 24) | (2u << 8));
    // The receive field at 28 goes to 0. The transmit field at 12 goes from 3 to 2, which clears
    // only bit 12, so the register ends as 0xcfffefff.
    EXPECT_EQ(reg(QE_CMXSI1SYR), 0xffffffffu & ~(3u << 28) & ~(1u << 12));
    // `tsa` adds 0x4000 to the UCC's options, and the low byte, where the direct clock codes would
    // be, stays zero.
    EXPECT_EQ(reg(QE_CMXUCR1), 0x8000u | 0x4000 | 0x0100);  // no direct route
    ucc_fast_free(uccf);

    c.tx_sync = qe_brg(13);  // not a sync of TDM 1
    EXPECT_EQ(ucc_fast_init(&c, &uccf), -EINVAL);
    // The TDM messages end without a line end: the next message finishes the line.
    EXPECT_FALSE(logged("illegal value"));
    pr_info("next\n");
    EXPECT_TRUE(logged("ucc_fast_init: illegal value for TX clock\nnext\n")) << log;
}

TEST_F(UccFast, BadGeometryIsRefusedBeforeAnythingIsTaken)
{
    started();
    // 0x80 is aligned but too small and 0x8c is large enough but misaligned, so each reaches just
    // one of the two urfs checks. 0x8c, 0x104 and 0x84 are multiples of 4 but not of 8, so they
    // would pass a weaker 4-byte check.
    const struct {
        const char* name;
        void (*edit)(ucc_fast_config&);
        const char* message;
    } cases[] = {
        {"UCC 8", [](ucc_fast_config& c) { c.ucc_num = 8; }, "ucc_fast_init: illegal UCC number\n"},
        {"buffer length", [](ucc_fast_config& c) { c.max_rx_buf_length = 1538; },
         "ucc_fast_init: max_rx_buf_length not aligned\n"},
        {"urfs 0x80", [](ucc_fast_config& c) { c.urfs = 0x80; }, "ucc_fast_init: urfs is too small\n"},
        {"urfs 0x8c", [](ucc_fast_config& c) { c.urfs = 0x8c; }, "ucc_fast_init: urfs is not aligned\n"},
        {"urfet", [](ucc_fast_config& c) { c.urfet = 0x104; }, "ucc_fast_init: urfet is not aligned.\n"},
        {"urfset", [](ucc_fast_config& c) { c.urfset = 0x1; }, "ucc_fast_init: urfset is not aligned\n"},
        {"utfs", [](ucc_fast_config& c) { c.utfs = 0x102; }, "ucc_fast_init: utfs is not aligned\n"},
        {"utfet", [](ucc_fast_config& c) { c.utfet = 0x84; }, "ucc_fast_init: utfet is not aligned\n"},
        {"utftt", [](ucc_fast_config& c) { c.utftt = 0x41; }, "ucc_fast_init: utftt is not aligned\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Each row edits a fresh copy, so one row's bad value cannot cause the next row's refusal.
        ucc_fast_config config = fast_config();
        c.edit(config);
        ucc_fast_handle* uccf = nullptr;
        EXPECT_EQ(ucc_fast_init(&config, &uccf), -EINVAL);
        EXPECT_EQ(uccf, nullptr);
        EXPECT_EQ(log, std::string(c.message));
        // The count is not reset between rows: a refusal must come before the first register write
        // in all of them.
        EXPECT_EQ(model->stores, 0u);
    }
    ucc_fast_handle* uccf = nullptr;
    EXPECT_EQ(ucc_fast_init(nullptr, &uccf), -EINVAL);
    EXPECT_EQ(log.find("ucc_fast_init: utftt"), 0u);  // nothing more was printed
    // 0x400 is the first free MURAM offset after the serial DMA buffer, so a FIFO left by any
    // refused row would push this allocation further up.
    EXPECT_EQ(cpm_muram_alloc(0x10, 8), 0x400u);        // no FIFO was left behind
}

TEST_F(UccFast, AFailedSetUpGivesBackWhatItTook)
{
    started();
    // These configurations pass the geometry checks and fail later. 0xfff8 is a multiple of 8 but
    // exceeds the 0x7c00 bytes free, and 0x7c00 for receive fails because of the 8 extra bytes
    // alone. An unroutable clock gives -EINVAL here, though ucc_route_clock itself returns
    // -ENOENT.
    const struct {
        const char* name;
        void (*edit)(ucc_fast_config&);
        int result;
        const char* message;
    } cases[] = {
        {"receive clock", [](ucc_fast_config& c) { c.rx_clock = qe_brg(3); }, -EINVAL,
         "ucc_fast_init: illegal value for RX clock\n"},
        {"transmit clock", [](ucc_fast_config& c) { c.tx_clock = qe_clk(1); }, -EINVAL,
         "ucc_fast_init: illegal value for TX clock\n"},
        {"no room for the receive FIFO", [](ucc_fast_config& c) { c.urfs = 0x7c00; }, -ENOMEM,
         "ucc_fast_init: cannot allocate MURAM for RX FIFO\n"},
        {"no room for the transmit FIFO", [](ucc_fast_config& c) { c.utfs = 0xfff8; }, -ENOMEM,
         "ucc_fast_init: cannot allocate MURAM for TX FIFO\n"},
        {"no mapping", [](ucc_fast_config& c) { c.regs = 0x1000; }, -ENOMEM,
         "ucc_fast_init: Cannot map UCC registers\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ucc_fast_config config = fast_config();
        c.edit(config);
        ucc_fast_handle* uccf = nullptr;
        EXPECT_EQ(ucc_fast_init(&config, &uccf), c.result);
        EXPECT_EQ(uccf, nullptr);
        EXPECT_EQ(log, std::string(c.message));
        // Both FIFOs' MURAM is free again.
        EXPECT_EQ(cpm_muram_alloc_fixed(0x400, 0x7c00), 0x400u);
        // The probe has to be given back before the next row, or that row's set-up would fail for
        // lack of MURAM instead of its own reason.
        EXPECT_EQ(cpm_muram_free(0x400), 0x7c00u);
    }
}

TEST_F(UccFast, EnableDisableTransmitOnDemandAndTheDump)
{
    started();
    ucc_fast_config c = fast_config();
    ucc_fast_handle* uccf = nullptr;
    ASSERT_EQ(ucc_fast_init(&c, &uccf), 0);
    // The value after set-up is the baseline: enabling and disabling may change only the two
    // enable bits and must keep the mode bits.
    u32 gumr = fast(UCCF_GUMR);

    ucc_fast_enable(uccf, COMM_DIR_RX);
    EXPECT_EQ(fast(UCCF_GUMR), gumr | UCC_FAST_GUMR_ENR);
    EXPECT_TRUE(uccf->enabled_rx);
    EXPECT_FALSE(uccf->enabled_tx);
    // Receive is already on, so this also shows that enabling a direction twice does no harm.
    ucc_fast_enable(uccf, COMM_DIR_RX_AND_TX);
    EXPECT_EQ(fast(UCCF_GUMR), gumr | UCC_FAST_GUMR_ENR | UCC_FAST_GUMR_ENT);
    // Stopping one direction must leave the other running, in the register as well as in the
    // handle's flags.
    ucc_fast_disable(uccf, COMM_DIR_RX);
    EXPECT_EQ(fast(UCCF_GUMR), gumr | UCC_FAST_GUMR_ENT);
    EXPECT_FALSE(uccf->enabled_rx);
    EXPECT_TRUE(uccf->enabled_tx);

    ucc_fast_transmit_on_demand(uccf);
    EXPECT_EQ(fast16(UCCF_UTODR), 0x8000);

    // The dump's heading is expected at position 0 and its line ends are counted, so earlier
    // output must go first.
    log.clear();
    ucc_fast_dump_regs(uccf);
    EXPECT_EQ(log.find("UCC2 Fast registers:\nBase address: 0x"), 0u) << log;
    char line[96];
    // The addresses are host pointers that differ between runs, so the expected lines are built
    // here, with varnu's own formatter instead of the C library's.
    varnu::snprintf(line, sizeof(line), "gumr  : addr=0x%p, val=0x%08x\n", static_cast<void*>(model->regs + 0x2200),
             fast(UCCF_GUMR));
    EXPECT_TRUE(logged(line)) << log;
    // The width of the value follows the register: eight hex digits for gumr, four for the 16-bit
    // urfset at +0x2a, two for the 8-bit guemr at +0x90.
    varnu::snprintf(line, sizeof(line), "urfset: addr=0x%p, val=0x0180\n", static_cast<void*>(model->regs + 0x222a));
    EXPECT_TRUE(logged(line)) << log;
    varnu::snprintf(line, sizeof(line), "guemr : addr=0x%p, val=0x13\n", static_cast<void*>(model->regs + 0x2290));
    EXPECT_TRUE(logged(line)) << log;
    // Twenty line ends are the two heading lines and eighteen more, so a register added to the
    // dump changes this number.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 20);
    ucc_fast_free(uccf);
    // Freeing a null handle must be accepted and do nothing harmful.
    ucc_fast_free(nullptr);
}

}  // namespace
}  // namespace varnu::test
