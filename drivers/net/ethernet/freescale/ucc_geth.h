// The QUICC Engine UCC Ethernet driver's private header: the per-controller configuration
// record, the private record, the MAC registers, the buffer descriptors and the parameter-RAM
// layouts that the engine's microcode reads.
//
// Lock rule: open, close, the address and multicast operations and the ioctl run under RTNL;
// start-up, stop and release run in process context (RTNL or the timeout work). The data path
// (transmit with local interrupts off, the NAPI poll) touches only the rings and buffers that
// start-up builds and release frees, and is quiesced before either runs.
#pragma once

#include <varnu/compiler.h>
#include <varnu/irqreturn.h>
#include <varnu/list.h>
#include <varnu/netdevice.h>
#include <varnu/phy.h>
#include <varnu/qe/ucc.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct of_node;
using device_node = of_node;
struct platform_device;
struct platform_driver;
struct skbuff;
struct sockaddr;

constexpr unsigned UCC_ETH_TX_QUEUES = 8;
constexpr unsigned UCC_ETH_RX_QUEUES = 8;
constexpr unsigned UCC_ETH_NAPI_WEIGHT = 64;

// Where the descriptor rings live.
constexpr u8 BD_MEM_SYSTEM = 0;
constexpr u8 BD_MEM_MURAM = 2;

// Message-level bits.
constexpr u32 UCC_ETH_MSG_DRV = 0x1;
constexpr u32 UCC_ETH_MSG_PROBE = 0x2;
constexpr u32 UCC_ETH_MSG_LINK = 0x4;
constexpr u32 UCC_ETH_MSG_IFUP = 0x20;
constexpr u32 UCC_ETH_MSG_RX_ERR = 0x40;

// ---- MAC registers (offsets from the controller's register base) ----
constexpr u32 MAC_CFG1 = 0x100;
constexpr u32 MAC_CFG2 = 0x104;
constexpr u32 MAC_IFG = 0x108;
constexpr u32 MAC_HALF_DUPLEX = 0x10c;
constexpr u32 MAC_IF_STATUS = 0x13c;
constexpr u32 MAC_STATION_ADDR1 = 0x140;
constexpr u32 MAC_STATION_ADDR2 = 0x144;
constexpr u32 MAC_EXT_PAUSE = 0x150;
constexpr u32 MAC_STATS_CTRL = 0x158;  // 16 bits
constexpr u32 MAC_HW_COUNTERS = 0x180;
constexpr size_t MAC_REGS_SIZE = 0x200;

constexpr u32 CFG1_RX_FLOW = 0x20;
constexpr u32 CFG1_TX_FLOW = 0x10;
constexpr u32 CFG1_RX_ENABLE = 0x4;
constexpr u32 CFG1_TX_ENABLE = 0x1;
constexpr u32 CFG2_FULL_DUPLEX = 0x1;
constexpr u32 CFG2_LENGTH_CHECK = 0x10;
constexpr u32 CFG2_IF_MASK = 0x300;
constexpr u32 CFG2_IF_NIBBLE = 0x100;
constexpr u32 CFG2_IF_BYTE = 0x200;
constexpr u32 CFG2_PREAMBLE_SHIFT = 12;
constexpr u32 CFG2_PREAMBLE_MASK = 0xf000;
constexpr u32 CFG2_BASE = 0x20;
constexpr u16 STATS_CTRL_CLEAR = 0x4000;

// Protocol-specific mode register bits.
constexpr u32 MODE_HW_STATS = 0x02000000;
constexpr u32 MODE_PROMISC = 0x00400000;
constexpr u32 MODE_RX_SHORT = 0x00100000;
constexpr u32 MODE_REDUCED_PIN = 0x00080000;
constexpr u32 MODE_REDUCED_10M = 0x00040000;
constexpr u32 MODE_TBI = 0x00010000;
constexpr u32 MODE_BASE = 0x00002000;
constexpr u32 MODE_REDUCED_MII = 0x00001000;
constexpr u32 MODE_BCAST_REJECT = 0x00000200;
constexpr u32 MODE_SGMII = 0x00000020;

