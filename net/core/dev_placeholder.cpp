// PLACEHOLDER device core (see include/varnu/netdevice.h): what the buffer code and the data
// path call of it before devices are registered: no device can be found by name, RTNL is not
// taken by anyone (so every assertion holds), and no device has a bound driver.
#include <varnu/netdevice.h>

namespace varnu {

net_device* __dev_get_by_name(net_namespace*, const char*)
{
    return nullptr;
}

void rtnl_lock() {}
void rtnl_unlock() {}
bool rtnl_assert_held(const char*, int)
{
    return true;
}

const char* netdev_driver_name_of(const net_device*)
{
    return "";
}

}  // namespace varnu
