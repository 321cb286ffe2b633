// The processor under /sys/devices/system/cpu: CPU 0's device with its hardware id, the
// cache hierarchy of the device tree as cpu0/cache/index<N>, the helpers through which
// drivers add processor files, the speculation reports, the performance-monitor claim and
// the chip-id lookups.
//
// Cache records are made once per tree node and type at boot and kept for the life of the
// system; the cache directories are built once by the online step and never torn down.
#include <asm/cpuinfo.h>
#include <asm/feature-fixups.h>
#include <asm/machdep.h>

#include <varnu/bug.h>
#include <varnu/cacheinfo.h>
#include <varnu/cpu.h>
#include <varnu/cpumask.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

extern int boot_cpuid_phys;

namespace {

DEFINE_MUTEX(cpu_attr_mutex);
cpu_entry cpu0_entry;

}  // namespace

// ---- speculation reports ----

ssize_t arch_spectre_v1_show(char* buf)
{
    if (!(security_features & SEC_FTR_BNDS_CHK_SPEC_BAR))
        return sprintf(buf, "Not affected\n");
    ssize_t n = sprintf(buf, "%s", nospec_barrier_active ? "Mitigation: __user pointer sanitization" : "Vulnerable");
    if (security_features & SEC_FTR_SPEC_BAR_ORI31)
        n += sprintf(buf + n, ", ori31 speculation barrier enabled");
    n += sprintf(buf + n, "\n");
    return n;
}

ssize_t arch_spectre_v2_show(char* buf)
{
    bool serialised = security_features & SEC_FTR_BCCTRL_SERIALISED;
    bool cache_off = security_features & SEC_FTR_COUNT_CACHE_DISABLED;
    if (serialised || cache_off) {
        ssize_t n = sprintf(buf, "Mitigation: ");
        if (serialised)
            n += sprintf(buf + n, "Indirect branch serialisation (kernel only)");
        if (serialised && cache_off)
            n += sprintf(buf + n, ", ");
        if (cache_off)
            n += sprintf(buf + n, "Indirect branch cache disabled");
        return n + sprintf(buf + n, "\n");
    }
    if (branch_flush_reported)
        return sprintf(buf, "Mitigation: Branch predictor state flush\n");
    return sprintf(buf, "Vulnerable\n");
}

// The e500 describes its caches through the directories below, not through leaves.
int cacheinfo_count_leaves(unsigned) { return -ENOENT; }
int cacheinfo_fill_leaves(unsigned) { return -ENOENT; }

// ---- performance monitor ----

namespace {

constexpr unsigned long PMGC0_PMIE = 0x40000000;
void* pmc_owner;
bool pmcs_enabled_flag;

void pmc_default_handler(exception_regs*)
{
    unsigned long pmgc0;
    __asm__ __volatile__("mfpmr %0, 400" : "=r"(pmgc0));
    pmgc0 &= ~PMGC0_PMIE;
    __asm__ __volatile__("mtpmr 400, %0" ::"r"(pmgc0));
}

}  // namespace

perf_irq_fn perf_irq_hook = pmc_default_handler;

int reserve_pmc_hardware(perf_irq_fn handler)
{
    if (pmc_owner) {
        printk(KERN_WARNING "reserve_pmc_hardware: PMC hardware busy (reserved by caller %p)\n", pmc_owner);
        return -EBUSY;
    }
    pmc_owner = __builtin_return_address(0);
    perf_irq_hook = handler ? handler : pmc_default_handler;
    return 0;
}

void release_pmc_hardware()
{
    WARN_ON(!pmc_owner);
    pmc_owner = nullptr;
    perf_irq_hook = pmc_default_handler;
}

void ppc_enable_pmcs()
{
    if (pmcs_enabled_flag)
        return;
    pmcs_enabled_flag = true;
    if (ppc_md.perf_counters_enable)
        ppc_md.perf_counters_enable();
}

// ---- chip ids ----

int of_get_ibm_chip_id(of_node* np)
{
    for (of_node* at = of_node_get(np); at;) {
        u32 chip;
        if (!of_property_read_u32(at, "ibm,chip-id", &chip)) {
            of_node_put(at);
            return int(chip);
        }
        of_node* parent = of_get_parent(at);
        of_node_put(at);
        at = parent;
    }
    return -1;
}

int cpu_to_chip_id(int cpu)
{
    of_node* np = of_get_cpu_node(cpu, nullptr);
    if (!np)
        return -1;
    int id = of_get_ibm_chip_id(np);
    of_node_put(np);
    return id;
}

