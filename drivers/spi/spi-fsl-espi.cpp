// The SoC's enhanced SPI controller ("fsl_espi"). Each SPI message becomes one hardware
// transaction of at most 64 KiB: the command register gets the whole length, and the
// interrupt handler keeps the 32-byte transmit FIFO fed and the receive FIFO drained, walking
// the message's transfers with one cursor per direction.
//
// Only the interrupt handler moves the cursors once the first FIFO fill (done with interrupts
// masked) is over, until it completes `done`; the core's pump runs one message at a time under
// the controller's io_mutex, so there is never a second transaction to race with.
#include <varnu/byteorder.h>
#include <varnu/completion.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/fsl_soc.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spi.h>
#include <varnu/spi/fsl_espi.h>

#include <asm/delay.h>
#include <asm/io.h>

namespace varnu {
namespace {

struct fsl_espi {
    device* dev;
    void __iomem* reg_base;
    list_head* m_transfers;
    spi_transfer* tx_t;
    u32 tx_pos;
    bool tx_done;
    spi_transfer* rx_t;
    u32 rx_pos;
    bool rx_done;
    bool swab;
    u32 rxskip;
    u32 spibrg;
    completion done;
};

struct fsl_espi_cs {
    u32 hw_mode;
};

u32 espi_read(fsl_espi* espi, u32 offset) { return ioread32be(static_cast<u8 __iomem*>(espi->reg_base) + offset); }
void espi_write(fsl_espi* espi, u32 offset, u32 val)
{
    iowrite32be(val, static_cast<u8 __iomem*>(espi->reg_base) + offset);
}

u32 swap_halves(u32 v) { return ((v & 0x00ff00ffu) << 8) | ((v >> 8) & 0x00ff00ffu); }

// FIFO accesses are 32 bits wide while four bytes remain; a 16-bit tail is one access only
// when its bytes are swapped (and there is a buffer to swap), else bytes one at a time.
u32 access_width(u32 left, const void* buf, bool swab)
{
    if (left >= 4)
        return 4;
    return left >= 2 && buf && swab ? 2 : 1;
}

// The transfer after `t` in the current message, or null after the last one.
spi_transfer* next_transfer(fsl_espi* espi, spi_transfer* t)
{
    if (list_is_last(&t->transfer_list, espi->m_transfers))
        return nullptr;
    return list_entry(t->transfer_list.next, &spi_transfer::transfer_list);
}

// The prescaler setting of a clock: the field holds 0..15, so a clock below spibrg / 1024
// cannot be reached even with the extra divide-by-16 and is refused.
int espi_clock_bits(u32 spibrg, u32 hz, u32* bits)
{
    if (!hz)
        return -EINVAL;
    u64 pm = div_round_up<u64>(spibrg, 4 * u64(hz)) - 1;
    *bits = 0;
    if (pm > 15) {
        *bits = CSMODE_DIV16;
        pm = div_round_up<u64>(spibrg, 64 * u64(hz)) - 1;
        if (pm > 15)
            return -EINVAL;
    }
    *bits |= CSMODE_PM(u32(pm));
    return 0;
}

// Sets the word size and clock in the cached chip-select mode and writes the register when
// the result differs from `old`, the value the register holds.
int fsl_espi_setup_transfer(spi_device* spi, unsigned bits_per_word, u32 hz, u32 old)
{
    auto* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(spi->controller));
    auto* cs = static_cast<fsl_espi_cs*>(spi->controller_state);
    u32 clock;
    int ret = espi_clock_bits(espi->spibrg, hz, &clock);
    if (ret)
        return ret;
    cs->hw_mode &= ~(CSMODE_DIV16 | CSMODE_PM_MASK | CSMODE_LEN_MASK);
    cs->hw_mode |= CSMODE_LEN(bits_per_word - 1) | clock;
    if (cs->hw_mode != old)
        espi_write(espi, ESPI_SPMODEx(spi->chip_select), cs->hw_mode);
    return 0;
}

void fsl_espi_fill_tx_fifo(fsl_espi* espi, u32 events)
{
    u32 free = events ? SPIE_TXCNT(events) : ESPI_FIFO_SIZE;
    u8 __iomem* fifo = static_cast<u8 __iomem*>(espi->reg_base) + ESPI_SPITF;
    for (;;) {
        spi_transfer* t = espi->tx_t;
        const u8* buf = static_cast<const u8*>(t->tx_buf);
        u32 left = t->len - espi->tx_pos;
        while (left > 0 && free >= min(4u, left)) {
            const u8* p = buf ? buf + espi->tx_pos : nullptr;
            u32 n = access_width(left, p, espi->swab);
            if (n == 4) {
                u32 v = p ? get_unaligned_be32(p) : 0;
                iowrite32be(espi->swab ? swap_halves(v) : v, fifo);
            } else if (n == 2) {
                iowrite16be(swab16(get_unaligned_be16(p)), fifo);
            } else {
                iowrite8(p ? *p : 0, fifo);
            }
            espi->tx_pos += n;
            left -= n;
            free -= n;
        }
        if (left)
            return;
        spi_transfer* next = next_transfer(espi, t);
        // With receive skip the single transmit transfer is all that goes out.
        if (!next || espi->rxskip) {
            espi->tx_done = true;
            return;
        }
        espi->tx_t = next;
        espi->tx_pos = 0;
        if (!free)
            return;
    }
}

void fsl_espi_read_rx_fifo(fsl_espi* espi, u32 events)
{
    u32 avail = SPIE_RXCNT(events);
    u8 __iomem* fifo = static_cast<u8 __iomem*>(espi->reg_base) + ESPI_SPIRF;
    for (;;) {
        spi_transfer* t = espi->rx_t;
        u8* buf = static_cast<u8*>(t->rx_buf);
        u32 left = t->len - espi->rx_pos;
        while (left > 0 && avail >= min(4u, left)) {
            u8* p = buf ? buf + espi->rx_pos : nullptr;
            u32 n = access_width(left, p, espi->swab);
            if (n == 4) {
                u32 v = ioread32be(fifo);
                if (p)
                    put_unaligned_be32(espi->swab ? swap_halves(v) : v, p);
            } else if (n == 2) {
                put_unaligned_be16(swab16(ioread16be(fifo)), p);
            } else {
                u8 v = ioread8(fifo);
                if (p)
                    *p = v;
            }
            espi->rx_pos += n;
            left -= n;
            avail -= n;
        }
        if (left)
            return;
        spi_transfer* next = next_transfer(espi, t);
        if (!next) {
            espi->rx_done = true;
            return;
        }
        espi->rx_t = next;
        espi->rx_pos = 0;
        if (!avail)
            return;
    }
}

int fsl_espi_check_message(fsl_espi* espi, spi_message* m)
{
    if (m->frame_length > ESPI_MAX_TRANSACTION) {
        dev_err(espi->dev, "message too long, size is %u bytes\n", unsigned(m->frame_length));
        return -EMSGSIZE;
    }
    auto* first = list_first_entry(&m->transfers, &spi_transfer::transfer_list);
    for (spi_transfer* t : list_entries(&m->transfers, &spi_transfer::transfer_list)) {
        if (t->bits_per_word != first->bits_per_word || t->speed_hz != first->speed_hz) {
            dev_err(espi->dev, "bits_per_word/speed_hz should be the same for all transfers\n");
            return -EINVAL;
        }
    }
    if (!(m->spi->mode & SPI_LSB_FIRST) && first->bits_per_word != 8 && first->bits_per_word != 16) {
        dev_err(espi->dev, "MSB-first transfer not supported for wordsize %u\n", unsigned(first->bits_per_word));
        return -EINVAL;
    }
    return 0;
}

// Receive skip: a short command followed by a read runs as one transaction in which the
// controller drops what comes back during the command.
u32 fsl_espi_rxskip(spi_message* m)
{
    list_head* head = &m->transfers;
    if (list_empty(head) || head->next->next == head || head->next->next->next != head)
        return 0;
    auto* t1 = list_first_entry(head, &spi_transfer::transfer_list);
    auto* t2 = list_last_entry(head, &spi_transfer::transfer_list);
    if (t1->tx_buf && !t1->rx_buf && t1->len <= ESPI_FIFO_SIZE && t2->rx_buf && !t2->tx_buf)
        return t1->len;
    return 0;
}

int fsl_espi_trans(fsl_espi* espi, spi_message* m, u32 len, unsigned bits_per_word, u32 hz, unsigned rx_nbits)
{
    spi_device* spi = m->spi;
    auto* first = list_first_entry(&m->transfers, &spi_transfer::transfer_list);
    espi->m_transfers = &m->transfers;
    espi->swab = (spi->mode & SPI_LSB_FIRST) && bits_per_word > 8;
    espi->tx_t = espi->rx_t = first;
    espi->tx_pos = espi->rx_pos = 0;
    espi->tx_done = espi->rx_done = false;
    espi->rxskip = fsl_espi_rxskip(m);
    if (espi->rxskip)
        espi->rx_t = list_last_entry(&m->transfers, &spi_transfer::transfer_list);
    if (rx_nbits == 2 && !espi->rxskip) {
        dev_err(espi->dev, "Dual output mode requires RXSKIP mode!\n");
        return -EINVAL;
    }
    auto* cs = static_cast<fsl_espi_cs*>(spi->controller_state);
    int ret = fsl_espi_setup_transfer(spi, bits_per_word, hz, cs->hw_mode);
    if (ret)
        return ret;

    reinit_completion(&espi->done);
    u32 cmd = SPCOM_CS(spi->chip_select) | SPCOM_TRANLEN(len - 1);
    u32 rx_len = len;
    if (espi->rxskip) {
        cmd |= SPCOM_RXSKIP(espi->rxskip);
        rx_len = len - espi->rxskip;
        if (rx_nbits == 2)
            cmd |= SPCOM_DO;
    }
    espi_write(espi, ESPI_SPCOM, cmd);
    // The threshold interrupt only when the reply does not fit the FIFO; else one at the end.
    espi_write(espi, ESPI_SPIM, rx_len > ESPI_FIFO_SIZE ? SPIM_DON | SPIM_RXT : SPIM_DON);
    {
        irq_save_guard irq;
        fsl_espi_fill_tx_fifo(espi, 0);
    }
    ret = 0;
    if (!wait_for_completion_timeout(&espi->done, 2 * HZ)) {
        dev_err(espi->dev, "Transfer timed out!\n");
        ret = -ETIMEDOUT;
    }
    espi_write(espi, ESPI_SPIM, 0);
    return ret;
}

int fsl_espi_transfer_one_message(spi_controller* ctlr, spi_message* m)
{
    auto* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(ctlr));
    int ret = fsl_espi_check_message(espi, m);
    u32 len = m->frame_length;
    if (!ret && len) {
        auto* first = list_first_entry(&m->transfers, &spi_transfer::transfer_list);
        unsigned delay = 0, rx_nbits = 0;
        for (spi_transfer* t : list_entries(&m->transfers, &spi_transfer::transfer_list)) {
            delay = max<unsigned>(delay, t->delay_usecs);
            rx_nbits = max<unsigned>(rx_nbits, t->rx_nbits);
        }
        ret = fsl_espi_trans(espi, m, len, first->bits_per_word, first->speed_hz, rx_nbits);
        if (!ret && delay)
            udelay(delay);
    }
    m->actual_length = ret ? 0 : len;
    if (m->status == -EINPROGRESS)
        m->status = ret;
    spi_finalize_current_message(ctlr);
    return ret;
}

