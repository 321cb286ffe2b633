// The I2C bus: adapters (bus segments offered by controller drivers), clients (one device at one
// address on an adapter), the drivers that bind to clients, and SMBus transactions over them.
//
// Lock order: i2c_core_lock, then an adapter's userspace_clients_lock, then the device model's
// device locks. The bus lock of an adapter is taken only around transfers, never while
// i2c_core_lock is held by the same path for a walk.
#pragma once

#include <varnu/completion.h>
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/rtmutex.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct irq_domain;
struct resource;
struct property_entry;
struct fwnode;

struct i2c_adapter;
struct i2c_client;
struct i2c_board_info;
// Records of transfers, quirks and recovery (declared in the transfers section below).
struct i2c_adapter_quirks;
struct i2c_bus_recovery_info;
struct i2c_timings;
union i2c_smbus_data;

constexpr unsigned I2C_NAME_SIZE = 20;          // client and id-table names, terminator included
constexpr unsigned I2C_ADAPTER_NAME_SIZE = 48;  // adapter names, terminator included

// ---- client flags (also in i2c_board_info) ----
constexpr u16 I2C_CLIENT_PEC = 0x0004;
constexpr u16 I2C_CLIENT_TEN_BIT = 0x0010;      // same bit as I2C_MSG_TEN_BIT
constexpr u16 I2C_CLIENT_ALT_SPACE = 0x0020;    // second address space: encoded address + 0x1000
constexpr u16 I2C_CLIENT_HOST_NOTIFY = 0x0040;
constexpr u16 I2C_CLIENT_WAKE = 0x0080;
constexpr u16 I2C_CLIENT_MSG_BITS = 0x9000;     // copied unchanged into SMBus-built messages

// Offsets of the encoded address (collisions, device names, new_device/delete_device).
constexpr u16 I2C_ADDR_OFFSET_TEN_BIT = 0xA000;
constexpr u16 I2C_ADDR_OFFSET_ALT_SPACE = 0x1000;

// End marker of an address list.
constexpr u16 I2C_ADDRS_END = 0xFFFE;

// Adapter class bits for detection; 0x100 alone marks a class that is going away.
constexpr u32 I2C_CLASS_DEPRECATED = 0x100;

// ---- messages (transfers) ----
struct i2c_msg {
    u16 addr;   // 7 or 10 bits
    u16 flags;  // I2C_MSG_*
    u16 len;    // bytes
    u8* buf;
};

constexpr u16 I2C_MSG_READ = 0x0001;
constexpr u16 I2C_MSG_TEN_BIT = 0x0010;
constexpr u16 I2C_MSG_DMA_SAFE = 0x0200;
constexpr u16 I2C_MSG_RECV_LEN = 0x0400;

// ---- capability mask of an algorithm ----
constexpr u32 I2C_CAP_PLAIN = 0x1;
constexpr u32 I2C_CAP_SMBUS_PEC = 0x8;
constexpr u32 I2C_CAP_SMBUS_BLOCK_PROC_CALL = 0x8000;
constexpr u32 I2C_CAP_SMBUS_QUICK = 0x10000;
constexpr u32 I2C_CAP_SMBUS_READ_BYTE = 0x20000;
constexpr u32 I2C_CAP_SMBUS_WRITE_BYTE = 0x40000;
constexpr u32 I2C_CAP_SMBUS_READ_BYTE_DATA = 0x80000;
constexpr u32 I2C_CAP_SMBUS_WRITE_BYTE_DATA = 0x100000;
constexpr u32 I2C_CAP_SMBUS_READ_WORD_DATA = 0x200000;
constexpr u32 I2C_CAP_SMBUS_WRITE_WORD_DATA = 0x400000;
constexpr u32 I2C_CAP_SMBUS_PROC_CALL = 0x800000;
constexpr u32 I2C_CAP_SMBUS_READ_BLOCK = 0x01000000;
constexpr u32 I2C_CAP_SMBUS_WRITE_BLOCK = 0x02000000;
constexpr u32 I2C_CAP_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr u32 I2C_CAP_SMBUS_WRITE_I2C_BLOCK = 0x08000000;
constexpr u32 I2C_CAP_HOST_NOTIFY = 0x10000000;

