/* Terminal ioctl numbers, in this architecture's encoding, and the bits they carry. Shared with
 * usr/.
 *
 * Encoded numbers: bits 29-31 the direction (1 none, 2 read to user, 4 write from user), bits
 * 16-28 the argument size, bits 8-15 the group letter, bits 0-7 the command. The older terminal
 * commands keep their plain 0x54xx numbers. */
#ifndef _UAPI_VARNU_IOCTLS_H
#define _UAPI_VARNU_IOCTLS_H

#define IOC_DIR_NONE 1U
#define IOC_DIR_READ 2U
#define IOC_DIR_WRITE 4U
#define IOC_ENCODE(dir, group, nr, size) \
    (((dir) << 29) | ((unsigned)(size) << 16) | ((unsigned)(group) << 8) | (unsigned)(nr))

/* termios, baud rates and flow control */
#define TIOCGETP 0x40067408U  /* sgttyb out */
#define TIOCSETP 0x80067409U  /* sgttyb in */
#define TIOCSETN 0x8006740AU
#define TIOCSETC 0x80067411U  /* tchars in */
#define TIOCGETC 0x40067412U  /* tchars out */
#define TCGETS 0x402C7413U    /* 44-byte termios out */
#define TCSETS 0x802C7414U
#define TCSETSW 0x802C7415U   /* after output drains */
#define TCSETSF 0x802C7416U   /* after output drains, input flushed */
#define TCGETA 0x40147417U    /* 20-byte termio out */
#define TCSETA 0x80147418U
#define TCSETAW 0x80147419U
#define TCSETAF 0x8014741CU
#define TCSBRK 0x2000741DU
#define TCXONC 0x2000741EU
#define TCFLSH 0x2000741FU
#define TIOCSWINSZ 0x80087467U
#define TIOCGWINSZ 0x40087468U
#define TIOCSTART 0x2000746EU
#define TIOCSTOP 0x2000746FU
#define TIOCOUTQ 0x40047473U
#define TIOCGLTC 0x40067474U  /* ltchars out */
#define TIOCSLTC 0x80067475U  /* ltchars in */
#define TIOCSPGRP 0x80047476U
#define TIOCGPGRP 0x40047477U
#define FIONREAD 0x4004667FU
#define TIOCINQ FIONREAD

/* terminal control */
#define TIOCEXCL 0x540C
#define TIOCNXCL 0x540D
#define TIOCSCTTY 0x540E
#define TIOCSTI 0x5412
#define TIOCMGET 0x5415
#define TIOCMBIS 0x5416
#define TIOCMBIC 0x5417
#define TIOCMSET 0x5418
#define TIOCGSOFTCAR 0x5419
#define TIOCSSOFTCAR 0x541A
#define TIOCCONS 0x541D
#define TIOCGSERIAL 0x541E
#define TIOCSSERIAL 0x541F
#define TIOCPKT 0x5420
#define TIOCNOTTY 0x5422
#define TIOCSETD 0x5423
#define TIOCGETD 0x5424
#define TCSBRKP 0x5425
#define TIOCSBRK 0x5427
#define TIOCCBRK 0x5428
#define TIOCGSID 0x5429
#define TIOCGRS485 0x542E
#define TIOCSRS485 0x542F
#define TIOCGPTN 0x40045430U
#define TIOCSPTLCK 0x80045431U
#define TIOCGDEV 0x40045432U
#define TIOCSIG 0x80045436U
#define TIOCVHANGUP 0x5437
#define TIOCGPKT 0x40045438U
#define TIOCGPTLCK 0x40045439U
#define TIOCGEXCL 0x40045440U
#define TIOCGPTPEER 0x20005441U
#define TIOCGISO7816 0x40285442U
#define TIOCSISO7816 0xC0285443U
#define TIOCSERCONFIG 0x5453
#define TIOCGLCKTRMIOS 0x5456
#define TIOCSLCKTRMIOS 0x5457
#define TIOCSERGETLSR 0x5459
#define TIOCMIWAIT 0x545C
#define TIOCGICOUNT 0x545D

/* Modem lines (TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET, TIOCMIWAIT) */
#define TIOCM_LE 0x001
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_ST 0x008
#define TIOCM_SR 0x010
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_CD TIOCM_CAR
#define TIOCM_RNG 0x080
#define TIOCM_RI TIOCM_RNG
#define TIOCM_DSR 0x100
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

/* Packet-mode status byte (TIOCPKT) */
#define TIOCPKT_DATA 0x00
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40

/* TIOCSERGETLSR: the transmitter is empty */
#define TIOCSER_TEMT 0x01

#ifdef __cplusplus
static_assert(IOC_ENCODE(IOC_DIR_READ, 't', 19, 44) == TCGETS, "TCGETS encoding");
static_assert(IOC_ENCODE(IOC_DIR_WRITE, 't', 28, 20) == TCSETAF, "TCSETAF encoding");
static_assert(IOC_ENCODE(IOC_DIR_NONE, 't', 31, 0) == TCFLSH, "TCFLSH encoding");
static_assert(IOC_ENCODE(IOC_DIR_READ, 'f', 127, 4) == FIONREAD, "FIONREAD encoding");
static_assert(IOC_ENCODE(IOC_DIR_NONE, 'T', 0x41, 0) == TIOCGPTPEER, "TIOCGPTPEER encoding");
#endif

#endif