// Event and mask register bits.
constexpr u32 EV_RX_FRAME_ALL = 0x000000ff;
constexpr u32 EV_TX_BUF_ALL = 0x00ff0000;
constexpr u32 EV_ERR_CTRL = 0x7f000000;
constexpr u32 EV_GRACEFUL_TX_STOP = 0x20000000;
constexpr u32 EV_RX_BUSY = 0x08000000;
constexpr u32 EV_TX_ERROR = 0x01000000;
constexpr u32 EV_DATA_PATH = 0x09ff00ff;
constexpr u32 ev_rx_frame(unsigned q) { return 1u << q; }
constexpr u32 ev_tx_buf(unsigned q) { return 0x10000u << q; }

// ---- buffer descriptors: status (upper half) and length, then the buffer's bus address ----
constexpr u32 BD_SIZE = 8;
constexpr u32 TXBD_READY = 0x80000000;
constexpr u32 TXBD_WRAP = 0x20000000;
constexpr u32 TXBD_INT = 0x10000000;
constexpr u32 TXBD_LAST = 0x08000000;
constexpr u32 RXBD_EMPTY = 0x80000000;
constexpr u32 RXBD_WRAP = 0x20000000;
constexpr u32 RXBD_INT = 0x10000000;
constexpr u32 RXBD_LAST = 0x08000000;
constexpr u32 RXBD_FIRST = 0x04000000;
constexpr u32 RXBD_ERRORS = 0x003f0000;
constexpr u32 BD_LENGTH_MASK = 0x0000ffff;
// Descriptors of system memory are handed to the engine at this offset from their kernel
// address (the bus sees memory at 0, the kernel maps it at 0xc0000000).
constexpr u32 SYSTEM_BUS_OFFSET = 0x40000000;
// Receive buffers carry this much beyond max_rx_buf_length and start on this boundary.
constexpr unsigned RX_BUF_ALIGN = 64;
constexpr unsigned TX_RING_ALIGN = 32;
constexpr unsigned RX_RING_ALIGN = 32;
constexpr unsigned TX_RING_SIZE_ALIGN = 32;

// ---- QE commands (protocol 0x0c) ----
constexpr u8 CMD_PROTOCOL_ETHERNET = 0x0c;
constexpr u32 CMD_INIT_TX_RX = 0;
constexpr u32 CMD_STOP_TX = 5;
constexpr u32 CMD_RESTART_TX = 6;
constexpr u32 CMD_SET_GROUP_ADDR = 8;
constexpr u32 CMD_STOP_RX = 26;
constexpr u32 CMD_RESTART_RX = 27;

// ---- parameter-RAM records in MURAM: sizes, alignments and field offsets ----
constexpr u32 TXG_SIZE = 192, TXG_ALIGN = 128;
constexpr u32 TXG_MODE = 0x00;  // u16
constexpr u32 TXG_SEND_Q = 0x38;
constexpr u32 TXG_SCHEDULER = 0x3c;
constexpr u32 TXG_FW_STATS = 0x40;
constexpr u32 TXG_STATE = 0x44;
constexpr u32 TXG_IP_HDR_OFFSET = 0x48;  // 8 bytes
constexpr u32 TXG_VTAG_TABLE = 0x50;  // 8 words
constexpr u32 TXG_THREAD_DATA = 0x70;
constexpr u16 TX_MODE_BASE = 0xc000;
constexpr u16 TX_MODE_SCHEDULER = 0x2000;
constexpr u16 TX_MODE_IP_CSUM = 0x0400;
constexpr u16 TX_MODE_FW_STATS = 0x0100;
constexpr u32 TX_STATE_INIT = 0x30000000;

