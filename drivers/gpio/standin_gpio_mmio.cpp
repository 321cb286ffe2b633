// Stand-in for the interrupt integration of GPIO chips until it is built: marking a line as
// an interrupt source.
#include <varnu/bitops.h>
#include <varnu/gpio/driver.h>

#include "gpiolib.h"

namespace varnu {

int gpiochip_lock_as_irq(gpiochip* chip, unsigned offset)
{
    set_bit(GPIOD_USED_AS_IRQ, &chip->gpiodev->descs[offset].flags);
    return 0;
}

void gpiochip_unlock_as_irq(gpiochip* chip, unsigned offset)
{
    clear_bit(GPIOD_USED_AS_IRQ, &chip->gpiodev->descs[offset].flags);
}

}  // namespace varnu
