// The archive writer script against the unpacker: a tree with hard links, a link and a FIFO
// plus listed device nodes and owners comes out of the kernel's unpacker as it went in, and
// bad list lines are refused by the script instead of making a wrong archive.
#include "initramfs_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace varnu::initramfs_test {
namespace {

namespace fs = std::filesystem;

std::string script()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/host/")) + "/scripts/mkcpio.py";
}

struct MkCpio : initramfs_fixture {
    std::string dir;
    void SetUp() override
    {
        initramfs_fixture::SetUp();
        // A directory of this case's own: a fresh random name, created or refused whole.
        std::random_device rd;
        auto base = fs::temp_directory_path();
        for (int tries = 0; dir.empty() && tries < 16; tries++) {
            auto cand = base / ("mkcpio_test." + std::to_string(rd()));
            if (fs::create_directory(cand))
                dir = cand.string();
        }
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
        EXPECT_FALSE(ec) << ec.message();
        initramfs_fixture::TearDown();
    }
    void make_dir(const std::string& rel, fs::perms mode)
    {
        ASSERT_TRUE(fs::create_directory(dir + "/" + rel));
        fs::permissions(dir + "/" + rel, mode);
    }
    void write_file(const std::string& rel, const std::string& data)
    {
        std::ofstream(dir + "/" + rel, std::ios::binary) << data;
    }
    // Runs the script with the arguments; the archive's bytes, or "" when it failed.
    std::string run(const std::string& args, int* status = nullptr)
    {
        std::string out = dir + "/out.cpio";
        std::string cmd = "python3 '" + script() + "' -o '" + out + "' " + args + " 2>/dev/null";
        int rc = std::system(cmd.c_str());
        if (status)
            *status = rc;
        if (rc != 0)
            return "";
        std::ifstream in(out, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(MkCpio, ATreeAndAListComeOutOfTheUnpackerAsTheyWentIn)
{
    make_dir("root", fs::perms(0755));
    make_dir("root/bin", fs::perms(0750));
    write_file("root/bin/tool", "#!/bin/sh\necho tool\n");
    fs::permissions(dir + "/root/bin/tool", fs::perms(0755));
    fs::create_hard_link(dir + "/root/bin/tool", dir + "/root/bin/alias");
    fs::create_symlink("tool", dir + "/root/bin/sym");
    // The library has no FIFO maker: the host's tool makes it, its mode past the umask.
    ASSERT_EQ(std::system(("mkfifo -m 0620 '" + dir + "/root/pipe'").c_str()), 0);
    write_file("init.src", std::string(5000, 'i'));
    write_file("list",
               "# the device nodes a build user cannot make\n"
               "/dev/console char 0600 0:0 5:1\n"
               "/dev/null    char 0666 0:0 1:3\n"
               "/dev/sda1   block 0660 0:6 8:1   # with a comment\n"
               "/init        file 0700 0:0 init.src\n"
               "/home/user   dir  0700 1000:100\n");
    std::string a = run("--root '" + dir + "/root' --list '" + dir + "/list' --mtime 1234567");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.size() % 512, 0u);
    ASSERT_EQ(unpack(a), "");

    EXPECT_EQ(stat("/dev").mode, S_IFDIR | 0755);  // a parent the list implies
    node_info con = stat("/dev/console"), null = stat("/dev/null"), sda = stat("/dev/sda1");
    EXPECT_EQ(con.mode, S_IFCHR | 0600);
    EXPECT_EQ(con.rdev, MKDEV(5, 1));
    EXPECT_EQ(null.mode, S_IFCHR | 0666);
    EXPECT_EQ(null.rdev, MKDEV(1, 3));
    EXPECT_EQ(sda.mode, S_IFBLK | 0660);
    EXPECT_EQ(sda.gid, 6u);
    EXPECT_EQ(contents("/init"), std::string(5000, 'i'));
    EXPECT_EQ(stat("/init").mode, S_IFREG | 0700);
    node_info home = stat("/home/user");
    EXPECT_EQ(home.mode, S_IFDIR | 0700);
    EXPECT_EQ(home.uid, 1000u);
    EXPECT_EQ(home.gid, 100u);

    EXPECT_EQ(stat("/bin").mode, S_IFDIR | 0750);
    EXPECT_EQ(contents("/bin/tool"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(contents("/bin/alias"), contents("/bin/tool"));
    EXPECT_EQ(stat("/bin/alias").ino, stat("/bin/tool").ino);
    EXPECT_EQ(stat("/bin/tool").nlink, 2u);
    EXPECT_EQ(stat("/bin/tool").mode, S_IFREG | 0755);
    EXPECT_EQ(stat("/bin/sym").link, "tool");
    EXPECT_EQ(stat("/pipe").mode, S_IFIFO | 0620);
    // Everything from the tree belongs to root, whoever ran the script; all times are --mtime.
    for (const char* p : {"/bin", "/bin/tool", "/bin/sym", "/pipe", "/init", "/dev"}) {
        EXPECT_EQ(stat(p).uid, 0u) << p;
        EXPECT_EQ(stat(p).mtime, 1234567) << p;
    }
}

TEST_F(MkCpio, TheSameInputGivesTheSameBytesAndPaddingOnRequest)
{
    std::string a = run("--entry '/d dir 0755 0:0' --mtime 5");
    std::string b = run("--entry '/d dir 0755 0:0' --mtime 5");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    std::string padded = run("--entry '/d dir 0755 0:0' --mtime 5 --pad-to 2097152");
    EXPECT_EQ(padded.size(), 2097152u);
    EXPECT_EQ(unpack(padded), "");
    EXPECT_TRUE(stat("/d").exists);
}

TEST_F(MkCpio, BadListLinesAreRefused)
{
    const char* bad[] = {
        "'/x char 0600 0:0'",           // no device number
        "'/x char 0600 0:0 5'",         // not MAJOR:MINOR
        "'/x char 0600 0:0 4096:0'",    // major beyond 12 bits
        "'/x dir 0999 0:0'",            // not octal
        "'/x dir 0100755 0:0'",         // type bits in the mode
        "'/x dir 0755 root'",           // owner not UID:GID
        "'/x door 0755 0:0'",           // unknown type
        "'/../x dir 0755 0:0'",         // leaves the archive
        "'/x file 0644 0:0 /nonexistent/source'",
    };
    for (const char* e : bad) {
        int status = 0;
        EXPECT_EQ(run(std::string("--entry ") + e, &status), "") << e;
        EXPECT_NE(status, 0) << e;
    }
    int status = 0;
    EXPECT_EQ(run("--entry '/f file 0644 0:0 /dev/null' --entry '/f/g dir 0755 0:0'", &status), "");
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace varnu::initramfs_test