// The operations a controller driver supplies.
struct i2c_algorithm {
    // Number of messages done, or a negative error (-EAGAIN: arbitration lost, retried).
    int (*master_xfer)(i2c_adapter* adap, i2c_msg* msgs, int num);
    int (*master_xfer_atomic)(i2c_adapter* adap, i2c_msg* msgs, int num);  // may not sleep; optional
    int (*smbus_xfer)(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command,
                      int protocol, i2c_smbus_data* data);
    int (*smbus_xfer_atomic)(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command,
                             int protocol, i2c_smbus_data* data);
    u32 (*functionality)(i2c_adapter* adap);
};

// Lock flag words of i2c_lock_operations.
constexpr unsigned I2C_LOCK_ROOT = 1;     // the root adapter of a multiplexer tree
constexpr unsigned I2C_LOCK_SEGMENT = 2;  // this segment only (every transfer entry point)

struct i2c_lock_operations {
    void (*lock_bus)(i2c_adapter* adap, unsigned flags);
    int (*trylock_bus)(i2c_adapter* adap, unsigned flags);  // non-zero when taken
    void (*unlock_bus)(i2c_adapter* adap, unsigned flags);
};

// Bits of i2c_adapter::locked_flags.
constexpr unsigned I2C_ADAPTER_SUSPENDED = 0;       // transfers refused
constexpr unsigned I2C_ADAPTER_SUSPEND_WARNED = 1;  // the transfer-while-suspended warning was given

struct i2c_adapter {
    module* owner;  // pinned by i2c_get_adapter; null for built-in drivers
    u32 class_;     // detection classes
    const i2c_algorithm* algo;
    void* algo_data;
    const i2c_lock_operations* lock_ops;  // the default set when null at registration
    rt_mutex bus_lock;
    rt_mutex mux_lock;
    int timeout;  // jiffies; 0 becomes 250 at registration
    int retries;  // repeated attempts after an arbitration loss
    device dev;   // "i2c-%d"; driver_data holds the controller driver's record
    unsigned long locked_flags;  // atomic bits I2C_ADAPTER_*
    int nr;                      // -1: a dynamic number
    char name[I2C_ADAPTER_NAME_SIZE];
    completion dev_released;  // signalled by the adapter device's release
    mutex userspace_clients_lock;
    list_head userspace_clients;  // clients made by new_device, through i2c_client::detected; userspace_clients_lock
    i2c_bus_recovery_info* bus_recovery_info;
    const i2c_adapter_quirks* quirks;
    irq_domain* host_notify_domain;

    i2c_adapter() = default;
    NONCOPYABLE(i2c_adapter);
};

struct i2c_client {
    u16 flags;  // I2C_CLIENT_*
    u16 addr;   // 7 or 10 significant bits
    char name[I2C_NAME_SIZE];
    i2c_adapter* adapter;
    device dev;
    int init_irq;       // from the board information
    int irq;            // resolved at probe
    list_head detected;  // in the detecting driver's list or the adapter's user-space list

    i2c_client() = default;
    NONCOPYABLE(i2c_client);
};

struct i2c_device_id {
    char name[I2C_NAME_SIZE];
    u32 driver_data;
};

struct i2c_board_info {
    char type[I2C_NAME_SIZE];
    u16 flags;
    u16 addr;
    const char* dev_name;
    void* platform_data;
    of_node* node;
    struct fwnode* fwnode;
    const property_entry* properties;
    const resource* resources;
    int num_resources;
    int irq;
};

struct i2c_driver {
    u32 class_;
    int (*probe)(i2c_client* client, const i2c_device_id* id);
    int (*remove)(i2c_client* client);
    int (*probe_new)(i2c_client* client);
    void (*shutdown)(i2c_client* client);
    void (*alert)(i2c_client* client, int protocol, unsigned data);
    int (*command)(i2c_client* client, unsigned cmd, void* arg);
    varnu::driver driver;
    const i2c_device_id* id_table;
    int (*detect)(i2c_client* client, i2c_board_info* info);
    const u16* address_list;  // ends with I2C_ADDRS_END
    list_head clients;        // detected clients, through i2c_client::detected
    bool disable_i2c_core_irq_mapping;
};

