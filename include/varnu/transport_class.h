// Transport classes: a device class with setup, configure and remove callbacks, applied to
// the devices of the transport's containers through the attribute-container walks. An
// anonymous transport class only runs callbacks and makes no class devices.
//
// A device goes through transport_setup_device, transport_add_device, then any number of
// transport_configure_device, and at the end transport_remove_device and
// transport_destroy_device.
#pragma once

#include <varnu/attribute_container.h>
#include <varnu/device.h>

namespace varnu {

struct transport_container;

struct transport_class {
    device_class class_;
    int (*setup)(transport_container* tc, device* dev, device* classdev);
    int (*configure)(transport_container* tc, device* dev, device* classdev);
    int (*remove)(transport_container* tc, device* dev, device* classdev);

    transport_class() = default;
    NONCOPYABLE(transport_class);
};

// The callbacks of an anonymous class get its container as a transport container with no
// statistics; they must not look past ac.
struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

struct transport_container {
    attribute_container ac;
    const attribute_group* statistics;  // further files of each class device, or null
};

inline transport_class* class_to_transport_class(device_class* cls)
{
    return container_of(cls, &transport_class::class_);
}
inline transport_container* attribute_container_to_transport_container(attribute_container* ac)
{
    return container_of(ac, &transport_container::ac);
}

[[nodiscard]] int transport_class_register(transport_class* tclass);
void transport_class_unregister(transport_class* tclass);
[[nodiscard]] int anon_transport_class_register(anon_transport_class* atc);
void anon_transport_class_unregister(anon_transport_class* atc);

// The transport's container; its ac.class_ points at the transport class's class_.
inline int transport_container_register(transport_container* tc) { return attribute_container_register(&tc->ac); }
[[nodiscard]] inline int transport_container_unregister(transport_container* tc)
{
    return attribute_container_unregister(&tc->ac);
}

void transport_setup_device(device* dev);
void transport_add_device(device* dev);
void transport_configure_device(device* dev);
void transport_remove_device(device* dev);
void transport_destroy_device(device* dev);

// All of a device's transport life at once.
inline void transport_register_device(device* dev)
{
    transport_setup_device(dev);
    transport_add_device(dev);
}
inline void transport_unregister_device(device* dev)
{
    transport_remove_device(dev);
    transport_destroy_device(dev);
}

}  // namespace varnu
