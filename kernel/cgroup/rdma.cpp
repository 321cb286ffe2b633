// The rdma controller. A group keeps, for each device it has touched, a pool with a limit and
// a usage per object kind; a pool lives only while it carries something (a usage or a limit
// other than "max"). One mutex guards the device list, every pool and its counters.
#include <varnu/cgroup_rdma.h>

#include "cgroup-internal.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

struct rdma_cgroup {
    cgroup_subsys_state css;
    list_head rpools;  // this group's pools
};

namespace {

constexpr int RDMACG_MAX = 0x7fffffff;  // no limit
const char* const rdmacg_resource_names[RDMACG_RESOURCE_MAX] = {"hca_handle", "hca_object"};

enum rdmacg_file_type { RDMACG_RESOURCE_TYPE_MAX, RDMACG_RESOURCE_TYPE_STAT };

struct rdmacg_resource {
    int max;
    int usage;
};

struct rdmacg_resource_pool {
    rdmacg_device* device;
    rdmacg_resource resources[RDMACG_RESOURCE_MAX];
    list_head cg_node;   // in the group's list
    list_head dev_node;  // in the device's list
    u64 usage_sum;       // every charge in this pool
    int num_max_cnt;     // resources whose limit is "max"
};

constinit list_head rdmacg_devices = list_head_init(rdmacg_devices);
DEFINE_MUTEX(rdmacg_mutex);

rdma_cgroup* css_rdmacg(cgroup_subsys_state* css) { return css ? container_of(css, &rdma_cgroup::css) : nullptr; }
rdma_cgroup* parent_rdmacg(rdma_cgroup* cg) { return css_rdmacg(cg->css.parent); }

void set_resource_limit(rdmacg_resource_pool* rpool, int index, int new_max)
{
    if (new_max == RDMACG_MAX) {
        if (rpool->resources[index].max != RDMACG_MAX)
            rpool->num_max_cnt++;
    } else if (rpool->resources[index].max == RDMACG_MAX) {
        rpool->num_max_cnt--;
    }
    rpool->resources[index].max = new_max;
}

void set_all_resource_max_limit(rdmacg_resource_pool* rpool)
{
    for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
        set_resource_limit(rpool, i, RDMACG_MAX);
}

void free_cg_rpool_locked(rdmacg_resource_pool* rpool)
{
    list_unlink(&rpool->cg_node);
    list_unlink(&rpool->dev_node);
    kfree(rpool);
}

rdmacg_resource_pool* find_cg_rpool_locked(rdma_cgroup* cg, rdmacg_device* device)
{
    for (list_head* n = cg->rpools.next; n != &cg->rpools; n = n->next) {
        auto* pool = container_of(n, &rdmacg_resource_pool::cg_node);
        if (pool->device == device)
            return pool;
    }
    return nullptr;
}

rdmacg_resource_pool* get_cg_rpool_locked(rdma_cgroup* cg, rdmacg_device* device)
{
    rdmacg_resource_pool* rpool = find_cg_rpool_locked(cg, device);
    if (rpool)
        return rpool;
    rpool = static_cast<rdmacg_resource_pool*>(kzalloc(sizeof(*rpool), GFP_KERNEL));
    if (!rpool)
        return ERR_PTR<rdmacg_resource_pool>(-ENOMEM);
    rpool->device = device;
    set_all_resource_max_limit(rpool);
    list_init(&rpool->cg_node);
    list_init(&rpool->dev_node);
    list_push_back(&rpool->cg_node, &cg->rpools);
    list_push_back(&rpool->dev_node, &device->rpools);
    return rpool;
}

// One object less in `cg`'s pool of the device; the pool goes when it carries nothing.
void uncharge_cg_locked(rdma_cgroup* cg, rdmacg_device* device, int index)
{
    rdmacg_resource_pool* rpool = find_cg_rpool_locked(cg, device);
    // A charge that never was: the caller's bookkeeping is wrong; the others are still given
    // back.
    if (!rpool) {
        pr_warn("Invalid device %p or rdma cgroup %p\n", static_cast<void*>(device), static_cast<void*>(cg));
        return;
    }
    rpool->resources[index].usage--;
    WARN_ON_ONCE(rpool->resources[index].usage < 0);
    rpool->usage_sum--;
    if (rpool->usage_sum == 0 && rpool->num_max_cnt == RDMACG_RESOURCE_MAX)
        free_cg_rpool_locked(rpool);
}

// Uncharges `cg` and its ancestors below `stop_cg` (none: up to the root), then drops the
// charge's reference on `cg`.
void rdmacg_uncharge_hierarchy(rdma_cgroup* cg, rdmacg_device* device, rdma_cgroup* stop_cg, int index)
{
    mutex_lock(&rdmacg_mutex);
    for (rdma_cgroup* p = cg; p != stop_cg; p = parent_rdmacg(p))
        uncharge_cg_locked(p, device, index);
    mutex_unlock(&rdmacg_mutex);
    css_put(&cg->css);
}

// The current task's group with a reference, which the charge keeps. A state being released
// belongs to a task on its way to another group: look again.
rdma_cgroup* get_current_rdmacg()
{
    rcu_read_lock();
    cgroup_subsys_state* css;
    do
        css = task_css(current, rdma_cgrp_id);
    while (!css_tryget(css));
    rcu_read_unlock();
    return css_rdmacg(css);
}

cgroup_subsys_state* rdmacg_css_alloc(cgroup_subsys_state*)
{
    auto* cg = static_cast<rdma_cgroup*>(kzalloc(sizeof(rdma_cgroup), GFP_KERNEL));
    if (!cg)
        return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    list_init(&cg->rpools);
    return &cg->css;
}

void rdmacg_css_free(cgroup_subsys_state* css) { kfree(css_rdmacg(css)); }

// A group going away keeps its pools with usage until they are uncharged; its limits no
// longer hold.
void rdmacg_css_offline(cgroup_subsys_state* css)
{
    rdma_cgroup* cg = css_rdmacg(css);
    mutex_lock(&rdmacg_mutex);
    for (list_head* n = cg->rpools.next; n != &cg->rpools; n = n->next)
        set_all_resource_max_limit(container_of(n, &rdmacg_resource_pool::cg_node));
    mutex_unlock(&rdmacg_mutex);
}

// The limits of "NAME=VALUE ..." into new_limits; the bit of each resource given in *mask.
int parse_resource_list(char* c, int* new_limits, unsigned long* mask)
{
    *mask = 0;
    char* word;
    while ((word = strsep(&c, " ")) != nullptr) {
        if (!*word)
            continue;
        char* value = strchr(word, '=');
        if (!value)
            return -EINVAL;
        *value++ = '\0';
        int index = match_string(rdmacg_resource_names, RDMACG_RESOURCE_MAX, word);
        if (index < 0)
            return -EINVAL;
        int v;
        if (kstrtoint(value, 10, &v) == 0) {
            if (v < 0)
                return -EINVAL;
        } else if (!strncmp(value, "max", strlen(value))) {
            // "m", "ma", "max" and an empty value all mean no limit.
            v = RDMACG_MAX;
        } else {
            return -EINVAL;
        }
        new_limits[index] = v;
        *mask |= 1ul << index;
    }
    return 0;
}

rdmacg_device* rdmacg_get_device_locked(const char* name)
{
    for (list_head* n = rdmacg_devices.next; n != &rdmacg_devices; n = n->next) {
        auto* device = container_of(n, &rdmacg_device::dev_node);
        if (!strcmp(name, device->name))
            return device;
    }
    return nullptr;
}

ssize_t rdmacg_resource_set_max(kernfs_open_file* of, char* buf, size_t nbytes, s64)
{
    rdma_cgroup* cg = css_rdmacg(of_css(of));
    char* options = strim(buf);
    char* dev_name = strsep(&options, " ");
    if (!dev_name)
        return -EINVAL;
    auto* new_limits = static_cast<int*>(kcalloc(RDMACG_RESOURCE_MAX, sizeof(int), GFP_KERNEL));
    if (!new_limits)
        return -ENOMEM;
    unsigned long mask = 0;
    int ret = options ? parse_resource_list(options, new_limits, &mask) : 0;
    if (!ret) {
        mutex_lock(&rdmacg_mutex);
        rdmacg_device* device = rdmacg_get_device_locked(dev_name);
        if (!device) {
            ret = -ENODEV;
        } else {
            rdmacg_resource_pool* rpool = get_cg_rpool_locked(cg, device);
            if (IS_ERR(rpool)) {
                ret = int(PTR_ERR(rpool));
            } else {
                for (int i = 0; i < RDMACG_RESOURCE_MAX; i++)
                    if (mask & (1ul << i))
                        set_resource_limit(rpool, i, new_limits[i]);
                if (rpool->usage_sum == 0 && rpool->num_max_cnt == RDMACG_RESOURCE_MAX)
                    free_cg_rpool_locked(rpool);
            }
        }
        mutex_unlock(&rdmacg_mutex);
    }
    kfree(new_limits);
    return ret ? ret : ssize_t(nbytes);
}

void print_rpool_values(seq_file* sf, rdmacg_resource_pool* rpool)
{
    auto type = rdmacg_file_type(seq_cft(sf)->private_value);
    for (int i = 0; i < RDMACG_RESOURCE_MAX; i++) {
        seq_puts(sf, rdmacg_resource_names[i]);
        seq_putc(sf, '=');
        int value;
        if (type == RDMACG_RESOURCE_TYPE_MAX)
            value = rpool ? rpool->resources[i].max : RDMACG_MAX;
        else
            value = rpool ? rpool->resources[i].usage : 0;
        if (value == RDMACG_MAX)
            seq_puts(sf, "max");
        else
            seq_printf(sf, "%d", value);
        seq_putc(sf, ' ');
    }
}

int rdmacg_resource_read(seq_file* sf, void*)
{
    rdma_cgroup* cg = css_rdmacg(seq_css(sf));
    mutex_lock(&rdmacg_mutex);
    for (list_head* n = rdmacg_devices.next; n != &rdmacg_devices; n = n->next) {
        auto* device = container_of(n, &rdmacg_device::dev_node);
        seq_printf(sf, "%s ", device->name);
        print_rpool_values(sf, find_cg_rpool_locked(cg, device));
        seq_putc(sf, '\n');
    }
    mutex_unlock(&rdmacg_mutex);
    return 0;
}

cftype rdmacg_files[] = {
    {.name = "max",
     .private_value = RDMACG_RESOURCE_TYPE_MAX,
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = rdmacg_resource_read,
     .write = rdmacg_resource_set_max},
    {.name = "current",
     .private_value = RDMACG_RESOURCE_TYPE_STAT,
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = rdmacg_resource_read},
    {},
};

}  // namespace

