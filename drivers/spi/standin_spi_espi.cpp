// Stand-in for the SPI core calls the memory layer and the eSPI driver make, until the core
// lands (deleted then): a controller record with its private area, registration that only
// ties the controller's reference to its parent, and a synchronous path that hands the
// message to the controller's transfer_one_message in the caller.
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/spi.h>

namespace varnu {
namespace {

void controller_release(device* dev)
{
    kfree(container_of(dev, &spi_controller::dev));
}

void controller_put_action(void* data) { spi_controller_put(static_cast<spi_controller*>(data)); }

void sync_done(void* context) { complete(static_cast<completion*>(context)); }

}  // namespace

spi_controller* __spi_alloc_controller(device* dev, unsigned size, bool slave)
{
    if (!dev)
        return nullptr;
    // Zeroed memory is the record's initial state (its worker cannot be constructed alone).
    auto* ctlr = static_cast<spi_controller*>(kzalloc(sizeof(spi_controller) + size, GFP_KERNEL));
    if (!ctlr)
        return nullptr;
    device_initialize(&ctlr->dev);
    ctlr->dev.release = controller_release;
    ctlr->dev.parent = dev;
    ctlr->bus_num = -1;
    ctlr->num_chipselect = 1;
    ctlr->slave = slave;
    mutex_init(&ctlr->io_mutex);
    mutex_init(&ctlr->bus_lock_mutex);
    spi_controller_set_devdata(ctlr, ctlr + 1);
    return ctlr;
}

int devm_spi_register_controller(device* dev, spi_controller* ctlr)
{
    if (!ctlr->num_chipselect)
        return -EINVAL;
    return devm_add_action(dev, controller_put_action, ctlr);
}

void spi_finalize_current_message(spi_controller* ctlr)
{
    spi_message* m = ctlr->cur_msg;
    ctlr->cur_msg = nullptr;
    m->state = nullptr;
    if (m->complete)
        m->complete(m->context);
}

int spi_sync(spi_device* spi, spi_message* m)
{
    spi_controller* ctlr = spi->controller;
    if (list_empty(&m->transfers))
        return -EINVAL;
    m->spi = spi;
    m->frame_length = 0;
    for (spi_transfer* t : list_entries(&m->transfers, &spi_transfer::transfer_list)) {
        m->frame_length += t->len;
        if (!t->bits_per_word)
            t->bits_per_word = spi->bits_per_word ? spi->bits_per_word : 8;
        if (!t->speed_hz)
            t->speed_hz = spi->max_speed_hz;
    }
    completion done;
    init_completion(&done);
    m->complete = sync_done;
    m->context = &done;
    m->status = -EINPROGRESS;
    m->actual_length = 0;
    mutex_lock(&ctlr->bus_lock_mutex);
    mutex_lock(&ctlr->io_mutex);
    ctlr->cur_msg = m;
    (void)ctlr->transfer_one_message(ctlr, m);
    mutex_unlock(&ctlr->io_mutex);
    mutex_unlock(&ctlr->bus_lock_mutex);
    wait_for_completion(&done);
    m->context = nullptr;
    return m->status;
}

void spi_flush_queue(spi_controller*) {}

int __spi_register_driver(module* owner, spi_driver* sdrv)
{
    sdrv->driver.owner = owner;
    return 0;
}

int spi_map_buf(spi_controller*, device*, sg_list_table*, void*, size_t, dma_data_direction) { return 0; }
void spi_unmap_buf(spi_controller*, device*, sg_list_table*, dma_data_direction) {}

}  // namespace varnu
