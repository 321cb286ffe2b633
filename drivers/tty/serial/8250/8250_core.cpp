// The 16550 driver core: the table of ttyS lines, registration of ports by board drivers,
// interrupt lines shared by several ports, polling of ports without an interrupt, the "ttyS"
// console and the legacy "serial8250" platform device that owns every unclaimed line.
//
// Locking: serial8250_register_mutex serialises registration and removal of table entries;
// serial8250_chain_mutex guards the chain hash, whose lists change with interrupts off too
// (the chain handler walks them from the interrupt). The console writes with interrupts off.
#include "8250.h"

#include <asm/delay.h>
#include <uapi/varnu/termbits.h>
#include <varnu/bug.h>
#include <varnu/console.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/serial_earlycon.h>
#include <varnu/serial_mctrl_gpio.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/tty.h>

namespace varnu {

// Number of table entries in use. serial8250_init_table cuts larger values to S8250_MAX_LINES, and
// 0 makes both initcalls and the early port setup return -ENODEV.
u32 serial8250_nr_uarts = S8250_MAX_LINES;
// Adds S8250_IRQ_SHARED only to ports that come from platform data. Ports registered directly keep
// the irq_flags of their template.
u32 serial8250_share_irqs = 1;
// Turned into S8250_QUIRK_SKIP_TXEN_TEST on a port just before it is added to the uart core.
u32 serial8250_skip_txen_test = 0;

kernel_param_define(s8250_nr_uarts, "8250.nr_uarts", &param_ops_uint, &serial8250_nr_uarts, 0644,
                    PARAM_LEVEL_BOOT, 0);
kernel_param_define(s8250_share_irqs, "8250.share_irqs", &param_ops_uint, &serial8250_share_irqs, 0644,
                    PARAM_LEVEL_BOOT, 0);
kernel_param_define(s8250_skip_txen_test, "8250.skip_txen_test", &param_ops_uint, &serial8250_skip_txen_test,
                    0644, PARAM_LEVEL_BOOT, 0);


namespace {

// The bucket is irq % 32, so IRQ 4 and IRQ 36 share one; find_chain therefore still compares the
// full number.
constexpr unsigned CHAIN_BUCKETS = 32;
// Bounds the turns round one chain in a single interrupt, so that a line stuck active cannot hold
// the CPU for good.
constexpr unsigned CHAIN_MAX_PASSES = 512;

// One interrupt line in use by the table's ports.
struct serial8250_irq_chain {
    hlist_link node;
    list_head* head;  // chain_link of the first port; the ports form a circular list
    unsigned irq;
};

// Indexed by line number. Entries are reused but not freed, so a pointer into the table stays
// valid after its port is unregistered.
serial8250_port serial8250_port_table[S8250_MAX_LINES];
// A copy of the 16550 operations every table entry points at.
serial_port_ops serial8250_table_port_ops;
// Several entry points set up the table, and whichever runs first does the work; later calls must
// not reset entries that are already filled in.
bool table_ready;

DEFINE_MUTEX(serial8250_register_mutex);
DEFINE_MUTEX(serial8250_chain_mutex);
hlist_head chain_hash[CHAIN_BUCKETS];

// Null until the device initcall has added the device. serial8250_unregister_port tests it to
// decide whether a freed line has an owner to go back to.
platform_device* serial8250_legacy_dev;
// Optional hook that may adjust a port and its capabilities before the uart core sees it. Null
// means no adjustment.
void (*isa_configurator)(int port, serial_port* up, u32* capabilities);

int serial8250_attach_irq(serial8250_port* up);
void serial8250_detach_irq(serial8250_port* up);

// Every table entry points here, so code holding a port joins or leaves an interrupt chain through
// up->ops.
const serial8250_driver_ops serial8250_driver_ops = {
    .irq_attach = serial8250_attach_irq,
    .irq_detach = serial8250_detach_irq,
};

void serial8250_console_emit(console* co, const char* text, unsigned count);
int serial8250_console_setup_op(console* co, char* options);
int serial8250_console_match(console* co, char* name, int idx, char* options);

// Selects the types whose iomem_base the console match compares. The helper of the same name in
// 8250_detect.cpp accepts 2 to 7, so the two are not interchangeable.
bool is_memory_type(u8 io_type) { return io_type == 2 || io_type == 3 || io_type == 6 || io_type == 7; }

void serial8250_init_table()
{
    if (table_ready)
        return;
    table_ready = true;
    // The loops over the table run up to serial8250_nr_uarts, so it has to be cut to the array
    // size before the first of them.
    if (serial8250_nr_uarts > S8250_MAX_LINES)
        serial8250_nr_uarts = S8250_MAX_LINES;
    const serial_port_ops* base_ops = nullptr;
    for (unsigned i = 0; i < serial8250_nr_uarts; i++) {
        serial8250_port* up = &serial8250_port_table[i];
        serial_port* port = &up->port;
        port->line = i;
        spin_lock_init(&port->lock);
        serial8250_init_port(up);
        // Taken after serial8250_init_port has set port->ops and before the next line replaces it;
        // the first entry's operations serve for all.
        if (!base_ops)
            base_ops = port->ops;
        port->ops = &serial8250_table_port_ops;
        // Polling is the default callback. serial8250_attach_irq swaps it for a backup timer where
        // one is needed, and serial8250_detach_irq puts it back.
        timer_setup(&up->timer, serial8250_poll_timer, 0);
        // A link that points to itself is a chain of one, which is what list_empty tests for in
        // serial8250_detach_irq.
        list_init(&up->chain_link);
        up->ops = &serial8250_driver_ops;
        up->mcr_keep = 0xFF;
        up->mcr_always = 0;
        serial8250_set_defaults(up);
    }
    // The entries already hold the address of the shared copy, so filling it once here reaches all
    // of them. With no entries there is nothing to copy.
    if (base_ops)
        serial8250_table_port_ops = *base_ops;
}

// Returns null when no port uses the line. Callers hold serial8250_chain_mutex, which keeps the
// bucket from changing during the walk.
serial8250_irq_chain* find_chain(unsigned irq)
{
    for (hlist_link* l = chain_hash[irq % CHAIN_BUCKETS].first; l; l = l->next) {
        auto* c = container_of(l, &serial8250_irq_chain::node);
        if (c->irq == irq)
            return c;
    }
    return nullptr;
}

// The variable end marks the first idle port since the last one serviced, and the loop stops on
// coming back to it. With ports A, B, C and only B pending, the calls go A, B, C, A, B: end is A,
// is cleared by B, becomes C, and the walk ends on reaching C again. Every port has then been seen
// idle after the last service.
irqreturn_t serial8250_chain_interrupt(int irq, void* dev_id)
{
    auto* chain = static_cast<serial8250_irq_chain*>(dev_id);
    list_head* l = chain->head;
    list_head* end = nullptr;
    unsigned passes = 0;
    bool handled = false;
    // Go round until one whole pass finds nothing to do: a port serviced late in the pass
    // may have raised the shared line again for a port serviced earlier.
    do {
        serial8250_port* up = list_entry(l, &serial8250_port::chain_link);
        if (up->port.handle_irq(&up->port)) {
            handled = true;
            // Work was done, so what the earlier ports reported no longer counts and a new full
            // pass has to begin.
            end = nullptr;
        } else if (!end) {
            end = l;
        }
        l = l->next;
        // A pass is counted each time the walk returns to the first port; the 513th return gives
        // up even if ports still report work.
        if (l == chain->head && ++passes > CHAIN_MAX_PASSES)
            break;
    } while (l != end);
    // Unclaimed tells the interrupt core that no port on this chain raised the line.
    return handled ? IRQ_CLAIMED : IRQ_UNCLAIMED;
}

// Arms the timer the port needs, then joins the chain of its interrupt line. The first port on a
// line creates the chain and requests the interrupt; later ports are only linked in. Returns 0 or
// a negative errno.
int serial8250_attach_irq(serial8250_port* up)
{
    serial_port* port = &up->port;
    // The missing-THRE workaround comes first because its timer does more than the shared-line
    // one: it can service a transmitter for which the chip reports no interrupt at all.
    if (up->errata & S8250_ERRATA_NO_THRE_IRQ) {
        up->timer.function = serial8250_thre_backup_timer;
        mod_timer(&up->timer, jiffies + serial8250_backup_period(up));
    } else if (serial8250_on_shared_line(up)) {
        up->timer.function = serial8250_shared_line_timer;
        mod_timer(&up->timer, jiffies + serial8250_backup_period(up));
    }
    // IRQ 0 means the port has no interrupt. Polling replaces a backup timer chosen above, and the
    // port joins no chain, which serial8250_detach_irq relies on when it returns early.
    if (!port->irq) {
        up->timer.function = serial8250_poll_timer;
        mod_timer(&up->timer, jiffies + serial8250_poll_period(up));
        return 0;
    }

    mutex_guard m(&serial8250_chain_mutex);
    serial8250_irq_chain* chain = find_chain(port->irq);
    if (!chain) {
        chain = static_cast<serial8250_irq_chain*>(kzalloc(sizeof(*chain), GFP_KERNEL));
        if (!chain)
            return -ENOMEM;
        chain->irq = port->irq;
        hlist_push_front(&chain->node, &chain_hash[port->irq % CHAIN_BUCKETS]);
    }
    // The line is already requested with the first port's irq_flags, so this port's own flags are
    // not used. Pushing before the head puts it at the tail of the circle.
    if (chain->head) {
        irq_save_guard irq;
        list_push_back(&up->chain_link, chain->head);
        return 0;
    }
    // The handler follows next without a null test, so the link must form a closed circle before
    // it is published as the head.
    list_init(&up->chain_link);
    {
        irq_save_guard irq;
        // Set before request_irq, because the handler can run as soon as the line is requested and
        // reads chain->head at once.
        chain->head = &up->chain_link;
    }
    int ret = request_irq(port->irq, serial8250_chain_interrupt, port->irq_flags, port->name, chain);
    // No handler was installed, so nothing else refers to the chain. Removing it lets a later
    // attach start afresh instead of finding a chain without ports.
    if (ret < 0) {
        chain->head = nullptr;
        hlist_unlink(&chain->node);
        kfree(chain);
    }
    return ret;
}

// Reverses a successful serial8250_attach_irq: stops the timer, then leaves the chain, releasing
// the interrupt when this was its last port.
void serial8250_detach_irq(serial8250_port* up)
{
    serial_port* port = &up->port;
    // The callbacks rearm their own timer and touch the port, so the timer is stopped, and a
    // running callback waited for, before anything else.
    del_timer_sync(&up->timer);
    up->timer.function = serial8250_poll_timer;
    if (!port->irq)
        return;

    mutex_guard m(&serial8250_chain_mutex);
    serial8250_irq_chain* chain = find_chain(port->irq);
    // A port with an IRQ must have been attached successfully first; without a chain the list
    // handling below would have nothing to work on.
    BUG_ON(!chain);
    // The head is a port's own link and not a separate sentinel, so an empty list here means
    // exactly one port is left.
    bool last = list_empty(chain->head);
    // The handler reads chain->head without a null test, so the interrupt has to be freed before
    // the head is cleared below.
    if (last)
        free_irq(port->irq, chain);
    {
        irq_save_guard irq;
        if (last) {
            chain->head = nullptr;
        } else {
            // If the leaving port is the head, the head moves on first. With A and B chained and A
            // leaving, the head becomes B; otherwise it would stay on A, whose link then points
            // only to itself, and B would lose its interrupts.
            if (chain->head == &up->chain_link)
                chain->head = up->chain_link.next;
            list_unlink_init(&up->chain_link);
        }
    }
    // Only the last port clears the head, so a chain that still has ports stays in the hash.
    if (!chain->head) {
        hlist_unlink(&chain->node);
        kfree(chain);
    }
}

// ---- registration ----

serial8250_port* find_entry(const serial_port* tmpl)
{
    // Candidates are tried in order of preference: an entry that already describes this hardware,
    // so a port registered again keeps its line; then the line asked for; then an unused entry;
    // then one whose chip was not found.
    const unsigned n = serial8250_nr_uarts;
    for (unsigned i = 0; i < n; i++)
        if (uart_match_port(&serial8250_port_table[i].port, tmpl))
            return &serial8250_port_table[i];
    if (tmpl->line < n) {
        serial8250_port* up = &serial8250_port_table[tmpl->line];
        if (up->port.type == SERIAL_PORT_UNKNOWN && !up->port.io_port_base)
            return up;
    }
    for (unsigned i = 0; i < n; i++) {
        serial8250_port* up = &serial8250_port_table[i];
        if (up->port.type == SERIAL_PORT_UNKNOWN && !up->port.io_port_base)
            return up;
    }
    // Last resort: an entry with no known chip is given up even though it has an I/O port address.
    for (unsigned i = 0; i < n; i++)
        if (serial8250_port_table[i].port.type == SERIAL_PORT_UNKNOWN)
            return &serial8250_port_table[i];
    return nullptr;
}

// Needs serial8250_legacy_dev to be set and serial8250_register_mutex held. A non-null port->dev
// also marks an entry as added to the uart core, so it is cleared again when adding fails.
void give_to_legacy(serial8250_port* up)
{
    up->port.dev = &serial8250_legacy_dev->dev;
    if (serial8250_skip_txen_test)
        up->port.quirks |= S8250_QUIRK_SKIP_TXEN_TEST;
    if (uart_add_one_port(&serial8250_uart_driver, &up->port))
        up->port.dev = nullptr;
}

// ---- the console ----

int console_setup_port(serial8250_port* up, char* options, bool probe)
{
    serial_port* port = &up->port;
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    // Without an I/O port or a mapped register address the chip cannot be reached. A memory port
    // that has only iomem_base does not count as reachable here.
    if (!port->io_port_base && !port->reg_base)
        return -ENODEV;
    // Explicit options win; the divisor latch is read only when there are none and the caller asks
    // for probing. Otherwise the line runs at 9600n8.
    if (options) {
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    } else if (probe) {
        // Keep the speed the boot loader or the early console left in the divisor latch.
        u8 lcr = serial_in(up, uart::LCR);
        serial_out(up, uart::LCR, lcr | uart::LCR_DLAB);
        // The latch divides a sixteenth of the clock. At 1843200 Hz that is 115200, so a latch of
        // 12 gives 9600 baud and a latch of 1 gives 115200.
        u32 dl = serial_in(up, uart::DLL) | serial_in(up, uart::DLM) << 8;
        // While DLAB is set the latch hides the data and interrupt enable registers, so LCR must
        // go back before either is used.
        serial_out(up, uart::LCR, lcr);
        // A latch of 0 divides by nothing: keep the default speed.
        if (dl)
            baud = int((port->uartclk / 16) / dl);
    }
    return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

int serial8250_console_setup_op(console* co, char* options)
{
    if (co->index < 0 || unsigned(co->index) >= serial8250_nr_uarts)
        co->index = 0;
    serial8250_port* up = &serial8250_port_table[co->index];
    // Set first because console_setup_port hands port->cons to uart_set_options. It is cleared
    // again on failure, so the entry does not pass for the console's port.
    up->port.cons = co;
    int ret = console_setup_port(up, options, false);
    if (ret)
        up->port.cons = nullptr;
    return ret;
}

// Handles a console named by address instead of by line: it looks for the table entry with the
// same io type and address and takes over its index. Returns -ENODEV when the name, the options or
// the address do not fit.
int serial8250_console_match(console* co, char* name, int idx, char* options)
{
    if (strncmp(name, "uart", 4))
        return -ENODEV;
    if (!options)
        return -ENODEV;
    u8 iotype;
    u64 addr;
    char* rest = nullptr;
    if (uart_parse_earlycon(options, &iotype, &addr, &rest))
        return -ENODEV;
    for (unsigned i = 0; i < serial8250_nr_uarts; i++) {
        serial8250_port* up = &serial8250_port_table[i];
        serial_port* port = &up->port;
        if (port->io_type != iotype)
            continue;
        if (is_memory_type(iotype) && port->iomem_base != addr)
            continue;
        if (iotype == 0 && port->io_port_base != addr)
            continue;
        co->index = s16(i);
        port->cons = co;
        // Probing is on, so when rest is null the speed already programmed in the chip is kept.
        return console_setup_port(up, rest, true);
    }
    return -ENODEV;
}

// The chip lost power during suspend: put the console's line settings back.
void restore_console(serial8250_port* up, console* co)
{
    serial_port* port = &up->port;
    ktermios termios{};
    termios.c_cflag = co->cflag;
    termios.c_ispeed = co->ispeed;
    termios.c_ospeed = co->ospeed;
    // The console may hold no settings of its own; an open tty on the same port then supplies
    // them.
    if (!termios.c_cflag && port->state && port->state->port.tty)
        termios.c_cflag = port->state->port.tty->termios.c_cflag;
    // The limits are what a 16-bit divisor can reach: at 1843200 Hz, from 115200 / 65535 = 1 baud
    // up to 115200.
    unsigned baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xFFFF, port->uartclk / 16);
    // A rate of 0 would have no divisor, so 9600 stands in for it.
    u32 quot = serial8250_calc_divisor(up, baud ? baud : 9600);
    serial8250_write_divisor(up, baud, quot);
    // The line format comes from the software copy, because the chip's own register was lost with
    // the power.
    serial_out(up, uart::LCR, up->lcr);
    serial_out(up, uart::MCR, uart::MCR_DTR | uart::MCR_RTS);
    // Boards may route these signals through GPIOs, so both places are raised.
    mctrl_gpio_set(up->modem_gpios, TIOCM_DTR | TIOCM_RTS);
}

void serial8250_console_emit(console* co, const char* text, unsigned count)
{
    serial8250_port* up = &serial8250_port_table[co->index];
    serial_port* port = &up->port;
    irq_save_guard irq;
    u8 ier = serial_in(up, uart::IER);
    // Output is polled, so the port's interrupts are masked for its duration. On chips with
    // S8250_CAP_UUE that one bit has to stay set.
    serial_out(up, uart::IER, (up->capabilities & S8250_CAP_UUE) ? uart::IER_UUE : 0);
    // The marker is nonzero only if serial8250_suspend_port saw the scratch register hold it. A
    // different value now means the chip lost its state, which must be restored before the first
    // character; clearing the marker makes that happen once.
    if (up->suspend_marker && serial_in(up, uart::SCR) != up->suspend_marker) {
        restore_console(up, co);
        up->suspend_marker = 0;
    }
    uart_console_write(port, text, count, serial8250_console_putc);
    // Leave the transmitter empty, so that the interrupt path finds the state it left.
    serial8250_wait_tx_idle(up, uart::LSR_BOTH_EMPTY);
    serial_out(up, uart::IER, ier);
    // Done after IER is back, with interrupts still off on this CPU.
    if (up->msr_pending)
        serial8250_modem_status(up);
}

// ---- the legacy platform driver ----

int serial8250_platform_probe(platform_device* pdev)
{
    auto* entries = static_cast<const serial8250_platform_port*>(dev_get_platdata(&pdev->dev));
    // An entry with zero flags ends the list, so a real port needs at least one flag. A device
    // without platform data, such as the legacy one, registers nothing here.
    for (unsigned i = 0; entries && entries[i].flags; i++) {
        const serial8250_platform_port* p = &entries[i];
        // Zeroed afresh for each entry: a callback left null makes serial8250_register_8250_port
        // keep its default. The fields are copied there, so a local template is enough.
        serial8250_port tmpl{};
        serial_port* port = &tmpl.port;
        port->io_port_base = p->io_port_base;
        port->reg_base = p->reg_base;
        port->iomem_base = p->iomem_base;
        port->irq = p->irq;
        port->irq_flags = p->irq_flags | (serial8250_share_irqs ? S8250_IRQ_SHARED : 0);
        port->uartclk = p->uartclk;
        port->port_private = p->port_private;
        port->iomem_reg_shift = p->iomem_reg_shift;
        port->io_type = p->io_type;
        port->hub_index = p->hub_index;
        port->flags = p->flags;
        port->type = p->type;
        port->reg_read = p->reg_read;
        port->reg_write = p->reg_write;
        port->set_termios = p->set_termios;
        port->set_ldisc = p->set_ldisc;
        port->get_mctrl = p->get_mctrl;
        port->pm = p->pm;
        port->handle_irq = p->handle_irq;
        port->handle_break = p->handle_break;
        port->dev = &pdev->dev;
        int ret = serial8250_register_8250_port(&tmpl);
        // One bad port does not stop the others, and the probe still succeeds, so the log line is
        // the only sign of it.
        if (ret < 0)
            dev_err(&pdev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", int(i),
                    p->io_port_base, static_cast<unsigned long long>(p->iomem_base), int(p->irq), ret);
    }
    return 0;
}

int serial8250_platform_remove(platform_device* pdev)
{
    // Only lines still owned by this device are given up; a line since taken over by another
    // device has a different dev.
    for (unsigned i = 0; i < serial8250_nr_uarts; i++)
        if (serial8250_port_table[i].port.dev == &pdev->dev)
            serial8250_unregister_port(int(i));
    return 0;
}

int serial8250_platform_suspend(platform_device* pdev, pm_message state)
{
    for (unsigned i = 0; i < S8250_MAX_LINES; i++) {
        serial8250_port* up = &serial8250_port_table[i];
        // An entry of unknown type has no chip to put to sleep, and lines of other devices are
        // left to their own drivers.
        if (up->port.type != SERIAL_PORT_UNKNOWN && up->port.dev == &pdev->dev)
            uart_suspend_port(&serial8250_uart_driver, &up->port);
    }
    return 0;
}

int serial8250_platform_resume(platform_device* pdev)
{
    for (unsigned i = 0; i < S8250_MAX_LINES; i++) {
        serial8250_port* up = &serial8250_port_table[i];
        // Uses the same test as the suspend, but goes through serial8250_resume_port for its
        // chip-specific steps.
        if (up->port.type != SERIAL_PORT_UNKNOWN && up->port.dev == &pdev->dev)
            serial8250_resume_port(int(i));
    }
    return 0;
}

platform_driver serial8250_isa_driver = {
    .probe = serial8250_platform_probe,
    .remove = serial8250_platform_remove,
    .suspend = serial8250_platform_suspend,
    .resume = serial8250_platform_resume,
    .driver = {.name = "serial8250"},
};

}  // namespace

// Index -1 means that no line has been chosen yet; the match or setup operation fills it in.
console serial8250_line_console = {
    .name = "ttyS",
    .write = serial8250_console_emit,
    .device = serial_console_device,
    .setup = serial8250_console_setup_op,
    .match = serial8250_console_match,
    .flags = S8250_CONSOLE_FLAGS,
    .index = -1,
    .data = &serial8250_uart_driver,
};

// Minors start at 64, so ttyS0 is 4:64 and ttyS3 is 4:67. The line count is the full table size,
// whatever serial8250_nr_uarts says.
uart_driver serial8250_uart_driver = {
    .owner = nullptr,
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .line_count = int(S8250_MAX_LINES),
    .cons = &serial8250_line_console,
};

// The line is not checked: callers pass 0 to S8250_MAX_LINES - 1.
serial8250_port* serial8250_get_port(int line) { return &serial8250_port_table[line]; }

// Affects ports registered from now on; ports already added are not passed to the new hook.
void serial8250_set_isa_configurator(void (*hook)(int port, serial_port* up, u32* capabilities))
{
    isa_configurator = hook;
}

// Picks a table entry, detaches its former user, copies the template over it and adds it to the
// uart core. The template is only read. Failure gives a negative errno; a port that was added
// gives its line number.
int serial8250_register_8250_port(const serial8250_port* tmpl)
{
    const serial_port* t = &tmpl->port;
    // Baud rate divisors are derived from the clock, so a port without one is unusable.
    if (!t->uartclk)
        return -EINVAL;

    mutex_guard m(&serial8250_register_mutex);
    serial8250_init_table();
    serial8250_port* up = find_entry(t);
    if (!up || up->port.type == S8250_TYPE_CIR)
        return -ENOSPC;
    serial_port* port = &up->port;
    // A set dev means the entry is still with the uart core, often under the legacy device. It
    // must leave before its addresses change, since they are what its teardown works with.
    if (port->dev)
        uart_remove_one_port(&serial8250_uart_driver, port);

    // These fields are copied even when zero, so nothing of the entry's former user is left in
    // them.
    port->io_port_base = t->io_port_base;
    port->reg_base = t->reg_base;
    port->irq = t->irq;
    port->irq_flags = t->irq_flags;
    port->uartclk = t->uartclk;
    port->xmit_fifo_size = t->xmit_fifo_size;
    port->iomem_reg_shift = t->iomem_reg_shift;
    port->io_type = t->io_type;
    port->flags = t->flags | SPF_BOOT_AUTOCONF;
    up->errata = tmpl->errata;
    port->iomem_base = t->iomem_base;
    port->iomem_size = t->iomem_size;
    port->port_private = t->port_private;
    up->tx_load_size = tmpl->tx_load_size;
    up->capabilities = tmpl->capabilities;
    port->throttle = t->throttle;
    port->unthrottle = t->unthrottle;
    port->rs485_apply = t->rs485_apply;
    port->rs485 = t->rs485;
    up->dma = tmpl->dma;
    // With no load size given, a whole FIFO is filled at a time: a FIFO of 64 gives a load of 64.
    if (port->xmit_fifo_size && !up->tx_load_size)
        up->tx_load_size = port->xmit_fifo_size;
    // A template without a device leaves the entry with its present owner.
    if (t->dev)
        port->dev = t->dev;
    // Without the fixed flag the template's type is ignored.
    if (t->flags & SPF_FIXED_TYPE)
        port->type = t->type;

    up->modem_gpios = nullptr;
    if (port->dev) {
        mctrl_gpio_bundle* gpios = mctrl_gpio_init(port, port->line);
        // The port was taken out of the uart core above, so dev is cleared to mark the entry as
        // not added.
        if (IS_ERR(gpios)) {
            port->dev = nullptr;
            return int(PTR_ERR(gpios));
        }
        up->modem_gpios = gpios;
    }

    // Must come before the overrides below, which replace the defaults only where the template
    // supplies a function.
    serial8250_set_defaults(up);

    if (t->reg_read)
        port->reg_read = t->reg_read;
    if (t->reg_write)
        port->reg_write = t->reg_write;
    if (t->handle_irq)
        port->handle_irq = t->handle_irq;
    if (t->set_termios)
        port->set_termios = t->set_termios;
    if (t->set_ldisc)
        port->set_ldisc = t->set_ldisc;
    if (t->get_mctrl)
        port->get_mctrl = t->get_mctrl;
    if (t->set_mctrl)
        port->set_mctrl = t->set_mctrl;
    if (t->get_divisor)
        port->get_divisor = t->get_divisor;
    if (t->set_divisor)
        port->set_divisor = t->set_divisor;
    if (t->startup)
        port->startup = t->startup;
    if (t->shutdown)
        port->shutdown = t->shutdown;
    if (t->pm)
        port->pm = t->pm;
    if (t->handle_break)
        port->handle_break = t->handle_break;
    if (tmpl->divisor_read)
        up->divisor_read = tmpl->divisor_read;
    if (tmpl->divisor_write)
        up->divisor_write = tmpl->divisor_write;

    int ret;
    if (port->type == S8250_TYPE_CIR) {
        dev_info(port->dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", port->io_port_base,
                 static_cast<unsigned long long>(port->iomem_base), int(port->irq));
        ret = 0;
    } else {
        // Runs before the port is added, so its changes are in place when the core configures the
        // port.
        if (isa_configurator)
            isa_configurator(0, port, &up->capabilities);
        if (serial8250_skip_txen_test)
            port->quirks |= S8250_QUIRK_SKIP_TXEN_TEST;
        ret = uart_add_one_port(&serial8250_uart_driver, port);
        if (ret) {
            port->dev = nullptr;
            return ret;
        }
        ret = int(port->line);
    }

    // A nonzero rx_backoff_ms also tells serial8250_unregister_port that the work item was
    // initialised and may be cancelled.
    if (tmpl->rx_backoff_ms) {
        up->rx_backoff_ms = tmpl->rx_backoff_ms;
        INIT_DELAYED_WORK(&up->rx_backoff, serial8250_rx_backoff_work);
    } else {
        up->rx_backoff_ms = 0;
    }
    return ret;
}

// Takes a line away from its driver and, once the legacy device exists, hands it back to that
// device as an unclaimed line. Lines outside the table are ignored.
void serial8250_unregister_port(int line)
{
    if (line < 0 || unsigned(line) >= S8250_MAX_LINES)
        return;
    serial8250_port* up = &serial8250_port_table[line];
    serial_port* port = &up->port;
    mutex_guard m(&serial8250_register_mutex);
    // The work switches the receive interrupt back on, so it has to be finished before the port is
    // removed.
    if (up->rx_backoff_ms)
        cancel_delayed_work_sync(&up->rx_backoff);
    if (up->em485) {
        serial8250_lock_guard g(&port->lock);
        serial8250_em485_destroy(up);
    }
    uart_remove_one_port(&serial8250_uart_driver, port);
    if (serial8250_legacy_dev) {
        // The line goes back without autoconfiguration and with an unknown type, which lets
        // find_entry hand it out again.
        port->flags &= ~SPF_BOOT_AUTOCONF;
        port->type = SERIAL_PORT_UNKNOWN;
        up->capabilities = 0;
        give_to_legacy(up);
    } else {
        port->dev = nullptr;
    }
}

void serial8250_rx_backoff_work(work_item* work)
{
    auto* dwork = container_of(work, &delayed_work_item::work);
    // Two steps lead back to the port: from the work item to its delayed work, then to the entry
    // that holds it.
    serial8250_port* up = container_of(dwork, &serial8250_port::rx_backoff);
    serial8250_lock_guard g(&up->port.lock);
    // Receiving was paused by leaving this bit out. The software copy changes together with the
    // chip, under the port lock, because other code writes IER from that copy.
    up->ier |= uart::IER_RX;
    up->port.lsr_report_mask |= uart::LSR_DR;
    serial_out(up, uart::IER, up->ier);
}

void serial8250_suspend_port(int line)
{
    serial8250_port* up = &serial8250_port_table[line];
    serial_port* port = &up->port;
    // With console suspension off the console keeps printing: mark the scratch register so
    // that a power loss shows at the next write.
    if (!console_suspend_enabled && uart_console(port) && port->type != S8250_TYPE_8250) {
        serial_out(up, uart::SCR, 0xA5);
        // The marker is armed only if the value reads back. The plain 8250 is left out above
        // because it has no scratch register.
        up->suspend_marker = serial_in(up, uart::SCR) == 0xA5 ? 0xA5 : 0;
    }
    uart_suspend_port(&serial8250_uart_driver, port);
}

void serial8250_resume_port(int line)
{
    serial8250_port* up = &serial8250_port_table[line];
    serial_port* port = &up->port;
    // The port is resumed in full below, so the console write has no power loss left to detect.
    up->suspend_marker = 0;
    // Repeats the mode switch of setup_natsemi, which the chip may have lost with its power. It
    // comes before uart_resume_port, so that the speed is worked out from the right clock.
    if (up->capabilities & S8250_CAP_NATSEMI) {
        serial_out(up, uart::LCR, uart::LCR_NATSEMI_BANK);
        u8 mode = serial_in(up, 4);
        if ((mode & uart::NATSEMI_MODE_MASK) != uart::NATSEMI_MODE_UART)
            serial_out(up, 4, (mode & uart::NATSEMI_KEEP) | uart::NATSEMI_MODE_UART);
        serial_out(up, uart::LCR, 0);
        port->uartclk = uart::NATSEMI_CLOCK;
    }
    uart_resume_port(&serial8250_uart_driver, port);
}

// Describes a port before the driver is registered, so that a console can use it. It only fills in
// the entry; the device initcall adds it to the uart core later if no board driver has claimed it
// by then.
int serial8250_early_port_setup(const serial8250_port* tmpl)
{
    const serial_port* t = &tmpl->port;
    if (t->line >= S8250_MAX_LINES || !serial8250_nr_uarts)
        return -ENODEV;
    serial8250_init_table();
    serial8250_port* up = &serial8250_port_table[t->line];
    serial_port* port = &up->port;
    port->io_port_base = t->io_port_base;
    port->reg_base = t->reg_base;
    port->irq = t->irq;
    port->irq_flags = t->irq_flags;
    port->uartclk = t->uartclk;
    port->xmit_fifo_size = t->xmit_fifo_size;
    port->iomem_reg_shift = t->iomem_reg_shift;
    port->io_type = t->io_type;
    port->flags = t->flags;
    port->iomem_base = t->iomem_base;
    port->iomem_size = t->iomem_size;
    port->port_private = t->port_private;
    port->type = t->type;
    port->line = t->line;
    // Defaults first, then the template's accessors, which they would otherwise overwrite.
    serial8250_set_defaults(up);
    if (t->reg_read)
        port->reg_read = t->reg_read;
    if (t->reg_write)
        port->reg_write = t->reg_write;
    if (t->handle_irq)
        port->handle_irq = t->handle_irq;
    return 0;
}

// ---- timers ----

void serial8250_poll_timer(wheel_timer* t)
{
    // Stands in for the interrupt of a port without one: the normal handler looks for work, and
    // the timer rearms itself until serial8250_detach_irq stops it.
    serial8250_port* up = from_timer(t, &serial8250_port::timer);
    up->port.handle_irq(&up->port);
    mod_timer(&up->timer, jiffies + serial8250_poll_period(up));
}

// Chips that do not raise THRE again when it is re-enabled would stall the transmitter: look
// for an empty holding register with pending data and service it as if it had interrupted.
void serial8250_thre_backup_timer(wheel_timer* t)
{
    serial8250_port* up = from_timer(t, &serial8250_port::timer);
    serial_port* port = &up->port;
    {
        serial8250_lock_guard g(&port->lock);
        // Interrupts are masked while the registers are examined, so that a real one does not
        // arrive halfway. With an IER of 0 there is nothing to mask or restore.
        u8 ier = up->ier;
        if (ier)
            serial_out(up, uart::IER, 0);
        u8 iir = serial_in(up, uart::IIR);
        u8 lsr = serial_in(up, uart::LSR);
        // Reading LSR clears its error bits in the chip, so they are kept for the receive path.
        up->lsr_pending |= lsr & uart::LSR_ERRORS;
        bool data = port->pending_xchar || (port->state && !serial_ring_empty(&port->state->tx_ring));
        // All four must hold: the chip reports nothing, the transmit interrupt is enabled, data
        // waits and the holding register is empty. The IIR value is then rewritten as a transmit
        // interrupt, for example 0xC1 to 0xC2.
        if ((iir & uart::IIR_NO_INT) && (ier & uart::IER_THRI) && data && (lsr & uart::LSR_THRE))
            iir = (iir & ~(uart::IIR_ID | uart::IIR_NO_INT)) | uart::IIR_THRI;
        if (!(iir & uart::IIR_NO_INT))
            serial8250_tx_chars(up);
        // Written from up->ier and not from the local copy, because sending may have changed which
        // interrupts are wanted.
        if (ier)
            serial_out(up, uart::IER, up->ier);
    }
    mod_timer(&up->timer, jiffies + serial8250_backup_period(up));
}

// An interrupt of this port that was lost on its shared line is still pending in the chip:
// the handler's own look at IIR finds it (and does nothing when nothing is due).
void serial8250_shared_line_timer(wheel_timer* t)
{
    serial8250_port* up = from_timer(t, &serial8250_port::timer);
    up->port.handle_irq(&up->port);
    mod_timer(&up->timer, jiffies + serial8250_backup_period(up));
}

// ---- initcalls ----

int serial8250_console_initcall()
{
    if (!serial8250_nr_uarts)
        return -ENODEV;
    serial8250_init_table();
    // Setup works only for an entry that already has an address, for example from
    // serial8250_early_port_setup.
    register_console(&serial8250_line_console);
    return 0;
}
console_initcall(serial8250_console_initcall);

// Registers the uart driver, creates the legacy device, gives it the unclaimed lines and registers
// the platform driver last. Each failure undoes the steps before it.
int serial8250_initcall()
{
    if (!serial8250_nr_uarts)
        return -ENODEV;
    serial8250_init_table();
    pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", int(serial8250_nr_uarts),
            serial8250_share_irqs ? "en" : "dis");

