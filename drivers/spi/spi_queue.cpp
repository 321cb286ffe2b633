// SPI messages: validation, submission, the per-controller queue and its pump thread, the
// default transfer loop, message resources and transfer splitting, DMA mapping of transfers,
// and the statistics with their sysfs files.
//
// The queue fields of a controller (queue, cur_msg, busy, idling, running, cur_msg_prepared)
// and bus_lock_flag change only with interrupts masked: one processor, so masking is the
// queue lock. io_mutex is held by the pump for the whole of a message. A synchronous caller on
// an idle controller runs the pump itself instead of waking the thread; only the thread tears
// an idle controller down, so that a caller never pays for unpreparing the hardware.
#include <uapi/varnu/sched.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/math64.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/sched_policy.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/vmalloc.h>

#include <asm/delay.h>

#include "spi_internal.h"

namespace varnu {

// Messages enter through spi_async or spi_sync, are checked and filled with defaults by
// __spi_validate, and go to the controller's transfer hook, which for the queue built here is
// spi_queued_transfer. __spi_pump_messages claims the head of the queue as cur_msg, prepares and
// maps it, and passes it to transfer_one_message. spi_finalize_current_message undoes those steps,
// frees cur_msg, queues the pump again and calls the completion last, because the message may
// vanish once its submitter wakes. Transfers replaced or split on the way are kept as resources of
// the message and put back at that point.
u8* spi_shared_buf;

namespace {

// Held by spi_write_then_read from filling the shared buffer until the received bytes are copied
// out, so two callers cannot mix their data in it.
mutex spi_shared_buf_lock = __MUTEX_INITIALIZER(spi_shared_buf_lock);

// A time limit for a speed the caller, the device and the controller all left at 0: a slow
// SPI clock, so that the limit errs on the long side but still ends.
constexpr u32 SPI_FALLBACK_TIMEOUT_HZ = 100000;
// With a sleep of 10 to 11 ms per try, spi_stop_queue waits a little over 5 seconds before it
// gives up.
constexpr unsigned SPI_STOP_TRIES = 500;

// ---- statistics ----

void stat_inc(spi_statistics* s, unsigned long spi_statistics::* field)
{
    // An increment is a read, an add and a write; with interrupts masked, none of them can count
    // in between and lose an update. The guard saves the previous state, so this also works under
    // spi_async, which has interrupts masked already.
    irq_save_guard irq;
    ++(s->*field);
}

void stat_inc2(spi_controller* ctlr, spi_device* spi, unsigned long spi_statistics::* field)
{
    stat_inc(&ctlr->statistics, field);
    stat_inc(&spi->statistics, field);
}

// One file per counter; `wide` ones are the 64-bit byte counts.
struct spi_stat_attr {
    // Must stay reachable by container_of: stat_show gets just the device_attribute and steps back
    // from it to find the offset and the width.
    device_attribute attr;
    size_t offset;
    bool wide;
};

spi_statistics* stats_of_controller(device* dev)
{
    return &container_of(dev, &spi_controller::dev)->statistics;
}
spi_statistics* stats_of_device(device* dev) { return &to_spi_device(dev)->statistics; }

// One show routine serves all the counters. The template argument finds the statistics block for
// the kind of device, and the attribute's offset picks the counter within it.
template <spi_statistics* (*Of)(device*)>
ssize_t stat_show(device* dev, device_attribute* attr, char* buf)
{
    const spi_stat_attr* sa = container_of(attr, &spi_stat_attr::attr);
    const u8* base = reinterpret_cast<const u8*>(Of(dev));
    // A 64-bit counter takes two loads on a 32-bit machine; without the mask an interrupt could
    // change it between them and the file would show a mixed value.
    irq_save_guard irq;
    if (sa->wide)
        return scnprintf(buf, PAGE_SIZE_SYSFS, "%llu\n",
                         static_cast<unsigned long long>(*reinterpret_cast<const u64*>(base + sa->offset)));
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%lu\n", *reinterpret_cast<const unsigned long*>(base + sa->offset));
}

// The offset of histogram bucket i, counted in unsigned longs. The bucket index is the base-2
// logarithm of the length, so histo(4) goes with the file for 16 to 31 bytes.
constexpr size_t histo(unsigned i)
{
    return offsetof(spi_statistics, transfer_bytes_histo) + i * sizeof(unsigned long);
}

template <spi_statistics* (*Of)(device*)>
constexpr spi_stat_attr stat(const char* name, size_t offset, bool wide = false)
{
    return {{{name, 0444}, stat_show<Of>, nullptr}, offset, wide};
}

// Ten plain counters, 17 histogram buckets and the split counter. It sizes both the attribute
// table and the pointer list, so a new counter needs this number raised along with its table
// entry.
constexpr size_t SPI_STAT_FILES = 28;

template <spi_statistics* (*Of)(device*)>
spi_stat_attr stat_attrs[SPI_STAT_FILES] = {
    stat<Of>("messages", offsetof(spi_statistics, messages)),
    stat<Of>("transfers", offsetof(spi_statistics, transfers)),
    stat<Of>("errors", offsetof(spi_statistics, errors)),
    stat<Of>("timedout", offsetof(spi_statistics, timedout)),
    stat<Of>("spi_sync", offsetof(spi_statistics, spi_sync)),
    stat<Of>("spi_sync_immediate", offsetof(spi_statistics, spi_sync_immediate)),
    stat<Of>("spi_async", offsetof(spi_statistics, spi_async)),
    stat<Of>("bytes", offsetof(spi_statistics, bytes), true),
    stat<Of>("bytes_rx", offsetof(spi_statistics, bytes_rx), true),
    stat<Of>("bytes_tx", offsetof(spi_statistics, bytes_tx), true),
    stat<Of>("transfer_bytes_histo_0-1", histo(0)),
    stat<Of>("transfer_bytes_histo_2-3", histo(1)),
    stat<Of>("transfer_bytes_histo_4-7", histo(2)),
    stat<Of>("transfer_bytes_histo_8-15", histo(3)),
    stat<Of>("transfer_bytes_histo_16-31", histo(4)),
    stat<Of>("transfer_bytes_histo_32-63", histo(5)),
    stat<Of>("transfer_bytes_histo_64-127", histo(6)),
    stat<Of>("transfer_bytes_histo_128-255", histo(7)),
    stat<Of>("transfer_bytes_histo_256-511", histo(8)),
    stat<Of>("transfer_bytes_histo_512-1023", histo(9)),
    stat<Of>("transfer_bytes_histo_1024-2047", histo(10)),
    stat<Of>("transfer_bytes_histo_2048-4095", histo(11)),
    stat<Of>("transfer_bytes_histo_4096-8191", histo(12)),
    stat<Of>("transfer_bytes_histo_8192-16383", histo(13)),
    stat<Of>("transfer_bytes_histo_16384-32767", histo(14)),
    stat<Of>("transfer_bytes_histo_32768-65535", histo(15)),
    stat<Of>("transfer_bytes_histo_65536+", histo(16)),
    stat<Of>("transfers_split_maxsize", offsetof(spi_statistics, transfers_split_maxsize)),
};

template <spi_statistics* (*Of)(device*)>
struct stat_attr_list {
    // One slot more than there are files: the constructor zeroes the array and fills the first
    // SPI_STAT_FILES slots, which leaves the null pointer that ends a sysfs attribute list.
    attribute* attrs[SPI_STAT_FILES + 1];
    constexpr stat_attr_list()
        : attrs{}
    {
        for (size_t i = 0; i < SPI_STAT_FILES; i++)
            attrs[i] = &stat_attrs<Of>[i].attr.attr;
    }
};
stat_attr_list<stats_of_device> device_stat_list;
stat_attr_list<stats_of_controller> controller_stat_list;

// ---- delays ----

void spi_delay_ns(u32 ns)
{
    if (!ns)
        return;
    // Anything up to a microsecond is rounded up to one. Up to 10 us is spent in a busy wait, as a
    // sleep would cost more than the delay itself. Longer delays sleep, so the caller must be in a
    // context that may. 2500 ns becomes udelay(3), and 25000 ns becomes usleep_range(25, 28).
    if (ns <= 1000) {
        udelay(1);
        return;
    }
    u32 us = div_round_up(ns, 1000u);
    if (us <= 10)
        udelay(us);
    else
        usleep_range(us, us + div_round_up(us, 10u));
}

// The pause between deselect and reselect inside a message.
void spi_cs_change_delay(spi_message* msg, spi_transfer* xfer)
{
    u32 delay = xfer->cs_change_delay;
    u8 unit = xfer->cs_change_delay_unit;
    // A message that asks for a select change and no pause still gets one device's worth.
    if (!delay) {
        if (unit == SPI_DELAY_UNIT_USECS)
            spi_delay_ns(10000);
        // With the unit in nanoseconds or clock cycles, a delay of 0 means no pause; the 10 us
        // default applies to microseconds alone.
        return;
    }
    switch (unit) {
    case SPI_DELAY_UNIT_USECS:
        delay *= 1000;
        break;
    case SPI_DELAY_UNIT_NSECS:
        break;
    case SPI_DELAY_UNIT_SCK: {
        // The pause is counted in clock periods. If the driver has not reported the real clock,
        // half the requested speed is assumed, which makes the pause longer rather than too short.
        // With speed_hz at 10 MHz and nothing reported, hz is 5 MHz and a delay of 3 gives 3 * 200
        // = 600 ns. A clock of 0 gives no pause.
        u32 hz = xfer->effective_speed_hz ? xfer->effective_speed_hz : xfer->speed_hz / 2;
        delay *= hz ? div_round_up(1000000000u, hz) : 0;
        break;
    }
    default:
        static bool once;
        // The flag is shared by all devices, so a bad unit is logged once and does not flood the
        // log with a line per transfer.
        if (!once) {
            once = true;
            dev_err(&msg->spi->dev, "Use of unsupported delay unit %i, using default of 10us\n", int(unit));
        }
        delay = 10000;
        break;
    }
    spi_delay_ns(delay);
}

// The default time limit of a transfer the driver finishes later: twice its duration at
// the clock plus 200 ms.
unsigned long transfer_timeout_ms(spi_controller* ctlr, const spi_transfer* xfer)
{
    // A speed of 0 is possible when the caller, the device and the controller all leave it
    // open; dividing by it would give no limit at all.
    u32 hz = xfer->speed_hz ? xfer->speed_hz : ctlr->max_speed_hz;
    if (!hz)
        hz = SPI_FALLBACK_TIMEOUT_HZ;
    // Eight bits per byte times 1000 ms per second gives the 8000. For 4096 bytes at 1 MHz this is
    // 32 ms, and doubling it and adding 200 gives a limit of 264 ms. The product is 64 bits wide
    // because 8000 times a length above about 536 KB does not fit in 32.
    u64 ms = div_u64(8000ull * xfer->len, hz);
    ms += ms + 200;
    // The caller narrows the result to unsigned, so a huge value is capped here instead of
    // wrapping round to a short limit.
    return ms > 0xffffffffull ? 0xffffffffu : unsigned(ms);
}

// The default transfer_one_message. It runs the transfers in list order with the chip selected and
// ends the message itself, on success and on failure alike, so the pump must not finalize it again
// when this returns an error.
int spi_transfer_one_message(spi_controller* ctlr, spi_message* msg)
{
    bool keep_cs = false;
    int ret = 0;
    spi_set_cs(msg->spi, true);
    stat_inc2(ctlr, msg->spi, &spi_statistics::messages);

    for (spi_transfer* xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        spi_statistics_add_transfer_stats(&ctlr->statistics, xfer, ctlr);
        spi_statistics_add_transfer_stats(&msg->spi->statistics, xfer, ctlr);
        if (xfer->tx_buf || xfer->rx_buf) {
            // Reset before the driver starts, not after: the transfer may complete from an
            // interrupt before transfer_one even returns, and a later reset would wipe that
            // completion and make the wait run into its limit.
            reinit_completion(&ctlr->xfer_completion);
            ret = ctlr->transfer_one(ctlr, msg->spi, xfer);
            if (ret < 0) {
                stat_inc2(ctlr, msg->spi, &spi_statistics::errors);
                dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
                goto out;
            }
            // A positive return means the transfer is still running and the driver will call
            // spi_finalize_current_transfer. Zero means it is already done, and there is nothing
            // to wait for.
            if (ret > 0) {
                ret = 0;
                unsigned long ms = transfer_timeout_ms(ctlr, xfer);
                if (!wait_for_completion_timeout(&ctlr->xfer_completion, __msecs_to_jiffies(unsigned(ms)))) {
                    stat_inc2(ctlr, msg->spi, &spi_statistics::timedout);
                    dev_err(&msg->spi->dev, "SPI transfer timed out\n");
                    msg->status = -ETIMEDOUT;
                    ret = -ETIMEDOUT;
                    goto out;
                }
            }
        } else if (xfer->len) {
            dev_err(&msg->spi->dev, "Bufferless transfer has length %u\n", xfer->len);
        }
        // A driver can end the message early by setting its status; the remaining transfers are
        // then skipped and that status is the one reported.
        if (msg->status != -EINPROGRESS)
            goto out;
        if (xfer->delay_usecs)
            spi_delay_ns(u32(xfer->delay_usecs) * 1000);
        if (xfer->cs_change) {
            // cs_change has two meanings. Between transfers it deselects the chip, pauses and
            // selects it again. On the last transfer it asks for the chip to stay selected after
            // the message.
            if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
                keep_cs = true;
            } else {
                spi_set_cs(msg->spi, false);
                spi_cs_change_delay(msg, xfer);
                spi_set_cs(msg->spi, true);
            }
        }
        msg->actual_length += xfer->len;
    }

out:
    // A failed message drops the select even if its last transfer asked to keep it, so that the
    // device does not stay in the middle of a command.
    if (ret != 0 || !keep_cs)
        spi_set_cs(msg->spi, false);
    // A status set by the driver or by the timeout wins over ret; only a message still in progress
    // takes its result from here.
    if (msg->status == -EINPROGRESS)
        msg->status = ret;
    // handle_err has to run before the finalize call below, after which the message belongs to its
    // submitter again and must not be touched.
    if (msg->status && ctlr->handle_err)
        ctlr->handle_err(ctlr, msg);
    spi_finalize_current_message(ctlr);
    return ret;
}

// ---- DMA mapping of a message ----

device* tx_map_dev(spi_controller* ctlr) { return ctlr->dma_tx ? ctlr->dma_tx->dev : ctlr->dev.parent; }
device* rx_map_dev(spi_controller* ctlr) { return ctlr->dma_rx ? ctlr->dma_rx->dev : ctlr->dev.parent; }

int __spi_map_msg(spi_controller* ctlr, spi_message* msg)
{
    if (!ctlr->can_dma)
        return 0;
    device* tx_dev = tx_map_dev(ctlr);
    device* rx_dev = rx_map_dev(ctlr);
    for (spi_transfer* xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        if (!ctlr->can_dma(ctlr, msg->spi, xfer))
            continue;
        if (xfer->tx_buf) {
            int ret = spi_map_buf(ctlr, tx_dev, &xfer->tx_sg, const_cast<void*>(xfer->tx_buf), xfer->len,
                                  DMA_DIR_TO_DEVICE);
            if (ret)
                return ret;
        }
        if (xfer->rx_buf) {
            int ret = spi_map_buf(ctlr, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_DIR_FROM_DEVICE);
            if (ret) {
                spi_unmap_buf(ctlr, tx_dev, &xfer->tx_sg, DMA_DIR_TO_DEVICE);
                return ret;
            }
        }
    }
    // Set once the walk over the transfers is complete; __spi_unmap_msg does nothing for a message
    // without it.
    ctlr->cur_msg_mapped = true;
    return 0;
}

void __spi_unmap_msg(spi_controller* ctlr, spi_message* msg)
{
    if (!ctlr->cur_msg_mapped || !ctlr->can_dma)
        return;
    device* tx_dev = tx_map_dev(ctlr);
    device* rx_dev = rx_map_dev(ctlr);
    for (spi_transfer* xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
        // can_dma is asked again, so it must give the same answer as when the transfer was mapped.
        // It must not depend on the scratch buffers, because spi_finalize_current_message has
        // taken them out of the transfers by now.
        if (!ctlr->can_dma(ctlr, msg->spi, xfer))
            continue;
        spi_unmap_buf(ctlr, rx_dev, &xfer->rx_sg, DMA_DIR_FROM_DEVICE);
        spi_unmap_buf(ctlr, tx_dev, &xfer->tx_sg, DMA_DIR_TO_DEVICE);
    }
}

// Controllers that must always send (or receive) get scratch buffers for the transfers that
// lack one; they are restored when the message is finished.
int spi_map_msg(spi_controller* ctlr, spi_message* msg)
{
    // The largest transfer lacking a buffer sets the size of one scratch buffer that those
    // transfers share. With SPI_CONTROLLER_MUST_TX and transfers of 16 and 64 bytes that have no
    // tx_buf, one buffer of 64 bytes serves both. Sharing between messages works because the pump
    // runs one message at a time.
    if (ctlr->flags & (SPI_CONTROLLER_MUST_RX | SPI_CONTROLLER_MUST_TX)) {
        size_t max_tx = 0, max_rx = 0;
        for (spi_transfer* xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
            if (ctlr->flags & SPI_CONTROLLER_MUST_TX && !xfer->tx_buf)
                max_tx = max(size_t(xfer->len), max_tx);
            if (ctlr->flags & SPI_CONTROLLER_MUST_RX && !xfer->rx_buf)
                max_rx = max(size_t(xfer->len), max_rx);
        }
        if (max_tx) {
            void* tmp = krealloc(ctlr->dummy_tx, max_tx, GFP_KERNEL | GFP_DMA);
            // krealloc leaves the old block alone when it fails, and dummy_tx still points to it,
            // so the block is freed at the next teardown.
            if (!tmp)
                return -ENOMEM;
            ctlr->dummy_tx = tmp;
            // Cleared for each message that needs it, so the device is sent zeros and not old
            // memory contents. The receive buffer needs no clearing, as what lands in it is thrown
            // away.
            memset(tmp, 0, max_tx);
        }
        if (max_rx) {
            void* tmp = krealloc(ctlr->dummy_rx, max_rx, GFP_KERNEL | GFP_DMA);
            if (!tmp)
                return -ENOMEM;
            ctlr->dummy_rx = tmp;
        }
        if (max_tx || max_rx) {
            for (spi_transfer* xfer : list_entries(&msg->transfers, &spi_transfer::transfer_list)) {
                // A transfer of length 0 stays without buffers; spi_transfer_one_message then does
                // not call the driver for it and just applies its delay and select change.
                if (!xfer->len)
                    continue;
                if (!xfer->tx_buf)
                    xfer->tx_buf = ctlr->dummy_tx;
                if (!xfer->rx_buf)
                    xfer->rx_buf = ctlr->dummy_rx;
            }
        }
    }
    return __spi_map_msg(ctlr, msg);
}

// ---- the pump ----

// One pass: take the next message and run it, or tear an idle controller down (the thread
// only). The caller of a synchronous message runs it with `in_kthread` false.
void __spi_pump_messages(spi_controller* ctlr, bool in_kthread)
{
    bool was_busy;
    {
        irq_save_guard irq;
        // cur_msg is the claim on the controller. A second pump backs off here without losing
        // work, since finalizing the current message queues the pump again.
        if (ctlr->cur_msg)
            return;
        // The thread is tearing the hardware down with interrupts enabled. The work is queued
        // again, so that the message is looked at after the teardown has ended.
        if (ctlr->idling) {
            kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
            return;
        }
        if (list_empty(&ctlr->queue) || !ctlr->running) {
            if (!ctlr->busy)
                return;
            if (!in_kthread) {
                kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
                return;
            }
            ctlr->busy = false;
            ctlr->idling = true;
            // The hook that unprepares the hardware may take long or sleep, so interrupts are
            // enabled for it. busy is already false at this point, and idling is what keeps
            // another pump from preparing the hardware while it is being shut down.
            irq.unlock();
            kfree(ctlr->dummy_rx);
            ctlr->dummy_rx = nullptr;
            kfree(ctlr->dummy_tx);
            ctlr->dummy_tx = nullptr;
            if (ctlr->unprepare_transfer_hardware && ctlr->unprepare_transfer_hardware(ctlr))
                dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
            irq_save_guard again;
            ctlr->idling = false;
            return;
        }
        ctlr->cur_msg = list_first_entry(&ctlr->queue, &spi_message::queue);
        list_unlink_init(&ctlr->cur_msg->queue);
        // Remembers whether the hardware was already up. The prepare hook below runs just on the
        // change from idle to busy, and a run of queued messages shares one preparation.
        was_busy = ctlr->busy;
        ctlr->busy = true;
    }
    spi_message* msg = ctlr->cur_msg;

    mutex_guard io(&ctlr->io_mutex);
    if (!was_busy && ctlr->prepare_transfer_hardware) {
        int ret = ctlr->prepare_transfer_hardware(ctlr);
        if (ret) {
            dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", ret);
            // The status must be set before finalizing, which wakes the submitter to read it. The
            // error paths below keep the same order.
            msg->status = ret;
            spi_finalize_current_message(ctlr);
            return;
        }
    }
    if (ctlr->prepare_message) {
        int ret = ctlr->prepare_message(ctlr, msg);
        if (ret) {
            dev_err(&ctlr->dev, "failed to prepare message: %d\n", ret);
            msg->status = ret;
            spi_finalize_current_message(ctlr);
            return;
        }
        ctlr->cur_msg_prepared = true;
    }
    // Mapping comes after prepare_message, because that hook may split or replace transfers and
    // the mapping has to be made for the ones that will really be sent.
    int ret = spi_map_msg(ctlr, msg);
    if (ret) {
        msg->status = ret;
        spi_finalize_current_message(ctlr);
        return;
    }
    ret = ctlr->transfer_one_message(ctlr, msg);
    if (ret)
        dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
    io.unlock();
    if (!ret && need_resched())
        _cond_resched();
}

void spi_pump_messages(kthread_work* work)
{
    __spi_pump_messages(container_of(work, &spi_controller::pump_messages), true);
}

// Puts the message at the tail of the queue and wakes the pump if asked to. __spi_sync passes
// need_pump as false because it goes on to pump in its own context.
int __spi_queued_transfer(spi_device* spi, spi_message* msg, bool need_pump)
{
    spi_controller* ctlr = spi->controller;
    irq_save_guard irq;
    if (!ctlr->running)
        return -ESHUTDOWN;
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_push_back(&msg->queue, &ctlr->queue);
    // A busy controller needs no wake-up: either a message is running, and its finalizing queues
    // the pump, or that pump work is already waiting and will find the new entry.
    if (!ctlr->busy && need_pump)
        kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
    return 0;
}

int spi_queued_transfer(spi_device* spi, spi_message* msg) { return __spi_queued_transfer(spi, msg, true); }

// ---- validation and submission ----

int __spi_validate(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    if (list_empty(&message->transfers))
        return -EINVAL;

    // Chip select per word: the core makes each word a transfer of its own and deselects
    // between them, where the controller cannot or the select is a GPIO.
    if ((spi->mode & SPI_CS_WORD) && (!(ctlr->mode_bits & SPI_CS_WORD) || spi->cs_gpiod ||
                                      spi_cs_gpio_valid(spi->cs_gpio))) {
        // The bits of a word rounded up to bytes: 12 or 16 bits give 2, so a 6-byte transfer of
        // 16-bit words becomes three of 2 bytes. message->spi is set first because the split uses
        // it for its log and counters.
        size_t maxsize = (spi->bits_per_word + 7u) / 8u;
        message->spi = spi;
        int ret = spi_split_transfers_maxsize(ctlr, message, maxsize, GFP_KERNEL);
        if (ret)
            return ret;
        for (spi_transfer* xfer : list_entries(&message->transfers, &spi_transfer::transfer_list)) {
            // The last transfer keeps the cs_change its submitter gave it, as there the flag means
            // staying selected after the message.
            if (list_is_last(&xfer->transfer_list, &message->transfers))
                break;
            xfer->cs_change = 1;
        }
    }

    if ((ctlr->flags & SPI_CONTROLLER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
        for (spi_transfer* xfer : list_entries(&message->transfers, &spi_transfer::transfer_list)) {
            if (xfer->rx_buf && xfer->tx_buf)
                return -EINVAL;
            if ((ctlr->flags & SPI_CONTROLLER_NO_TX) && xfer->tx_buf)
                return -EINVAL;
            if ((ctlr->flags & SPI_CONTROLLER_NO_RX) && xfer->rx_buf)
                return -EINVAL;
        }
    }

    message->frame_length = 0;
    for (spi_transfer* xfer : list_entries(&message->transfers, &spi_transfer::transfer_list)) {
        xfer->effective_speed_hz = 0;
        message->frame_length += xfer->len;
        if (!xfer->bits_per_word)
            xfer->bits_per_word = spi->bits_per_word;
        // The order matters: the device's speed fills the gap first, then the controller's maximum
        // caps the result, and the minimum is checked further down against the final value. A
        // speed that is too high is lowered, while one that is too low is refused.
        if (!xfer->speed_hz)
            xfer->speed_hz = spi->max_speed_hz;
        if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz)
            xfer->speed_hz = ctlr->max_speed_hz;
        // An empty mask means the controller states no limits. The test for more than 32 bits
        // comes first so that the mask macro is not used with a width that has no bit in a 32-bit
        // mask.
        if (ctlr->bits_per_word_mask &&
            (xfer->bits_per_word > 32 || !(ctlr->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word))))
            return -EINVAL;
        // A word is moved whole: lengths must be a multiple of the word's bytes.
        if (xfer->bits_per_word > 8 && xfer->bits_per_word <= 16 && (xfer->len % 2))
            return -EINVAL;
        if (xfer->bits_per_word > 16 && xfer->bits_per_word <= 32 && (xfer->len % 4))
            return -EINVAL;
        if (xfer->speed_hz && ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz)
            return -EINVAL;
        if (xfer->tx_buf) {
            if (!xfer->tx_nbits)
                xfer->tx_nbits = 1;
            if (xfer->tx_nbits != 1 && xfer->tx_nbits != 2 && xfer->tx_nbits != 4)
                return -EINVAL;
            // Quad mode implies dual: two data lines are accepted if the device has either flag,
            // four need the quad flag. The receive side follows the same rule.
            if (xfer->tx_nbits == 2 && !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD)))
                return -EINVAL;
            if (xfer->tx_nbits == 4 && !(spi->mode & SPI_TX_QUAD))
                return -EINVAL;
        }
        if (xfer->rx_buf) {
            if (!xfer->rx_nbits)
                xfer->rx_nbits = 1;
            if (xfer->rx_nbits != 1 && xfer->rx_nbits != 2 && xfer->rx_nbits != 4)
                return -EINVAL;
            if (xfer->rx_nbits == 2 && !(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD)))
                return -EINVAL;
            if (xfer->rx_nbits == 4 && !(spi->mode & SPI_RX_QUAD))
                return -EINVAL;
        }
        if (xfer->word_delay_usecs < spi->word_delay_usecs)
            xfer->word_delay_usecs = spi->word_delay_usecs;
    }
    message->status = -EINPROGRESS;
    return 0;
}

