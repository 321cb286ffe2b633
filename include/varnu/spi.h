// SPI: bus controllers, the devices behind their chip selects, the bus "spi" on which those
// devices meet their drivers, and the messages that move data.
//
// A controller driver allocates a controller (its private area sits right behind the record),
// fills in its limits and operations and registers it; the core numbers the bus, takes the
// chip-select GPIOs, starts the message queue and creates one device per child node of the
// controller's tree node. Device drivers build an spi_message of spi_transfer segments and
// submit it with spi_sync or spi_async; queued controllers get it through the core's pump.
//
// Locks: board_lock (global) guards the bus-number map and the controller list; spi_add_lock
// makes the duplicate chip-select check and the device addition one step. Per controller,
// the queue fields and bus_lock_flag change only with interrupts masked; io_mutex is held while
// a message or a memory operation runs on the hardware; bus_lock_mutex orders spi_sync callers
// and bus-lock holders.
#pragma once

#include <stddef.h>

#include <varnu/completion.h>
#include <varnu/device.h>
#include <varnu/dma-mapping.h>
#include <varnu/gfp.h>
#include <varnu/kthread.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/scatterlist.h>
#include <varnu/types.h>

namespace varnu {

struct gpio_desc;
struct of_node;
struct property_entry;
struct task_struct;
struct spi_controller;
struct spi_message;
struct spi_transfer;
struct spi_controller_mem_ops;  // the memory layer's operations (include/varnu/spi/spi-mem.h)
struct module;

// ---- mode flags (spi_device::mode, spi_controller::mode_bits) ----
constexpr u32 SPI_CPHA = 0x1;
constexpr u32 SPI_CPOL = 0x2;
constexpr u32 SPI_MODE_0 = 0;
constexpr u32 SPI_MODE_1 = SPI_CPHA;
constexpr u32 SPI_MODE_2 = SPI_CPOL;
constexpr u32 SPI_MODE_3 = SPI_CPOL | SPI_CPHA;
constexpr u32 SPI_CS_HIGH = 0x4;
constexpr u32 SPI_LSB_FIRST = 0x8;
constexpr u32 SPI_3WIRE = 0x10;
constexpr u32 SPI_LOOP = 0x20;
constexpr u32 SPI_NO_CS = 0x40;
constexpr u32 SPI_TX_DUAL = 0x100;
constexpr u32 SPI_TX_QUAD = 0x200;
constexpr u32 SPI_RX_DUAL = 0x400;
constexpr u32 SPI_RX_QUAD = 0x800;
constexpr u32 SPI_CS_WORD = 0x1000;
constexpr u32 SPI_TX_OCTAL = 0x2000;
constexpr u32 SPI_RX_OCTAL = 0x4000;
// The multi-line widths, which a controller without them lets setup drop with a warning.
constexpr u32 SPI_MULTI_LINE_MODES =
    SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD | SPI_TX_OCTAL | SPI_RX_OCTAL;
static_assert(SPI_MULTI_LINE_MODES == 0x6f00);

// ---- controller flags (spi_controller::flags) ----
constexpr u16 SPI_CONTROLLER_HALF_DUPLEX = 0x1;
constexpr u16 SPI_CONTROLLER_NO_RX = 0x2;
constexpr u16 SPI_CONTROLLER_NO_TX = 0x4;
constexpr u16 SPI_CONTROLLER_MUST_RX = 0x8;
constexpr u16 SPI_CONTROLLER_MUST_TX = 0x10;
constexpr u16 SPI_MASTER_GPIO_SS = 0x20;

// The word-size mask bit of words of n bits (1..32).
constexpr u32 SPI_BPW_MASK(unsigned bits) { return 1u << (bits - 1); }
constexpr u32 SPI_BPW_RANGE_MASK(unsigned min, unsigned max)
{
    return (max >= 32 ? 0xffffffffu : ((1u << max) - 1)) & ~((1u << (min - 1)) - 1);
}

// A chip-select GPIO number is valid in this range; -ENOENT (-2) marks "none".
constexpr int SPI_CS_GPIO_NONE = -2;
constexpr bool spi_cs_gpio_valid(int gpio) { return gpio >= 0 && gpio < 512; }

// Units of spi_transfer::cs_change_delay_unit.
constexpr u8 SPI_DELAY_UNIT_USECS = 0;
constexpr u8 SPI_DELAY_UNIT_NSECS = 1;
constexpr u8 SPI_DELAY_UNIT_SCK = 2;

constexpr unsigned SPI_STATISTICS_HISTO_SIZE = 17;
constexpr unsigned SPI_NAME_SIZE = 32;

// Counters kept per controller and per device; every update masks interrupts.
struct spi_statistics {
    unsigned long messages;
    unsigned long transfers;
    unsigned long errors;
    unsigned long timedout;
    unsigned long spi_sync;
    unsigned long spi_sync_immediate;
    unsigned long spi_async;
    u64 bytes;
    u64 bytes_rx;
    u64 bytes_tx;
    unsigned long transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
    unsigned long transfers_split_maxsize;
};

// One device behind one chip select.
struct spi_device {
    device dev;  // bus "spi", parent = the controller's device, name "<controller>.<cs>"
    spi_controller* controller;
    spi_controller* master;  // the same pointer as `controller`
    u32 max_speed_hz;
    u8 chip_select;
    u8 bits_per_word;  // 0 becomes 8 in spi_setup
    bool rt;           // wants the pump at real-time priority
    u32 mode;
    int irq;                 // 0 = none
    void* controller_state;  // the controller driver's per-device state
    void* controller_data;   // from the board description
    char modalias[SPI_NAME_SIZE];
    char* driver_override;  // owned; null = any driver
    int cs_gpio;                  // legacy chip-select GPIO number; SPI_CS_GPIO_NONE = none
    gpio_desc* cs_gpiod;          // chip-select GPIO descriptor, or null
    u8 word_delay_usecs;
    spi_statistics statistics;  // under interrupts masked

