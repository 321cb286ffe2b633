// SPI memory operations: one command, optional address and dummy bytes and a data phase, each
// on its own number of bus lines, run by the controller that owns the device. Flash drivers
// build such operations and never see the SPI transfers beneath them.
//
// The controller side fills `spi_mem::ops`; the calls below go straight to it, so that a
// controller that leaves the size adjustment or the support question open gets the defaults
// (the operation as it is; every single-line-or-wider operation supported).
#pragma once

#include <varnu/errno.h>
#include <varnu/types.h>

namespace varnu {

struct device;

enum class spi_mem_data_dir : u8 { none, in, out };

struct spi_mem_op {
    struct {
        u8 buswidth;
        u8 opcode;
    } cmd;
    struct {
        u8 nbytes;
        u8 buswidth;
        u64 val;
    } addr;
    struct {
        u8 nbytes;
        u8 buswidth;
    } dummy;
    struct {
        u8 buswidth;
        spi_mem_data_dir dir;
        unsigned nbytes;
        void* in;
        const void* out;
    } data;
};

struct spi_mem;

// What a controller offers: run one operation (0 or an error), say whether it can run one,
// and shorten the data phase of one to what it can move at once.
struct spi_mem_ops {
    int (*exec_op)(spi_mem* mem, const spi_mem_op* op);
    bool (*supports_op)(spi_mem* mem, const spi_mem_op* op);
    int (*adjust_op_size)(spi_mem* mem, spi_mem_op* op);
};

// One memory device on a SPI bus.
struct spi_mem {
    device* dev;            // the SPI device
    const char* name;       // the controller's name for the memory, or null
    const char* modalias;   // the device's ID name ("spi-nor" or a part name)
    const spi_mem_ops* ops;
    void* drvpriv;          // the memory driver's record
};

[[nodiscard]] inline int spi_mem_exec_op(spi_mem* mem, const spi_mem_op* op)
{
    if (!mem->ops || !mem->ops->exec_op)
        return -EOPNOTSUPP;
    return mem->ops->exec_op(mem, op);
}

inline bool spi_mem_supports_op(spi_mem* mem, const spi_mem_op* op)
{
    if (mem->ops && mem->ops->supports_op)
        return mem->ops->supports_op(mem, op);
    return true;
}

[[nodiscard]] inline int spi_mem_adjust_op_size(spi_mem* mem, spi_mem_op* op)
{
    if (mem->ops && mem->ops->adjust_op_size)
        return mem->ops->adjust_op_size(mem, op);
    return 0;
}

inline const char* spi_mem_get_name(const spi_mem* mem) { return mem->name; }

inline void* spi_mem_get_drvdata(const spi_mem* mem) { return mem->drvpriv; }
inline void spi_mem_set_drvdata(spi_mem* mem, void* data) { mem->drvpriv = data; }

}  // namespace varnu