constexpr u32 TX_THREAD_DATA_SIZE = 104, TX_THREAD_DATA_EXTRA = 32, TX_THREAD_DATA_ALIGN = 256;
constexpr u32 SEND_Q_SIZE = 64, SEND_Q_ALIGN = 32;
constexpr u32 SQ_RING_BASE = 0x00;
constexpr u32 SQ_LAST_BD = 0x0c;
constexpr u32 SCHED_SIZE = 112, SCHED_ALIGN = 8;
constexpr u32 SCHED_MBL_INTERVAL = 0x4c;
constexpr u32 SCHED_BYTE_TIME = 0x50;  // u16
constexpr u32 SCHED_FRAC_SIZE = 0x52;
constexpr u32 SCHED_STRICT_PRIO = 0x54;
constexpr u32 SCHED_TX_ASAP = 0x55;
constexpr u32 SCHED_EXTRA_BW = 0x56;
constexpr u32 SCHED_WEIGHTS = 0x58;  // 8 bytes
// The per-queue counters of the scheduler record.
constexpr u32 sched_counter(unsigned q) { return (q / 2) * 8 + (q % 2) * 2; }
constexpr u32 TX_FW_STATS_SIZE = 48, TX_FW_STATS_ALIGN = 4;

constexpr u32 RXG_SIZE = 256, RXG_ALIGN = 256;
constexpr u32 RXG_MODE = 0x00;
constexpr u32 RXG_THREAD_DATA = 0x04;
constexpr u32 RXG_TYPE_OR_LEN = 0x20;  // u16
constexpr u32 RXG_STOP_ACK = 0x23;  // u8
constexpr u32 RXG_FW_STATS = 0x24;
constexpr u32 RXG_IRQ_COALESCING = 0x30;
constexpr u32 RXG_STATE = 0x36;  // u8
constexpr u32 RXG_MAX_BUF_LEN = 0x46;   // u16
constexpr u32 RXG_BD_QUEUES = 0x48;
constexpr u32 RXG_MAX_FRAME = 0x4c;    // u16
constexpr u32 RXG_MIN_FRAME = 0x4e;  // u16
constexpr u32 RXG_MAX_D1 = 0x50;   // u16
constexpr u32 RXG_MAX_D2 = 0x52;   // u16
constexpr u32 RXG_ECAM = 0x54;
constexpr u32 RXG_VLAN_PRIO = 0x58;
constexpr u32 RXG_IP_PRIO = 0x5c;  // 8 words
constexpr u32 RXG_VLAN_TYPE = 0x7c;  // u16
constexpr u32 RXG_VLAN_TCI = 0x7e;   // u16
constexpr u32 RXG_IND_HASH_H = 0x80;
constexpr u32 RXG_IND_HASH_L = 0x84;
constexpr u32 RXG_GROUP_HASH_H = 0x88;
constexpr u32 RXG_GROUP_HASH_L = 0x8c;
constexpr u32 RXG_TEMP_ADDR = 0x92;  // three u16
constexpr u32 RXG_STATION_ADDR = 0x9a;  // four entries of three u16, 8 bytes apart
constexpr u32 RXG_EXT_FILTER = 0xc0;
constexpr u8 RX_STOP_ACK = 0x01;
constexpr u8 RX_STATE_INIT = 0x30;

constexpr u32 RX_MODE_EXT_FEATURES = 0x80000000;
constexpr u32 RX_MODE_EXT_FILTERING = 0x00000800;
constexpr u32 RX_MODE_FW_STATS = 0x00001000;
constexpr u32 RX_MODE_DYN_MAX_FRAME = 0x00000008;
constexpr u32 RX_MODE_DYN_MIN_FRAME = 0x00000004;
constexpr u32 RX_MODE_IP_CSUM = 0x00000002;
constexpr u32 RX_MODE_IP_ALIGN = 0x00000001;
constexpr unsigned RX_MODE_VLAN_TAGGED_SHIFT = 22;
constexpr unsigned RX_MODE_VLAN_UNTAGGED_SHIFT = 21;
constexpr unsigned RX_MODE_QOS_SHIFT = 16;
constexpr unsigned RX_MODE_QUEUES_SHIFT = 8;

constexpr u32 RX_THREAD_DATA_SIZE = 40, RX_THREAD_DATA_ALIGN = 256;
constexpr u32 RX_FW_STATS_SIZE = 92, RX_FW_STATS_ALIGN = 4;
constexpr u32 RX_COALESCING_ENTRY = 8, RX_COALESCING_ALIGN = 64;
constexpr u32 RX_BDQ_SIZE = 48, RX_BDQ_ALIGN = 8, RX_BDQ_STRIDE = 16;
constexpr u32 RX_BDQ_RING = 0x08;
constexpr u32 EXT_FILTER_SIZE = 16, EXT_FILTER_ALIGN = 8;

