// The writeback contexts of memory groups: their lookup and creation on a backing device, and
// killing them when their group goes offline.
//
// PLACEHOLDER until the writeback contexts of memory groups are built: every lookup answers
// with the device's root context, whatever the group, and there is nothing to kill.
#include <varnu/backing-dev.h>

namespace varnu {

bdi_writeback* wb_get_lookup(backing_dev_info* bdi, cgroup_subsys_state* memcg_css)
{
    return &bdi->wb;
}

bdi_writeback* wb_get_create(backing_dev_info* bdi, cgroup_subsys_state* memcg_css, gfp_t gfp)
{
    return &bdi->wb;
}

void wb_memcg_offline(cgroup_subsys_state* memcg_css) {}

void wb_blkcg_offline(cgroup_subsys_state* blkcg_css) {}

}  // namespace varnu
