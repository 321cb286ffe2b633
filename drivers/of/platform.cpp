// Platform devices of device-tree nodes: creation of one node's device with its name and
// resources, population of buses, removal, and finding the device created for a node.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/of_platform.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Buses that of_platform_default_populate descends into. A node that matches none of these can
// still get a device of its own, but its children are not visited. The empty entry ends the table.
OF_MATCH_TABLE(of_default_bus_match_table, {
    {"", "", "simple-bus", nullptr},
    {"", "", "simple-mfd", nullptr},
    {"", "", "isa", nullptr},
    {},
});

namespace {

// Nodes that describe something other than a device.
OF_MATCH_TABLE(of_skipped_node_table, {
    {"", "", "operating-points-v2", nullptr},
    {},
});

int of_dev_node_match(device* dev, const void* data) { return dev->of_node == data; }

// Keeps the unit address: "/soc/uart@100" gives "uart@100". A name without a slash is returned
// whole.
const char* node_basename(const of_node* np)
{
    const char* slash = strrchr(np->full_name, '/');
    return slash ? slash + 1 : np->full_name;
}

// The first "reg" address of the node as a CPU address, when it has one that translates.
// The translation reads as many cells as the parent bus says (3 under PCI, 2 under ISA),
// which need not be the node's own count: a "reg" shorter than that is no address.
u64 first_reg_address(of_node* node)
{
    const u32* reg = of_bus_reg(node, nullptr);
    return reg ? of_translate_address(node, reg) : OF_BAD_ADDR;
}

// Names a device after its node: "<address>.<name>" for a node whose "reg" translates,
// else the unit names of the nodes up to the first that does, joined with ':'.
int of_device_make_bus_id(device* dev)
{
    // Works upward from the device's own node, with dev_name holding what has been joined so far.
    // A codec without a usable address below a soc node at 0x10000 is first named "codec" and then
    // "10000.soc:codec". The walk stops before the root, which adds no part.
    for (of_node* node = dev->of_node; node->parent; node = node->parent) {
        const char* built = dev_name(dev);
        u64 addr = first_reg_address(node);
        if (addr != OF_BAD_ADDR) {
            if (built)
                return dev_set_name(dev, "%llx.%pOFn:%s", static_cast<unsigned long long>(addr), node, built);
            return dev_set_name(dev, "%llx.%pOFn", static_cast<unsigned long long>(addr), node);
        }
        int err = built ? dev_set_name(dev, "%s:%s", node_basename(node), built)
                        : dev_set_name(dev, "%s", node_basename(node));
        if (err)
            return err;
    }
    return 0;
}

// OF_POPULATED is claimed by a single test-and-set, so of two calls for one node just one goes on
// to make a device. The failure paths after that clear the flag, which lets a later call try
// again. Null means an unavailable node, a node already claimed or a failure.
platform_device* of_platform_device_create_pdata(of_node* np, const char* bus_id, void* platform_data,
                                                 device* parent)
{
    if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_POPULATED))
        return nullptr;
    platform_device* dev = of_device_alloc(np, bus_id, parent);
    if (!dev)
        goto err_clear_flag;
    dev->dev.coherent_dma_mask = 0xffffffffull;
    // A device without a mask of its own points at the coherent one, so a later change of
    // coherent_dma_mask changes both.
    if (!dev->dev.dma_mask)
        dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->dev.bus = &platform_bus_type;
    dev->dev.platform_data = platform_data;
    of_msi_configure(&dev->dev, dev->dev.of_node);
    if (of_device_add(dev) != 0) {
        // The platform data is the lookup table's, not the device's to free.
        dev->dev.platform_data = nullptr;
        platform_device_put(dev);
        goto err_clear_flag;
    }
    return dev;

err_clear_flag:
    of_node_clear_flag(np, OF_POPULATED);
    return nullptr;
}

// Searches the table twice, so that for a node with an address an entry naming that address wins
// over a general entry standing earlier. An entry with a null compatible ends the table.
const of_dev_auxdata* of_dev_lookup(const of_dev_auxdata* lookup, of_node* np)
{
    if (!lookup)
        return nullptr;
    resource res;
    bool has_reg = of_address_to_resource(np, 0, &res) == 0;
    for (const of_dev_auxdata* auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        // A node without a usable address skips this test and takes the first compatible entry,
        // whatever its phys_addr.
        if (has_reg && res.start != auxdata->phys_addr)
            continue;
        return auxdata;
    }
    // A compatible entry that names neither an address nor a device name fits any node.
    for (const of_dev_auxdata* auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        if (!auxdata->phys_addr && !auxdata->name)
            return auxdata;
    }
    return nullptr;
}

