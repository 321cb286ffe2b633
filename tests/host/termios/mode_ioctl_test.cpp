// The mode ioctls every terminal answers: getting and setting termios in its three
// generations, locked bits, soft carrier, flow control and flushing, throttling, and the
// initial termios of a new line.
#include "tty_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>

#include <varnu/errno.h>

namespace termiostest {
namespace {

struct unmapped_scope {
    explicit unmapped_scope(const void* p, size_t len)
    {
        host::user_unmapped = static_cast<const char*>(p);
        host::user_unmapped_len = len;
    }
    ~unmapped_scope()
    {
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
    }
};

class ModeIoctlTest : public TtyTest {};

TEST_F(ModeIoctlTest, GetAndSetTermiosRoundTripAndTellDriverThenDiscipline)
{
    termios_record t = {};
    ASSERT_EQ(ioctl(TCGETS, &t), 0);
    EXPECT_EQ(std::memcmp(&t, &tty_std_termios, sizeof(t)), 0);

    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cflag = (t.c_cflag & ~CBAUD) | B9600;
    t.c_ispeed = t.c_ospeed = 1;  // stale: the speeds follow the baud code
    ASSERT_EQ(ioctl(TCSETS, &t), 0);
    EXPECT_EQ(drv.joined(), "drv.set_termios ld.set_termios");
    EXPECT_EQ(drv.last_old.c_lflag, tty_std_termios.c_lflag) << "the driver sees the old modes";
    EXPECT_EQ(tty.termios.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tty.termios.c_ospeed, 9600u);
    EXPECT_EQ(tty.termios.c_ispeed, 9600u);
}

TEST_F(ModeIoctlTest, SetVariantsWaitAndFlushAsNamed)
{
    struct {
        unsigned cmd;
        bool termio;
        const char* calls;
    } cases[] = {
        {TCSETS, false, "drv.set_termios ld.set_termios"},
        {TCSETSW, false, "drv.wait_until_sent drv.set_termios ld.set_termios"},
        {TCSETSF, false, "ld.flush drv.wait_until_sent drv.set_termios ld.set_termios"},
        {TCSETA, true, "drv.set_termios ld.set_termios"},
        {TCSETAW, true, "drv.wait_until_sent drv.set_termios ld.set_termios"},
        {TCSETAF, true, "ld.flush drv.wait_until_sent drv.set_termios ld.set_termios"},
    };
    for (const auto& c : cases) {
        drv.calls.clear();
        termios_record t;
        termio_record o;
        ASSERT_EQ(ioctl(TCGETS, &t), 0);
        ASSERT_EQ(ioctl(TCGETA, &o), 0);
        EXPECT_EQ(ioctl(c.cmd, c.termio ? static_cast<void*>(&o) : static_cast<void*>(&t)), 0);
        EXPECT_EQ(drv.joined(), c.calls) << std::hex << c.cmd;
        // Waiting without a limit hands the driver 0 for "no limit".
        if (std::string(c.calls).find("wait") != std::string::npos)
            EXPECT_EQ(drv.last_wait_timeout, 0);
    }
}

TEST_F(ModeIoctlTest, OldTermioSetsOnlyTheLowHalvesAndTenControlCharacters)
{
    tty.termios.c_lflag |= TOSTOP;  // a high-half bit the termio record cannot say
    tty.termios.c_cc[VLNEXT] = 0x16;
    termio_record o;
    ASSERT_EQ(ioctl(TCGETA, &o), 0);
    EXPECT_EQ(o.c_lflag, u16(tty_std_termios.c_lflag));
    EXPECT_EQ(o.c_cc[VINTR], 0x03);
    o.c_lflag = u16(ISIG);
    o.c_cc[VINTR] = 0x05;
    ASSERT_EQ(ioctl(TCSETA, &o), 0);
    EXPECT_EQ(tty.termios.c_lflag, tcflag_word(ISIG | TOSTOP));
    EXPECT_EQ(tty.termios.c_cc[VINTR], 0x05);
    EXPECT_EQ(tty.termios.c_cc[VLNEXT], 0x16) << "characters past the first ten stay";
}

TEST_F(ModeIoctlTest, LockedBitsCharactersAndLineKeepTheirValues)
{
    termios_record lock{};
    lock.c_lflag = ECHO;
    lock.c_cc[VINTR] = 1;
    lock.c_line = 1;
    ASSERT_EQ(ioctl(TIOCSLCKTRMIOS, &lock), 0);
    termios_record back;
    ASSERT_EQ(ioctl(TIOCGLCKTRMIOS, &back), 0);
    EXPECT_EQ(back.c_lflag, tcflag_word(ECHO));

    termios_record t;
    ASSERT_EQ(ioctl(TCGETS, &t), 0);
    t.c_lflag &= ~(ECHO | ICANON);
    t.c_cc[VINTR] = 0x07;
    t.c_cc[VQUIT] = 0x08;
    t.c_line = 5;
    EXPECT_EQ(ioctl(TCSETS, &t), 0) << "a locked bit is not an error";
    EXPECT_TRUE(tty.termios.c_lflag & ECHO);
    EXPECT_FALSE(tty.termios.c_lflag & ICANON);
    EXPECT_EQ(tty.termios.c_cc[VINTR], 0x03);
    EXPECT_EQ(tty.termios.c_cc[VQUIT], 0x08);
    EXPECT_EQ(tty.termios.c_line, 0);
}

TEST_F(ModeIoctlTest, LockingTermiosNeedsTheAdministratorCapability)
{
    termios_record lock{};
    lock.c_lflag = ECHO;
    host::cred_scope creds;
    creds.unprivileged();
    EXPECT_EQ(ioctl(TIOCSLCKTRMIOS, &lock), -EPERM);
    EXPECT_EQ(tty.termios_locked.c_lflag, 0u);
}

TEST_F(ModeIoctlTest, WithoutDriverSetTermiosTheHardwareBitsStay)
{
    tty_driver_ops no_set = recording_ops;
    no_set.set_termios = nullptr;
    tty.ops = &no_set;
    termios_record t;
    ASSERT_EQ(ioctl(TCGETS, &t), 0);
    t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE)) | B9600 | CS7 | CLOCAL;
    ASSERT_EQ(ioctl(TCSETS, &t), 0);
    EXPECT_EQ(tty.termios.c_cflag & (CBAUD | CSIZE), tcflag_word(B38400 | CS8));
    EXPECT_TRUE(tty.termios.c_cflag & CLOCAL) << "soft flags still change";
    EXPECT_EQ(tty.termios.c_ospeed, 38400u);
}