struct i2c_board_list_entry {
    list_head list;
    int busnum;
    i2c_board_info board_info;
};

// ---- the device model ----
extern bus_type i2c_bus_type;
extern const device_kind i2c_adapter_type;
extern const device_kind i2c_client_type;
extern i2c_driver i2c_dummy_driver;

// The static board list: nothing in the image adds entries.
extern list_head __i2c_board_list;
extern rw_semaphore __i2c_board_lock;
extern int __i2c_first_dynamic_bus_num;

inline i2c_client* to_i2c_client(device* dev) { return container_of(dev, &i2c_client::dev); }
inline i2c_adapter* to_i2c_adapter(device* dev) { return container_of(dev, &i2c_adapter::dev); }
inline i2c_driver* to_i2c_driver(varnu::driver* drv) { return container_of(drv, &i2c_driver::driver); }
inline void* i2c_get_clientdata(const i2c_client* client) { return client->dev.driver_data; }
inline void i2c_set_clientdata(i2c_client* client, void* data) { client->dev.driver_data = data; }
inline void* i2c_get_adapdata(const i2c_adapter* adap) { return adap->dev.driver_data; }
inline void i2c_set_adapdata(i2c_adapter* adap, void* data) { adap->dev.driver_data = data; }

inline u32 i2c_get_functionality(i2c_adapter* adap) { return adap->algo->functionality(adap); }
inline bool i2c_check_functionality(i2c_adapter* adap, u32 caps)
{
    return (caps & i2c_get_functionality(adap)) == caps;
}

// ---- adapters ----
[[nodiscard]] int i2c_add_adapter(i2c_adapter* adap);
[[nodiscard]] int i2c_add_numbered_adapter(i2c_adapter* adap);
void i2c_del_adapter(i2c_adapter* adap);
i2c_adapter* i2c_verify_adapter(device* dev);
i2c_adapter* i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter* adap);
int i2c_adapter_depth(i2c_adapter* adap);
int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data));
void i2c_clients_command(i2c_adapter* adap, unsigned cmd, void* arg);

// ---- drivers ----
[[nodiscard]] int i2c_register_driver(module* owner, i2c_driver* driver);
void i2c_del_driver(i2c_driver* driver);
[[nodiscard]] inline int i2c_add_driver(i2c_driver* driver) { return i2c_register_driver(THIS_MODULE, driver); }
const i2c_device_id* i2c_match_id(const i2c_device_id* id, const i2c_client* client);
const of_device_id* i2c_of_match_device(const of_device_id* matches, i2c_client* client);

// ---- clients ----
[[nodiscard]] i2c_client* i2c_new_client_device(i2c_adapter* adap, const i2c_board_info* info);  // or ERR_PTR
i2c_client* i2c_new_device(i2c_adapter* adap, const i2c_board_info* info);                      // or null
[[nodiscard]] i2c_client* i2c_new_dummy_device(i2c_adapter* adap, u16 address);                  // or ERR_PTR
i2c_client* i2c_new_dummy(i2c_adapter* adap, u16 address);                                      // or null
[[nodiscard]] i2c_client* devm_i2c_new_dummy_device(device* dev, i2c_adapter* adap, u16 address);
[[nodiscard]] i2c_client* i2c_new_ancillary_device(i2c_client* client, const char* name, u16 default_addr);
// `probe` null: i2c_default_probe. Returns the client or null.
i2c_client* i2c_new_probed_device(i2c_adapter* adap, i2c_board_info* info, const u16* addr_list,
                                  int (*probe)(i2c_adapter* adap, u16 addr));
void i2c_unregister_device(i2c_client* client);
i2c_client* i2c_verify_client(device* dev);
i2c_client* i2c_use_client(i2c_client* client);
void i2c_release_client(i2c_client* client);
int i2c_handle_smbus_host_notify(i2c_adapter* adap, u16 addr);
int i2c_probe_func_quick_read(i2c_adapter* adap, u16 addr);

