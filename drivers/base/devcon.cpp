// Device connections: finding the device at the other end of a described connection, first
// through the firmware description, then through the table that board code fills.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fwnode.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/platform_device.h>
#include <varnu/property.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Offers each possible far end of a connection to a match callback; the first non-null result, an
// error pointer included, ends the search and is returned unchanged. Firmware graph endpoints come
// first, then named firmware references, then the board table under devcon_mutex. The callback
// gets endpoint -1 for a firmware node and 0 or 1 for a table entry. device_connection_find runs
// this search with generic_match.
DEFINE_MUTEX(devcon_mutex);
constinit list_head devcon_list = list_head_init(devcon_list);

void* fwnode_graph_devcon_match(fwnode* node, const char* con_id, void* data,
                                devcon_match_fn_t match)
{
    device_connection con = {};
    fwnode* ep = nullptr;
    // Passing ep back in releases the previous endpoint, so only an early return has to put it by
    // hand.
    while ((ep = fwnode_graph_get_next_endpoint(node, ep))) {
        con.fwnode = fwnode_graph_get_remote_port_parent(ep);
        if (!fwnode_device_is_available(con.fwnode)) {
            fwnode_handle_put(con.fwnode);
            continue;
        }
        con.id = con_id;
        void* ret = match(&con, -1, data);
        // Dropped right after the callback, which must take its own reference to keep the node.
        fwnode_handle_put(con.fwnode);
        if (ret) {
            fwnode_handle_put(ep);
            return ret;
        }
    }
    return nullptr;
}

void* fwnode_devcon_match(fwnode* node, const char* con_id, void* data, devcon_match_fn_t match)
{
    device_connection con = {};
    // Indexes count up from 0 until a lookup yields null or an error.
    for (unsigned i = 0;; i++) {
        con.fwnode = fwnode_find_reference(node, con_id, i);
        if (IS_ERR_OR_NULL(con.fwnode))
            break;
        void* ret = match(&con, -1, data);
        fwnode_handle_put(con.fwnode);
        if (ret)
            return ret;
    }
    return nullptr;
}

// The platform device `con` leads to, for the generic lookup.
void* generic_match(device_connection* con, int ep, void* data)
{
    if (con->fwnode) {
        // The lookup returns the device with a reference, which passes to the caller on success
        // and is put on a mismatch.
        device* dev = bus_find_device(&platform_bus_type, nullptr, con->fwnode, device_match_fwnode);
        if (!dev)
            return nullptr;
        // A graph connection carries the asker's id; a named reference carries none.
        if (!con->id || !strncmp(dev_name(dev), con->id, strlen(con->id)))
            return dev;
        put_device(dev);
        return nullptr;
    }
    if (ep < 0 || !con->endpoint[ep])
        return nullptr;
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, con->endpoint[ep]);
    // The table names a device that is not on the bus yet, so the asker is told to try again
    // later.
    return dev ? static_cast<void*>(dev) : ERR_PTR(-EPROBE_DEFER);
}

}  // namespace

void* fwnode_connection_find_match(fwnode* node, const char* con_id, void* data,
                                   devcon_match_fn_t match)
{
    if (!node || !match)
        return nullptr;
    if (void* ret = fwnode_graph_devcon_match(node, con_id, data, match))
        return ret;
    // The named references need a name to look for.
    if (!con_id)
        return nullptr;
    return fwnode_devcon_match(node, con_id, data, match);
}

void* device_connection_find_match(device* dev, const char* con_id, void* data, devcon_match_fn_t match)
{
    if (!match)
        return nullptr;
    if (void* ret = fwnode_connection_find_match(dev_fwnode(dev), con_id, data, match))
        return ret;

    const char* name = dev_name(dev);
    if (!name)
        return nullptr;
    // Held across the callback, which therefore must not add or remove connections.
    mutex_guard guard(&devcon_mutex);
    for (list_head* l = devcon_list.next; l != &devcon_list; l = l->next) {
        device_connection* con = list_entry(l, &device_connection::list);
        // A null con_id accepts every entry; otherwise the entry's id must be equal.
        if (con_id && (!con->id || strcmp(con->id, con_id)))
            continue;
        int ep;
        // ep is the index of the other end: if the asker is endpoint 0, the callback gets 1.
        if (con->endpoint[0] && !strcmp(con->endpoint[0], name))
            ep = 1;
        else if (con->endpoint[1] && !strcmp(con->endpoint[1], name))
            ep = 0;
        else
            continue;
        if (void* ret = match(con, ep, data))
            return ret;
    }
    return nullptr;
}

device* device_connection_find(device* dev, const char* con_id)
{
    return static_cast<device*>(device_connection_find_match(dev, con_id, nullptr, generic_match));
}

// The entry itself is linked in, not copied, so it must stay valid until it is removed.
void device_connection_add(device_connection* con)
{
    mutex_guard guard(&devcon_mutex);
    list_push_back(&con->list, &devcon_list);
}

void device_connection_remove(device_connection* con)
{
    mutex_guard guard(&devcon_mutex);
    list_unlink(&con->list);
}

}  // namespace varnu
