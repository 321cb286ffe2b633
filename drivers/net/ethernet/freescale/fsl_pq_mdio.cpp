// The PowerQUICC MDIO controller: the MII management block of an eTSEC or QUICC Engine
// Ethernet controller as an MDIO bus, and the programming of the TBI PHY's address.
//
// Locking: read and write run with the bus lock held by the PHY layer; reset takes it
// itself. The QE's MII master is chosen once, during a probe, which the device model
// serialises.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fsl_pq_mdio.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/lock_guard.h>
#include <varnu/mdio.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_mdio.h>
#include <varnu/platform_device.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/qe/qe.h>
#include <varnu/qe/ucc.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <asm/io.h>

namespace varnu {

namespace {

struct fsl_pq_mdio_state {
    void __iomem* map;       // the node's first "reg" window
    fsl_pq_mii __iomem* regs;  // the MII block inside it
};

// Where a compatible's TBI-PHY address register is.
enum class tbipa_at {
    none,         // no TBI set-up
    mac_block,    // the enclosing MAC block's + 0x30, before the MII block at 0x520 of it
    window,       // at the given offset of the first window
};

struct fsl_pq_mdio_variant {
    unsigned mii_offset;  // of the MII block in the first window
    tbipa_at tbipa;
    unsigned tbipa_offset;  // for tbipa_at::window
    bool ucc;               // choose the QE's MII master
};

constexpr unsigned MAC_BLOCK_MII = 0x520;
constexpr unsigned MAC_BLOCK_TBIPA = 0x30;
constexpr unsigned UCC_TBIPA = 0x34;  // from the MII block

constexpr fsl_pq_mdio_variant gianfar_variant = {0, tbipa_at::mac_block, 0, false};
constexpr fsl_pq_mdio_variant gianfar_old_variant = {MAC_BLOCK_MII, tbipa_at::window, MAC_BLOCK_TBIPA, false};
constexpr fsl_pq_mdio_variant etsec2_variant = {MAC_BLOCK_MII, tbipa_at::window, 0, false};
constexpr fsl_pq_mdio_variant ucc_variant = {0, tbipa_at::window, UCC_TBIPA, true};
constexpr fsl_pq_mdio_variant fman_variant = {0, tbipa_at::none, 0, false};

OF_MATCH_TABLE(fsl_pq_mdio_of_ids, {
    {.compatible = "fsl,gianfar-tbi", .data = &gianfar_variant},
    {.compatible = "fsl,gianfar-mdio", .data = &gianfar_variant},
    {.type = "mdio", .compatible = "gianfar", .data = &gianfar_old_variant},
    {.compatible = "fsl,etsec2-tbi", .data = &etsec2_variant},
    {.compatible = "fsl,etsec2-mdio", .data = &etsec2_variant},
    {.compatible = "fsl,ucc-mdio", .data = &ucc_variant},
    {.type = "mdio", .compatible = "ucc_geth_phy", .data = &ucc_variant},
    {.compatible = "fsl,fman-mdio", .data = &fman_variant},
    {},
});

// Set once a QE Ethernet controller holds the MII management mux.
bool ucc_mdio_master_found;

fsl_pq_mii __iomem* mii_regs(mii_bus* bus)
{
    return static_cast<fsl_pq_mdio_state*>(bus->priv)->regs;
}

// Polls the indicators until none of `mask` is set, at most MIIM_TIMEOUT_POLLS reads.
int wait_indicators(fsl_pq_mii __iomem* regs, u32 mask)
{
    for (int i = 0; i < MIIM_TIMEOUT_POLLS; i++) {
        if (!(ioread32be(&regs->miimind) & mask))
            return 0;
        cpu_relax();
    }
    return -ETIMEDOUT;
}

int fsl_pq_mdio_write(mii_bus* bus, int mii_id, int regnum, u16 value)
{
    fsl_pq_mii __iomem* regs = mii_regs(bus);
    iowrite32be(u32(mii_id) << 8 | u32(regnum), &regs->miimadd);
    iowrite32be(value, &regs->miimcon);
    return wait_indicators(regs, MIIMIND_BUSY);
}

int fsl_pq_mdio_read(mii_bus* bus, int mii_id, int regnum)
{
    fsl_pq_mii __iomem* regs = mii_regs(bus);
    iowrite32be(u32(mii_id) << 8 | u32(regnum), &regs->miimadd);
    // The cycle starts on the command bit's rising edge.
    iowrite32be(0, &regs->miimcom);
    iowrite32be(MIIMCOM_READ_CYCLE, &regs->miimcom);
    int rc = wait_indicators(regs, MIIMIND_NOTVALID | MIIMIND_BUSY);
    if (rc)
        return rc;
    return int(ioread32be(&regs->miimstat) & 0xffff);
}

int fsl_pq_mdio_reset(mii_bus* bus)
{
    fsl_pq_mii __iomem* regs = mii_regs(bus);
    mutex_guard g(&bus->mdio_lock);
    iowrite32be(MIIMCFG_RESET, &regs->miimcfg);
    iowrite32be(MIIMCFG_INIT_VALUE, &regs->miimcfg);
    if (wait_indicators(regs, MIIMIND_BUSY)) {
        dev_err(&bus->dev, "timeout waiting for MII bus\n");
        return -EBUSY;
    }
    return 0;
}

// The TBI PHY's address, from the first "tbi-phy" child, into the register the compatible
// names: 0, or -EBUSY for a child without "reg". A register the node's windows do not hold
// is reported and not written.
int set_tbi_address(platform_device* pdev, of_node* np, const fsl_pq_mdio_variant* data, void __iomem* map,
                    const resource* res)
{
    of_node* tbi = nullptr;
    for (of_node* c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c)) {
        const char* type;
        if (!of_property_read_string(c, "device_type", &type) && !strcmp(type, "tbi-phy")) {
            tbi = c;
            break;
        }
    }
    if (!tbi)
        return 0;
    u32 tbi_addr;
    if (of_property_read_u32(tbi, "reg", &tbi_addr) < 0) {
        dev_err(&pdev->dev, "missing 'reg' property in node %pOF\n", tbi);
        return -EBUSY;
    }

