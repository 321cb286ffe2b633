// The flattened device tree: the boot loader's blob, read in place before any allocator
// exists, and later unfolded into the live tree of nodes. The blob is read only through the
// tree library.
#include <libfdt.h>

#include <varnu/byteorder.h>
#include <varnu/crc32.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/of_fdt.h>
#include <varnu/random.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

void* initial_boot_params;
u32 of_fdt_crc32;
int dt_root_addr_cells = 1;
int dt_root_size_cells = 1;

phys_addr_t phys_initrd_start;
phys_addr_t phys_initrd_size;
unsigned long initrd_start;
unsigned long initrd_end;
int initrd_below_start_ok;

namespace {

// The kernel's linear map: physical p is at virtual p + 0xc0000000.
constexpr u32 KERNEL_LINEAR_BASE = 0xc0000000;
constexpr size_t CMDLINE_BUFFER_SIZE = 2048;

int ascii_strcasecmp(const char* a, const char* b)
{
    for (;; a++, b++) {
        int ca = tolower(u8(*a));
        int cb = tolower(u8(*b));
        if (ca != cb || !ca)
            return ca - cb;
    }
}

// The tree library steps from tag to tag by the lengths the blob gives. A property length
// near 2^32 wraps that step backwards (0xfffffff4 lands on the property's own tag), and every
// walk of the blob, from the first early scan on, would then go round for ever. Such a blob
// is refused before anything walks it: each step must move forward until the structure ends.
// What /sys/firmware/fdt is checked against: the blob must still be the one verified at boot
// (less the erased seed).
u32 blob_crc32(const void* blob)
{
    return crc32_be(0xffffffff, static_cast<const u8*>(blob), fdt_totalsize(blob));
}

bool fdt_walk_moves_forward(const void* blob)
{
    for (int offset = 0;;) {
        int next;
        u32 tag = fdt_next_tag(blob, offset, &next);
        if (tag == FDT_END || next < 0)
            return true;
        if (next <= offset) {
            printk(KERN_ERR "OF: fdt: Structure tag at 0x%x steps back to 0x%x\n", offset, next);
            return false;
        }
        offset = next;
    }
}

// A property's value, or null when it is missing. The library hands back a stated length of
// 2^31 or more as a negative one, and such a value has no place in the blob: it counts as
// missing.
const void* getprop(const void* blob, int node, const char* name, int* lenp)
{
    int len = 0;
    const void* p = fdt_getprop(blob, node, name, &len);
    if (p && len < 0)
        p = nullptr;
    if (lenp)
        *lenp = p ? len : 0;
    return p;
}

// Reads a 32-bit cell property, or `dflt` when it is missing or too short.
u32 prop_u32(const void* blob, int node, const char* name, u32 dflt)
{
    int len;
    const void* p = getprop(blob, node, name, &len);
    if (!p || len < 4)
        return dflt;
    return of_read_cell(p, 0);
}

// A bus's own cell counts, each falling back to the root's.
bool flat_dt_bus_count_cells(const void* blob, int bus, int* addrc, int* sizec)
{
    *addrc = int(prop_u32(blob, bus, "#address-cells", u32(dt_root_addr_cells)));
    *sizec = int(prop_u32(blob, bus, "#size-cells", u32(dt_root_size_cells)));
    return of_addr_cells_valid(*addrc) && of_size_cells_valid(*sizec) && *sizec > 0;
}

// The offset of `addr` in the child window of one "ranges" entry, or OF_BAD_ADDR when the
// window does not hold it (child base and size compared as 64-bit numbers).
u64 flat_dt_bus_map(const u32* range, u64 addr, int na, int ns, int pna)
{
    u64 child = of_read_number(range, na);
    u64 size = of_read_number(range + na + pna, ns);
    return addr >= child && addr - child < size ? addr - child : OF_BAD_ADDR;
}

// The parent-bus address of an offset mapped by a "ranges" entry.
u64 flat_dt_bus_translate(const u32* range, u64 offset, int na, int pna)
{
    return of_read_number(range + na, pna) + offset;
}

// The root's counts size every memory and reservation entry; checked before any use.
bool root_cells_valid(const char* what)
{
    if (of_addr_cells_valid(dt_root_addr_cells) && of_size_cells_valid(dt_root_size_cells) && dt_root_size_cells)
        return true;
    printk(KERN_ERR "OF: fdt: Bad cell count for %s\n", what);
    return false;
}

}  // namespace

