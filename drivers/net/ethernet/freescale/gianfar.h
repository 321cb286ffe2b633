// The eTSEC Ethernet driver ("fsl-gianfar"): register map, descriptor and frame-control-block
// formats, and the driver's records, shared by its three sources:
//   gianfar.cpp       probe, remove, MAC reset, halt, address filters;
//   gianfar_ctrl.cpp  open, close, start, stop and the restarts under the resetting bit;
//   gianfar_path.cpp  transmit, receive, interrupts, NAPI polls, link adjustment.
//
// Every register is 32 bits, big-endian, at an offset from a group's register block; the
// descriptors and control blocks in memory are big-endian too and are read and written with
// the byte-order helpers only, so the driver means the same on the image and the host.
//
// Lock rules: open, close, MTU and feature changes run under RTNL. The resetting bit
// (ETSEC_STATE_RESETTING) serialises a stop-and-start against the reset work; the link update
// does nothing while it is held. The interrupt mask is written with local interrupts off,
// since the handlers write it as well. A transmit queue's free count drops under the bottom-half
// lock in the transmit operation and grows in the transmit poll.
#pragma once

#include <varnu/atomic.h>
#include <varnu/atomic64.h>
#include <varnu/bitops.h>
#include <varnu/irqreturn.h>
#include <varnu/dma-mapping.h>
#include <varnu/list.h>
#include <varnu/ethtool.h>
#include <varnu/gianfar.h>
#include <varnu/mutex.h>
#include <varnu/napi.h>
#include <varnu/netdevice.h>
#include <varnu/phy.h>
#include <varnu/preempt.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct of_node;
struct platform_device;
struct skbuff;
struct page;

// ---- registers (offsets from a group's block) ----
namespace etsec_reg {
constexpr u32 IEVENT = 0x010, IMASK = 0x014, ECNTRL = 0x020, MINFLR = 0x024, PTV = 0x028,
              DMACTRL = 0x02c, FIFO_TX_THR = 0x08c, FIFO_TX_STARVE = 0x098,
              FIFO_TX_STARVE_SHUTOFF = 0x09c, TCTRL = 0x100, TSTAT = 0x104, TXIC = 0x110,
              TQUEUE = 0x114, TR03WT = 0x140, TR47WT = 0x144, RCTRL = 0x300, RSTAT = 0x304,
              RXIC = 0x310, RQUEUE = 0x314, RQFAR = 0x334, RQFCR = 0x338, RQFPR = 0x33c,
              RQUEUE_DIST0 = 0x318, MRBLR = 0x340, MACCFG1 = 0x500, MACCFG2 = 0x504,
              MAXFRM = 0x510, MACSTN = 0x540, RMON = 0x680, CAM1 = 0x738, CAM2 = 0x73c,
              IADDR0 = 0x800, GADDR0 = 0x880, ATTR = 0xbf8, ATTRELI = 0xbfc, RQPRM0 = 0xc00,
              RFBPTR0 = 0xc44, RIDLE = 0xd1c, ISRG0 = 0xeb0, RXIC0 = 0xed0, TXIC0 = 0xf10;
constexpr u32 tbase(unsigned q) { return 0x204 + 8 * q; }
constexpr u32 rbase(unsigned q) { return 0x404 + 8 * q; }
constexpr u32 macstn_hi(unsigned n) { return MACSTN + 8 * n; }
constexpr u32 macstn_lo(unsigned n) { return MACSTN + 8 * n + 4; }
constexpr u32 rqprm(unsigned q) { return RQPRM0 + 4 * q; }
constexpr u32 rfbptr(unsigned q) { return RFBPTR0 + 8 * q; }
constexpr u32 isrg(unsigned g) { return ISRG0 + 4 * g; }
constexpr u32 rxic_mq(unsigned q) { return RXIC0 + 4 * q; }
constexpr u32 txic_mq(unsigned q) { return TXIC0 + 4 * q; }
constexpr u32 RMON_BYTES = 0xc0;  // the statistics block cleared at probe
constexpr u32 BLOCK_SIZE = 0x1000;
}  // namespace etsec_reg

