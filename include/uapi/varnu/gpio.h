/* The GPIO chip device files' ioctl commands (group 0xB4) and the records they exchange, as
 * user space sees them on this 32-bit big-endian machine: every multi-byte field is in the
 * processor's byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_GPIO_H
#define _UAPI_VARNU_GPIO_H

#define GPIO_MAX_NAME_SIZE 32
#define GPIO_HANDLES_MAX 64

/* 68 bytes: the chip's device name and label (NUL-terminated, at most 31 characters). */
struct gpio_chip_info_arg {
    char name[GPIO_MAX_NAME_SIZE];
    char label[GPIO_MAX_NAME_SIZE];
    unsigned int lines;
};

/* Line flags of gpio_line_info_arg. */
#define GPIO_LINE_KERNEL 0x1 /* requested, hogged, locked as interrupt or exported */
#define GPIO_LINE_IS_OUT 0x2
#define GPIO_LINE_ACTIVE_LOW 0x4
#define GPIO_LINE_OPEN_DRAIN 0x8  /* with GPIO_LINE_IS_OUT */
#define GPIO_LINE_OPEN_SOURCE 0x10 /* with GPIO_LINE_IS_OUT */

/* 72 bytes; line_offset in, the rest out. */
struct gpio_line_info_arg {
    unsigned int line_offset;
    unsigned int flags;
    char name[GPIO_MAX_NAME_SIZE];
    char consumer[GPIO_MAX_NAME_SIZE];
};

/* Request flags of line handles (and, input and active-low only, of line events). */
#define GPIO_HANDLE_INPUT 0x1
#define GPIO_HANDLE_OUTPUT 0x2
#define GPIO_HANDLE_ACTIVE_LOW 0x4
#define GPIO_HANDLE_OPEN_DRAIN 0x8
#define GPIO_HANDLE_OPEN_SOURCE 0x10

/* 364 bytes; fd out. */
struct gpio_handle_request_arg {
    unsigned int line_offsets[GPIO_HANDLES_MAX];
    unsigned int flags;
    unsigned char default_values[GPIO_HANDLES_MAX]; /* outputs: non-zero means 1 */
    char consumer_label[GPIO_MAX_NAME_SIZE];
    unsigned int lines; /* 1 to 64 */
    int fd;
};

/* 64 bytes: entry i is line i of the handle. */
struct gpio_handle_values_arg {
    unsigned char values[GPIO_HANDLES_MAX];
};

/* Event flags of gpio_event_request_arg, and the ids of gpio_event_record. */
#define GPIO_EVENT_RISING 0x1
#define GPIO_EVENT_FALLING 0x2
#define GPIO_EVENT_BOTH 0x3

/* 48 bytes; fd out. */
struct gpio_event_request_arg {
    unsigned int line_offset;
    unsigned int handle_flags;
    unsigned int event_flags;
    char consumer_label[GPIO_MAX_NAME_SIZE];
    int fd;
};

/* 16 bytes, read from a line-event file. */
struct gpio_event_record {
    unsigned long long timestamp; /* nanoseconds of the real-time clock */
    unsigned int id;              /* GPIO_EVENT_RISING or GPIO_EVENT_FALLING */
    unsigned int pad;             /* 0 */
};

#define GPIO_IOC_GET_CHIP_INFO 0x4044b401U   /* struct gpio_chip_info_arg out */
#define GPIO_IOC_GET_LINE_INFO 0xc048b402U   /* struct gpio_line_info_arg in and out */
#define GPIO_IOC_GET_LINE_HANDLE 0xc16cb403U /* struct gpio_handle_request_arg in and out */
#define GPIO_IOC_GET_LINE_EVENT 0xc030b404U  /* struct gpio_event_request_arg in and out */
#define GPIO_IOC_GET_LINE_VALUES 0xc040b408U /* struct gpio_handle_values_arg out */
#define GPIO_IOC_SET_LINE_VALUES 0xc040b409U /* struct gpio_handle_values_arg in */

#endif
