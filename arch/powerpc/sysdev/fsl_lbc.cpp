// The enhanced local bus controller: the driver maps the controller, clears and arms its
// transfer-error reporting and reports each event from its interrupt; drivers of devices on
// the local bus find the chip-select bank of their window here and run a user-programmable
// machine's pattern through it. The one controller is published through fsl_lbc_ctrl_dev,
// null until a bind succeeds (and again after one fails). There is no unbind.
//
// The interrupt handler and the UPM run keep external interrupts off: on this single-processor
// build that is the whole of the controller's lock, and a UPM run must not have the handler's
// register writes between its MAR store and the bus cycle that starts the pattern.
#include <varnu/fsl_lbc.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqdomain.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include <asm/io.h>

namespace varnu {

lbc_controller* fsl_lbc_ctrl_dev;

namespace {

u32 lbc_read(const lbc_controller* ctrl, u32 off) { return ioread32be(static_cast<const u8*>(ctrl->regs) + off); }
void lbc_write(const lbc_controller* ctrl, u32 off, u32 v) { iowrite32be(v, static_cast<u8*>(ctrl->regs) + off); }

// The events reported one line each, in the order of their reports. Command completion (and a
// UPM run's end) only wake the waiters.
struct lbc_event {
    u32 bit;
    const char* what;
};
constexpr lbc_event lbc_events[] = {
    {LTESR_BM, "Local bus monitor time-out"},
    {LTESR_WP, "Write protect error"},
    {LTESR_ATMW, "Atomic write error"},
    {LTESR_ATMR, "Atomic read error"},
    {LTESR_CS, "Chip select error"},
    {LTESR_FCT, "FCM command time-out"},
    {LTESR_PAR, "Parity or Uncorrectable ECC error"},
};

}  // namespace

int fsl_lbc_find(phys_addr_t addr_base)
{
    lbc_controller* ctrl = fsl_lbc_ctrl_dev;
    if (!ctrl || !ctrl->regs)
        return -ENODEV;
    for (int i = 0; i < LBC_BANKS; i++) {
        u32 br = lbc_read(ctrl, LBC_BR(i));
        u32 mask = lbc_read(ctrl, LBC_OR(i)) & OR_AM;
        // Both sides under the bank's address mask: a bank larger than 32 KiB decodes every
        // address its mask lets through, not only those of its first 32 KiB.
        if ((br & BR_V) && (br & mask) == (fsl_lbc_addr(addr_base) & mask))
            return i;
    }
    return -ENOENT;
}

int fsl_upm_find(phys_addr_t addr_base, lbc_upm* upm)
{
    int bank = fsl_lbc_find(addr_base);
    if (bank < 0)
        return bank;
    lbc_controller* ctrl = fsl_lbc_ctrl_dev;
    u32 br = lbc_read(ctrl, LBC_BR(bank));
    u32 mxmr;
    switch (br & BR_MSEL) {
    case BR_MS_UPMA: mxmr = LBC_MAMR; break;
    case BR_MS_UPMB: mxmr = LBC_MBMR; break;
    case BR_MS_UPMC: mxmr = LBC_MCMR; break;
    default: return -EINVAL;
    }
    int width;
    switch (br & BR_PS) {
    case BR_PS_8: width = 8; break;
    case BR_PS_16: width = 16; break;
    case BR_PS_32: width = 32; break;
    default: return -EINVAL;
    }
    upm->mxmr = static_cast<u8*>(ctrl->regs) + mxmr;
    upm->width = width;
    return 0;
}

int fsl_upm_run_pattern(lbc_upm* upm, void __iomem* io_base, u32 mar)
{
    lbc_controller* ctrl = fsl_lbc_ctrl_dev;
    if (!ctrl)
        return -ENODEV;
    // A width we cannot issue would leave MAR programmed with no cycle to run it.
    if (upm->width != 8 && upm->width != 16 && upm->width != 32)
        return -EINVAL;
    irq_save_guard irq;
    lbc_write(ctrl, LBC_MAR, mar);
    switch (upm->width) {
    case 8: iowrite8(0, io_base); break;
    case 16: iowrite16be(0, io_base); break;
    default: iowrite32be(0, io_base); break;
    }
    return 0;
}

irqreturn_t lbc_error_irq_handler(int, void* data)
{
    auto* ctrl = static_cast<lbc_controller*>(data);
    device* dev = ctrl->dev;
    irq_save_guard irq;
    u32 status = lbc_read(ctrl, LBC_LTESR);
    if (!status)
        return IRQ_UNCLAIMED;
    lbc_write(ctrl, LBC_LTESR, 0xffffffff);
    lbc_write(ctrl, LBC_LTEATR, 0);
    lbc_write(ctrl, LBC_LTEAR, 0);
    ctrl->status = status;
    for (const lbc_event& e : lbc_events) {
        if (status & e.bit)
            dev_err(dev, "%s: LTESR 0x%08X\n", e.what, status);
    }
    if (status & (LTESR_CC | LTESR_FCT | LTESR_PAR))
        wake_up(&ctrl->irq_wait);
    if (status & ~LTESR_MASK)
        dev_err(dev, "Unknown error: LTESR 0x%08X\n", status);
    return IRQ_CLAIMED;
}

int lbc_driver_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    of_node* np = dev->of_node;
    if (!np) {
        dev_err(dev, "Device OF-Node is NULL\n");
        return -EFAULT;
    }
    auto* ctrl = static_cast<lbc_controller*>(kzalloc(sizeof(lbc_controller), GFP_KERNEL));
    if (!ctrl)
        return -ENOMEM;
    fsl_lbc_ctrl_dev = ctrl;
    dev_set_drvdata(dev, ctrl);
    init_waitqueue_head(&ctrl->irq_wait);