int __spi_async(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    if (!ctlr->transfer)
        return -ENOTSUPP;
    message->spi = spi;
    stat_inc2(ctlr, spi, &spi_statistics::spi_async);
    return ctlr->transfer(spi, message);
}

void spi_complete(void* arg) { complete(static_cast<completion*>(arg)); }

// Submits a message and sleeps until it is complete. The completion lives on this stack frame,
// which is why the function must not return while the message is queued.
int __spi_sync(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    int status = __spi_validate(spi, message);
    if (status)
        return status;
    completion done;
    init_completion(&done);
    message->complete = spi_complete;
    message->context = &done;
    message->spi = spi;
    stat_inc2(ctlr, spi, &spi_statistics::spi_sync);

    // Comparing the hook tells whether the controller uses the queue of this file or brings its
    // own transfer method, which cannot be pumped from here.
    if (ctlr->transfer == spi_queued_transfer) {
        status = __spi_queued_transfer(spi, message, false);
    } else {
        status = spi_async_locked(spi, message);
    }
    if (status) {
        message->context = nullptr;
        return status;
    }
    if (ctlr->transfer == spi_queued_transfer) {
        stat_inc2(ctlr, spi, &spi_statistics::spi_sync_immediate);
        // This may run an older message that was ahead in the queue, or return at once if one is
        // already running. In both cases finalizing that one wakes the thread, which gets to ours,
        // and the wait below covers every case.
        __spi_pump_messages(ctlr, false);
    }
    wait_for_completion(&done);
    status = message->status;
    message->context = nullptr;
    return status;
}