    spi_device() = default;
    NONCOPYABLE(spi_device);
};

inline spi_device* to_spi_device(device* dev) { return container_of(dev, &spi_device::dev); }
inline spi_device* spi_dev_get(spi_device* spi)
{
    return spi && get_device(&spi->dev) ? spi : nullptr;
}
inline void spi_dev_put(spi_device* spi)
{
    if (spi)
        put_device(&spi->dev);
}
inline void spi_set_ctldata(spi_device* spi, void* state) { spi->controller_state = state; }
inline void* spi_get_ctldata(const spi_device* spi) { return spi->controller_state; }
inline void spi_set_drvdata(spi_device* spi, void* data) { dev_set_drvdata(&spi->dev, data); }
inline void* spi_get_drvdata(const spi_device* spi) { return dev_get_drvdata(&spi->dev); }

// A DMA channel: only its device is consulted, for mapping (there is no DMA engine here).
struct dma_chan {
    device* dev;
};

// One SPI bus controller, followed in memory by its driver's private area.
struct spi_controller {
    device dev;  // class "spi_master", name "spi<bus_num>"; driver data = the private area
    list_head list;  // in the registered controllers, under board_lock
    s16 bus_num;     // -1 = assign one at registration
    u16 num_chipselect;
    u32 mode_bits;
    u32 bits_per_word_mask;  // bit n-1 = words of n bits; 0 = any
    u32 min_speed_hz;        // 0 = no limit
    u32 max_speed_hz;        // 0 = no limit; the default speed of devices
    u16 flags;
    bool devm_allocated;
    bool slave;
    size_t (*max_transfer_size)(spi_device* spi);
    size_t (*max_message_size)(spi_device* spi);
    mutex io_mutex;
    mutex bus_lock_mutex;
    bool bus_lock_flag;  // interrupts masked
    int (*setup)(spi_device* spi);
    int (*set_cs_timing)(spi_device* spi, u8 setup_clk_cycles, u8 hold_clk_cycles, u8 inactive_clk_cycles);
    int (*transfer)(spi_device* spi, spi_message* mesg);
    void (*cleanup)(spi_device* spi);
    bool (*can_dma)(spi_controller* ctlr, spi_device* spi, spi_transfer* xfer);