// Interrupt event / mask bits.
namespace etsec_ev {
constexpr u32 BABR = 0x80000000, RXC = 0x40000000, BSY = 0x20000000, EBERR = 0x10000000,
              GTSC = 0x02000000, BABT = 0x01000000, TXE = 0x00400000, TXB = 0x00200000,
              TXF = 0x00100000, LC = 0x00040000, CRL = 0x00020000, XFUN = 0x00010000,
              RXB0 = 0x00008000, MAG = 0x00000800, GRSC = 0x00000100, RXF0 = 0x00000080,
              FGPI = 0x00000010;
constexpr u32 RX_EVENTS = 0x20008080, TX_EVENTS = 0x00300000, ERR_EVENTS = 0xf5c70803;
constexpr u32 MASK_INIT = 0xf1710083, MASK_RX_OFF = 0xd1710003, MASK_TX_OFF = 0xf1410083;
constexpr u32 RX_ON = 0x20000080, TX_ON = 0x00300000;
}  // namespace etsec_ev

// Register values and bits.
constexpr u32 ECNTRL_INIT = 0x00001000, ECNTRL_SGMII = 0x2, ECNTRL_RMII = 0x4, ECNTRL_R100 = 0x8,
              ECNTRL_REDUCED = 0x10, ECNTRL_TBI = 0x20;
constexpr u32 DMACTRL_GRS = 0x10, DMACTRL_GTS = 0x08, DMACTRL_INIT = 0xc3;
constexpr u32 TCTRL_CSUM = 0x6000, TCTRL_VLINS = 0x1000, TCTRL_WRRS = 0x4, TCTRL_PRIO = 0x2;
constexpr u32 RCTRL_PROM = 0x8, RCTRL_FILER = 0x10c0, RCTRL_CSUM = 0x3c0, RCTRL_EXTHASH = 0x402,
              RCTRL_PADDING_MASK = 0x1f0000, RCTRL_TS = 0x010000c0, RCTRL_VLEX = 0x20c0,
              RCTRL_LFC = 0x4000;
constexpr u32 RQUEUE_DIST_SQ = 0x04104100, RQUEUE_DIST_MQ = 0x05397700;
constexpr u32 MACCFG1_SOFT_RESET = 0x80000000, MACCFG1_RX_FLOW = 0x20, MACCFG1_TX_FLOW = 0x10,
              MACCFG1_RX_EN = 0x4, MACCFG1_TX_EN = 0x1;
constexpr u32 MACCFG2_INIT = 0x7205, MACCFG2_INIT_74 = 0x7235, MACCFG2_FULL = 0x1,
              MACCFG2_IF = 0x300, MACCFG2_NIBBLE = 0x100, MACCFG2_BYTE = 0x200;
constexpr u32 ATTR_INIT = 0xc0, ATTR_BDSTASH = 0x800, ATTR_BUFSTASH = 0x4000;
constexpr u32 RQPRM_INIT = 0x10000000;
constexpr u32 MAXFRM_INIT = 9600, MRBLR_INIT = 1600, MINFLR_INIT = 64, PTV_INIT = 4;
constexpr u32 FIFO_TX_THR_INIT = 256, FIFO_TX_STARVE_INIT = 64, FIFO_TX_STARVE_SHUTOFF_INIT = 128;
constexpr u32 TR_WEIGHT_INIT = 0x18181818;
constexpr u32 IC_EN = 0x80000000;
constexpr u32 TX_IC_DEFAULT = 0x82000015, RX_IC_DEFAULT = 0x80000015;
constexpr u32 tstat_thlt(unsigned q) { return 0x80000000u >> q; }
constexpr u32 rstat_qhlt(unsigned q) { return 0x00800000u >> q; }
constexpr u32 rstat_rxf(unsigned q) { return 0x80u >> q; }
constexpr u32 tqueue_en(unsigned q) { return 0x8000u >> q; }
constexpr u32 rqueue_en(unsigned q) { return 0x00800080u >> q; }
constexpr u32 isrg_rx(unsigned q) { return 0x80000000u >> q; }
constexpr u32 isrg_tx(unsigned q) { return 0x00800000u >> q; }

// ---- buffer descriptors: status (upper half) and length as one big-endian word ----
struct etsec_bd {
    u32 lstatus;  // big-endian: status << 16 | length
    u32 buf;      // big-endian bus address
};
static_assert(sizeof(etsec_bd) == 8);
constexpr u16 BD_READY = 0x8000, BD_EMPTY = 0x8000, BD_WRAP = 0x2000, BD_INTERRUPT = 0x1000,
              BD_LAST = 0x0800, BD_CRC = 0x0400, BD_FIRST = 0x0400, BD_TOE = 0x0002,
              RXBD_OVERRUN = 0x0002, RXBD_LARGE = 0x0020, RXBD_NONOCTET = 0x0010,
              RXBD_SHORT = 0x0008, RXBD_CRCERR = 0x0004, RXBD_TRUNCATED = 0x0001,
              RXBD_ERR = 0x003f;