TEST_F(ModeIoctlTest, SoftCarrierFollowsTheRequestUnlessTheDriverRefuses)
{
    int on = -1;
    ASSERT_EQ(ioctl(TIOCGSOFTCAR, &on), 0);
    EXPECT_EQ(on, 0);
    on = 7;
    EXPECT_EQ(ioctl(TIOCSSOFTCAR, &on), 0);
    EXPECT_TRUE(tty.termios.c_cflag & CLOCAL);
    ASSERT_EQ(ioctl(TIOCGSOFTCAR, &on), 0);
    EXPECT_EQ(on, 1);

    drv.force_clocal = true;
    on = 0;
    EXPECT_EQ(ioctl(TIOCSSOFTCAR, &on), -EINVAL);
    EXPECT_TRUE(tty.termios.c_cflag & CLOCAL);
}

TEST_F(ModeIoctlTest, SgttybFlagsMapToModesAndBack)
{
    struct {
        u16 flags;
        tcflag_word iflag, oflag, lflag_mask, lflag;
        u16 back;
    } cases[] = {
        {0, ICRNL | IXON, 0, ISIG | ICANON | ECHO, ISIG | ICANON, 0},
        {SG_CBREAK, 0, 0, ISIG | ICANON, ISIG, SG_CBREAK},
        {SG_RAW, 0, 0, ISIG | ICANON, 0, SG_RAW},
        {SG_ECHO | SG_CRMOD, ICRNL | IXON, OPOST | ONLCR, ECHO | ECHOE | ECHOK | IEXTEN,
         ECHO | ECHOE | ECHOK | IEXTEN, SG_ECHO | SG_CRMOD},
    };
    for (const auto& c : cases) {
        sgttyb_record s{};
        s.sg_erase = 0x08;
        s.sg_kill = 0x18;
        s.sg_flags = c.flags;
        ASSERT_EQ(ioctl(TIOCSETP, &s), 0);
        EXPECT_EQ(tty.termios.c_iflag, c.iflag) << c.flags;
        EXPECT_EQ(tty.termios.c_oflag, c.oflag) << c.flags;
        EXPECT_EQ(tty.termios.c_lflag & c.lflag_mask, c.lflag) << c.flags;
        EXPECT_EQ(tty.termios.c_cc[VERASE], 0x08);
        if (!(tty.termios.c_lflag & ICANON)) {
            EXPECT_EQ(tty.termios.c_cc[VMIN], 1);
            EXPECT_EQ(tty.termios.c_cc[VTIME], 0);
        }
        sgttyb_record g{};
        ASSERT_EQ(ioctl(TIOCGETP, &g), 0);
        EXPECT_EQ(g.sg_flags, c.back) << c.flags;
        EXPECT_EQ(g.sg_kill, 0x18);
        EXPECT_EQ(g.sg_ospeed, u8(38400 & 0xFF)) << "speeds truncated to a byte";
    }
}

