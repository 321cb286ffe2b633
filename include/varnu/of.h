// The unflattened device tree: nodes and their properties.
//
// PLACEHOLDER until the device-tree subsystem is built: the records with the fields that code
// printing a node reads. The tree's owner extends them and adds the lookups.
#pragma once

#include <varnu/types.h>

namespace varnu {

using phandle = u32;

struct property {
    char* name;
    int length;  // bytes of value
    void* value;
    property* next;
};

struct device_node {
    // '/'-separated; the last part is the node's own name with its unit address.
    const char* full_name;
    varnu::phandle phandle;
    property* properties;
    device_node* parent;  // null at the root
    unsigned long _flags;
};

// Bit numbers in _flags.
constexpr unsigned OF_DYNAMIC = 1;        // created at run time
constexpr unsigned OF_DETACHED = 2;       // removed from the tree
constexpr unsigned OF_POPULATED = 3;      // a device was created for it
constexpr unsigned OF_POPULATED_BUS = 4;  // its children were populated

}  // namespace varnu
