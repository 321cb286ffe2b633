// N_TTY as a user at a terminal meets it: what a line of keys gives the reader and what the
// terminal shows back, the non-canonical and raw modes that line editors switch to, input
// flags and markings, output translation, a full buffer, throttling and the read and write
// limits.
#include "n_tty_fixture.h"

#include <host_uaccess.h>

#include <uapi/varnu/ioctls.h>
#include <varnu/tty_flip.h>

#include <vector>

namespace varnu::test {
namespace {

// One row of the keyboard table. The test removes lflag_clear from the standard local flags first
// and adds lflag_set after, so a bit named in both would end up set.
struct KeyCase {
    const char* name;
    tcflag_word lflag_clear;
    tcflag_word lflag_set;
    const char* keys;                // typed one key per receive pass, as a UART delivers them
    std::vector<std::string> reads;  // successive reads; "" is a read of 0 (end of file)
    const char* echo;
};

TEST_F(NttyTerminal, CanonicalKeysGiveTheseLinesAndThisEcho)
{
    // The tab rows count from column 0: in "a\t" the tab runs from column 1 to 8 and is erased
    // with seven backspaces, in "\tab\t" the second runs from 10 to 16 and takes six. Literals are
    // split where a hex digit follows an escape, because a hex escape takes in the hex digits
    // behind it: "\x7fc" would be one escape, not DEL and c.
    const KeyCase cases[] = {
        {"erase removes one character and rubs it out", 0, 0, "ab\x7f" "c\n", {"ac\n"}, "ab\b \bc\r\n"},
        {"erase without ECHOE echoes the erase character", ECHOE, 0, "ab\x7f\n", {"a\n"}, "ab^?\r\n"},
        {"erase on an empty line does nothing", 0, 0, "\x7f" "a\n", {"a\n"}, "a\r\n"},
        {"kill with ECHOKE rubs out the whole line", 0, 0, "abc\x15x\n", {"x\n"},
         "abc\b \b\b \b\b \bx\r\n"},
        {"kill without ECHOKE echoes the kill character and a newline", ECHOKE, 0, "abc\x15x\n", {"x\n"},
         "abc^U\r\nx\r\n"},
        {"kill without ECHOK echoes the kill character only", ECHOKE | ECHOK, 0, "abc\x15x\n", {"x\n"},
         "abc^Ux\r\n"},
        {"word erase stops at the blank before the word", 0, 0, "foo bar\x17\n", {"foo \n"},
         "foo bar\b \b\b \b\b \b\r\n"},
        {"word erase takes the blanks after a word with it", 0, 0, "foo  \x17\n", {"\n"},
         "foo  \b \b\b \b\b \b\b \b\b \b\r\n"},
        {"a control character echoes as ^X and erases two columns", 0, 0, "\x01\x7f\n", {"\n"},
         "^A\b \b\b \b\r\n"},
        {"a tab is erased back to its start column", 0, 0, "a\t\x7f\n", {"a\n"}, "a\t\b\b\b\b\b\b\b\r\n"},
        {"a tab after a tab is erased by the columns since that tab", 0, 0, "\tab\t\x7f\n", {"\tab\n"},
         "\tab\t\b\b\b\b\b\b\r\n"},
        {"carriage return ends the line as a newline (ICRNL)", 0, 0, "hi\r", {"hi\n"}, "hi\r\n"},
        {"EOF on an empty line reads as end of file", 0, 0, "\x04", {""}, ""},
        {"EOF after text returns the text without a newline", 0, 0, "ab\x04" "cd\n", {"ab", "cd\n"}, "abcd\r\n"},
        {"literal next takes a signal character as data", 0, 0, "\x16\x03\n", {"\x03\n"}, "^\b^C\r\n"},
        {"literal next takes erase as data", 0, 0, "a\x16\x7f\n", {"a\x7f\n"}, "a^\b^?\r\n"},
        {"reprint shows the line again on a new line", 0, 0, "ab\x12\n", {"ab\n"}, "ab^R\r\nab\r\n"},
        {"ECHOPRT shows erased characters between \\ and /", ECHOE, ECHOPRT, "abc\x7f\x7f" "d\n", {"ad\n"},
         "abc\\cb/d\r\n"},
        {"ECHONL without ECHO echoes only the newline", ECHO, ECHONL, "ab\n", {"ab\n"}, "\r\n"},
        {"without ECHO nothing is echoed", ECHO, 0, "ab\x7f\n", {"a\n"}, ""},
        {"without IEXTEN word erase and literal next are data", IEXTEN, 0, "a\x17\x16\n", {"a\x17\x16\n"},
         "a^W^V\r\n"},
        {"the interrupt character discards the line and echoes ^C", 0, 0, "abc\x03x\n", {"x\n"}, "abc^Cx\r\n"},
        {"with NOFLSH the interrupt character keeps the line", 0, NOFLSH, "ab\x03" "c\n", {"abc\n"},
         "ab^Cc\r\n"},
        {"without ISIG the interrupt character is data", ISIG, 0, "a\x03\n", {"a\x03\n"}, "a^C\r\n"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ktermios t = standard_termios();
        t.c_lflag = (t.c_lflag & ~c.lflag_clear) | c.lflag_set;
        set_termios(t);
        for (const char* k = c.keys; *k; k++)
            ASSERT_EQ(type(std::string(1, *k)), 1);
        for (const std::string& want : c.reads) {
            ssize_t err;
            // A row's "" stands for ^D on an empty line: the status of 0 checked with it separates
            // that end of file from a read that failed.
            EXPECT_EQ(read(8192, &err), want);
            EXPECT_EQ(err, 0);
        }
        // -EAGAIN rather than 0: the queue is empty but the terminal is not at end of file, so the
        // EOF mark of a ^D row was used up by its own read.
        EXPECT_EQ(read_result(), -EAGAIN) << "nothing more to read";
        EXPECT_EQ(echoed(), c.echo);
        // Termios is rebuilt for each row but queued input is not, so whatever a failed row leaves
        // behind is dropped here before the next one types.
        ld()->flush_buffer(&tty);
    }
}

TEST_F(NttyTerminal, KeysInOneReceivePassEditAsKeysOneByOne)
{
    EXPECT_EQ(type("helo\x7flo wrld\x17world\r"), 19);
    EXPECT_EQ(read(), "hello world\n");
    EXPECT_EQ(echoed(), "helo\b \blo wrld\b \b\b \b\b \b\b \bworld\r\n");
}

TEST_F(NttyTerminal, ALineIsReadInPiecesWhenTheBufferIsSmall)
{
    type("abcdef\n");
    EXPECT_EQ(read(4), "abcd");
    EXPECT_EQ(read(4), "ef\n");
    EXPECT_EQ(read_result(), -EAGAIN);
}

TEST_F(NttyTerminal, StopAndStartCharactersControlOutputAndAreNotQueued)
{
    // The "a" stays queued as an unfinished line through the stop, the start and the termios
    // change. The final read of "ab\n" therefore also shows that neither ^S nor ^Q entered the
    // line.
    type("a\x13");
    EXPECT_TRUE(tty.stopped);
    type("\x11");
    EXPECT_FALSE(tty.stopped);

    ktermios t = standard_termios();
    t.c_iflag |= IXANY;
    set_termios(t);
    type("\x13");
    type("b\n");
    EXPECT_FALSE(tty.stopped) << "with IXANY any key restarts output";
    EXPECT_EQ(read(), "ab\n");
}

TEST_F(NttyTerminal, TurningIxonOffRestartsOutputStoppedByTheUser)
{
    type("\x13");
    ASSERT_TRUE(tty.stopped);
    // Once IXON is off the start character is no longer special, so a stop left in place could not
    // be lifted with it. The termios change itself has to restart output.
    ktermios t = standard_termios();
    t.c_iflag &= ~IXON;
    set_termios(t);
    EXPECT_FALSE(tty.stopped);
}

TEST_F(NttyTerminal, InputTranslations)
{
    struct {
        const char* name;
        tcflag_word iflag;
        const char* keys;
        const char* line;
    } cases[] = {
        {"IGNCR drops carriage returns", IGNCR, "a\rb\n", "ab\n"},
        {"INLCR and ICRNL swap newline and carriage return", INLCR | ICRNL, "a\nb\r", "a\rb\n"},
        {"without ICRNL a carriage return is data", 0, "a\rb\n", "a\rb\n"},
        {"ISTRIP clears the eighth bit", ISTRIP, "\xe1\xe2\n", "ab\n"},
        {"IUCLC lowers capitals", IUCLC, "AbC\n", "abc\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktermios t = standard_termios();
        // The input flags are replaced, not added to, so ICRNL is on only in the row that names
        // it. In that row both translations apply at once: the newline typed after "a" becomes a
        // CR and does not end the line, the CR after "b" becomes the newline that does.
        t.c_iflag = c.iflag;
        set_termios(t);
        type(c.keys);
        EXPECT_EQ(read(), c.line);
        echoed();
    }
}

TEST_F(NttyTerminal, CountOfReadableBytesLeavesEndOfFileMarksOut)
{
    int n = -1;
    type("ab\x04" "cd");
    ASSERT_EQ(ld()->ioctl(&tty, &file, TIOCINQ, reinterpret_cast<unsigned long>(&n)), 0);
    EXPECT_EQ(n, 2) << "only the completed line counts, its EOF mark not";
    type("\n");
    ASSERT_EQ(ld()->ioctl(&tty, &file, TIOCINQ, reinterpret_cast<unsigned long>(&n)), 0);
    EXPECT_EQ(n, 5);

    // A bad pointer faults without losing the line.
    int unmapped = 0;
    host::user_unmapped = reinterpret_cast<const char*>(&unmapped);
    host::user_unmapped_len = sizeof(unmapped);
    EXPECT_EQ(ld()->ioctl(&tty, &file, TIOCINQ, reinterpret_cast<unsigned long>(&unmapped)), -EFAULT);
    char bad[8];
    host::user_unmapped = bad;
    host::user_unmapped_len = sizeof(bad);
    EXPECT_EQ(ld()->read(&tty, &file, reinterpret_cast<u8*>(bad), sizeof(bad)), -EFAULT);
    // These are globals that point at local variables of this test, so they are cleared before the
    // next good read and before the variables go out of scope.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(read(), "ab");
}

// ---- non-canonical and raw modes ----

ktermios line_editor_termios()
{
    // What a shell's line editor sets: no canonical mode, no echo; signals and ICRNL stay.
    ktermios t = standard_termios();
    t.c_lflag &= ~(ICANON | ECHO | ECHONL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

TEST_F(NttyTerminal, LineEditorModeHandsOverEveryKeyAtOnceWithoutEcho)
{
    set_termios(line_editor_termios());
    type("a");
    EXPECT_EQ(read(), "a");
    type("\x7f\x1b[D\r");
    EXPECT_EQ(read(), "\x7f\x1b[D\n");
    EXPECT_EQ(echoed(), "");
    // NOFLSH is not set, so the interrupt throws away the unread "x" before "y" arrives, and the
    // driver is flushed once with it.
    type("x\x03y");
    EXPECT_EQ(read(), "y") << "the interrupt character still signals and flushes";
    EXPECT_EQ(fake.flushes, 1);
}

TEST_F(NttyTerminal, SwitchingToCanonicalModeMakesPendingBytesALine)
{
    set_termios(line_editor_termios());
    type("ab");
    // The two bytes were typed without a newline. A canonical reader would wait for one, so the
    // switch itself has to end them as a line, and no newline is added to what is read.
    set_termios(standard_termios());
    EXPECT_EQ(read(), "ab");
    type("c\n");
    EXPECT_EQ(read(), "c\n");
}

TEST_F(NttyTerminal, RealRawModePassesEveryByteUnchanged)
{
    ktermios t = standard_termios();
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    set_termios(t);
    // The length is passed because the bytes contain a NUL; built from the literal alone the
    // string would end after five bytes.
    const std::string bytes("\x03\x11\r\n\xff\x00\x7f", 7);
    EXPECT_EQ(type(bytes), 7);
    EXPECT_EQ(read(), bytes);
    EXPECT_EQ(echoed(), "");
}

TEST_F(NttyTerminal, ReadTimingOfMinAndTime)
{
    file.f_flags = O_RDWR;  // a blocking file: only VMIN and VTIME decide
    ktermios t = line_editor_termios();
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    set_termios(t);
    EXPECT_EQ(read_result(), 0) << "VMIN=0 VTIME=0 returns at once with nothing";
    type("xy");
    EXPECT_EQ(read(), "xy");

    t.c_cc[VMIN] = 2;
    set_termios(t);
    type("abc");
    EXPECT_EQ(read(), "abc") << "at least VMIN, and all that is there";
}

TEST_F(NttyTerminal, MarkingOfBreaksAndParityErrors)
{
    struct {
        const char* name;
        tcflag_word iflag;
        char flag;
        const char* got;
        size_t len;
    } cases[] = {
        {"PARMRK marks a parity error as FF 00 x", INPCK | PARMRK, TTY_PARITY, "\xff\x00x", 3},
        {"INPCK alone turns a parity error into 00", INPCK, TTY_PARITY, "\x00", 1},
        {"IGNPAR drops a character with a parity error", INPCK | IGNPAR, TTY_PARITY, "", 0},
        {"without INPCK the character goes through", 0, TTY_FRAME, "x", 1},
        {"a break without BRKINT reads as 00", 0, TTY_BREAK, "\x00", 1},
        {"PARMRK marks a break as FF 00 00", PARMRK, TTY_BREAK, "\xff\x00\x00", 3},
        {"IGNBRK drops a break", IGNBRK, TTY_BREAK, "", 0},
        {"BRKINT turns a break into an interrupt, not data", BRKINT, TTY_BREAK, "", 0},
        {"an overrun is counted, not queued", 0, TTY_OVERRUN, "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktermios t = line_editor_termios();
        t.c_iflag = c.iflag;
        set_termios(t);
        // The "x" carries the row's flag and a normal FF follows it, which proves that input goes
        // on after the first byte was marked, replaced or dropped. For a parity error under PARMRK
        // the whole read is FF 00 78 FF FF: the doubling lets a reader tell a real FF from the
        // start of a mark.
        char flags[2] = {c.flag, TTY_NORMAL};
        EXPECT_EQ(type("x\xff", flags), 2);
        std::string want(c.got, c.len);
        want += (c.iflag & PARMRK) ? std::string("\xff\xff", 2) : std::string("\xff");
        EXPECT_EQ(read(), want) << "and a real FF is doubled under PARMRK";
    }
}

// ---- limits ----

TEST_F(NttyTerminal, AFullCanonicalBufferStillTakesEraseAndNewline)
{
    fake.room = 0;  // echoes are not the point here
    EXPECT_EQ(type(std::string(5000, 'a')), 5000) << "the last byte is replaced, nothing is refused";
    // The erase shortens the full line by one and the newline then finds room. Without the erase,
    // as in the paste test below, the newline replaces the last byte and the line is READ_BUF_SIZE
    // - 1 long.
    type("\x7f");
    type("\n");
    std::string line = read();
    // The full ring holds READ_BUF_SIZE - 1 bytes and keeps one free for the character that
    // replaces the last: the erase finds one byte fewer.
    ASSERT_EQ(line.size(), READ_BUF_SIZE - 2);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find_first_not_of('a'), line.size() - 1);
}

TEST_F(NttyTerminal, AFloodOfRawInputThrottlesTheDriverUntilTheReaderDrains)
{
    // Canonical mode would take all 6000 bytes by replacing the last one, as in the test above;
    // outside it the surplus is refused and the driver has to be throttled.
    set_termios(line_editor_termios());
    std::string flood(6000, 'z');
    int taken = type(flood);
    EXPECT_EQ(taken, int(READ_BUF_SIZE) - 1) << "the rest stays in the flip buffer";
    EXPECT_EQ(fake.throttles, 1);
    EXPECT_TRUE(tty_flag(&tty, TTYF_THROTTLED));
    // With a READ_BUF_SIZE of 4096 the first pass takes 4095 bytes: this read leaves 2095, the
    // next empties the ring and unthrottles, and the 1905 bytes refused before are typed again
    // from offset taken.
    EXPECT_EQ(read(2000).size(), 2000u);
    EXPECT_EQ(fake.unthrottles, 0) << "still more than the unthrottle mark unread";
    EXPECT_EQ(read().size(), size_t(taken) - 2000);
    EXPECT_EQ(fake.unthrottles, 1);
    EXPECT_EQ(type(flood.substr(size_t(taken))), 6000 - taken);
    EXPECT_EQ(read().size(), size_t(6000 - taken)) << "nothing lost";
}

TEST_F(NttyTerminal, ALongPasteEchoesWholeAndAStuckTerminalDropsTheOldestEchoes)
{
    const std::string paste(600, 'p');
    EXPECT_EQ(type(paste), 600);
    EXPECT_EQ(echoed(), paste) << "every key echoed, in order";
    ld()->flush_buffer(&tty);

    // With no room the driver accepts no echo, so the echoes pile up in the echo ring and the
    // oldest give way. Room is given back before the CR, whose echo pushes out what is still
    // queued; nothing but "q" before the closing CR LF shows that the remaining echoes came out
    // whole.
    fake.room = 0;
    type(std::string(5000, 'q'));
    fake.room = 1u << 20;
    type("\r");
    std::string shown = echoed();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_LT(shown.size(), 4096u) << "the oldest echoes were dropped, not queued for ever";
    EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n");
    EXPECT_EQ(shown.find_first_not_of('q'), shown.size() - 2);
    EXPECT_EQ(read().size(), READ_BUF_SIZE - 1) << "the input itself is kept, as much as the ring holds";
}

// ---- output ----

TEST_F(NttyTerminal, OutputTranslations)
{
    struct {
        const char* name;
        tcflag_word oflag;
        const char* in;
        const char* out;
    } cases[] = {
        {"ONLCR sends newline as CR LF", OPOST | ONLCR, "a\nb", "a\r\nb"},
        {"XTABS expands a tab at column 3 to 5 blanks", OPOST | XTABS, "abc\td", "abc     d"},
        {"a tab is sent as it is without XTABS", OPOST, "ab\tc", "ab\tc"},
        {"OCRNL sends carriage return as newline", OPOST | OCRNL, "a\rb", "a\nb"},
        {"ONOCR drops a carriage return at column 0", OPOST | ONOCR, "\ra\r", "a\r"},
        {"OLCUC raises lower case", OPOST | OLCUC, "abc1", "ABC1"},
        {"without OPOST nothing is translated", ONLCR | OLCUC, "a\nb", "a\nb"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ktermios t = standard_termios();
        t.c_oflag = c.oflag;
        set_termios(t);
        // The column carries over from earlier output, and two results depend on it: a tab after
        // "abc" gives 8 - 3 = 5 blanks only if the row began at 0, and ONOCR drops the first CR
        // only there.
        ld()->write(&tty, &file, reinterpret_cast<const u8*>("\r"), 1);  // column 0
        echoed();
        EXPECT_EQ(write(c.in), ssize_t(strlen(c.in)));
        EXPECT_EQ(echoed(), c.out);
    }
}

TEST_F(NttyTerminal, EchoedTabsCountFromThePromptColumn)
{
    write("$ ");  // the prompt leaves the column at 2
    echoed();
    type("\t");
    type("\x7f");
    EXPECT_EQ(echoed(), "\t\b\b\b\b\b\b") << "from column 8 back to column 2";
}

TEST_F(NttyTerminal, AStoppedTerminalTakesWhatFitsAndThenRefusesNonBlockingWriters)
{
    fake.room = 10;
    EXPECT_EQ(write(std::string(100, 'x')), 10);
    EXPECT_EQ(write("more"), -EAGAIN);
    fake.room = 2;
    // The "a" uses one of the two free places and CR LF needs two, so the write stops before the
    // newline and reports one byte.
    EXPECT_EQ(write("a\nb"), 1) << "a CR LF that does not fit whole is not split";
    EXPECT_EQ(echoed(), std::string(10, 'x') + "a");
}

}  // namespace
}  // namespace varnu::test
