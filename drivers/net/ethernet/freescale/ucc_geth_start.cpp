// UCC Ethernet start-up and controller control: the configuration check, the descriptor
// rings, the parameter records in MURAM that the engine's microcode reads, the initialisation
// command, the MAC and interface-mode registers, enabling and gracefully stopping each
// direction, and the release of all of it.
//
// Release may meet a controller built only in part, and may run twice: every block it frees
// is forgotten at once, so a second pass finds nothing to do.
#include "ucc_geth.h"

#include <varnu/dma-mapping.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/netdev_path.h>
#include <varnu/of_mdio.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include <asm/io.h>

namespace varnu {

namespace {

// Bring-up runs from ucc_eth_init_mac through four steps: check_config opens the UCC and maps the
// MAC registers, startup builds rings and parameter records and issues the init command,
// setup_interface programs the link mode, and ucc_eth_enable starts both directions. Each step
// stores what it acquires in ucc_eth_private as soon as it has it. Error paths therefore just
// return a code, and ucc_eth_init_mac unwinds through ucc_eth_stop and ucc_eth_memclean. The order
// matters: the send and receive queue records hold ring bus addresses, and the init record holds
// the offsets of both global records. The stopped and enabled flags in the UCC handle decide
// whether enabling needs a restart command and whether disabling needs a graceful stop.
constexpr const char* DRV = "ucc_geth_driver: ";

// Registers and MURAM records are big-endian, so the 16-bit and 32-bit accessors convert on a
// little-endian CPU. Offsets are in bytes.
u32 rd32(const u8 __iomem* base, u32 off) { return ioread32be(base + off); }
void wr32(u8 __iomem* base, u32 off, u32 v) { iowrite32be(v, base + off); }
u16 rd16(const u8 __iomem* base, u32 off) { return ioread16be(base + off); }
void wr16(u8 __iomem* base, u32 off, u16 v) { iowrite16be(v, base + off); }
u8 rd8(const u8 __iomem* base, u32 off) { return ioread8(base + off); }
void wr8(u8 __iomem* base, u32 off, u8 v) { iowrite8(v, base + off); }
// A plain read-modify-write with no lock: a concurrent change to the same register between the
// read and the write would be lost.
void set32(u8 __iomem* base, u32 off, u32 bits) { wr32(base, off, rd32(base, off) | bits); }
void clr32(u8 __iomem* base, u32 off, u32 bits) { wr32(base, off, rd32(base, off) & ~bits); }
// Clears byte by byte, so neither the start nor the size has to be a multiple of a word.
void zero_io(u8 __iomem* base, u32 size)
{
    for (u32 i = 0; i < size; i++)
        iowrite8(0, base + i);
}

// A MURAM block of `size` at `align`: its address, with its offset in `*offset`; null when
// MURAM is exhausted.
u8 __iomem* muram_block(u32 size, u32 align, u32* offset)
{
    unsigned long off = cpm_muram_alloc(size, align);
    // The allocator reports failure as an error code inside the unsigned offset, so a test for
    // zero would miss it. `*offset` is left untouched on failure.
    if (IS_ERR_VALUE(off))
        return nullptr;
    *offset = u32(off);
    return static_cast<u8 __iomem*>(cpm_muram_addr(off));
}

// The pointer, not the offset, says whether the block is held, because 0 is also the value a
// forgotten offset is reset to. Clearing both makes a repeated call return at the first test.
void muram_release(u8 __iomem** p, u32* offset)
{
    if (!*p)
        return;
    (void)cpm_muram_free(*offset);
    *p = nullptr;
    *offset = 0;
}

bool msg(const ucc_eth_private* eth_priv, u32 bit) { return eth_priv->msg_level & bit; }

// The mode register belongs to the UCC's own register block, not to the mapped MAC registers, so
// this needs a live `uccf` and can't be used before check_config has succeeded.
u8 __iomem* mode_reg(ucc_eth_private* eth_priv) { return eth_priv->uccf->uf_regs + UCCF_UPSMR; }

// Turns a configured thread code into a number of threads; the codes are not in numeric order, so
// code 0 gives 4 threads and code 3 gives 6. The table is indexed unchecked: startup refuses codes
// outside 0 to 4 before calling this.
int thread_count(int code)
{
    static constexpr int counts[] = {4, 1, 2, 6, 8};
    return counts[code];
}

// Commands are addressed to the sub-block of this controller's UCC number. `data` is 0 for stop
// and restart, and the MURAM offset of the record for the init command.
void issue(ucc_eth_private* eth_priv, u32 cmd, u32 data)
{
    u32 subblock = ucc_fast_get_qe_cr_subblock(eth_priv->eth_config->uf_info.ucc_num);
    qe_issue_cmd(cmd, subblock, CMD_PROTOCOL_ETHERNET, data);
}

}  // namespace

// Gives the address the engine uses to reach a descriptor. The branch must match the one in
// alloc_ring: a MURAM pointer goes through the MURAM translation, while a system-memory pointer is
// shifted by the fixed bus offset.
u32 ucc_eth_bd_bus(const ucc_eth_private* eth_priv, const void __iomem* bd)
{
    if (eth_priv->eth_config->bd_mem_part == BD_MEM_MURAM)
        return u32(cpm_muram_dma(const_cast<void __iomem*>(bd)));
    return u32(reinterpret_cast<uintptr_t>(bd)) + SYSTEM_BUS_OFFSET;
}

// ---- enable and graceful stop ----

namespace {

// Asks the engine to finish its current transmission and polls for the acknowledgement ten times
// at 10 ms, so it sleeps for at least 10 ms and about 100 ms at worst. The caller must be in a
// context that may sleep.
void graceful_stop_tx(ucc_eth_private* eth_priv)
{
    ucc_fast_handle* uccf = eth_priv->uccf;
    // The event is masked first so that the acknowledgement is left for the polling loop rather
    // than raising an interrupt, and a stale event is then cleared. Clearing after the command
    // could wipe out the real acknowledgement.
    clr32(uccf->uf_regs, UCCF_UCCM, EV_GRACEFUL_TX_STOP);
    wr32(uccf->uf_regs, UCCF_UCCE, EV_GRACEFUL_TX_STOP);  // events clear by writing ones
    issue(eth_priv, CMD_STOP_TX, 0);
    // The engine acknowledges through the event register; a stop that is never acknowledged
    // still counts as done.
    for (int i = 0; i < 10; i++) {
        msleep(10);
        if (rd32(uccf->uf_regs, UCCF_UCCE) & EV_GRACEFUL_TX_STOP)
            break;
    }
    // ucc_eth_enable reads this flag to know that a restart command is due before the transmitter
    // can run again.
    uccf->stopped_tx = true;
}

// The receive counterpart acknowledges through a bit in the global receive record instead of the
// event register. Without that record there is nothing to poll, and the direction is simply marked
// as stopped.
void graceful_stop_rx(ucc_eth_private* eth_priv)
{
    u8 __iomem* g = eth_priv->p_rx_glbl_pram;
    if (g) {
        // The old acknowledgement has to go before the first command, or a bit left from an
        // earlier stop would end the loop at once.
        wr8(g, RXG_STOP_ACK, u8(rd8(g, RXG_STOP_ACK) & ~RX_STOP_ACK));
        for (int i = 0; i < 10; i++) {
            // Unlike the transmit stop, the command is issued again in each round, up to ten
            // times, until the bit appears.
            issue(eth_priv, CMD_STOP_RX, 0);
            msleep(10);
            if (rd8(g, RXG_STOP_ACK) & RX_STOP_ACK)
                break;
        }
    }
    eth_priv->uccf->stopped_rx = true;
}

}  // namespace

// `mode` is a mask of directions, so one call can start either or both. A direction gets a restart
// command only if it was stopped gracefully earlier; on a first start both stopped flags are clear
// and the init command has already prepared the engine.
int ucc_eth_enable(ucc_eth_private* eth_priv, int mode)
{
    if (eth_priv->eth_config->uf_info.ucc_num >= UCC_MAX_NUM) {
        if (msg(eth_priv, UCC_ETH_MSG_PROBE))
            pr_err("%succ_num out of range\n", DRV);
        return -EINVAL;
    }
    ucc_fast_handle* uccf = eth_priv->uccf;
    // Testing `enabled_tx` as well keeps a repeated enable from sending a restart to a running
    // transmitter.
    if ((mode & COMM_DIR_TX) && !uccf->enabled_tx && uccf->stopped_tx) {
        issue(eth_priv, CMD_RESTART_TX, 0);
        uccf->stopped_tx = false;
    }
    if ((mode & COMM_DIR_RX) && !uccf->enabled_rx && uccf->stopped_rx) {
        issue(eth_priv, CMD_RESTART_RX, 0);
        uccf->stopped_rx = false;
    }
    // The restart comes before the UCC is switched on, so the engine is ready for work when the
    // hardware starts to request it.
    ucc_fast_enable(uccf, mode);
    return 0;
}

// Stops each requested direction that is running and not yet stopped, then switches the UCC off.
// On a controller that failed before it was enabled both graceful stops are skipped, which avoids
// their waits.
int ucc_eth_disable(ucc_eth_private* eth_priv, int mode)
{
    if (eth_priv->eth_config->uf_info.ucc_num >= UCC_MAX_NUM) {
        if (msg(eth_priv, UCC_ETH_MSG_PROBE))
            pr_err("%succ_num out of range\n", DRV);
        return -EINVAL;
    }
    ucc_fast_handle* uccf = eth_priv->uccf;
    if ((mode & COMM_DIR_TX) && uccf->enabled_tx && !uccf->stopped_tx)
        graceful_stop_tx(eth_priv);
    if ((mode & COMM_DIR_RX) && uccf->enabled_rx && !uccf->stopped_rx)
        graceful_stop_rx(eth_priv);
    // Switching off comes after the graceful stop; the other way round the engine could be cut off
    // in the middle of a frame.
    ucc_fast_disable(uccf, mode);
    return 0;
}

// ---- initialisation entries ----

int ucc_eth_fill_init_entries(u32 msg_level, u32* p_start, unsigned num_entries, u32 thread_size,
                              u32 thread_alignment, u32 risc, bool skip_page_for_first_entry)
{
    // Each entry needs a thread number (SNUM) and, with one possible exception, a MURAM area. On
    // failure the entries already filled stay in the array, and the caller must hand them to
    // ucc_eth_return_init_entries.
    for (unsigned i = 0; i < num_entries; i++) {
        int snum = qe_get_snum();
        if (snum < 0) {
            if (msg_level & UCC_ETH_MSG_IFUP)
                pr_err("%sCan not get SNUM\n", DRV);
            return snum;
        }
        u32 offset = 0;
        // The first receive entry can go without an area of its own; its offset field then stays
        // 0, and the release side must be given the same flag.
        if (i > 0 || !skip_page_for_first_entry) {
            unsigned long off = cpm_muram_alloc(thread_size, thread_alignment);
            if (IS_ERR_VALUE(off)) {
                // This SNUM is not yet recorded in `p_start`, so the release pass could not find
                // it and it has to be given back here.
                qe_put_snum(u8(snum));
                if (msg_level & UCC_ETH_MSG_IFUP)
                    pr_err("%sCan not allocate DPRAM memory\n", DRV);
                return -ENOMEM;
            }
            offset = u32(off);
        }
        // Three fields share the word: the SNUM at the top, the area offset in the middle and the
        // RISC bits at the bottom. ORing them works because the area's alignment leaves the low
        // offset bits zero.
        p_start[i] = u32(snum) << INIT_SNUM_SHIFT | offset | risc;
    }
    return 0;
}

// Undoes ucc_eth_fill_init_entries for a full or partly filled array. `risc` and the skip flag
// must be the values used for filling, or the walk stops too early or frees an area that was not
// allocated.
void ucc_eth_return_init_entries(u32* p_start, unsigned num_entries, u32 risc, bool skip_page_for_first_entry)
{
    for (unsigned i = 0; i < num_entries; i++) {
        // Entries are filled from the first on: the first one without our RISC bits ends them.
        if ((p_start[i] & INIT_RISC_MASK) != risc)
            break;
        qe_put_snum(u8(p_start[i] >> INIT_SNUM_SHIFT));
        if (i > 0 || !skip_page_for_first_entry)
            (void)cpm_muram_free(p_start[i] & INIT_AREA_MASK);
        // The zeroed entry no longer carries the RISC bits, so a second pass over the same array
        // ends at its first entry.
        p_start[i] = 0;
    }
}

// ---- the configuration check ----

namespace {

// Validates the configuration before acquiring anything, then opens the UCC and maps the MAC
// registers. A failure in the value checks leaves nothing to release; a failed mapping leaves
// `uccf` for ucc_eth_memclean.
int check_config(ucc_eth_private* eth_priv)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    bool probe = msg(eth_priv, UCC_ETH_MSG_PROBE);
    auto fail = [&](const char* text, int err) {
        if (probe)
            pr_err("%s%s\n", DRV, text);
        return err;
    };

