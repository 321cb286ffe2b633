// Stand-in for the GPIO library until it is built: the consumer calls without GPIO
// controllers. No line can be resolved, so every lookup is empty; a node that asks for a
// line hears about it once per lookup. Deleted when drivers/gpio/gpiolib.cpp lands.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gpio/consumer.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/property.h>
#include <varnu/sprintf.h>

namespace varnu {

gpio_desc* gpiod_get_optional(device* dev, const char* con_id, gpio_init flags)
{
    (void)flags;
    char prop[32];
    (void)snprintf(prop, sizeof(prop), "%s-gpios", con_id);
    if (dev && device_property_present(dev, prop))
        dev_warn(dev, "%s: no GPIO controller, line left unconnected\n", prop);
    return nullptr;
}

gpio_desc* gpiod_get_from_of_node(of_node* node, const char* propname, int index, gpio_init flags, const char* label)
{
    (void)index;
    (void)flags;
    (void)label;
    if (node && of_find_property(node, propname, nullptr))
        pr_warn("%pOF: %s: no GPIO controller, line left unconnected\n", node, propname);
    return static_cast<gpio_desc*>(ERR_PTR(-ENOENT));
}

void gpiod_put(gpio_desc* desc) { (void)desc; }

void gpiod_set_value_cansleep(gpio_desc* desc, int value)
{
    if (desc && desc->set_value)
        desc->set_value(desc, value);
}

int gpiod_get_value_cansleep(gpio_desc* desc)
{
    if (desc && desc->get_value)
        return desc->get_value(desc);
    return 0;
}

void gpiod_set_consumer_name(gpio_desc* desc, const char* name)
{
    if (desc)
        desc->consumer = name;
}

}  // namespace varnu
