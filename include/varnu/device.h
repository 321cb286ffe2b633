// The device record of the device model.
//
// Only the members that the managed-resource records need are here so far; the rest of the
// record arrives with the device core that initialises and registers devices.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>

namespace varnu {

struct device {
    // Managed resources, oldest first. The device core initialises the head empty; a null link
    // means it never did, which devres_release_device reports instead of walking garbage.
    spinlock_t devres_lock;
    list_head devres_head;

    device() = default;
    NONCOPYABLE(device);
};

}  // namespace varnu
