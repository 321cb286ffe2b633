// Host-only stand-ins so that the device-tree 16550 driver, the Freescale handler and the
// early console link before their peers' bodies are on this branch.
#include <varnu/errno.h>
#include <varnu/serial_8250.h>
#include <varnu/serial_core.h>
#include <varnu/tty_port.h>

namespace varnu {

// u8250 owns these.
unsigned serial8250_modem_status(serial8250_port*) { return 0; }
void serial8250_read_char(serial8250_port*, u8) {}
int serial8250_register_8250_port(const serial8250_port* up) { return up->port.uartclk ? 0 : -EINVAL; }
void serial8250_tx_chars(serial8250_port*) {}
void serial8250_unregister_port(int) {}
// termios owns this.
void tty_flip_buffer_push(tty_port*) {}
// serial owns these.
void uart_console_write(serial_port* port, const char* s, unsigned count, void (*putchar)(serial_port*, unsigned char))
{
    for (unsigned i = 0; i < count; i++) {
        if (s[i] == '\n')
            putchar(port, '\r');
        putchar(port, u8(s[i]));
    }
}
void uart_insert_char(serial_port*, unsigned, unsigned, unsigned, unsigned) {}

}  // namespace varnu