    if (ug->bd_mem_part != BD_MEM_SYSTEM && ug->bd_mem_part != BD_MEM_MURAM)
        return fail("Bad memory partition value", -EINVAL);
    // The loop is bounded by the array size as well as by the configured count, because the count
    // itself is not checked until further down. A length of 12 passes; 4 is too short and 10 is
    // not a multiple of 4.
    for (unsigned i = 0; i < ug->rx_queue_count && i < UCC_ETH_RX_QUEUES; i++)
        if (ug->rx_ring_len[i] < 8 || ug->rx_ring_len[i] % 4)
            return fail("Rx BD ring length must be multiple of 4, no smaller than 8", -EINVAL);
    for (unsigned i = 0; i < ug->tx_queue_count && i < UCC_ETH_TX_QUEUES; i++)
        if (ug->tx_ring_len[i] < 2)
            return fail("Tx BD ring length must be no smaller than 2", -EINVAL);
    if (!ug->uf_info.max_rx_buf_length || ug->uf_info.max_rx_buf_length % 128)
        return fail("max_rx_buf_length must be non-zero multiple of 128", -EINVAL);
    if (ug->tx_queue_count > UCC_ETH_TX_QUEUES)
        return fail("number of tx queues too large", -EINVAL);
    if (ug->rx_queue_count > UCC_ETH_RX_QUEUES)
        return fail("number of rx queues too large", -EINVAL);
    // Every priority must map to an existing queue: with 2 receive queues, entries 0 and 1 pass
    // and 2 is refused. A receive queue count of 0 is caught here too, since no entry can be below
    // it.
    for (u8 q : ug->vlan_prio_queue)
        if (q >= ug->rx_queue_count)
            return fail("VLAN priority table entry must not be larger than number of Rx queues", -EINVAL);
    for (u8 q : ug->ip_prio_queue)
        if (q >= ug->rx_queue_count)
            return fail("IP priority table entry must not be larger than number of Rx queues", -EINVAL);
    if (ug->cam_mode && !ug->ecam_ptr)
        return fail("If cam mode is chosen, must supply cam ptr", -EINVAL);
    if (ug->station_addr_mode && ug->rx_ext_filtering)
        return fail("Number of station addresses greater than 1 not allowed in extended parsing mode", -EINVAL);

