// Where the words of the boot command line go: kernel parameters, boot options, the early
// pass, and the first program's arguments and environment.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/start.h>

namespace varnu {
extern bool early_options_done;  // init/boot_options.cpp
}

using namespace varnu;

namespace {

struct BootWordsTest : ::testing::Test {
    std::string log;
    std::optional<varnu::host::console_capture> capture;
    std::vector<std::string> lines;  // keeps the cut words alive, as the boot line would
    bool flag = false;
    int number = 0;
    kernel_param params[2] = {
        {"flagp", nullptr, &param_ops_bool, 0644, -1, 0, &flag},
        {"number", nullptr, &param_ops_int, 0644, -1, 0, &number},
    };

    void SetUp() override
    {
        for (auto& s : init_argv)
            s = nullptr;
        for (auto& s : init_envp)
            s = nullptr;
        init_argv[0] = "init";
        init_envp[0] = "HOME=/";
        init_envp[1] = "TERM=varnu";
        init_program = ramdisk_program = nullptr;
        late_panic_kind = late_panic_option = nullptr;
        reset_devices = 0;
        rodata_protect = true;
        capture.emplace(&log);
    }

    void TearDown() override
    {
        capture.reset();
    }

    void boot(const std::string& line)
    {
        lines.reserve(8);
        lines.push_back(line);
        boot_main_parse(lines.back().data(), params, 2);
    }

