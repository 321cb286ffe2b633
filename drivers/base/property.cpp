// Device properties: generic readers over firmware nodes, with the secondary-node fallback,
// node navigation, the graph walkers and the network and interrupt helpers.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqdomain.h>
#include <varnu/kernel.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/property.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Node pointers reach these functions as null, as an error pointer or as a real node, and this
// test has to come before a read through ops. The secondary field can hold an error pointer as
// well, so it is checked with this and not against null alone.
bool fwnode_valid(const fwnode* node) { return !IS_ERR_OR_NULL(node); }

bool fwnode_has_op_present(const fwnode* node)
{
    return fwnode_valid(node) && node->ops && node->ops->property_present;
}

// The two error codes steer the fallback in read_int_array. A null node gives -EINVAL, which is
// also what a software node answers for a property it does not have, while a node without the
// reader op gives -ENXIO and ends the search. Merging the two would change which node answers.
int call_read_int_array(const fwnode* node, const char* propname, unsigned int elem_size, void* val,
                        size_t nval)
{
    if (!node)
        return -EINVAL;
    if (!node->ops || !node->ops->property_read_int_array)
        return -ENXIO;
    return node->ops->property_read_int_array(node, propname, elem_size, val, nval);
}

int read_int_array(const fwnode* node, const char* propname, unsigned int elem_size, void* val,
                   size_t nval)
{
    int ret = call_read_int_array(node, propname, elem_size, val, nval);
    // The secondary is asked only when the primary says -EINVAL. A primary that has the property
    // but cannot deliver it, for example with -EOVERFLOW because nval is too large, keeps the last
    // word. The fallback is one level deep: the secondary's own secondary is not consulted.
    if (ret == -EINVAL && node && fwnode_valid(node->secondary))
        ret = call_read_int_array(node->secondary, propname, elem_size, val, nval);
    return ret;
}

// Error codes follow call_read_int_array, but success differs: the software-node op returns the
// number of strings copied, not 0, and callers here rely on that count.
int call_read_string_array(const fwnode* node, const char* propname, const char** val, size_t nval)
{
    if (!node)
        return -EINVAL;
    if (!node->ops || !node->ops->property_read_string_array)
        return -ENXIO;
    return node->ops->property_read_string_array(node, propname, val, nval);
}

}  // namespace

// ---- property readers ----

bool fwnode_property_present(const fwnode* node, const char* propname)
{
    if (!node)
        return false;
    // Unlike the array readers, a primary without the presence op does not stop the search; it
    // simply counts as not having the property.
    if (fwnode_has_op_present(node) && node->ops->property_present(node, propname))
        return true;
    const fwnode* sec = node->secondary;
    return fwnode_has_op_present(sec) && sec->ops->property_present(sec, propname);
}

// The typed readers differ only in the element size they pass down. With a null val the
// software-node op returns the number of elements instead of copying: a property of 12 bytes
// counts as 12 here, 6 through the u16 reader and 3 through the u32 reader.
int fwnode_property_read_u8_array(const fwnode* node, const char* propname, u8* val, size_t nval)
{
    return read_int_array(node, propname, 1, val, nval);
}

int fwnode_property_read_u16_array(const fwnode* node, const char* propname, u16* val, size_t nval)
{
    return read_int_array(node, propname, 2, val, nval);
}

int fwnode_property_read_u32_array(const fwnode* node, const char* propname, u32* val, size_t nval)
{
    return read_int_array(node, propname, 4, val, nval);
}

int fwnode_property_read_u64_array(const fwnode* node, const char* propname, u64* val, size_t nval)
{
    return read_int_array(node, propname, 8, val, nval);
}

int fwnode_property_read_string_array(const fwnode* node, const char* propname, const char** val,
                                      size_t nval)
{
    int ret = call_read_string_array(node, propname, val, nval);
    if (ret == -EINVAL && node && fwnode_valid(node->secondary))
        ret = call_read_string_array(node->secondary, propname, val, nval);
    return ret;
}