    // Starts from the caller's error and control events alone, then adds one frame event per
    // receive queue and one buffer event per transmit queue. Two receive queues and one transmit
    // queue thus add three bits.
    u32 mask = ug->event_mask & EV_ERR_CTRL;
    for (unsigned i = 0; i < ug->rx_queue_count; i++)
        mask |= ev_rx_frame(i);
    for (unsigned i = 0; i < ug->tx_queue_count; i++)
        mask |= ev_tx_buf(i);
    // Must be stored before ucc_fast_init, which receives `uf_info` and takes its settings from
    // there.
    ug->uf_info.uccm_mask = mask;
    if (ucc_fast_init(&ug->uf_info, &eth_priv->uccf))
        return fail("Failed to init uccf", -ENOMEM);

    // With four RISCs both directions get the value 0xf. This has to be settled before
    // build_init_record, since the same values are ORed into the thread entries and compared again
    // on release.
    if (qe_get_num_of_risc() == 4) {
        ug->risc_tx = 0xf;
        ug->risc_rx = 0xf;
    }
    eth_priv->mac_regs = static_cast<u8 __iomem*>(ioremap(ug->uf_info.regs, MAC_REGS_SIZE));
    if (!eth_priv->mac_regs)
        return fail("Failed to ioremap regs", -ENOMEM);
    return 0;
}

// ---- start-up ----

// A descriptor ring of `bytes`: in system memory the raw allocation is kept for release and
// the ring starts at the first `align` boundary strictly after it.
u8 __iomem* alloc_ring(ucc_eth_private* eth_priv, u32 bytes, u32 align, unsigned long* raw)
{
    if (eth_priv->eth_config->bd_mem_part == BD_MEM_SYSTEM) {
        u8* mem = static_cast<u8*>(kmalloc(bytes + align, GFP_KERNEL));
        if (!mem)
            return nullptr;
        *raw = reinterpret_cast<unsigned long>(mem);
        // Adding the full alignment and rounding down gives, for memory at 0x1004 and an alignment
        // of 0x20, 0x1024 and then 0x1020. The ring moves by at most `align` bytes, which is what
        // the allocation has to spare. `align` must be a power of two.
        uintptr_t start = (reinterpret_cast<uintptr_t>(mem) + align) & ~uintptr_t(align - 1);
        return reinterpret_cast<u8 __iomem*>(start);
    }
    unsigned long off = cpm_muram_alloc(bytes, align);
    if (IS_ERR_VALUE(off))
        return nullptr;
    *raw = off;
    return static_cast<u8 __iomem*>(cpm_muram_addr(off));
}

// `*raw` holds a kmalloc address or a MURAM offset depending on `bd_mem_part`, so that setting
// must not change between allocation and release. The aligned ring pointer itself is not what
// kmalloc returned and can't be passed to kfree.
void free_ring(ucc_eth_private* eth_priv, u8 __iomem** ring, unsigned long* raw)
{
    if (!*ring)
        return;
    if (eth_priv->eth_config->bd_mem_part == BD_MEM_SYSTEM)
        kfree(reinterpret_cast<void*>(*raw));
    else
        (void)cpm_muram_free(*raw);
    *ring = nullptr;
    *raw = 0;
}

// Builds the global transmit record and the blocks it refers to, storing each block's MURAM offset
// in the record. The rings must exist already, because the send queue entries take their
// addresses. On failure earlier blocks stay in `eth_priv` for ucc_eth_memclean.
int build_tx_pram(ucc_eth_private* eth_priv, int num_tx_threads)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    bool ifup = msg(eth_priv, UCC_ETH_MSG_IFUP);
    auto nomem = [&](const char* what) {
        if (ifup)
            pr_err("%sCan not allocate DPRAM memory for %s\n", DRV, what);
        return -ENOMEM;
    };

    u8 __iomem* g = muram_block(TXG_SIZE, TXG_ALIGN, &eth_priv->tx_glbl_pram_offset);
    if (!g)
        return nomem("p_tx_glbl_pram");
    eth_priv->p_tx_glbl_pram = g;
    // Clearing the record first means that the optional fields below, such as the scheduler
    // offset, read as 0 when their feature is off.
    zero_io(g, TXG_SIZE);

    // A single thread gets extra space on top of its normal share; with 2, 4, 6 or 8 threads the
    // size is just the count times the per-thread size.
    u32 thread_size = u32(num_tx_threads) * TX_THREAD_DATA_SIZE + (num_tx_threads == 1 ? TX_THREAD_DATA_EXTRA : 0);
    eth_priv->p_thread_data_tx = muram_block(thread_size, TX_THREAD_DATA_ALIGN, &eth_priv->thread_data_tx_offset);
    if (!eth_priv->p_thread_data_tx)
        return nomem("p_thread_data_tx");
    wr32(g, TXG_THREAD_DATA, eth_priv->thread_data_tx_offset);

    for (unsigned i = 0; i < 8; i++)
        wr32(g, TXG_VTAG_TABLE + 4 * i, ug->vtag_table[i]);
    for (unsigned i = 0; i < 8; i++)
        wr8(g, TXG_IP_HDR_OFFSET + i, ug->ip_header_offset[i]);

    eth_priv->p_send_q_mem_reg = muram_block(ug->tx_queue_count * SEND_Q_SIZE, SEND_Q_ALIGN, &eth_priv->send_q_mem_reg_offset);
    if (!eth_priv->p_send_q_mem_reg)
        return nomem("p_send_q_mem_reg");
    wr32(g, TXG_SEND_Q, eth_priv->send_q_mem_reg_offset);
    for (unsigned i = 0; i < ug->tx_queue_count; i++) {
        u8 __iomem* sq = eth_priv->p_send_q_mem_reg + i * SEND_Q_SIZE;
        // The engine is told the last descriptor's address, not the end of the ring: a ring of 16
        // descriptors gives index 15.
        u8 __iomem* last = eth_priv->tx_bd_ring_base[i] + (ug->tx_ring_len[i] - 1) * BD_SIZE;
        wr32(sq, SQ_RING_BASE, ucc_eth_bd_bus(eth_priv, eth_priv->tx_bd_ring_base[i]));
        wr32(sq, SQ_LAST_BD, ucc_eth_bd_bus(eth_priv, last));
    }

    // With one queue there is nothing to arbitrate, so no scheduler block is made, and
    // `p_scheduler` and the counter slots stay null. Code that uses them has to test for that.
    if (ug->tx_queue_count > 1) {
        u8 __iomem* s = muram_block(SCHED_SIZE, SCHED_ALIGN, &eth_priv->scheduler_offset);
        if (!s)
            return nomem("p_scheduler");
        eth_priv->p_scheduler = s;
        zero_io(s, SCHED_SIZE);
        wr32(g, TXG_SCHEDULER, eth_priv->scheduler_offset);
        wr32(s, SCHED_MBL_INTERVAL, ug->mbl_interval);
        wr16(s, SCHED_BYTE_TIME, ug->nortsr_byte_time);
        wr8(s, SCHED_FRAC_SIZE, ug->frac_size);
        wr8(s, SCHED_STRICT_PRIO, ug->strict_priority);
        wr8(s, SCHED_TX_ASAP, ug->tx_asap);
        wr8(s, SCHED_EXTRA_BW, ug->extra_bw);
        // All the slots are filled, not just those of the configured queues. The saved pointers
        // lead into the scheduler block, so they are valid no longer than the block itself.
        for (unsigned i = 0; i < UCC_ETH_TX_QUEUES; i++) {
            wr8(s, SCHED_WEIGHTS + i, ug->weight_factor[i]);
            eth_priv->sched_cpu_count_slot[i] = s + sched_counter(i);
        }
    }

