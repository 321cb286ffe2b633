// Phandle argument lists: (phandle, argument cells) entries whose counts come from the
// referenced nodes, nexus maps that translate a reference from one node to another, and
// requester-id maps. Every read stays within the list property's length.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Walks the list entry by entry, because an entry's length depends on its own cell count and entry
// N cannot be found by arithmetic. -ENOENT stands for a missing list, an index past the end and a
// zero phandle alike. A malformed entry before the wanted one fails the lookup too. A null
// out_args turns the call into a test that the entry exists.
int __of_parse_phandle_with_args(const of_node* np, const char* list_name, const char* cells_name,
                                 int cell_count, int index, of_phandle_args* out_args)
{
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0) {
        if (cur_index == index) {
            // A zero phandle is a hole that still takes up an index. In a list <&a 0 &b> without
            // arguments, index 1 gives -ENOENT and index 2 gives b.
            if (!it.phandle)
                return -ENOENT;
            if (out_args) {
                out_args->args_count = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
                // May be null: without a cells_name the iterator accepts a phandle that no node
                // carries.
                out_args->np = it.node;
            }
            return 0;
        }
        cur_index++;
    }
    return rc;
}

}  // namespace

// Puts the iterator before the first entry; of_phandle_iterator_next must succeed once before node
// and arguments mean anything. A negative cell_count says there is no fallback count, so it needs
// a cells_name.
int of_phandle_iterator_init(of_phandle_iterator* it, const of_node* np, const char* list_name,
                             const char* cells_name, int cell_count)
{
    memset(it, 0, sizeof(*it));
    if (cell_count < 0 && !cells_name)
        return -EINVAL;
    int size = 0;
    const u32* list = static_cast<const u32*>(of_get_property(np, list_name, &size));
    if (!list)
        return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    // Whole cells are counted, so a 10-byte list has 2. With a size of 0 the first step already
    // reports the end.
    it->list_end = list + (size > 0 ? size / 4 : 0);
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

// Steps to the entry at phandle_end and leaves cur on its first argument. Returns -ENOENT at the
// end and -EINVAL for a malformed entry. phandle_end advances on success alone, so a call repeated
// after -EINVAL meets the same entry again; loops must stop at the first nonzero result.
int of_phandle_iterator_next(of_phandle_iterator* it)
{
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;

    // cur is set anew because the caller may have read none or all of the last entry's arguments.
    it->cur = it->phandle_end;
    it->phandle = of_read_cell(it->cur++, 0);
    u32 count = 0;
    // A zero phandle has no node to ask, so it is a single cell without arguments even when a
    // fixed cell_count was given.
    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                pr_err("OF: %pOF: could not find phandle\n", it->parent);
                return -EINVAL;
            }
            // The referenced node's own count wins; cell_count is the fallback when the property
            // cannot be read.
            if (of_property_read_u32(it->node, it->cells_name, &count)) {
                if (it->cell_count < 0) {
                    pr_err("OF: %pOF: could not get %s for %pOF\n", it->parent, it->cells_name, it->node);
                    it->node = nullptr;
                    return -EINVAL;
                }
                count = u32(it->cell_count);
            }
        } else {
            count = u32(it->cell_count);
        }

        // Compared as a count, so that a huge count from the tree cannot wrap the pointer.
        ptrdiff_t left = it->list_end - it->cur;
        if (count > u32(left)) {
            if (it->cells_name)
                pr_err("OF: %pOF: %s = %d found %td\n", it->parent, it->cells_name, int(count), left);
            else
                pr_err("OF: %pOF: phandle %s needs %d, found %td\n", it->parent,
                       it->node ? it->node->full_name : "<no-node>", int(count), left);
            it->node = nullptr;
            return -EINVAL;
        }
    }
    it->phandle_end = it->cur + count;
    it->cur_count = count;
    return 0;
}

// Reads through cur and so consumes the arguments: a second call for the same entry would start
// after them. An array that is too small gives a warning and a shortened copy.
int of_phandle_iterator_args(of_phandle_iterator* it, u32* args, int size)
{
    int count = int(it->cur_count);
    if (WARN_ON(size < count))
        count = size;
    for (int i = 0; i < count; i++)
        args[i] = of_read_cell(it->cur++, 0);
    return count;
}

// Treats the list as plain phandles of one cell each. Null stands for a bad index, a missing list,
// a zero phandle and a phandle without a node.
of_node* of_parse_phandle(const of_node* np, const char* phandle_name, int index)
{
    if (index < 0)
        return nullptr;
    of_phandle_args args;
    if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}

