// uartlink: a test-only Ethernet device over a 16550 UART, for the guest tests that need a real
// peer (the host's user-mode network behind tests/uartlink's bridge, or a second board). The
// emulated board has no network controller of its own; its second UART, which QEMU connects to
// a socket, carries the frames in uartlink's framing (uartlink_frame.h).
//
// The device binds to a "varnu,uartlink" node (the runner writes one for the UART at CCSR +
// 0x4600 when a case asks for the link). That node names no 16550 compatible, so neither the
// serial driver nor the early serial probe claims the port. The driver runs the UART itself,
// without its interrupt: a timer looks at the line status each tick and, with data waiting or
// bytes still to send, schedules the NAPI context. Its poll first feeds the transmit FIFO, then
// drains the receive FIFO through the receiver into GRO, and re-arms the timer when it
// finishes under budget. Transmit never waits on the line: it queues the encoded frame in a
// ring (uartlink_txq) and writes what the FIFO has room for now; the poll writes the rest as
// the FIFO empties, and the stack's queue stops while the ring has no room for another frame.
// Damage on the line costs the damaged frame only: it is counted (rx_errors with
// rx_length_errors or rx_crc_errors) and the receiver finds the next frame.
//
// The UART's interrupt output drives the same line as the console's, and QEMU sets that line
// to the state of whichever UART changed last: receiving on this UART, or reading it, can take
// down an interrupt of the console that is still pending. The 16550 driver copes (its ports on
// a shared line do not wait on any one interrupt); nothing here needs to.
#include <net/sch_generic.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/jiffies.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_device.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include <asm/io.h>

#include "uartlink_frame.h"