    // The block is allocated and cleared here, but startup writes its offset into the global
    // record later.
    if (ug->stats_mode & STATS_FW_TX) {
        eth_priv->p_tx_fw_statistics_pram =
            muram_block(TX_FW_STATS_SIZE, TX_FW_STATS_ALIGN, &eth_priv->tx_fw_statistics_pram_offset);
        if (!eth_priv->p_tx_fw_statistics_pram)
            return nomem("p_tx_fw_statistics_pram");
        zero_io(eth_priv->p_tx_fw_statistics_pram, TX_FW_STATS_SIZE);
    }

    u16 mode = TX_MODE_BASE;
    if (ug->tx_queue_count > 1)
        mode |= TX_MODE_SCHEDULER;
    if (ug->ip_checksum_generate)
        mode |= TX_MODE_IP_CSUM;
    // The low bits hold the number of queues minus one, so 4 queues are written as 3.
    mode = u16(mode | (ug->tx_queue_count - 1));
    wr16(g, TXG_MODE, mode);
    wr32(g, TXG_STATE, TX_STATE_INIT);
    return 0;
}

// Eight 4-bit receive-queue numbers per word, the first in the top nibble.
u32 pack_nibbles(const u8* q)
{
    u32 v = 0;
    for (unsigned i = 0; i < 8; i++)
        v |= u32(q[i] & 0xf) << (28 - 4 * i);
    return v;
}

// Builds the global receive record and its blocks in the same way as build_tx_pram, and likewise
// leaves a partial result for ucc_eth_memclean. The receive rings must be allocated, though their
// buffers are attached later.
int build_rx_pram(ucc_eth_private* eth_priv, int num_rx_threads)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    bool ifup = msg(eth_priv, UCC_ETH_MSG_IFUP);
    auto nomem = [&](const char* what) {
        if (ifup)
            pr_err("%sCan not allocate DPRAM memory for %s\n", DRV, what);
        return -ENOMEM;
    };

    u8 __iomem* g = muram_block(RXG_SIZE, RXG_ALIGN, &eth_priv->rx_glbl_pram_offset);
    if (!g)
        return nomem("p_rx_glbl_pram");
    eth_priv->p_rx_glbl_pram = g;
    zero_io(g, RXG_SIZE);

    eth_priv->p_thread_data_rx =
        muram_block(u32(num_rx_threads) * RX_THREAD_DATA_SIZE, RX_THREAD_DATA_ALIGN, &eth_priv->thread_data_rx_offset);
    if (!eth_priv->p_thread_data_rx)
        return nomem("p_thread_data_rx");
    wr32(g, RXG_THREAD_DATA, eth_priv->thread_data_rx_offset);
    wr16(g, RXG_TYPE_OR_LEN, ug->type_or_len);

    if (ug->stats_mode & STATS_FW_RX) {
        eth_priv->p_rx_fw_statistics_pram =
            muram_block(RX_FW_STATS_SIZE, RX_FW_STATS_ALIGN, &eth_priv->rx_fw_statistics_pram_offset);
        if (!eth_priv->p_rx_fw_statistics_pram)
            return nomem("p_rx_fw_statistics_pram");
        zero_io(eth_priv->p_rx_fw_statistics_pram, RX_FW_STATS_SIZE);
    }

    // Room for one limit and counter pair per receive queue, plus one extra word after the last
    // pair.
    u32 coalescing = ug->rx_queue_count * RX_COALESCING_ENTRY + 4;
    eth_priv->p_rx_irq_coalescing_tbl = muram_block(coalescing, RX_COALESCING_ALIGN, &eth_priv->rx_irq_coalescing_tbl_offset);
    if (!eth_priv->p_rx_irq_coalescing_tbl)
        return nomem("p_rx_irq_coalescing_tbl");
    wr32(g, RXG_IRQ_COALESCING, eth_priv->rx_irq_coalescing_tbl_offset);
    for (unsigned i = 0; i < ug->rx_queue_count; i++) {
        u8 __iomem* e = eth_priv->p_rx_irq_coalescing_tbl + i * RX_COALESCING_ENTRY;
        wr32(e, 0, ug->irq_coalescing_max[i]);  // the limit
        // Counter and limit start equal, so the first interrupt is held back for as many frames as
        // the later ones.
        wr32(e, 4, ug->irq_coalescing_max[i]);  // the counter, counting down from it
    }

    u16 mrbl = ug->uf_info.max_rx_buf_length;
    if (mrbl && !(mrbl % 128))
        wr16(g, RXG_MAX_BUF_LEN, mrbl);
    wr16(g, RXG_MAX_FRAME, ug->max_frame_len);
    // The minimum is written only when it lies more than 4 bytes below the buffer size: with
    // 1536-byte buffers, 64 is below 1532 and is written. Otherwise the field keeps the 0 from
    // clearing the record.
    if (ug->min_frame_len < mrbl - 4)
        wr16(g, RXG_MIN_FRAME, ug->min_frame_len);
    wr16(g, RXG_MAX_D1, ug->max_d1_len);
    wr16(g, RXG_MAX_D2, ug->max_d2_len);

    wr32(g, RXG_VLAN_PRIO, pack_nibbles(ug->vlan_prio_queue));
    // The 64 IP priorities fill eight words of eight nibbles. Priority 9, for instance, lands in
    // word 1 as its second nibble from the top.
    for (unsigned w = 0; w < 8; w++)
        wr32(g, RXG_IP_PRIO + 4 * w, pack_nibbles(ug->ip_prio_queue + 8 * w));
    wr16(g, RXG_VLAN_TYPE, ug->vlan_type);
    wr16(g, RXG_VLAN_TCI, ug->vlan_tci);
    wr32(g, RXG_ECAM, ug->ecam_ptr);

    u8 __iomem* bdq = muram_block(ug->rx_queue_count * RX_BDQ_SIZE, RX_BDQ_ALIGN, &eth_priv->rx_bd_qs_tbl_offset);
    if (!bdq)
        return nomem("p_rx_bd_qs_tbl");
    eth_priv->p_rx_bd_qs_tbl = bdq;
    zero_io(bdq, ug->rx_queue_count * RX_BDQ_SIZE);
    wr32(g, RXG_BD_QUEUES, eth_priv->rx_bd_qs_tbl_offset);
    // Entries lie RX_BDQ_STRIDE apart, while the table was allocated and cleared by RX_BDQ_SIZE
    // per queue. The two constants serve different purposes and are not interchangeable.
    for (unsigned i = 0; i < ug->rx_queue_count; i++)
        wr32(bdq + i * RX_BDQ_STRIDE, RX_BDQ_RING, ucc_eth_bd_bus(eth_priv, eth_priv->rx_bd_ring_base[i]));

    u32 mode = 0;
    if (eth_priv->rx_ext_features)
        mode |= RX_MODE_EXT_FEATURES;
    if (ug->rx_ext_filtering)
        mode |= RX_MODE_EXT_FILTERING;
    if (ug->dyn_max_frame_len)
        mode |= RX_MODE_DYN_MAX_FRAME;
    if (ug->dyn_min_frame_len)
        mode |= RX_MODE_DYN_MIN_FRAME;
    // The VLAN operations, the QoS mode and the queue count are multi-bit fields, not flags, so
    // they are shifted into place. As on the transmit side, the count is stored minus one: 8
    // queues become 7.
    mode |= u32(ug->vlan_op_tagged) << RX_MODE_VLAN_TAGGED_SHIFT;
    mode |= u32(ug->vlan_op_untagged) << RX_MODE_VLAN_UNTAGGED_SHIFT;
    mode |= u32(ug->rx_qos_mode) << RX_MODE_QOS_SHIFT;
    mode |= u32(ug->rx_queue_count - 1) << RX_MODE_QUEUES_SHIFT;
    if (ug->ip_checksum_check)
        mode |= RX_MODE_IP_CSUM;
    if (ug->ip_addr_align)
        mode |= RX_MODE_IP_ALIGN;
    wr32(g, RXG_MODE, mode);

    // Tests the block rather than `stats_mode`, so the mode bit is set only when a statistics
    // offset has been written for it. The offset goes in before the bit that makes the engine use
    // it.
    if (eth_priv->p_rx_fw_statistics_pram) {
        wr32(g, RXG_FW_STATS, eth_priv->rx_fw_statistics_pram_offset);
        set32(g, RXG_MODE, RX_MODE_FW_STATS);
    }
    // The state byte is written last, after the other fields filled in by this function.
    wr8(g, RXG_STATE, RX_STATE_INIT);
    return 0;
}