// The initialisation-parameter record: 93 bytes; the shadow in memory holds host-order values
// at the engine's offsets, and the MURAM copy is written field by field in its byte order.
constexpr u32 INIT_PRAM_SIZE = 93, INIT_PRAM_ALIGN = 4;
constexpr unsigned INIT_RX_ENTRIES = 9;
constexpr unsigned INIT_TX_ENTRIES = 8;
constexpr u32 INIT_RX_GLOBAL = 0x08;
constexpr u32 INIT_RX_THREADS = 0x0c;
constexpr u32 INIT_TX_GLOBAL = 0x38;
constexpr u32 INIT_TX_THREADS = 0x3c;
constexpr unsigned INIT_RX_THREADS_SHIFT = 28;
constexpr unsigned INIT_TX_THREADS_SHIFT = 24;
constexpr unsigned INIT_SNUM_SHIFT = 24;
constexpr u32 INIT_RISC_MASK = 0x3f;
constexpr u32 INIT_AREA_MASK = 0x00ffffc0;
constexpr u32 RX_THREAD_AREA_SIZE = 0x80, RX_THREAD_AREA_ALIGN = 0x80;
constexpr u32 TX_THREAD_AREA_SIZE = 0x40, TX_THREAD_AREA_ALIGN = 0x40;

struct ucc_eth_init_pram {
    u8 fixed[4];  // 0x06, 0x30, 0xff, 0x00
    u16 fixed_word;  // 0x0400
    u8 unused_6;
    u8 lookup_key_size;
    u32 rx_global;  // thread codes, receive globals, RISC bits
    u32 rx_thread[INIT_RX_ENTRIES];
    u8 unused_30[8];
    u32 tx_global;
    u32 tx_thread[INIT_TX_ENTRIES];
    u8 unused_5c;
};
// The fields sit at the engine's offsets; only the tail padding is ours.
static_assert(__builtin_offsetof(ucc_eth_init_pram, unused_5c) + 1 == INIT_PRAM_SIZE);
static_assert(__builtin_offsetof(ucc_eth_init_pram, rx_thread) == INIT_RX_THREADS);
static_assert(__builtin_offsetof(ucc_eth_init_pram, tx_global) == INIT_TX_GLOBAL);

// ---- records ----

struct ucc_eth_config {
    ucc_fast_config uf_info;
    // The fast controller's descriptor-memory partition, which fast mode itself leaves to its
    // protocol drivers: BD_MEM_SYSTEM or BD_MEM_MURAM.
    u8 bd_mem_part;
    u8 tx_queue_count;
    u8 rx_queue_count;
    int ip_checksum_check;
    int ip_checksum_generate;
    int rx_ext_filtering;
    u32 ext_filter_chain;
    u16 type_or_len;
    int dyn_max_frame_len;
    int dyn_min_frame_len;
    u8 ifg_part1;
    u8 ifg_part2;
    u8 ifg_min;
    u8 ifg_b2b;
    int ip_addr_align;
    int rx_length_check;
    u32 mbl_interval;
    u16 nortsr_byte_time;
    u8 frac_size;
    u8 strict_priority;
    u8 tx_asap;
    u8 extra_bw;
    int unread_1;
    u8 alt_beb_truncation;
    int alt_beb;
    int back_pressure;
    int no_backoff;
    int excess_defer;
    u8 max_retransmission;
    u8 collision_window;
    int promiscuous;
    int unread_2;
    int rx_short_frames;
    int unread_3;
    int cam_mode;
    int broadcast_reject;
    int unread_4;
    int rx_flow_control;
    int tx_flow_control;
    u8 unread_5;
    u8 unread_6;
    u8 preamble_len;
    u16 max_frame_len;
    u16 min_frame_len;
    u16 max_d1_len;
    u16 max_d2_len;
    u16 vlan_type;
    u16 vlan_tci;
    u32 ecam_ptr;
    u32 event_mask;
    u16 pause_period;
    u16 extension_field;
    device_node* phy_node;
    device_node* tbi_node;
    u8 weight_factor[UCC_ETH_TX_QUEUES];
    u8 irq_coalescing_max[UCC_ETH_RX_QUEUES];
    u8 vlan_prio_queue[8];
    u8 ip_prio_queue[64];
    u32 vtag_table[8];
    u8 ip_header_offset[8];
    u16 tx_ring_len[UCC_ETH_TX_QUEUES];
    u16 rx_ring_len[UCC_ETH_RX_QUEUES];
    int station_addr_mode;
    int largest_lookup_key;
    int stats_mode;
    int vlan_op_tagged;
    int vlan_op_untagged;
    int rx_qos_mode;
    u32 auto_flow_control;
    u32 pad_and_crc;
    int tx_threads;
    int rx_threads;
    u32 risc_tx;
    u32 risc_rx;
};

