// Link stand-ins for what the 16550 driver calls before its owners' definitions are merged:
// each does nothing (or the least that keeps a caller going). Deleted at the final merge.
#include <varnu/errno.h>
#include <varnu/serial_core.h>
#include <varnu/termios.h>
#include <varnu/tty_flip.h>

namespace varnu {

// termios: flip buffers and speeds.
void tty_flip_buffer_push(tty_port*) {}
speed_word tty_termios_baud_rate(const ktermios* t) { return t->c_ospeed; }
void tty_termios_encode_baud_rate(ktermios* t, speed_word ibaud, speed_word obaud)
{
    t->c_ispeed = ibaud;
    t->c_ospeed = obaud;
}

// serial: the serial core.
int uart_register_driver(uart_driver*) { return 0; }
void uart_unregister_driver(uart_driver*) {}
int uart_add_one_port(uart_driver*, serial_port*) { return 0; }
int uart_remove_one_port(uart_driver*, serial_port*) { return 0; }
bool uart_match_port(const serial_port*, const serial_port*) { return false; }
int uart_suspend_port(uart_driver*, serial_port*) { return 0; }
int uart_resume_port(uart_driver*, serial_port*) { return 0; }
void uart_insert_char(serial_port*, unsigned, unsigned, unsigned, unsigned) {}
void uart_handle_dcd_change(serial_port*, unsigned) {}
void uart_handle_cts_change(serial_port*, unsigned) {}
void uart_write_wakeup(serial_port*) {}
int uart_handle_break(serial_port*) { return 0; }
bool uart_tx_stopped(const serial_port*) { return false; }
bool uart_console(const serial_port*) { return false; }
unsigned uart_get_baud_rate(serial_port*, ktermios* t, const ktermios*, unsigned, unsigned) { return t->c_ospeed; }
unsigned uart_get_divisor(serial_port* port, unsigned baud) { return (port->uartclk + 8 * baud) / (16 * baud); }
void uart_update_timeout(serial_port*, unsigned, unsigned) {}
void uart_parse_options(const char*, int*, int*, int*, int*) {}
int uart_set_options(serial_port*, console*, int, int, int, int) { return 0; }
// (ofserial: the early console's tests see the characters, so this one hands them over.)
void uart_console_write(serial_port* port, const char* s, unsigned count, void (*putchar)(serial_port*, unsigned char))
{
    for (unsigned i = 0; i < count; i++) {
        if (s[i] == '\n')
            putchar(port, '\r');
        putchar(port, u8(s[i]));
    }
}
tty_driver* serial_console_device(console*, int*) { return nullptr; }

}  // namespace varnu