// Chooses between extended filtering and plain station-address matching. Both paths write into the
// global receive record, so this must follow build_rx_pram, whose clearing would otherwise erase
// the result.
int build_filtering(ucc_eth_private* eth_priv)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    bool ifup = msg(eth_priv, UCC_ETH_MSG_IFUP);
    if (ug->rx_ext_filtering) {
        if (!ug->ext_filter_chain) {
            if (ifup)
                pr_err("%sNull Extended Filtering Chain Pointer\n", DRV);
            return -EINVAL;
        }
        eth_priv->p_exf_glbl_param = muram_block(EXT_FILTER_SIZE, EXT_FILTER_ALIGN, &eth_priv->exf_glbl_param_offset);
        if (!eth_priv->p_exf_glbl_param) {
            if (ifup)
                pr_err("%sCan not allocate DPRAM memory for p_exf_glbl_param\n", DRV);
            return -ENOMEM;
        }
        wr32(eth_priv->p_exf_glbl_param, 0, ug->ext_filter_chain);
        wr32(eth_priv->p_rx_glbl_pram, RXG_EXT_FILTER, eth_priv->exf_glbl_param_offset);
        return 0;
    }
    // Marks the four additional station address slots as free and fills each with
    // ff:ff:ff:ff:ff:ff, written as three halfwords. The slots are 8 bytes apart although an
    // address takes 6. Both address hash filters are then emptied.
    for (unsigned slot = 0; slot < 4; slot++) {
        eth_priv->station_addr_slot_used[slot] = false;
        for (unsigned h = 0; h < 3; h++)
            wr16(eth_priv->p_rx_glbl_pram, RXG_STATION_ADDR + 8 * slot + 2 * h, 0xffff);
    }
    (void)ucc_eth_clear_addr_hash(eth_priv, 1);
    (void)ucc_eth_clear_addr_hash(eth_priv, 0);
    return 0;
}

// Prepares the init record in ordinary memory and reserves the threads for both directions. This
// copy outlives the init command because it is where ucc_eth_memclean finds the SNUMs and areas to
// give back.
int build_init_record(ucc_eth_private* eth_priv, int tx_code, int rx_code, int num_tx_threads, int num_rx_threads)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    bool ifup = msg(eth_priv, UCC_ETH_MSG_IFUP);
    // Zeroed memory matters here: unused thread entries must read as 0 so that the release walk
    // ends at them and the engine is given no stray threads.
    auto* rec = static_cast<ucc_eth_init_pram*>(kzalloc(sizeof(ucc_eth_init_pram), GFP_KERNEL));
    if (!rec) {
        if (ifup)
            pr_err("%sCan not allocate memory for p_UccInitEnetParamShadows\n", DRV);
        return -ENOMEM;
    }
    // Stored before anything can fail, so that the error returns below leave the record and its
    // partly filled entries to ucc_eth_memclean.
    eth_priv->p_init_enet_param_shadow = rec;
    rec->fixed[0] = 0x06;
    rec->fixed[1] = 0x30;
    rec->fixed[2] = 0xff;
    rec->fixed[3] = 0x00;
    rec->fixed_word = 0x0400;
    // The record takes the thread codes, not the counts from thread_count. They are combined with
    // the aligned record offset and the RISC bits in one word.
    rec->rx_global = u32(rx_code) << INIT_RX_THREADS_SHIFT | u32(tx_code) << INIT_TX_THREADS_SHIFT |
                     eth_priv->rx_glbl_pram_offset | ug->risc_rx;
    int key = ug->largest_lookup_key;
    if (key != 0 && key != 0x3f && key != 0x5f) {
        if (ifup)
            pr_err("%sInvalid largest External Lookup Key Size\n", DRV);
        return -EINVAL;
    }
    rec->lookup_key_size = u8(key);

    // With extended filtering the area depends on the lookup key size: 0x3f needs 0x100 bytes,
    // 0x5f needs 0x120, and 0 needs 0xc0. Otherwise the standard size applies and the key has no
    // influence on it.
    u32 rx_area = RX_THREAD_AREA_SIZE;
    if (ug->rx_ext_filtering)
        rx_area = key == 0x3f ? 0x100 : key == 0x5f ? 0x120 : 0xc0;
    // Receive takes one entry more than there are threads, and that first entry has no area. Code
    // 4 gives 8 threads, hence 9 entries with 9 SNUMs but 8 areas.
    int ret = ucc_eth_fill_init_entries(eth_priv->msg_level, rec->rx_thread, unsigned(num_rx_threads) + 1, rx_area,
                                        RX_THREAD_AREA_ALIGN, ug->risc_rx, true);
    if (ret) {
        if (ifup)
            pr_err("%sCan not fill p_init_enet_param_shadow\n", DRV);
        return ret;
    }
    rec->tx_global = eth_priv->tx_glbl_pram_offset | ug->risc_tx;
    ret = ucc_eth_fill_init_entries(eth_priv->msg_level, rec->tx_thread, unsigned(num_tx_threads), TX_THREAD_AREA_SIZE,
                                    TX_THREAD_AREA_ALIGN, ug->risc_tx, false);
    if (ret) {
        if (ifup)
            pr_err("%sCan not fill p_init_enet_param_shadow\n", DRV);
        return ret;
    }
    return 0;
}

// Gives every receive descriptor a buffer. The buffers attached before a failure are already in
// `rx_skbuff`, so ucc_eth_memclean can unmap and free them.
int fill_rx_buffers(ucc_eth_private* eth_priv)
{
    for (unsigned i = 0; i < eth_priv->eth_config->rx_queue_count; i++) {
        u8 __iomem* bd = eth_priv->rx_bd_ring_base[i];
        // The loop has no count and ends at the wrap bit that startup put on the last descriptor.
        // That bit must survive ucc_eth_new_rx_buffer, or the walk would run off the ring.
        for (unsigned j = 0;; j++) {
            skbuff* skb = ucc_eth_new_rx_buffer(eth_priv, bd);
            if (!skb) {
                if (msg(eth_priv, UCC_ETH_MSG_IFUP))
                    pr_err("%sCan not fill Rx bds with buffers\n", DRV);
                return -ENOMEM;
            }
            eth_priv->rx_skbuff[i][j] = skb;
            if (rd32(bd, 0) & RXBD_WRAP)
                break;
            bd += BD_SIZE;
        }
    }
    return 0;
}

