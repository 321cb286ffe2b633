// Reserved memory. The early scan reserves the blob's memory-reservation block and the
// regions under the top-level "reserved-memory" node before any allocator starts, records
// the regions in a fixed table, allocates the ones that only give a size and sets up each
// region's kind. Later, drivers attach to their regions through "memory-region" phandles.
//
// Everything here reads the boot blob, which is outside input: every cell count comes from
// the checked root counts, every property length is checked against the cells it must hold,
// and a value that does not fit a 32-bit physical address is refused rather than cut.
#include <libfdt.h>

#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/of_fdt.h>
#include <varnu/of_reserved_mem.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sort.h>
#include <varnu/string.h>

namespace varnu {

reserved_mem reserved_mem_table[MAX_RESERVED_REGIONS];
int reserved_mem_count;

const reservedmem_of_entry reservedmem_of_table[] = {
    {"shared-dma-pool", dma_rmem_setup},
};
const int reservedmem_of_table_size = int(sizeof(reservedmem_of_table) / sizeof(reservedmem_of_table[0]));

namespace {

constexpr u64 PHYS_SPACE_END = u64(1) << 32;

int reserved_mem_found;

DEFINE_MUTEX(of_rmem_assigned_device_mutex);
constinit list_head of_rmem_assigned_device_list = list_head_init(of_rmem_assigned_device_list);

// The root's counts size every region entry; the early scan of the root left 0 in either
// when the tree's value was out of bounds.
bool root_cells_valid(const char* what)
{
    if (of_addr_cells_valid(dt_root_addr_cells) && of_size_cells_valid(dt_root_size_cells) && dt_root_size_cells)
        return true;
    printk(KERN_ERR "OF: fdt: Bad cell count for %s\n", what);
    return false;
}

// A 32-bit cell property, or `dflt` when missing or too short.
u32 prop_u32(int node, const char* name, u32 dflt)
{
    int len;
    const void* p = flat_dt_get_property(node, name, &len);
    if (!p || len < 4)
        return dflt;
    return of_read_cell(p, 0);
}

// "status" absent, "ok" or "okay" (the text up to its NUL, never past the value).
bool fdt_node_available(int node)
{
    int len;
    const char* status = static_cast<const char*>(flat_dt_get_property(node, "status", &len));
    if (!status)
        return true;
    size_t n = strnlen(status, size_t(len));
    return (n == 4 && !memcmp(status, "okay", 4)) || (n == 2 && !memcmp(status, "ok", 2));
}

bool fits_phys(u64 base, u64 size) { return base < PHYS_SPACE_END && size <= PHYS_SPACE_END - base; }

// The phandle, read as a number of its cells; 0 when the node has none.
u32 fdt_node_phandle(int node)
{
    int len;
    const void* p = flat_dt_get_property(node, "phandle", &len);
    if (!p)
        p = flat_dt_get_property(node, "varnu,phandle", &len);
    if (!p || len < 4)
        return 0;
    return u32(of_read_number(p, len / 4));
}

// Allocates the region of a node that gives only "size". 0 with base and size set, or an
// error after its message.
int alloc_reserved_mem(reserved_mem* rmem)
{
    const char* uname = rmem->name;
    int node = rmem->fdt_node;
    const int ac = dt_root_addr_cells;
    const int sc = dt_root_size_cells;
    if (!root_cells_valid(uname))
        return -EINVAL;

    int len;
    const void* prop = flat_dt_get_property(node, "size", &len);
    u64 size = prop && len == sc * 4 ? of_read_number(prop, sc) : 0;
    // A size of 0 or one past the 32-bit space can hold no region.
    if (!prop || len != sc * 4 || !size || size > PHYS_SPACE_END - 1) {
        printk(KERN_ERR "OF: reserved mem: invalid size property in '%s' node.\n", uname);
        return -EINVAL;
    }
    bool nomap = flat_dt_get_property(node, "no-map", nullptr) != nullptr;

    u64 align = MEMBLOCK_DEFAULT_ALIGN;
    prop = flat_dt_get_property(node, "alignment", &len);
    if (prop) {
        align = len == ac * 4 ? of_read_number(prop, ac) : 0;
        // The boot allocator rounds with masks: only a power of two fits.
        if (len != ac * 4 || !align || align > (PHYS_SPACE_END >> 1) || (align & (align - 1))) {
            printk(KERN_ERR "OF: reserved mem: invalid alignment property in '%s' node.\n", uname);
            return -EINVAL;
        }
    }

    phys_addr_t base = 0;
    int ret = -ENOMEM;
    prop = flat_dt_get_property(node, "alloc-ranges", &len);
    if (prop) {
        const int t_len = (ac + sc) * 4;
        if (len <= 0 || len % t_len != 0) {
            printk(KERN_ERR "OF: reserved mem: invalid alloc-ranges property in '%s', skipping node.\n", uname);
            return -EINVAL;
        }
        const u32* cell = static_cast<const u32*>(prop);
        for (int left = len; left >= t_len && ret; left -= t_len) {
            u64 start = flat_dt_next_cells(ac, &cell);
            u64 rsize = flat_dt_next_cells(sc, &cell);
            // A range outside the 32-bit space is cut to it; one of no length gives nothing
            // (an end of 0 would mean anywhere).
            if (!rsize || start >= PHYS_SPACE_END)
                continue;
            u64 end = rsize > PHYS_SPACE_END - start ? PHYS_SPACE_END - 1 : start + rsize;
            ret = flat_dt_alloc_reserved_range(phys_addr_t(size), phys_addr_t(align), phys_addr_t(start),
                                               phys_addr_t(end), nomap, &base);
        }
    } else {
        ret = flat_dt_alloc_reserved_range(phys_addr_t(size), phys_addr_t(align), 0, 0, nomap, &base);
    }
    if (ret) {
        printk(KERN_INFO "OF: reserved mem: failed to allocate memory for node '%s'\n", uname);
        return -ENOMEM;
    }
    rmem->base = base;
    rmem->size = phys_addr_t(size);
    return 0;
}

// Runs the set-up of the first kind the region's node is compatible with; -ENOENT when none.
int init_reserved_mem_node(reserved_mem* rmem)
{
    for (int i = 0; i < reservedmem_of_table_size; i++) {
        const reservedmem_of_entry& kind = reservedmem_of_table[i];
        if (!flat_dt_node_is_compatible(rmem->fdt_node, kind.compatible))
            continue;
        int ret = kind.init(rmem);
        if (ret == 0) {
            printk(KERN_INFO "OF: reserved mem: initialized node %s, compatible id %s\n", rmem->name,
                   kind.compatible);
            return 0;
        }
        return ret;
    }
    return -ENOENT;
}

void report_overlaps()
{
    for (int i = 0; i + 1 < reserved_mem_count; i++) {
        const reserved_mem* a = &reserved_mem_table[i];
        const reserved_mem* b = &reserved_mem_table[i + 1];
        if (!(a->base && b->base))
            continue;
        if (u64(a->base) + a->size > b->base) {
            phys_addr_t a_end = a->base + a->size;
            phys_addr_t b_end = b->base + b->size;
            printk(KERN_ERR "OF: reserved mem: OVERLAP DETECTED!\n");
            printk(KERN_ERR "%s (%pa--%pa) overlaps with %s (%pa--%pa)\n", a->name, &a->base, &a_end, b->name,
                   &b->base, &b_end);
        }
    }
}

reserved_mem* find_by_phandle(u32 handle)
{
    if (!handle)
        return nullptr;
    for (int i = 0; i < reserved_mem_count; i++) {
        if (reserved_mem_table[i].phandle == handle)
            return &reserved_mem_table[i];
    }
    return nullptr;
}

}  // namespace

int flat_dt_reserve_range(phys_addr_t base, phys_addr_t size, bool nomap)
{
    if (nomap)
        return memblock_remove(base, size);
    return memblock_reserve(base, size);
}

void flat_dt_save_reserved_node(int node, const char* uname, phys_addr_t base, phys_addr_t size)
{
    if (reserved_mem_count >= MAX_RESERVED_REGIONS) {
        printk(KERN_ERR "OF: reserved mem: not enough space all defined regions.\n");
        return;
    }
    reserved_mem_table[reserved_mem_count++] = reserved_mem{uname, node, 0, nullptr, base, size, nullptr};
}

int flat_dt_scan_reserved_mem(int node, const char* uname, int depth, void* data)
{
    if (!reserved_mem_found) {
        if (depth != 1 || strcmp(uname, "reserved-memory") != 0)
            return 0;
        // Counts that merely equal unusable root counts do not make the node usable.
        if (!root_cells_valid(uname))
            return 1;
        if (int(prop_u32(node, "#size-cells", ~0u)) != dt_root_size_cells ||
            int(prop_u32(node, "#address-cells", ~0u)) != dt_root_addr_cells ||
            !flat_dt_get_property(node, "ranges", nullptr)) {
            printk(KERN_ERR "OF: fdt: Reserved memory: unsupported node format, ignoring\n");
            return 1;
        }
        reserved_mem_found = 1;
        return 0;
    }
    if (depth <= 1)
        return 1;
    if (!fdt_node_available(node))
        return 0;

    int len;
    const void* reg = flat_dt_get_property(node, "reg", &len);
    if (!reg) {
        if (flat_dt_get_property(node, "size", nullptr))
            flat_dt_save_reserved_node(node, uname, 0, 0);
        return 0;
    }
    const int ac = dt_root_addr_cells;
    const int sc = dt_root_size_cells;
    const int t_len = (ac + sc) * 4;
    if (len % t_len != 0) {
        printk(KERN_ERR "OF: fdt: Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
        return 0;
    }
    bool nomap = flat_dt_get_property(node, "no-map", nullptr) != nullptr;
    const u32* cell = static_cast<const u32*>(reg);
    bool first = true;
    for (int left = len; left >= t_len; left -= t_len) {
        u64 base = flat_dt_next_cells(ac, &cell);
        u64 size = flat_dt_next_cells(sc, &cell);
        // A pair beyond the 32-bit space is never taken as a cut-down one: reserving or later
        // freeing the cut range would touch memory the node never named.
        bool fits = fits_phys(base, size);
        int rc = size && fits ? flat_dt_reserve_range(phys_addr_t(base), phys_addr_t(size), nomap) : -EINVAL;
        // The base as the tree gave it, also when it lies beyond the 32-bit space.
        if (rc)
            printk(KERN_INFO "OF: fdt: Reserved memory: failed to reserve memory for node '%s': base "
                             "0x%08llx, size %lu MiB\n",
                   uname, static_cast<unsigned long long>(base), static_cast<unsigned long>(size >> 20));
        if (first && fits)
            flat_dt_save_reserved_node(node, uname, phys_addr_t(base), phys_addr_t(size));
        first = false;
    }
    return 0;
}

int flat_dt_rmem_compare(const void* a, const void* b)
{
    const reserved_mem* ra = static_cast<const reserved_mem*>(a);
    const reserved_mem* rb = static_cast<const reserved_mem*>(b);
    if (ra->base != rb->base)
        return ra->base < rb->base ? -1 : 1;
    if (ra->size != rb->size)
        return ra->size < rb->size ? -1 : 1;
    return 0;
}

int flat_dt_alloc_reserved_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                 bool nomap, phys_addr_t* res_base)
{
    if (!align)
        align = MEMBLOCK_DEFAULT_ALIGN;
    phys_addr_t base = memblock_find_in_range(start, end, size, align);
    if (!base)
        return -ENOMEM;
    *res_base = base;
    return flat_dt_reserve_range(base, size, nomap);
}

void flat_dt_init_reserved_mem()
{
    if (reserved_mem_count >= 2) {
        sort(reserved_mem_table, size_t(reserved_mem_count), sizeof(reserved_mem), flat_dt_rmem_compare, nullptr);
        report_overlaps();
    }
    for (int i = 0; i < reserved_mem_count; i++) {
        reserved_mem* rmem = &reserved_mem_table[i];
        rmem->phandle = fdt_node_phandle(rmem->fdt_node);
        if (!rmem->size && alloc_reserved_mem(rmem))
            continue;
        int err = init_reserved_mem_node(rmem);
        if (err != 0 && err != -ENOENT) {
            printk(KERN_INFO "OF: reserved mem: node %s compatible matching fail\n", rmem->name);
            bool nomap = flat_dt_get_property(rmem->fdt_node, "no-map", nullptr) != nullptr;
            memblock_free(rmem->base, rmem->size);
            if (nomap && memblock_add(rmem->base, rmem->size))
                printk(KERN_ERR "OF: reserved mem: cannot return node %s to the memory map\n", rmem->name);
        }
    }
}

void flat_dt_reserve_memory_regions()
{
    const void* blob = initial_boot_params;
    if (!blob)
        return;
    int n = fdt_num_mem_rsv(blob);
    for (int i = 0; i < n; i++) {
        uint64_t base, size;
        if (fdt_get_mem_rsv(blob, i, &base, &size) < 0 || !size)
            break;
        if (!fits_phys(base, size) || memblock_reserve(phys_addr_t(base), phys_addr_t(size)))
            printk(KERN_ERR "OF: fdt: failed to reserve 0x%08llx bytes at 0x%08llx\n",
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(base));
    }
    reserved_mem_found = 0;
    reserved_mem_count = 0;
    flat_dt_scan_nodes(flat_dt_scan_reserved_mem, nullptr);
    flat_dt_init_reserved_mem();
}

int of_reserved_mem_device_init_by_idx(device* dev, of_node* np, int idx)
{
    if (!dev || !np)
        return -EINVAL;
    of_node* target = of_parse_phandle(np, "memory-region", idx);
    if (!target)
        return -ENODEV;
    if (!of_device_is_available(target)) {
        of_node_put(target);
        return 0;
    }
    reserved_mem* rmem = find_by_phandle(target->phandle);
    of_node_put(target);
    if (!rmem || !rmem->ops || !rmem->ops->device_init)
        return -EINVAL;

    auto* rd = static_cast<rmem_assigned_device*>(kmalloc(sizeof(rmem_assigned_device), GFP_KERNEL));
    if (!rd)
        return -ENOMEM;
    int ret = rmem->ops->device_init(rmem, dev);
    if (ret == 0) {
        rd->dev = dev;
        rd->rmem = rmem;
        mutex_lock(&of_rmem_assigned_device_mutex);
        list_push_back(&rd->list, &of_rmem_assigned_device_list);
        mutex_unlock(&of_rmem_assigned_device_mutex);
        dev_info(dev, "assigned reserved memory node %s\n", rmem->name);
    } else {
        kfree(rd);
    }
    return ret;
}

void of_reserved_mem_device_release(device* dev)
{
    reserved_mem* rmem = nullptr;
    mutex_lock(&of_rmem_assigned_device_mutex);
    for (rmem_assigned_device* rd : list_entries(&of_rmem_assigned_device_list, &rmem_assigned_device::list)) {
        if (rd->dev == dev) {
            rmem = rd->rmem;
            list_unlink(&rd->list);
            kfree(rd);
            break;
        }
    }
    mutex_unlock(&of_rmem_assigned_device_mutex);
    if (rmem && rmem->ops && rmem->ops->device_release)
        rmem->ops->device_release(rmem, dev);
}

reserved_mem* of_reserved_mem_lookup(of_node* np)
{
    if (!np || !np->full_name)
        return nullptr;
    const char* slash = strrchr(np->full_name, '/');
    const char* name = slash ? slash + 1 : np->full_name;
    for (int i = 0; i < reserved_mem_count; i++) {
        if (reserved_mem_table[i].name && !strcmp(reserved_mem_table[i].name, name))
            return &reserved_mem_table[i];
    }
    return nullptr;
}

}  // namespace varnu
