// SPI memory operations over a controller: through its dedicated memory operations when it
// has them, else as one message of up to four transfers (command, address, dummy, data).
//
// Dedicated operations and direct-mapping calls run with the controller's bus_lock_mutex and
// then io_mutex held, after the message queue has been flushed once, so that no queued
// message and no other memory operation reaches the hardware meanwhile. The message path gets
// the same exclusion from spi_sync.
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/spi.h>
#include <varnu/spi/spi-mem.h>
#include <varnu/string.h>

namespace varnu {
namespace {

// Turns a described memory operation into hardware activity, and offers windowed reads and writes
// built on the same path. An operation is first checked for shape, then for bus-width support, and
// only then run by the controller's own hook or as a plain message. Windows use the controller's
// mapping hooks if creating the mapping succeeded; otherwise an access is resized and executed as
// an ordinary operation. Memory drivers are wrapped in SPI drivers whose probe allocates the
// handle that the other calls take. The device-managed variants tie a window's lifetime to a
// device.
enum class phase_dir { rx, tx };

// A wider capability implies the narrower ones: a device whose mode has only SPI_TX_QUAD passes
// for width 2 as well as 4, but not for 8. Width 0 falls to the default and is refused, so callers
// skip phases that are absent.
bool buswidth_ok(spi_mem* mem, u8 width, phase_dir dir)
{
    u32 mode = mem->spi->mode;
    bool tx = dir == phase_dir::tx;
    switch (width) {
    case 1:
        return true;
    case 2:
        return tx ? (mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL)) : (mode & (SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL));
    case 4:
        return tx ? (mode & (SPI_TX_QUAD | SPI_TX_OCTAL)) : (mode & (SPI_RX_QUAD | SPI_RX_OCTAL));
    case 8:
        return tx ? (mode & SPI_TX_OCTAL) : (mode & SPI_RX_OCTAL);
    default:
        return false;
    }
}

// Accepts 0, 1, 2, 4 and 8. Zero passes because an absent phase may leave its width unset; 6 fails
// since 6 & 5 is 4.
bool width_valid(u8 width) { return width <= 8 && (width & (width - 1)) == 0; }

// Checks shape only, not what the device can do. Both callers run it before internal_supports_op,
// so a controller's supports_op hook is not handed an operation with a missing or odd width.
int check_op(const spi_mem_op* op)
{
    if (!op->cmd.buswidth)
        return -EINVAL;
    if ((op->addr.nbytes && !op->addr.buswidth) || (op->dummy.nbytes && !op->dummy.buswidth) ||
        (op->data.nbytes && !op->data.buswidth))
        return -EINVAL;
    if (!width_valid(op->cmd.buswidth) || !width_valid(op->addr.buswidth) || !width_valid(op->dummy.buswidth) ||
        !width_valid(op->data.buswidth))
        return -EINVAL;
    return 0;
}

bool internal_supports_op(spi_mem* mem, const spi_mem_op* op)
{
    // The controller's hook replaces the default check rather than adding to it, so the mode bits
    // are not consulted here when a hook exists.
    const spi_controller_mem_ops* ops = mem->spi->controller->mem_ops;
    if (ops && ops->supports_op)
        return ops->supports_op(mem, op);
    return spi_mem_default_supports_op(mem, op);
}

// Dedicated operations take the hardware away from the message queue: flush it first, then
// hold the bus as spi_sync would, then the hardware itself.
void access_start(spi_controller* ctlr)
{
    // The flush comes before the locks because the message pump needs io_mutex to run what is
    // still queued.
    if (ctlr->queued)
        spi_flush_queue(ctlr);
    mutex_lock(&ctlr->bus_lock_mutex);
    mutex_lock(&ctlr->io_mutex);
}

// Releases in the reverse order of access_start; the two must be paired on the same controller.
void access_end(spi_controller* ctlr)
{
    mutex_unlock(&ctlr->io_mutex);
    mutex_unlock(&ctlr->bus_lock_mutex);
}

// Valid only for drivers registered through spi_mem_driver_register_with_owner, since the spidrv
// must really be embedded in a spi_mem_driver.
spi_mem_driver* to_spi_mem_drv(driver* drv) { return container_of(to_spi_driver(drv), &spi_mem_driver::spidrv); }

int spi_mem_probe(spi_device* spi)
{
    spi_mem_driver* memdrv = to_spi_mem_drv(spi->dev.driver);
    spi_controller* ctlr = spi->controller;
    // Device-managed, so neither the error returns below nor spi_mem_remove free it.
    auto* mem = static_cast<spi_mem*>(devm_kzalloc(&spi->dev, sizeof(spi_mem), GFP_KERNEL));
    if (!mem)
        return -ENOMEM;
    // Set before get_name is called, so that the hook can reach the device through the handle.
    mem->spi = spi;
    if (ctlr->mem_ops && ctlr->mem_ops->get_name)
        mem->name = ctlr->mem_ops->get_name(mem);
    else
        mem->name = dev_name(&spi->dev);
    if (IS_ERR(mem->name))
        return int(PTR_ERR(mem->name));
    // Stored before the memory driver's probe runs; remove and shutdown fetch the handle from
    // here. That probe is mandatory, while the other two callbacks are optional.
    spi_set_drvdata(spi, mem);
    return memdrv->probe(mem);
}

int spi_mem_remove(spi_device* spi)
{
    spi_mem_driver* memdrv = to_spi_mem_drv(spi->dev.driver);
    auto* mem = static_cast<spi_mem*>(spi_get_drvdata(spi));
    return memdrv->remove ? memdrv->remove(mem) : 0;
}

void spi_mem_shutdown(spi_device* spi)
{
    spi_mem_driver* memdrv = to_spi_mem_drv(spi->dev.driver);
    auto* mem = static_cast<spi_mem*>(spi_get_drvdata(spi));
    if (memdrv->shutdown)
        memdrv->shutdown(mem);
}

// The mapping device of an operation's data: the DMA channel's of its direction, else the
// controller's parent.
device* dma_map_dev(spi_controller* ctlr, const spi_mem_op* op)
{
    if (op->data.dir == SPI_MEM_DATA_OUT && ctlr->dma_tx)
        return ctlr->dma_tx->dev;
    if (op->data.dir == SPI_MEM_DATA_IN && ctlr->dma_rx)
        return ctlr->dma_rx->dev;
    return ctlr->dev.parent;
}

// Anything other than DATA_IN maps as to-device; the callers have already turned away operations
// with no data bytes.
dma_data_direction dma_dir(const spi_mem_op* op)
{
    return op->data.dir == SPI_MEM_DATA_IN ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE;
}

// The managed resource is a slot holding a pointer to the descriptor, not the descriptor itself,
// hence the extra dereference.
void devm_dirmap_release(device*, void* res) { spi_mem_dirmap_destroy(*static_cast<spi_mem_dirmap_desc**>(res)); }

int devm_dirmap_match(device*, void* res, void* data)
{
    auto** ptr = static_cast<spi_mem_dirmap_desc**>(res);
    if (WARN_ON(!ptr || !*ptr))
        return 0;
    return *ptr == data;
}

}  // namespace

