// The network readers of a device-tree node: the PHY interface mode and the MAC address.
//
// The MAC address is looked for in this order, each source that fails giving way silently to
// the next: the flash partition that "mtd-mac-address" names (then published as the node's
// "mac-address", so that later readers and /sys see the address in use), the "mac-address",
// "local-mac-address" and "address" properties, and finally the NVMEM cell of the node's
// platform device.
#include <varnu/byteorder.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/gfp.h>
#include <varnu/mtd/mtd.h>
#include <varnu/of.h>
#include <varnu/of_net.h>
#include <varnu/phy.h>
#include <varnu/platform_device.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

const char* const phy_modes[PHY_MODES_COUNT] = {
    "",          "internal",   "mii",        "gmii",       "sgmii", "tbi",  "rev-mii", "rmii",
    "rgmii",     "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",  "smii", "xgmii",   "moca",
    "qsgmii",    "trgmii",     "1000base-x", "2500base-x", "rxaui", "xaui", "10gbase-kr",
};
static_assert(PHY_MODES_COUNT == PHY_IF_10GKR + 1);

int of_get_phy_mode(of_node* np)
{
    const char* pm;
    int err = of_property_read_string(np, "phy-mode", &pm);
    if (err < 0)
        err = of_property_read_string(np, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    for (int i = 0; i < PHY_MODES_COUNT; i++)
        if (!strcasecmp(pm, phy_modes[i]))
            return i;
    return -ENODEV;
}

namespace {

constexpr unsigned MAC_INCREMENT_BYTE_DEFAULT = ETH_ADDR_LEN - 1;

// The value of a property that holds a usable address, or null.
const u8* usable_address(const of_node* np, const char* name)
{
    int len = 0;
    const void* v = of_get_property(np, name, &len);
    if (!v || len != int(ETH_ADDR_LEN) || !is_valid_ether_addr(static_cast<const u8*>(v)))
        return nullptr;
    return static_cast<const u8*>(v);
}

// The six bytes at the offset of the partition "mtd-mac-address" names, adjusted by the
// increment properties; false when that source gives nothing.
bool read_flash_address(const of_node* np, u8* mac)
{
    int len = 0;
    const void* cells = of_get_property(np, "mtd-mac-address", &len);
    if (!cells || len != 8)
        return false;
    phandle ph = get_unaligned_be32(cells);
    u32 offset = get_unaligned_be32(static_cast<const u8*>(cells) + 4);
    if (!ph)
        return false;
    of_node* part = of_find_node_by_phandle(ph);
    if (!part)
        return false;
    const char* name;
    if (of_property_read_string(part, "label", &name) < 0)
        name = part->name;
    mtd_device* mtd = get_mtd_device_nm(name);
    of_node_put(part);
    if (IS_ERR(mtd))
        return false;
    size_t retlen = 0;
    int err = mtd_read(mtd, offset, ETH_ADDR_LEN, &retlen, mac);
    put_mtd_device(mtd);
    if (err < 0 || retlen != ETH_ADDR_LEN)
        return false;

    u32 index = MAC_INCREMENT_BYTE_DEFAULT;
    (void)of_property_read_u32(np, "mtd-mac-address-increment-byte", &index);
    if (index > MAC_INCREMENT_BYTE_DEFAULT)
        return false;
    u32 inc;
    if (!of_property_read_u32(np, "mtd-mac-address-increment", &inc))
        mac[index] = u8(mac[index] + inc);  // this byte only: no carry
    return true;
}

// Makes `mac` the node's "mac-address": the existing usable property is overwritten in
// place, else a new one is attached. The value in the tree, or null.
const u8* publish_address(of_node* np, const u8* mac)
{
    if (const u8* old = usable_address(np, "mac-address")) {
        memcpy(const_cast<u8*>(old), mac, ETH_ADDR_LEN);
        return old;
    }
    auto* prop = static_cast<of_property*>(kzalloc(sizeof(of_property), GFP_KERNEL));
    if (!prop)
        return nullptr;
    prop->name = kstrdup("mac-address", GFP_KERNEL);
    prop->value = kmemdup(mac, ETH_ADDR_LEN, GFP_KERNEL);
    prop->length = int(ETH_ADDR_LEN);
    if (prop->name && prop->value) {
        int err = of_node_attach_property(np, prop);
        // Refused: a property of that name exists already (one that holds no usable
        // address). A failure after the property was linked (its sysfs file) leaves it in
        // the tree, where it must stay: the tree's readers may already hold its value.
        if (!err || of_find_property(np, "mac-address", nullptr) == prop)
            return static_cast<const u8*>(prop->value);
    }
    kfree(prop->value);
    kfree(prop->name);
    kfree(prop);
    return nullptr;
}

}  // namespace

const void* of_get_mac_address(of_node* np)
{
    u8 mac[ETH_ADDR_LEN];
    if (read_flash_address(np, mac) && is_valid_ether_addr(mac))
        if (const u8* published = publish_address(np, mac))
            return published;

    static const char* const fallbacks[] = {"mac-address", "local-mac-address", "address"};
    for (const char* name : fallbacks)
        if (const u8* addr = usable_address(np, name))
            return addr;

    platform_device* pdev = of_find_device_by_node(np);
    if (!pdev)
        return ERR_PTR<void>(-ENODEV);
    int err = nvmem_get_mac_address(&pdev->dev, mac);
    void* copy = err ? nullptr : devm_kmemdup(&pdev->dev, mac, ETH_ADDR_LEN, GFP_KERNEL);
    put_device(&pdev->dev);
    if (err)
        return ERR_PTR<void>(err);
    return copy ? copy : ERR_PTR<void>(-ENOMEM);
}

}  // namespace varnu
