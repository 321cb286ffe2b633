// The Integrated Flash Controller's core: binds to "fsl,ifc", maps the registers, learns the
// version and bank count, arms the common error reporting, installs the error and NAND
// interrupt handlers and publishes the controller through fsl_ifc_ctrl_dev (null while
// unbound: also after a failed bind). The NAND driver sleeps on nand_wait; the interrupt path
// captures the NAND event status with interrupts off and wakes it.
//
// The core registers at the subsys level, before the device level where the NAND driver
// registers and looks for it.
#include <varnu/fsl_ifc.h>

#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqdomain.h>
#include <varnu/irqflags.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>

#include <asm/io.h>

namespace varnu {

ifc_controller* fsl_ifc_ctrl_dev;

u32 fsl_ifc_reg_read(const void __iomem* addr)
{
    if (fsl_ifc_ctrl_dev && fsl_ifc_ctrl_dev->little_endian)
        return ioread32(addr);
    return ioread32be(addr);
}

void fsl_ifc_reg_write(u32 value, void __iomem* addr)
{
    if (fsl_ifc_ctrl_dev && fsl_ifc_ctrl_dev->little_endian)
        iowrite32(value, addr);
    else
        iowrite32be(value, addr);
}

int fsl_ifc_find(u64 addr_base)
{
    ifc_controller* ctrl = fsl_ifc_ctrl_dev;
    if (!ctrl || !ctrl->gregs)
        return -ENODEV;
    for (int i = 0; i < ctrl->banks; i++) {
        u32 cspr = ifc_gread(ctrl, IFC_CS_PROPERTY(i));
        if ((cspr & IFC_CS_VALID) && (cspr & IFC_CS_BASE_MASK) == convert_ifc_address(addr_base))
            return i;
    }
    return -ENOENT;
}

u32 fsl_ifc_poll_nand_events(ifc_controller* ctrl)
{
    irq_save_guard irq;
    u32 stat = ifc_rread(ctrl, IFC_NAND_EVENT_STATUS);
    if (stat) {
        ifc_rwrite(ctrl, IFC_NAND_EVENT_STATUS, stat);
        ctrl->nand_stat = stat;
        wake_up(&ctrl->nand_wait);
    }
    return stat;
}

int fsl_ifc_nand_event_irq(int, void* data)
{
    return fsl_ifc_poll_nand_events(static_cast<ifc_controller*>(data)) ? IRQ_CLAIMED : IRQ_UNCLAIMED;
}

int fsl_ifc_error_irq(int, void* data)
{
    auto* ctrl = static_cast<ifc_controller*>(data);
    int ret = IRQ_UNCLAIMED;
    u32 status = ifc_gread(ctrl, IFC_CM_EVENT_STATUS);
    if (status) {
        dev_err(ctrl->dev, "transaction sent to IFC is not mapped toany memory bank 0x%08X\n", status);
        ifc_gwrite(ctrl, IFC_CM_EVENT_STATUS, IFC_CM_TRANSACTION_ERROR);
        u32 err_attr = ifc_gread(ctrl, IFC_CM_ERATTR0);
        u32 err_addr = ifc_gread(ctrl, IFC_ERADDR);
        if (err_attr & 0x80000000)
            dev_err(ctrl->dev, "Read transaction errorCM_ERATTR0 0x%08X\n", err_attr);
        else
            dev_err(ctrl->dev, "Write transaction errorCM_ERATTR0 0x%08X\n", err_attr);
        dev_err(ctrl->dev, "AXI ID of the errortransaction 0x%08X\n", (err_attr >> 20) & 0xff);
        dev_err(ctrl->dev, "SRC ID of the errortransaction 0x%08X\n", (err_attr >> 8) & 0xff);
        dev_err(ctrl->dev, "Transaction Address corresponding to errorERADDR 0x%08X\n", err_addr);
        ret = IRQ_CLAIMED;
    }
    if (fsl_ifc_poll_nand_events(ctrl))
        ret = IRQ_CLAIMED;
    return ret;
}

int fsl_ifc_core_probe(platform_device* pdev)
{
    dev_info(&pdev->dev, "Freescale Integrated Flash Controller\n");
    auto* ctrl = static_cast<ifc_controller*>(devm_kzalloc(&pdev->dev, sizeof(ifc_controller), GFP_KERNEL));
    if (!ctrl)
        return -ENOMEM;
    ctrl->dev = &pdev->dev;
    // The pointer is published for the register accessors; every failure below takes it back,
    // since the record goes with the device's managed memory.
    fsl_ifc_ctrl_dev = ctrl;
    dev_set_drvdata(&pdev->dev, ctrl);
    int ret;
    ctrl->gregs = of_iomap(pdev->dev.of_node, 0);
    if (!ctrl->gregs) {
        dev_err(&pdev->dev, "failed to get memory region\n");
        ret = -ENODEV;
        goto err;
    }
    ctrl->little_endian = of_property_read_bool(pdev->dev.of_node, "little-endian");
    {
        u32 rev = ifc_gread(ctrl, IFC_REVISION);
        ctrl->version = int(rev & 0x0f0f0000);
        ctrl->banks = ctrl->version == IFC_VERSION_1_0 ? 4 : 8;
        dev_info(&pdev->dev, "IFC version %d.%d, %d banks\n", ctrl->version >> 24, int((rev >> 16) & 0xf),
                 ctrl->banks);
    }
    ctrl->rregs = static_cast<u8*>(ctrl->gregs) + (ctrl->version > 0x01ffffff ? 0x10000 : 0x1000);
    ctrl->irq = irq_of_parse_and_map(pdev->dev.of_node, 0);
    if (!ctrl->irq) {
        dev_err(&pdev->dev, "failed to get irq resource for IFC\n");
        ret = -ENODEV;
        goto err_unmap;
    }
    ctrl->nand_irq = irq_of_parse_and_map(pdev->dev.of_node, 1);

    if (ifc_gread(ctrl, IFC_CM_EVENT_STATUS) & IFC_CM_TRANSACTION_ERROR)
        ifc_gwrite(ctrl, IFC_CM_EVENT_STATUS, IFC_CM_TRANSACTION_ERROR);
    ifc_gwrite(ctrl, IFC_CM_EVENT_ENABLE, IFC_CM_TRANSACTION_ERROR);
    ifc_gwrite(ctrl, IFC_CM_EVENT_IRQ_ENABLE, IFC_CM_TRANSACTION_ERROR);
    ifc_gwrite(ctrl, IFC_CM_ERATTR0, 0);
    ifc_gwrite(ctrl, IFC_ERADDR, 0);
    init_waitqueue_head(&ctrl->nand_wait);

    ret = request_irq(ctrl->irq, fsl_ifc_error_irq, IRQA_SHARED, "fsl-ifc", ctrl);
    if (ret) {
        dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->irq);
        goto err_dispose;
    }
    if (ctrl->nand_irq) {
        ret = request_irq(ctrl->nand_irq, fsl_ifc_nand_event_irq, 0, "fsl-ifc-nand", ctrl);
        if (ret) {
            dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->nand_irq);
            (void)free_irq(ctrl->irq, ctrl);
            goto err_dispose;
        }
    }
    return 0;