    static std::vector<std::string> table(const char* const* t)
    {
        std::vector<std::string> v;
        for (; *t; t++)
            v.emplace_back(*t);
        return v;
    }
    std::vector<std::string> argv() const { return table(init_argv); }
    std::vector<std::string> envp() const { return table(init_envp); }
};

using V = std::vector<std::string>;

TEST_F(BootWordsTest, DestinationsOfWords)
{
    struct Case {
        const char* line;
        V argv;
        V envp;
    };
    const Case cases[] = {
        // Parameters and boot options are claimed; the rest goes to the first program.
        {"flagp number=3 single foo=bar", {"init", "single"}, {"HOME=/", "TERM=varnu", "foo=bar"}},
        // Same name replaces, HOME included.
        {"foo=1 HOME=/root foo=2", {"init"}, {"HOME=/root", "TERM=varnu", "foo=2"}},
        // A quoted value loses its quotes and keeps its spaces.
        {"msg=\"a b\"", {"init"}, {"HOME=/", "TERM=varnu", "msg=a b"}},
        // A dotted name is a parameter of a component that is not built in.
        {"comp.knob=1 comp.flag x.y=a.b", {"init"}, {"HOME=/", "TERM=varnu"}},
        // A dot in the value only does not count.
        {"ip=1.2.3.4", {"init"}, {"HOME=/", "TERM=varnu", "ip=1.2.3.4"}},
        // Early options are the early pass's business, with or without a value.
        {"quiet debug loglevel=3 keep_bootcon", {"init"}, {"HOME=/", "TERM=varnu"}},
        // An early option's name followed by more letters is not that option.
        {"quietly", {"init", "quietly"}, {"HOME=/", "TERM=varnu"}},
        // Everything after "--" is the program's, options and '=' words included.
        {"single -- rodata=off p q=r console=ttyS0", {"init", "single", "rodata=off", "p", "q=r", "console=ttyS0"},
         {"HOME=/", "TERM=varnu"}},
        // An option handler that does not consume the word lets it through.
        {"initcall_blacklist=foo", {"init"}, {"HOME=/", "TERM=varnu", "initcall_blacklist=foo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        boot(c.line);
        EXPECT_EQ(argv(), c.argv);
        EXPECT_EQ(envp(), c.envp);
        EXPECT_EQ(late_panic_kind, nullptr);
    }
    EXPECT_TRUE(flag);
    EXPECT_EQ(number, 3);
}

TEST_F(BootWordsTest, DottedNamePrintsNothing)
{
    boot("comp.knob=1 other.flag");
    EXPECT_EQ(log, "");
}

TEST_F(BootWordsTest, BadParameterDoesNotLoseInitArgs)
{
    boot("number=bad -- first second=2");
    EXPECT_NE(log.find("Booting kernel: `bad' invalid for parameter `number'\n"), std::string::npos)
        << log;
    EXPECT_EQ(argv(), (V{"init", "first", "second=2"}));
}

TEST_F(BootWordsTest, InitAndRdinitDropEarlierArguments)
{
    boot("a b init=/bin/sh c");
    EXPECT_STREQ(init_program, "/bin/sh");
    EXPECT_EQ(argv(), (V{"init", "c"}));
    boot("d rdinit=/sbin/firststage e");
    EXPECT_STREQ(ramdisk_program, "/sbin/firststage");
    EXPECT_EQ(argv(), (V{"init", "e"}));
}

TEST_F(BootWordsTest, InitDropsEveryArgumentSlot)
{
    // A full table, then init=: none of the old words may come back behind the new ones.
    std::string line;
    for (int i = 1; i <= 32; i++)
        line += "old" + std::to_string(i) + " ";
    line += "init=/x";
    for (int i = 1; i <= 32; i++)
        line += " new" + std::to_string(i);
    boot(line);
    EXPECT_EQ(late_panic_kind, nullptr);
    V want = {"init"};
    for (int i = 1; i <= 32; i++)
        want.push_back("new" + std::to_string(i));
    EXPECT_EQ(argv(), want);
}

TEST_F(BootWordsTest, OptionsOfTheStartCode)
{
    boot("reset_devices rodata=off");
    EXPECT_EQ(reset_devices, 1);
    EXPECT_FALSE(rodata_protect);
    boot("rodata=maybe");
    EXPECT_FALSE(rodata_protect);  // not a boolean: unchanged, but still consumed
    EXPECT_EQ(envp(), (V{"HOME=/", "TERM=varnu"}));
    EXPECT_EQ(argv(), (V{"init"}));

    boot("initcall_blacklist=x");
    EXPECT_NE(log.find("initcall_blacklist requires CONFIG_KALLSYMS\n"), std::string::npos);
}

TEST_F(BootWordsTest, ArgumentOverflow)
{
    std::string line;
    for (int i = 1; i <= 32; i++)
        line += "w" + std::to_string(i) + " ";
    boot(line);
    EXPECT_EQ(late_panic_kind, nullptr);
    EXPECT_EQ(argv().size(), 33u);

    boot("one_too_many later");
    EXPECT_STREQ(late_panic_kind, "init");
    EXPECT_STREQ(late_panic_option, "one_too_many");
    EXPECT_EQ(argv().size(), 33u);
    EXPECT_EQ(init_argv[MAX_INIT_ARGS + 1], nullptr);
}

TEST_F(BootWordsTest, EnvironmentOverflow)
{
    std::string line;
    for (int i = 1; i <= 31; i++)
        line += "e" + std::to_string(i) + "=v ";
    boot(line);
    EXPECT_EQ(late_panic_kind, nullptr);
    EXPECT_EQ(envp().size(), 33u);
    boot("e5=replaced");  // a known name still fits
    EXPECT_EQ(late_panic_kind, nullptr);

    boot("extra=1 after=2");
    EXPECT_STREQ(late_panic_kind, "env");
    EXPECT_STREQ(late_panic_option, "extra=1");
    EXPECT_EQ(envp().size(), 33u);
    EXPECT_EQ(init_envp[MAX_INIT_ENVS + 1], nullptr);
}

TEST_F(BootWordsTest, OverflowAfterDashes)
{
    std::string line = "--";
    for (int i = 1; i <= 33; i++)
        line += " a" + std::to_string(i);
    boot(line);
    EXPECT_STREQ(late_panic_kind, "init");
    EXPECT_STREQ(late_panic_option, "a33");
}

TEST(OptionTextRepair, PutsTheWordBackTogether)
{
    char plain[] = "name\0value";
    option_text_repair(plain, plain + 5, nullptr, nullptr);
    EXPECT_STREQ(plain, "name=value");

    char quoted[] = "name\0\"a b\0";
    option_text_repair(quoted, quoted + 6, nullptr, nullptr);
    EXPECT_STREQ(quoted, "name=a b");

    char bare[] = "word";
    option_text_repair(bare, nullptr, nullptr, nullptr);
    EXPECT_STREQ(bare, "word");
}

TEST_F(BootWordsTest, EarlyOptions)
{
    struct Case {
        const char* line;
        int level;
        bool malformed;
    };
    const Case cases[] = {
        {"loglevel=5", 5, false},
        {"quiet", 4, false},
        {"debug", 10, false},
        {"loglevel=abc", 15, true},
        {"loglevel", 15, true},
        {"debug loglevel=2 root=/dev/x", 2, false},
        {"not_early=1 quiet_please", 15, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        console_loglevel = 15;
        log.clear();
        std::string line = c.line;
        early_options_parse_line(line.data());
        EXPECT_EQ(console_loglevel, c.level);
        console_loglevel = 15;
        EXPECT_EQ(log.find("Malformed early option 'loglevel'\n") != std::string::npos, c.malformed)
            << log;
    }
}

TEST_F(BootWordsTest, EarlyPassRunsOnceAndLeavesTheLineWhole)
{
    early_options_done = false;  // as at boot, whatever an earlier case or round did
    const char line[] = "loglevel=3 single";
    memcpy(boot_command_line, line, sizeof(line));
    early_options_parse();
    EXPECT_EQ(console_loglevel, 3);
    EXPECT_STREQ(boot_command_line, line);  // the pass cuts its own copy

    console_loglevel = 15;
    early_options_parse();
    EXPECT_EQ(console_loglevel, 15);
}

TEST(BootOptions, EarlyRecordsAreBareNames)
{
    // The early dispatcher compares whole names and the main parse tests the character after
    // the name: an early record ending in '=' could never match.
    for (unsigned i = 0; i < boot_options_count; i++) {
        const boot_option& p = boot_options[i];
        SCOPED_TRACE(p.option);
        ASSERT_NE(p.handler, nullptr);
        if (p.early) {
            EXPECT_EQ(strchr(p.option, '='), nullptr);
        }
    }
}

}  // namespace