int fsl_espi_setup(spi_device* spi)
{
    auto* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(spi->controller));
    auto* cs = static_cast<fsl_espi_cs*>(spi->controller_state);
    if (!cs) {
        cs = static_cast<fsl_espi_cs*>(kzalloc(sizeof(*cs), GFP_KERNEL));
        if (!cs)
            return -ENOMEM;
        spi->controller_state = cs;
    }
    // Compared with the register, not the cache: a change of the mode bits alone (same clock
    // and word size) must reach the hardware too.
    u32 old = espi_read(espi, ESPI_SPMODEx(spi->chip_select));
    cs->hw_mode = old;
    cs->hw_mode &= ~(CSMODE_CP_BEGIN_EDGECLK | CSMODE_CI_INACTIVEHIGH | CSMODE_REV);
    if (spi->mode & SPI_CPHA)
        cs->hw_mode |= CSMODE_CP_BEGIN_EDGECLK;
    if (spi->mode & SPI_CPOL)
        cs->hw_mode |= CSMODE_CI_INACTIVEHIGH;
    if (!(spi->mode & SPI_LSB_FIRST))
        cs->hw_mode |= CSMODE_REV;

    u32 mode = espi_read(espi, ESPI_SPMODE) & ~SPMODE_LOOP;
    if (spi->mode & SPI_LOOP)
        mode |= SPMODE_LOOP;
    espi_write(espi, ESPI_SPMODE, mode);

    // A default clock the prescaler cannot reach is refused here, before it is programmed.
    u32 hz = spi->max_speed_hz ? spi->max_speed_hz : spi->controller->max_speed_hz;
    if (hz < spi->controller->min_speed_hz)
        return -EINVAL;
    return fsl_espi_setup_transfer(spi, spi->bits_per_word ? spi->bits_per_word : 8, hz, old);
}

