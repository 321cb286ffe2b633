// Transport classes over attribute containers: the transport's callbacks run at each stage of
// a device's life, and its class devices carry the container's files and the optional
// statistics group.
#include <varnu/bug.h>
#include <varnu/sysfs.h>
#include <varnu/transport_class.h>

namespace varnu {

namespace {

// An anonymous class's setup and remove: nothing to make, nothing to take down.
int anon_transport_dummy_function(transport_container*, device*, device*) { return 0; }

transport_class* container_tclass(attribute_container* cont) { return class_to_transport_class(cont->class_); }

int transport_setup_classdev(attribute_container* cont, device* dev, device* classdev)
{
    transport_class* tclass = container_tclass(cont);
    if (tclass->setup)
        tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
    return 0;
}

int transport_add_class_device(attribute_container* cont, device* dev, device* classdev)
{
    // A container that makes no class devices has nothing to show.
    if (!classdev)
        return 0;
    int error = attribute_container_add_class_device(classdev);
    if (error)
        return error;
    transport_container* tcont = attribute_container_to_transport_container(cont);
    if (tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

int transport_configure(attribute_container* cont, device* dev, device* classdev)
{
    transport_class* tclass = container_tclass(cont);
    if (tclass->configure)
        tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
    return 0;
}

int transport_remove_classdev(attribute_container* cont, device* dev, device* classdev)
{
    transport_container* tcont = attribute_container_to_transport_container(cont);
    transport_class* tclass = container_tclass(cont);
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    if (tclass->remove == anon_transport_dummy_function)
        return 0;
    // A class device whose add failed (or never came) is not in sysfs: there is nothing to
    // delete, and deleting it would tear down what was never set up.
    if (!classdev || !device_is_registered(classdev))
        return 0;
    if (tcont->statistics)
        sysfs_remove_group(&classdev->kobj, tcont->statistics);
    attribute_container_class_device_del(classdev);
    return 0;
}

int transport_destroy_classdev(attribute_container* cont, device* dev, device* classdev)
{
    if (container_tclass(cont)->remove != anon_transport_dummy_function)
        put_device(classdev);
    return 0;
}

}  // namespace

int transport_class_register(transport_class* tclass) { return class_register(&tclass->class_); }

void transport_class_unregister(transport_class* tclass) { class_unregister(&tclass->class_); }

int anon_transport_class_register(anon_transport_class* atc)
{
    atc->container.class_ = &atc->tclass.class_;
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(anon_transport_class* atc)
{
    BUG_ON(attribute_container_unregister(&atc->container));
}

void transport_setup_device(device* dev) { attr_container_add_device(dev, transport_setup_classdev); }

void transport_add_device(device* dev) { attr_container_trigger(dev, transport_add_class_device); }

void transport_configure_device(device* dev) { attr_container_trigger(dev, transport_configure); }

void transport_remove_device(device* dev) { attr_container_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(device* dev) { attr_container_remove_device(dev, transport_destroy_classdev); }

}  // namespace varnu