bool flat_dt_verify_blob(void* blob)
{
    if (!blob || fdt_check_header(blob) != 0 || !fdt_walk_moves_forward(blob))
        return false;
    initial_boot_params = blob;
    of_fdt_crc32 = blob_crc32(blob);
    return true;
}

int flat_dt_scan_nodes(flat_dt_scan_fn fn, void* data)
{
    const void* blob = initial_boot_params;
    if (!blob)
        return 0;
    int depth = -1;
    int rc = 0;
    for (int off = fdt_next_node(blob, -1, &depth); off >= 0 && depth >= 0 && !rc;
         off = fdt_next_node(blob, off, &depth)) {
        const char* name = fdt_get_name(blob, off, nullptr);
        if (!name)
            name = "";
        // Old trees name nodes by their full path.
        if (*name == '/') {
            const char* slash = strrchr(name, '/');
            name = slash + 1;
        }
        rc = fn(off, name, depth, data);
    }
    return rc;
}

int flat_dt_root_node() { return 0; }

const void* flat_dt_get_property(int node, const char* name, int* size)
{
    if (!initial_boot_params)
        return nullptr;
    return getprop(initial_boot_params, node, name, size);
}

int flat_dt_is_compatible(const void* blob, int node, const char* compat)
{
    int len;
    const char* cp = static_cast<const char*>(getprop(blob, node, "compatible", &len));
    if (!cp || len <= 0)
        return 0;
    int score = 0;
    while (len > 0) {
        score++;
        size_t l = strnlen(cp, size_t(len));
        // An entry without its terminator is the malformed tail of the property.
        if (l == size_t(len))
            return 0;
        if (ascii_strcasecmp(cp, compat) == 0)
            return score;
        cp += l + 1;
        len -= int(l + 1);
    }
    return 0;
}

int flat_dt_node_is_compatible(int node, const char* compat)
{
    if (!initial_boot_params)
        return 0;
    return flat_dt_is_compatible(initial_boot_params, node, compat);
}

u64 flat_dt_next_cells(int cells, const u32** cellp)
{
    u64 r = of_read_number(*cellp, cells);
    *cellp += cells;
    return r;
}

int flat_dt_scan_root(int node, const char* uname, int depth, void* data)
{
    if (depth != 0)
        return 0;
    // Out-of-bounds counts are refused here, before the memory and reservation scans size
    // their entries with them: they are recorded as 0, which those scans refuse in turn.
    u32 sc = prop_u32(initial_boot_params, node, "#size-cells", 1);
    u32 ac = prop_u32(initial_boot_params, node, "#address-cells", 1);
    if (sc < 1 || sc > u32(OF_MAX_SIZE_CELLS)) {
        printk(KERN_ERR "OF: fdt: root #size-cells %u is out of bounds (1 to %d)\n", sc, OF_MAX_SIZE_CELLS);
        sc = 0;
    }
    if (ac < 1 || ac > u32(OF_MAX_ADDR_CELLS)) {
        printk(KERN_ERR "OF: fdt: root #address-cells %u is out of bounds (1 to %d)\n", ac, OF_MAX_ADDR_CELLS);
        ac = 0;
    }
    dt_root_size_cells = int(sc);
    dt_root_addr_cells = int(ac);
    return 1;
}

