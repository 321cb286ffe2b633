// Terminal ports: the per-line state that outlives individual opens (drivers/tty/tty_port.cpp).
//
// Drivers embed or allocate one tty_port per line and let these helpers implement open, close
// and hang-up. Locking: port->lock (interrupts off) guards count, blocked_open and tty;
// port->mutex serialises activate against shutdown; buf_mutex guards xmit_buf. Callers of
// tty_port_open and tty_port_close hold the tty lock; tty_port_block_til_ready drops it while
// it sleeps so that closes and hang-ups can proceed.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/llist.h>
#include <varnu/workqueue.h>
#include <varnu/atomic.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct tty_struct;
struct tty_driver;
struct tty_port;
struct filp;
struct device;
struct sysfs_attr_group;
using attribute_group = sysfs_attr_group;

// ---- flip-buffer records (the functions are in tty_flip.h) ----

// tty_buffer::flags
constexpr int TTYB_NORMAL = 1;  // no flag bytes: every character is normal

constexpr int TTY_BUFFER_PAGE = 1792;  // largest piece appended in one step
constexpr int TTY_BUFFER_MIN_SIZE = 256;  // also the alignment of chunk sizes
constexpr int TTY_BUFFER_DEFAULT_LIMIT = 655360;

// One chunk: size characters at data[0..size) and their flags at data[size..2*size), or, in a
// TTYB_NORMAL chunk, up to 2*size characters and no flags. The data follows the header in the
// same allocation.
struct tty_buffer {
    union {
        tty_buffer* next;  // the next (newer) chunk of the chain
        llist_link free;   // the link on the free list
    };
    int used;    // bytes appended (writer)
    int size;    // capacity in characters; 0 for the sentinel
    int commit;  // bytes published to the reader
    int read;    // bytes consumed by the discipline
    int flags;

    u8* data() { return reinterpret_cast<u8*>(this + 1); }
    u8* char_buf_ptr(int ofs) { return data() + ofs; }
    char* flag_buf_ptr(int ofs) { return reinterpret_cast<char*>(data() + size + ofs); }
};

// The first member of every tty_port.
struct tty_bufhead {
    tty_buffer* head;  // oldest chunk; the reader's (under lock)
    work_item work;    // runs tty_flush_to_ldisc
    struct mutex lock;  // held by the reader and by exclusive users
    atomic_t priority;  // exclusive users; the reader stops while non-zero
    tty_buffer sentinel;  // zero-size chunk that starts every chain
    llist_anchor free;    // recycled chunks of TTY_BUFFER_MIN_SIZE
    atomic_t mem_used;    // sum of the sizes of this port's chunks
    int mem_limit;
    tty_buffer* tail;  // newest chunk; the writer's
};


// The driver's operations on its line hardware.
struct tty_port_ops {
    int (*carrier_raised)(tty_port* port);        // non-zero: carrier present
    void (*dtr_rts)(tty_port* port, int on);      // raise (1) or lower (0) DTR and RTS
    void (*shutdown)(tty_port* port);             // stop the hardware
    int (*activate)(tty_port* port, tty_struct* tty);  // start it: 0 or an error
    void (*destruct)(tty_port* port);             // free a port at its last reference
};
using tty_port_operations = tty_port_ops;

// The receive side of a port.
struct tty_port_client_ops {
    int (*receive_buf)(tty_port* port, const unsigned char* chars, const char* flags, int count);
    void (*write_wakeup)(tty_port* port);
};
using tty_port_client_operations = tty_port_client_ops;

// Feeds the port's itty through a non-waiting discipline reference; wakes its writers.
extern const tty_port_client_ops tty_port_default_client_ops;

// tty_port::flags (user-visible serial flags; the serial core owns the other bits)
constexpr unsigned long TTY_PORT_HUP_NOTIFY = 1UL << 0;  // a hung-up blocking open fails EAGAIN

// tty_port::iflags bit numbers
constexpr int TTY_PORT_INITIALIZED = 0;  // hardware on: between activate and shutdown
constexpr int TTY_PORT_SUSPENDED = 1;
constexpr int TTY_PORT_ACTIVE = 2;       // between a successful open and the last close
constexpr int TTY_PORT_KOPENED = 5;      // opened from inside the kernel