// The replacement's release: the removed transfers go back where they were.
void __spi_replace_transfers_release(spi_controller* ctlr, spi_message* msg, void* res)
{
    auto* rxfer = static_cast<spi_replaced_transfers*>(res);
    if (rxfer->release)
        rxfer->release(ctlr, msg, res);
    list_join_front(&rxfer->replaced_transfers, rxfer->replaced_after);
    for (size_t i = 0; i < rxfer->inserted; i++)
        list_unlink(&rxfer->inserted_transfers[i].transfer_list);
}

// Users of a resource hold a pointer to its payload; this steps back to the header in front of it.
// It is valid just for pointers that came from spi_res_alloc.
spi_res* res_of(void* data)
{
    return reinterpret_cast<spi_res*>(static_cast<u8*>(data) - offsetof(spi_res, data));
}

size_t offset_in_page(const void* p) { return reinterpret_cast<uintptr_t>(p) & (PAGE_SIZE - 1); }

}  // namespace

const attribute_group spi_device_statistics_group = {"statistics", nullptr, nullptr, device_stat_list.attrs, nullptr};
const attribute_group spi_controller_statistics_group = {"statistics", nullptr, nullptr, controller_stat_list.attrs,
                                                         nullptr};

void spi_statistics_add_transfer_stats(spi_statistics* stats, spi_transfer* xfer, spi_controller* ctlr)
{
    // fls gives the position of the highest set bit, so 4096 bytes give 13 - 1 = 12, the bucket
    // for 4096 to 8191. Longer transfers are capped at the last bucket, and length 0 is counted in
    // the first because it has no highest bit.
    int l2len = xfer->len ? min(fls(xfer->len) - 1, int(SPI_STATISTICS_HISTO_SIZE) - 1) : 0;
    irq_save_guard irq;
    stats->transfers++;
    stats->transfer_bytes_histo[l2len]++;
    stats->bytes += xfer->len;
    // Scratch buffers count towards the total bytes but not as data sent or received, since the
    // submitter did not supply them.
    if (xfer->tx_buf && xfer->tx_buf != ctlr->dummy_tx)
        stats->bytes_tx += xfer->len;
    if (xfer->rx_buf && xfer->rx_buf != ctlr->dummy_rx)
        stats->bytes_rx += xfer->len;
}