err_dispose:
    if (ctrl->nand_irq)
        irq_dispose_mapping(ctrl->nand_irq);
    irq_dispose_mapping(ctrl->irq);
err_unmap:
    iounmap(ctrl->gregs);
err:
    dev_set_drvdata(&pdev->dev, nullptr);
    fsl_ifc_ctrl_dev = nullptr;
    return ret;
}

int fsl_ifc_core_remove(platform_device* pdev)
{
    auto* ctrl = static_cast<ifc_controller*>(dev_get_drvdata(&pdev->dev));
    if (ctrl->nand_irq)
        (void)free_irq(ctrl->nand_irq, ctrl);
    (void)free_irq(ctrl->irq, ctrl);
    if (ctrl->nand_irq)
        irq_dispose_mapping(ctrl->nand_irq);
    irq_dispose_mapping(ctrl->irq);
    iounmap(ctrl->gregs);
    dev_set_drvdata(&pdev->dev, nullptr);
    fsl_ifc_ctrl_dev = nullptr;
    return 0;
}

namespace {

OF_MATCH_TABLE(fsl_ifc_match, {{.compatible = "fsl,ifc"}, {}});

}  // namespace

platform_driver ifc_platform_driver = {
    .probe = fsl_ifc_core_probe,
    .remove = fsl_ifc_core_remove,
    .driver = {.name = "fsl-ifc", .of_match_table = fsl_ifc_match},
};

namespace {

// The one registration of the controller driver, at the subsys level: before the device
// level, where the NAND driver binds and looks for the controller.
int fsl_ifc_init() { return __platform_driver_register(&ifc_platform_driver, THIS_MODULE); }
subsys_initcall(fsl_ifc_init);

}  // namespace

}  // namespace varnu
