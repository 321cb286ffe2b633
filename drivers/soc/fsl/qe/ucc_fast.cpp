// Unified communication controllers in fast mode: a protocol driver describes the controller
// in a ucc_fast_config and gets a handle that owns the mapped registers and the two FIFOs in
// MURAM. The caller serialises the operations on one handle.
#include <varnu/qe/ucc.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include <asm/io.h>

namespace varnu {

namespace {

// Brings a UCC up in fast mode from a caller's configuration, then starts, stops, dumps and
// releases it through a handle. ucc_fast_init checks the numbers, maps the registers, selects the
// mode, reserves both FIFOs, programs the mux and clock routes, and hands out the handle only when
// all of that has worked. Enabling and disabling are later, separate steps that change only the
// direction bits of GUMR and the matching flags in the handle. The helpers ahead of init report
// problems under its name, whichever of them found the problem.
constexpr const char* fn = "ucc_fast_init";

// Offsets count bytes, because uf_regs is a byte pointer, and the registers are big-endian. The
// access width has to match the register.
u32 in32(ucc_fast_handle* uccf, u32 offset) { return ioread32be(uccf->uf_regs + offset); }
u16 in16(ucc_fast_handle* uccf, u32 offset) { return ioread16be(uccf->uf_regs + offset); }
void out32(ucc_fast_handle* uccf, u32 offset, u32 v) { iowrite32be(v, uccf->uf_regs + offset); }
void out16(ucc_fast_handle* uccf, u32 offset, u16 v) { iowrite16be(v, uccf->uf_regs + offset); }

// The FIFO geometry, before anything is allocated.
int ucc_fast_check(const ucc_fast_config* uf_info)
{
    // This comes first because the number later selects registers; once it has passed, the range
    // checks in the mux calls cannot fail, so init can drop the results of ucc_set_mux_option.
    if (uf_info->ucc_num >= UCC_MAX_NUM) {
        pr_err("%s: illegal UCC number\n", fn);
        return -EINVAL;
    }
    if (uf_info->max_rx_buf_length % 4) {
        pr_err("%s: max_rx_buf_length not aligned\n", fn);
        return -EINVAL;
    }
    if (uf_info->urfs < UCC_FAST_URFS_MIN) {
        pr_err("%s: urfs is too small\n", fn);
        return -EINVAL;
    }
    // urfet's message has always ended with a full stop.
    static constexpr struct {
        u16 ucc_fast_config::*field;
        const char* name;
        const char* end;
    } aligned[] = {
        {&ucc_fast_config::urfs, "urfs", ""},     {&ucc_fast_config::urfet, "urfet", "."},
        {&ucc_fast_config::urfset, "urfset", ""}, {&ucc_fast_config::utfs, "utfs", ""},
        {&ucc_fast_config::utfet, "utfet", ""},   {&ucc_fast_config::utftt, "utftt", ""},
    };
    // Each entry names a config field by member pointer, so one loop tests all six and stops at
    // the first bad one. A urfet of 100 fails, as 100 % 8 is 4; 104 passes.
    for (const auto& a : aligned)
        if (uf_info->*a.field % 8) {
            pr_err("%s: %s is not aligned%s\n", fn, a.name, a.end);
            return -EINVAL;
        }
    return 0;
}

// The multi-bit fields are ORed in unshifted, so their values must already sit at their GUMR
// positions; only the yes/no options are turned into bits here.
u32 ucc_fast_gumr(const ucc_fast_config* uf_info)
{
    u32 gumr = uf_info->ttx_trx | uf_info->tenc | uf_info->renc | uf_info->tcrc | uf_info->synl | uf_info->mode;
    const struct {
        bool set;
        u32 bit;
    } flags[] = {
        {uf_info->cdp, 0x04000000}, {uf_info->ctsp, 0x01000000}, {uf_info->ctss, 0x02000000},
        {uf_info->txsy, 0x00800000}, {uf_info->rtsm, 0x20000000}, {uf_info->revd, 0x00020000},
        {uf_info->trx, 0x00002000}, {uf_info->ttx, 0x00000400}, {uf_info->syn, 0x00010000},
    };
    for (const auto& f : flags)
        if (f.set)
            gumr |= f.bit;
    return gumr;
}

// The routes of the four clocks through the UCC's TDM interface; each missing one is skipped.
// The messages end without a line end, as the driver has always printed them.
int ucc_fast_route_tdm(const ucc_fast_config* uf_info)
{
    // A clock of zero means not requested and short-circuits before the route call. Routes written
    // before a later one fails stay in the mux registers.
    if (uf_info->rx_clock && ucc_route_tdm_clock(uf_info->tdm_num, uf_info->rx_clock, COMM_DIR_RX)) {
        pr_err("%s: illegal value for RX clock", fn);
        return -EINVAL;
    }
    if (uf_info->tx_clock && ucc_route_tdm_clock(uf_info->tdm_num, uf_info->tx_clock, COMM_DIR_TX)) {
        pr_err("%s: illegal value for TX clock", fn);
        return -EINVAL;
    }
    if (uf_info->rx_sync && ucc_route_tdm_sync(uf_info->tdm_num, uf_info->rx_sync, COMM_DIR_RX)) {
        pr_err("%s: illegal value for RX clock", fn);
        return -EINVAL;
    }
    if (uf_info->tx_sync && ucc_route_tdm_sync(uf_info->tdm_num, uf_info->tx_sync, COMM_DIR_TX)) {
        pr_err("%s: illegal value for TX clock", fn);
        return -EINVAL;
    }
    return 0;
}

int ucc_fast_route(const ucc_fast_config* uf_info)
{
    // With tsa set, the clocks go to the TDM named by tdm_num; otherwise they go straight to the
    // UCC, and the sync settings are ignored. Callers see -EINVAL even where ucc_route_clock
    // answers -ENOENT for a clock that cannot reach this UCC.
    if (uf_info->tsa)
        return ucc_fast_route_tdm(uf_info);
    if (uf_info->rx_clock && ucc_route_clock(uf_info->ucc_num, uf_info->rx_clock, COMM_DIR_RX)) {
        pr_err("%s: illegal value for RX clock\n", fn);
        return -EINVAL;
    }
    if (uf_info->tx_clock && ucc_route_clock(uf_info->ucc_num, uf_info->tx_clock, COMM_DIR_TX)) {
        pr_err("%s: illegal value for TX clock\n", fn);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

// On success the caller owns the handle and gives it back with ucc_fast_free. On failure *uccf_ret
// is left unwritten and the mapping and memory are released, but mux and mode settings already
// made are not rolled back.
int ucc_fast_init(ucc_fast_config* uf_info, ucc_fast_handle** uccf_ret)
{
    if (!uf_info)
        return -EINVAL;
    if (int ret = ucc_fast_check(uf_info))
        return ret;

    // The zeroing matters: ucc_fast_free takes a zero FIFO offset as not allocated, which lets the
    // error paths below call it on a half-built handle.
    auto* uccf = static_cast<ucc_fast_handle*>(kzalloc(sizeof(ucc_fast_handle), GFP_KERNEL));
    if (!uccf) {
        pr_err("%s: Cannot allocate private data\n", fn);
        return -ENOMEM;
    }
    // The configuration is borrowed, not copied, so it must outlive the handle; ucc_fast_dump_regs
    // still reads it.
    uccf->uf_info = uf_info;
    uccf->uf_regs = static_cast<u8 __iomem*>(ioremap(uf_info->regs, UCC_FAST_REGS_SIZE));
    if (!uccf->uf_regs) {
        pr_err("%s: Cannot map UCC registers\n", fn);
        kfree(uccf);
        return -ENOMEM;
    }
    // Both pointers lead into the register mapping and die with it in ucc_fast_free.
    uccf->p_ucce = uccf->uf_regs + UCCF_UCCE;
    uccf->p_uccm = uccf->uf_regs + UCCF_UCCM;

    if (int ret = ucc_set_guemr_mode(uf_info->ucc_num, UCC_GUEMR_MODE_FAST_RX | UCC_GUEMR_MODE_FAST_TX)) {
        pr_err("%s: cannot set UCC type\n", fn);
        ucc_fast_free(uccf);
        return ret;
    }

    // This writes the whole register, dropping whatever GUMR held before; ucc_fast_enable later
    // adds its bits to this value.
    out32(uccf, UCCF_GUMR, ucc_fast_gumr(uf_info));
    uccf->max_rx_buf_length = uf_info->max_rx_buf_length;

    unsigned long tx = cpm_muram_alloc(uf_info->utfs, 8);
    if (IS_ERR_VALUE(tx)) {
        pr_err("%s: cannot allocate MURAM for TX FIFO\n", fn);
        ucc_fast_free(uccf);
        return -ENOMEM;
    }
    // Stored only after the error check, so ucc_fast_free never gets an error value as an offset.
    uccf->ucc_fast_tx_virtual_fifo_base_offset = tx;
    // The receive FIFO takes 8 bytes past its threshold size.
    unsigned long rx = cpm_muram_alloc(unsigned(uf_info->urfs) + 8, 8);
    if (IS_ERR_VALUE(rx)) {
        pr_err("%s: cannot allocate MURAM for RX FIFO\n", fn);
        ucc_fast_free(uccf);
        return -ENOMEM;
    }
    uccf->ucc_fast_rx_virtual_fifo_base_offset = rx;

    // URFS gets the configured size without the 8 extra bytes: for a urfs of 512, 520 bytes are
    // reserved and 512 is written.
    out16(uccf, UCCF_URFS, uf_info->urfs);
    out16(uccf, UCCF_URFET, uf_info->urfet);
    out16(uccf, UCCF_URFSET, uf_info->urfset);
    out16(uccf, UCCF_UTFS, uf_info->utfs);
    out16(uccf, UCCF_UTFET, uf_info->utfet);
    out16(uccf, UCCF_UTFTT, uf_info->utftt);
    out32(uccf, UCCF_UTFB, u32(tx));
    out32(uccf, UCCF_URFB, u32(rx));

    (void)ucc_set_mux_option(uf_info->ucc_num, uf_info->grant_support, QE_CMXUCR_GRANT);
    (void)ucc_set_mux_option(uf_info->ucc_num, uf_info->mii_enet_mng, QE_CMXUCR_MII_ENET_MNG);
    (void)ucc_set_mux_option(uf_info->ucc_num, uf_info->tsa, QE_CMXUCR_TSA);

    if (ucc_fast_route(uf_info)) {
        ucc_fast_free(uccf);
        return -EINVAL;
    }

    out32(uccf, UCCF_UCCM, uf_info->uccm_mask);
    out32(uccf, UCCF_UCCE, 0xffffffff);  // events are cleared by writing ones
    *uccf_ret = uccf;
    return 0;
}

// Accepts null and handles that init only partly filled. It does not touch GUMR, so stop both
// directions with ucc_fast_disable first; otherwise the controller could go on using FIFO memory
// that has been given back.
void ucc_fast_free(ucc_fast_handle* uccf)
{
    if (!uccf)
        return;
    if (uccf->ucc_fast_tx_virtual_fifo_base_offset)
        (void)cpm_muram_free(uccf->ucc_fast_tx_virtual_fifo_base_offset);
    if (uccf->ucc_fast_rx_virtual_fifo_base_offset)
        (void)cpm_muram_free(uccf->ucc_fast_rx_virtual_fifo_base_offset);
    if (uccf->uf_regs)
        iounmap(uccf->uf_regs);
    kfree(uccf);
}

// The mode is a bit mask, so both directions can be started together with a single register write.
// Starting from the current GUMR keeps the protocol settings from init and a direction that is
// already running.
void ucc_fast_enable(ucc_fast_handle* uccf, int mode)
{
    u32 gumr = in32(uccf, UCCF_GUMR);
    if (mode & COMM_DIR_TX) {
        gumr |= UCC_FAST_GUMR_ENT;
        uccf->enabled_tx = true;
    }
    if (mode & COMM_DIR_RX) {
        gumr |= UCC_FAST_GUMR_ENR;
        uccf->enabled_rx = true;
    }
    out32(uccf, UCCF_GUMR, gumr);
}

// Mirrors ucc_fast_enable: a direction not named in mode keeps its bit and its flag.
void ucc_fast_disable(ucc_fast_handle* uccf, int mode)
{
    u32 gumr = in32(uccf, UCCF_GUMR);
    if (mode & COMM_DIR_TX) {
        gumr &= ~UCC_FAST_GUMR_ENT;
        uccf->enabled_tx = false;
    }
    if (mode & COMM_DIR_RX) {
        gumr &= ~UCC_FAST_GUMR_ENR;
        uccf->enabled_rx = false;
    }
    out32(uccf, UCCF_GUMR, gumr);
}

void ucc_fast_transmit_on_demand(ucc_fast_handle* uccf) { out16(uccf, UCCF_UTODR, UCC_FAST_TOD); }

void ucc_fast_dump_regs(ucc_fast_handle* uccf)
{
    // The number comes from the caller's configuration, which must therefore still exist.
    pr_info("UCC%u Fast registers:\n", uccf->uf_info->ucc_num);
    pr_info("Base address: 0x%p\n", static_cast<void*>(uccf->uf_regs));
    static constexpr struct {
        const char* name;
        u32 offset;
        u8 width;
    } regs[] = {
        {"gumr", UCCF_GUMR, 32},   {"upsmr", UCCF_UPSMR, 32}, {"utodr", UCCF_UTODR, 16},
        {"udsr", UCCF_UDSR, 16},   {"ucce", UCCF_UCCE, 32},   {"uccm", UCCF_UCCM, 32},
        {"uccs", UCCF_UCCS, 8},    {"urfb", UCCF_URFB, 32},   {"urfs", UCCF_URFS, 16},
        {"urfet", UCCF_URFET, 16}, {"urfset", UCCF_URFSET, 16}, {"utfb", UCCF_UTFB, 32},
        {"utfs", UCCF_UTFS, 16},   {"utfet", UCCF_UTFET, 16}, {"utftt", UCCF_UTFTT, 16},
        {"utpt", UCCF_UTPT, 16},   {"urtry", UCCF_URTRY, 32}, {"guemr", UCCF_GUEMR, 8},
    };
    // The width column picks the accessor as well as the number of hex digits. Reading ucce here
    // loses no events, since they are cleared by writing ones.
    for (const auto& r : regs) {
        void* addr = uccf->uf_regs + r.offset;
        if (r.width == 32)
            pr_info("%-6s: addr=0x%p, val=0x%08x\n", r.name, addr, in32(uccf, r.offset));
        else if (r.width == 16)
            pr_info("%-6s: addr=0x%p, val=0x%04x\n", r.name, addr, unsigned(in16(uccf, r.offset)));
        else
            pr_info("%-6s: addr=0x%p, val=0x%02x\n", r.name, addr, unsigned(ioread8(uccf->uf_regs + r.offset)));
    }
}

u32 ucc_fast_get_qe_cr_subblock(unsigned ucc_num)
{
    if (ucc_num >= UCC_MAX_NUM)
        return 0;
    // Codes are spaced 0x00200000 apart: UCC 0 gives 0x02000000 and UCC 3 gives 0x02600000. No
    // valid UCC yields zero, so the zero returned for a bad number is unambiguous.
    return 0x02000000 + 0x00200000 * ucc_num;
}

}  // namespace varnu
