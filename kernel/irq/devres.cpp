// Device-managed interrupt handlers: the handler is freed with the device's other managed
// resources when the driver unbinds or its probe fails.
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>

namespace varnu {
namespace {

// Ties a threaded interrupt handler to a device's lifetime. The line is requested first, then a
// record of its number and cookie joins the device's resources, and releasing that record frees
// the handler. An early free finds the record by the same pair, so both values must equal those of
// the request.
struct irq_devres {
    unsigned irq;
    void* dev_id;
};

void devm_irq_release(device*, void* res)
{
    auto* dr = static_cast<irq_devres*>(res);
    free_irq(dr->irq, dr->dev_id);
}

int devm_irq_match(device*, void* res, void* data)
{
    auto* a = static_cast<irq_devres*>(res);
    auto* b = static_cast<irq_devres*>(data);
    return a->irq == b->irq && a->dev_id == b->dev_id;
}

}  // namespace

int devm_request_threaded_irq(device* dev, unsigned irq, irq_handler_t handler, irq_handler_t thread_handler,
                              unsigned long flags, const char* name, void* dev_id)
{
    // Allocated before the request, so that running out of memory fails while no handler is
    // installed yet.
    auto* dr = static_cast<irq_devres*>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    if (!name)
        name = dev_name(dev);
    int rc = request_threaded_irq(irq, handler, thread_handler, flags, name, dev_id);
    if (rc) {
        // The device does not hold the record yet, so it is freed directly and its release
        // callback does not run.
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return 0;
}

void devm_free_irq(device* dev, unsigned irq, void* dev_id)
{
    irq_devres match = {irq, dev_id};
    // Destroying the record skips its release callback, which is why the handler is freed by hand
    // below. The warning means that the device held no record for this pair.
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
    free_irq(irq, dev_id);
}

}  // namespace varnu
