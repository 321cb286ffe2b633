// The 8250 core with the host tests' reset (host_hooks.h): every registration forgotten.
#include "drivers/tty/serial/8250/8250_core.cpp"

#include <host_hooks.h>

namespace varnu {

// Test hook: forget every registration, as after a fresh boot, so that each case starts from
// an empty table. The caller has removed what it registered.
void serial8250_reset_for_test()
{
    for (unsigned i = 0; i < S8250_MAX_LINES; i++) {
        serial8250_port* up = &serial8250_port_table[i];
        del_timer(&up->timer);
        memset(static_cast<void*>(up), 0, sizeof(*up));
    }
    for (hlist_head& h : chain_hash)
        h.first = nullptr;
    serial8250_table_port_ops = {};
    table_ready = false;
    serial8250_legacy_dev = nullptr;
    isa_configurator = nullptr;
    serial8250_nr_uarts = S8250_MAX_LINES;
    serial8250_share_irqs = 1;
    serial8250_skip_txen_test = 0;
}

}  // namespace varnu
