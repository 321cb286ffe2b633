// The UCC Ethernet controller model (ucc_geth_model.h).
#include "ucc_geth_model.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <asm/page_address.h>
#include <varnu/device.h>
#include <varnu/qe/qe.h>
#include <varnu/qe/ucc.h>

namespace varnu::test {
namespace {

// Ready and empty are the same bit on the two kinds of ring: while it is set, the descriptor
// belongs to the controller. The model clears it to hand the descriptor back.
constexpr u32 TX_READY = 0x80000000, WRAP = 0x20000000, RX_EMPTY = 0x80000000;
constexpr u32 RX_FIRST = 0x04000000, RX_LAST = 0x08000000;
constexpr u32 EVENT_GRACEFUL_STOP = 0x20000000;

u32 get32(const qe_model* qe, u32 off) { return qe_model_get(qe, off); }
void put32(qe_model* qe, u32 off, u32 v) { qe_model_set(qe, off, v); }

// A MURAM offset's place in the QE block.
u32 muram(u32 offset) { return qe_model::MURAM_OFFSET + offset; }

// A ring's bus address (MURAM only) as an offset in the QE block.
u32 ring_at(u32 bus) { return u32(bus - qe_model::QE_BASE); }

// Finds the host memory behind a bus address. The mapping just before the first one that starts
// past `bus` is the only candidate, since mappings do not overlap. With 1500 bytes mapped at
// 0x10000000, address 0x10000010 gives `va` + 0x10. The result is null when no mapping holds all
// `len` bytes.
u8* buffer(ucc_eth_model* m, u32 bus, size_t len)
{
    auto it = m->mappings.upper_bound(bus);
    if (it == m->mappings.begin())
        return nullptr;
    --it;
    if (bus < it->first || bus + len > it->first + it->second.len)
        return nullptr;
    return it->second.va + (bus - it->first);
}

void on_command(void* ctx, const qe_model::command& c)
{
    auto* m = static_cast<ucc_eth_model*>(ctx);
    // The command is passed on before the sub-block test, so that models further down the chain
    // see it even when it is not meant for this one.
    if (m->next_command)
        m->next_command(m->next_ctx, c);
    u32 subblock = c.cecr & 0x03e00000;
    if (subblock != ucc_fast_get_qe_cr_subblock(m->ucc))
        return;
    switch (c.cecr & 0x3f) {
    case 0:
        m->init_commands++;
        m->initialised = true;
        m->init_offset = c.cecdr;
        // The record is copied because MURAM may be reused after the command. The mask keeps bits
        // 6 to 23, a MURAM offset in steps of 64, so 0x12000345 gives 0x340. Both sets of cursors
        // return to the start of their rings.
        memcpy(m->init_record, m->qe->regs + muram(c.cecdr), sizeof(m->init_record));
        m->rx_global = get32(m->qe, muram(c.cecdr) + 0x08) & 0x00ffffc0;
        m->tx_global = get32(m->qe, muram(c.cecdr) + 0x38) & 0x00ffffc0;
        memset(m->tx_cursor, 0, sizeof(m->tx_cursor));
        memset(m->rx_cursor, 0, sizeof(m->rx_cursor));
        break;
    case 5:
        m->tx_stops++;
        // With `ack_stops` off, the stop is counted but not acknowledged, so a test can exercise
        // the wait for it.
        if (m->ack_stops)
            ucc_eth_model_raise(m, EVENT_GRACEFUL_STOP);
        break;
    case 6:
        m->tx_restarts++;
        break;
    case 8: {
        std::vector<u8> a(6);
        const u8* t = m->qe->regs + muram(m->rx_global) + 0x92;
        // Bytes 5,4 / 3,2 / 1,0 in the three halves.
        for (int i = 0; i < 3; i++) {
            // The address lies in MURAM last byte first: 01:02:03:04:05:06 is stored as 06 05 04
            // 03 02 01 and is put back in order here.
            a[5 - 2 * i] = t[2 * i];
            a[4 - 2 * i] = t[2 * i + 1];
        }
        m->group_addresses.push_back(a);
        break;
    }
    case 26:
        m->rx_stops++;
        // A receive stop is acknowledged by a bit in the receive parameters, not by an event as
        // the transmit stop is.
        if (m->ack_stops)
            m->qe->regs[muram(m->rx_global) + 0x23] |= 0x01;
        break;
    case 27:
        m->rx_restarts++;
        break;
    default:
        break;
    }
}

void on_store(void* ctx, u32 offset, unsigned width)
{
    auto* m = static_cast<ucc_eth_model*>(ctx);
    if (m->next_store)
        m->next_store(m->next_ctx, offset, width);
    if (offset != m->regs + UCCF_UCCE || width != 4)
        return;
    // Writing a one clears that event. The store has already overwritten the register, so the mask
    // is read from there and the remaining events are put back. With 0x20010001 pending, writing
    // 0x00010000 leaves 0x20000001.
    m->events &= ~get32(m->qe, offset);
    put32(m->qe, offset, m->events);
}

dma_addr_t map_page(device* dev, page* pg, unsigned long offset, size_t size, dma_data_direction dir,
                    unsigned long attrs);
void unmap_page(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, unsigned long attrs);

// The models attached, each with the DMA operations it gave its device.
std::vector<ucc_eth_model*> attached;

// The DMA callbacks are given only the device, so the model is recognised by the address of its
// own operations table.
ucc_eth_model* model_of(const device* dev)
{
    for (ucc_eth_model* m : attached)
        if (dev->dma_op_table == &m->ops)
            return m;
    return nullptr;
}

dma_addr_t map_page(device* dev, page* pg, unsigned long offset, size_t size, dma_data_direction dir, unsigned long)
{
    ucc_eth_model* m = model_of(dev);
    // A one-shot countdown: 1 fails the next mapping, 3 lets two succeed first, and 0 means no
    // failure is planned.
    if (m->fail_map_in > 0 && --m->fail_map_in == 0)
        return DMA_MAP_FAILED;
    dma_addr_t bus = m->next_bus;
    // Addresses advance in steps of 64, so 100 bytes use up 128. They are not handed out again
    // before the next attach, which keeps a stale address from matching a newer mapping.
    m->next_bus += (size + 63) & ~size_t(63);
    m->mappings[bus] = {static_cast<u8*>(page_address(pg)) + offset, size, dir};
    m->maps++;
    return bus;
}

void unmap_page(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, unsigned long)
{
    ucc_eth_model* m = model_of(dev);
    auto it = m->mappings.find(addr);
    // An unmap has to repeat the address, size and direction of its map. Otherwise it is counted
    // as bad and the mapping stays.
    if (it == m->mappings.end() || it->second.len != size || it->second.dir != dir) {
        m->bad_unmaps++;
        return;
    }
    m->mappings.erase(it);
}

// Out of the QE model's chain of hooks, wherever it is in it.
void unchain(ucc_eth_model* m)
{
    // At the head of the chain, the QE model takes over what this model had saved; elsewhere, the
    // model pointing here does. Both hooks and their context must move together, because the
    // context is what each hook casts to its own type.
    if (m->qe->hook_ctx == m) {
        m->qe->command_hook = m->next_command;
        m->qe->store_hook = m->next_store;
        m->qe->hook_ctx = m->next_ctx;
    } else {
        for (ucc_eth_model* o : attached)
            if (o->next_ctx == m) {
                o->next_command = m->next_command;
                o->next_store = m->next_store;
                o->next_ctx = m->next_ctx;
            }
    }
    m->next_command = nullptr;
    m->next_store = nullptr;
    m->next_ctx = nullptr;
    std::erase(attached, m);
}

}  // namespace

// Even numbers lie from 0x2000 and odd ones from 0x3000, 0x200 apart, so `ucc` 3 is at offset
// 0x3200.
u64 ucc_eth_model_regs_phys(unsigned ucc) { return qe_model::QE_BASE + (ucc % 2 ? 0x3000 : 0x2000) + 0x200 * (ucc / 2); }

void ucc_eth_model_attach(ucc_eth_model* m, qe_model* qe, unsigned ucc, device* dev)
{
    m->qe = qe;
    m->ucc = ucc;
    m->regs = u32(ucc_eth_model_regs_phys(ucc) - qe_model::QE_BASE);
    m->initialised = false;
    memset(m->init_record, 0, sizeof(m->init_record));
    m->init_offset = m->tx_global = m->rx_global = 0;
    m->init_commands = m->tx_stops = m->rx_stops = m->tx_restarts = m->rx_restarts = 0;
    m->ack_stops = true;
    m->group_addresses.clear();
    m->sent.clear();
    memset(m->tx_cursor, 0, sizeof(m->tx_cursor));
    memset(m->rx_cursor, 0, sizeof(m->rx_cursor));
    m->ops = {};
    m->ops.map_page = map_page;
    m->ops.unmap_page = unmap_page;
    m->mappings.clear();
    m->next_bus = 0x10000000;
    m->maps = m->bad_unmaps = 0;
    m->fail_map_in = 0;
    // Attached again (to another device): out of the chain first, then at its head.
    if (std::find(attached.begin(), attached.end(), m) != attached.end())
        unchain(m);
    attached.push_back(m);
    dev->dma_op_table = &m->ops;
    m->events = 0;
    put32(qe, m->regs + UCCF_UCCE, 0);
    // The hooks in place are saved before being replaced, since `on_command` and `on_store` pass
    // each call on to them.
    m->next_command = qe->command_hook;
    m->next_store = qe->store_hook;
    m->next_ctx = qe->hook_ctx;
    qe->command_hook = on_command;
    qe->store_hook = on_store;
    qe->hook_ctx = m;
}

void ucc_eth_model_detach(ucc_eth_model* m, device* dev)
{
    // Mappings and counters are left alone, so a test can still look for buffers that were not
    // unmapped.
    dev->dma_op_table = nullptr;
    unchain(m);
}

u32 ucc_eth_model_event(const ucc_eth_model* m) { return m->events; }
void ucc_eth_model_raise(ucc_eth_model* m, u32 events)
{
    m->events |= events;
    put32(m->qe, m->regs + UCCF_UCCE, m->events);
}
u32 ucc_eth_model_muram32(const ucc_eth_model* m, u32 offset) { return get32(m->qe, muram(offset)); }
u16 ucc_eth_model_muram16(const ucc_eth_model* m, u32 offset) { return qe_model_get16(m->qe, muram(offset)); }
u8 ucc_eth_model_muram8(const ucc_eth_model* m, u32 offset) { return qe_model_get8(m->qe, muram(offset)); }
u32 ucc_eth_model_mac(const ucc_eth_model* m, u32 reg) { return get32(m->qe, m->regs + reg); }

// Sends up to `n` frames from queue `q`, stops at the first descriptor that is not ready, and
// returns how many it took. The cursor is kept between calls, so the next one carries on from
// there.
unsigned ucc_eth_model_send(ucc_eth_model* m, unsigned q, unsigned n)
{
    if (!m->initialised)
        return 0;
    u32 send_q = get32(m->qe, muram(m->tx_global) + 0x38);
    // The send queue table has 64 bytes for each queue, beginning with the ring's bus address.
    u32 base = ring_at(get32(m->qe, muram(send_q) + 64 * q));
    unsigned done = 0;
    while (done < n) {
        u32 bd = base + 8 * m->tx_cursor[q];
        u32 status = get32(m->qe, bd);
        if (!(status & TX_READY))
            break;
        u32 len = status & 0xffff;
        u8* data = buffer(m, get32(m->qe, bd + 4), len);
        // A buffer that no mapping covers is recorded as an empty frame, so `sent` still gains one
        // entry per descriptor.
        m->sent.emplace_back(data, data ? data + len : data);
        put32(m->qe, bd, status & ~TX_READY);
        // The wrap bit marks the ring's last descriptor, so with four of them the cursor goes 0,
        // 1, 2, 3, 0.
        m->tx_cursor[q] = (status & WRAP) ? 0 : m->tx_cursor[q] + 1;
        done++;
    }
    if (done)
        ucc_eth_model_raise(m, 0x10000u << q);
    return done;
}

bool ucc_eth_model_receive(ucc_eth_model* m, unsigned q, const std::vector<u8>& frame, u32 extra_status, bool plain)
{
    if (!m->initialised)
        return false;
    u32 table = get32(m->qe, muram(m->rx_global) + 0x48);
    // Entries are 16 bytes per queue, with the ring's bus address 8 bytes in.
    u32 base = ring_at(get32(m->qe, muram(table) + 16 * q + 8));
    u32 bd = base + 8 * m->rx_cursor[q];
    u32 status = get32(m->qe, bd);
    // The frame is dropped and the cursor stays, so the next call tries the same descriptor again.
    if (!(status & RX_EMPTY)) {
        ucc_eth_model_raise(m, 0x08000000);  // receive busy
        return false;
    }
    // With the receive mode's IP header alignment (0x1), two bytes of padding come first.
    u32 pad = get32(m->qe, muram(m->rx_global)) & 0x1 ? 2 : 0;
    // The length includes the padding and four trailing bytes that are counted but not written: a
    // 60-byte frame with padding gives 66. The mapping must have room for all of them.
    u32 len = pad + u32(frame.size()) + 4;
    if (u8* data = buffer(m, get32(m->qe, bd + 4), len)) {
        memset(data, 0, pad);
        memcpy(data + pad, frame.data(), frame.size());
    }
    // Only the wrap bit is carried over, so the empty bit drops out and the descriptor goes back
    // to the driver, after the data is in place. `plain` leaves out the first and last marks.
    u32 next = (status & WRAP) | (plain ? 0 : RX_FIRST | RX_LAST) | extra_status | len;
    put32(m->qe, bd, next);
    m->rx_cursor[q] = (status & WRAP) ? 0 : m->rx_cursor[q] + 1;
    ucc_eth_model_raise(m, 1u << q);
    return true;
}

}  // namespace varnu::test