// The identity a device reports at the reserved address 0x7C.
struct i2c_device_identity {
    u16 manufacturer_id;
    u16 part_id;
    u8 die_revision;
};
[[nodiscard]] int i2c_get_device_id(const i2c_client* client, i2c_device_identity* id);

// ---- device tree ----
[[nodiscard]] int of_i2c_get_board_info(device* dev, of_node* node, i2c_board_info* info);
i2c_client* of_find_i2c_device_by_node(of_node* node);   // with a device reference
i2c_adapter* of_find_i2c_adapter_by_node(of_node* node);  // with a device reference
i2c_adapter* of_get_i2c_adapter_by_node(of_node* node);   // also pins the owner module

// ---- SMBus ----
constexpr char I2C_SMBUS_WRITE = 0;
constexpr char I2C_SMBUS_READ = 1;

// Protocol numbers.
constexpr int SMBUS_PROTO_QUICK = 0;
constexpr int SMBUS_PROTO_BYTE = 1;
constexpr int SMBUS_PROTO_BYTE_DATA = 2;
constexpr int SMBUS_PROTO_WORD_DATA = 3;
constexpr int SMBUS_PROTO_PROC_CALL = 4;
constexpr int SMBUS_PROTO_BLOCK_DATA = 5;
constexpr int SMBUS_PROTO_RESERVED = 6;  // refused by emulation
constexpr int SMBUS_PROTO_BLOCK_PROC_CALL = 7;
constexpr int SMBUS_PROTO_I2C_BLOCK_DATA = 8;

constexpr unsigned SMBUS_BLOCK_MAX = 32;
// Flags an SMBus transfer keeps of the client flags: PEC, ten-bit and the message bits.
constexpr u16 SMBUS_FLAGS_MASK = I2C_CLIENT_PEC | I2C_CLIENT_TEN_BIT | I2C_CLIENT_MSG_BITS;

union i2c_smbus_data {
    u8 byte;
    u16 word;                       // host order
    u8 block[SMBUS_BLOCK_MAX + 2];  // [0] count, [1..count] data, one more for a PEC
};

[[nodiscard]] int i2c_smbus_xfer(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command,
                                 int protocol, i2c_smbus_data* data);
[[nodiscard]] int __i2c_smbus_xfer(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write,
                                   u8 command, int protocol, i2c_smbus_data* data);
u8 i2c_smbus_pec(u8 crc, const u8* p, size_t count);

[[nodiscard]] int i2c_smbus_read_byte(const i2c_client* client);
[[nodiscard]] int i2c_smbus_write_byte(const i2c_client* client, u8 value);
[[nodiscard]] int i2c_smbus_read_byte_data(const i2c_client* client, u8 command);
[[nodiscard]] int i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value);
[[nodiscard]] int i2c_smbus_read_word_data(const i2c_client* client, u8 command);
[[nodiscard]] int i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value);
[[nodiscard]] int i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values);
[[nodiscard]] int i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values);
[[nodiscard]] int i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values);
[[nodiscard]] int i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length,
                                                 const u8* values);
[[nodiscard]] int i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client* client, u8 command, u8 length,
                                                            u8* values);
i2c_client* i2c_setup_smbus_alert(i2c_adapter* adap, void* setup);  // or null
[[nodiscard]] int of_i2c_setup_smbus_alert(i2c_adapter* adap);

// --- transfers, locking, recovery (i2c_xfer_mpc) ---
struct gpio_desc;

// Limits an adapter sets for the core to enforce before the driver sees a transfer.
constexpr u64 I2C_AQ_COMB = 0x01;              // combined transfers only: at most two messages
constexpr u64 I2C_AQ_COMB_WRITE_FIRST = 0x02;  // the first combined message writes
constexpr u64 I2C_AQ_COMB_READ_SECOND = 0x04;  // the second combined message reads
constexpr u64 I2C_AQ_COMB_SAME_ADDR = 0x08;    // both combined messages to one address
constexpr u64 I2C_AQ_NO_ZERO_LEN_READ = 0x20;
constexpr u64 I2C_AQ_NO_ZERO_LEN_WRITE = 0x40;