// ---- queue control ----

int spi_controller_initialize_queue(spi_controller* ctlr)
{
    ctlr->transfer = spi_queued_transfer;
    // A driver that handles messages itself keeps its hook; the default loop fills the gap for one
    // that supplies transfer_one.
    if (!ctlr->transfer_one_message)
        ctlr->transfer_one_message = spi_transfer_one_message;
    ctlr->running = false;
    ctlr->busy = false;
    kthread_init_worker(&ctlr->kworker);
    ctlr->kworker_task = kthread_create(kthread_worker_fn, &ctlr->kworker, "%s", dev_name(&ctlr->dev));
    if (IS_ERR(ctlr->kworker_task)) {
        dev_err(&ctlr->dev, "failed to create message pump task\n");
        int ret = int(PTR_ERR(ctlr->kworker_task));
        ctlr->kworker_task = nullptr;
        dev_err(&ctlr->dev, "problem initializing queue\n");
        return ret;
    }
    wake_up_process(ctlr->kworker_task);
    kthread_init_work(&ctlr->pump_messages, spi_pump_messages);
    if (ctlr->rt)
        spi_set_thread_rt(ctlr);
    ctlr->queued = true;
    int ret = spi_start_queue(ctlr);
    if (ret) {
        dev_err(&ctlr->dev, "problem starting queue\n");
        (void)spi_destroy_queue(ctlr);
        ctlr->queued = false;
        return ret;
    }
    return 0;
}