constexpr int STATS_HW = 0x1;
constexpr int STATS_FW_TX = 0x4;
constexpr int STATS_FW_RX = 0x8;

struct ucc_eth_private {
    ucc_eth_config* eth_config;
    ucc_fast_handle* uccf;  // owned
    device* dev;            // the parent: DMA mappings and its messages
    net_device* ndev;
    napi_context napi;
    work_item timeout_work;
    u8 __iomem* mac_regs;
    ucc_eth_init_pram* p_init_enet_param_shadow;
    u8 __iomem* p_exf_glbl_param;
    u32 exf_glbl_param_offset;
    u8 __iomem* p_rx_glbl_pram;
    u32 rx_glbl_pram_offset;
    u8 __iomem* p_tx_glbl_pram;
    u32 tx_glbl_pram_offset;
    u8 __iomem* p_send_q_mem_reg;
    u32 send_q_mem_reg_offset;
    u8 __iomem* p_thread_data_tx;
    u32 thread_data_tx_offset;
    u8 __iomem* p_thread_data_rx;
    u32 thread_data_rx_offset;
    u8 __iomem* p_scheduler;
    u32 scheduler_offset;
    u8 __iomem* p_tx_fw_statistics_pram;
    u32 tx_fw_statistics_pram_offset;
    u8 __iomem* p_rx_fw_statistics_pram;
    u32 rx_fw_statistics_pram_offset;
    u8 __iomem* p_rx_irq_coalescing_tbl;
    u32 rx_irq_coalescing_tbl_offset;
    u8 __iomem* p_rx_bd_qs_tbl;
    u32 rx_bd_qs_tbl_offset;
    u8 __iomem* tx_bd_ring_base[UCC_ETH_TX_QUEUES];
    unsigned long tx_bd_ring_offset[UCC_ETH_TX_QUEUES];  // kernel address of the allocation, or MURAM offset
    u8 __iomem* rx_bd_ring_base[UCC_ETH_RX_QUEUES];
    unsigned long rx_bd_ring_offset[UCC_ETH_RX_QUEUES];
    u8 __iomem* tx_conf_bd[UCC_ETH_TX_QUEUES];  // next to reclaim
    u8 __iomem* tx_next_bd[UCC_ETH_TX_QUEUES];  // next free
    u8 __iomem* rx_next_bd[UCC_ETH_RX_QUEUES];
    u16 sched_cpu_count[UCC_ETH_TX_QUEUES];
    u8 __iomem* sched_cpu_count_slot[UCC_ETH_TX_QUEUES];  // its counter in the scheduler record
    bool station_addr_slot_used[4];
    u8 group_hash_count;
    u8 ind_hash_count;
    bool rx_ext_features;
    bool rx_static_ext_features;
    // Recorded filter addresses; nothing of this driver adds to them.
    list_head group_hash_list;
    list_head ind_hash_list;
    skbuff** tx_skbuff[UCC_ETH_TX_QUEUES];
    skbuff** rx_skbuff[UCC_ETH_RX_QUEUES];
    u16 tx_cur_index[UCC_ETH_TX_QUEUES];
    u16 rx_cur_index[UCC_ETH_RX_QUEUES];
    u16 tx_dirty_index[UCC_ETH_TX_QUEUES];
    phy_device* phydev;
    phy_iface interface_mode;
    int max_speed;
    u32 msg_level;
    int last_speed;
    int last_duplex;
    int last_link;
    u32 wol_options;
    device_node* node;
};

}  // namespace varnu

