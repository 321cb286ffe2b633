// Generic processor cache information: one leaf per cache of a processor, shown as devices
// cpu<N>/cache/index<M>. The platform's hooks supply the leaves; on this system they report
// none (-ENOENT), so the layer creates nothing and the architecture's own cache directories
// (arch/powerpc/kernel/sysfs.cpp) describe the caches instead.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct of_node;

enum cache_type : u32 {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

// Bits of cache_leaf::attributes.
constexpr u32 CACHE_WRITE_THROUGH = 1u << 0;
constexpr u32 CACHE_WRITE_BACK = 1u << 1;
constexpr u32 CACHE_READ_ALLOCATE = 1u << 2;
constexpr u32 CACHE_WRITE_ALLOCATE = 1u << 3;
constexpr u32 CACHE_ID = 1u << 4;

struct cache_leaf {
    u32 id;
    u32 type;
    u32 level;
    u32 coherency_line_size;
    u32 number_of_sets;
    u32 ways_of_associativity;
    u32 physical_line_partition;
    u32 size;
    unsigned long shared_cpu_map;
    u32 attributes;
    of_node* fw_token;
    bool disable_sysfs;
    void* priv;
};

struct cpu_cacheinfo {
    cache_leaf* info_list;
    u32 num_levels;
    u32 num_leaves;
    bool cpu_map_populated;  // the platform filled the leaves itself: no tree walk
};

constexpr int CPUHP_AP_BASE_CACHEINFO_ONLINE = 172;  // "base/cacheinfo:online"

// Platform hooks (asm/cacheinfo.h declares this system's): the number of leaves of a
// processor, or -ENOENT when the platform describes none; filling the leaves.
// The largest coherency line size seen.
extern u32 coherency_max_size;

cpu_cacheinfo* get_cpu_cacheinfo(unsigned cpu);
// The hotplug state's callbacks (registered by the device_initcall of cacheinfo.cpp).
int cacheinfo_cpu_online(unsigned cpu);
int cacheinfo_cpu_pre_down(unsigned cpu);
int cacheinfo_sysfs_init();

// The text of one "index" attribute for a leaf into a page: its length, or -EINVAL for a
// leaf of an unknown type's "type".
ssize_t cache_leaf_attr_show(const cache_leaf* leaf, const char* name, char* buf);
// Whether the attribute `name` is shown for the leaf.
bool cache_leaf_attr_visible(const cache_leaf* leaf, const char* name);

}  // namespace varnu
