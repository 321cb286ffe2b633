// Attribute containers: a container gives every device its match function accepts a class
// device of the container's class, with the container's attribute files. A bus's devices so
// get, say, transport attributes that their drivers know nothing about.
//
// attribute_container_mutex guards attribute_container_list and every add, trigger and remove
// walk; the step functions run under it and must not start another walk.
#pragma once

#include <varnu/device.h>
#include <varnu/klist.h>
#include <varnu/list.h>
#include <varnu/mutex.h>

namespace varnu {

// The container creates no class devices: its trigger steps run once per device, with none.
constexpr unsigned long ATTR_CONTAINER_NO_CLASSDEVS = 1UL << 0;

struct attribute_container {
    list_head node;       // in attribute_container_list
    klist containers;     // attr_container_entry records; a node holds a class-device reference
    device_class* class_; // the class of the class devices
    const attribute_group* grp;   // the files of each class device, or null
    device_attribute** attrs;     // null-terminated, or null; never beside grp
    int (*match)(attribute_container* cont, device* dev);  // non-zero: applies to dev
    unsigned long flags;

    attribute_container() = default;
    NONCOPYABLE(attribute_container);
};

// One class device of a container, parented by the device it was made for.
struct attr_container_entry {
    klist_node node;            // in the container's klist
    attribute_container* cont;
    device classdev;

    attr_container_entry() = default;
    NONCOPYABLE(attr_container_entry);
};

extern list_head attribute_container_list;
extern varnu::mutex attribute_container_mutex;

inline bool attribute_container_no_classdevs(const attribute_container* cont)
{
    return cont->flags & ATTR_CONTAINER_NO_CLASSDEVS;
}
inline void attribute_container_set_no_classdevs(attribute_container* cont)
{
    cont->flags |= ATTR_CONTAINER_NO_CLASSDEVS;
}

// Always 0.
int attribute_container_register(attribute_container* cont);
// -EBUSY while the container still has class devices.
[[nodiscard]] int attribute_container_unregister(attribute_container* cont);
attribute_container* attribute_container_classdev_to_container(device* classdev);
// The container's class device made for dev (no reference taken), or null.
device* attribute_container_find_class_device(attribute_container* cont, device* dev);

// A step of the walks below: the container, the matched device and its class device (null for
// a container that makes none).
using attr_container_step = int (*)(attribute_container* cont, device* dev, device* classdev);

// Makes a class device of every matching container for dev. With a step the step runs on each
// new class device and decides whether it becomes visible; without one it is added at once.
void attr_container_add_device(device* dev, attr_container_step step);
// Runs the step on every class device made for dev (once without one for containers that make
// none); the steps' results are not gathered.
void attr_container_trigger(device* dev, attr_container_step step);
// Takes dev's class devices out of their containers and runs the step on each; without a step
// the files are removed and the class device unregistered.
void attr_container_remove_device(device* dev, attr_container_step step);

// The pieces the steps use.
[[nodiscard]] int attribute_container_add_attrs(device* classdev);
void attribute_container_remove_attrs(device* classdev);
// Device add, then the container's files: 0 or the first error.
[[nodiscard]] int attribute_container_add_class_device(device* classdev);
// The container's files, then device delete.
void attribute_container_class_device_del(device* classdev);

}  // namespace varnu