// Hands the initialisation record to the engine through a MURAM copy that lives only for the
// command.
int issue_init(ucc_eth_private* eth_priv)
{
    u32 offset;
    u8 __iomem* m = muram_block(INIT_PRAM_SIZE, INIT_PRAM_ALIGN, &offset);
    if (!m) {
        if (msg(eth_priv, UCC_ETH_MSG_IFUP))
            pr_err("%sCan not allocate DPRAM memory for p_init_enet_pram\n", DRV);
        return -ENOMEM;
    }
    const ucc_eth_init_pram* rec = eth_priv->p_init_enet_param_shadow;
    for (unsigned i = 0; i < 4; i++)
        wr8(m, i, rec->fixed[i]);
    wr16(m, 4, rec->fixed_word);
    wr8(m, 7, rec->lookup_key_size);
    wr32(m, INIT_RX_GLOBAL, rec->rx_global);
    // Copies the whole array, so entries for threads that are not configured reach the engine as
    // zeros.
    for (unsigned i = 0; i < INIT_RX_ENTRIES; i++)
        wr32(m, INIT_RX_THREADS + 4 * i, rec->rx_thread[i]);
    wr32(m, INIT_TX_GLOBAL, rec->tx_global);
    for (unsigned i = 0; i < INIT_TX_ENTRIES; i++)
        wr32(m, INIT_TX_THREADS + 4 * i, rec->tx_thread[i]);
    // The engine gets the MURAM offset of the copy, not a CPU pointer. By now the rings, the
    // parameter records and the receive buffers are all in place.
    issue(eth_priv, CMD_INIT_TX_RX, offset);
    (void)cpm_muram_free(offset);
    return 0;
}

// Sets the basic MAC registers, allocates and resets the rings, builds the parameter records and
// finally issues the init command. It needs `uccf` and `mac_regs` from check_config, and returns
// on the first error without releasing anything.
int startup(ucc_eth_private* eth_priv)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    bool ifup = msg(eth_priv, UCC_ETH_MSG_IFUP);
    auto fail = [&](const char* text, int err) {
        if (ifup)
            pr_err("%s%s\n", DRV, text);
        return err;
    };

    if (ug->rx_threads < 0 || ug->rx_threads > 4)
        return fail("Bad number of Rx threads value", -EINVAL);
    if (ug->tx_threads < 0 || ug->tx_threads > 4)
        return fail("Bad number of Tx threads value", -EINVAL);
    int num_rx_threads = thread_count(ug->rx_threads);
    int num_tx_threads = thread_count(ug->tx_threads);

    // The static features depend on configuration fields that ask for checksum checks, IP
    // alignment or extra station addresses; VLAN tag operations alone also turn on extended
    // parsing. build_rx_pram uses the combined flag, so both must be set before it.
    eth_priv->rx_static_ext_features = ug->ip_checksum_check || ug->ip_addr_align || ug->station_addr_mode;
    eth_priv->rx_ext_features = eth_priv->rx_static_ext_features || ug->vlan_op_tagged || ug->vlan_op_untagged;

    u8 __iomem* regs = eth_priv->mac_regs;
    u8 __iomem* upsmr = mode_reg(eth_priv);
    // Starts from a known base value rather than from whatever the register held; the later steps,
    // including setup_interface, read it back and modify it.
    iowrite32be(MODE_BASE, upsmr);
    wr32(regs, MAC_CFG1, 0);
    wr32(regs, MAC_CFG2, CFG2_BASE);
    const struct {
        int on;
        u32 bit;
    } modes[] = {
        {ug->broadcast_reject, MODE_BCAST_REJECT},
        {ug->rx_short_frames, MODE_RX_SHORT},
        {ug->promiscuous, MODE_PROMISC},
    };
    for (const auto& m : modes)
        iowrite32be(m.on ? ioread32be(upsmr) | m.bit : ioread32be(upsmr) & ~m.bit, upsmr);

    (void)ucc_eth_flow_control_init(ug->auto_flow_control, ug->rx_flow_control, ug->tx_flow_control,
                                    ug->pause_period, ug->extension_field, upsmr, regs + MAC_EXT_PAUSE,
                                    regs + MAC_CFG1);
    set32(regs, MAC_CFG1, CFG1_RX_ENABLE | CFG1_TX_ENABLE);

    // The first part of the gap may not exceed the second, and the three values tested must fit in
    // 7 bits. Larger ones would spill into the neighbouring fields of the packed word.
    if (ug->ifg_part1 > ug->ifg_part2 || ug->ifg_part1 >= 0x80 || ug->ifg_part2 >= 0x80 || ug->ifg_b2b >= 0x80)
        return fail("IPGIFG initialization parameter too large", -EINVAL);
    // One byte per field: 0x40, 0x60, 0x15 and 0x60 are packed as 0x40601560.
    wr32(regs, MAC_IFG,
         u32(ug->ifg_part1) << 24 | u32(ug->ifg_part2) << 16 | u32(ug->ifg_min) << 8 | ug->ifg_b2b);

    if (ug->alt_beb_truncation > 15 || ug->max_retransmission > 15 || ug->collision_window > 0x3f)
        return fail("Half Duplex initialization parameter too large", -EINVAL);
    // For a truncation of 10, 15 retransmissions and a collision window of 0x37 this gives
    // 0xa0f037. The limits tested above keep each value inside its own field, clear of the four
    // option bits at 16 to 19.
    u32 hd = u32(ug->alt_beb_truncation) << 20 | u32(ug->max_retransmission) << 12 | ug->collision_window;
    if (ug->alt_beb)
        hd |= 0x80000;
    if (ug->back_pressure)
        hd |= 0x40000;
    if (ug->no_backoff)
        hd |= 0x20000;
    if (ug->excess_defer)
        hd |= 0x10000;
    wr32(regs, MAC_HALF_DUPLEX, hd);

    (void)rd32(regs, MAC_IF_STATUS);
    wr32(regs, MAC_EXT_PAUSE, 0);

    if (ug->stats_mode & STATS_HW) {
        iowrite32be(ioread32be(upsmr) | MODE_HW_STATS, upsmr);
        wr16(regs, MAC_STATS_CTRL, u16(rd16(regs, MAC_STATS_CTRL) | STATS_CTRL_CLEAR));
    }

    for (unsigned i = 0; i < ug->tx_queue_count; i++) {
        u32 bytes = ug->tx_ring_len[i] * BD_SIZE;
        // Rounds the ring up to the size alignment, a power of two. If that were 32, a ring of 80
        // bytes would become 96 and the last 16 bytes would be cleared below.
        bytes = (bytes + TX_RING_SIZE_ALIGN - 1) & ~(TX_RING_SIZE_ALIGN - 1);
        eth_priv->tx_bd_ring_base[i] = alloc_ring(eth_priv, bytes, TX_RING_ALIGN, &eth_priv->tx_bd_ring_offset[i]);
        if (!eth_priv->tx_bd_ring_base[i])
            return fail("Can not allocate memory for Tx bd rings", -ENOMEM);
        // Past the descriptors up to the rounded size nothing may look like a ready one.
        u32 used = ug->tx_ring_len[i] * BD_SIZE;
        zero_io(eth_priv->tx_bd_ring_base[i] + used, bytes - used);
    }
    for (unsigned i = 0; i < ug->rx_queue_count; i++) {
        eth_priv->rx_bd_ring_base[i] = alloc_ring(eth_priv, ug->rx_ring_len[i] * BD_SIZE, RX_RING_ALIGN,
                                            &eth_priv->rx_bd_ring_offset[i]);
        if (!eth_priv->rx_bd_ring_base[i])
            return fail("Can not allocate memory for Rx bd rings", -ENOMEM);
    }

    // The software state is reset together with the descriptors: indices at 0, and the next and
    // confirm pointers both at the ring's start, which marks the ring as empty.
    for (unsigned i = 0; i < ug->tx_queue_count; i++) {
        unsigned n = ug->tx_ring_len[i];
        eth_priv->tx_skbuff[i] = static_cast<skbuff**>(kcalloc(n, sizeof(skbuff*), GFP_KERNEL));
        if (!eth_priv->tx_skbuff[i])
            return fail("Could not allocate tx_skbuff", -ENOMEM);
        eth_priv->tx_cur_index[i] = 0;
        eth_priv->tx_dirty_index[i] = 0;
        eth_priv->tx_conf_bd[i] = eth_priv->tx_next_bd[i] = eth_priv->tx_bd_ring_base[i];
        // Each descriptor gets a null buffer address and a status without the ready bit, so the
        // engine has nothing to send. The wrap bit on the last one sends both the engine and
        // software back to the start.
        for (unsigned j = 0; j < n; j++) {
            u8 __iomem* bd = eth_priv->tx_bd_ring_base[i] + j * BD_SIZE;
            wr32(bd, 4, 0);
            wr32(bd, 0, j == n - 1 ? TXBD_WRAP : 0);
        }
    }
    for (unsigned i = 0; i < ug->rx_queue_count; i++) {
        unsigned n = ug->rx_ring_len[i];
        eth_priv->rx_skbuff[i] = static_cast<skbuff**>(kcalloc(n, sizeof(skbuff*), GFP_KERNEL));
        if (!eth_priv->rx_skbuff[i])
            return fail("Could not allocate rx_skbuff", -ENOMEM);
        eth_priv->rx_cur_index[i] = 0;
        eth_priv->rx_next_bd[i] = eth_priv->rx_bd_ring_base[i];
        // The descriptors are set up without buffers here. The wrap bit on the last one is also
        // what ends the loop in fill_rx_buffers, so this must run before it.
        for (unsigned j = 0; j < n; j++) {
            u8 __iomem* bd = eth_priv->rx_bd_ring_base[i] + j * BD_SIZE;
            wr32(bd, 4, 0);
            wr32(bd, 0, j == n - 1 ? RXBD_WRAP : RXBD_INT);
        }
    }

    if (int ret = build_tx_pram(eth_priv, num_tx_threads))
        return ret;
    if (int ret = build_rx_pram(eth_priv, num_rx_threads))
        return ret;
    // The firmware transmit counters are announced only once the receive side is in place.
    if (eth_priv->p_tx_fw_statistics_pram) {
        wr32(eth_priv->p_tx_glbl_pram, TXG_FW_STATS, eth_priv->tx_fw_statistics_pram_offset);
        // The record's mode word is read back and extended, because build_tx_pram has already
        // stored the scheduler, checksum and queue bits in it.
        wr16(eth_priv->p_tx_glbl_pram, TXG_MODE, u16(rd16(eth_priv->p_tx_glbl_pram, TXG_MODE) | TX_MODE_FW_STATS));
    }
    if (int ret = build_filtering(eth_priv))
        return ret;
    if (int ret = build_init_record(eth_priv, ug->tx_threads, ug->rx_threads, num_tx_threads, num_rx_threads))
        return ret;
    if (int ret = fill_rx_buffers(eth_priv))
        return ret;
    // Last on purpose: the command makes the engine read everything built above.
    return issue_init(eth_priv);
}