    int ret;
    ctrl->regs = of_iomap(np, 0);
    if (!ctrl->regs) {
        dev_err(dev, "failed to get memory region\n");
        ret = -ENODEV;
        goto err;
    }
    ctrl->irq[0] = int(irq_of_parse_and_map(np, 0));
    if (!ctrl->irq[0]) {
        dev_err(dev, "failed to get irq resource\n");
        ret = -ENODEV;
        goto err;
    }
    ctrl->dev = dev;

    // Every error check on, every earlier record cleared.
    lbc_write(ctrl, LBC_LTESR, 0xffffffff);
    lbc_write(ctrl, LBC_LTEATR, 0);
    lbc_write(ctrl, LBC_LTEAR, 0);
    lbc_write(ctrl, LBC_LTECCR, 0xffffffff);
    lbc_write(ctrl, LBC_LTEDR, 0);
    if (of_device_is_compatible(np, "fsl,elbc"))
        lbc_write(ctrl, LBC_LBCR, (lbc_read(ctrl, LBC_LBCR) & ~(LBCR_BMT | LBCR_BMTPS)) | LBCR_BMTPS);

    ret = request_irq(unsigned(ctrl->irq[0]), lbc_error_irq_handler, 0, "fsl-lbc", ctrl);
    if (ret) {
        dev_err(dev, "failed to install irq (%d)\n", ctrl->irq[0]);
        goto err;
    }
    ctrl->irq[1] = int(irq_of_parse_and_map(np, 1));
    if (ctrl->irq[1]) {
        ret = request_irq(unsigned(ctrl->irq[1]), lbc_error_irq_handler, IRQA_SHARED, "fsl-lbc-err", ctrl);
        if (ret) {
            dev_err(dev, "failed to install irq (%d)\n", ctrl->irq[1]);
            (void)free_irq(unsigned(ctrl->irq[0]), ctrl);
            goto err;
        }
    }
    lbc_write(ctrl, LBC_LTEIR, LTESR_MASK);
    return 0;

err:
    if (ctrl->regs)
        iounmap(ctrl->regs);
    dev_set_drvdata(dev, nullptr);
    kfree(ctrl);
    fsl_lbc_ctrl_dev = nullptr;
    return ret;
}

namespace {
OF_MATCH_TABLE(fsl_lbc_match, {
    {.compatible = "fsl,elbc"},
    {.compatible = "fsl,pq3-localbus"},
    {.compatible = "fsl,pq2-localbus"},
    {.compatible = "fsl,pq2pro-localbus"},
    {},
});
}  // namespace

platform_driver fsl_lbc_ctrl_driver = {
    .probe = lbc_driver_probe,
    .driver = {.name = "fsl-lbc", .of_match_table = fsl_lbc_match},
};

int fsl_lbc_init() { return __platform_driver_register(&fsl_lbc_ctrl_driver, THIS_MODULE); }
subsys_initcall(fsl_lbc_init);

}  // namespace varnu