void fsl_espi_cleanup(spi_device* spi)
{
    kfree(spi->controller_state);
    spi->controller_state = nullptr;
}

size_t fsl_espi_max_message_size(spi_device*) { return ESPI_MAX_TRANSACTION; }

irqreturn_t fsl_espi_irq(int, void* context_data)
{
    auto* espi = static_cast<fsl_espi*>(context_data);
    u32 events = espi_read(espi, ESPI_SPIE);
    if (!(events & espi_read(espi, ESPI_SPIM)))
        return IRQ_UNCLAIMED;
    if (!espi->rx_done)
        fsl_espi_read_rx_fifo(espi, events);
    if (!espi->tx_done)
        fsl_espi_fill_tx_fifo(espi, events);
    if (espi->tx_done && espi->rx_done) {
        u32 spie = espi_read(espi, ESPI_SPIE);
        if (!(spie & SPIE_DON))
            dev_err(espi->dev, "Transfer done but SPIE_DON isn't set!\n");
        if (SPIE_RXCNT(spie) || SPIE_TXCNT(spie) != ESPI_FIFO_SIZE) {
            dev_err(espi->dev, "Transfer done but rx/tx fifo's aren't empty!\n");
            dev_err(espi->dev, "SPIE_RXCNT = %d, SPIE_TXCNT = %d\n", int(SPIE_RXCNT(spie)), int(SPIE_TXCNT(spie)));
        }
        complete(&espi->done);
    }
    espi_write(espi, ESPI_SPIE, events);
    return IRQ_CLAIMED;
}