    // The message queue (interrupts masked for the fields below, up to xfer_completion).
    bool queued;
    kthread_worker kworker;
    task_struct* kworker_task;
    kthread_work pump_messages;
    list_head queue;  // of spi_message::queue
    spi_message* cur_msg;
    bool idling;
    bool busy;
    bool running;
    bool rt;
    bool cur_msg_prepared;
    bool cur_msg_mapped;
    completion xfer_completion;
    u32 max_dma_len;  // 0 at registration becomes 0x7fffffff

    int (*prepare_transfer_hardware)(spi_controller* ctlr);
    int (*transfer_one_message)(spi_controller* ctlr, spi_message* mesg);
    int (*unprepare_transfer_hardware)(spi_controller* ctlr);
    int (*prepare_message)(spi_controller* ctlr, spi_message* message);
    int (*unprepare_message)(spi_controller* ctlr, spi_message* message);
    void (*set_cs)(spi_device* spi, bool enable);  // `enable` is the level to drive
    // 0 = done, > 0 = the driver calls spi_finalize_current_transfer later, < 0 = error.
    int (*transfer_one)(spi_controller* ctlr, spi_device* spi, spi_transfer* transfer);
    void (*handle_err)(spi_controller* ctlr, spi_message* message);
    const spi_controller_mem_ops* mem_ops;

    int* cs_gpios;           // device-managed, num_chipselect entries; SPI_CS_GPIO_NONE = none
    gpio_desc** cs_gpiods;   // device-managed, num_chipselect entries; null = native select
    bool use_gpio_descriptors;
    spi_statistics statistics;
    dma_chan* dma_tx;
    dma_chan* dma_rx;
    void* dummy_rx;  // scratch buffers of the queue (krealloc'ed, freed when idle)
    void* dummy_tx;

    spi_controller() = default;
    NONCOPYABLE(spi_controller);
};

inline void* spi_controller_get_devdata(spi_controller* ctlr) { return dev_get_drvdata(&ctlr->dev); }
inline void spi_controller_set_devdata(spi_controller* ctlr, void* data) { dev_set_drvdata(&ctlr->dev, data); }
inline spi_controller* spi_controller_get(spi_controller* ctlr)
{
    return ctlr && get_device(&ctlr->dev) ? ctlr : nullptr;
}
inline void spi_controller_put(spi_controller* ctlr)
{
    if (ctlr)
        put_device(&ctlr->dev);
}

// One segment of a message.
struct spi_transfer {
    const void* tx_buf;
    void* rx_buf;
    u32 len;
    dma_addr_t tx_dma;
    dma_addr_t rx_dma;
    sg_list_table tx_sg;
    sg_list_table rx_sg;
    // Four bits each: a memory operation's octal phase gives 8, which must reach the checks
    // as 8 (and be refused there) rather than wrap to 0, "unset", and run on one line.
    u8 tx_nbits : 4;  // 1, 2 or 4; 0 = unset
    u8 rx_nbits : 4;
    u8 cs_change : 1;  // deselect after this transfer / stay selected after the last one
    u8 bits_per_word;  // 0 = the device's
    u8 word_delay_usecs;
    u16 delay_usecs;  // after the transfer
    u16 cs_change_delay;
    u8 cs_change_delay_unit;  // SPI_DELAY_UNIT_*
    u32 speed_hz;            // 0 = the device's
    u32 effective_speed_hz;  // what the driver used; validation resets it
    list_head transfer_list;
};

// One atomic bus operation: its transfers run with the chip select held.
struct spi_message {
    list_head transfers;
    spi_device* spi;
    void (*complete)(void* context);
    void* context;
    u32 frame_length;
    u32 actual_length;
    int status;  // -EINPROGRESS while pending
    list_head queue;
    void* state;
    list_head resources;  // of spi_res, released when the message is finished

