// The NVMEM core's records (drivers/nvmem/core.cpp): a provider and its cells.
#pragma once

#include <varnu/atomic.h>
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/nvmem-provider.h>
#include <varnu/sysfs.h>

namespace varnu {

constexpr unsigned FLAG_COMPAT = 1u << 0;  // the "eeprom" file exists on base_dev

struct nvmem_device {
    module* owner;
    device dev;
    int stride;
    int word_size;
    int id;
    atomic_t refcnt;  // the registration's reference and one per consumer reference
    int size;
    bool read_only;
    int flags;
    int type;
    bin_attribute eeprom;
    device* base_dev;
    list_head cells;  // nvmem_cell::node, under nvmem_mutex
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    void* priv;
};

struct nvmem_cell {
    const char* name;
    unsigned offset;
    unsigned bytes;  // derived from the bits when nbits is non-zero
    unsigned bit_offset;  // below 8
    unsigned nbits;  // 0: whole bytes
    of_node* np;
    nvmem_device* nvmem;
    list_head node;
};

// Fills `cell` from `info` (the name is the caller's) and checks it against the provider:
// 0 or -EINVAL.
[[nodiscard]] int nvmem_cell_from_info(nvmem_device* nvmem, const nvmem_cell_info* info, nvmem_cell* cell);

inline nvmem_device* to_nvmem_device(device* dev) { return container_of(dev, &nvmem_device::dev); }

}  // namespace varnu