int flat_dt_scan_chosen(int node, const char* uname, int depth, void* data)
{
    if (depth != 1 || !data || (strcmp(uname, "chosen") != 0 && strcmp(uname, "chosen@0") != 0))
        return 0;
    char* cmdline = static_cast<char*>(data);
    const void* blob = initial_boot_params;

    int slen, elen;
    const void* sp = getprop(blob, node, "varnu,initrd-start", &slen);
    const void* ep = getprop(blob, node, "varnu,initrd-end", &elen);
    if (sp && ep && slen >= 4 && elen >= 4) {
        const u32* c = static_cast<const u32*>(sp);
        u64 start = flat_dt_next_cells(slen / 4, &c);
        c = static_cast<const u32*>(ep);
        u64 end = flat_dt_next_cells(elen / 4, &c);
        phys_initrd_start = phys_addr_t(start);
        phys_initrd_size = phys_addr_t(end - start);
        initrd_start = static_cast<unsigned long>(start + KERNEL_LINEAR_BASE);
        initrd_end = static_cast<unsigned long>(end + KERNEL_LINEAR_BASE);
        initrd_below_start_ok = 1;
    }

    int alen;
    const char* args = static_cast<const char*>(getprop(blob, node, "bootargs", &alen));
    if (args && alen > 0) {
        // Bounded by the property (which need not be terminated) and by the buffer.
        size_t n = min(strnlen(args, size_t(alen)), CMDLINE_BUFFER_SIZE - 1);
        memcpy(cmdline, args, n);
        cmdline[n] = '\0';
    }
    if (!cmdline[0]) {
        size_t n = min(strlen(CMDLINE_BUILTIN), CMDLINE_BUFFER_SIZE - 1);
        memcpy(cmdline, CMDLINE_BUILTIN, n);
        cmdline[n] = '\0';
    }

    int rlen;
    const void* seed = getprop(blob, node, "rng-seed", &rlen);
    if (seed && rlen > 0) {
        add_bootloader_randomness(seed, size_t(rlen));
        // Erased, so that the seed never shows in the live tree or the published blob.
        fdt_nop_property(initial_boot_params, node, "rng-seed");
        of_fdt_crc32 = blob_crc32(initial_boot_params);
    }
    return 1;
}

int flat_dt_scan_memory(int node, const char* uname, int depth, void* data)
{
    const void* blob = initial_boot_params;
    int tlen;
    const char* type = static_cast<const char*>(getprop(blob, node, "device_type", &tlen));
    if (!type || tlen <= 0 || strnlen(type, size_t(tlen)) == size_t(tlen) || strcmp(type, "memory") != 0)
        return 0;

    int len;
    const void* reg = getprop(blob, node, "varnu,usable-memory", &len);
    if (!reg)
        reg = getprop(blob, node, "reg", &len);
    if (!reg || len <= 0)
        return 0;

    if (!root_cells_valid(uname))
        return 0;
    int ac = dt_root_addr_cells;
    int sc = dt_root_size_cells;
    const u32* cell = static_cast<const u32*>(reg);
    const u32* endp = cell + len / 4;
    while (endp - cell >= ac + sc) {
        u64 base = flat_dt_next_cells(ac, &cell);
        u64 size = flat_dt_next_cells(sc, &cell);
        if (!size)
            continue;
        dt_add_memory_range(base, size);
        // "hotpluggable" is not recorded: the boot-memory lists of this build keep no
        // per-range flags.
    }
    return 0;
}

u64 flat_dt_translate_address(const void* blob, int node)
{
    int len;
    const void* reg = getprop(blob, node, "reg", &len);
    if (!reg) {
        printk(KERN_ERR "OF: fdt: warning: device tree node '%s' has no address.\n",
               fdt_get_name(blob, node, nullptr));
        return OF_BAD_ADDR;
    }
    int parent = fdt_parent_offset(blob, node);
    int na, ns;
    if (parent < 0 || !flat_dt_bus_count_cells(blob, parent, &na, &ns)) {
        printk(KERN_ERR "OF: fdt: Bad cell count for %s\n", fdt_get_name(blob, node, nullptr));
        return OF_BAD_ADDR;
    }
    if (len < na * 4)
        return OF_BAD_ADDR;
    // Only the last two cells of an address ever count (ranges are compared as 64-bit
    // numbers and the result is read as one), so the address is carried as a number, cut
    // to its cell count at each level as the cells would cut it.
    u64 addr = of_read_number(reg, na);

    for (int cur = parent;;) {
        int up = fdt_parent_offset(blob, cur);
        if (up < 0)
            return addr;
        int pna, pns;
        if (!flat_dt_bus_count_cells(blob, up, &pna, &pns)) {
            printk(KERN_ERR "OF: fdt: Bad cell count for %s\n", fdt_get_name(blob, cur, nullptr));
            return OF_BAD_ADDR;
        }
        int rlen;
        const u32* ranges = static_cast<const u32*>(getprop(blob, cur, "ranges", &rlen));
        if (!ranges)
            return OF_BAD_ADDR;
        // An empty "ranges" keeps the address as it is, in the parent bus's cell count.
        if (rlen > 0) {
            int entry = na + pna + ns;
            int entries = rlen / (4 * entry);
            u64 offset = OF_BAD_ADDR;
            for (int i = 0; i < entries && offset == OF_BAD_ADDR; i++, ranges += entry) {
                offset = flat_dt_bus_map(ranges, addr, na, ns, pna);
                if (offset != OF_BAD_ADDR)
                    addr = flat_dt_bus_translate(ranges, offset, na, pna);
            }
            if (offset == OF_BAD_ADDR)
                return OF_BAD_ADDR;
        }
        if (pna == 1)
            addr &= 0xffffffffu;
        na = pna;
        ns = pns;
        cur = up;
    }
}