// Creates the device of one node and, when the node matches as a bus, goes on to its children
// recursively. A skipped node or a device that could not be created gives 0, so the caller carries
// on with the siblings. strict is handed down unchanged.
int of_platform_bus_create(of_node* bus, const of_device_id* matches, const of_dev_auxdata* lookup,
                           device* parent, bool strict)
{
    if (strict && !of_get_property(bus, "compatible", nullptr))
        return 0;
    if (of_match_node(of_skipped_node_table, bus))
        return 0;
    // A bus that was already walked is left alone until its flag is cleared, so populating twice
    // does not visit its children twice.
    if (of_node_check_flag(bus, OF_POPULATED_BUS))
        return 0;
    const char* bus_id = nullptr;
    void* platform_data = nullptr;
    if (const of_dev_auxdata* auxdata = of_dev_lookup(lookup, bus)) {
        bus_id = auxdata->name;
        platform_data = auxdata->platform_data;
    }
    if (of_device_is_compatible(bus, "arm,primecell"))
        return 0;  // devices of that kind live on another bus
    platform_device* dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
    // With null matches the work ends at the node's own device and nothing below it is created.
    if (!dev || !matches || !of_match_node(matches, bus))
        return 0;
    int rc = 0;
    for (of_node* child = of_get_next_child(bus, nullptr); child; child = of_get_next_child(bus, child)) {
        // The new device becomes the parent of its children's devices, which is how
        // of_platform_device_destroy finds them later.
        rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
        if (rc)
            break;
    }
    // Set even when the walk broke off, because removal looks for children under this flag.
    of_node_set_flag(bus, OF_POPULATED_BUS);
    return rc;
}

int of_platform_device_destroy_child(device* dev, void* data) { return of_platform_device_destroy(dev, data); }

void devm_of_platform_populate_release(device*, void* res)
{
    of_platform_depopulate(*static_cast<device**>(res));
}

int devm_of_platform_match(device*, void* res, void* data)
{
    device** ptr = static_cast<device**>(res);
    return *ptr == data;
}

}  // namespace

// Returns the flag's former value, so true tells the caller that it was already set.
bool of_node_test_and_set_flag(of_node* np, unsigned flag) { return test_and_set_bit(flag, &np->flags); }

// Builds a device that is not yet registered, with address ranges first and interrupts after them
// in one array. The ranges are counted in a pass of their own because the array's size must be
// known before it is allocated.
platform_device* of_device_alloc(of_node* np, const char* bus_id, device* parent)
{
    platform_device* dev = platform_device_alloc("", PLATFORM_DEVID_NONE);
    if (!dev)
        return nullptr;

    resource temp_res;
    unsigned num_reg = 0;
    // Counting stops at the first index that gives no resource; the bound keeps the loop finite.
    while (num_reg < 0x10000 && of_address_to_resource(np, int(num_reg), &temp_res) == 0)
        num_reg++;
    int irqs = of_irq_count(np);
    unsigned num_irq = irqs > 0 ? unsigned(irqs) : 0;

    if (num_reg || num_irq) {
        resource* res = static_cast<resource*>(kcalloc(num_reg + num_irq, sizeof(resource), GFP_KERNEL));
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        dev->num_resources = num_reg + num_irq;
        dev->resource = res;
        for (unsigned i = 0; i < num_reg; i++, res++) {
            int rc = of_address_to_resource(np, int(i), res);
            WARN_ON(rc);
        }
        // The loop has moved res past the address ranges: with 2 ranges and 3 interrupts, the
        // interrupts go to entries 2 to 4. A short result is logged and does not fail the device;
        // num_resources stays as it was.
        if (of_irq_to_resource_table(np, res, int(num_irq)) != int(num_irq))
            pr_debug("not all legacy IRQ resources mapped for %pOFn\n", np);
    }

    dev->dev.of_node = of_node_get(np);
    dev->dev.fwnode = of_fwnode_handle(np);
    dev->dev.parent = parent ? parent : &platform_bus;

    // dev.of_node must be set by now, since of_device_make_bus_id starts its walk there.
    int err = bus_id ? dev_set_name(&dev->dev, "%s", bus_id) : of_device_make_bus_id(&dev->dev);
    if (err) {
        platform_device_put(dev);
        return nullptr;
    }
    return dev;
}