// Overwrites these three callbacks in the embedded SPI driver, so a memory driver supplies its own
// in the spi_mem_driver, where the wrappers call them.
int spi_mem_driver_register_with_owner(spi_mem_driver* memdrv, module* owner)
{
    memdrv->spidrv.probe = spi_mem_probe;
    memdrv->spidrv.remove = spi_mem_remove;
    memdrv->spidrv.shutdown = spi_mem_shutdown;
    return __spi_register_driver(owner, &memdrv->spidrv);
}

void spi_mem_driver_unregister(spi_mem_driver* memdrv)
{
    if (memdrv)
        spi_unregister_driver(&memdrv->spidrv);
}

const char* spi_mem_get_name(spi_mem* mem) { return mem->name; }

bool spi_mem_default_supports_op(spi_mem* mem, const spi_mem_op* op)
{
    if (!buswidth_ok(mem, op->cmd.buswidth, phase_dir::tx))
        return false;
    if (op->addr.nbytes && !buswidth_ok(mem, op->addr.buswidth, phase_dir::tx))
        return false;
    if (op->dummy.nbytes && !buswidth_ok(mem, op->dummy.buswidth, phase_dir::tx))
        return false;
    // The data phase is judged by its direction, not its byte count, so a window template whose
    // length is not yet filled in still has its data width checked.
    if (op->data.dir != SPI_MEM_NO_DATA &&
        !buswidth_ok(mem, op->data.buswidth, op->data.dir == SPI_MEM_DATA_OUT ? phase_dir::tx : phase_dir::rx))
        return false;
    return true;
}

