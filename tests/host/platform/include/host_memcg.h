// The memory controller as control-group writeback sees it, for the host tests of that
// writeback (tests/host/cgwb; memcg_standin.cpp stands in for mm/memcontrol_wb.cpp and
// mm/cgwb_placeholder.cpp there): groups a case makes by id, pages charged to them, the
// current task's group, the controllers switched onto the unified hierarchy, and each group's
// writeback context on a device, made on first use as the controller would make it.
#pragma once

#include <varnu/backing-dev-types.h>
#include <host_cgroup.h>
#include <varnu/cgroup.h>

namespace varnu {

struct page;

namespace host {

// memcg_on_dfl and io_on_dfl (host_cgroup.h) are both off at the start of a case.
// The current task's memory group (null: the root group).
extern cgroup_subsys_state* current_memcg;

// A new online memory group with this id (ids above 1; 1 is the root's).
cgroup_subsys_state* memcg_create(int id);
// The group is taken offline and its reference killed.
void memcg_kill(cgroup_subsys_state* css);
// Pages charged to a group (null: back to the root group).
void memcg_charge(page* p, cgroup_subsys_state* css);
// The dirty pages mem_cgroup_wb_stats reports for the group.
void memcg_set_dirty(cgroup_subsys_state* css, unsigned long dirty);
// The group's context on the device if it was made, else null (no reference taken).
bdi_writeback* memcg_wb_of(backing_dev_info* bdi, cgroup_subsys_state* css);
// Contexts made so far.
int memcg_wbs_made();
// Ends the case: every context is shut down and goes (their device with the last of them),
// then every group; the controllers go off again.
void memcg_reset();

}  // namespace host
}  // namespace varnu
