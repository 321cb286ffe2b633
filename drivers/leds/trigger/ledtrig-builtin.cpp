// Registration of the built-in triggers, in the order the "trigger" file lists them.
#include <varnu/init.h>
#include <varnu/leds.h>
#include <varnu/printk.h>

#include "ledtrig.h"

namespace varnu {

namespace {

int builtin_triggers_init()
{
    // Each trigger stands alone: one that fails to register leaves the others.
    if (int ret = led_trigger_register(&timer_trigger))
        pr_err("leds: timer trigger: %d\n", ret);
    if (int ret = heartbeat_trigger_init())
        pr_err("leds: heartbeat trigger: %d\n", ret);
    if (int ret = led_trigger_register(&default_on_trigger))
        pr_err("leds: default-on trigger: %d\n", ret);
    if (int ret = led_trigger_register(&netdev_trigger))
        pr_err("leds: netdev trigger: %d\n", ret);
    return 0;
}

}  // namespace

device_initcall(builtin_triggers_init);

}  // namespace varnu
