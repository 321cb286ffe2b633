/* The terminal mode records and their bits, with this architecture's values, as user space passes
 * them to the terminal ioctls. Shared with usr/.
 *
 * The values are those of the 32-bit big-endian C library the user space is built on: its termios
 * record is the same 44 bytes as the kernel's own copy, so TCGETS/TCSETS copy it unchanged. */
#ifndef _UAPI_VARNU_TERMBITS_H
#define _UAPI_VARNU_TERMBITS_H

#include <stdint.h>

typedef uint32_t tcflag_word;
typedef uint8_t cc_byte;
typedef uint32_t speed_word;

#define NCCS 19 /* control characters of the termios record */
#define NCC 10  /* control characters of the old termio record */

/* Control-character indices (c_cc). 0 in a slot disables that character. Slots 9, 16, 17 and 18
 * are carried but not interpreted by the terminal core. */
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VEOF 4
#define VMIN 5
#define VEOL 6
#define VTIME 7
#define VEOL2 8
#define VSWTC 9
#define VWERASE 10
#define VREPRINT 11
#define VSUSP 12
#define VSTART 13
#define VSTOP 14
#define VLNEXT 15
#define VDISCARD 16

/* c_iflag */
#define IGNBRK 0x00000001
#define BRKINT 0x00000002
#define IGNPAR 0x00000004
#define PARMRK 0x00000008
#define INPCK 0x00000010
#define ISTRIP 0x00000020
#define INLCR 0x00000040
#define IGNCR 0x00000080
#define ICRNL 0x00000100
#define IXON 0x00000200
#define IXOFF 0x00000400
#define IXANY 0x00000800
#define IUCLC 0x00001000
#define IMAXBEL 0x00002000
#define IUTF8 0x00004000

/* c_oflag */
#define OPOST 0x00000001
#define ONLCR 0x00000002
#define OLCUC 0x00000004
#define OCRNL 0x00000008
#define ONOCR 0x00000010
#define ONLRET 0x00000020
#define OFILL 0x00000040
#define OFDEL 0x00000080
#define NLDLY 0x00000300
#define NL0 0x00000000
#define NL1 0x00000100
#define NL2 0x00000200
#define NL3 0x00000300
#define TABDLY 0x00000C00
#define TAB0 0x00000000
#define TAB1 0x00000400
#define TAB2 0x00000800
#define TAB3 0x00000C00
#define XTABS 0x00000C00 /* expand tabs to spaces on output */
#define CRDLY 0x00003000
#define CR0 0x00000000
#define CR1 0x00001000
#define CR2 0x00002000
#define CR3 0x00003000
#define FFDLY 0x00004000
#define FF0 0x00000000
#define FF1 0x00004000
#define BSDLY 0x00008000
#define BS0 0x00000000
#define BS1 0x00008000
#define VTDLY 0x00010000
#define VT0 0x00000000
#define VT1 0x00010000

/* c_cflag. The output speed code sits in the low byte, the input speed code in bits 16-23
 * (0 there: the input speed is the output speed). */
#define CBAUD 0x000000FF
#define CIBAUD 0x00FF0000
#define IBAUD_SHIFT 16
#define BAUD_OTHER 0x0000001F /* the speed is not a table code: it is held in c_ispeed/c_ospeed */
#define BAUD_CODES 31         /* codes 0 to 30 are the table below */

#define B0 0x00
#define B50 0x01
#define B75 0x02
#define B110 0x03
#define B134 0x04
#define B150 0x05
#define B200 0x06
#define B300 0x07
#define B600 0x08
#define B1200 0x09
#define B1800 0x0A
#define B2400 0x0B
#define B4800 0x0C
#define B9600 0x0D
#define B19200 0x0E
#define B38400 0x0F
#define B57600 0x10
#define B115200 0x11
#define B230400 0x12
#define B460800 0x13
#define B500000 0x14
#define B576000 0x15
#define B921600 0x16
#define B1000000 0x17
#define B1152000 0x18
#define B1500000 0x19
#define B2000000 0x1A
#define B2500000 0x1B
#define B3000000 0x1C
#define B3500000 0x1D
#define B4000000 0x1E