bool spi_mem_supports_op(spi_mem* mem, const spi_mem_op* op)
{
    if (check_op(op))
        return false;
    return internal_supports_op(mem, op);
}

int spi_mem_exec_op(spi_mem* mem, const spi_mem_op* op)
{
    int ret = check_op(op);
    if (ret)
        return ret;
    if (!internal_supports_op(mem, op))
        return -ENOTSUPP;

    spi_controller* ctlr = mem->spi->controller;
    if (ctlr->mem_ops && ctlr->mem_ops->exec_op) {
        access_start(ctlr);
        ret = ctlr->mem_ops->exec_op(mem, op);
        // The locks must be dropped before falling through, because spi_sync below takes the bus
        // lock itself.
        access_end(ctlr);
        // A controller may turn down one operation and leave it to the generic path.
        if (ret != -ENOTSUPP)
            return ret;
    }

    // One heap block holds the opcode at 0, the address from 1 and the dummy bytes after it. It is
    // not on the stack because a controller may use DMA on transfer buffers.
    unsigned tmpbufsize = 1u + op->addr.nbytes + op->dummy.nbytes;
    auto* tmpbuf = static_cast<u8*>(kzalloc(tmpbufsize, GFP_KERNEL | GFP_DMA));
    if (!tmpbuf)
        return -ENOMEM;

    spi_transfer xfers[4] = {};
    spi_message msg;
    spi_message_init(&msg);

    tmpbuf[0] = op->cmd.opcode;
    xfers[0].tx_buf = tmpbuf;
    xfers[0].len = 1;
    xfers[0].tx_nbits = op->cmd.buswidth;
    spi_message_add_tail(&xfers[0], &msg);
    unsigned totalxferlen = 1, n = 1;

    if (op->addr.nbytes) {
        // The address goes out most significant byte first: with 3 bytes and value 0x012345 the
        // shifts are 16, 8 and 0, giving 01, 23, 45.
        for (unsigned i = 0; i < op->addr.nbytes; i++)
            tmpbuf[1 + i] = u8(op->addr.val >> (8 * (op->addr.nbytes - i - 1)));
        xfers[n].tx_buf = tmpbuf + 1;
        xfers[n].len = op->addr.nbytes;
        xfers[n].tx_nbits = op->addr.buswidth;
        spi_message_add_tail(&xfers[n], &msg);
        n++;
        totalxferlen += op->addr.nbytes;
    }
    if (op->dummy.nbytes) {
        memset(tmpbuf + 1 + op->addr.nbytes, 0xff, op->dummy.nbytes);
        xfers[n].tx_buf = tmpbuf + 1 + op->addr.nbytes;
        xfers[n].len = op->dummy.nbytes;
        xfers[n].tx_nbits = op->dummy.buswidth;
        spi_message_add_tail(&xfers[n], &msg);
        n++;
        totalxferlen += op->dummy.nbytes;
    }
    if (op->data.nbytes) {
        if (op->data.dir == SPI_MEM_DATA_IN) {
            xfers[n].rx_buf = op->data.buf;
            xfers[n].rx_nbits = op->data.buswidth;
        } else {
            xfers[n].tx_buf = op->data.buf;
            xfers[n].tx_nbits = op->data.buswidth;
        }
        xfers[n].len = op->data.nbytes;
        spi_message_add_tail(&xfers[n], &msg);
        totalxferlen += op->data.nbytes;
    }

    // Blocks until the message is finished, so the buffer and the transfers on the stack may go
    // away afterwards.
    ret = spi_sync(mem->spi, &msg);
    kfree(tmpbuf);
    if (ret)
        return ret;
    // A short run counts as failure even when the status is zero: opcode 1, address 3, dummy 1 and
    // data 256 must add up to 261.
    if (msg.actual_length != totalxferlen)
        return -EIO;
    return 0;
}