int spi_start_queue(spi_controller* ctlr)
{
    {
        irq_save_guard irq;
        // busy is checked as well as running, because a controller that has not been torn down yet
        // must not have its cur_msg reset underneath it.
        if (ctlr->running || ctlr->busy)
            return -EBUSY;
        ctlr->running = true;
        ctlr->cur_msg = nullptr;
    }
    kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
    return 0;
}

int spi_stop_queue(spi_controller* ctlr)
{
    // The queue drains in the pump thread: give it time, a bounded number of times.
    unsigned long flags = local_irq_save();
    for (unsigned limit = SPI_STOP_TRIES; (!list_empty(&ctlr->queue) || ctlr->busy) && limit; limit--) {
        local_irq_restore(flags);
        usleep_range(10000, 11000);
        flags = local_irq_save();
    }
    // Tested again with interrupts masked, and running is cleared under the same mask, so no
    // message can be queued between the check and the stop. From then on submissions get
    // -ESHUTDOWN.
    bool drained = list_empty(&ctlr->queue) && !ctlr->busy;
    if (drained)
        ctlr->running = false;
    local_irq_restore(flags);
    if (!drained) {
        dev_warn(&ctlr->dev, "could not stop message queue\n");
        return -EBUSY;
    }
    return 0;
}

int spi_destroy_queue(spi_controller* ctlr)
{
    int ret = spi_stop_queue(ctlr);
    // If the queue did not drain, the thread is left alive, because it is still needed for the
    // messages that are waiting.
    if (ret) {
        dev_err(&ctlr->dev, "problem destroying queue\n");
        return ret;
    }
    // Pump work may still be queued even though the controller is idle; it has to finish before
    // its thread is stopped.
    kthread_flush_worker(&ctlr->kworker);
    kthread_stop(ctlr->kworker_task);
    return 0;
}

