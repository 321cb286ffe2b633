// The QE mux settings of the unified communication controllers: which UCC owns the MII
// management lines, each UCC's extended mode, its CMXUCR option bits, and the clock routes
// from the BRGs and clock pins to a UCC or to a time-division-multiplexed interface.
//
// CMXGCR is shared with other users and is changed under cmxgcr_lock. The other fields belong
// to one UCC or TDM each; their read-modify-writes only keep interrupts off, as every update
// of a shared register does.
#include <varnu/qe/ucc.h>

#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>

#include <asm/io.h>

namespace varnu {

namespace {

u32 qe_in32(u32 offset) { return ioread32be(qe_immr + offset); }
void qe_out32(u32 offset, u32 value) { iowrite32be(value, qe_immr + offset); }

void qe_clrsetbits32(u32 offset, u32 clear, u32 set)
{
    irq_save_guard irq;
    qe_out32(offset, (qe_in32(offset) & ~clear) | set);
}

// Two UCCs share each CMXUCR: 1 holds UCCs 0 and 2, 2 holds 4 and 6, 3 holds 1 and 3, 4 holds
// 5 and 7; the first of a pair has the upper half.
unsigned ucc_cmxucr_index(unsigned ucc_num) { return 2 * (ucc_num % 2) + (ucc_num >= 4 ? 1 : 0); }
u32 ucc_cmxucr(unsigned ucc_num) { return QE_CMXUCR1 + 4 * ucc_cmxucr_index(ucc_num); }
unsigned ucc_half_shift(unsigned ucc_num) { return ucc_num & 2 ? 0 : 16; }

bool valid_dir(comm_dir mode) { return mode == COMM_DIR_RX || mode == COMM_DIR_TX; }

struct clock_code {
    qe_clock clock;
    u8 code;
};

// The 4-bit source codes each CMXUCR takes; a clock missing from a register's row cannot
// reach its UCCs.
constexpr clock_code cmxucr_codes[4][11] = {
    {{qe_brg(1), 1}, {qe_brg(2), 2}, {qe_brg(7), 3}, {qe_brg(8), 4}, {qe_clk(9), 5}, {qe_clk(10), 6},
     {qe_clk(11), 7}, {qe_clk(12), 8}, {qe_clk(15), 9}, {qe_clk(16), 10}},
    {{qe_brg(5), 1}, {qe_brg(6), 2}, {qe_brg(7), 3}, {qe_brg(8), 4}, {qe_clk(13), 5}, {qe_clk(14), 6},
     {qe_clk(19), 7}, {qe_clk(20), 8}, {qe_clk(15), 9}, {qe_clk(16), 10}},
    {{qe_brg(9), 1}, {qe_brg(10), 2}, {qe_brg(15), 3}, {qe_brg(16), 4}, {qe_clk(3), 5}, {qe_clk(4), 6},
     {qe_clk(17), 7}, {qe_clk(18), 8}, {qe_clk(7), 9}, {qe_clk(8), 10}, {qe_clk(16), 11}},
    {{qe_brg(13), 1}, {qe_brg(14), 2}, {qe_brg(15), 3}, {qe_brg(16), 4}, {qe_clk(5), 5}, {qe_clk(6), 6},
     {qe_clk(21), 7}, {qe_clk(22), 8}, {qe_clk(7), 9}, {qe_clk(8), 10}, {qe_clk(16), 11}},
};

// Per TDM, the two clocks with codes 6 and 7, receive then transmit.
constexpr u8 tdm_extra_clocks[8][2][2] = {
    {{3, 8}, {4, 9}},     {{5, 10}, {6, 11}},   {{7, 12}, {8, 13}},   {{9, 14}, {10, 15}},
    {{11, 16}, {12, 17}}, {{13, 18}, {14, 19}}, {{15, 20}, {16, 21}}, {{17, 22}, {18, 3}},
};

// The TDM clock code, or -1.
int tdm_clock_code(unsigned tdm_num, qe_clock clock, comm_dir mode)
{
    bool high = tdm_num >= 4;
    if (clock == qe_brg(high ? 12 : 3))
        return 1;
    if (clock == qe_brg(high ? 13 : 4))
        return 2;
    if (clock == qe_clk(high ? 23 : 1))
        return 4;
    if (clock == qe_clk(high ? 24 : 2))
        return 5;
    const u8* extra = tdm_extra_clocks[tdm_num][mode == COMM_DIR_RX ? 0 : 1];
    if (clock == qe_clk(extra[0]))
        return 6;
    if (clock == qe_clk(extra[1]))
        return 7;
    return -1;
}

// The TDM sync code, or -1: the direction's own sync pin, or one of two BRGs per TDM pair.
int tdm_sync_code(unsigned tdm_num, qe_clock clock, comm_dir mode)
{
    if ((mode == COMM_DIR_RX && clock == QE_RSYNC_PIN) || (mode == COMM_DIR_TX && clock == QE_TSYNC_PIN))
        return 0;
    static constexpr u8 brgs[4][2] = {{9, 10}, {9, 11}, {13, 14}, {13, 15}};
    const u8* pair = brgs[tdm_num / 2];
    if (clock == qe_brg(pair[0]))
        return 1;
    if (clock == qe_brg(pair[1]))
        return 2;
    return -1;
}

}  // namespace

int ucc_set_qe_mux_mii_mng(unsigned ucc_num)
{
    if (ucc_num >= UCC_MAX_NUM)
        return -EINVAL;
    spin_lock_irqsave_guard g(&cmxgcr_lock);
    qe_out32(QE_CMXGCR,
             (qe_in32(QE_CMXGCR) & ~QE_CMXGCR_MII_ENET_MNG) | (ucc_num << QE_CMXGCR_MII_ENET_MNG_SHIFT));
    return 0;
}

int ucc_set_guemr_mode(unsigned ucc_num, u8 mode)
{
    if (ucc_num >= UCC_MAX_NUM)
        return -EINVAL;
    u8 __iomem* guemr = qe_immr + qe_guemr(ucc_num);
    irq_save_guard irq;
    iowrite8(u8((ioread8(guemr) & 0xfc) | mode | UCC_GUEMR_SET_RESERVED3), guemr);
    return 0;
}

int ucc_set_mux_option(unsigned ucc_num, bool set, u32 mask)
{
    if (ucc_num >= UCC_MAX_NUM)
        return -EINVAL;
    u32 bits = mask << ucc_half_shift(ucc_num);
    qe_clrsetbits32(ucc_cmxucr(ucc_num), set ? 0 : bits, set ? bits : 0);
    return 0;
}

int ucc_route_clock(unsigned ucc_num, qe_clock clock, comm_dir mode)
{
    if (ucc_num >= UCC_MAX_NUM || !valid_dir(mode))
        return -EINVAL;
    int code = -1;
    for (const clock_code& c : cmxucr_codes[ucc_cmxucr_index(ucc_num)])
        if (c.code && c.clock == clock)
            code = c.code;
    if (code < 0)
        return -ENOENT;
    unsigned shift = ucc_half_shift(ucc_num) + (mode == COMM_DIR_RX ? 4 : 0);
    qe_clrsetbits32(ucc_cmxucr(ucc_num), 0xfu << shift, u32(code) << shift);
    return 0;
}

int ucc_route_tdm_clock(unsigned tdm_num, qe_clock clock, comm_dir mode)
{
    if (tdm_num >= 8 || !valid_dir(mode))
        return -EINVAL;
    int code = tdm_clock_code(tdm_num, clock, mode);
    if (code < 0)
        return -EINVAL;
    u32 reg = tdm_num < 4 ? QE_CMXSI1CR_L : QE_CMXSI1CR_H;
    unsigned shift = (mode == COMM_DIR_RX ? 28 : 12) - 4 * (tdm_num % 4);
    qe_clrsetbits32(reg, 0xfu << shift, u32(code) << shift);
    return 0;
}

int ucc_route_tdm_sync(unsigned tdm_num, qe_clock clock, comm_dir mode)
{
    if (tdm_num >= 8 || !valid_dir(mode))
        return -EINVAL;
    int code = tdm_sync_code(tdm_num, clock, mode);
    if (code < 0)
        return -EINVAL;
    unsigned shift = (mode == COMM_DIR_RX ? 30 : 14) - 2 * tdm_num;
    qe_clrsetbits32(QE_CMXSI1SYR, 0x3u << shift, u32(code) << shift);
    return 0;
}

}  // namespace varnu