constexpr unsigned int TTY_PORT_CLOSE_DELAY = 125;     // ticks: half a second
constexpr unsigned int TTY_PORT_CLOSING_WAIT = 7500;   // ticks: 30 seconds
constexpr unsigned int TTY_PORT_CLOSING_WAIT_NONE = 0xFFFF;  // do not wait for output at close

struct tty_port {
    tty_bufhead buf;  // first member: the flip buffers
    tty_struct* tty;   // attached terminal while open, with a reference (lock)
    tty_struct* itty;  // terminal of the receive path, no reference
    const tty_port_ops* ops;
    const tty_port_client_ops* client_ops;
    spinlock lock;
    int blocked_open;  // openers waiting in tty_port_block_til_ready (lock)
    int count;         // opens of the line (lock)
    wait_queue_head open_wait;
    wait_queue_head delta_msr_wait;
    unsigned long flags;
    unsigned long iflags;  // atomic bit operations, bit numbers above
    unsigned char console : 1;      // never shut down; works after close
    unsigned char low_latency : 1;
    struct mutex mutex;      // serialises activate and shutdown
    struct mutex buf_mutex;  // guards xmit_buf
    unsigned char* xmit_buf;
    unsigned int close_delay;   // ticks
    unsigned int closing_wait;  // ticks; TTY_PORT_CLOSING_WAIT_NONE: no wait
    int drain_delay;            // character times x 10; 0 disables
    struct kref kref;
};

// iflags helpers
inline bool tty_port_initialized(const tty_port* port)
{
    return (READ_ONCE(port->iflags) >> TTY_PORT_INITIALIZED) & 1;
}
void tty_port_set_initialized(tty_port* port, bool val);
inline bool tty_port_active(const tty_port* port)
{
    return (READ_ONCE(port->iflags) >> TTY_PORT_ACTIVE) & 1;
}
void tty_port_set_active(tty_port* port, bool val);
inline bool tty_port_suspended(const tty_port* port)
{
    return (READ_ONCE(port->iflags) >> TTY_PORT_SUSPENDED) & 1;
}
void tty_port_set_suspended(tty_port* port, bool val);
inline bool tty_port_kopened(const tty_port* port)
{
    return (READ_ONCE(port->iflags) >> TTY_PORT_KOPENED) & 1;
}
void tty_port_set_kopened(tty_port* port, bool val);

void tty_port_init(tty_port* port);
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned int index);
// The device or an ERR_PTR.
[[nodiscard]] device* tty_port_register_device(tty_port* port, tty_driver* driver,
                                               unsigned int index, device* parent);
[[nodiscard]] device* tty_port_register_device_attr(tty_port* port, tty_driver* driver,
                                                    unsigned int index, device* parent,
                                                    void* drvdata,
                                                    const attribute_group** attr_grp);
[[nodiscard]] device* tty_port_register_device_serdev(tty_port* port, tty_driver* driver,
                                                      unsigned int index, device* parent);
[[nodiscard]] device* tty_port_register_device_attr_serdev(tty_port* port, tty_driver* driver,
                                                           unsigned int index, device* parent,
                                                           void* drvdata,
                                                           const attribute_group** attr_grp);
void tty_port_unregister_device(tty_port* port, tty_driver* driver, unsigned int index);
[[nodiscard]] int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty);

// The attached tty with a reference (drop it with tty_kref_put), or null.
[[nodiscard]] tty_struct* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty_struct* tty);

[[nodiscard]] int tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
void tty_port_lower_dtr_rts(tty_port* port);
void tty_port_tty_wakeup(tty_port* port);
void tty_port_tty_hangup(tty_port* port, bool check_clocal);

[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port* port);
void tty_port_free_xmit_buf(tty_port* port);

void tty_port_destroy(tty_port* port);
void tty_port_put(tty_port* port);
inline tty_port* tty_port_get(tty_port* port)
{
    if (port && atomic_inc_not_zero(&port->kref.refcount))
        return port;
    return nullptr;
}

[[nodiscard]] int tty_port_open(tty_port* port, tty_struct* tty, filp* file);
[[nodiscard]] int tty_port_block_til_ready(tty_port* port, tty_struct* tty, filp* file);
// 1 when this was the last close and the caller goes on to shut the line down.
[[nodiscard]] int tty_port_close_start(tty_port* port, tty_struct* tty, filp* file);
void tty_port_close_end(tty_port* port, tty_struct* tty);
void tty_port_close(tty_port* port, tty_struct* tty, filp* file);
void tty_port_hangup(tty_port* port);

}  // namespace varnu
