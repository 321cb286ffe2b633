// Firmware-node handles: the generic view of a description node, whatever firmware gave it.
//
// PLACEHOLDER until the firmware-node property interface is built (it owns this header): the
// handle record that description nodes embed, and an operations table without its slots. A
// handle's kind is told by the address of its table, which is all the device tree needs yet.
#pragma once

namespace varnu {

// The slots (get, put, property readers, graph walks) come with the firmware-node interface.
struct fwnode_operations {};

struct fwnode_handle {
    fwnode_handle* secondary;
    const fwnode_operations* ops;
};

}  // namespace varnu
