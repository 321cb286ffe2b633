// The "#!" line of interpreter scripts: where the interpreter's name ends, what becomes its
// one optional argument (inner blanks kept), and the lines that are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varnu/errno.h>

#include "../../../fs/exec_internal.h"

namespace varnu {
namespace {

struct parsed {
    int err;
    std::string interp, arg;
    bool has_arg;
};

parsed parse(const std::string& head)
{
    char buf[BINPRM_BUF_SIZE] = {};
    memcpy(buf, head.data(), head.size() < sizeof(buf) ? head.size() : sizeof(buf));
    const char* i = nullptr;
    const char* a = nullptr;
    int err = script_parse_line(buf, sizeof(buf), &i, &a);
    return {err, i ? i : "", a ? a : "", a != nullptr};
}

TEST(script_line, interpreter_and_single_argument)
{
    struct {
        const char* line;
        const char* interp;
        const char* arg;  // null: none
    } cases[] = {
        {"#!/bin/sh\necho hi\n", "/bin/sh", nullptr},
        {"#!/bin/sh -x -e\n", "/bin/sh", "-x -e"},
        {"#! /bin/sh   \n", "/bin/sh", nullptr},
        {"#!\t/bin/awk\t-f  \n", "/bin/awk", "-f"},
        {"#!/bin/sh", "/bin/sh", nullptr},  // end of file before a newline: the buffer's NULs end it
    };
    for (const auto& c : cases) {
        parsed p = parse(c.line);
        ASSERT_EQ(p.err, 0) << c.line;
        EXPECT_EQ(p.interp, c.interp) << c.line;
        EXPECT_EQ(p.has_arg, c.arg != nullptr) << c.line;
        if (c.arg)
            EXPECT_EQ(p.arg, c.arg) << c.line;
    }
}

TEST(script_line, empty_or_missing_interpreter_is_refused)
{
    for (const char* line : {"#!\n", "#!   \t \n", "#!", "#\n/bin/sh\n", "!#/bin/sh\n"})
        EXPECT_EQ(parse(line).err, -ENOEXEC) << line;
}

TEST(script_line, long_line_is_cut_at_the_last_byte_when_the_name_fits)
{
    std::string line = "#!/bin/sh " + std::string(400, 'a');
    parsed p = parse(line);
    ASSERT_EQ(p.err, 0);
    EXPECT_EQ(p.interp, "/bin/sh");
    // The argument runs up to byte 254: byte 255 became the terminator.
    EXPECT_EQ(p.arg.size(), size_t(BINPRM_BUF_SIZE - 1 - 10));
}

TEST(script_line, interpreter_path_reaching_the_last_byte_is_refused)
{
    std::string line = "#!/" + std::string(400, 'p');
    EXPECT_EQ(parse(line).err, -ENOEXEC);
    // Blanks all the way to the end: no interpreter at all.
    EXPECT_EQ(parse("#!" + std::string(300, ' ')).err, -ENOEXEC);
}

}  // namespace
}  // namespace varnu
