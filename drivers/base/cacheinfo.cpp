// Generic processor cache information: the leaves the platform reports for a processor,
// completed from the device tree and shown as devices cpu<N>/cache/index<M>.
//
// This system's platform reports no leaves, so the online step ends at its first question;
// the rest serves a platform that describes its caches this way.
#include <asm/cpuinfo.h>

#include <varnu/cacheinfo.h>
#include <varnu/cpu.h>
#include <varnu/cpumask.h>
#include <varnu/cpuhotplug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/bitmap.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

u32 coherency_max_size;

namespace {

cpu_cacheinfo cpu_cache[NR_CPUS];
device* cache_dev[NR_CPUS];       // cpu<N>/cache
device** index_devs[NR_CPUS];     // one per leaf, null for a hidden one
bool cache_devs_made[NR_CPUS];

struct leaf_props {
    const char* size;
    const char* line_size;
    const char* block_size;
    const char* sets;
};
constexpr leaf_props unified_props = {"cache-size", "cache-line-size", "cache-block-size", "cache-sets"};
constexpr leaf_props inst_props = {"i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"};
constexpr leaf_props data_props = {"d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"};

void leaf_from_node(cache_leaf* leaf, of_node* np)
{
    if (leaf->type == CACHE_TYPE_NOCACHE && of_property_read_bool(np, "cache-unified"))
        leaf->type = CACHE_TYPE_UNIFIED;
    const leaf_props* p = leaf->type == CACHE_TYPE_INST ? &inst_props
                          : leaf->type == CACHE_TYPE_DATA ? &data_props
                                                          : &unified_props;
    u32 v;
    if (!of_property_read_u32(np, p->size, &v))
        leaf->size = v;
    if (!of_property_read_u32(np, p->line_size, &v) || !of_property_read_u32(np, p->block_size, &v))
        leaf->coherency_line_size = v;
    if (!of_property_read_u32(np, p->sets, &v))
        leaf->number_of_sets = v;
    if (leaf->number_of_sets > 1 && leaf->size && leaf->coherency_line_size)
        leaf->ways_of_associativity = leaf->size / leaf->number_of_sets / leaf->coherency_line_size;
    leaf->fw_token = np;
}

int cache_setup_of_node(unsigned cpu)
{
    device* cpu_dev = get_cpu_device(cpu);
    if (!cpu_dev) {
        pr_err("cacheinfo: No cpu device for CPU %d\n", int(cpu));
        return -ENODEV;
    }
    of_node* np = cpu_dev->of_node;
    if (!np) {
        pr_err("cacheinfo: Failed to find cpu%d device node\n", int(cpu));
        return -ENOENT;
    }
    cpu_cacheinfo* ci = &cpu_cache[cpu];
    for (u32 i = 0; i < ci->num_leaves && np; i++) {
        cache_leaf* leaf = &ci->info_list[i];
        // Leaf 0 is the processor node's own; an instruction leaf shares its data sibling's.
        if (i > 0 && leaf->type != CACHE_TYPE_INST)
            np = of_next_cache_level_node(np);
        if (!np)
            break;
        leaf_from_node(leaf, np);
    }
    return 0;
}

void free_leaves(unsigned cpu)
{
    cpu_cacheinfo* ci = &cpu_cache[cpu];
    for (u32 i = 0; ci->info_list && i < ci->num_leaves; i++)
        ci->info_list[i].shared_cpu_map &= ~(1UL << cpu);
    kfree(ci->info_list);
    ci->info_list = nullptr;
    ci->num_leaves = 0;
}

int detect_cache_attributes(unsigned cpu)
{
    int leaves = cacheinfo_count_leaves(cpu);
    if (leaves < 0)
        return leaves;
    if (leaves == 0)
        return -ENOENT;
    cpu_cacheinfo* ci = &cpu_cache[cpu];
    ci->num_leaves = u32(leaves);
    if (size_t(leaves) > SIZE_MAX / sizeof(cache_leaf))
        return -ENOMEM;
    ci->info_list = static_cast<cache_leaf*>(kcalloc(size_t(leaves), sizeof(cache_leaf), GFP_KERNEL));
    if (!ci->info_list) {
        ci->num_leaves = 0;
        return -ENOMEM;
    }
    int ret = cacheinfo_fill_leaves(cpu);
    if (ret)
        goto free;
    if (!ci->cpu_map_populated) {
        ret = cache_setup_of_node(cpu);
        if (ret) {
            pr_warn("cacheinfo: Unable to detect cache hierarchy for CPU %d\n", int(cpu));
            goto free;
        }
    }
    for (u32 i = 0; i < ci->num_leaves; i++) {
        cache_leaf* leaf = &ci->info_list[i];
        if (!leaf->shared_cpu_map)
            leaf->shared_cpu_map |= 1UL << cpu;
        if (leaf->coherency_line_size > coherency_max_size)
            coherency_max_size = leaf->coherency_line_size;
    }
    return 0;
free:
    free_leaves(cpu);
    return ret;
}

// ---- the index<M> files ----

cache_leaf* leaf_of(device* dev) { return static_cast<cache_leaf*>(dev_get_drvdata(dev)); }

ssize_t leaf_show(device* dev, device_attribute* attr, char* buf)
{
    return cache_leaf_attr_show(leaf_of(dev), attr->attr.name, buf);
}

#define CACHE_ATTR(name) device_attribute dev_attr_##name = {{#name, 0444}, leaf_show, nullptr};
CACHE_ATTR(id)
CACHE_ATTR(type)
CACHE_ATTR(level)
CACHE_ATTR(shared_cpu_map)
CACHE_ATTR(shared_cpu_list)
CACHE_ATTR(coherency_line_size)
CACHE_ATTR(ways_of_associativity)
CACHE_ATTR(number_of_sets)
CACHE_ATTR(size)
CACHE_ATTR(write_policy)
CACHE_ATTR(allocation_policy)
CACHE_ATTR(physical_line_partition)
#undef CACHE_ATTR

attribute* cache_default_attrs[] = {
    &dev_attr_id.attr,
    &dev_attr_type.attr,
    &dev_attr_level.attr,
    &dev_attr_shared_cpu_map.attr,
    &dev_attr_shared_cpu_list.attr,
    &dev_attr_coherency_line_size.attr,
    &dev_attr_ways_of_associativity.attr,
    &dev_attr_number_of_sets.attr,
    &dev_attr_size.attr,
    &dev_attr_write_policy.attr,
    &dev_attr_allocation_policy.attr,
    &dev_attr_physical_line_partition.attr,
    nullptr,
};

umode_t cache_default_attrs_visible(kobject* kobj, attribute* attr, int)
{
    return cache_leaf_attr_visible(leaf_of(kobj_to_dev(kobj)), attr->name) ? attr->mode : 0;
}

const attribute_group cache_default_group = {.name = nullptr, .visible_mode = cache_default_attrs_visible, .attrs = cache_default_attrs};
const attribute_group* cache_default_groups[] = {&cache_default_group, nullptr};

void cpu_cache_sysfs_exit(unsigned cpu)
{
    cpu_cacheinfo* ci = &cpu_cache[cpu];
    if (index_devs[cpu]) {
        for (u32 i = 0; i < ci->num_leaves; i++)
            if (index_devs[cpu][i])
                device_unregister(index_devs[cpu][i]);
        kfree(index_devs[cpu]);
        index_devs[cpu] = nullptr;
    }
    if (cache_dev[cpu]) {
        device_unregister(cache_dev[cpu]);
        cache_dev[cpu] = nullptr;
    }
}

int cache_add_dev(unsigned cpu)
{
    cpu_cacheinfo* ci = &cpu_cache[cpu];
    device* parent = cpu_device_create(get_cpu_device(cpu), nullptr, nullptr, "cache");
    if (IS_ERR(parent))
        return int(PTR_ERR(parent));
    cache_dev[cpu] = parent;
    index_devs[cpu] = static_cast<device**>(kcalloc(ci->num_leaves, sizeof(device*), GFP_KERNEL));
    if (!index_devs[cpu]) {
        cpu_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    for (u32 i = 0; i < ci->num_leaves; i++) {
        cache_leaf* leaf = &ci->info_list[i];
        if (leaf->disable_sysfs)
            continue;
        device* d = cpu_device_create(parent, leaf, cache_default_groups, "index%1u", i);
        if (IS_ERR(d)) {
            cpu_cache_sysfs_exit(cpu);
            return int(PTR_ERR(d));
        }
        index_devs[cpu][i] = d;
    }
    cache_devs_made[cpu] = true;
    return 0;
}

}  // namespace

cpu_cacheinfo* get_cpu_cacheinfo(unsigned cpu) { return cpu < NR_CPUS ? &cpu_cache[cpu] : nullptr; }

bool cache_leaf_attr_visible(const cache_leaf* l, const char* name)
{
    if (!strcmp(name, "id"))
        return l->attributes & CACHE_ID;
    if (!strcmp(name, "type"))
        return l->type;
    if (!strcmp(name, "level"))
        return l->level;
    if (!strcmp(name, "shared_cpu_map") || !strcmp(name, "shared_cpu_list"))
        return l->shared_cpu_map;
    if (!strcmp(name, "coherency_line_size"))
        return l->coherency_line_size;
    if (!strcmp(name, "ways_of_associativity"))
        return l->size;  // 0 ways means fully associative and is shown
    if (!strcmp(name, "number_of_sets"))
        return l->number_of_sets;
    if (!strcmp(name, "size"))
        return l->size;
    if (!strcmp(name, "write_policy"))
        return l->attributes & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK);
    if (!strcmp(name, "allocation_policy"))
        return l->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE);
    if (!strcmp(name, "physical_line_partition"))
        return l->physical_line_partition;
    return false;
}