void fsl_espi_init_regs(fsl_espi* espi, of_node* np, u32 num_cs)
{
    espi_write(espi, ESPI_SPMODE, 0);
    espi_write(espi, ESPI_SPIM, 0);
    espi_write(espi, ESPI_SPCOM, 0);
    espi_write(espi, ESPI_SPIE, 0xffffffff);
    for (of_node* nc = of_get_next_available_child(np, nullptr); nc; nc = of_get_next_available_child(np, nc)) {
        u32 cs, prop;
        if (of_property_read_u32(nc, "reg", &cs) || cs >= num_cs)
            continue;
        u32 csmode = CSMODE_INIT_VAL;
        if (!of_property_read_u32(nc, "fsl,csbef", &prop))
            csmode |= CSMODE_BEF(prop);
        if (!of_property_read_u32(nc, "fsl,csaft", &prop))
            csmode |= CSMODE_AFT(prop);
        espi_write(espi, ESPI_SPMODEx(cs), csmode);
        dev_info(espi->dev, "cs=%u, init_csmode=0x%x\n", cs, csmode);
    }
    espi_write(espi, ESPI_SPMODE, SPMODE_INIT_VAL);
}

int fsl_espi_probe_controller(device* dev, resource* mem, unsigned irq, u32 num_cs)
{
    spi_controller* ctlr = spi_alloc_master(dev, sizeof(fsl_espi));
    if (!ctlr)
        return -ENOMEM;
    dev_set_drvdata(dev, ctlr);
    ctlr->mode_bits = SPI_RX_DUAL | SPI_LOOP | SPI_LSB_FIRST | SPI_CS_HIGH | SPI_CPOL | SPI_CPHA;
    ctlr->dev.of_node = dev->of_node;
    ctlr->bits_per_word_mask = 0xfff8;  // 4 to 16 bits
    ctlr->num_chipselect = u16(num_cs);
    ctlr->setup = fsl_espi_setup;
    ctlr->cleanup = fsl_espi_cleanup;
    ctlr->transfer_one_message = fsl_espi_transfer_one_message;
    ctlr->max_message_size = fsl_espi_max_message_size;

    auto* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(ctlr));
    espi->dev = dev;
    int ret;
    espi->spibrg = fsl_get_sys_freq();
    if (espi->spibrg == FSL_SOC_UNKNOWN) {
        dev_err(dev, "Can't get sys frequency!\n");
        ret = -EINVAL;
        goto err;
    }
    ctlr->min_speed_hz = div_round_up<u32>(espi->spibrg, 1024);
    ctlr->max_speed_hz = div_round_up<u32>(espi->spibrg, 4);
    init_completion(&espi->done);

    espi->reg_base = devm_ioremap_resource(dev, mem);
    if (IS_ERR(espi->reg_base)) {
        ret = int(PTR_ERR(espi->reg_base));
        goto err;
    }
    ret = devm_request_irq(dev, irq, fsl_espi_irq, 0, "fsl_espi", espi);
    if (ret)
        goto err;
    fsl_espi_init_regs(espi, dev->of_node, num_cs);
    ret = devm_spi_register_controller(dev, ctlr);
    if (ret)
        goto err;
    dev_info(dev, "at 0x%p (irq = %u)\n", espi->reg_base, irq);
    return 0;
