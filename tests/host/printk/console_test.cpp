// Consoles: "console=" selection, registration and replay, the boot-console hand-over,
// level filtering and the dropped-messages line.
#include <gtest/gtest.h>

#include <string>

#include <host_hooks.h>
#include <varnu/console.h>
#include <varnu/printk.h>
#include <varnu/string.h>

#include "../../../kernel/printk/internal.h"
#include "test_clock.h"

using namespace varnu;

namespace {

// A console that keeps what it was given.
struct test_console {
    console con = {};
    std::string out;
    std::string setup_options;
    int setups = 0;

    test_console(const char* name, int index, u16 flags, bool has_device = false)
    {
        strcpy(con.name, name);
        con.index = s16(index);
        con.flags = flags;
        // The callbacks are capture-less lambdas, so they find their object only through this
        // pointer. A copied test_console would still write into the one it was copied from, and
        // the object has to outlive its registration.
        con.data = this;
        con.write = [](console* c, const char* text, unsigned len) {
            static_cast<test_console*>(c->data)->out.append(text, len);
        };
        con.setup = [](console* c, char* options) {
            auto* t = static_cast<test_console*>(c->data);
            t->setups++;
            // A null option pointer is recorded as "(null)", which keeps it apart from the empty
            // string that setup_options holds before setup has run.
            t->setup_options = options ? options : "(null)";
            return 0;
        };
        if (has_device)
            con.device = [](console*, int*) -> tty_driver* { return nullptr; };
    }
    bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log ring, the console list and the options are globals, so the reset runs before and
        // after each test and neither side relies on its neighbour.
        printk_test_reset();
        printktest::fake_clock_ns = 0;
        printk_time = 0;  // no time prefix: compare plain lines
    }
    void TearDown() override { printk_test_reset(); }
    static void option(const char* text)
    {
        // The slots are writable and stay valid after the helper returns. They are reused in turn:
        // the ninth call gets slot 8 % 8 = 0 and overwrites the first text. A text may have at
        // most 63 characters plus its terminator.
        static char storage[8][64];
        static int next;
        char* buf = storage[next++ % 8];
        strcpy(buf, text);
        EXPECT_EQ(console_option(buf), 1);
    }
};

TEST_F(ConsoleTest, ConsoleOptionSelectsNameIndexAndOptions)
{
    option("ttyS0,115200");
    // Index -1 leaves the line open, so registration fills in the one the option named, here 0.
    test_console serial("ttyS", -1, 0, true);
    register_console(&serial.con);
    EXPECT_TRUE(serial.con.flags & CONSOLE_ENABLED);
    EXPECT_TRUE(serial.con.flags & CONSOLE_DEVICE);
    EXPECT_EQ(serial.con.index, 0);
    EXPECT_EQ(serial.setup_options, "115200");
    EXPECT_EQ(console_set_on_cmdline, 1);
    EXPECT_TRUE(serial.has("printk: console [ttyS0] enabled\n")) << serial.out;
    unregister_console(&serial.con);

    // A bare number names a serial line.
    printk_test_reset();
    option("1");
    test_console line1("ttyS", 1, 0, true);
    register_console(&line1.con);
    EXPECT_TRUE(line1.con.flags & CONSOLE_DEVICE);
    EXPECT_EQ(line1.setup_options, "(null)");
    unregister_console(&line1.con);
}