ssize_t cache_leaf_attr_show(const cache_leaf* l, const char* name, char* buf)
{
    if (!strcmp(name, "id"))
        return sprintf(buf, "%u\n", l->id);
    if (!strcmp(name, "type")) {
        switch (l->type) {
        case CACHE_TYPE_INST: return sprintf(buf, "Instruction\n");
        case CACHE_TYPE_DATA: return sprintf(buf, "Data\n");
        case CACHE_TYPE_UNIFIED: return sprintf(buf, "Unified\n");
        default: return -EINVAL;
        }
    }
    if (!strcmp(name, "level"))
        return sprintf(buf, "%u\n", l->level);
    if (!strcmp(name, "shared_cpu_map") || !strcmp(name, "shared_cpu_list")) {
        u32 word = u32(l->shared_cpu_map);
        return bitmap_print_to_pagebuf(name[11] == 'l', buf, &word, int(nr_cpu_ids));
    }
    if (!strcmp(name, "coherency_line_size"))
        return sprintf(buf, "%u\n", l->coherency_line_size);
    if (!strcmp(name, "ways_of_associativity"))
        return sprintf(buf, "%u\n", l->ways_of_associativity);
    if (!strcmp(name, "number_of_sets"))
        return sprintf(buf, "%u\n", l->number_of_sets);
    if (!strcmp(name, "size"))
        return sprintf(buf, "%uK\n", l->size >> 10);
    if (!strcmp(name, "write_policy")) {
        if (l->attributes & CACHE_WRITE_THROUGH)
            return sprintf(buf, "WriteThrough\n");
        return (l->attributes & CACHE_WRITE_BACK) ? sprintf(buf, "WriteBack\n") : 0;
    }
    if (!strcmp(name, "allocation_policy")) {
        u32 a = l->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE);
        if (a == (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE))
            return sprintf(buf, "ReadWriteAllocate\n");
        if (a == CACHE_READ_ALLOCATE)
            return sprintf(buf, "ReadAllocate\n");
        return a ? sprintf(buf, "WriteAllocate\n") : 0;
    }
    if (!strcmp(name, "physical_line_partition"))
        return sprintf(buf, "%u\n", l->physical_line_partition);
    return -EINVAL;
}

int cacheinfo_cpu_online(unsigned cpu)
{
    int rc = detect_cache_attributes(cpu);
    if (rc)
        return rc;
    rc = cache_add_dev(cpu);
    if (rc)
        free_leaves(cpu);
    return rc;
}

int cacheinfo_cpu_pre_down(unsigned cpu)
{
    if (cache_devs_made[cpu]) {
        cpu_cache_sysfs_exit(cpu);
        cache_devs_made[cpu] = false;
    }
    free_leaves(cpu);
    return 0;
}

int cacheinfo_sysfs_init()
{
    return cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", cacheinfo_cpu_online,
                             cacheinfo_cpu_pre_down);
}
device_initcall(cacheinfo_sysfs_init);

}  // namespace varnu