// The fallback count of 0 means that a referenced node without the cells_name property is taken to
// have no arguments.
int of_parse_phandle_with_args(const of_node* np, const char* list_name, const char* cells_name,
                               int index, of_phandle_args* out_args)
{
    if (index < 0)
        return -EINVAL;
    return __of_parse_phandle_with_args(np, list_name, cells_name, 0, index, out_args);
}

// With cell_count 2 and no holes, entry 1 has its phandle in cell 3 and its arguments in cells 4
// and 5. No node is asked for a count, so the call can succeed with a null out_args->np.
int of_parse_phandle_with_fixed_args(const of_node* np, const char* list_name, int cell_count,
                                     int index, of_phandle_args* out_args)
{
    if (index < 0)
        return -EINVAL;
    return __of_parse_phandle_with_args(np, list_name, nullptr, cell_count, index, out_args);
}

// Holes are counted as entries. Without cells_name an entry is one cell, and no phandle is looked
// up.
int of_count_phandle_with_args(const of_node* np, const char* list_name, const char* cells_name)
{
    if (!cells_name) {
        int size = 0;
        if (!of_get_property(np, list_name, &size))
            return -ENOENT;
        return size / 4;
    }
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, 0);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur_index++;
    // Here -ENOENT means the walk reached the end, since a missing list has returned above. A
    // malformed entry gives its error in place of a partial count.
    return rc == -ENOENT ? cur_index : rc;
}

namespace {

// Owns the names built from one stem and frees them on whichever return is taken. A name whose
// allocation failed is null, which kfree accepts.
struct map_names {
    char* cells;
    char* map;
    char* mask;
    char* pass;
    ~map_names()
    {
        kfree(cells);
        kfree(map);
        kfree(mask);
        kfree(pass);
    }
};

// A mask or pass-through property for `count` cells: its own value when long enough,
// else every cell `dflt`. A property too short for the entries it must cover is malformed.
bool map_cells(const of_node* np, const char* name, u32 count, u32 dflt, u32* out)
{
    int len = 0;
    const void* v = of_get_property(np, name, &len);
    if (v && (len < 0 || u32(len) / 4 < count))
        return false;
    for (u32 i = 0; i < count; i++)
        out[i] = v ? of_read_cell(v, i) : dflt;
    return true;
}

}  // namespace

// Looks up a reference, then carries it through nexus nodes: while the node reached has a map, the
// arguments are matched against its rows and replaced by the row's target and output cells. The
// first node without a map ends the walk with success. out_args is required and is rewritten at
// each hop, so after an error it may hold an intermediate node.
int of_parse_phandle_with_args_map(const of_node* np, const char* list_name, const char* stem_name,
                                   int index, of_phandle_args* out_args)
{
    if (index < 0)
        return -EINVAL;
    map_names n = {kasprintf(GFP_KERNEL, "#%s-cells", stem_name), kasprintf(GFP_KERNEL, "%s-map", stem_name),
                   kasprintf(GFP_KERNEL, "%s-map-mask", stem_name),
                   kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name)};
    if (!n.cells || !n.map || !n.mask || !n.pass)
        return -ENOMEM;

    // With -1 there is no fallback count, so a provider without the cells property is an error
    // here.
    int ret = __of_parse_phandle_with_args(np, list_name, n.cells, -1, index, out_args);
    if (ret)
        return ret;

    of_node* cur = out_args->np;
    u32 list_size;
    ret = of_property_read_u32(cur, n.cells, &list_size);
    if (ret < 0)
        return ret;
    // args_count is capped at MAX_PHANDLE_ARGS, so this test also keeps list_size within key, mask
    // and pass.
    if (list_size > u32(out_args->args_count))
        return -EINVAL;
    u32 key[MAX_PHANDLE_ARGS];
    memcpy(key, out_args->args, list_size * sizeof(u32));

    // Each hop follows a map to another node; a map that leads back to a node already
    // passed would go round for ever.
    for (int hops = 0;; hops++) {
        if (hops >= OF_MAX_HOPS) {
            pr_err("OF: %pOF: %s goes round in a loop\n", np, n.map);
            return -EINVAL;
        }
        int map_bytes = 0;
        const u32* map = static_cast<const u32*>(of_get_property(cur, n.map, &map_bytes));
        if (!map)
            return 0;
        size_t map_len = map_bytes > 0 ? size_t(map_bytes) / 4 : 0;

        u32 mask[MAX_PHANDLE_ARGS];
        if (!map_cells(cur, n.mask, list_size, 0xffffffff, mask))
            return -EINVAL;

        of_node* target = nullptr;
        u32 new_size = 0;
        bool match = false;
        // A row is list_size match cells, a target phandle and as many output cells as the
        // target's cells property says. Row lengths thus vary, and even a row that does not match
        // must be resolved to find the next one.
        while (map_len > list_size + 1 && !match) {
            match = true;
            // Bits outside the mask are ignored: key 0x12, row cell 0x02 and mask 0x0f differ by
            // 0x10, which is masked away, so they match.
            for (u32 i = 0; i < list_size; i++)
                match &= !((key[i] ^ of_read_cell(map, i)) & mask[i]);
            map += list_size;
            target = of_find_node_by_phandle(of_read_cell(map, 0));
            map++;
            map_len -= list_size + 1;
            if (!target)
                return -EINVAL;
            // An unavailable target rules out its row but not the search, so a later row can still
            // serve the key.
            if (!of_device_is_available(target))
                match = false;
            ret = of_property_read_u32(target, n.cells, &new_size);
            if (ret)
                return ret;
            // A plain message, not a trap: the trap table would keep this code (and its
            // allocations) in every image.
            if (new_size > u32(MAX_PHANDLE_ARGS)) {
                pr_warn("OF: %pOF: %s = %u is more than %d arguments\n", target, n.cells, new_size,
                        MAX_PHANDLE_ARGS);
                return -EINVAL;
            }
            if (map_len < new_size)
                return -EINVAL;
            map += new_size;
            map_len -= new_size;
        }
        if (!match)
            return -EINVAL;

        u32 pass[MAX_PHANDLE_ARGS];
        if (!map_cells(cur, n.pass, list_size, 0, pass))
            return -EINVAL;
        // map already stands after the matching row, so the output cells lie new_size behind it.
        const u32* out = map - new_size;
        for (u32 i = 0; i < new_size; i++) {
            u32 val = of_read_cell(out, i);
            // Row cell 0x50, argument 0x03 and pass 0x0f give 0x53. Output cells beyond the
            // incoming ones have no argument to take bits from.
            if (i < list_size)
                val = (val & ~pass[i]) | (out_args->args[i] & pass[i]);
            out_args->args[i] = val;
            key[i] = val;
        }
        out_args->args_count = int(new_size);
        out_args->np = target;
        list_size = new_size;
        cur = target;
    }
}