// Only the data length is ever reduced here; the caller must issue further operations for the
// remainder. On the generic path an operation without data gets -EINVAL.
int spi_mem_adjust_op_size(spi_mem* mem, spi_mem_op* op)
{
    spi_controller* ctlr = mem->spi->controller;
    if (ctlr->mem_ops && ctlr->mem_ops->adjust_op_size)
        return ctlr->mem_ops->adjust_op_size(mem, op);
    // A controller that executes operations itself but has no size hook is taken to accept the
    // length as it stands.
    if (ctlr->mem_ops && ctlr->mem_ops->exec_op)
        return 0;

    size_t len = 1u + op->addr.nbytes + op->dummy.nbytes;
    size_t max_msg = ctlr->max_message_size ? ctlr->max_message_size(mem->spi) : SIZE_MAX;
    size_t max_xfer = ctlr->max_transfer_size ? ctlr->max_transfer_size(mem->spi) : SIZE_MAX;
    // A transfer cannot exceed its message. This also keeps the subtraction below from wrapping,
    // since len has been checked against the smaller limit.
    max_xfer = min(max_xfer, max_msg);
    if (len > max_xfer)
        return -EINVAL;
    size_t n = min<size_t>(op->data.nbytes, max_xfer);
    // Command, address and dummy bytes share the message with the data: with a 65536-byte limit
    // and 5 such bytes, at most 65531 data bytes remain.
    n = min(n, max_msg - len);
    op->data.nbytes = u32(n);
    if (!op->data.nbytes)
        return -EINVAL;
    return 0;
}

spi_mem_dirmap_desc* spi_mem_dirmap_create(spi_mem* mem, const spi_mem_dirmap_info* info)
{
    // A window is addressed by offset, so the template needs an address and a data phase.
    if (!info->op_tmpl.addr.nbytes || info->op_tmpl.addr.nbytes > 8)
        return static_cast<spi_mem_dirmap_desc*>(ERR_PTR(-EINVAL));
    if (info->op_tmpl.data.dir == SPI_MEM_NO_DATA)
        return static_cast<spi_mem_dirmap_desc*>(ERR_PTR(-EINVAL));

    auto* desc = static_cast<spi_mem_dirmap_desc*>(kzalloc(sizeof(spi_mem_dirmap_desc), GFP_KERNEL));
    if (!desc)
        return static_cast<spi_mem_dirmap_desc*>(ERR_PTR(-ENOMEM));
    desc->mem = mem;
    // The description is copied, so the caller's structure need not outlive this call.
    desc->info = *info;

    const spi_controller_mem_ops* ops = mem->spi->controller->mem_ops;
    int ret = ops && ops->dirmap_create ? ops->dirmap_create(desc) : -ENOTSUPP;
    if (ret) {
        // Any failure of the controller's hook, not just -ENOTSUPP, switches to emulation,
        // provided the template can be run as an ordinary operation.
        desc->nodirmap = true;
        ret = spi_mem_supports_op(mem, &desc->info.op_tmpl) ? 0 : -ENOTSUPP;
    }
    if (ret) {
        kfree(desc);
        return static_cast<spi_mem_dirmap_desc*>(ERR_PTR(ret));
    }
    return desc;
}

void spi_mem_dirmap_destroy(spi_mem_dirmap_desc* desc)
{
    const spi_controller_mem_ops* ops = desc->mem->spi->controller->mem_ops;
    // An emulated window has no controller state to tear down, so the hook runs only if
    // dirmap_create succeeded.
    if (!desc->nodirmap && ops && ops->dirmap_destroy)
        ops->dirmap_destroy(desc);
    kfree(desc);
}