void spi_set_thread_rt(spi_controller* ctlr)
{
    dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
    if (!ctlr->kworker_task)
        return;
    sched_param param = {};
    param.sched_priority = 50;
    (void)sched_setscheduler_nocheck(ctlr->kworker_task, SCHED_FIFO, &param);
}

// Makes one pass in the caller's context, so it runs one message at most and leaves further ones
// to the thread. It does nothing for controllers with their own transfer method.
void spi_flush_queue(spi_controller* ctlr)
{
    if (ctlr->transfer == spi_queued_transfer)
        __spi_pump_messages(ctlr, false);
}

// ---- submission ----

int spi_async(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    // Validation is done before interrupts are masked, since it may split transfers and allocate
    // with GFP_KERNEL, which can sleep. The lock flag is tested under the same mask as the
    // submission, so the bus cannot become locked in between.
    irq_save_guard irq;
    if (ctlr->bus_lock_flag)
        return -EBUSY;
    return __spi_async(spi, message);
}

int spi_async_locked(spi_device* spi, spi_message* message)
{
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    irq_save_guard irq;
    return __spi_async(spi, message);
}

int spi_sync(spi_device* spi, spi_message* message)
{
    mutex_guard g(&spi->controller->bus_lock_mutex);
    return __spi_sync(spi, message);
}

// Takes no mutex, for a caller that holds bus_lock_mutex already; spi_sync would block on it.
int spi_sync_locked(spi_device* spi, spi_message* message) { return __spi_sync(spi, message); }

int spi_write_then_read(spi_device* spi, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx)
{
    u8* local_buf;
    bool shared = false;
    // A short exchange uses the preallocated buffer if it exists and is free. trylock avoids
    // waiting behind another caller's transfer; the loser allocates a buffer of its own.
    if (size_t(n_tx) + n_rx <= SPI_BUFSIZ && spi_shared_buf && mutex_trylock(&spi_shared_buf_lock)) {
        local_buf = spi_shared_buf;
        shared = true;
    } else {
        local_buf = static_cast<u8*>(kmalloc(max(SPI_BUFSIZ, size_t(n_tx) + n_rx), GFP_KERNEL | GFP_DMA));
        if (!local_buf)
            return -ENOMEM;
    }
    spi_transfer x[2] = {};
    spi_message message;
    spi_message_init(&message);
    if (n_tx) {
        x[0].len = n_tx;
        spi_message_add_tail(&x[0], &message);
    }
    if (n_rx) {
        x[1].len = n_rx;
        spi_message_add_tail(&x[1], &message);
    }
    // The data is copied both ways through one DMA-capable block, so txbuf and rxbuf can be
    // ordinary memory, even on the stack. The received part follows the sent part: with n_tx 3 and
    // n_rx 5, bytes 0 to 2 go out and bytes 3 to 7 come in.
    memcpy(local_buf, txbuf, n_tx);
    x[0].tx_buf = local_buf;
    x[1].rx_buf = local_buf + n_tx;
    int status = spi_sync(spi, &message);
    // rxbuf is left untouched when the exchange fails.
    if (status == 0)
        memcpy(rxbuf, x[1].rx_buf, n_rx);
    if (shared)
        mutex_unlock(&spi_shared_buf_lock);
    else
        kfree(local_buf);
    return status;
}

