// Stand-in for the extcon framework until it is built: no extcon device can be registered,
// so a lookup by phandle finds the entry and then waits for its device (probe deferral), and
// nothing can be asked of a device.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/extcon.h>
#include <varnu/of.h>

namespace varnu {

extcon_dev* extcon_get_edev_by_phandle(device* dev, int index)
{
    if (!dev || !dev->of_node)
        return ERR_PTR<extcon_dev>(-EINVAL);
    of_node* node = of_parse_phandle(dev->of_node, "extcon", index);
    if (!node)
        return ERR_PTR<extcon_dev>(-ENODEV);
    of_node_put(node);
    return ERR_PTR<extcon_dev>(-EPROBE_DEFER);
}

int extcon_get_state(extcon_dev*, unsigned) { return -EINVAL; }

int devm_extcon_register_notifier(device*, extcon_dev*, unsigned, notifier_block*) { return -EINVAL; }

}  // namespace varnu
