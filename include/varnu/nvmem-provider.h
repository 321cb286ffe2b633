// NVMEM providers: a device offering its storage to device-tree cells (the NVMEM core is
// not built yet; drivers/nvmem/core_placeholder.cpp answers for it).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct module;
struct nvmem_device;

using nvmem_reg_read_t = int (*)(void* priv, unsigned offset, void* val, size_t bytes);

struct nvmem_config {
    device* dev;
    const char* name;
    int id;  // -1: no numeric suffix
    module* owner;
    bool read_only;
    bool root_only;
    bool no_of_node;  // cells come from the node only when this is false
    int word_size;
    int stride;
    int size;
    nvmem_reg_read_t reg_read;
    void* priv;
};

// The provider, or an error value; -EOPNOTSUPP means there is no NVMEM core.
[[nodiscard]] nvmem_device* nvmem_register(const nvmem_config* config);
void nvmem_unregister(nvmem_device* nvmem);

}  // namespace varnu
