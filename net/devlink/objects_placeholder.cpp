// PLACEHOLDER for the devlink objects not built yet: parameters, regions, health reporters,
// device information with flash update, and packet traps. Their commands answer as for an
// instance that has none of them (-EOPNOTSUPP, empty dumps), and the device-settings bridges
// (include/varnu/ethtool.h) report no running versions and flash nothing.
#include "devl_internal.h"

#include <varnu/errno.h>
#include <varnu/ethtool.h>

namespace varnu {

namespace {
// Answers a command that acts on one object. The request is not read, so it fails the same way
// whatever attributes it carries, and no reply message is started.
int none_doit(skbuff*, genl_request_info*) { return -EOPNOTSUPP; }
// By the netlink dump convention, returning 0 with nothing added to the buffer ends the dump, so
// the requester sees an empty list and not an error.
int none_dumpit(skbuff*, nl_callback*) { return 0; }
}  // namespace

// param.cpp defines the six parameter handlers from here to devlink_nl_cmd_port_param_set_doit
// under the same signatures, so a program links one set or the other: both together would define
// each symbol twice.
int devlink_nl_cmd_param_get_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_param_get_dumpit(skbuff* s, nl_callback* c) { return none_dumpit(s, c); }
int devlink_nl_cmd_param_set_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_port_param_get_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_port_param_get_dumpit(skbuff* s, nl_callback* c) { return none_dumpit(s, c); }
int devlink_nl_cmd_port_param_set_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_region_get_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_region_get_dumpit(skbuff* s, nl_callback* c) { return none_dumpit(s, c); }
int devlink_nl_cmd_region_del(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
// Reading a region asks for the content of one object, so this dump refuses with an error: an
// empty one would look like a region that exists and holds nothing.
int devlink_nl_cmd_region_read_dumpit(skbuff* s, nl_callback* c) { return -EOPNOTSUPP; }
int devlink_nl_cmd_info_get_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_info_get_dumpit(skbuff* s, nl_callback* c) { return none_dumpit(s, c); }
int devlink_nl_cmd_health_reporter_get_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_health_reporter_get_dumpit(skbuff* s, nl_callback* c) { return none_dumpit(s, c); }
int devlink_nl_cmd_health_reporter_set_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_health_reporter_recover_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_health_reporter_diagnose_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
// Refused for the same reason as a region read, although it too is a dump handler.
int devlink_nl_cmd_health_reporter_dump_get_dumpit(skbuff* s, nl_callback* c) { return -EOPNOTSUPP; }
int devlink_nl_cmd_health_reporter_dump_clear_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_flash_update(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_trap_get_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_trap_get_dumpit(skbuff* s, nl_callback* c) { return none_dumpit(s, c); }
int devlink_nl_cmd_trap_set_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_trap_group_get_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }
int devlink_nl_cmd_trap_group_get_dumpit(skbuff* s, nl_callback* c) { return none_dumpit(s, c); }
int devlink_nl_cmd_trap_group_set_doit(skbuff* s, genl_request_info* i) { return none_doit(s, i); }

// Leaves buf exactly as it was passed, without even a terminator, so a caller that prints it must
// have filled it beforehand.
void devlink_ethtool_fw_version(net_device* dev, char* buf, size_t len) {}

// Neither argument is looked at: the file is not opened and the device is not touched.
int devlink_ethtool_flash_update(net_device* dev, const char* file_name) { return -EOPNOTSUPP; }

}  // namespace varnu
