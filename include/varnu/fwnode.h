// Firmware-node handles: the generic view of a description node, whatever firmware gave it.
//
// The handle that description nodes embed (tree nodes, software nodes), its operations table
// and the two records the table fills. A handle's kind is told by the address of its table.
// The generic readers over handles are declared in <varnu/property.h>.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct fwnode;

constexpr int NR_FWNODE_REFERENCE_ARGS = 8;

// A reference with its arguments.
struct fwnode_ref_args {
    struct fwnode* fwnode;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

struct fwnode_graph_endpoint {
    unsigned int port;
    unsigned int id;
    const fwnode* local_fwnode;
};

// A null slot means the kind does not support the operation.
struct fwnode_ops {
    fwnode* (*get)(fwnode* node);
    void (*put)(fwnode* node);
    bool (*device_is_available)(const fwnode* node);
    const void* (*device_get_match_data)(const fwnode* node, const device* dev);
    bool (*property_present)(const fwnode* node, const char* propname);
    // Without a destination: the number of elements of that size.
    int (*property_read_int_array)(const fwnode* node, const char* propname, unsigned int elem_size,
                                   void* val, size_t nval);
    // Without a destination: the number of strings.
    int (*property_read_string_array)(const fwnode* node, const char* propname, const char** val,
                                      size_t nval);
    fwnode* (*get_parent)(const fwnode* node);
    fwnode* (*get_next_child_node)(const fwnode* node, fwnode* child);
    fwnode* (*get_named_child_node)(const fwnode* node, const char* name);
    int (*get_reference_args)(const fwnode* node, const char* prop, const char* nargs_prop,
                              unsigned int nargs, unsigned int index, fwnode_ref_args* args);
    fwnode* (*graph_get_next_endpoint)(const fwnode* node, fwnode* prev);
    fwnode* (*graph_get_remote_endpoint)(const fwnode* node);
    fwnode* (*graph_get_port_parent)(fwnode* node);
    int (*graph_parse_endpoint)(const fwnode* node, fwnode_graph_endpoint* endpoint);
};

// A record's member that holds or embeds a handle is named `fwnode` too, which hides the type
// inside that record from there on: such members spell it `struct fwnode`.
struct fwnode {
    // Consulted when this node lacks a property; null or an error value means none. A node
    // attached as some device's secondary holds -ENODEV here.
    fwnode* secondary;
    const fwnode_ops* ops;
};

fwnode* fwnode_handle_get(fwnode* node);
void fwnode_handle_put(fwnode* node);

}  // namespace varnu
