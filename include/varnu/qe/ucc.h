// The QUICC Engine's unified communication controllers (UCC numbers 0..7): the mux settings
// that route their clocks (drivers/soc/fsl/qe/ucc.cpp) and fast mode
// (drivers/soc/fsl/qe/ucc_fast.cpp).
#pragma once

#include <varnu/qe/qe.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned UCC_MAX_NUM = 8;

// Directions of a clock route.
enum comm_dir : int {
    COMM_DIR_RX = 1,
    COMM_DIR_TX = 2,
};

// Option bits of a UCC's half of its CMXUCR.
constexpr u32 QE_CMXUCR_MII_ENET_MNG = 0x0100;
constexpr u32 QE_CMXUCR_TSA = 0x4000;
constexpr u32 QE_CMXUCR_GRANT = 0x8000;
constexpr u32 QE_CMXGCR_MII_ENET_MNG = 0x00007000;
constexpr unsigned QE_CMXGCR_MII_ENET_MNG_SHIFT = 12;

// GUEMR: fast receive and transmit, and the bit every write sets.
constexpr u8 UCC_GUEMR_MODE_FAST_RX = 0x02;
constexpr u8 UCC_GUEMR_MODE_FAST_TX = 0x01;
constexpr u8 UCC_GUEMR_SET_RESERVED3 = 0x10;

[[nodiscard]] int ucc_set_qe_mux_mii_mng(unsigned ucc_num);
[[nodiscard]] int ucc_set_guemr_mode(unsigned ucc_num, u8 mode);
[[nodiscard]] int ucc_set_mux_option(unsigned ucc_num, bool set, u32 mask);
// Routes a clock to the UCC: 0, -EINVAL for a bad UCC or direction, -ENOENT for a clock its
// mux cannot take.
[[nodiscard]] int ucc_route_clock(unsigned ucc_num, qe_clock clock, comm_dir mode);
// Routes a clock, or a sync, to a time-division-multiplexed interface (0..7): 0 or -EINVAL.
[[nodiscard]] int ucc_route_tdm_clock(unsigned tdm_num, qe_clock clock, comm_dir mode);
[[nodiscard]] int ucc_route_tdm_sync(unsigned tdm_num, qe_clock clock, comm_dir mode);

// ---- fast mode ----

constexpr u32 UCC_FAST_GUMR_ENR = 0x00000020;
constexpr u32 UCC_FAST_GUMR_ENT = 0x00000010;
constexpr u16 UCC_FAST_TOD = 0x8000;
constexpr u32 UCC_FAST_URFS_MIN = 0x88;
constexpr size_t UCC_FAST_REGS_SIZE = 0x91;

// Offsets in a UCC's fast register block (big-endian).
constexpr u32 UCCF_GUMR = 0x00;
constexpr u32 UCCF_UPSMR = 0x04;
constexpr u32 UCCF_UTODR = 0x08;  // 16
constexpr u32 UCCF_UDSR = 0x0c;   // 16
constexpr u32 UCCF_UCCE = 0x10;
constexpr u32 UCCF_UCCM = 0x14;
constexpr u32 UCCF_UCCS = 0x18;  // 8
constexpr u32 UCCF_URFB = 0x20;
constexpr u32 UCCF_URFS = 0x24;    // 16
constexpr u32 UCCF_URFET = 0x28;   // 16
constexpr u32 UCCF_URFSET = 0x2a;  // 16
constexpr u32 UCCF_UTFB = 0x2c;
constexpr u32 UCCF_UTFS = 0x30;   // 16
constexpr u32 UCCF_UTFET = 0x34;  // 16
constexpr u32 UCCF_UTFTT = 0x38;  // 16
constexpr u32 UCCF_UTPT = 0x3c;   // 16
constexpr u32 UCCF_URTRY = 0x40;
constexpr u32 UCCF_GUEMR = 0x90;  // 8

// Directions of ucc_fast_enable and ucc_fast_disable.
constexpr int COMM_DIR_RX_AND_TX = COMM_DIR_RX | COMM_DIR_TX;

struct ucc_fast_config {
    u32 ucc_num;
    u32 tdm_num;
    qe_clock rx_clock;
    qe_clock tx_clock;
    qe_clock rx_sync;
    qe_clock tx_sync;
    phys_addr_t regs;
    int irq;
    u32 uccm_mask;
    int brkpt_support;  // not read here
    // The UCC's CMXUCR option bits.
    bool mii_enet_mng;   // 0x0100
    bool grant_support;  // 0x8000
    bool tsa;            // 0x4000: clocks routed through the TDM interface tdm_num
    // GUMR bits set when non-zero, in this order: 0x04000000, 0x01000000, 0x02000000,
    // 0x00800000, 0x20000000, 0x00020000, 0x00002000, 0x00000400, 0x00010000.
    bool cdp;
    bool ctsp;
    bool ctss;
    bool txsy;
    bool rtsm;
    bool revd;
    bool trx;
    bool ttx;
    bool syn;
    u16 max_rx_buf_length;
    u16 urfs;
    u16 urfet;
    u16 urfset;
    u16 utfs;
    u16 utfet;
    u16 utftt;
    // ORed into GUMR unchanged.
    u32 mode;
    u32 ttx_trx;
    u32 tenc;
    u32 renc;
    u32 tcrc;
    u32 synl;
};

struct ucc_fast_handle {
    ucc_fast_config* uf_info;
    u8 __iomem* uf_regs;
    u8 __iomem* p_ucce;
    u8 __iomem* p_uccm;
    bool enabled_tx;
    bool enabled_rx;
    bool stopped_tx;
    bool stopped_rx;
    unsigned long ucc_fast_tx_virtual_fifo_base_offset;
    unsigned long ucc_fast_rx_virtual_fifo_base_offset;
    u16 max_rx_buf_length;
};

[[nodiscard]] int ucc_fast_init(ucc_fast_config* uf_info, ucc_fast_handle** uccf_ret);
void ucc_fast_free(ucc_fast_handle* uccf);
void ucc_fast_enable(ucc_fast_handle* uccf, int mode);
void ucc_fast_disable(ucc_fast_handle* uccf, int mode);
void ucc_fast_transmit_on_demand(ucc_fast_handle* uccf);
void ucc_fast_dump_regs(ucc_fast_handle* uccf);
// The QE command sub-block code of UCC n, 0 for a UCC that does not exist.
u32 ucc_fast_get_qe_cr_subblock(unsigned ucc_num);

}  // namespace varnu
