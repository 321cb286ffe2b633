// The rdma controller: limits on the RDMA objects of each kind that a group and its
// descendants hold on each registered device. Drivers register their devices and charge one
// object at a time on behalf of the current task; no RDMA driver is built into this system,
// so these calls are there for loadable modules.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct rdma_cgroup;

// The kinds of objects, indexed as "hca_handle" and "hca_object".
constexpr int RDMACG_RESOURCE_HCA_HANDLE = 0;
constexpr int RDMACG_RESOURCE_HCA_OBJECT = 1;
constexpr int RDMACG_RESOURCE_MAX = 2;

// A device as the driver owns it.
struct rdmacg_device {
    list_head dev_node;  // in the controller's device list
    list_head rpools;    // the groups' pools of this device
    const char* name;
};

// 0 always; the device's lists are set up and it joins the device list.
int rdmacg_register_device(rdmacg_device* device);
// Unlinks the device and frees every pool of it, in all groups.
void rdmacg_unregister_device(rdmacg_device* device);
// Charges one object of kind `index` to the current task's group and its ancestors: 0 with the
// group (holding a reference) in *rdmacg, -EINVAL for an unknown kind, -EAGAIN over a limit,
// -ENOMEM.
[[nodiscard]] int rdmacg_try_charge(rdma_cgroup** rdmacg, rdmacg_device* device, int index);
// Gives back one object of kind `index` charged to `cg` and drops the charge's reference.
void rdmacg_uncharge(rdma_cgroup* cg, rdmacg_device* device, int index);

}  // namespace varnu