// A TBI PHY leaves autonegotiation to the MAC's side in TBI and RTBI modes; without one the
// start-up goes on after the warning.
void tbi_autoneg_off(ucc_eth_private* eth_priv)
{
    of_node* tbi = eth_priv->eth_config->tbi_node;
    if (!tbi)
        pr_warn("%sTBI mode requires that the device tree specify a tbi-handle\n", DRV);
    phy_device* phy = tbi ? of_phy_find_device(tbi) : nullptr;
    if (!phy) {
        pr_warn("%sCould not get TBI device\n", DRV);
        return;
    }
    // Register 0 is the standard PHY control register. A negative result is a read error, and
    // writing back a value derived from it would corrupt the register, so the write is skipped. A
    // value of 0x1140 becomes 0x0140.
    int ctrl = phy_reg_read(phy, 0);
    if (ctrl >= 0)
        (void)phy_reg_write(phy, 0, u16(ctrl & ~0x1000));  // autonegotiation enable
    // Drops the device reference taken by of_phy_find_device, whether or not the register access
    // worked.
    put_device(&phy->mdio.dev);
}

// The MAC's interface registers for the configured mode and speed.
int setup_interface(ucc_eth_private* eth_priv)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    u8 __iomem* regs = eth_priv->mac_regs;
    u8 __iomem* upsmr = mode_reg(eth_priv);

    // The old interface width is cleared first. Speeds 10 and 100 select nibble mode and 1000
    // selects byte mode; any other speed leaves the field at 0.
    u32 cfg2 = rd32(regs, MAC_CFG2) & ~CFG2_IF_MASK;
    if (eth_priv->max_speed == 10 || eth_priv->max_speed == 100)
        cfg2 |= CFG2_IF_NIBBLE;
    else if (eth_priv->max_speed == 1000)
        cfg2 |= CFG2_IF_BYTE;
    cfg2 |= ug->pad_and_crc;
    wr32(regs, MAC_CFG2, cfg2);

    phy_iface m = eth_priv->interface_mode;
    u32 mode = ioread32be(upsmr) & ~(MODE_REDUCED_PIN | MODE_REDUCED_10M | MODE_TBI | MODE_REDUCED_MII);
    bool rgmii = m == PHY_IF_RGMII || m == PHY_IF_RGMII_ID || m == PHY_IF_RGMII_RXID || m == PHY_IF_RGMII_TXID;
    // The bits combine by mode and speed: RGMII at 100 gets reduced pins and reduced MII, RMII at
    // 10 gets the 10M and reduced MII bits, and RTBI at 1000 gets reduced pins plus TBI.
    if (m == PHY_IF_RMII || rgmii || m == PHY_IF_RTBI) {
        if (rgmii || m == PHY_IF_RTBI)
            mode |= MODE_REDUCED_PIN;
        if (eth_priv->max_speed == 10)
            mode |= MODE_REDUCED_10M;
        if ((eth_priv->max_speed == 10 || eth_priv->max_speed == 100) && m != PHY_IF_RTBI)
            mode |= MODE_REDUCED_MII;
    }
    if (m == PHY_IF_TBI || m == PHY_IF_RTBI)
        mode |= MODE_TBI;
    if (m == PHY_IF_SGMII)
        mode |= MODE_SGMII;
    iowrite32be(mode, upsmr);

    if (m == PHY_IF_TBI || m == PHY_IF_RTBI)
        tbi_autoneg_off(eth_priv);

    if (ug->rx_length_check)
        cfg2 |= CFG2_LENGTH_CHECK;
    else
        cfg2 &= ~CFG2_LENGTH_CHECK;
    if (ug->preamble_len < 3 || ug->preamble_len > 7) {
        if (msg(eth_priv, UCC_ETH_MSG_PROBE))
            pr_err("%sPreamble length must be between 3 and 7 inclusive\n", DRV);
        return -EINVAL;
    }
    // The preamble field is replaced in the local copy along with the length check, so both reach
    // the register in one write. The range test above keeps the value within 3 to 7.
    cfg2 = (cfg2 & ~CFG2_PREAMBLE_MASK) | u32(ug->preamble_len) << CFG2_PREAMBLE_SHIFT;
    wr32(regs, MAC_CFG2, cfg2);

    ucc_eth_set_mac_regs(eth_priv, eth_priv->ndev->dev_addr);
    return 0;
}

}  // namespace