    spi_message() = default;
    NONCOPYABLE(spi_message);
};

inline void spi_message_init_no_memset(spi_message* m)
{
    list_init(&m->transfers);
    list_init(&m->resources);
}
inline void spi_message_init(spi_message* m)
{
    m->spi = nullptr;
    m->complete = nullptr;
    m->context = nullptr;
    m->frame_length = 0;
    m->actual_length = 0;
    m->status = 0;
    m->queue = {};
    m->state = nullptr;
    spi_message_init_no_memset(m);
}
inline void spi_message_add_tail(spi_transfer* t, spi_message* m) { list_push_back(&t->transfer_list, &m->transfers); }
inline void spi_transfer_del(spi_transfer* t) { list_unlink(&t->transfer_list); }
// A message of `num` transfers in array order.
inline void spi_message_init_with_transfers(spi_message* m, spi_transfer* xfers, unsigned num)
{
    spi_message_init(m);
    for (unsigned i = 0; i < num; ++i)
        spi_message_add_tail(&xfers[i], m);
}

// A resource tied to a message; the API hands out pointers to `data`.
using spi_res_release_t = void (*)(spi_controller* ctlr, spi_message* msg, void* res);
struct spi_res {
    list_head entry;
    spi_res_release_t release;
    alignas(8) unsigned long long data[];
};

// The data of the resource spi_replace_transfers makes.
struct spi_replaced_transfers {
    spi_res_release_t release;  // the caller's extra release, or null
    void* extradata;            // behind the inserted records, or null
    list_head replaced_transfers;
    list_head* replaced_after;
    size_t inserted;
    spi_transfer inserted_transfers[];
};

// ---- drivers ----
struct spi_device_id {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_driver {
    const spi_device_id* id_table;  // ends with an entry whose name is empty
    int (*probe)(spi_device* spi);
    int (*remove)(spi_device* spi);
    void (*shutdown)(spi_device* spi);
    varnu::driver driver;
};
inline spi_driver* to_spi_driver(varnu::driver* drv) { return drv ? container_of(drv, &spi_driver::driver) : nullptr; }

// What spi_new_device takes.
struct spi_board_info {
    char modalias[SPI_NAME_SIZE];
    const void* platform_data;
    const property_entry* properties;
    void* controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u32 mode;
};

extern bus_type spi_bus_type;
extern device_class spi_master_class;

// ---- controllers ----
[[nodiscard]] spi_controller* __spi_alloc_controller(device* dev, unsigned size, bool slave);
[[nodiscard]] spi_controller* __devm_spi_alloc_controller(device* dev, unsigned size, bool slave);
[[nodiscard]] inline spi_controller* spi_alloc_master(device* dev, unsigned size)
{
    return __spi_alloc_controller(dev, size, false);
}
[[nodiscard]] inline spi_controller* devm_spi_alloc_master(device* dev, unsigned size)
{
    return __devm_spi_alloc_controller(dev, size, false);
}
[[nodiscard]] int spi_register_controller(spi_controller* ctlr);
[[nodiscard]] int devm_spi_register_controller(device* dev, spi_controller* ctlr);
void spi_unregister_controller(spi_controller* ctlr);
[[nodiscard]] int spi_controller_suspend(spi_controller* ctlr);
[[nodiscard]] int spi_controller_resume(spi_controller* ctlr);
// The controller of that bus number with a reference, or null.
[[nodiscard]] spi_controller* spi_busnum_to_master(u16 bus_num);

// ---- devices ----
[[nodiscard]] spi_device* spi_alloc_device(spi_controller* ctlr);
[[nodiscard]] int spi_add_device(spi_device* spi);
[[nodiscard]] spi_device* spi_new_device(spi_controller* ctlr, const spi_board_info* chip);
void spi_unregister_device(spi_device* spi);
[[nodiscard]] spi_device* of_find_spi_device_by_node(of_node* node);
[[nodiscard]] int spi_setup(spi_device* spi);
void spi_set_cs(spi_device* spi, bool enable);
int spi_set_cs_timing(spi_device* spi, u8 setup, u8 hold, u8 inactive_dly);
int spi_bus_lock(spi_controller* ctlr);
int spi_bus_unlock(spi_controller* ctlr);
const spi_device_id* spi_get_device_id(const spi_device* sdev);

// ---- drivers ----
[[nodiscard]] int __spi_register_driver(module* owner, spi_driver* sdrv);
inline int spi_register_driver(spi_driver* sdrv) { return __spi_register_driver(nullptr, sdrv); }
inline void spi_unregister_driver(spi_driver* sdrv)
{
    if (sdrv)
        driver_unregister(&sdrv->driver);
}

// ---- messages ----
[[nodiscard]] int spi_async(spi_device* spi, spi_message* message);
[[nodiscard]] int spi_async_locked(spi_device* spi, spi_message* message);
[[nodiscard]] int spi_sync(spi_device* spi, spi_message* message);
[[nodiscard]] int spi_sync_locked(spi_device* spi, spi_message* message);
[[nodiscard]] int spi_write_then_read(spi_device* spi, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx);

[[nodiscard]] inline int spi_sync_transfer(spi_device* spi, spi_transfer* xfers, unsigned num)
{
    spi_message msg;
    spi_message_init_with_transfers(&msg, xfers, num);
    return spi_sync(spi, &msg);
}
[[nodiscard]] inline int spi_write(spi_device* spi, const void* buf, size_t len)
{
    spi_transfer t{};
    t.tx_buf = buf;
    t.len = u32(len);
    return spi_sync_transfer(spi, &t, 1);
}
[[nodiscard]] inline int spi_read(spi_device* spi, void* buf, size_t len)
{
    spi_transfer t{};
    t.rx_buf = buf;
    t.len = u32(len);
    return spi_sync_transfer(spi, &t, 1);
}

// The largest transfer / message the device's controller takes (SIZE_MAX when unlimited).
size_t spi_max_transfer_size(spi_device* spi);
size_t spi_max_message_size(spi_device* spi);

// ---- controller-driver side ----
void spi_finalize_current_message(spi_controller* ctlr);
void spi_finalize_current_transfer(spi_controller* ctlr);
spi_message* spi_get_next_queued_message(spi_controller* ctlr);
void spi_statistics_add_transfer_stats(spi_statistics* stats, spi_transfer* xfer, spi_controller* ctlr);
// Runs the pump once in the caller (the memory layer, before it takes the hardware).
void spi_flush_queue(spi_controller* ctlr);

[[nodiscard]] void* spi_res_alloc(spi_device* spi, spi_res_release_t release, size_t size, gfp_t gfp);
void spi_res_add(spi_message* message, void* res);
void spi_res_free(void* res);
void spi_res_release(spi_controller* ctlr, spi_message* message);

// An spi_replaced_transfers or an error pointer.
[[nodiscard]] spi_replaced_transfers* spi_replace_transfers(spi_message* msg, spi_transfer* xfer_first, size_t remove,
                                                            size_t insert, spi_res_release_t release,
                                                            size_t extradatasize, gfp_t gfp);
[[nodiscard]] int spi_split_transfers_maxsize(spi_controller* ctlr, spi_message* msg, size_t maxsize, gfp_t gfp);

// Builds and maps a scatter list for one buffer (linear or vmalloc) on `dev`.
[[nodiscard]] int spi_map_buf(spi_controller* ctlr, device* dev, sg_list_table* sgt, void* buf, size_t len,
                              dma_data_direction dir);
void spi_unmap_buf(spi_controller* ctlr, device* dev, sg_list_table* sgt, dma_data_direction dir);

}  // namespace varnu