namespace {

// An emulated window access: one operation from the template, trimmed to what one run moves.
ssize_t dirmap_by_op(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf)
{
    // Works on a copy, because the address, buffer and length change with each access and the
    // template must stay reusable.
    spi_mem_op op = desc->info.op_tmpl;
    op.addr.val = desc->info.offset + offs;
    op.data.buf = buf;
    op.data.nbytes = u32(min<size_t>(len, 0xffffffffu));
    int ret = spi_mem_adjust_op_size(desc->mem, &op);
    if (ret)
        return ret;
    ret = spi_mem_exec_op(desc->mem, &op);
    if (ret)
        return ret;
    // May be less than len after trimming; the caller advances by this count and calls again.
    return op.data.nbytes;
}

}  // namespace

namespace {

// Both directions of a window access: the template must be of the same direction.
ssize_t dirmap_access(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf, spi_mem_data_dir dir)
{
    if (desc->info.op_tmpl.data.dir != dir)
        return -EINVAL;
    if (!len)
        return 0;
    if (desc->nodirmap)
        return dirmap_by_op(desc, offs, len, buf);
    spi_controller* ctlr = desc->mem->spi->controller;
    const spi_controller_mem_ops* ops = ctlr->mem_ops;
    bool in = dir == SPI_MEM_DATA_IN;
    // Creating the mapping does not guarantee a hook for this direction, and there is no fall back
    // to emulation at this point.
    if (!ops || !(in ? ops->dirmap_read != nullptr : ops->dirmap_write != nullptr))
        return -ENOTSUPP;
    access_start(ctlr);
    ssize_t ret = in ? ops->dirmap_read(desc, offs, len, buf) : ops->dirmap_write(desc, offs, len, buf);
    access_end(ctlr);
    return ret;
}

}  // namespace

ssize_t spi_mem_dirmap_read(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf)
{
    return dirmap_access(desc, offs, len, buf, SPI_MEM_DATA_IN);
}

ssize_t spi_mem_dirmap_write(spi_mem_dirmap_desc* desc, u64 offs, size_t len, const void* buf)
{
    // The buffer is only read: the operation's data pointer is shared by both directions.
    return dirmap_access(desc, offs, len, const_cast<void*>(buf), SPI_MEM_DATA_OUT);
}

spi_mem_dirmap_desc* devm_spi_mem_dirmap_create(device* dev, spi_mem* mem, const spi_mem_dirmap_info* info)
{
    // The slot is allocated first so that nothing can fail once the mapping exists. If creation
    // fails, devres_free drops the slot without running the release callback.
    auto** ptr = static_cast<spi_mem_dirmap_desc**>(devres_alloc(devm_dirmap_release, sizeof(spi_mem_dirmap_desc*), GFP_KERNEL));
    if (!ptr)
        return static_cast<spi_mem_dirmap_desc*>(ERR_PTR(-ENOMEM));
    spi_mem_dirmap_desc* desc = spi_mem_dirmap_create(mem, info);
    if (IS_ERR(desc)) {
        devres_free(ptr);
        return desc;
    }
    *ptr = desc;
    devres_add(dev, ptr);
    return desc;
}

void devm_spi_mem_dirmap_destroy(device* dev, spi_mem_dirmap_desc* desc)
{
    // Finds the slot by descriptor pointer and runs its release, which destroys the mapping. The
    // warning fires if the descriptor was not registered on this device.
    WARN_ON(devres_release(dev, devm_dirmap_release, devm_dirmap_match, desc));
}

// The device and direction are derived from the operation, so unmapping must be given the same
// direction and a non-zero length to undo this mapping.
int spi_controller_dma_map_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_list_table* sgt)
{
    if (!op->data.nbytes)
        return -EINVAL;
    device* dev = dma_map_dev(ctlr, op);
    if (!dev)
        return -EINVAL;
    return spi_map_buf(ctlr, dev, sgt, op->data.buf, op->data.nbytes, dma_dir(op));
}

void spi_controller_dma_unmap_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_list_table* sgt)
{
    if (!op->data.nbytes)
        return;
    device* dev = dma_map_dev(ctlr, op);
    if (!dev)
        return;
    spi_unmap_buf(ctlr, dev, sgt, dma_dir(op));
}

}  // namespace varnu