TEST_F(ModeIoctlTest, TcharsAndLtcharsMapToTheirControlCharacters)
{
    tchars_record tc = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ioctl(TIOCSETC, &tc), 0);
    const cc_byte* cc = tty.termios.c_cc;
    EXPECT_EQ(std::string({char(cc[VINTR]), char(cc[VQUIT]), char(cc[VSTART]), char(cc[VSTOP]),
                           char(cc[VEOF]), char(cc[VEOL2])}),
              std::string("\1\2\3\4\5\6"));
    tchars_record tg{};
    ASSERT_EQ(ioctl(TIOCGETC, &tg), 0);
    EXPECT_EQ(std::memcmp(&tg, &tc, sizeof(tc)), 0);

    ltchars_record lt = {11, 12, 13, 14, 15, 16};
    ASSERT_EQ(ioctl(TIOCSLTC, &lt), 0);
    EXPECT_EQ(cc[VSUSP], 11);
    EXPECT_EQ(cc[VREPRINT], 13);
    EXPECT_EQ(cc[VEOL2], 14) << "the flush character lands in VEOL2";
    EXPECT_EQ(cc[VWERASE], 15);
    EXPECT_EQ(cc[VLNEXT], 16);
    ltchars_record lg{};
    ASSERT_EQ(ioctl(TIOCGLTC, &lg), 0);
    EXPECT_EQ(lg.t_dsuspc, 11) << "no delayed suspend: it reads back as suspend";
    EXPECT_EQ(lg.t_flushc, 14);
}

TEST_F(ModeIoctlTest, BadUserPointersFaultAndChangeNothing)
{
    alignas(8) char bad[64];
    std::memset(bad, 0, sizeof(bad));
    unmapped_scope scope(bad, sizeof(bad));
    const unsigned cmds[] = {TCGETS,   TCSETS,   TCSETSW,  TCSETSF,  TCGETA,        TCSETA,
                             TCSETAW,  TCSETAF,  TIOCGETP, TIOCSETP, TIOCSETN,      TIOCGETC,
                             TIOCSETC, TIOCGLTC, TIOCSLTC, TIOCGSOFTCAR, TIOCSSOFTCAR,
                             TIOCGLCKTRMIOS, TIOCSLCKTRMIOS};
    for (unsigned cmd : cmds)
        EXPECT_EQ(ioctl(cmd, bad), -EFAULT) << std::hex << cmd;
    EXPECT_EQ(std::memcmp(&tty.termios, &tty_std_termios, sizeof(ktermios)), 0);
    EXPECT_EQ(drv.joined(), "");
}

TEST_F(ModeIoctlTest, FlowControlStopsRestartsAndSendsStartStop)
{
    EXPECT_EQ(ioctl_value(TCXONC, TCOOFF), 0);
    EXPECT_TRUE(tty.flow_stopped);
    EXPECT_EQ(ioctl_value(TCXONC, TCOOFF), 0);
    EXPECT_EQ(ioctl_value(TCXONC, TCOON), 0);
    EXPECT_FALSE(tty.flow_stopped);
    EXPECT_EQ(drv.joined(), "drv.stop drv.start");

    drv.calls.clear();
    EXPECT_EQ(ioctl_value(TCXONC, TCIOFF), 0);
    EXPECT_EQ(drv.last_xchar, 0x13);
    EXPECT_EQ(ioctl_value(TCXONC, TCION), 0);
    EXPECT_EQ(drv.last_xchar, 0x11);
    tty.termios.c_cc[VSTOP] = 0;
    EXPECT_EQ(ioctl_value(TCXONC, TCIOFF), 0);
    EXPECT_EQ(drv.joined(), "drv.xchar drv.xchar") << "a disabled STOP character is not sent";
    EXPECT_EQ(ioctl_value(TCXONC, 4), -EINVAL);
}

TEST_F(ModeIoctlTest, FlushSelectorsReachTheirBuffers)
{
    struct {
        unsigned long selector;
        int result;
        const char* calls;
    } cases[] = {
        {TCIFLUSH, 0, "ld.flush"},
        {TCOFLUSH, 0, "drv.flush"},
        {TCIOFLUSH, 0, "ld.flush drv.flush"},
        {3, -EINVAL, ""},
    };
    for (const auto& c : cases) {
        drv.calls.clear();
        tty_set_flag(&tty, TTYF_THROTTLED);
        EXPECT_EQ(ioctl_value(TCFLSH, c.selector), c.result) << c.selector;
        std::string expect = c.calls;
        // A flushed input side no longer holds the driver back.
        if (expect.find("ld.flush") != std::string::npos)
            expect.insert(8, " drv.unthrottle");
        EXPECT_EQ(drv.joined(), expect) << c.selector;
        drv.calls.clear();
        EXPECT_EQ(tty_perform_flush(&tty, c.selector), c.result) << c.selector;
    }
}

