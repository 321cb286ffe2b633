// A CMOS real-time clock described by the tree ("pnpPNP,b00" at I/O port 0x70) becomes the
// "rtc_cmos" platform device, with interrupt 8 when the tree has the interrupt controller
// of such a machine.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/platform_device.h>

namespace varnu {

__init_text int cmos_rtc_device_setup()
{
    of_node* np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,b00");
    if (!np)
        return -ENODEV;
    resource res[2] = {};
    int err = of_address_to_resource(np, 0, &res[0]);
    of_node_put(np);
    if (err)
        return err;
    // Drivers of such clocks take their index and data ports at the legacy address.
    if (res[0].start != 0x70)
        return -EINVAL;
    unsigned n = 1;
    of_node* pic = of_find_compatible_node(nullptr, nullptr, "chrp,iic");
    if (!pic)
        pic = of_find_compatible_node(nullptr, nullptr, "pnpPNP,000");
    if (pic) {
        res[1].start = res[1].end = 8;
        res[1].flags = IORESOURCE_IRQ;
        n = 2;
        of_node_put(pic);
    }
    platform_device_info info = {};
    info.name = "rtc_cmos";
    info.id = -1;
    info.res = res;
    info.num_res = n;
    platform_device* pd = platform_device_register_full(&info);
    return IS_ERR(pd) ? int(PTR_ERR(pd)) : 0;
}
fs_initcall(cmos_rtc_device_setup);

}  // namespace varnu