bool cpu_phys_id_matches(int, u64 phys_id) { return u32(phys_id) == u32(boot_cpuid_phys); }

// ---- attributes drivers add to CPU 0 ----

int cpu_add_dev_attr(device_attribute* attr)
{
    mutex_guard m(&cpu_attr_mutex);
    if (device* dev = get_cpu_device(0))
        (void)device_create_file(dev, attr);
    return 0;
}

void cpu_remove_dev_attr(device_attribute* attr)
{
    mutex_guard m(&cpu_attr_mutex);
    if (device* dev = get_cpu_device(0))
        device_remove_file(dev, attr);
}

int cpu_add_dev_attr_group(attribute_group* attrs)
{
    mutex_guard m(&cpu_attr_mutex);
    if (device* dev = get_cpu_device(0))
        WARN_ON(sysfs_create_group(&dev->kobj, attrs) != 0);
    return 0;
}

void cpu_remove_dev_attr_group(attribute_group* attrs)
{
    mutex_guard m(&cpu_attr_mutex);
    if (device* dev = get_cpu_device(0))
        sysfs_remove_group(&dev->kobj, attrs);
}

// ---- cache records ----

struct cache_type_info {
    const char* name;
    const char* size_prop;
    const char* line_size_prop;
    const char* block_size_prop;
    const char* nr_sets_prop;
};