// Translates an id through rows of four cells: first input id, target phandle, first output id,
// length. Either target or id_out may be null, not both. A non-null *target on entry limits the
// search to rows for that node; a null one receives the matching row's node.
int of_map_rid(of_node* np, u32 rid, const char* map_name, const char* map_mask_name,
               of_node** target, u32* id_out)
{
    if (!np || !map_name || (!target && !id_out))
        return -EINVAL;

    int map_len = 0;
    const u32* map = static_cast<const u32*>(of_get_property(np, map_name, &map_len));
    // Without a map ids pass unchanged, but there is no node to name, so a caller asking for a
    // target gets -ENODEV.
    if (!map) {
        if (target)
            return -ENODEV;
        *id_out = rid;
        return 0;
    }
    if (map_len <= 0 || map_len % 16) {
        pr_err("OF: %pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
        return -EINVAL;
    }

    u32 map_mask = 0xffffffff;
    if (map_mask_name)
        (void)of_property_read_u32(np, map_mask_name, &map_mask);
    u32 masked_rid = map_mask & rid;

    for (; map_len > 0; map_len -= 16, map += 4) {
        u32 rid_base = of_read_cell(map, 0);
        u32 handle = of_read_cell(map, 1);
        u32 out_base = of_read_cell(map, 2);
        u32 rid_len = of_read_cell(map, 3);

        // No masked id could equal such a base, so the row is an error rather than a miss. Rows
        // after a match are not checked.
        if (rid_base & ~map_mask) {
            pr_err("OF: %pOF: Invalid %s translation - %s-mask (0x%x) ignores rid-base (0x%x)\n", np,
                   map_name, map_name, map_mask, rid_base);
            return -EFAULT;
        }
        // Range test by distance, so that a range reaching the top of the id space holds.
        if (masked_rid < rid_base || masked_rid - rid_base >= rid_len)
            continue;

        of_node* phandle_node = of_find_node_by_phandle(handle);
        if (!phandle_node)
            return -ENODEV;
        if (target) {
            if (!*target)
                *target = phandle_node;
            if (*target != phandle_node)
                continue;
        }
        // The offset within the range is kept: base 0x100, output base 0x40 and id 0x105 give
        // 0x45.
        if (id_out)
            *id_out = masked_rid - rid_base + out_base;
        return 0;
    }

    pr_info("OF: %pOF: no %s translation for rid 0x%x on %pOF\n", np, map_name, rid,
            target ? *target : nullptr);
    // No match is still success: the id comes back unmasked, and *target keeps the value it came
    // in with.
    if (id_out)
        *id_out = rid;
    return 0;
}

}  // namespace varnu
