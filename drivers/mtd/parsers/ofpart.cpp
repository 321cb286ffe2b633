// Device-tree partition tables: "fixed-partitions" (one node per partition, below a
// "partitions" container or, in old trees, below the flash node itself) and "ofoldpart" (the
// obsolete "partitions" property of (offset, length) pairs with "partition-names").
#include <varnu/mtd/partitions.h>

#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/of.h>
#include <varnu/of_cells.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../mtdcore.h"

namespace varnu {

namespace {

// The post-parse hook of the two vendor bindings declines: the extra partition fix-ups those
// bindings allow are not needed on this system's boards.
int vendor_table_post_parse(mtd_device*, mtd_partition*, int) { return -EOPNOTSUPP; }

using post_parse_fn = int (*)(mtd_device*, mtd_partition*, int);

OF_MATCH_TABLE(fixed_partitions_match, {
    {.compatible = "fixed-partitions"},
    {.compatible = "brcm,bcm4908-partitions", .data = reinterpret_cast<const void*>(vendor_table_post_parse)},
    {.compatible = "linksys,ns-partitions", .data = reinterpret_cast<const void*>(vendor_table_post_parse)},
    {},
});

bool node_has_compatible(const device_node* np) { return of_find_property(np, "compatible", nullptr) != nullptr; }

int fixed_partitions_parse(mtd_device* master, const mtd_partition** pparts, void*)
{
    device_node* mtd_node = master->device.of_node;
    if (!mtd_node)
        return 0;
    device_node* ofpart_node;
    bool dedicated = true;
    const of_device_id* match;
    if (mtd_is_partition(master)) {
        ofpart_node = mtd_node;
        match = of_match_node(fixed_partitions_match, ofpart_node);
        if (!match)
            return 0;
    } else {
        ofpart_node = of_get_child_by_name(mtd_node, "partitions");
        if (ofpart_node) {
            match = of_match_node(fixed_partitions_match, ofpart_node);
            if (!match)
                return 0;
        } else {
            ofpart_node = mtd_node;
            dedicated = false;
            match = of_match_node(fixed_partitions_match, mtd_node);
        }
    }

    int nr_parts = 0;
    for (device_node* pp = of_get_next_child(ofpart_node, nullptr); pp; pp = of_get_next_child(ofpart_node, pp))
        if (dedicated || !node_has_compatible(pp))
            nr_parts++;
    if (nr_parts == 0)
        return 0;
    auto* parts = static_cast<mtd_partition*>(kcalloc(size_t(nr_parts), sizeof(mtd_partition), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;

    int i = 0;
    device_node* pp;
    for (pp = of_get_next_child(ofpart_node, nullptr); pp; pp = of_get_next_child(ofpart_node, pp)) {
        if (!dedicated && node_has_compatible(pp))
            continue;
        int len;
        const u32* reg = static_cast<const u32*>(of_get_property(pp, "reg", &len));
        if (!reg) {
            if (dedicated)
                goto bad;
            nr_parts--;
            continue;
        }
        int a_cells = of_n_addr_cells(pp);
        int s_cells = of_n_size_cells(pp);
        if (len / 4 != a_cells + s_cells)
            goto bad;
        parts[i].offset = of_read_number(reg, a_cells);
        parts[i].size = of_read_number(reg + a_cells, s_cells);
        parts[i].of_node = pp;
        const char* label = static_cast<const char*>(of_get_property(pp, "label", nullptr));
        parts[i].name = label ? label : pp->name;
        if (of_get_property(pp, "read-only", nullptr))
            parts[i].mask_flags |= MTD_WRITEABLE;
        if (of_get_property(pp, "lock", nullptr))
            parts[i].mask_flags |= MTD_POWERUP_LOCK;
        i++;
    }
    if (!nr_parts) {
        kfree(parts);
        return 0;
    }
    if (match && match->data)
        (void)reinterpret_cast<post_parse_fn>(const_cast<void*>(match->data))(master, parts, nr_parts);
    *pparts = parts;
    return nr_parts;

bad:
    pr_err("%s: error parsing ofpart partition %pOF (%pOF)\n", master->name, pp, mtd_node);
    kfree(parts);
    return -EINVAL;
}

int ofoldpart_parse(mtd_device* master, const mtd_partition** pparts, void*)
{
    device_node* dp = master->device.of_node;
    if (!dp)
        return 0;
    int plen;
    const u32* part = static_cast<const u32*>(of_get_property(dp, "partitions", &plen));
    if (!part)
        return 0;
    pr_warn("Device tree uses obsolete partition map binding: %pOF\n", dp);
    int nr_parts = plen / 8;
    auto* parts = static_cast<mtd_partition*>(kcalloc(size_t(nr_parts), sizeof(mtd_partition), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;
    int names_len;
    const char* names = static_cast<const char*>(of_get_property(dp, "partition-names", &names_len));
    if (!names)
        names_len = 0;
    for (int i = 0; i < nr_parts; i++) {
        u32 len_cell = be32_to_cpu(part[2 * i + 1]);
        parts[i].offset = be32_to_cpu(part[2 * i]);
        parts[i].size = len_cell & ~u32(1);
        if (len_cell & 1)
            parts[i].mask_flags = MTD_WRITEABLE;
        if (names_len > 0) {
            size_t n = strnlen(names, size_t(names_len)) + 1;
            parts[i].name = names;
            names += n;
            names_len -= int(n);
        } else {
            parts[i].name = "unnamed";
        }
    }
    *pparts = parts;
    return nr_parts;
}

partition_parser fixed_partitions_parser = {
    .name = "fixed-partitions",
    .of_match_table = fixed_partitions_match,
    .parse_fn = fixed_partitions_parse,
};

partition_parser ofoldpart_parser = {
    .name = "ofoldpart",
    .parse_fn = ofoldpart_parse,
};

}  // namespace

void ofpart_parsers_init()
{
    (void)register_mtd_parser(&fixed_partitions_parser);
    (void)register_mtd_parser(&ofoldpart_parser);
}

}  // namespace varnu