namespace varnu {

// The eight controllers' configuration records, filled from the template at driver load.
extern ucc_eth_config ucc_eth_configs[UCC_MAX_NUM];
extern const ucc_eth_config ucc_eth_template;

inline ucc_eth_private* eth_priv_of(const net_device* ndev) { return static_cast<ucc_eth_private*>(netdev_private(ndev)); }

// The driver (ucc_geth.cpp).
extern platform_driver ucc_geth_driver;
extern const netdev_driver_ops ucc_eth_ops;
[[nodiscard]] int ucc_eth_probe(platform_device* pdev);
int ucc_eth_remove(platform_device* pdev);
[[nodiscard]] int ucc_eth_open(net_device* ndev);
int ucc_eth_close(net_device* ndev);
// The MII register requests, through the attached PHY of a running device.
int ucc_eth_ioctl(net_device* ndev, void* ifr, int cmd);
// Disconnects and forgets the PHY, if one is attached.
void ucc_eth_close_phy(ucc_eth_private* eth_priv);

// Configuration, filters and flow control (ucc_geth.cpp).
u32 ucc_eth_msg_level(int debug_value);
int ucc_eth_debug_value();
void ucc_eth_load_configs();
[[nodiscard]] int ucc_eth_clear_addr_hash(ucc_eth_private* eth_priv, int type);
int ucc_eth_flow_control_init(u32 auto_flow_control, int rx_flow_control, int tx_flow_control, u16 pause_period,
                              u16 extension_field, u8 __iomem* mode_reg, u8 __iomem* ext_pause_reg,
                              u8 __iomem* mac_cfg1_reg);
void ucc_eth_set_multi(net_device* ndev);
[[nodiscard]] int ucc_eth_set_mac_addr(net_device* ndev, void* p);
void ucc_eth_set_mac_regs(ucc_eth_private* eth_priv, const u8* addr);

// Start-up and controller control (ucc_geth_start.cpp).
[[nodiscard]] int ucc_eth_init_mac(ucc_eth_private* eth_priv);
void ucc_eth_stop(ucc_eth_private* eth_priv);
void ucc_eth_memclean(ucc_eth_private* eth_priv);
[[nodiscard]] int ucc_eth_enable(ucc_eth_private* eth_priv, int mode);
[[nodiscard]] int ucc_eth_disable(ucc_eth_private* eth_priv, int mode);
[[nodiscard]] int ucc_eth_fill_init_entries(u32 msg_level, u32* p_start, unsigned num_entries, u32 thread_size,
                                            u32 thread_alignment, u32 risc, bool skip_page_for_first_entry);
void ucc_eth_return_init_entries(u32* p_start, unsigned num_entries, u32 risc, bool skip_page_for_first_entry);
// The bus address the engine is given for a descriptor of `eth_priv`'s rings.
u32 ucc_eth_bd_bus(const ucc_eth_private* eth_priv, const void __iomem* bd);

// ethtool (ucc_geth_ethtool.cpp).
extern const ethtool_device_ops ucc_eth_ethtool_ops;
void ucc_eth_set_ethtool_ops(net_device* ndev);

// Data path (ucc_geth_path.cpp).
skbuff* ucc_eth_new_rx_buffer(ucc_eth_private* eth_priv, u8 __iomem* bd);
int ucc_eth_start_xmit(skbuff* skb, net_device* ndev);
irqreturn_t ucc_eth_irq(int irq, void* info);
int ucc_eth_poll(napi_context* napi, int budget);
void ucc_eth_tx_timeout(net_device* ndev, unsigned txqueue);
// The PHY state machine's link-change callback.
void ucc_eth_adjust_link(net_device* ndev);
void ucc_eth_timeout_work(work_item* work);
// Forgets the byte-queue state of the transmit queue.
void ucc_eth_txq_reset(net_device* ndev);

}  // namespace varnu