int rdmacg_register_device(rdmacg_device* device)
{
    list_init(&device->dev_node);
    list_init(&device->rpools);
    mutex_lock(&rdmacg_mutex);
    list_push_back(&device->dev_node, &rdmacg_devices);
    mutex_unlock(&rdmacg_mutex);
    return 0;
}

void rdmacg_unregister_device(rdmacg_device* device)
{
    mutex_lock(&rdmacg_mutex);
    list_unlink_init(&device->dev_node);
    // Every group's pool of the device goes, with whatever it still counts.
    while (!list_empty(&device->rpools))
        free_cg_rpool_locked(container_of(device->rpools.next, &rdmacg_resource_pool::dev_node));
    mutex_unlock(&rdmacg_mutex);
}

int rdmacg_try_charge(rdma_cgroup** rdmacg, rdmacg_device* device, int index)
{
    if (index < 0 || index >= RDMACG_RESOURCE_MAX)
        return -EINVAL;
    rdma_cgroup* cg = get_current_rdmacg();
    rdma_cgroup* p;
    int ret = 0;
    mutex_lock(&rdmacg_mutex);
    for (p = cg; p; p = parent_rdmacg(p)) {
        rdmacg_resource_pool* rpool = get_cg_rpool_locked(p, device);
        if (IS_ERR(rpool)) {
            ret = int(PTR_ERR(rpool));
            break;
        }
        int usage = rpool->resources[index].usage + 1;
        if (usage > rpool->resources[index].max) {
            ret = -EAGAIN;
            break;
        }
        rpool->resources[index].usage = usage;
        rpool->usage_sum++;
    }
    mutex_unlock(&rdmacg_mutex);
    if (ret) {
        // The groups charged so far give theirs back; that drops the reference too.
        rdmacg_uncharge_hierarchy(cg, device, p, index);
        return ret;
    }
    *rdmacg = cg;
    return 0;
}

void rdmacg_uncharge(rdma_cgroup* cg, rdmacg_device* device, int index)
{
    if (index < 0 || index >= RDMACG_RESOURCE_MAX)
        return;
    rdmacg_uncharge_hierarchy(cg, device, nullptr, index);
}

cgroup_subsys rdma_cgrp_subsys = {
    .css_alloc = rdmacg_css_alloc,
    .css_offline = rdmacg_css_offline,
    .css_free = rdmacg_css_free,
    .dfl_cftypes = rdmacg_files,
    .legacy_cftypes = rdmacg_files,
};

}  // namespace varnu
