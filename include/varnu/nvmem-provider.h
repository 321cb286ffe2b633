// NVMEM providers: a small non-volatile memory registered with read and write callbacks,
// published on the bus "nvmem" with its raw contents in the file "nvmem" and split into cells
// from its configuration, board tables and its device-tree node (drivers/nvmem/core.cpp).
#pragma once

#include <varnu/list.h>
#include <varnu/nvmem-consumer.h>
#include <varnu/types.h>

namespace varnu {

struct bus_type;
struct device;
struct module;

using nvmem_reg_read_t = int (*)(void* priv, unsigned offset, void* val, size_t bytes);
using nvmem_reg_write_t = int (*)(void* priv, unsigned offset, void* val, size_t bytes);

// What the "type" attribute shows.
enum nvmem_type : int {
    NVMEM_TYPE_UNKNOWN = 0,
    NVMEM_TYPE_EEPROM = 1,
    NVMEM_TYPE_OTP = 2,
    NVMEM_TYPE_BATTERY_BACKED = 3,
};

struct nvmem_config {
    device* dev;       // the parent, required
    const char* name;  // null: "nvmem" and the provider's id
    int id;            // -1: no numeric suffix
    module* owner;     // null: the module of the parent's driver
    const nvmem_cell_info* cells;
    int ncells;
    int type;
    bool read_only;   // also when the parent has "read-only" or there is no reg_write
    bool root_only;
    bool no_of_node;  // cells come from the parent's node only when this is false
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    int size;
    int word_size;  // 0 means 1
    int stride;     // 0 means 1
    void* priv;
    bool compat;       // also an "eeprom" file on base_dev
    device* base_dev;
};

// Board code: cells for the provider of that name registered afterwards.
struct nvmem_cell_table {
    const char* nvmem_name;
    const nvmem_cell_info* cells;
    size_t ncells;
    list_head node;
};

extern bus_type nvmem_bus_type;

// The provider, or an error (-EINVAL without a parent).
[[nodiscard]] nvmem_device* nvmem_register(const nvmem_config* config);
[[nodiscard]] nvmem_device* devm_nvmem_register(device* dev, const nvmem_config* config);
// Drops the registration reference: the provider goes when its consumers are gone too.
void nvmem_unregister(nvmem_device* nvmem);
int devm_nvmem_unregister(device* dev, nvmem_device* nvmem);

void nvmem_add_cell_table(nvmem_cell_table* table);
void nvmem_del_cell_table(nvmem_cell_table* table);

}  // namespace varnu