namespace {

constexpr int CACHE_TYPE_UNIFIED_REC = 0;
constexpr int CACHE_TYPE_UNIFIED_D = 1;
constexpr int CACHE_TYPE_INSTRUCTION = 2;
constexpr int CACHE_TYPE_DATA_REC = 3;

const cache_type_info cache_type_table[] = {
    {"Unified", "cache-size", "cache-line-size", "cache-block-size", "cache-sets"},
    {"Unified", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
    {"Instruction", "i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {"Data", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

}  // namespace

struct cache_record {
    of_node* ofnode;
    unsigned long shared_cpu_map;
    int type;
    int level;
    list_head list;            // in cache_list
    cache_record* next_local;  // the next cache of the same processor
};

namespace {

constinit list_head cache_list = list_head_init(cache_list);

cache_record* new_cache(int type, int level, of_node* np)
{
    cache_record* c = static_cast<cache_record*>(kzalloc(sizeof(cache_record), GFP_KERNEL));
    if (!c)
        return nullptr;
    c->ofnode = of_node_get(np);
    c->type = type;
    c->level = level;
    list_push_front(&c->list, &cache_list);
    return c;
}

void cache_release_check(cache_record* gone)
{
    for (cache_record* c : list_entries(&cache_list, &cache_record::list))
        if (c->next_local == gone)
            WARN_ONCE(1, "cache for %pOF(%s) refers to cache for %pOF(%s)\n", c->ofnode,
                      cache_type_table[c->type].name, gone->ofnode, cache_type_table[gone->type].name);
}

void release_cache(cache_record* c)
{
    if (!c)
        return;
    cache_release_check(c);
    list_unlink(&c->list);
    of_node_put(c->ofnode);
    kfree(c);
}

cache_record* cache_find(of_node* np)
{
    for (cache_record* c : list_entries(&cache_list, &cache_record::list)) {
        if (c->ofnode != np)
            continue;
        // A split cache is known by its data record, whose next record is the instruction one.
        if (c->type == CACHE_TYPE_INSTRUCTION) {
            for (cache_record* d : list_entries(&cache_list, &cache_record::list))
                if (d->next_local == c && d->ofnode == np)
                    return d;
        }
        return c;
    }
    return nullptr;
}

bool read_prop(const cache_record* c, const char* name, u32* out)
{
    int len = 0;
    const void* p = of_get_property(c->ofnode, name, &len);
    if (!p || len < 4)
        return false;
    const u8* b = static_cast<const u8*>(p);
    *out = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | u32(b[3]);
    return true;
}

int cache_size(const cache_record* c, u32* ret)
{
    return read_prop(c, cache_type_table[c->type].size_prop, ret) ? 0 : -ENODEV;
}

int cache_line_size(const cache_record* c, u32* ret)
{
    const cache_type_info& t = cache_type_table[c->type];
    if (read_prop(c, t.line_size_prop, ret) || read_prop(c, t.block_size_prop, ret))
        return 0;
    return -ENODEV;
}

int cache_nr_sets(const cache_record* c, u32* ret)
{
    return read_prop(c, cache_type_table[c->type].nr_sets_prop, ret) ? 0 : -ENODEV;
}

int cache_associativity(const cache_record* c, u32* ret)
{
    u32 sets, size, line;
    if (cache_nr_sets(c, &sets))
        return -ENODEV;
    // One set: fully associative, which the file shows as 0 ways.
    if (sets == 1) {
        *ret = 0;
        return 0;
    }
    if (cache_line_size(c, &line) || cache_size(c, &size))
        return -ENODEV;
    if (!sets || !size || !line)
        return -ENODEV;
    *ret = size / sets / line;
    return 0;
}

}  // namespace

cache_record* cache_lookup_or_create(of_node* np, int level)
{
    if (cache_record* c = cache_find(np)) {
        WARN_ONCE(c->level != level, "cache level mismatch on lookup (got %d, expected %d)\n", c->level, level);
        return c;
    }
    if (of_property_read_bool(np, "cache-unified"))
        return new_cache(of_property_read_bool(np, "d-cache-size") ? CACHE_TYPE_UNIFIED_D : CACHE_TYPE_UNIFIED_REC,
                         level, np);
    cache_record* d = new_cache(CACHE_TYPE_DATA_REC, level, np);
    cache_record* i = new_cache(CACHE_TYPE_INSTRUCTION, level, np);
    if (!d || !i) {
        release_cache(d);
        release_cache(i);
        return nullptr;
    }
    d->next_local = i;
    return d;
}

const char* cache_record_type(const cache_record* c) { return cache_type_table[c->type].name; }
int cache_record_level(const cache_record* c) { return c->level; }
cache_record* cache_record_next(const cache_record* c) { return c->next_local; }

ssize_t cache_record_show(const cache_record* c, const char* file, char* buf)
{
    u32 v;
    if (!strcmp(file, "type"))
        return sprintf(buf, "%s\n", cache_type_table[c->type].name);
    if (!strcmp(file, "level"))
        return sprintf(buf, "%d\n", c->level);
    if (!strcmp(file, "shared_cpu_map")) {
        u32 word = u32(c->shared_cpu_map);
        return sprintf(buf, "%*pb\n", int(nr_cpu_ids), &word);
    }
    if (!strcmp(file, "size"))
        return cache_size(c, &v) ? -ENODEV : sprintf(buf, "%uK\n", v >> 10);
    if (!strcmp(file, "coherency_line_size"))
        return cache_line_size(c, &v) ? -ENODEV : sprintf(buf, "%u\n", v);
    if (!strcmp(file, "number_of_sets"))
        return cache_nr_sets(c, &v) ? -ENODEV : sprintf(buf, "%u\n", v);
    if (!strcmp(file, "ways_of_associativity"))
        return cache_associativity(c, &v) ? -ENODEV : sprintf(buf, "%u\n", v);
    return -EINVAL;
}

// ---- the cache directories ----

namespace {

struct cache_index_dir {
    kobject kobj;
    cache_record* cache;
    cache_index_dir* next;
};

struct cache_dir {
    kobject* kobj;  // "cache"
    cache_index_dir* index;
};
cache_dir* cache_dir_pcpu[NR_CPUS];

struct cache_index_attribute {
    kobject_attribute kattr;
};

ssize_t index_attr_show(kobject* k, kobject_attribute* attr, char* buf)
{
    cache_index_dir* index = container_of(k, &cache_index_dir::kobj);
    return cache_record_show(index->cache, attr->attr.name, buf);
}

#define INDEX_ATTR(name) kobject_attribute cache_##name##_attr = {{#name, 0444}, index_attr_show, nullptr};
INDEX_ATTR(type)
INDEX_ATTR(level)
INDEX_ATTR(shared_cpu_map)
INDEX_ATTR(size)
INDEX_ATTR(coherency_line_size)
INDEX_ATTR(number_of_sets)
INDEX_ATTR(ways_of_associativity)
#undef INDEX_ATTR

attribute* cache_index_default_attrs[] = {&cache_type_attr.attr, &cache_level_attr.attr,
                                          &cache_shared_cpu_map_attr.attr, nullptr};
// Created only when their property exists, in this order.
kobject_attribute* const cache_index_opt_attrs[] = {&cache_size_attr, &cache_coherency_line_size_attr,
                                                    &cache_number_of_sets_attr,
                                                    &cache_ways_of_associativity_attr};

void cache_index_release(kobject* k) { kfree(container_of(k, &cache_index_dir::kobj)); }

const ktype cache_index_type = {
    .release = cache_index_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = cache_index_default_attrs,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

void cacheinfo_create_index_opt_attrs(cache_index_dir* dir)
{
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return;
    for (kobject_attribute* attr : cache_index_opt_attrs)
        if (cache_record_show(dir->cache, attr->attr.name, buf) > 0)
            (void)sysfs_create_file(&dir->kobj, &attr->attr);
    kfree(buf);
}

void cacheinfo_sysfs_populate(unsigned cpu, cache_record* chain)
{
    device* dev = get_cpu_device(cpu);
    if (!dev) {
        WARN_ONCE(1, "no dev for CPU %i\n", int(cpu));
        return;
    }
    kobject* cache_kobj = kobject_create_and_add("cache", &dev->kobj);
    if (!cache_kobj)
        return;
    cache_dir* cdir = static_cast<cache_dir*>(kzalloc(sizeof(cache_dir), GFP_KERNEL));
    if (!cdir) {
        kobject_put(cache_kobj);
        return;
    }
    WARN_ON_ONCE(cache_dir_pcpu[cpu] != nullptr);
    cdir->kobj = cache_kobj;
    cache_dir_pcpu[cpu] = cdir;
    cache_index_dir** tail = &cdir->index;
    int index = 0;
    for (cache_record* c = chain; c; c = c->next_local, index++) {
        cache_index_dir* dir = static_cast<cache_index_dir*>(kzalloc(sizeof(cache_index_dir), GFP_KERNEL));
        if (!dir)
            continue;
        dir->cache = c;
        if (kobject_init_and_add(&dir->kobj, &cache_index_type, cache_kobj, "index%d", index)) {
            kobject_put(&dir->kobj);
            continue;
        }
        *tail = dir;
        tail = &dir->next;
        cacheinfo_create_index_opt_attrs(dir);
    }
}

void cacheinfo_cpu_setup(unsigned cpu)
{
    of_node* np = of_get_cpu_node(int(cpu), nullptr);
    if (!np) {
        WARN_ONCE(1, "no OF node found for CPU %i\n", int(cpu));
        return;
    }
    cache_record* first = cache_lookup_or_create(np, 1);
    if (!first) {
        of_node_put(np);
        return;
    }
    const char* dtype = static_cast<const char*>(of_get_property(first->ofnode, "device_type", nullptr));
    WARN_ON_ONCE(first->level != 1 || !dtype || strcmp(dtype, "cpu"));

    // The chain: the processor's own caches, then each next level the tree links to.
    cache_record* cur = first;
    int level = 1;
    while (true) {
        of_node* next_np = of_next_cache_level_node(cur->ofnode);
        if (!next_np)
            break;
        level++;
        cache_record* sub = cache_lookup_or_create(next_np, level);
        of_node_put(next_np);
        if (!sub)
            break;
        cache_record* tail = cur;
        bool linked = false;
        for (cache_record* c = cur; c; c = c->next_local) {
            if (c == sub)
                linked = true;
            tail = c;
        }
        if (!linked)
            tail->next_local = sub;
        cur = sub;
    }
    for (cache_record* c = first; c; c = c->next_local) {
        WARN_ONCE((c->shared_cpu_map >> cpu) & 1, "CPU %i already accounted in %pOF(%s)\n", int(cpu), c->ofnode,
                  cache_type_table[c->type].name);
        __atomic_fetch_or(&c->shared_cpu_map, 1UL << cpu, __ATOMIC_RELAXED);
    }
    of_node_put(np);
    cacheinfo_sysfs_populate(cpu, first);
}

int cpu_online_sysfs_setup(unsigned cpu)
{
    device* dev = get_cpu_device(cpu);
    if (dev && !dev->of_node)
        dev->of_node = of_get_cpu_node(int(cpu), nullptr);
    cacheinfo_cpu_setup(cpu);
    return 0;
}

ssize_t physical_id_show(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", boot_cpuid_phys); }
device_attribute dev_attr_physical_id = {{"physical_id", 0444}, physical_id_show, nullptr};

int cpu_topology_init()
{
    if (ppc_md.cpu_offline_die)
        cpu0_entry.hotpluggable = 1;
    if (!cpu_device_register(&cpu0_entry, 0))
        (void)device_create_file(&cpu0_entry.dev, &dev_attr_physical_id);
    int r = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/topology:online", cpu_online_sysfs_setup, nullptr);
    WARN_ON(r < 0);
    return 0;
}
subsys_initcall(cpu_topology_init);

}  // namespace

}  // namespace varnu
