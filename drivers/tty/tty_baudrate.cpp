// Speeds and the baud codes of c_cflag.
//
// The low byte of c_cflag holds the output speed's code and bits 16-23 the input speed's (0
// there: the same as the output). Codes 0..30 index the table below; BAUD_OTHER says the speed
// is held in c_ospeed / c_ispeed. Drivers read the speeds through these functions, so a
// termios set with a code and one set with BAUD_OTHER and a number mean the same.

#include <varnu/termios.h>

namespace varnu {

namespace {

constexpr speed_word baud_table[BAUD_CODES] = {
    0,       50,      75,      110,     134,     150,     200,     300,
    600,     1200,    1800,    2400,    4800,    9600,    19200,   38400,
    57600,   115200,  230400,  460800,  500000,  576000,  921600,  1000000,
    1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

// Each entry's code is its index: the encoder ORs the index into c_cflag.
static_assert(baud_table[B9600] == 9600 && baud_table[B38400] == 38400 &&
              baud_table[B115200] == 115200 && baud_table[B4000000] == 4000000);

inline bool within(speed_word target, speed_word close, speed_word speed)
{
    // Unsigned on purpose: a tolerance larger than the target (an input speed cleared by a
    // zero output speed) wraps the lower bound, and nothing matches.
    return target - close <= speed && target + close >= speed;
}

}  // namespace

speed_word tty_baud_table_speed(unsigned int code)
{
    return code < BAUD_CODES ? baud_table[code] : 0;
}

speed_word tty_termios_baud_rate(const ktermios* termios)
{
    unsigned int cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BAUD_OTHER)
        return termios->c_ospeed;
    return tty_baud_table_speed(cbaud);
}

speed_word tty_termios_input_baud_rate(const ktermios* termios)
{
    unsigned int cbaud = (termios->c_cflag >> IBAUD_SHIFT) & CBAUD;
    if (cbaud == B0)
        return tty_termios_baud_rate(termios);
    if (cbaud == BAUD_OTHER)
        return termios->c_ispeed;
    return tty_baud_table_speed(cbaud);
}

void tty_termios_encode_baud_rate(ktermios* termios, speed_word ibaud, speed_word obaud)
{
    // The tolerances come from the speeds as asked, before a zero output speed clears the input.
    speed_word iclose = ibaud / 50;
    speed_word oclose = obaud / 50;
    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    bool ibinput = ((termios->c_cflag >> IBAUD_SHIFT) & CBAUD) != B0;
    // A caller that asked for BAUD_OTHER wants exactly this speed, not the nearest code.
    if ((termios->c_cflag & CBAUD) == BAUD_OTHER) {
        oclose = 0;
        if (!ibinput)
            iclose = 0;
    }
    if (((termios->c_cflag >> IBAUD_SHIFT) & CBAUD) == BAUD_OTHER)
        iclose = 0;

    termios->c_cflag &= ~(CBAUD | CIBAUD);

    int ifound = -1;
    int ofound = -1;
    for (int i = 0; i < BAUD_CODES; i++) {
        if (within(obaud, oclose, baud_table[i])) {
            termios->c_cflag |= tcflag_word(i);
            ofound = i;
        }
        if (within(ibaud, iclose, baud_table[i])) {
            ifound = i;
            // Input bits of 0 mean "as the output", which is what equal speeds want.
            if (!(ofound == i && !ibinput))
                termios->c_cflag |= tcflag_word(i) << IBAUD_SHIFT;
        }
    }
    if (ofound == -1)
        termios->c_cflag |= BAUD_OTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= tcflag_word(BAUD_OTHER) << IBAUD_SHIFT;
}

}  // namespace varnu
