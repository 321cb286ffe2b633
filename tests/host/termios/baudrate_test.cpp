// Speeds and baud codes: what drivers read back from a termios, and how a requested speed is
// encoded into c_cflag (nearest code within 2%, BAUD_OTHER otherwise).
#include <gtest/gtest.h>

#include <varnu/termios.h>

using namespace varnu;

namespace {

ktermios with_cflag(tcflag_word cflag, speed_word ispeed = 0, speed_word ospeed = 0)
{
    ktermios t{};
    t.c_cflag = cflag;
    t.c_ispeed = ispeed;
    t.c_ospeed = ospeed;
    return t;
}

TEST(BaudRate, CodesReadBackAsTheirSpeedsAndOtherReadsTheRecord)
{
    struct {
        tcflag_word cflag;
        speed_word ispeed, ospeed;
        speed_word out, in;
    } cases[] = {
        {B9600 | CS8, 0, 0, 9600, 9600},                          // no input code: as output
        {B0, 0, 0, 0, 0},
        {B4000000, 0, 0, 4000000, 4000000},                       // the last code
        {B38400 | (tcflag_word(B1200) << IBAUD_SHIFT), 0, 0, 38400, 1200},
        {BAUD_OTHER, 0, 12345, 12345, 12345},                     // held in c_ospeed
        {B9600 | (tcflag_word(BAUD_OTHER) << IBAUD_SHIFT), 777, 1, 9600, 777},
        {0x20, 0, 0, 0, 0},                                       // beyond the table
        {B9600 | (0x40u << IBAUD_SHIFT), 0, 0, 9600, 0},
    };
    for (const auto& c : cases) {
        ktermios t = with_cflag(c.cflag, c.ispeed, c.ospeed);
        EXPECT_EQ(tty_termios_baud_rate(&t), c.out) << std::hex << c.cflag;
        EXPECT_EQ(tty_termios_input_baud_rate(&t), c.in) << std::hex << c.cflag;
    }
}

TEST(BaudRate, EncodingPicksCodesWithinTwoPercentElseOther)
{
    struct {
        const char* what;
        tcflag_word cflag_before;  // the input code present before (0: none given)
        speed_word ibaud, obaud;
        tcflag_word obits, ibits;  // expected codes
        speed_word ispeed;         // expected c_ispeed
    } cases[] = {
        {"equal speeds, no input given", CS8, 9600, 9600, B9600, 0, 9600},
        {"input close to 9600 with input given", CS8 | (tcflag_word(B1200) << IBAUD_SHIFT), 9650,
         9600, B9600, B9600, 9650},
        {"no code near 12345", CS8, 12345, 12345, BAUD_OTHER, 0, 12345},
        {"different input without code", CS8, 12345, 9600, B9600, BAUD_OTHER, 12345},
        {"different input with a code", CS8, 1200, 9600, B9600, B1200, 1200},
        {"within 2% above", CS8, 117000, 117000, B115200, 0, 117000},
        {"just outside 2%", CS8, 118000, 118000, BAUD_OTHER, 0, 118000},
        {"output other asks for exact speed", CS8 | BAUD_OTHER, 9601, 9601, BAUD_OTHER, 0, 9601},
    };
    for (const auto& c : cases) {
        ktermios t = with_cflag(c.cflag_before);
        tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
        EXPECT_EQ(t.c_cflag & CBAUD, c.obits) << c.what;
        EXPECT_EQ((t.c_cflag & CIBAUD) >> IBAUD_SHIFT, c.ibits) << c.what;
        EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), tcflag_word(CS8)) << c.what << ": other bits kept";
        EXPECT_EQ(t.c_ospeed, c.obaud) << c.what;
        EXPECT_EQ(t.c_ispeed, c.ispeed) << c.what;
        // Drivers read back the code's speed, or the exact speed asked for when no code is near.
        speed_word readback = c.obits == BAUD_OTHER ? c.obaud : tty_baud_table_speed(c.obits);
        EXPECT_EQ(tty_termios_baud_rate(&t), readback) << c.what;
    }
}

TEST(BaudRate, ZeroOutputSpeedClearsTheInputSpeed)
{
    ktermios t = with_cflag(CS8 | B9600);
    tty_termios_encode_baud_rate(&t, 9600, 0);
    EXPECT_EQ(t.c_ispeed, 0u);
    EXPECT_EQ(t.c_ospeed, 0u);
    EXPECT_EQ(t.c_cflag & CBAUD, tcflag_word(B0));
    EXPECT_EQ(tty_termios_input_baud_rate(&t), 0u);
}

TEST(BaudRate, HardwareChangeIgnoresOnlyTheSoftFlags)
{
    ktermios a = with_cflag(B9600 | CS8, 9600, 9600);
    struct {
        const char* what;
        tcflag_word flip;
        speed_word ospeed;
        int changed;
    } cases[] = {
        {"HUPCL", HUPCL, 9600, 0},   {"CREAD", CREAD, 9600, 0}, {"CLOCAL", CLOCAL, 9600, 0},
        {"CSTOPB", CSTOPB, 9600, 1}, {"PARENB", PARENB, 9600, 1}, {"speed", 0, 19200, 1},
    };
    for (const auto& c : cases) {
        ktermios b = a;
        b.c_cflag ^= c.flip;
        b.c_ospeed = c.ospeed;
        EXPECT_EQ(tty_termios_hw_change(&a, &b), c.changed) << c.what;
    }
}

TEST(BaudRate, CopyHardwareKeepsTheNewSoftFlagsAndTheOldRest)
{
    ktermios old_t = with_cflag(B9600 | CS7 | PARENB | CREAD, 9600, 9600);
    ktermios new_t = with_cflag(B115200 | CS8 | HUPCL | CLOCAL, 115200, 115200);
    tty_termios_copy_hw(&new_t, &old_t);
    EXPECT_EQ(new_t.c_cflag, tcflag_word(B9600 | CS7 | PARENB | HUPCL | CLOCAL));
    EXPECT_EQ(new_t.c_ispeed, 9600u);
    EXPECT_EQ(new_t.c_ospeed, 9600u);
}

TEST(BaudRate, StandardTermiosIsCanonical38400WithEcho)
{
    EXPECT_EQ(tty_std_termios.c_iflag, 0x300u);
    EXPECT_EQ(tty_std_termios.c_oflag, 0x3u);
    EXPECT_EQ(tty_std_termios.c_cflag, 0x4B0Fu);
    EXPECT_EQ(tty_std_termios.c_lflag, 0x5CFu);
    EXPECT_EQ(tty_termios_baud_rate(&tty_std_termios), 38400u);
    EXPECT_EQ(tty_std_termios.c_cc[VINTR], 0x03);
    EXPECT_EQ(tty_std_termios.c_cc[VERASE], 0x7F);
    EXPECT_EQ(tty_std_termios.c_cc[VMIN], 1);
    EXPECT_EQ(tty_std_termios.c_cc[VSUSP], 0x1A);
    EXPECT_EQ(tty_std_termios.c_cc[VSTART], 0x11);
    EXPECT_EQ(tty_std_termios.c_cc[VSTOP], 0x13);
}

}  // namespace