platform_device* of_platform_device_create(of_node* np, const char* bus_id, device* parent)
{
    return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

// Does nothing for a device whose node lacks OF_POPULATED, so it can be run over all children of a
// parent, including those that did not come from the tree.
int of_platform_device_destroy(device* dev, void*)
{
    if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED))
        return 0;
    // Children go first, while their parent device still exists.
    if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
        device_for_each_child(dev, nullptr, of_platform_device_destroy_child);
    // Cleared before unregistering, which may free dev and with it the way to the node. The node
    // can then be populated again.
    of_node_clear_flag(dev->of_node, OF_POPULATED);
    of_node_clear_flag(dev->of_node, OF_POPULATED_BUS);
    if (dev->bus == &platform_bus_type) {
        // Platform data of tree devices belongs to the populating code's lookup table.
        dev->platform_data = nullptr;
        platform_device_unregister(to_platform_device(dev));
    }
    return 0;
}

// Tries root itself, else those of its direct children that match. Unlike of_platform_populate it
// passes over children that do not match, asks for no compatible property and leaves root
// unmarked.
int of_platform_bus_probe(of_node* root, const of_device_id* matches, device* parent)
{
    root = root ? root : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    int rc = 0;
    if (of_match_node(matches, root))
        return of_platform_bus_create(root, matches, nullptr, parent, false);
    for (of_node* child = of_get_next_child(root, nullptr); child; child = of_get_next_child(root, child)) {
        if (!of_match_node(matches, child))
            continue;
        rc = of_platform_bus_create(child, matches, nullptr, parent, false);
        if (rc)
            break;
    }
    return rc;
}

// Makes devices for the available children of root, not for root itself; a null root means "/".
// matches decides which of the children are descended into.
int of_platform_populate(of_node* root, const of_device_id* matches, const of_dev_auxdata* lookup,
                         device* parent)
{
    root = root ? root : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    int rc = 0;
    for (of_node* child = of_get_next_available_child(root, nullptr); child;
         child = of_get_next_available_child(root, child)) {
        rc = of_platform_bus_create(child, matches, lookup, parent, true);
        if (rc)
            break;
    }
    // Marked even after an error, since of_platform_depopulate does nothing for a node without
    // this flag.
    of_node_set_flag(root, OF_POPULATED_BUS);
    return rc;
}

int of_platform_default_populate(of_node* root, const of_dev_auxdata* lookup, device* parent)
{
    return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

void of_platform_depopulate(device* parent)
{
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
        // Reverse order removes the devices made last first, as they may rely on earlier ones.
        device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy_child);
        of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
    }
}

// Ties the child devices to the managed resources of dev, whose release depopulates it. The record
// is allocated before populating, so running out of memory shows while there is nothing to undo,
// and it is attached once populating has succeeded.
int devm_of_platform_populate(device* dev)
{
    if (!dev)
        return -EINVAL;
    device** ptr = static_cast<device**>(devres_alloc(devm_of_platform_populate_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    // Null matches give devices to the direct children alone.
    int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
    if (ret) {
        devres_free(ptr);
    } else {
        *ptr = dev;
        devres_add(dev, ptr);
    }
    return ret;
}

// Removes the children early by releasing the record that holds dev. This runs the same release
// function as the end of the device would and drops the record, so it does not run again later. It
// warns when there is no such record.
void devm_of_platform_depopulate(device* dev)
{
    int ret = devres_release(dev, devm_of_platform_populate_release, devm_of_platform_match, dev);
    WARN_ON(ret);
}

// Searches the platform bus, so a node whose device sits on another bus gives null.
platform_device* of_find_device_by_node(device_node* np)
{
    if (!np)
        return nullptr;
    device* dev = bus_find_device(&platform_bus_type, nullptr, np, of_dev_node_match);
    return dev ? to_platform_device(dev) : nullptr;
}

}  // namespace varnu
