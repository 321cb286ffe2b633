// Platform devices created from the tree: population of buses, the device of one node, and
// their removal.
#pragma once

#include <varnu/of.h>
#include <varnu/of_device.h>
#include <varnu/platform_device.h>

namespace varnu {

// One entry of a lookup table for of_platform_populate: a node compatible with `compatible`
// whose first "reg" starts at `phys_addr` (0: any) gets `name` and `platform_data`. The table
// ends with an entry whose compatible is null.
struct of_dev_auxdata {
    const char* compatible;
    resource_size_t phys_addr;
    const char* name;
    void* platform_data;
};

extern of_device_id of_default_bus_match_table[];

platform_device* of_device_alloc(of_node* np, const char* bus_id, device* parent);
platform_device* of_platform_device_create(of_node* np, const char* bus_id, device* parent);
int of_platform_device_destroy(device* dev, void* data);
[[nodiscard]] int of_platform_bus_probe(of_node* root, const of_device_id* matches, device* parent);
[[nodiscard]] int of_platform_populate(of_node* root, const of_device_id* matches, const of_dev_auxdata* lookup,
                                       device* parent);
[[nodiscard]] int of_platform_default_populate(of_node* root, const of_dev_auxdata* lookup, device* parent);
void of_platform_depopulate(device* parent);
[[nodiscard]] int devm_of_platform_populate(device* dev);
void devm_of_platform_depopulate(device* dev);

}  // namespace varnu