// ---- driver side ----

spi_message* spi_get_next_queued_message(spi_controller* ctlr)
{
    irq_save_guard irq;
    return list_first_entry_or_null(&ctlr->queue, &spi_message::queue);
}

void spi_finalize_current_message(spi_controller* ctlr)
{
    spi_message* mesg;
    {
        irq_save_guard irq;
        mesg = ctlr->cur_msg;
    }
    // The scratch pointers are taken out again so that the submitter gets its transfers back as it
    // passed them, and a reused message does not point into a buffer freed at idle.
    for (spi_transfer* xfer : list_entries(&mesg->transfers, &spi_transfer::transfer_list)) {
        if (xfer->tx_buf && xfer->tx_buf == ctlr->dummy_tx)
            xfer->tx_buf = nullptr;
        if (xfer->rx_buf && xfer->rx_buf == ctlr->dummy_rx)
            xfer->rx_buf = nullptr;
    }
    __spi_unmap_msg(ctlr, mesg);
    ctlr->cur_msg_mapped = false;
    // Must come after the unmapping, which walks the split transfers that were mapped. Releasing
    // them first would put the originals back and free the copies along with their scatter tables.
    spi_res_release(ctlr, mesg);
    if (ctlr->cur_msg_prepared && ctlr->unprepare_message) {
        int ret = ctlr->unprepare_message(ctlr, mesg);
        if (ret)
            dev_err(&ctlr->dev, "failed to unprepare message: %d\n", ret);
    }
    {
        irq_save_guard irq;
        // Frees the controller for the next message and queues the pump in one masked step. With
        // an empty queue, that pass of the thread is what tears the idle hardware down.
        ctlr->cur_msg = nullptr;
        ctlr->cur_msg_prepared = false;
        kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
    }
    mesg->state = nullptr;
    // The last use of the message: the callback may wake a submitter whose message is on its stack
    // and is gone a moment later.
    if (mesg->complete)
        mesg->complete(mesg->context);
}

void spi_finalize_current_transfer(spi_controller* ctlr) { complete(&ctlr->xfer_completion); }

// ---- message resources ----

void* spi_res_alloc(spi_device*, spi_res_release_t release, size_t size, gfp_t gfp)
{
    size_t total;
    if (__builtin_add_overflow(sizeof(spi_res), size, &total))
        return nullptr;
    auto* sres = static_cast<spi_res*>(kzalloc(total, gfp));
    if (!sres)
        return nullptr;
    list_init(&sres->entry);
    sres->release = release;
    return sres->data;
}

void spi_res_free(void* res)
{
    if (!res)
        return;
    spi_res* sres = res_of(res);
    // A resource still linked to a message would be freed a second time by spi_res_release, hence
    // the warning.
    WARN_ON(!list_empty(&sres->entry));
    kfree(sres);
}

void spi_res_add(spi_message* message, void* res)
{
    spi_res* sres = res_of(res);
    WARN_ON(!list_empty(&sres->entry));
    list_push_back(&sres->entry, &message->resources);
}

void spi_res_release(spi_controller* ctlr, spi_message* message)
{
    // Newest first, because a later replacement may have been made among transfers that an earlier
    // one inserted. Undone in the other order, its saved list position would point into freed
    // memory.
    for (spi_res* res : list_entries_reverse_safe(&message->resources, &spi_res::entry)) {
        if (res->release)
            res->release(ctlr, message, res->data);
        list_unlink(&res->entry);
        kfree(res);
    }
}

// Takes `remove` transfers out of the message, starting at xfer_first, and puts `insert` copies of
// xfer_first in their place. The copies and the extra data share one resource, so the change is
// undone and freed when the message is released. The caller adjusts lengths and buffers of the
// copies afterwards.
spi_replaced_transfers* spi_replace_transfers(spi_message* msg, spi_transfer* xfer_first, size_t remove,
                                              size_t insert, spi_res_release_t release, size_t extradatasize,
                                              gfp_t gfp)
{
    size_t records, size;
    if (__builtin_mul_overflow(insert, sizeof(spi_transfer), &records) ||
        __builtin_add_overflow(records, sizeof(spi_replaced_transfers), &size) ||
        __builtin_add_overflow(size, extradatasize, &size))
        return ERR_PTR<spi_replaced_transfers>(-ENOMEM);
    auto* rxfer = static_cast<spi_replaced_transfers*>(
        spi_res_alloc(msg->spi, __spi_replace_transfers_release, size, gfp));
    if (!rxfer)
        return ERR_PTR<spi_replaced_transfers>(-ENOMEM);
    rxfer->release = release;
    if (extradatasize)
        rxfer->extradata = &rxfer->inserted_transfers[insert];
    list_init(&rxfer->replaced_transfers);
    // The element before the first removed transfer marks the place. It stays on the list through
    // the change, so it serves both the insertion here and the later restore.
    rxfer->replaced_after = xfer_first->transfer_list.prev;

    for (size_t i = 0; i < remove; i++) {
        list_head* next = rxfer->replaced_after->next;
        // Reaching the list head means there are too few transfers. Those already moved are put
        // back in their old order, and the resource, not yet added to the message, is freed
        // directly.
        if (next == &msg->transfers) {
            dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
            list_join_front(&rxfer->replaced_transfers, rxfer->replaced_after);
            spi_res_free(rxfer);
            return ERR_PTR<spi_replaced_transfers>(-EINVAL);
        }
        list_move_back(next, &rxfer->replaced_transfers);
    }

    // Inserting from the last copy to the first, each directly behind the same element, leaves
    // them in ascending order on the list.
    for (size_t i = insert; i-- > 0;) {
        spi_transfer* xfer = &rxfer->inserted_transfers[i];
        memcpy(static_cast<void*>(xfer), xfer_first, sizeof(*xfer));
        list_push_front(&xfer->transfer_list, rxfer->replaced_after);
        // The select change and the delay belong to the end of the original transfer, so just the
        // last copy keeps them; otherwise they would act in the middle of the data.
        if (i + 1 != insert) {
            xfer->cs_change = 0;
            xfer->delay_usecs = 0;
        }
    }
    rxfer->inserted = insert;
    spi_res_add(msg, rxfer);
    return rxfer;
}

