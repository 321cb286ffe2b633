// PLACEHOLDER for the devlink layer's answers to the device-settings interface
// (include/varnu/ethtool.h): no device has a devlink port yet, so there are no running
// versions to report and nothing to flash through it.
#include <varnu/errno.h>
#include <varnu/ethtool.h>

namespace varnu {

void devlink_ethtool_fw_version(net_device* dev, char* buf, size_t len) {}

int devlink_ethtool_flash_update(net_device* dev, const char* file_name) { return -EOPNOTSUPP; }

}  // namespace varnu