// The array reader's positive count is folded to 0, so callers can treat any nonzero result as an
// error. The string itself is not copied; the caller gets a pointer to it.
int fwnode_property_read_string(const fwnode* node, const char* propname, const char** val)
{
    int ret = fwnode_property_read_string_array(node, propname, val, 1);
    return ret < 0 ? ret : 0;
}

// Returns the index of the matching string, so 0 is a hit and not merely success. For the list
// "tx", "rx" a search for "rx" gives 1.
int fwnode_property_match_string(const fwnode* node, const char* propname, const char* string)
{
    // A null buffer asks for the count, which sizes the temporary array below.
    int nval = fwnode_property_read_string_array(node, propname, nullptr, 0);
    if (nval < 0)
        return nval;
    if (nval == 0)
        return -ENODATA;
    // Caps the pointer array at what 32 bits can express. With 8-byte pointers, 536870911 strings
    // take 4294967288 bytes and pass, while one more string makes 4294967296 and is refused.
    if (u64(unsigned(nval)) * sizeof(const char*) > 0xffffffffull)
        return -ENOMEM;
    const char** values = static_cast<const char**>(kcalloc(size_t(nval), sizeof(const char*), GFP_KERNEL));
    if (!values)
        return -ENOMEM;
    int ret = fwnode_property_read_string_array(node, propname, values, size_t(nval));
    if (ret >= 0) {
        // The search covers the count from the second read, not nval, so slots that were not
        // filled are never compared. A failed match becomes -ENODATA, which keeps -EINVAL free to
        // mean that the property is missing.
        ret = match_string(values, size_t(ret), string);
        if (ret < 0)
            ret = -ENODATA;
    }
    // Frees the pointer array alone; the strings were never copied and stay with the node.
    kfree(values);
    return ret;
}

// There is no secondary fallback for references. On success a software node stores a counted node
// in args->fwnode, which the caller has to put.
int fwnode_property_get_reference_args(const fwnode* node, const char* prop, const char* nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_ref_args* args)
{
    if (!node)
        return -EINVAL;
    if (IS_ERR(node) || !node->ops || !node->ops->get_reference_args)
        return -ENXIO;
    return node->ops->get_reference_args(node, prop, nargs_prop, nargs, index, args);
}

fwnode* fwnode_find_reference(const fwnode* node, const char* name, unsigned int index)
{
    fwnode_ref_args args;
    int ret = fwnode_property_get_reference_args(node, name, nullptr, 0, index, &args);
    // Any nonzero result is turned into an error pointer, so callers must test with IS_ERR and not
    // against null. args is read only on success, because it is not initialized before the call.
    return ret ? static_cast<fwnode*>(ERR_PTR(ret)) : args.fwnode;
}

bool device_property_present(device* dev, const char* propname)
{
    // The device_ wrappers resolve the node and leave null handling to the fwnode_ functions: a
    // null node gives false here and -EINVAL from the array readers.
    return fwnode_property_present(dev_fwnode(dev), propname);
}