TEST_F(ModeIoctlTest, UnknownCommandsPassOnAndAFileIsRequired)
{
    EXPECT_EQ(ioctl_value(TIOCGWINSZ, 0), -ENOIOCTLCMD);
    termios_record t;
    EXPECT_EQ(tty_mode_ioctl(&tty, nullptr, TCGETS, reinterpret_cast<unsigned long>(&t)), -EINVAL);
}

TEST_F(ModeIoctlTest, OnAPtyMasterTheModesAreTheSlaves)
{
    tty_driver master_driver{};
    master_driver.type = TTY_DRV_TYPE_PTY;
    master_driver.subtype = PTY_SUBTYPE_MASTER;
    master_driver.ops = &recording_ops;
    master_driver.init_termios = tty_std_termios;
    tty_struct master{};
    init_tty(&master, 1);
    master.driver = &master_driver;
    master.link = &tty;
    tty.ldisc = &ldisc;
    ldisc.tty = &tty;

    termios_record t;
    ASSERT_EQ(ioctl_on(&master, TCGETS, &t), 0);
    t.c_lflag &= ~ECHO;
    ASSERT_EQ(ioctl_on(&master, TCSETS, &t), 0);
    EXPECT_FALSE(tty.termios.c_lflag & ECHO);
    EXPECT_TRUE(master.termios.c_lflag & ECHO);
}

TEST_F(ModeIoctlTest, ThrottleActsOnlyOnceAndClearsTheRequest)
{
    tty.flow_change = TTY_THROTTLE_SAFE;
    tty_throttle(&tty);
    tty_throttle(&tty);
    EXPECT_TRUE(tty_throttled(&tty));
    EXPECT_EQ(tty.flow_change, TTY_FLOW_NO_CHANGE);
    tty_unthrottle(&tty);
    tty_unthrottle(&tty);
    EXPECT_FALSE(tty_throttled(&tty));
    EXPECT_EQ(drv.joined(), "drv.throttle drv.unthrottle");
}

TEST_F(ModeIoctlTest, SafeThrottlingActsOnlyWhileTheRequestStands)
{
    struct {
        bool throttled;
        int flow_change;
        bool throttle;  // else unthrottle
        int result;
        bool throttled_after;
        const char* calls;
    } cases[] = {
        {false, TTY_THROTTLE_SAFE, true, 0, true, "drv.throttle"},
        {false, TTY_UNTHROTTLE_SAFE, true, 1, false, ""},   // the reader asked otherwise
        {true, TTY_THROTTLE_SAFE, true, 0, true, ""},       // already done
        {true, TTY_UNTHROTTLE_SAFE, false, 0, false, "drv.unthrottle"},
        {true, TTY_THROTTLE_SAFE, false, 1, true, ""},
        {false, TTY_UNTHROTTLE_SAFE, false, 0, false, ""},
    };
    for (const auto& c : cases) {
        drv.calls.clear();
        tty.flags = c.throttled ? 1UL << TTYF_THROTTLED : 0;
        tty.flow_change = c.flow_change;
        int r = c.throttle ? tty_throttle_safe(&tty) : tty_unthrottle_safe(&tty);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(tty_throttled(&tty), c.throttled_after);
        EXPECT_EQ(drv.joined(), c.calls);
    }
}

TEST_F(ModeIoctlTest, InitialTermiosIsTheSavedOneUnlessTheDriverResetsIt)
{
    ktermios saved_one = tty_std_termios;
    saved_one.c_lflag = 0;
    saved_one.c_line = 5;
    saved_one.c_cflag = (saved_one.c_cflag & ~CBAUD) | B115200;
    saved[0] = &saved_one;

    tty_init_termios(&tty);
    EXPECT_EQ(tty.termios.c_lflag, 0u);
    EXPECT_EQ(tty.termios.c_line, 0) << "the discipline restarts as the driver's";
    EXPECT_EQ(tty.termios.c_ospeed, 115200u) << "speeds recomputed from the codes";

    driver.flags |= TTY_DRV_RESET_TERMIOS;
    tty_init_termios(&tty);
    EXPECT_EQ(tty.termios.c_lflag, tty_std_termios.c_lflag);
    saved[0] = nullptr;
}

TEST_F(ModeIoctlTest, WaitUntilSentHandsTheDriverTheRemainingTime)
{
    tty_wait_until_sent(&tty, 100);
    EXPECT_EQ(drv.last_wait_timeout, 100);
    tty_wait_until_sent(&tty, 0);
    EXPECT_EQ(drv.last_wait_timeout, 0);
}

}  // namespace
}  // namespace termiostest
