/* Serial-line records as user space sees them: the port description of TIOCGSERIAL and
 * TIOCSSERIAL, the interrupt counters of TIOCGICOUNT and the RS-485 and ISO 7816 settings.
 * Shared with usr/. The ioctl numbers themselves are with the other terminal ioctls. */
#ifndef _UAPI_VARNU_SERIAL_H
#define _UAPI_VARNU_SERIAL_H

/* The port description: 60 bytes. close_delay and closing_wait are in 10 ms units. */
struct serial_info {
    int type;
    int line;
    unsigned int port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int base_baud;
    unsigned short close_delay;
    unsigned char io_type;
    unsigned char reserved;
    int hub_index;
    unsigned short closing_wait;
    unsigned short closing_wait_alt;
    unsigned int iomem_base;
    unsigned short iomem_reg_shift;
    unsigned int io_port_high;
    unsigned int iomap_reserved;
};

/* closing_wait: do not wait for output to drain at close. */
#define SERIAL_CLOSING_WAIT_NONE 65535

/* Interrupt counters: 80 bytes, the first eleven words filled. */
struct serial_icounter {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int rx_dropped;
    int reserved[9];
};

/* RS-485 settings: 32 bytes. Delays in milliseconds. */
struct rs485_settings {
    unsigned int flags;
    unsigned int delay_before_send;
    unsigned int delay_after_send;
    unsigned int reserved[5];
};

#define RS485_ENABLED 0x01
#define RS485_RTS_ON_SEND 0x02
#define RS485_RTS_AFTER_SEND 0x04
#define RS485_RX_DURING_TX 0x10

/* ISO 7816 (smart-card) settings: 40 bytes; the reserved words must be 0 on input. */
struct iso7816_settings {
    unsigned int flags;
    unsigned int tg;
    unsigned int sc_fi;
    unsigned int sc_di;
    unsigned int clk;
    unsigned int reserved[5];
};

#define ISO7816_ENABLED 0x01

#ifdef __cplusplus
static_assert(sizeof(struct serial_info) == 60, "serial_info is 60 bytes");
static_assert(__builtin_offsetof(struct serial_info, hub_index) == 36, "hub_index at 36");
static_assert(__builtin_offsetof(struct serial_info, iomem_base) == 44, "iomem_base at 44");
static_assert(__builtin_offsetof(struct serial_info, io_port_high) == 52, "io_port_high at 52");
static_assert(sizeof(struct serial_icounter) == 80, "serial_icounter is 80 bytes");
static_assert(sizeof(struct rs485_settings) == 32, "rs485_settings is 32 bytes");
static_assert(sizeof(struct iso7816_settings) == 40, "iso7816_settings is 40 bytes");
#endif

#endif