void flat_dt_reserve_own_blob()
{
    if (!initial_boot_params)
        return;
    phys_addr_t base = phys_addr_t(uintptr_t(initial_boot_params) - KERNEL_LINEAR_BASE);
    if (memblock_reserve(base, fdt_totalsize(initial_boot_params)))
        printk(KERN_ERR "OF: fdt: failed to reserve the device tree\n");
}

// ---- unflattening into live nodes ---------------------------------------------------------

namespace {

// Parents by depth. A node at the deepest depth kept still records itself as a parent, so the
// stack has one slot more than the depths it accepts.
constexpr int FDT_MAX_DEPTH = 64;
constexpr u32 TREE_END_MARKER = 0xdeadbeef;

// Records are laid out 4-byte aligned on the e500; the host build's 8-byte pointers need more.
constexpr uintptr_t NODE_ALIGN = alignof(of_node) > 4 ? alignof(of_node) : 4;
constexpr uintptr_t PROP_ALIGN = alignof(of_property) > 4 ? alignof(of_property) : 4;

bool too_deep_warned __WARN_ONCE_FLAG;

// Where a pass stands in the block: offsets count from the block's start, so that both
// passes round at the same places whatever the block's address. The measuring pass has no
// block (base 0) and writes nothing.
struct tree_cursor {
    uintptr_t base;
    uintptr_t used;
};

void* unflatten_dt_alloc(tree_cursor* mem, size_t size, uintptr_t align)
{
    mem->used = (mem->used + align - 1) & ~(align - 1);
    void* res = reinterpret_cast<void*>(mem->base + mem->used);
    mem->used += size;
    return res;
}

void append_property(of_property*** tail, of_property* pp)
{
    **tail = pp;
    *tail = &pp->next;
}

// The properties of the node at `offset`, appended to np's list (np is null when measuring).
void populate_properties(const void* blob, int offset, tree_cursor* mem, of_node* np,
                         const char* nodename, bool dryrun)
{
    of_property** tail = dryrun ? nullptr : &np->properties;
    bool has_name = false;

    for (int cur = fdt_first_property_offset(blob, offset); cur >= 0;
         cur = fdt_next_property_offset(blob, cur)) {
        const char* pname = nullptr;
        int sz = 0;
        const void* val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
        // A length the library gives as negative (2^31 or more) is no value in the blob.
        if (!val || sz < 0) {
            pr_warn("OF: fdt: Cannot locate property at 0x%x\n", cur);
            continue;
        }
        if (!pname) {
            pr_warn("OF: fdt: Cannot find property name at 0x%x\n", cur);
            continue;
        }
        if (!strcmp(pname, "name"))
            has_name = true;

        auto* pp = static_cast<of_property*>(unflatten_dt_alloc(mem, sizeof(of_property), PROP_ALIGN));
        if (dryrun)
            continue;

        // A handle needs a whole cell; a shorter value is not one.
        if (sz >= 4) {
            if (!strcmp(pname, "phandle") || !strcmp(pname, "varnu,phandle")) {
                if (!np->phandle)
                    np->phandle = of_read_cell(val, 0);
            }
            // The oldest firmware's handle wins over the other two, wherever it stands.
            if (!strcmp(pname, "ibm,phandle"))
                np->phandle = of_read_cell(val, 0);
        }
        pp->name = const_cast<char*>(pname);
        pp->length = sz;
        pp->value = const_cast<void*>(val);
        append_property(&tail, pp);
    }

    // Every node gets a "name": the node name without its path and unit address.
    if (!has_name) {
        const char* p = nodename;
        const char* ps = p;
        const char* pa = nullptr;
        for (; *p; p++) {
            if (*p == '@')
                pa = p;
            else if (*p == '/') {
                ps = p + 1;
                pa = nullptr;
            }
        }
        if (!pa)
            pa = p;
        size_t len = size_t(pa - ps) + 1;
        auto* pp = static_cast<of_property*>(unflatten_dt_alloc(mem, sizeof(of_property) + len, PROP_ALIGN));
        if (!dryrun) {
            char* text = reinterpret_cast<char*>(pp + 1);
            pp->name = const_cast<char*>("name");
            pp->length = int(len);
            pp->value = text;
            memcpy(text, ps, len - 1);
            text[len - 1] = '\0';
            append_property(&tail, pp);
        }
    }
    if (!dryrun)
        *tail = nullptr;
}

// The node's name is only taken from a "name" value that is a string within its length.
const char* node_name_of(const of_node* np)
{
    for (const of_property* pp = np->properties; pp; pp = pp->next) {
        if (strcmp(pp->name, "name"))
            continue;
        const char* v = static_cast<const char*>(pp->value);
        if (pp->length > 0 && strnlen(v, size_t(pp->length)) < size_t(pp->length))
            return v;
        break;
    }
    return "<NULL>";
}

// Builds (or, when measuring, sizes) one node. False when the blob gives no name for it.
bool populate_node(const void* blob, int offset, tree_cursor* mem, of_node* dad, of_node** pnp,
                   bool dryrun)
{
    int len = 0;
    const char* pathp = fdt_get_name(blob, offset, &len);
    if (!pathp) {
        *pnp = nullptr;
        return false;
    }
    size_t allocl = size_t(len) + 1;
    auto* np = static_cast<of_node*>(unflatten_dt_alloc(mem, sizeof(of_node) + allocl, NODE_ALIGN));
    if (!dryrun) {
        char* fn = reinterpret_cast<char*>(np + 1);
        memcpy(fn, pathp, allocl - 1);
        fn[allocl - 1] = '\0';
        np->full_name = fn;
        np->fwnode.ops = &of_fwnode_ops;
        if (dad) {
            np->parent = dad;
            np->sibling = dad->child;
            dad->child = np;
        }
    }
    populate_properties(blob, offset, mem, np, pathp, dryrun);
    if (!dryrun)
        np->name = node_name_of(np);
    *pnp = np;
    return true;
}

// Children were pushed at the front of their parent's chain; put every chain back in blob order.
void of_reverse_nodes(of_node* parent)
{
    for (of_node* child = parent->child; child; child = child->sibling)
        of_reverse_nodes(child);

    of_node* child = parent->child;
    parent->child = nullptr;
    while (child) {
        of_node* next = child->sibling;
        child->sibling = parent->child;
        parent->child = child;
        child = next;
    }
}

DEFINE_MUTEX(of_fdt_unflatten_mutex);

void* kernel_tree_alloc(u64 size, u64 align)
{
    if (size > u64(~size_t(0)))
        return nullptr;
    return kzalloc(size_t(size), GFP_KERNEL);
}

}  // namespace