constexpr u32 bd_lstatus(u16 status, u32 len) { return u32(status) << 16 | len; }

// Transmit frame control block, placed in front of the frame.
struct etsec_txfcb {
    u8 flags;
    u8 ptp;
    u8 l4os;   // transport header offset from the network header
    u8 l3os;   // network header offset from the frame's start
    u16 phcs;  // big-endian pseudo-header checksum
    u16 vlctl; // big-endian VLAN control word
};
static_assert(sizeof(etsec_txfcb) == 8);
constexpr u8 TXFCB_VLN = 0x80, TXFCB_IP = 0x40, TXFCB_TUP = 0x10, TXFCB_UDP = 0x08, TXFCB_CTU = 0x02,
             TXFCB_NPH = 0x01, TXFCB_DEFAULT = 0x53;
constexpr unsigned FCB_LEN = 8, TXPAL_LEN = 16, FCB_TS_LEN = FCB_LEN + TXPAL_LEN;

// Receive frame control block, written by the controller in front of the frame.
struct etsec_rxfcb {
    u16 flags;  // big-endian
    u8 rq;
    u8 pro;
    u16 reserved;
    u16 vlctl;  // big-endian
};
static_assert(sizeof(etsec_rxfcb) == 8);
constexpr u16 RXFCB_VLN = 0x8000, RXFCB_CSUM_MASK = 0x0f00, RXFCB_CSUM_OK = 0x0c00;

// ---- receive buffers: page halves ----
constexpr unsigned RXB_TRUESIZE = 2048, RXB_PAD = 64;
// What a buffer built on a half claims: the pad and the controller's longest write, then the
// shared-info block (1920 bytes on the image; the host's wider records take more of the half).
constexpr unsigned RXB_SKB_SIZE = skb_data_align(RXB_PAD + 1600) + SHINFO_RESERVE;
static_assert(RXB_SKB_SIZE <= RXB_TRUESIZE);
IMAGE_LAYOUT_ASSERT(RXB_SKB_SIZE == 1920);
constexpr unsigned RX_REFILL_THRESHOLD = 16;

// ---- driver constants ----
constexpr unsigned ETSEC_MAX_QUEUES = 8, ETSEC_MAX_GROUPS = 2;
constexpr unsigned ETSEC_RING_SIZE = 256;
constexpr int ETSEC_RX_WEIGHT = 64, ETSEC_TX_WEIGHT = 2;
constexpr unsigned ETSEC_MAX_MTU = 9586, ETSEC_MIN_MTU = 50;
constexpr int ETSEC_WATCHDOG = 1250;  // ticks: 5 s
constexpr u32 ETSEC_MSG_DEFAULT = 0x3f;
constexpr u32 ETSEC_HALT_POLLS = 1000;

// Errata.
constexpr u32 ETSEC_ERRATA_74 = 0x1, ETSEC_ERRATA_76 = 0x2, ETSEC_ERRATA_A002 = 0x4,
              ETSEC_ERRATA_12 = 0x8;
// Device flags.
constexpr u32 DEVF_GIGABIT = 0x1, DEVF_COALESCE = 0x2, DEVF_RMON = 0x4, DEVF_MULTI_INTR = 0x8,
              DEVF_CSUM = 0x10, DEVF_VLAN = 0x20, DEVF_EXTENDED_HASH = 0x40, DEVF_MAGIC_PACKET = 0x100,
              DEVF_BD_STASHING = 0x200, DEVF_BUF_STASHING = 0x400, DEVF_TIMER = 0x800,
              DEVF_WAKE_FILER = 0x1000, DEVF_RX_FILER = 0x2000;
constexpr u32 DEVF_TSEC = 0x0f, DEVF_ETSEC = 0x297f;
// State bits.
constexpr unsigned ETSEC_STATE_DOWN = 1, ETSEC_STATE_RESETTING = 2;
// Message-level bits the driver looks at.
constexpr u32 ETSEC_MSG_LINK = 0x4, ETSEC_MSG_RX_ERR = 0x40, ETSEC_MSG_TX_ERR = 0x80,
              ETSEC_MSG_INTR = 0x200, ETSEC_MSG_RX_STATUS = 0x800;
// Flag byte.
constexpr u8 ETSEC_F_EXTHASH = 0x80, ETSEC_F_BD_STASH = 0x40, ETSEC_F_RX_FILER = 0x20,
             ETSEC_F_PRIO_SCHED = 0x10, ETSEC_F_PAUSE_AUTONEG = 0x08, ETSEC_F_TX_PAUSE = 0x04,
             ETSEC_F_RX_PAUSE = 0x02;