namespace {

int __spi_split_transfer_maxsize(spi_controller* ctlr, spi_message* msg, spi_transfer** xferp, size_t maxsize,
                                 gfp_t gfp)
{
    spi_transfer* xfer = *xferp;
    size_t count = div_round_up(size_t(xfer->len), maxsize);
    spi_replaced_transfers* srt = spi_replace_transfers(msg, xfer, 1, count, nullptr, 0, gfp);
    if (IS_ERR(srt))
        return int(PTR_ERR(srt));
    xfer = srt->inserted_transfers;
    // The copies start out with the full length and the original buffer addresses, and are now cut
    // to their slices. With 10 bytes and a maxsize of 4 there are three: offset 0 with 4 bytes,
    // offset 4 with 4, and offset 8 with the remaining 2.
    xfer[0].len = u32(min(maxsize, size_t(xfer[0].len)));
    for (size_t i = 1, offset = maxsize; i < srt->inserted; offset += maxsize, i++) {
        if (xfer[i].rx_buf)
            xfer[i].rx_buf = static_cast<u8*>(xfer[i].rx_buf) + offset;
        // A DMA address of 0 means that none was supplied, and it has to stay 0 rather than turn
        // into a bare offset.
        if (xfer[i].rx_dma)
            xfer[i].rx_dma += dma_addr_t(offset);
        if (xfer[i].tx_buf)
            xfer[i].tx_buf = static_cast<const u8*>(xfer[i].tx_buf) + offset;
        if (xfer[i].tx_dma)
            xfer[i].tx_dma += dma_addr_t(offset);
        xfer[i].len = u32(min(maxsize, size_t(xfer[i].len) - offset));
    }
    *xferp = &xfer[srt->inserted - 1];
    stat_inc2(ctlr, msg->spi, &spi_statistics::transfers_split_maxsize);
    return 0;
}

}  // namespace

int spi_split_transfers_maxsize(spi_controller* ctlr, spi_message* msg, size_t maxsize, gfp_t gfp)
{
    // The list changes under the walk: continue after the last copy of each split.
    for (list_head* pos = msg->transfers.next; pos != &msg->transfers; pos = pos->next) {
        spi_transfer* xfer = list_entry(pos, &spi_transfer::transfer_list);
        if (xfer->len > maxsize) {
            int ret = __spi_split_transfer_maxsize(ctlr, msg, &xfer, maxsize, gfp);
            if (ret)
                return ret;
            // The split transfer is off the list now, so its next pointer no longer leads through
            // the message. Going on from the last copy also avoids looking at the new pieces
            // again.
            pos = &xfer->transfer_list;
        }
    }
    return 0;
}

// ---- DMA mapping of one buffer ----

int spi_map_buf(spi_controller* ctlr, device* dev, sg_list_table* sgt, void* buf, size_t len,
                dma_data_direction dir)
{
    size_t max_seg_size = dev->dma_segment_params && dev->dma_segment_params->max_segment_size
                              ? dev->dma_segment_params->max_segment_size
                              : 65536;
    bool vmalloced = is_vmalloc_addr(buf);
    size_t desc_len;
    size_t sgs;
    if (vmalloced) {
        desc_len = min(max_seg_size, size_t(PAGE_SIZE));
        // Pages of a vmalloc area are not contiguous in physical memory, so each needs an entry,
        // and the start offset can add one. With 4096-byte pages, 5000 bytes starting at offset
        // 3000 take two entries, of 1096 and 3904 bytes.
        sgs = div_round_up(len + offset_in_page(buf), desc_len);
    } else if (kernel_linear_address(buf)) {
        desc_len = min(max_seg_size, size_t(ctlr->max_dma_len));
        // Linear memory is contiguous, so an entry can be as long as the device and the controller
        // allow. With a limit of 65536, 100000 bytes give entries of 65536 and 34464.
        sgs = div_round_up(len, desc_len);
    } else {
        return -EINVAL;
    }
    int ret = sg_alloc_table(sgt, unsigned(sgs), GFP_KERNEL);
    if (ret != 0)
        return ret;
    scatterlist* sg = sgt->first_entry;
    u8* p = static_cast<u8*>(buf);
    for (size_t i = 0; i < sgs; i++) {
        if (vmalloced) {
            size_t min_len = min(min(desc_len, len), size_t(PAGE_SIZE - offset_in_page(p)));
            page* vm_page = vmalloc_to_page(p);
            if (!vm_page) {
                sg_free_table(sgt);
                return -ENOMEM;
            }
            sg_set_page(sg, vm_page, unsigned(min_len), unsigned(offset_in_page(p)));
            p += min_len;
            len -= min_len;
        } else {
            size_t min_len = min(len, desc_len);
            sg_set_buf(sg, p, unsigned(min_len));
            p += min_len;
            len -= min_len;
        }
        sg = sg_next(sg);
    }
    ret = dma_map_sg(dev, sgt->first_entry, int(sgt->entry_count), dir);
    // dma_map_sg reports failure as 0 entries, which is turned into an error code here because 0
    // means success to the callers.
    if (!ret)
        ret = -ENOMEM;
    if (ret < 0) {
        sg_free_table(sgt);
        return ret;
    }
    // The mapping may merge neighbouring entries, so this count can be lower than entry_count.
    // Unmapping still has to pass entry_count, the number given to dma_map_sg.
    sgt->mapped_count = unsigned(ret);
    return 0;
}

void spi_unmap_buf(spi_controller*, device* dev, sg_list_table* sgt, dma_data_direction dir)
{
    // An empty table counts as not mapped. Callers can therefore unmap both directions of a
    // transfer without checking which of them had a buffer.
    if (sgt->entry_count) {
        dma_unmap_sg(dev, sgt->first_entry, int(sgt->entry_count), dir);
        sg_free_table(sgt);
    }
}

}  // namespace varnu