    // A second window holds just the register: only its first word is mapped.
    resource second;
    if (!of_address_to_resource(np, 1, &second)) {
        if (resource_size(&second) < sizeof(u32)) {
            dev_err(&pdev->dev, "invalid register map (TBI address window)\n");
            return 0;
        }
        void __iomem* reg = ioremap(second.start, sizeof(u32));
        if (!reg)
            return 0;
        iowrite32be(tbi_addr, reg);
        iounmap(reg);
        return 0;
    }

    size_t size = resource_size(res);
    if (data->tbipa == tbipa_at::mac_block) {
        // The MAC block encloses the node's window, which starts at its MII block.
        if (res->start < MAC_BLOCK_MII - MAC_BLOCK_TBIPA) {
            dev_err(&pdev->dev, "invalid register map (no MAC block before 0x%llx)\n",
                    static_cast<unsigned long long>(res->start));
            return 0;
        }
        void __iomem* reg = ioremap(res->start - (MAC_BLOCK_MII - MAC_BLOCK_TBIPA), sizeof(u32));
        if (!reg)
            return 0;
        iowrite32be(tbi_addr, reg);
        iounmap(reg);
        return 0;
    }
    size_t need = size_t(data->tbipa_offset) + sizeof(u32);
    if (need > size) {
        dev_err(&pdev->dev, "invalid register map (should be at least 0x%04zx to contain TBI address)\n", need);
        return 0;
    }
    iowrite32be(tbi_addr, static_cast<u8 __iomem*>(map) + data->tbipa_offset);
    return 0;
}

// Gives the MII management mux to the QE Ethernet controller whose registers hold this
// MDIO block, once per system.
void choose_mii_master(const resource* res)
{
    // The mux is a QE register: nothing to choose before the QE is mapped (a later probe may).
    if (ucc_mdio_master_found || !qe_immr)
        return;
    for (of_node* np = of_find_compatible_node(nullptr, nullptr, "ucc_geth"); np;
         np = of_find_compatible_node(np, nullptr, "ucc_geth")) {
        resource ucc;
        if (of_address_to_resource(np, 0, &ucc))
            continue;
        if (res->start < ucc.start || res->end > ucc.end)
            continue;
        u32 id;
        if (of_property_read_u32(np, "cell-index", &id) < 0) {
            if (of_property_read_u32(np, "device-id", &id) < 0)
                continue;
        }
        // Numbered from 1 in the tree; 0 wraps and is refused by the mux.
        if (!ucc_set_qe_mux_mii_mng(id - 1)) {
            ucc_mdio_master_found = true;
            of_node_put(np);
            return;
        }
    }
}

int fsl_pq_mdio_probe(platform_device* pdev)
{
    of_node* np = pdev->dev.of_node;
    const of_device_id* id = of_match_node(fsl_pq_mdio_of_ids, np);
    if (!id) {
        dev_err(&pdev->dev, "Failed to match device\n");
        return -ENODEV;
    }
    const auto* data = static_cast<const fsl_pq_mdio_variant*>(id->data);

    mii_bus* bus = mdiobus_alloc_size(sizeof(fsl_pq_mdio_state));
    if (!bus)
        return -ENOMEM;
    auto* priv = static_cast<fsl_pq_mdio_state*>(bus->priv);
    bus->name = "Freescale PowerQUICC MII Bus";
    bus->read = fsl_pq_mdio_read;
    bus->write = fsl_pq_mdio_write;
    bus->reset = fsl_pq_mdio_reset;

    resource res;
    int err = of_address_to_resource(np, 0, &res);
    if (err < 0) {
        dev_err(&pdev->dev, "could not obtain address information\n");
        mdiobus_free(bus);
        return err;
    }
    (void)snprintf(bus->id, MDIO_BUS_ID_LEN, "%pOFn@%llx", np, static_cast<unsigned long long>(res.start));

    priv->map = ioremap(res.start, resource_size(&res));
    if (!priv->map) {
        mdiobus_free(bus);
        return -ENOMEM;
    }
    // The whole block must lie in the window, not just its start.
    if (size_t(data->mii_offset) + sizeof(fsl_pq_mii) > resource_size(&res)) {
        dev_err(&pdev->dev, "invalid register map\n");
        err = -EINVAL;
        goto error;
    }
    priv->regs = reinterpret_cast<fsl_pq_mii __iomem*>(static_cast<u8 __iomem*>(priv->map) + data->mii_offset);

    bus->parent = &pdev->dev;
    platform_set_drvdata(pdev, bus);

    if (data->tbipa != tbipa_at::none) {
        err = set_tbi_address(pdev, np, data, priv->map, &res);
        if (err)
            goto error;
    }
    if (data->ucc)
        choose_mii_master(&res);

    err = of_mdiobus_register(bus, np);
    if (err) {
        dev_err(&pdev->dev, "cannot register %s as MDIO bus\n", bus->name);
        goto error;
    }
    return 0;

error:
    platform_set_drvdata(pdev, nullptr);
    iounmap(priv->map);
    mdiobus_free(bus);
    return err;
}

int fsl_pq_mdio_remove(platform_device* pdev)
{
    auto* bus = static_cast<mii_bus*>(platform_get_drvdata(pdev));
    auto* priv = static_cast<fsl_pq_mdio_state*>(bus->priv);
    mdiobus_unregister(bus);
    iounmap(priv->map);
    platform_set_drvdata(pdev, nullptr);
    mdiobus_free(bus);
    return 0;
}

}  // namespace

platform_driver fsl_pq_mdio_driver = {
    .probe = fsl_pq_mdio_probe,
    .remove = fsl_pq_mdio_remove,
    .driver = {.name = "fsl-pq_mdio", .of_match_table = fsl_pq_mdio_of_ids},
};

}  // namespace varnu