enum class etsec_mode : u8 { single_group, multi_group };
enum class etsec_poll_mode : u8 { single_queue, multi_queue };

struct etsec_private;

struct etsec_irq_info {
    unsigned irq;
    char name[IFNAMSIZ_DEV + 6];
};
constexpr unsigned ETSEC_IRQ_TX = 0, ETSEC_IRQ_RX = 1, ETSEC_IRQ_ER = 2;

struct etsec_tx_queue;
struct etsec_rx_queue;

struct etsec_group {
    napi_context napi_rx;
    napi_context napi_tx;
    u8* regs;
    etsec_private* priv;
    etsec_rx_queue* rx_queue;
    etsec_tx_queue* tx_queue;
    u32 rstat;  // receive status clear mask
    u32 tstat;  // transmit status clear mask
    unsigned num_rx_queues;
    unsigned num_tx_queues;
    unsigned long rx_bit_map;
    unsigned long tx_bit_map;
    etsec_irq_info* irqinfo[3];
};

struct etsec_tx_queue {
    etsec_bd* tx_bd_base;
    etsec_bd* cur_tx;
    unsigned num_txbdfree;
    u16 skb_curtx;
    u16 tx_ring_size;
    unsigned long tx_packets;
    unsigned long tx_bytes;
    etsec_group* grp;
    net_device* dev;
    skbuff** tx_skbuff;
    etsec_bd* dirty_tx;
    u16 skb_dirtytx;
    u16 qindex;
    bool txcoalescing;
    u32 txic;
    dma_addr_t tx_bd_dma_base;
};

struct etsec_rx_buffer {
    dma_addr_t dma;
    page* pg;
    u32 page_offset;
};

struct etsec_rx_queue {
    etsec_rx_buffer* rx_buff;
    etsec_bd* rx_bd_base;
    net_device* ndev;
    device* dev;
    u16 rx_ring_size;
    u16 qindex;
    etsec_group* grp;
    u16 next_to_clean;
    u16 next_to_use;
    u16 next_to_alloc;
    skbuff* skb;  // the partial frame being assembled
    unsigned long rx_packets;
    unsigned long rx_bytes;
    unsigned long rx_dropped;
    u8* rfbptr;  // the queue's last-free register
    u8 rxcoalescing;
    u32 rxic;
    dma_addr_t rx_bd_dma_base;
};

// The extra error counters, in ethtool's order.
enum etsec_extra_stat : unsigned {
    ES_RX_ALLOC_ERRS, ES_RX_LARGE, ES_RX_SHORT, ES_RX_NONOCTET, ES_RX_CRCERR, ES_RX_OVERRUN,
    ES_RX_BSY, ES_RX_BABR, ES_RX_TRUNC, ES_EBERR, ES_TX_BABT, ES_TX_UNDERRUN, ES_TX_TIMEOUT,
    ES_COUNT
};
static_assert(ES_COUNT == 13);

// What the driver last wrote to one filer entry (the default table and the hash rules).
struct etsec_filer_shadow {
    u32 control;
    u32 property;
};

struct etsec_private {
    device* dev;
    net_device* ndev;
    u32 errata;
    u16 uses_rxfcb;
    u16 padding;
    u32 device_flags;
    bool hwts_rx_en;
    bool hwts_tx_en;
    etsec_tx_queue* tx_queue[ETSEC_MAX_QUEUES];
    etsec_rx_queue* rx_queue[ETSEC_MAX_QUEUES];
    etsec_group gfargrp[ETSEC_MAX_GROUPS];
    unsigned long state;
    etsec_mode mode;
    etsec_poll_mode poll_mode;
    unsigned num_tx_queues;
    unsigned num_rx_queues;
    unsigned num_grps;
    bool tx_actual_en;  // lossless flow control active
    unsigned total_tx_ring_size;
    unsigned total_rx_ring_size;
    u32 rqueue;  // receive queue-enable image
    u32 tqueue;  // transmit queue-enable image
    phy_iface interface;
    of_node* phy_node;
    of_node* tbi_node;
    int oldspeed;
    int oldduplex;
    int oldlink;
    u32 msg_enable;
    work_item reset_task;
    platform_device* ofdev;
    u8 flags;  // ETSEC_F_*
    u32 rx_stash_size;
    u32 rx_stash_index;
    u32 cur_filer_idx;
    varnu::mutex rx_queue_access;
    u8* hash_regs[16];  // register addresses of the hash in use
    unsigned hash_width;
    u32 wol_supported;
    // The filer shadow of the ethtool filer table: MAX_FILER entries of control and property.
    etsec_filer_shadow filer_shadow[256];
    atomic64_t extra_stats[ES_COUNT];
    // The stored flow rules (etsec_filer_rule), sorted by location, and their count; under
    // rx_queue_access.
    list_head rx_list;
    unsigned rx_list_count;
    // Where the core's phy_device stands once connected (the network device does not hold it).
    phy_device* phydev;
};