namespace varnu {

namespace {

// 16550 registers (one byte apart) and the bits used here.
constexpr unsigned UART_RBR = 0, UART_THR = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_FCR = 2,
                   UART_LCR = 3, UART_MCR = 4, UART_LSR = 5;
constexpr u8 LCR_8N1 = 0x03, LCR_DLAB = 0x80;
// FIFOs on, both cleared, the receiver's trigger at 14 of its 16 bytes: the line may fill the
// FIFO that far between two looks at it.
constexpr u8 FCR_ENABLE_CLEAR_TRIGGER_14 = 0xc7;
constexpr u8 MCR_DTR_RTS = 0x03;
constexpr u8 LSR_DR = 0x01, LSR_OE = 0x02, LSR_THRE = 0x20;
constexpr unsigned UART_TX_FIFO = 16;
constexpr unsigned LINK_BAUD = 115200;
// Line-status reads in a row that find the receive FIFO empty before a poll stops looking:
// emptying the FIFO lets the line deliver the next bytes, which come within a few reads
// while the peer is sending.
constexpr unsigned RX_EMPTY_READS = 128;
constexpr int UARTLINK_WEIGHT = 16;

constexpr u8 DEFAULT_MAC[6] = {0x02, 0x55, 0x4c, 0x00, 0x00, 0x01};

struct uartlink_priv {
    net_device* dev;
    u8* regs;
    napi_context napi;
    wheel_timer poll_timer;
    uartlink_rx rx;  // only the poll touches it
    // Guards the transmit side below. Its users all run with bottom halves off (the timer and
    // the poll are softirqs, and the stack calls transmit with them off): a plain lock.
    spinlock tx_lock;
    u8 tx_frame[UARTLINK_FRAME_MAX];
    uartlink_txq txq;
};

uartlink_priv* priv_of(net_device* dev) { return static_cast<uartlink_priv*>(netdev_private(dev)); }

u8 reg_read(uartlink_priv* p, unsigned r) { return ioread8(p->regs + r); }
void reg_write(uartlink_priv* p, unsigned r, u8 v) { iowrite8(v, p->regs + r); }

void uart_setup(uartlink_priv* p, u32 clock)
{
    reg_write(p, UART_IER, 0);
    if (clock) {
        u32 div = clock / (16 * LINK_BAUD);
        reg_write(p, UART_LCR, LCR_DLAB);
        reg_write(p, UART_DLL, u8(div));
        reg_write(p, UART_DLM, u8(div >> 8));
    }
    reg_write(p, UART_LCR, LCR_8N1);
    reg_write(p, UART_FCR, FCR_ENABLE_CLEAR_TRIGGER_14);
    reg_write(p, UART_MCR, MCR_DTR_RTS);
}

bool tx_pending(uartlink_priv* p)
{
    spin_lock_guard g(&p->tx_lock);
    return p->txq.len != 0;
}

void poll_timer_fn(wheel_timer* t)
{
    uartlink_priv* p = from_timer(t, &uartlink_priv::poll_timer);
    if ((reg_read(p, UART_LSR) & LSR_DR) || tx_pending(p))
        napi_schedule(&p->napi);
    else
        mod_timer(&p->poll_timer, jiffies + 1);
}

void deliver(uartlink_priv* p)
{
    net_device* dev = p->dev;
    skbuff* skb = __napi_alloc_skb(&p->napi, p->rx.frame_len, GFP_ATOMIC);
    if (!skb) {
        dev->stats.rx_dropped++;
        return;
    }
    memcpy(skb_put(skb, p->rx.frame_len), p->rx.frame, p->rx.frame_len);
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += p->rx.frame_len;
    skb->hdr.proto = eth_type_trans(skb, dev);
    napi_gro_receive(&p->napi, skb);
}

// Moves what the receive FIFO holds into the receiver, as far as it has room and at most
// `limit` bytes; returns how many.
unsigned fill(uartlink_priv* p, unsigned limit)
{
    u8 chunk[64];
    unsigned room = sizeof(p->rx.buf) - p->rx.have;
    if (room > limit)
        room = limit;
    unsigned n = 0, empty = 0;
    while (n < sizeof(chunk) && n < room && empty < RX_EMPTY_READS) {
        u8 lsr = reg_read(p, UART_LSR);
        if (lsr & LSR_OE)
            p->dev->stats.rx_fifo_errors++;
        if (!(lsr & LSR_DR)) {
            empty++;
            continue;
        }
        empty = 0;
        chunk[n++] = reg_read(p, UART_RBR);
    }
    if (n)
        (void)uartlink_rx_put(&p->rx, chunk, n);
    return n;
}

// Writes queued bytes while the transmit FIFO is empty (a FIFO's worth at a time), and lets
// the stack send again once the ring has room for a frame. Called with tx_lock held.
void feed_tx(uartlink_priv* p)
{
    while (p->txq.len && (reg_read(p, UART_LSR) & LSR_THRE)) {
        u8 chunk[UART_TX_FIFO];
        unsigned n = uartlink_txq_take(&p->txq, chunk, sizeof(chunk));
        for (unsigned k = 0; k < n; k++)
            reg_write(p, UART_THR, chunk[k]);
    }
    netdev_tx_queue* txq = netdev_get_tx_queue(p->dev, 0);
    if (uartlink_txq_room(&p->txq) >= UARTLINK_ENCODED_MAX && test_bit(TXQ_STATE_DRV_XOFF, &txq->state))
        netif_tx_wake_queue(txq);
}

int uartlink_poll(napi_context* napi, int budget)
{
    uartlink_priv* p = container_of(napi, &uartlink_priv::napi);
    device_stats& st = p->dev->stats;
    {
        spin_lock_guard g(&p->tx_lock);
        feed_tx(p);
    }
    int work = 0;
    // A line that never stops sending noise would keep the poll here with no frame to
    // count: past the bytes of a full budget of frames, the poll counts as a full one and
    // the context polls again later, as a busy device's does.
    unsigned bytes_left = unsigned(budget) * UARTLINK_ENCODED_MAX;
    while (work < budget) {
        uartlink_rx_event e = uartlink_rx_next(&p->rx);
        if (e == uartlink_rx_event::frame) {
            deliver(p);
            work++;
        } else if (e == uartlink_rx_event::bad_length) {
            st.rx_errors++;
            st.rx_length_errors++;
        } else if (e == uartlink_rx_event::bad_crc) {
            st.rx_errors++;
            st.rx_crc_errors++;
        } else if (!bytes_left) {
            return budget;
        } else {
            unsigned n = fill(p, bytes_left);
            if (!n)
                break;
            bytes_left -= n;
        }
    }
    if (work < budget && napi_complete_done(napi, work))
        mod_timer(&p->poll_timer, jiffies + 1);
    return work;
}

int uartlink_xmit(skbuff* skb, net_device* dev)
{
    uartlink_priv* p = priv_of(dev);
    netdev_tx_queue* txq = netdev_get_tx_queue(dev, skb->queue_index);
    unsigned len = skb->len;
    if (len < UARTLINK_FRAME_MIN || len > UARTLINK_FRAME_MAX) {
        consume_skb(skb);
        dev->stats.tx_errors++;
        return DEV_XMIT_SENT;
    }
    spin_lock_guard g(&p->tx_lock);
    if (uartlink_txq_room(&p->txq) < len + UARTLINK_HEADER + UARTLINK_TRAILER) {
        // The queue stops before this can happen; should it, the frame stays with the stack.
        set_bit(TXQ_STATE_DRV_XOFF, &txq->state);
        return DEV_XMIT_BUSY;
    }
    bool queued = skb_copy_bits(skb, 0, p->tx_frame, int(len)) == 0 && uartlink_txq_push(&p->txq, p->tx_frame, len);
    consume_skb(skb);
    if (queued) {
        dev->stats.tx_packets++;
        dev->stats.tx_bytes += len;
    } else {
        dev->stats.tx_errors++;
    }
    feed_tx(p);
    if (uartlink_txq_room(&p->txq) < UARTLINK_ENCODED_MAX)
        set_bit(TXQ_STATE_DRV_XOFF, &txq->state);
    return DEV_XMIT_SENT;
}

int uartlink_open(net_device* dev)
{
    uartlink_priv* p = priv_of(dev);
    uartlink_rx_init(&p->rx);
    {
        // Nothing else runs yet: the poll is off and the stack has not started the queue.
        spin_lock_guard g(&p->tx_lock);
        uartlink_txq_init(&p->txq);
        clear_bit(TXQ_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, 0)->state);
    }
    napi_enable(&p->napi);
    netif_carrier_on(dev);
    mod_timer(&p->poll_timer, jiffies + 1);
    return 0;
}

int uartlink_stop(net_device* dev)
{
    uartlink_priv* p = priv_of(dev);
    // The timer may schedule the poll and the poll re-arm the timer: the context goes first,
    // so that neither survives the other.
    napi_disable(&p->napi);
    del_timer_sync(&p->poll_timer);
    netif_carrier_off(dev);
    return 0;
}

const netdev_driver_ops uartlink_ops = {
    .open = uartlink_open,
    .stop = uartlink_stop,
    .start_xmit = uartlink_xmit,
    .set_mac_address = eth_mac_addr,
};

int uartlink_probe(platform_device* pdev)
{
    of_node* np = pdev->dev.of_node;
    resource res;
    int err = of_address_to_resource(np, 0, &res);
    if (err) {
        dev_err(&pdev->dev, "uartlink: no registers\n");
        return err;
    }
    net_device* dev = alloc_etherdev(sizeof(uartlink_priv));
    if (!dev)
        return -ENOMEM;
    uartlink_priv* p = priv_of(dev);
    *p = {};
    p->dev = dev;
    spin_lock_init(&p->tx_lock);
    p->regs = static_cast<u8*>(ioremap(res.start, resource_size(&res)));
    if (!p->regs) {
        free_netdev(dev);
        return -ENOMEM;
    }
    u8 mac[6];
    if (of_property_read_u8_array(np, "local-mac-address", mac, sizeof(mac)) || !is_valid_ether_addr(mac))
        memcpy(mac, DEFAULT_MAC, sizeof(mac));
    memcpy(dev->dev_addr, mac, sizeof(mac));
    u32 clock = 0;
    (void)of_property_read_u32(np, "clock-frequency", &clock);
    uart_setup(p, clock);
    // Whatever was on the line before the device existed is not a frame of ours.
    while (reg_read(p, UART_LSR) & LSR_DR)
        (void)reg_read(p, UART_RBR);
    timer_setup(&p->poll_timer, poll_timer_fn, 0);
    netif_napi_add(dev, &p->napi, uartlink_poll, UARTLINK_WEIGHT);
    dev->ops = &uartlink_ops;
    err = register_netdev(dev);
    if (err) {
        netif_napi_del(&p->napi);
        iounmap(p->regs);
        free_netdev(dev);
        return err;
    }
    platform_set_drvdata(pdev, dev);
    printk(KERN_INFO "uartlink: %s at MMIO %#llx, address %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name,
           static_cast<unsigned long long>(res.start), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

const of_device_id uartlink_match[] = {
    {"", "", "varnu,uartlink", nullptr},
    {},
};

platform_driver uartlink_driver = {
    .probe = uartlink_probe,
    .driver = {.name = "uartlink", .of_match_table = uartlink_match},
};

int uartlink_register() { return platform_driver_register(&uartlink_driver); }
device_initcall(uartlink_register);

}  // namespace

}  // namespace varnu