struct i2c_adapter_quirks {
    u64 flags;  // I2C_AQ_*; only the low word is used
    int max_num_msgs;  // 0: no limit
    u16 max_write_len;
    u16 max_read_len;
    u16 max_comb_1st_msg_len;
    u16 max_comb_2nd_msg_len;
};

// How an adapter clocks a stuck bus free. The setters take the level 0 or 1; get_bus_free
// gives 1 when free, 0 when not, or an error.
struct i2c_bus_recovery_info {
    int (*recover_bus)(i2c_adapter* adap);  // i2c_generic_scl_recovery or the controller's own
    int (*get_scl)(i2c_adapter* adap);
    void (*set_scl)(i2c_adapter* adap, int val);
    int (*get_sda)(i2c_adapter* adap);
    void (*set_sda)(i2c_adapter* adap, int val);
    int (*get_bus_free)(i2c_adapter* adap);
    void (*prepare_recovery)(i2c_adapter* adap);
    void (*unprepare_recovery)(i2c_adapter* adap);
    gpio_desc* scl_gpiod;  // may be null
    gpio_desc* sda_gpiod;  // may be null
};

// Bus timings of the firmware node (times in nanoseconds).
struct i2c_timings {
    u32 bus_freq_hz;
    u32 scl_rise_ns;
    u32 scl_fall_ns;
    u32 scl_int_delay_ns;
    u32 sda_fall_ns;
    u32 sda_hold_ns;
};

constexpr u32 I2C_MAX_STANDARD_MODE_FREQ = 100000;
constexpr u32 I2C_MAX_FAST_MODE_FREQ = 400000;

[[nodiscard]] int i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num);
// The same for a caller that holds the bus lock.
[[nodiscard]] int __i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num);
// One message to the client's address (its ten-bit flag kept); `count` when it was done.
[[nodiscard]] int i2c_transfer_buffer_flags(const i2c_client* client, char* buf, int count, u16 flags);
// Bus locking shared by i2c_transfer and i2c_smbus_xfer: 0, or -EAGAIN in atomic mode when
// the bus is held (with the no-atomic-handler warning).
[[nodiscard]] int i2c_lock_for_transfer(i2c_adapter* adap);
void i2c_unlock_after_transfer(i2c_adapter* adap);
// Late in shutdown (system state beyond running) with interrupts off: nothing may sleep.
bool i2c_in_atomic_xfer_mode();
// A suspended adapter: the one-time "Transfer while suspended" warning and -ESHUTDOWN; else 0.
[[nodiscard]] int i2c_check_suspended(i2c_adapter* adap);

// A buffer a DMA engine may use for the message: null below `threshold` bytes (or for an empty
// message) or when allocation fails; the message's own buffer when it is DMA-safe; else a
// bounce buffer, zeroed for reads, a copy for writes. Put copies a read back when `xferred`.
[[nodiscard]] u8* i2c_get_dma_safe_msg_buf(i2c_msg* msg, unsigned threshold);
void i2c_put_dma_safe_msg_buf(u8* buf, i2c_msg* msg, bool xferred);

// Called by adapter registration; invalid recovery information is dropped with a message.
void i2c_init_recovery(i2c_adapter* adap);
// -EOPNOTSUPP without recovery information, else its recover_bus's result.
[[nodiscard]] int i2c_recover_bus(i2c_adapter* adap);
// Nine SCL pulses, stopping early once the bus is free: 0, -EBUSY (SCL stuck low or the bus
// still held) or the bus-free test's error.
[[nodiscard]] int i2c_generic_scl_recovery(i2c_adapter* adap);
void i2c_parse_fw_timings(device* dev, i2c_timings* t, bool use_defaults);

// The rate limit of quirk messages (5 s, 10 messages).
struct ratelimit_state;
extern ratelimit_state i2c_quirk_error;
// --- end transfers ---

}  // namespace varnu
