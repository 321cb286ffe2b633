// The two rings of N_TTY hold what they say: the read ring never more input than it has
// room for, whatever the marking and mode, and the echo ring never more echo than 4096 bytes,
// so that a long line, an erase of it or a literal-next key cannot overwrite what is still
// queued or send stale bytes with the next write.
#include "n_tty_fixture.h"

#include <uapi/varnu/ioctls.h>

#include "../../../drivers/tty/n_tty_internal.h"

namespace varnu::test {
namespace {

// Bytes as runs ("4095*65 10"), so that a long mismatch reads in one line.
std::string runs(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && s[j] == s[i])
            j++;
        if (!out.empty())
            out += ' ';
        if (j - i > 1)
            out += std::to_string(j - i) + "*";
        out += std::to_string(u8(s[i]));
        i = j;
    }
    return out;
}

class NttyRings : public NttyTerminal {
protected:
    n_tty_data* data() { return static_cast<n_tty_data*>(tty.disc_data); }

    // The positions in their order, and no more bytes queued than the rings hold.
    void expect_rings_sound()
    {
        n_tty_data* d = data();
        EXPECT_LE(d->read_head - d->read_tail, READ_BUF_SIZE - 1) << "unread input";
        if (d->icanon && !(tty.termios.c_lflag & EXTPROC))  // else nothing reads canon_head
            EXPECT_LE(d->canon_head - d->read_tail, d->read_head - d->read_tail) << "canon_head inside the unread bytes";
        EXPECT_LE(d->echo_head - d->echo_tail, READ_BUF_SIZE) << "queued echo";
        EXPECT_LE(d->echo_commit - d->echo_tail, d->echo_head - d->echo_tail) << "echo_commit inside the queue";
        EXPECT_LE(d->echo_mark - d->echo_tail, d->echo_head - d->echo_tail) << "echo_mark inside the queue";
    }

    int inq()
    {
        int n = -2;
        EXPECT_EQ(ld()->ioctl(&tty, &file, TIOCINQ, reinterpret_cast<unsigned long>(&n)), 0);
        return n;
    }
};

TEST_F(NttyRings, AFullMarkedCanonicalLineKeepsTheRingAndStillEndsWithANewline)
{
    fake.room = 0;  // the echo is not the point
    ktermios t = standard_termios();
    t.c_iflag |= PARMRK;
    set_termios(t);
    type(std::string(4095, 'a'));
    // Each FF is queued as FF FF: the ring must not grow past its size while the line is full.
    for (int i = 0; i < 4; i++) {
        type(std::string(5000, '\xff'));
        expect_rings_sound();
    }
    type("\n");
    expect_rings_sound();
    std::string line = read();
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size(), READ_BUF_SIZE - 1);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(runs(line.substr(0, 100)), runs(std::string(100, 'a'))) << "the start of the line is kept";
    type("b\n");
    EXPECT_EQ(runs(read()), runs("b\n")) << "the next line reads as typed";
    expect_rings_sound();
}

TEST_F(NttyRings, AFullCanonicalLineWithAMarkedBreakStaysInTheRing)
{
    fake.room = 0;
    ktermios t = standard_termios();
    t.c_iflag |= PARMRK;
    set_termios(t);
    type(std::string(4095, 'a'));
    std::string flags(64, char(TTY_BREAK));
    type(std::string(64, '\0'), flags.data());  // each break is FF 00 00
    expect_rings_sound();
    type("\n");
    EXPECT_EQ(read().back(), '\n');
    expect_rings_sound();
}

TEST_F(NttyRings, ExternalProcessingNeverHandsOutMoreThanTheRingHolds)
{
    ktermios t = standard_termios();
    t.c_lflag |= EXTPROC;
    set_termios(t);
    EXPECT_EQ(type(std::string(4098, 'e')), 4095) << "the rest waits in the flip buffer";
    expect_rings_sound();
    EXPECT_EQ(inq(), 4095);
    EXPECT_EQ(runs(read()), runs(std::string(4095, 'e')));
    expect_rings_sound();
    EXPECT_EQ(inq(), 0);
    EXPECT_EQ(type("xyz"), 3);
    EXPECT_EQ(read(), "xyz");
    EXPECT_EQ(inq(), 0);
}

TEST_F(NttyRings, LiteralNextEchoIsCommittedSoTheNextWriteSendsOnlyItsOwnBytes)
{
    type("\x16");
    EXPECT_EQ(echoed(), "^\b");
    expect_rings_sound();
    EXPECT_EQ(write("x"), 1);
    EXPECT_EQ(runs(echoed()), runs("x")) << "no stale echo bytes with the write";
    type("\x03\n");
    EXPECT_EQ(read(), "\x03\n");
}

TEST_F(NttyRings, LiteralNextWithoutEchoControlLeavesNoStaleEchoEither)
{
    ktermios t = standard_termios();
    t.c_lflag = (t.c_lflag & ~(ECHOCTL | ECHOE)) | ECHOPRT;
    set_termios(t);
    type("ab\x7f\x16");  // the literal-next key closes the ECHOPRT erase sequence
    EXPECT_EQ(echoed(), "ab\\b/");
    EXPECT_EQ(write("y"), 1);
    EXPECT_EQ(runs(echoed()), runs("y"));
}

// Erasing or reprinting a long line queues several echo bytes per character.
TEST_F(NttyRings, EchoOfEraseAndReprintOfALongLineFitsTheEchoRing)
{
    struct {
        const char* name;
        size_t len;
        const char* key;
        size_t echo_per_char;
        tcflag_word lflag_set;
    } cases[] = {
        {"kill rubs out every character", 1497, "\x15", 3, 0},
        {"reprint shows every character again", 2500, "\x12", 2, 0},
        {"kill of control characters rubs out two columns each", 1400, "\x15", 6, 0},
        {"ECHOPRT erase of one long multi-byte character", 3000, "\x7f", 4, ECHOPRT | 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktermios t = standard_termios();
        t.c_lflag |= c.lflag_set;
        if (c.lflag_set & ECHOPRT)
            t.c_iflag |= IUTF8;
        set_termios(t);
        std::string line;
        if (c.echo_per_char == 6 || *c.key == '\x12')
            line.assign(c.len, '\x01');  // queued as two echo bytes, shown as "^A"
        else if (c.lflag_set & ECHOPRT)
            line = "\xe0" + std::string(c.len - 1, '\x80');  // a lead byte and continuation bytes
        else
            line.assign(c.len, 'a');
        type(line);
        echoed();
        type(c.key);
        expect_rings_sound();
        std::string shown = echoed();
        if (c.lflag_set & ECHOPRT) {
            // "\\", the character byte by byte (each column stepped back), "/" once the line is empty.
            EXPECT_EQ(runs(shown), runs("\\" + line + "/"));
        } else if (*c.key == '\x12') {
            std::string again;
            for (size_t i = 0; i < c.len; i++)
                again += "^A";
            EXPECT_EQ(shown.size(), 4 + again.size());
            EXPECT_TRUE(shown == "^R\r\n" + again) << runs(shown.substr(0, 200));
        } else {
            std::string rubout;
            for (size_t i = 0; i < c.len * c.echo_per_char / 3; i++)
                rubout += "\b \b";
            EXPECT_EQ(runs(shown), runs(rubout));
        }
        EXPECT_EQ(write("z"), 1);
        EXPECT_EQ(runs(echoed()), runs("z")) << "nothing left behind in the echo ring";
        expect_rings_sound();
        ld()->flush_buffer(&tty);
        echoed();
    }
}

}  // namespace
}  // namespace varnu::test