    serial8250_uart_driver.line_count = int(S8250_MAX_LINES);
    int ret = uart_register_driver(&serial8250_uart_driver);
    if (ret)
        return ret;

    platform_device* pdev = platform_device_alloc("serial8250", -1);
    if (!pdev) {
        uart_unregister_driver(&serial8250_uart_driver);
        return -ENOMEM;
    }
    ret = platform_device_add(pdev);
    if (ret) {
        platform_device_put(pdev);
        uart_unregister_driver(&serial8250_uart_driver);
        return ret;
    }
    // Set before the loop because give_to_legacy takes the device from here.
    serial8250_legacy_dev = pdev;

    {
        mutex_guard m(&serial8250_register_mutex);
        for (unsigned i = 0; i < serial8250_nr_uarts; i++) {
            serial8250_port* up = &serial8250_port_table[i];
            // Entries with a dev were registered by a board driver earlier and stay with it.
            if (up->port.type == S8250_TYPE_CIR || up->port.dev)
                continue;
            give_to_legacy(up);
        }
    }

    ret = platform_driver_register(&serial8250_isa_driver);
    if (!ret)
        return 0;
    platform_device_del(pdev);
    platform_device_put(pdev);
    serial8250_legacy_dev = nullptr;
    uart_unregister_driver(&serial8250_uart_driver);
    return ret;
}
device_initcall(serial8250_initcall);

}  // namespace varnu
