// PLACEHOLDER device core (see include/varnu/netdevice.h): what socket buffers call of it
// before devices exist: no device can be found by name.
#include <varnu/netdevice.h>

namespace varnu {

net_device* __dev_get_by_name(net_namespace*, const char*)
{
    return nullptr;
}

}  // namespace varnu
