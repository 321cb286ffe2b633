// SPI memory operations: one command, optional address and dummy bytes and a data phase, each
// on its own number of bus lines. Flash drivers build such operations and never see the SPI
// transfers beneath them: a controller with dedicated memory operations (`mem_ops`) runs them
// itself, any other gets them as one ordinary message of up to four transfers.
//
// Direct mappings describe a window of the memory read or written by offset; a controller
// that cannot map a window has its accesses emulated by operations built from a template.
#pragma once

#include <varnu/errno.h>
#include <varnu/spi.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct sg_list_table;

enum spi_mem_data_dir : u8 {
    SPI_MEM_NO_DATA = 0,
    SPI_MEM_DATA_IN = 1,   // read from the memory
    SPI_MEM_DATA_OUT = 2,  // write to it
};

struct spi_mem_op {
    struct {
        u8 buswidth;  // must be non-zero
        u8 opcode;
    } cmd;
    struct {
        u8 nbytes;  // 0 = no address phase
        u8 buswidth;
        u64 val;    // sent most significant byte first, the low `nbytes` bytes only
    } addr;
    struct {
        u8 nbytes;
        u8 buswidth;
    } dummy;
    struct {
        u8 buswidth;
        spi_mem_data_dir dir;
        u32 nbytes;
        void* buf;  // destination (in) or source (out)
    } data;
};

// One memory device on a SPI bus.
struct spi_mem {
    spi_device* spi;
    void* drvpriv;     // the memory driver's record
    const char* name;  // the controller's name for the memory, else the device's
};

struct spi_mem_dirmap_info {
    spi_mem_op op_tmpl;
    u64 offset;  // start of the window in the memory
    u64 length;
};

struct spi_mem_dirmap_desc {
    spi_mem* mem;
    spi_mem_dirmap_info info;
    bool nodirmap;  // the controller cannot map: accesses are emulated by operations
    void* priv;     // the controller's
};

// A controller's dedicated memory operations.
struct spi_controller_mem_ops {
    int (*adjust_op_size)(spi_mem* mem, spi_mem_op* op);
    bool (*supports_op)(spi_mem* mem, const spi_mem_op* op);
    int (*exec_op)(spi_mem* mem, const spi_mem_op* op);
    const char* (*get_name)(spi_mem* mem);
    int (*dirmap_create)(spi_mem_dirmap_desc* desc);
    void (*dirmap_destroy)(spi_mem_dirmap_desc* desc);
    ssize_t (*dirmap_read)(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf);
    ssize_t (*dirmap_write)(spi_mem_dirmap_desc* desc, u64 offs, size_t len, const void* buf);
};

// A SPI driver for memories: the embedded driver's operations are the layer's wrappers, which
// hand the memory driver one spi_mem per device.
struct spi_mem_driver {
    spi_driver spidrv;
    int (*probe)(spi_mem* mem);
    int (*remove)(spi_mem* mem);
    void (*shutdown)(spi_mem* mem);
};

inline void spi_mem_set_drvdata(spi_mem* mem, void* data) { mem->drvpriv = data; }
inline void* spi_mem_get_drvdata(const spi_mem* mem) { return mem->drvpriv; }

[[nodiscard]] int spi_mem_driver_register_with_owner(spi_mem_driver* drv, module* owner);
inline int spi_mem_driver_register(spi_mem_driver* drv) { return spi_mem_driver_register_with_owner(drv, nullptr); }
void spi_mem_driver_unregister(spi_mem_driver* drv);

const char* spi_mem_get_name(spi_mem* mem);
bool spi_mem_default_supports_op(spi_mem* mem, const spi_mem_op* op);
bool spi_mem_supports_op(spi_mem* mem, const spi_mem_op* op);
// 0 or an error; -ENOTSUPP when neither controller nor device can run the operation.
[[nodiscard]] int spi_mem_exec_op(spi_mem* mem, const spi_mem_op* op);
// May lower `data.nbytes` to what one run of the operation can move.
[[nodiscard]] int spi_mem_adjust_op_size(spi_mem* mem, spi_mem_op* op);

// A descriptor or an error pointer.
[[nodiscard]] spi_mem_dirmap_desc* spi_mem_dirmap_create(spi_mem* mem, const spi_mem_dirmap_info* info);
void spi_mem_dirmap_destroy(spi_mem_dirmap_desc* desc);
// Bytes moved (at most one adjusted operation's worth) or an error.
[[nodiscard]] ssize_t spi_mem_dirmap_read(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf);
[[nodiscard]] ssize_t spi_mem_dirmap_write(spi_mem_dirmap_desc* desc, u64 offs, size_t len, const void* buf);
[[nodiscard]] spi_mem_dirmap_desc* devm_spi_mem_dirmap_create(device* dev, spi_mem* mem,
                                                              const spi_mem_dirmap_info* info);
void devm_spi_mem_dirmap_destroy(device* dev, spi_mem_dirmap_desc* desc);

[[nodiscard]] int spi_controller_dma_map_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_list_table* sgt);
void spi_controller_dma_unmap_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_list_table* sgt);

}  // namespace varnu