// Whether any record in the ring holds the text.
bool logged(const std::string& want)
{
    // The sequence number and the byte position advance together, and the number ends the walk. On
    // an empty ring oldest_seq equals next_seq and the answer is false at once.
    u32 idx = oldest_idx;
    for (u64 seq = oldest_seq; seq != next_seq; seq++, idx = log_next(idx)) {
        const printk_log_record* r = log_record_at(idx);
        if (std::string(log_text(r), r->text_len).find(want) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(ConsoleTest, ConsoleIndexBeyondALineNumberIsRefused)
{
    // The rows sit on both sides of the limit. 32767 is the largest signed 16-bit value,
    // 2147483648 is one past the signed 32-bit range, and 99999999999 does not fit in 32 bits at
    // all.
    struct {
        const char* option;
        int index;  // -1: refused
    } cases[] = {
        {"ttyS7", 7},
        {"ttyS32767,9600", 32767},
        {"ttyS32768", -1},
        {"ttyS65536", -1},  // would wrap onto line 0
        {"ttyS2147483648", -1},
        {"ttyS99999999999", -1},
        {"99999999999,115200", -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.option);
        // An accepted row leaves console_set_on_cmdline at 1, and the refused rows after it expect
        // 0.
        printk_test_reset();
        option(c.option);
        test_console serial("ttyS", -1, 0, true);
        register_console(&serial.con);
        if (c.index >= 0) {
            EXPECT_EQ(serial.con.index, c.index);
            EXPECT_TRUE(serial.con.flags & CONSOLE_DEVICE);
            EXPECT_EQ(console_set_on_cmdline, 1);
            EXPECT_FALSE(logged("out of range"));
        } else {
            // Nothing was added: the console is chosen as if no option had been given.
            EXPECT_EQ(serial.con.index, 0);
            EXPECT_EQ(console_set_on_cmdline, 0);
            std::string name = c.option;
            // Rebuilds the name as the message prints it: options are cut off and a bare number
            // gets its "ttyS". "99999999999,115200" becomes "99999999999" and then
            // "ttyS99999999999". Without a comma, find gives npos and the whole name stays.
            name = name.substr(0, name.find(','));
            if (isdigit(name[0]))
                name = "ttyS" + name;
            EXPECT_TRUE(logged("printk: console=" + name +
                               ": line number out of range (at most 32767)"));
        }
        unregister_console(&serial.con);
    }
}

TEST_F(ConsoleTest, NullSelectsTtynullWithoutCommandLineFlag)
{
    option("null");
    EXPECT_EQ(console_set_on_cmdline, 0);
    // With no option given, a ttyS console registered first would be taken. Here the preference
    // for ttynull already exists, so being first is not enough.
    test_console serial("ttyS", 0, 0, true);
    register_console(&serial.con);
    EXPECT_FALSE(serial.con.flags & CONSOLE_ENABLED);  // not the chosen one
    test_console tn("ttynull", 0, 0, true);
    register_console(&tn.con);
    EXPECT_TRUE(tn.con.flags & CONSOLE_DEVICE);
    unregister_console(&tn.con);
}

TEST_F(ConsoleTest, LaterConsoleOptionIsTheConsoleDevice)
{
    option("ttyS0");
    option("ttyS1");
    test_console s0("ttyS", 0, 0, true), s1("ttyS", 1, 0, true);
    register_console(&s0.con);
    register_console(&s1.con);
    // Every console named by an option is enabled and gets output, but CONSOLE_DEVICE goes to the
    // last one named only.
    EXPECT_TRUE(s0.con.flags & CONSOLE_ENABLED);
    EXPECT_FALSE(s0.con.flags & CONSOLE_DEVICE);
    EXPECT_TRUE(s1.con.flags & CONSOLE_DEVICE);
    EXPECT_EQ(console_drivers, &s1.con);  // the console device heads the list
    printk("both see this\n");
    EXPECT_TRUE(s0.has("both see this\n"));
    EXPECT_TRUE(s1.has("both see this\n"));
    unregister_console(&s1.con);
    unregister_console(&s0.con);
}

TEST_F(ConsoleTest, NinthDistinctPreferredConsoleIsRefused)
{
    // Eight different names fill the table. A name already in it must be recognised before the
    // table is found full, or the second "c" below would be refused like "i".
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (const char* n : names)
        EXPECT_EQ(console_add_preferred(n, 0, nullptr), 0);
    EXPECT_EQ(console_add_preferred("i", 0, nullptr), -E2BIG);
    EXPECT_EQ(console_add_preferred("c", 0, nullptr), 0);  // named again: fine
}

// The udbg-style boot console: write only, replay, enabled, boot, any time.
constexpr u16 UDBG_FLAGS = CONSOLE_REPLAY | CONSOLE_ENABLED | CONSOLE_BOOT | CONSOLE_ANYTIME;

TEST_F(ConsoleTest, BootConsoleReplaysAndIsReplacedByRealConsole)
{
    // No console exists yet, so this line only reaches the ring. The boot console gets it later
    // through CONSOLE_REPLAY.
    printk("before any console\n");
    test_console udbg("udbg", 0, UDBG_FLAGS);
    // A console may come without a setup callback; registration has to accept the null pointer.
    udbg.con.setup = nullptr;
    register_console(&udbg.con);
    EXPECT_TRUE(udbg.has("before any console\n")) << udbg.out;
    EXPECT_TRUE(udbg.has("printk: bootconsole [udbg0] enabled\n"));

    option("ttyS0,115200");
    // CONSOLE_REPLAY is set on purpose: the real console asks for the old log and still must not
    // get it, because a boot console was there before it.
    test_console serial("ttyS", -1, CONSOLE_REPLAY, true);
    register_console(&serial.con);
    // The boot console showed the old messages: the real one does not replay them.
    EXPECT_FALSE(serial.has("before any console")) << serial.out;
    // Both usually drive one line: the hand-over is told once, on the console that stays,
    // and the boot console's output ends before it.
    EXPECT_EQ(serial.out, "printk: console [ttyS0] enabled\nprintk: bootconsole [udbg0] disabled\n");
    EXPECT_FALSE(udbg.has("ttyS0")) << udbg.out;
    EXPECT_FALSE(udbg.has("disabled")) << udbg.out;
    EXPECT_EQ(console_drivers, &serial.con);
    EXPECT_EQ(serial.con.next, nullptr);  // the boot console is gone

    printk("after hand-over\n");
    EXPECT_TRUE(serial.has("after hand-over\n"));
    EXPECT_FALSE(udbg.has("after hand-over"));
    unregister_console(&serial.con);
}

TEST_F(ConsoleTest, KeepBootconLeavesBootConsoleRegistered)
{
    // Called directly with null, as the option carries no value. It has to come before the real
    // console registers, since that is when boot consoles are dropped.
    EXPECT_EQ(keep_bootcon_option(nullptr), 0);
    test_console udbg("udbg", 0, UDBG_FLAGS);
    register_console(&udbg.con);
    option("ttyS0");
    test_console serial("ttyS", -1, 0, true);
    register_console(&serial.con);
    printk("both\n");
    EXPECT_TRUE(udbg.has("both\n"));
    EXPECT_TRUE(serial.has("both\n"));
    EXPECT_FALSE(udbg.has("disabled"));
    unregister_console(&serial.con);
    unregister_console(&udbg.con);
}

TEST_F(ConsoleTest, ReplayingConsoleAloneGetsTheOldLog)
{
    // Both consoles are named so that both are enabled; otherwise the second would not be taken
    // next to the first.
    option("first0");
    option("late0");
    test_console first("first", 0, 0, true);
    register_console(&first.con);
    printk("old message\n");
    test_console late("late", 0, CONSOLE_REPLAY, true);
    register_console(&late.con);
    EXPECT_TRUE(late.has("old message\n"));
    // The other console saw the old message once, not again during the replay.
    size_t pos = first.out.find("old message");
    // This must stop the test: npos + 1 wraps to 0, so the search below would start over, find
    // nothing and pass.
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(first.out.find("old message", pos + 1), std::string::npos);
    EXPECT_TRUE(first.has("printk: console [late0] enabled\n"));
    unregister_console(&late.con);
    unregister_console(&first.con);
}

// A driver that takes its line over unregisters the line's console and registers it again;
// what was printed in between reaches the console when it is back, once.
TEST_F(ConsoleTest, RecordsPrintedWhileNoConsoleIsRegisteredWaitForTheNext)
{
    option("ttyS0");
    // CONSOLE_REPLAY is not set. The line printed in between arrives because no console has shown
    // it yet, not because the old log is replayed.
    test_console serial("ttyS", -1, 0, true);
    register_console(&serial.con);
    unregister_console(&serial.con);
    printk("ttyS0 at MMIO 0xe0004500 is a 16550A\n");
    EXPECT_FALSE(serial.has("16550A"));
    register_console(&serial.con);
    const std::string line = "ttyS0 at MMIO 0xe0004500 is a 16550A\n";
    size_t pos = serial.out.find(line);
    ASSERT_NE(pos, std::string::npos) << serial.out;
    EXPECT_EQ(serial.out.find(line, pos + line.size()), std::string::npos);
    // Searching from pos skips the "enabled" line of the first registration and shows that the
    // waiting record comes out before the second one.
    EXPECT_NE(serial.out.find("printk: console [ttyS0] enabled", pos), std::string::npos);
    unregister_console(&serial.con);
}

TEST_F(ConsoleTest, DuplicateAndLateBootRegistrationsAreRefused)
{
    test_console serial("ttyS", 0, 0, true);
    register_console(&serial.con);
    register_console(&serial.con);
    EXPECT_TRUE(serial.has("------------[ cut here ]------------\n"));
    EXPECT_TRUE(serial.has("console 'ttyS0' already registered\n")) << serial.out;
    // A console linked in twice would have itself as next, and a walk along the list would never
    // end.
    EXPECT_EQ(serial.con.next, nullptr);

    test_console boot("early", 0, UDBG_FLAGS);
    register_console(&boot.con);
    EXPECT_TRUE(serial.has("printk: Too late to register bootconsole early0\n"));
    EXPECT_EQ(serial.con.next, nullptr);
    // Although its flags ask for a replay, a refused boot console must not be written to at all.
    EXPECT_EQ(boot.out, "");
    unregister_console(&serial.con);
}

TEST_F(ConsoleTest, LevelFilterSkipsConsolesButKeepsRecords)
{
    test_console c("ttyS", 0, 0, true);
    register_console(&c.con);
    console_loglevel = 4;
    u64 before = next_seq;
    // The level digit comes from %c, so the prefix exists only once the text is formatted. Level 3
    // gives "\001" "3level 3", which is below 4 and shown; level 4 is stored but not shown.
    for (int level = 0; level <= 7; level++)
        printk("\001%clevel %d\n", '0' + level, level);
    EXPECT_EQ(next_seq - before, 8u);
    for (int level = 0; level <= 7; level++)
        EXPECT_EQ(c.has("level " + std::to_string(level) + "\n"), level < 4) << level;

    // Overrides the limit, which is still 4, so even a level 7 message reaches the console.
    ignore_loglevel = 1;
    printk(KERN_DEBUG "debug shown\n");
    EXPECT_TRUE(c.has("debug shown\n"));
    unregister_console(&c.con);
}

TEST_F(ConsoleTest, DroppedMessagesLineCountsLostRecords)
{
    // Static, because log_buf still points here when the test body has returned and TearDown has
    // yet to run. The alignment suits the record headers.
    alignas(4) static char small[1024];
    log_buf = small;
    log_buf_len = sizeof(small);
    test_console c("ttyS", 0, 0, true);
    register_console(&c.con);
    // Removes the "enabled" line, so that the dropped-messages line can be expected at the very
    // start of the output.
    c.out.clear();

    // While the console lock is held, printk only stores. The 40 records of 48 bytes need 1920
    // bytes, so the 1024-byte ring overwrites the oldest before the console has seen them.
    console_lock();
    u64 start = next_seq;
    for (int i = 0; i < 40; i++)
        printk("message %02d padded to some length\n", i);
    // Message 00 has the number start, so the difference is both the count of lost messages and
    // the number of the first one kept. If 19 are lost, the output goes on with "message 19".
    u64 lost = oldest_seq - start;
    ASSERT_GT(lost, 0u);
    console_unlock();
    std::string want = "** " + std::to_string(lost) + " printk messages dropped **\n";
    EXPECT_EQ(c.out.substr(0, want.size()), want) << c.out;
    char first[16];
    snprintf(first, sizeof(first), "message %02d", int(lost));
    EXPECT_EQ(c.out.substr(want.size(), 10), first);
    EXPECT_TRUE(c.has("message 39"));
    unregister_console(&c.con);
}

TEST_F(ConsoleTest, TimeStampPrefix)
{
    // SetUp turned the prefix off. With the fake clock at 0 the stamp is exactly 0.000000.
    printk_time = 1;
    test_console c("ttyS", 0, 0, true);
    register_console(&c.con);
    printk("stamped\n");
    EXPECT_TRUE(c.has("[    0.000000] stamped\n")) << c.out;
    unregister_console(&c.con);
}

TEST_F(ConsoleTest, MsgFormatSyslogAddsPriority)
{
    char syslog[] = "syslog", other[] = "other", deflt[] = "default";
    test_console c("ttyS", 0, 0, true);
    register_console(&c.con);
    EXPECT_EQ(console_msg_format_option(syslog), 1);
    printk(KERN_ERR "prio\n");
    EXPECT_TRUE(c.has("<3>prio\n")) << c.out;
    // An unknown word is accepted with 1 but changes nothing, so the syslog form stays in force
    // for the next message.
    EXPECT_EQ(console_msg_format_option(other), 1);
    printk(KERN_ERR "still\n");
    EXPECT_TRUE(c.has("<3>still\n"));
    EXPECT_EQ(console_msg_format_option(deflt), 1);
    printk(KERN_ERR "plain\n");
    // The leading newline proves that "plain" starts its line, with no "<3>" in front.
    EXPECT_TRUE(c.has("\nplain\n"));
    unregister_console(&c.con);
}

}  // namespace