int device_property_read_u8_array(device* dev, const char* propname, u8* val, size_t nval)
{
    return fwnode_property_read_u8_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u16_array(device* dev, const char* propname, u16* val, size_t nval)
{
    return fwnode_property_read_u16_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u32_array(device* dev, const char* propname, u32* val, size_t nval)
{
    return fwnode_property_read_u32_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u64_array(device* dev, const char* propname, u64* val, size_t nval)
{
    return fwnode_property_read_u64_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_string_array(device* dev, const char* propname, const char** val, size_t nval)
{
    return fwnode_property_read_string_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_string(device* dev, const char* propname, const char** val)
{
    return fwnode_property_read_string(dev_fwnode(dev), propname, val);
}

int device_property_match_string(device* dev, const char* propname, const char* string)
{
    return fwnode_property_match_string(dev_fwnode(dev), propname, string);
}

// ---- navigation ----

fwnode* fwnode_handle_get(fwnode* node)
{
    if (!node)
        return nullptr;
    // A node whose ops lack get is returned uncounted. fwnode_handle_put skips a missing put in
    // the same way, so callers can pair the two without knowing the node type.
    if (node->ops && node->ops->get)
        return node->ops->get(node);
    return node;
}

void fwnode_handle_put(fwnode* node)
{
    if (fwnode_valid(node) && node->ops && node->ops->put)
        node->ops->put(node);
}

fwnode* fwnode_get_parent(const fwnode* node)
{
    if (!fwnode_valid(node) || !node->ops || !node->ops->get_parent)
        return nullptr;
    return node->ops->get_parent(node);
}

// Consumes the caller's reference on node. The parent is looked up first because the put may
// release node, and with it the way to the parent.
fwnode* fwnode_get_next_parent(fwnode* node)
{
    fwnode* parent = fwnode_get_parent(node);
    fwnode_handle_put(node);
    return parent;
}

fwnode* fwnode_get_next_child_node(const fwnode* node, fwnode* child)
{
    if (!fwnode_valid(node) || !node->ops || !node->ops->get_next_child_node)
        return nullptr;
    return node->ops->get_next_child_node(node, child);
}

bool fwnode_device_is_available(const fwnode* node)
{
    // A node without this op counts as unavailable. Software nodes leave it null, so the
    // available-child walk below passes over them.
    if (!fwnode_valid(node) || !node->ops || !node->ops->device_is_available)
        return false;
    return node->ops->device_is_available(node);
}

fwnode* fwnode_get_next_available_child_node(const fwnode* node, fwnode* child)
{
    fwnode* next = child;
    do {
        // Each rejected child is passed back in as the previous one, which lets the node's op drop
        // its reference as it steps on. The returned child belongs to the caller.
        next = fwnode_get_next_child_node(node, next);
    } while (next && !fwnode_device_is_available(next));
    return next;
}

fwnode* fwnode_get_named_child_node(const fwnode* node, const char* childname)
{
    if (!fwnode_valid(node) || !node->ops || !node->ops->get_named_child_node)
        return nullptr;
    return node->ops->get_named_child_node(node, childname);
}

fwnode* device_get_next_child_node(device* dev, fwnode* child)
{
    // Walks children of the device tree node only; a device described solely by a software node
    // has no children here.
    if (!dev->of_node)
        return nullptr;
    return fwnode_get_next_child_node(&dev->of_node->fwnode, child);
}

// The loop runs until null, so the last child has been handed back to the walker and no reference
// is left over. A caller that breaks out of such a loop early must put the current child itself.
unsigned int device_get_child_node_count(device* dev)
{
    unsigned int count = 0;
    for (fwnode* child = device_get_next_child_node(dev, nullptr); child;
         child = device_get_next_child_node(dev, child))
        count++;
    return count;
}

fwnode* device_get_named_child_node(device* dev, const char* childname)
{
    return fwnode_get_named_child_node(dev_fwnode(dev), childname);
}

const void* device_get_match_data(device* dev)
{
    const fwnode* node = dev_fwnode(dev);
    if (!fwnode_valid(node) || !node->ops || !node->ops->device_get_match_data)
        return nullptr;
    return node->ops->device_get_match_data(node, dev);
}

bool device_dma_supported(device* dev) { return dev->of_node != nullptr; }

dev_dma_attr device_get_dma_attr(device* dev)
{
    if (!dev->of_node)
        return DEV_DMA_NOT_SUPPORTED;
    return of_dma_is_coherent(dev->of_node) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

// ---- graph ----

fwnode* fwnode_graph_get_next_endpoint(const fwnode* node, fwnode* prev)
{
    if (!fwnode_valid(node) || !node->ops || !node->ops->graph_get_next_endpoint)
        return nullptr;
    return node->ops->graph_get_next_endpoint(node, prev);
}

fwnode* fwnode_graph_get_remote_endpoint(const fwnode* node)
{
    if (!fwnode_valid(node) || !node->ops || !node->ops->graph_get_remote_endpoint)
        return nullptr;
    return node->ops->graph_get_remote_endpoint(node);
}

fwnode* fwnode_graph_get_port_parent(const fwnode* endpoint)
{
    // The endpoint's parent is the port, and the port's own op then finds the device node above
    // it. The reference on the port is temporary and dropped before returning.
    fwnode* port = fwnode_get_parent(endpoint);
    if (!port)
        return nullptr;
    fwnode* parent = nullptr;
    if (port->ops && port->ops->graph_get_port_parent)
        parent = port->ops->graph_get_port_parent(port);
    fwnode_handle_put(port);
    return parent;
}

fwnode* fwnode_graph_get_remote_port_parent(const fwnode* node)
{
    fwnode* endpoint = fwnode_graph_get_remote_endpoint(node);
    if (!endpoint)
        return nullptr;
    fwnode* parent = fwnode_graph_get_port_parent(endpoint);
    fwnode_handle_put(endpoint);
    return parent;
}

// The put inside fwnode_get_next_parent releases the remote endpoint, leaving the caller with just
// the port. A null remote endpoint passes through as null.
fwnode* fwnode_graph_get_remote_port(const fwnode* node)
{
    return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(node));
}

int fwnode_graph_parse_endpoint(const fwnode* node, fwnode_graph_endpoint* endpoint)
{
    // Clearing first means a failed parse leaves port 0 and id 0, which also look like real
    // values, so callers have to check the return code.
    memset(endpoint, 0, sizeof(*endpoint));
    if (!node)
        return -EINVAL;
    if (IS_ERR(node) || !node->ops || !node->ops->graph_parse_endpoint)
        return -ENXIO;
    return node->ops->graph_parse_endpoint(node, endpoint);
}

fwnode* fwnode_graph_get_remote_node(const fwnode* node, unsigned int port, unsigned int endpoint)
{
    for (fwnode* ep = fwnode_graph_get_next_endpoint(node, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(node, ep)) {
        fwnode_graph_endpoint fwnode_ep;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0)
            continue;
        if (fwnode_ep.port != port || fwnode_ep.id != endpoint)
            continue;
        fwnode* remote = fwnode_graph_get_remote_port_parent(ep);
        // Leaving the loop early means the walker will not drop ep, so it is put here, after the
        // remote has been looked up through it.
        fwnode_handle_put(ep);
        if (!remote)
            return nullptr;
        // The first endpoint with the right port and id decides: if its remote device is missing
        // or unavailable the answer is null, and later endpoints are not tried.
        if (fwnode_device_is_available(remote))
            return remote;
        fwnode_handle_put(remote);
        return nullptr;
    }
    return nullptr;
}

// Looks for an exact id on the port and, with FWNODE_EP_NEXT_HIGHER, falls back to the smallest id
// above it. The caller owns the returned endpoint. Asking for id 2 among 1, 5, 3 skips 1, keeps 5,
// then replaces it with 3.
fwnode* fwnode_graph_get_endpoint_by_id(const fwnode* node, unsigned int port,
                                               unsigned int endpoint, unsigned int flags)
{
    fwnode* best_ep = nullptr;
    unsigned int best_ep_id = 0;
    bool endpoint_next = flags & FWNODE_EP_NEXT_HIGHER;
    bool enabled_only = !(flags & FWNODE_EP_INCLUDE_DISABLED);

    for (fwnode* ep = fwnode_graph_get_next_endpoint(node, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(node, ep)) {
        if (enabled_only) {
            fwnode* dev_node = fwnode_graph_get_remote_port_parent(ep);
            // An endpoint with no remote gives a null dev_node, which counts as unavailable and is
            // skipped; the put accepts null.
            bool available = fwnode_device_is_available(dev_node);
            fwnode_handle_put(dev_node);
            if (!available)
                continue;
        }
        fwnode_graph_endpoint fwnode_ep;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0)
            continue;
        if (fwnode_ep.port != port)
            continue;
        if (fwnode_ep.id == endpoint) {
            // The walk's reference on a better candidate goes back first.
            fwnode_handle_put(best_ep);
            return ep;
        }
        if (!endpoint_next)
            continue;
        // Ids below the request never qualify, and a kept candidate survives against a larger id.
        // With 3 kept, an id of 6 is skipped.
        if (fwnode_ep.id < endpoint || (best_ep && best_ep_id < fwnode_ep.id))
            continue;
        fwnode_handle_put(best_ep);
        // The candidate needs its own reference, because the walker drops the one on ep when it
        // moves on.
        best_ep = fwnode_handle_get(ep);
        best_ep_id = fwnode_ep.id;
    }
    return best_ep;
}

// ---- network and interrupts ----

const char* const phy_modes_names[PHY_INTERFACE_MODE_MAX] = {
    "",          "internal",   "mii",        "gmii",   "sgmii",  "tbi",   "rev-mii",    "rmii",
    "rgmii",     "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii",     "moca",
    "qsgmii",    "trgmii",     "1000base-x", "2500base-x", "rxaui", "xaui", "10gbase-kr", "usxgmii",
};

namespace {

bool valid_ether_addr(const u8* addr)
{
    bool zero = true;
    for (int i = 0; i < 6; i++)
        if (addr[i])
            zero = false;
    // The lowest bit of the first byte marks a group address, which cannot identify one interface:
    // 01 as first byte is refused and 02 is accepted. Broadcast has the bit set too.
    return !zero && !(addr[0] & 1);
}

void* try_mac_address(const fwnode* node, const char* name, char* addr, int alen)
{
    if (alen != 6)
        return nullptr;
    int ret = fwnode_property_read_u8_array(node, name, reinterpret_cast<u8*>(addr), size_t(alen));
    if (ret == 0 && valid_ether_addr(reinterpret_cast<const u8*>(addr)))
        return addr;
    return nullptr;
}

}  // namespace

void* fwnode_get_mac_address(const fwnode* node, char* addr, int alen)
{
    // Only a six-byte buffer can hold an Ethernet address; any other length is never read
    // into, so a short buffer cannot be overrun.
    static const char* const names[] = {"mac-address", "local-mac-address", "address"};
    // The order is the priority. A property that is missing, unreadable or holds an invalid
    // address lets the next name have its turn. Rejected bytes may remain in addr, so its content
    // counts only when the result is not null.
    for (const char* name : names) {
        void* res = try_mac_address(node, name, addr, alen);
        if (res)
            return res;
    }
    return nullptr;
}

void* device_get_mac_address(device* dev, char* addr, int alen)
{
    return fwnode_get_mac_address(dev_fwnode(dev), addr, alen);
}

int fwnode_get_phy_mode(const fwnode* node)
{
    const char* pm;
    int err = fwnode_property_read_string(node, "phy-mode", &pm);
    if (err < 0)
        err = fwnode_property_read_string(node, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    // The returned mode is the table index, so the table must stay in the order of the
    // PHY_INTERFACE_MODE values. It also has to fill every slot, since a missing initializer would
    // leave a null pointer for strcasecmp.
    for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++)
        if (!strcasecmp(pm, phy_modes_names[i]))
            return i;
    return -ENODEV;
}

int device_get_phy_mode(device* dev) { return fwnode_get_phy_mode(dev_fwnode(dev)); }

int fwnode_irq_get(const fwnode* node, unsigned int index)
{
    if (!is_of_node(node))
        return -EINVAL;
    of_phandle_args oirq;
    int ret = of_irq_parse_one(to_of_node(node), int(index), &oirq);
    if (ret)
        return ret;
    // The interrupt's controller has no domain registered yet. -EPROBE_DEFER lets the caller try
    // again later instead of failing for good.
    if (!irq_find_host(oirq.np))
        return -EPROBE_DEFER;
    return int(irq_create_of_mapping(&oirq));
}

}  // namespace varnu