int unflatten_dt_nodes(const void* blob, void* mem, of_node* dad, of_node** nodepp)
{
    of_node* nps[FDT_MAX_DEPTH + 1];
    of_node* root = nullptr;
    bool dryrun = !mem;
    tree_cursor cur = {reinterpret_cast<uintptr_t>(mem), 0};

    int initial_depth = dad ? 1 : 0;
    int depth = initial_depth;
    nps[depth] = dad;

    int offset;
    for (offset = 0; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        if (depth >= FDT_MAX_DEPTH) {
            if (!too_deep_warned) {
                too_deep_warned = true;
                pr_warn("OF: fdt: nodes nested deeper than %d levels are skipped\n", FDT_MAX_DEPTH);
            }
            continue;
        }
        // A node whose name cannot be read ends the walk; what was built before it stands.
        if (!populate_node(blob, offset, &cur, nps[depth], &nps[depth + 1], dryrun))
            break;
        // The size is reported as an int; a tree that would not fit in one is refused.
        if (cur.used > 0x7fffffffu) {
            pr_err("OF: fdt: Error %d processing FDT\n", -FDT_ERR_NOSPACE);
            return -EINVAL;
        }
        if (!dryrun && nodepp && !*nodepp)
            *nodepp = nps[depth + 1];
        if (!dryrun && !root)
            root = nps[depth + 1];
    }

    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        pr_err("OF: fdt: Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    if (!dryrun && root)
        of_reverse_nodes(root);
    return int(cur.used);
}

void* __unflatten_device_tree(const void* blob, of_node* dad, of_node** mynodes,
                              of_tree_alloc_fn dt_alloc, bool detached)
{
    if (!blob)
        return nullptr;
    if (fdt_check_header(blob)) {
        pr_err("OF: fdt: Invalid device tree blob header\n");
        return nullptr;
    }
    if (!fdt_walk_moves_forward(blob))
        return nullptr;

    int size = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
    if (size < 0)
        return nullptr;
    size_t rounded = round_up<size_t>(size_t(size), 4);
    void* mem = dt_alloc(rounded + 4, NODE_ALIGN);
    if (!mem)
        return nullptr;

    memset(mem, 0, rounded);
    u32 marker = TREE_END_MARKER;
    memcpy(static_cast<char*>(mem) + rounded, &marker, 4);

    of_node* given = mynodes ? *mynodes : nullptr;
    int built = unflatten_dt_nodes(blob, mem, dad, mynodes);
    memcpy(&marker, static_cast<char*>(mem) + rounded, 4);
    if (marker != TREE_END_MARKER)
        pr_warn("OF: fdt: End of tree marker overwritten: %08x\n", marker);
    // The passes read the same blob, so the second fails only if the blob changed under us.
    if (built < 0) {
        if (mynodes)
            *mynodes = given;
        return nullptr;
    }

    if (detached && mynodes && *mynodes)
        of_node_set_flag(*mynodes, OF_DETACHED);
    return mem;
}

void* of_fdt_unflatten_tree(const unsigned long* blob, of_node* dad, of_node** mynodes)
{
    mutex_guard m(&of_fdt_unflatten_mutex);
    return __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
}

__init_text void* early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
    void* ptr = nullptr;
    if (size <= PHYS_ADDR_LIMIT && align <= PHYS_ADDR_LIMIT)
        ptr = memblock_alloc_try_nid(phys_addr_t(size), phys_addr_t(align), 0, MEMBLOCK_ALLOC_ANYWHERE,
                                     NUMA_NO_NODE);
    if (!ptr)
        panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__,
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
    return ptr;
}

