// The reader of dynamic-reconfiguration memory (asm/drmem.h): the block list of the live tree
// at the late initcalls, and the same walk over the flattened tree for an early scan.
#include <asm/drmem.h>
#include <varnu/init.h>
#include <varnu/of.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

// Stays null, with a count of zero, until drmem_setup has run, and also when the tree has no such
// node, the block size can't be read or the allocation fails.
drmem_block* drmem_blocks;
u32 drmem_block_count;
// Zero means not read yet; whichever of the two readers runs first fills it in and the other then
// keeps that value.
u64 drmem_lmb_size;

namespace {

const char DRMEM_NODE[] = "/ibm,dynamic-reconfiguration-memory";

// Which of the two block lists the node carries: the version-1 one when both are there.
const void* block_list(const void* v1, const void* v2, bool* is_v2)
{
    *is_v2 = !v1 && v2;
    return v1 ? v1 : v2;
}

}  // namespace

// Walks the list twice with the same arguments: the first pass only yields the number of entries
// to allocate, the second copies each block into the array.
__init_text int drmem_setup()
{
    of_node* dn = of_find_node_by_path(DRMEM_NODE);
    if (!dn) {
        pr_info("drmem: No dynamic reconfiguration memory found\n");
        return 0;
    }
    int addr_cells = of_n_addr_cells(dn), size_cells = of_n_size_cells(dn);
    if (!drmem_lmb_size) {
        int len;
        const void* p = of_get_property(dn, "ibm,lmb-size", &len);
        // A cell is 4 bytes, so with two size cells the property must hold at least 8 bytes before
        // it is read.
        if (!p || len < size_cells * 4) {
            pr_info("drmem: Could not determine LMB size\n");
            of_node_put(dn);
            return 0;
        }
        drmem_lmb_size = of_read_number(p, size_cells);
    }
    int len1 = 0, len2 = 0;
    bool v2;
    const void* v1_value = of_get_property(dn, "ibm,dynamic-memory", &len1);
    const void* value = block_list(v1_value, of_get_property(dn, "ibm,dynamic-memory-v2", &len2), &v2);
    int len = v2 ? len2 : len1;
    u32 n = drmem_blocks_walk(value, len, v2, addr_cells, drmem_lmb_size, [](const drmem_block&) { return 0; });
    drmem_blocks = static_cast<drmem_block*>(kcalloc(n, sizeof(drmem_block), GFP_KERNEL));
    if (drmem_blocks) {
        drmem_block_count = drmem_blocks_walk(value, len, v2, addr_cells, drmem_lmb_size,
                                              [](const drmem_block& b) {
                                                  // The global count doubles as the fill index,
                                                  // starting from zero; the walk's return value is
                                                  // assigned over it only after the last callback.
                                                  drmem_blocks[drmem_block_count++] = b;
                                                  return 0;
                                              });
    }
    of_node_put(dn);
    return 0;
}
late_initcall(drmem_setup);

// Returns what the last call of fn returned, or 0 when fn was never called or the block size is
// missing or too short.
__init_text int drmem_walk_early(int node, drmem_early_fn fn, void* data)
{
    int len1 = 0, len2 = 0, usable_len = 0;
    bool v2;
    const void* v1_value = flat_dt_get_property(node, "ibm,dynamic-memory", &len1);
    const void* value = block_list(v1_value, flat_dt_get_property(node, "ibm,dynamic-memory-v2", &len2), &v2);
    int len = v2 ? len2 : len1;
    if (!drmem_lmb_size) {
        int n;
        const void* p = flat_dt_get_property(node, "ibm,lmb-size", &n);
        if (!p || n < dt_root_size_cells * 4)
            return 0;
        drmem_lmb_size = of_read_number(p, dt_root_size_cells);
    }
    auto usable_value = static_cast<const u32*>(flat_dt_get_property(node, "varnu,drconf-usable-memory", &usable_len));
    const u32* usable = usable_len >= 4 ? usable_value : nullptr;
    int result = 0;
    drmem_blocks_walk(value, len, v2, dt_root_addr_cells, drmem_lmb_size, [&](const drmem_block& b) {
        // Passes the address of the one cursor shared by all calls, so where fn leaves it is where
        // the next block's call starts; fn gets null when the property holds less than one cell.
        result = fn(&b, usable ? &usable : nullptr, data);
        return result;
    });
    return result;
}

}  // namespace varnu
