// The GPIO library core with the host tests' reset (host_hooks.h): machine hogs forgotten.
#include "drivers/gpio/gpiolib.cpp"

#include <host_hooks.h>

namespace varnu {

// Test hook: forget every machine hog, as after a fresh boot, so that a later case's chip of
// the same label is not hogged.
void gpiolib_forget_hogs_for_test()
{
    mutex_guard m(&hog_tables_lock);
    list_init(&gpio_machine_hogs);
}

}  // namespace varnu