#define CSIZE 0x00000300
#define CS5 0x00000000
#define CS6 0x00000100
#define CS7 0x00000200
#define CS8 0x00000300
#define CSTOPB 0x00000400
#define CREAD 0x00000800
#define PARENB 0x00001000
#define PARODD 0x00002000
#define HUPCL 0x00004000
#define CLOCAL 0x00008000
#define CMSPAR 0x40000000 /* stick parity */
#define CRTSCTS 0x80000000

/* c_lflag */
#define ECHOKE 0x00000001
#define ECHOE 0x00000002
#define ECHOK 0x00000004
#define ECHO 0x00000008
#define ECHONL 0x00000010
#define ECHOPRT 0x00000020
#define ECHOCTL 0x00000040
#define ISIG 0x00000080
#define ICANON 0x00000100
#define IEXTEN 0x00000400
#define XCASE 0x00004000
#define TOSTOP 0x00400000
#define FLUSHO 0x00800000
#define EXTPROC 0x10000000
#define PENDIN 0x20000000
#define NOFLSH 0x80000000

/* TCXONC arguments */
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3

/* TCFLSH arguments */
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

/* The termios record (TCGETS, TCSETS*, TIOC[GS]LCKTRMIOS): 44 bytes, big-endian words. */
struct termios_record {
    tcflag_word c_iflag;   /* 0 */
    tcflag_word c_oflag;   /* 4 */
    tcflag_word c_cflag;   /* 8 */
    tcflag_word c_lflag;   /* 12 */
    cc_byte c_cc[NCCS];    /* 16 */
    cc_byte c_line;        /* 35: line-discipline number */
    speed_word c_ispeed;   /* 36: bits per second */
    speed_word c_ospeed;   /* 40 */
};

/* The old termio record (TCGETA, TCSETA*): 20 bytes; the low halves of the four flag words. */
struct termio_record {
    uint16_t c_iflag;    /* 0 */
    uint16_t c_oflag;    /* 2 */
    uint16_t c_cflag;    /* 4 */
    uint16_t c_lflag;    /* 6 */
    cc_byte c_line;      /* 8 */
    cc_byte c_cc[NCC];   /* 9 */
    cc_byte pad;         /* 19 */
};

/* sgttyb (TIOCGETP, TIOCSETP, TIOCSETN): 6 bytes. */
struct sgttyb_record {
    uint8_t sg_ispeed;
    uint8_t sg_ospeed;
    uint8_t sg_erase;
    uint8_t sg_kill;
    uint16_t sg_flags;
};

/* sg_flags */
#define SG_CBREAK 0x02
#define SG_ECHO 0x08
#define SG_CRMOD 0x10
#define SG_RAW 0x20

/* tchars (TIOCGETC, TIOCSETC): 6 bytes. */
struct tchars_record {
    uint8_t t_intrc;
    uint8_t t_quitc;
    uint8_t t_startc;
    uint8_t t_stopc;
    uint8_t t_eofc;
    uint8_t t_brkc;
};

/* ltchars (TIOCGLTC, TIOCSLTC): 6 bytes. */
struct ltchars_record {
    uint8_t t_suspc;
    uint8_t t_dsuspc;
    uint8_t t_rprntc;
    uint8_t t_flushc;
    uint8_t t_werasc;
    uint8_t t_lnextc;
};

/* Window size (TIOCGWINSZ, TIOCSWINSZ): 8 bytes. */
struct winsize_record {
    uint16_t ws_row;
    uint16_t ws_col;
    uint16_t ws_xpixel;
    uint16_t ws_ypixel;
};

#ifdef __cplusplus
static_assert(sizeof(struct termios_record) == 44, "termios record is 44 bytes");
static_assert(__builtin_offsetof(struct termios_record, c_line) == 35, "c_line at 35");
static_assert(__builtin_offsetof(struct termios_record, c_ispeed) == 36, "c_ispeed at 36");
static_assert(sizeof(struct termio_record) == 20, "termio record is 20 bytes");
static_assert(__builtin_offsetof(struct termio_record, c_cc) == 9, "termio c_cc at 9");
static_assert(sizeof(struct sgttyb_record) == 6, "sgttyb is 6 bytes");
static_assert(sizeof(struct tchars_record) == 6 && sizeof(struct ltchars_record) == 6,
              "tchars and ltchars are 6 bytes");
static_assert(sizeof(struct winsize_record) == 8, "winsize is 8 bytes");
#endif

#endif