inline etsec_private* etsec_priv(const net_device* dev)
{
    return static_cast<etsec_private*>(netdev_private(dev));
}

// The resetting bit, taken by spinning: a restart (stop and start) holds it, and the link
// update and the filer changes keep off while it is held.
inline void etsec_lock_resetting(etsec_private* priv)
{
    while (test_and_set_bit(ETSEC_STATE_RESETTING, &priv->state))
        cpu_relax();
}
inline void etsec_unlock_resetting(etsec_private* priv)
{
    smp_mb();
    clear_bit(ETSEC_STATE_RESETTING, &priv->state);
}

// Register accessors: big-endian 32-bit.
u32 etsec_read(const u8* regs, u32 offset);
void etsec_write(u8* regs, u32 offset, u32 value);
inline u32 etsec_read(const etsec_private* p, u32 offset) { return etsec_read(p->gfargrp[0].regs, offset); }
inline void etsec_write(etsec_private* p, u32 offset, u32 value) { etsec_write(p->gfargrp[0].regs, offset, value); }

// gianfar.cpp
void etsec_halt(etsec_private* priv);
void etsec_mac_reset(etsec_private* priv);
void etsec_ints_disable(etsec_private* priv);
void etsec_ints_enable(etsec_private* priv);
void etsec_write_mac_entry(etsec_private* priv, unsigned n, const u8* addr);
void etsec_set_rx_mode(net_device* dev);
[[nodiscard]] int etsec_set_mac_address(net_device* dev, void* addr);
u32 etsec_hash_bit_of(const u8* addr, unsigned width, unsigned* reg);

// gianfar_ctrl.cpp
[[nodiscard]] int etsec_open(net_device* dev);
int etsec_close(net_device* dev);
[[nodiscard]] int etsec_startup(net_device* dev);
void etsec_stop(net_device* dev);
void etsec_reset(net_device* dev);
[[nodiscard]] int etsec_change_mtu(net_device* dev, int new_mtu);
[[nodiscard]] int etsec_set_features(net_device* dev, u64 features);
void etsec_reset_work(work_item* work);

// gianfar_path.cpp
[[nodiscard]] int etsec_start_xmit(skbuff* skb, net_device* dev);
irqreturn_t etsec_interrupt(int irq, void* grp);
irqreturn_t etsec_receive_irq(int irq, void* grp);
irqreturn_t etsec_transmit_irq(int irq, void* grp);
irqreturn_t etsec_error_irq(int irq, void* grp);
int etsec_poll_rx(napi_context* napi, int budget);
int etsec_poll_tx(napi_context* napi, int budget);
int etsec_poll_rx_mq(napi_context* napi, int budget);
int etsec_poll_tx_mq(napi_context* napi, int budget);
int etsec_clean_rx_ring(etsec_rx_queue* rxq, int budget);
void etsec_alloc_rx_buffers(etsec_rx_queue* rxq, int count);
void etsec_clean_tx_ring(etsec_tx_queue* txq);
void etsec_tx_timeout(net_device* dev, unsigned txqueue);
void etsec_adjust_link(net_device* dev);
void etsec_update_link_state(etsec_private* priv, phy_device* phydev);
[[nodiscard]] int etsec_ioctl(net_device* dev, void* rq, int cmd);
device_stats* etsec_get_stats(net_device* dev);
void etsec_write_rfbptrs(etsec_private* priv);

// gianfar_phy.cpp
[[nodiscard]] int etsec_phy_connect(net_device* dev);
void etsec_phy_disconnect(etsec_private* priv);
void etsec_phy_start(etsec_private* priv);
void etsec_phy_stop(etsec_private* priv);
void etsec_phy_print_status(etsec_private* priv);
[[nodiscard]] int etsec_phy_ioctl(etsec_private* priv, void* rq, int cmd);
[[nodiscard]] int etsec_fixed_link_register(of_node* np);
void etsec_fixed_link_deregister(of_node* np);

extern const netdev_driver_ops etsec_netdev_ops;

// gianfar_ethtool.cpp
extern const ethtool_device_ops etsec_ethtool_ops;
void etsec_init_filer_table(etsec_private* priv);
void etsec_free_filer_rules(etsec_private* priv);

}  // namespace varnu