// Returns 0 with both directions running, or a negative error with everything acquired along the
// way released again. The message flags decide only whether a failure is logged, not how it is
// handled.
int ucc_eth_init_mac(ucc_eth_private* eth_priv)
{
    bool ifup = msg(eth_priv, UCC_ETH_MSG_IFUP);
    int err = check_config(eth_priv);
    if (err) {
        if (ifup)
            netdev_err(eth_priv->ndev, "Cannot configure internal struct, aborting\n");
        goto out;
    }
    err = startup(eth_priv);
    if (!err)
        err = setup_interface(eth_priv);
    if (err) {
        if (ifup)
            netdev_err(eth_priv->ndev, "Cannot configure net device, aborting\n");
        goto out;
    }
    err = ucc_eth_enable(eth_priv, COMM_DIR_RX_AND_TX);
    if (err && ifup)
        netdev_err(eth_priv->ndev, "Cannot enable net device, aborting\n");
// The success path falls through here as well, so the shutdown depends on `err`. ucc_eth_stop
// accepts any stage of construction because it tests `uccf` and `mac_regs` before touching
// hardware.
out:
    if (err)
        ucc_eth_stop(eth_priv);
    return err;
}

// Works from traffic down to memory: PHY, engine and UCC, interrupts, MAC, and then the release.
// Freeing earlier would leave the engine running on rings and records that are gone.
void ucc_eth_stop(ucc_eth_private* eth_priv)
{
    // Only a running PHY is stopped: open's start-up fails before the PHY starts, and close
    // stops it before anything else.
    if (eth_priv->phydev && phy_is_started(eth_priv->phydev))
        phy_stop(eth_priv->phydev);
    if (eth_priv->uccf) {
        (void)ucc_eth_disable(eth_priv, COMM_DIR_RX_AND_TX);
        // Masks all the events before clearing those pending, so that none of them can raise an
        // interrupt afterwards. Events clear by writing ones, hence the full mask.
        wr32(eth_priv->uccf->uf_regs, UCCF_UCCM, 0);
        wr32(eth_priv->uccf->uf_regs, UCCF_UCCE, 0xffffffff);
    }
    if (eth_priv->mac_regs)
        clr32(eth_priv->mac_regs, MAC_CFG1, CFG1_RX_ENABLE | CFG1_TX_ENABLE);
    ucc_eth_memclean(eth_priv);
}

// Frees memory without stopping anything, so the hardware must be quiet beforehand; ucc_eth_stop
// sees to that. The configuration must still hold the ring lengths, memory choice and RISC values
// used at start-up.
void ucc_eth_memclean(ucc_eth_private* eth_priv)
{
    ucc_eth_config* ug = eth_priv->eth_config;
    if (eth_priv->uccf) {
        ucc_fast_free(eth_priv->uccf);
        eth_priv->uccf = nullptr;
    }
    muram_release(&eth_priv->p_thread_data_tx, &eth_priv->thread_data_tx_offset);
    muram_release(&eth_priv->p_thread_data_rx, &eth_priv->thread_data_rx_offset);
    muram_release(&eth_priv->p_exf_glbl_param, &eth_priv->exf_glbl_param_offset);
    muram_release(&eth_priv->p_rx_glbl_pram, &eth_priv->rx_glbl_pram_offset);
    muram_release(&eth_priv->p_tx_glbl_pram, &eth_priv->tx_glbl_pram_offset);
    muram_release(&eth_priv->p_send_q_mem_reg, &eth_priv->send_q_mem_reg_offset);
    muram_release(&eth_priv->p_scheduler, &eth_priv->scheduler_offset);
    // These pointers lead into the scheduler block just released and would dangle if they were
    // kept.
    for (auto& p : eth_priv->sched_cpu_count_slot)
        p = nullptr;
    muram_release(&eth_priv->p_tx_fw_statistics_pram, &eth_priv->tx_fw_statistics_pram_offset);
    muram_release(&eth_priv->p_rx_fw_statistics_pram, &eth_priv->rx_fw_statistics_pram_offset);
    muram_release(&eth_priv->p_rx_irq_coalescing_tbl, &eth_priv->rx_irq_coalescing_tbl_offset);
    muram_release(&eth_priv->p_rx_bd_qs_tbl, &eth_priv->rx_bd_qs_tbl_offset);

    // The record is the sole list of the threads' SNUMs and areas, so they are returned before it
    // is freed. The skip flags, true for receive and false for transmit, mirror those in
    // build_init_record.
    if (ucc_eth_init_pram* rec = eth_priv->p_init_enet_param_shadow) {
        ucc_eth_return_init_entries(rec->rx_thread, INIT_RX_ENTRIES, ug->risc_rx, true);
        ucc_eth_return_init_entries(rec->tx_thread, INIT_TX_ENTRIES, ug->risc_tx, false);
        kfree(rec);
        eth_priv->p_init_enet_param_shadow = nullptr;
    }

    if (eth_priv->ndev)
        ucc_eth_txq_reset(eth_priv->ndev);

    // Goes over every possible queue rather than the configured number; queues that were not set
    // up have null pointers and are passed over.
    for (unsigned i = 0; i < UCC_ETH_TX_QUEUES; i++) {
        if (skbuff** slots = eth_priv->tx_skbuff[i]) {
            u8 __iomem* bd = eth_priv->tx_bd_ring_base[i];
            for (unsigned j = 0; j < ug->tx_ring_len[i]; j++, bd += BD_SIZE) {
                skbuff* skb = slots[j];
                if (!skb)
                    continue;
                // The DMA address and length of a pending frame are read back from its descriptor,
                // so the ring must be freed after this loop. `bd` advances in the loop header and
                // keeps step with `j` even when a slot is empty.
                dma_unmap_single(eth_priv->dev, rd32(bd, 4), rd32(bd, 0) & BD_LENGTH_MASK, DMA_DIR_TO_DEVICE);
                dev_kfree_skb_any(skb);
                slots[j] = nullptr;
            }
            kfree(slots);
            eth_priv->tx_skbuff[i] = nullptr;
        }
        // Outside the test on `tx_skbuff`, because start-up can fail after the ring was allocated
        // but before its slot array was.
        free_ring(eth_priv, &eth_priv->tx_bd_ring_base[i], &eth_priv->tx_bd_ring_offset[i]);
        eth_priv->tx_conf_bd[i] = eth_priv->tx_next_bd[i] = nullptr;
    }
    for (unsigned i = 0; i < UCC_ETH_RX_QUEUES; i++) {
        if (skbuff** slots = eth_priv->rx_skbuff[i]) {
            u8 __iomem* bd = eth_priv->rx_bd_ring_base[i];
            for (unsigned j = 0; j < ug->rx_ring_len[i]; j++, bd += BD_SIZE) {
                skbuff* skb = slots[j];
                if (!skb)
                    continue;
                // Receive buffers are unmapped at their full size, including the alignment
                // reserve, and not at the length of a received frame. DMA rules require the same
                // size that was used for mapping.
                dma_unmap_single(eth_priv->dev, rd32(bd, 4), ug->uf_info.max_rx_buf_length + RX_BUF_ALIGN,
                                 DMA_DIR_FROM_DEVICE);
                dev_kfree_skb_any(skb);
                slots[j] = nullptr;
            }
            kfree(slots);
            eth_priv->rx_skbuff[i] = nullptr;
        }
        free_ring(eth_priv, &eth_priv->rx_bd_ring_base[i], &eth_priv->rx_bd_ring_offset[i]);
        eth_priv->rx_next_bd[i] = nullptr;
    }

    {
        // Interrupts are held off on this CPU while the two counts are reset, so a local handler
        // can't see one cleared and the other not.
        irq_save_guard irq;
        eth_priv->group_hash_count = 0;
        eth_priv->ind_hash_count = 0;
    }
    // Unmapped last, and the null pointer tells a later ucc_eth_stop to leave the MAC registers
    // alone.
    if (eth_priv->mac_regs) {
        iounmap(eth_priv->mac_regs);
        eth_priv->mac_regs = nullptr;
    }
}

}  // namespace varnu
