// Firmware-node handles: the generic view of a description node, whatever firmware gave it.
//
// The handle that description nodes embed (tree nodes, software nodes), its operations table
// and the two records the table fills. A handle's kind is told by the address of its table.
// The generic readers over handles are declared in <varnu/property.h>.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct fwnode_handle;

constexpr int NR_FWNODE_REFERENCE_ARGS = 8;

// A reference with its arguments.
struct fwnode_ref_args {
    fwnode_handle* fwnode;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

struct fwnode_graph_endpoint {
    unsigned int port;
    unsigned int id;
    const fwnode_handle* local_fwnode;
};

// A null slot means the kind does not support the operation.
struct fwnode_ops {
    fwnode_handle* (*get)(fwnode_handle* fwnode);
    void (*put)(fwnode_handle* fwnode);
    bool (*device_is_available)(const fwnode_handle* fwnode);
    const void* (*device_get_match_data)(const fwnode_handle* fwnode, const device* dev);
    bool (*property_present)(const fwnode_handle* fwnode, const char* propname);
    // Without a destination: the number of elements of that size.
    int (*property_read_int_array)(const fwnode_handle* fwnode, const char* propname, unsigned int elem_size,
                                   void* val, size_t nval);
    // Without a destination: the number of strings.
    int (*property_read_string_array)(const fwnode_handle* fwnode, const char* propname, const char** val,
                                      size_t nval);
    fwnode_handle* (*get_parent)(const fwnode_handle* fwnode);
    fwnode_handle* (*get_next_child_node)(const fwnode_handle* fwnode, fwnode_handle* child);
    fwnode_handle* (*get_named_child_node)(const fwnode_handle* fwnode, const char* name);
    int (*get_reference_args)(const fwnode_handle* fwnode, const char* prop, const char* nargs_prop,
                              unsigned int nargs, unsigned int index, fwnode_ref_args* args);
    fwnode_handle* (*graph_get_next_endpoint)(const fwnode_handle* fwnode, fwnode_handle* prev);
    fwnode_handle* (*graph_get_remote_endpoint)(const fwnode_handle* fwnode);
    fwnode_handle* (*graph_get_port_parent)(fwnode_handle* fwnode);
    int (*graph_parse_endpoint)(const fwnode_handle* fwnode, fwnode_graph_endpoint* endpoint);
};

struct fwnode_handle {
    // Consulted when this node lacks a property; null or an error value means none. A node
    // attached as some device's secondary holds -ENODEV here.
    fwnode_handle* secondary;
    const fwnode_ops* ops;
};

fwnode_handle* fwnode_handle_get(fwnode_handle* fwnode);
void fwnode_handle_put(fwnode_handle* fwnode);

}  // namespace varnu