__init_text void flat_dt_expand_tree()
{
    __unflatten_device_tree(initial_boot_params, nullptr, &of_root, early_init_dt_alloc_memory_arch, false);
    of_alias_scan(early_init_dt_alloc_memory_arch);
}

// ---- /sys/firmware/fdt ----

ssize_t of_fdt_raw_read(filp* file, kobject* kobj, sysfs_bin_attr* attr, char* buf, s64 pos, size_t count)
{
    memcpy(buf, static_cast<const char*>(initial_boot_params) + pos, count);
    return ssize_t(count);
}

namespace {

sysfs_bin_attr of_fdt_raw_attr = {
    .attribute = {.name = "fdt", .mode = 0400},
    .read = of_fdt_raw_read,
};

}  // namespace

// The raw boot blob, as the boot loader passed it; sysfs keeps reads inside its size.
int of_fdt_raw_init()
{
    if (!initial_boot_params)
        return 0;
    if (of_fdt_crc32 != blob_crc32(initial_boot_params)) {
        pr_warn("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
        return 0;
    }
    of_fdt_raw_attr.size = fdt_totalsize(initial_boot_params);
    return sysfs_create_bin_file(firmware_kobj, &of_fdt_raw_attr);
}
late_initcall(of_fdt_raw_init);

}  // namespace varnu