err:
    spi_controller_put(ctlr);
    return ret;
}

int of_fsl_espi_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    of_node* np = dev->of_node;
    if (of_property_read_bool(np, "mode")) {
        dev_err(dev, "mode property is not supported on ESPI!\n");
        return -EINVAL;
    }
    u32 num_cs;
    if (of_property_read_u32(np, "fsl,espi-num-chipselects", &num_cs)) {
        dev_err(dev, "No 'fsl,espi-num-chipselects' property\n");
        return -EINVAL;
    }
    resource mem;
    int ret = of_address_to_resource(np, 0, &mem);
    if (ret)
        return ret;
    unsigned irq = irq_of_parse_and_map(np, 0);
    if (!irq)
        return -EINVAL;
    return fsl_espi_probe_controller(dev, &mem, irq, num_cs);
}

// Everything the probe took is device-managed.
int of_fsl_espi_remove(platform_device*) { return 0; }

OF_MATCH_TABLE(of_fsl_espi_match, {
    {.compatible = "fsl,mpc8536-espi"},
    {},
});

}  // namespace

platform_driver fsl_espi_driver = {
    .probe = of_fsl_espi_probe,
    .remove = of_fsl_espi_remove,
    .driver = {.name = "fsl_espi", .of_match_table = of_fsl_espi_match},
};

namespace {

int fsl_espi_driver_init() { return platform_driver_register(&fsl_espi_driver); }

}  // namespace

device_initcall(fsl_espi_driver_init);

}  // namespace varnu
