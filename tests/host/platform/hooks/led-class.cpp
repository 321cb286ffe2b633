// The LED class with the host tests' hook (host_hooks.h): the class made once per process.
#include "drivers/leds/led-class.cpp"

#include <host_hooks.h>

namespace varnu {

int leds_host_setup()
{
    static int result = 1;
    if (result == 1)
        result = leds_class_init();
    return result;
}

}  // namespace varnu
