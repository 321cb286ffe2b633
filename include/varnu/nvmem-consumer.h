// NVMEM consumers: cells (byte ranges with an optional bit field) and whole providers, found
// through the device tree ("nvmem-cells"/"nvmem-cell-names", "nvmem"/"nvmem-names") or
// through lookup entries that board code registers (drivers/nvmem/core.cpp).
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct notifier_block;
struct nvmem_cell;
struct nvmem_device;
struct of_node;

// A cell as a provider's configuration, a board table or a caller describes it. With a
// non-zero nbits the byte count is ceiling((bit_offset + nbits) / 8), whatever `bytes` says.
struct nvmem_cell_info {
    const char* name;
    u32 offset;
    u32 bytes;
    u32 bit_offset;
    u32 nbits;
};

// Board code: the consumer `dev_id` asking for `con_id` gets the cell `cell_name` of the
// provider `nvmem_name`.
struct nvmem_cell_lookup {
    const char* nvmem_name;
    const char* cell_name;
    const char* dev_id;
    const char* con_id;
    list_head node;
};

// Notifier events; the data is the provider or the cell.
constexpr unsigned long NVMEM_ADD = 1;
constexpr unsigned long NVMEM_REMOVE = 2;
constexpr unsigned long NVMEM_CELL_ADD = 3;
constexpr unsigned long NVMEM_CELL_REMOVE = 4;

// Cells: the cell with a provider reference, or an error (-EPROBE_DEFER while the provider
// is not registered yet, -ENOENT when there is no such cell).
[[nodiscard]] nvmem_cell* nvmem_cell_get(device* dev, const char* id);
[[nodiscard]] nvmem_cell* of_nvmem_cell_get(of_node* np, const char* id);
[[nodiscard]] nvmem_cell* devm_nvmem_cell_get(device* dev, const char* id);
void nvmem_cell_put(nvmem_cell* cell);
void devm_nvmem_cell_put(device* dev, nvmem_cell* cell);
// The value in a new buffer of the cell's byte count (the caller frees it), or an error.
[[nodiscard]] void* nvmem_cell_read(nvmem_cell* cell, size_t* len);
// `len`, or an error.
[[nodiscard]] int nvmem_cell_write(nvmem_cell* cell, void* buf, size_t len);
// Get, read and put in one: the cell must be exactly as wide as the value (else -EINVAL,
// the value untouched); the bytes are copied in storage order.
[[nodiscard]] int nvmem_cell_read_u16(device* dev, const char* cell_id, u16* val);
[[nodiscard]] int nvmem_cell_read_u32(device* dev, const char* cell_id, u32* val);

// Whole providers.
[[nodiscard]] nvmem_device* nvmem_device_get(device* dev, const char* name);
[[nodiscard]] nvmem_device* of_nvmem_device_get(of_node* np, const char* id);
[[nodiscard]] nvmem_device* devm_nvmem_device_get(device* dev, const char* name);
void nvmem_device_put(nvmem_device* nvmem);
void devm_nvmem_device_put(device* dev, nvmem_device* nvmem);
// Raw access through the provider's callbacks (its read-only flag is not consulted):
// `bytes`, or an error.
[[nodiscard]] int nvmem_device_read(nvmem_device* nvmem, unsigned offset, size_t bytes, void* buf);
[[nodiscard]] int nvmem_device_write(nvmem_device* nvmem, unsigned offset, size_t bytes, void* buf);
// A cell described on the spot: its byte count, or an error.
[[nodiscard]] ssize_t nvmem_device_cell_read(nvmem_device* nvmem, const nvmem_cell_info* info, void* buf);
[[nodiscard]] int nvmem_device_cell_write(nvmem_device* nvmem, const nvmem_cell_info* info, void* buf);

const char* nvmem_dev_name(nvmem_device* nvmem);

void nvmem_add_cell_lookups(nvmem_cell_lookup* entries, size_t nentries);
void nvmem_del_cell_lookups(nvmem_cell_lookup* entries, size_t nentries);

[[nodiscard]] int nvmem_register_notifier(notifier_block* nb);
int nvmem_unregister_notifier(notifier_block* nb);

}  // namespace varnu
