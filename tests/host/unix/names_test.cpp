// Names of Unix sockets: automatic names, path names as socket files, abstract names per
// type, the address lengths bind accepts, the names getsockname and getpeername report, and
// the lines of /proc/net/unix.
#include "unix_fixture.h"

#include <host_cred.h>

#include <uapi/varnu/stat.h>
#include <varnu/dirops.h>
#include <varnu/namei.h>
#include <varnu/stat.h>

namespace varnu {
namespace {

using unixtest::UnixTest;

// An address length of 2 covers just the family, which is the request for an automatic name. That
// name is a NUL followed by five digits, 6 bytes in all. The expected 00001 relies on the number
// sequence starting fresh for this test.
TEST_F(UnixTest, AutobindGivesFiveHexDigitsFromOneAndKeepsTheName)
{
    int a = mk(SOCK_DGRAM);
    int b = mk(SOCK_STREAM);
    sockaddr_un fam = {AF_UNIX, {}};
    ASSERT_EQ(sys_bind(a, (sockaddr*)&fam, 2), 0);
    // The literal is split because "\000001" would be read as one octal escape "\000" followed by
    // "001". The explicit length 6 keeps the leading NUL, which would otherwise end the string at
    // once.
    EXPECT_EQ(name_of(a), std::string("\0" "00001", 6));
    // A second autobind of the same socket is a no-op; binding it by name then fails.
    EXPECT_EQ(sys_bind(a, (sockaddr*)&fam, 2), 0);
    EXPECT_EQ(name_of(a), std::string("\0" "00001", 6));
    EXPECT_EQ(bind(a, abstract_addr("x")), -EINVAL);
    // The stream socket could have used 00001 as well, since names are kept per type. It gets
    // 00002 because the search goes on from the last number handed out.
    ASSERT_EQ(sys_bind(b, (sockaddr*)&fam, 2), 0);
    EXPECT_EQ(name_of(b), std::string("\0" "00002", 6));
}

TEST_F(UnixTest, AutobindSkipsANameTakenByTheSameType)
{
    int taken = mk(SOCK_DGRAM);
    ASSERT_EQ(bind(taken, abstract_addr("00001")), 0);
    int other_type = mk(SOCK_STREAM);
    ASSERT_EQ(bind(other_type, abstract_addr("00002")), 0);
    // The search tries 00001 first, finds it held by a datagram socket and moves on. 00002 is then
    // free for this type, although the stream socket holds the same bytes.
    int a = mk(SOCK_DGRAM);
    sockaddr_un fam = {AF_UNIX, {}};
    ASSERT_EQ(sys_bind(a, (sockaddr*)&fam, 2), 0);
    // 00001 is a datagram socket's; 00002 belongs to a stream socket only.
    EXPECT_EQ(name_of(a), std::string("\0" "00002", 6));
}

TEST_F(UnixTest, PathBindMakesASocketFileAndRefusesExistingNames)
{
    int a = mk(SOCK_STREAM);
    ASSERT_EQ(bind(a, path_addr("sock")), 0);
    path p;
    ASSERT_EQ(kern_path("sock", WALK_FOLLOW, &p), 0);
    // The mode is copied out before path_put, because the inode is reached through the dentry
    // whose reference is dropped there.
    u16 mode = d_inode(p.dentry)->i_mode;
    path_put(&p);
    EXPECT_TRUE(S_ISSOCK(mode));
    EXPECT_EQ(mode & 0777, 0755u);  // the socket inode's 0777 under the umask 022
    // A path name is reported with its terminating NUL, so the four letters give 5 bytes.
    EXPECT_EQ(name_of(a), std::string("sock\0", 5));

    int b = mk(SOCK_STREAM);
    EXPECT_EQ(bind(b, path_addr("sock")), -EADDRINUSE);
    EXPECT_EQ(bind(a, path_addr("other")), -EINVAL) << "a bound socket is never renamed";
    // The failure comes from the path walk, so a missing directory shows as -ENOENT and not as an
    // address error.
    EXPECT_EQ(bind(b, path_addr("nodir/sock")), -ENOENT);
    close(a);
    // The file outlives the socket: the name stays taken until it is removed.
    EXPECT_EQ(bind(b, path_addr("sock")), -EADDRINUSE);
    ASSERT_EQ(sys_unlink("sock"), 0);
    // The refused binds above left b unbound, so the same socket can still take the name once the
    // file is gone.
    EXPECT_EQ(bind(b, path_addr("sock")), 0);
}

TEST_F(UnixTest, AbstractNamesAreSeparatePerType)
{
    int d = mk(SOCK_DGRAM);
    int s = mk(SOCK_STREAM);
    int d2 = mk(SOCK_DGRAM);
    ASSERT_EQ(bind(d, abstract_addr("svc")), 0);
    EXPECT_EQ(bind(s, abstract_addr("svc")), 0);
    // Only the socket of the same type clashes. The refusal leaves d2 without a name, which the
    // next bind depends on.
    EXPECT_EQ(bind(d2, abstract_addr("svc")), -EADDRINUSE);
    // Trailing bytes count in abstract names: "svc\0" differs from "svc".
    EXPECT_EQ(bind(d2, abstract_addr(std::string("svc\0", 4))), 0);
}

// One row of the bind table. The address length includes the 2 bytes of the family, so 110 is the
// family plus a full 108-byte path.
struct length_case {
    const char* what;
    int path_bytes;     // bytes of 'p' written into sun_path
    int addr_len;       // the length given to bind
    long result;
    int name_len;       // what getsockname reports after the family, when bound
};

TEST_F(UnixTest, BindTakesEveryAddressLength)
{
    // For path names the reported length is the bytes before the first NUL plus one for the NUL.
    // Length 3 leaves one path byte and reports 2; 110 with no NUL inside reports 109; four bytes
    // in a length of 40 report 5. The autobind row reports 6, a NUL and five digits.
    const length_case cases[] = {
        {"family only: autobind", 0, 2, 0, 6},
        {"shorter than the family", 0, 1, -EINVAL, 0},
        {"one path byte, no NUL", 1, 3, 0, 2},
        {"108 path bytes, unterminated", 108, 110, 0, 109},
        {"107 path bytes and the NUL", 107, 110, 0, 108},
        {"longer than the address", 108, 111, -EINVAL, 0},
        {"path ends at its first NUL", 4, 40, 0, 5},
    };
    for (const length_case& c : cases) {
        int fd = mk(SOCK_DGRAM);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::string path(size_t(c.path_bytes), 'p');
        memcpy(sun.sun_path, path.data(), path.size());
        // The buffer is larger than sockaddr_un, so the row with length 111 still points at memory
        // the test owns. The zero fill supplies the NUL after shorter paths.
        alignas(8) u8 buf[128] = {};
        memcpy(buf, &sun, sizeof(sun));
        EXPECT_EQ(sys_bind(fd, (sockaddr*)buf, c.addr_len), c.result) << c.what;
        if (c.result == 0)
            EXPECT_EQ(name_of(fd).size(), size_t(c.name_len)) << c.what;
        close(fd);
        // Unlinking by the expected path also proves that the file was created under exactly that
        // name, including the 108-byte one that had no NUL in the address. The autobind row makes
        // no file and is left out.
        if (c.path_bytes && c.result == 0)
            EXPECT_EQ(sys_unlink(path.c_str()), 0) << c.what;
    }
    int fd = mk(SOCK_DGRAM);
    // The length 4 would be acceptable for a Unix address, which leaves the family as the reason
    // for the refusal.
    sockaddr_un wrong = {AF_UNIX + 1, {'x'}};
    EXPECT_EQ(sys_bind(fd, (sockaddr*)&wrong, 4), -EINVAL) << "another family";
}

TEST_F(UnixTest, GetnameOfUnboundAndPeerNames)
{
    int srv = mk(SOCK_STREAM);
    ASSERT_EQ(bind(srv, path_addr("srv")), 0);
    ASSERT_EQ(sys_listen(srv, 4), 0);
    int cli = mk(SOCK_STREAM);
    EXPECT_EQ(name_of(cli), "");
    sockaddr_un sun{};
    int len = sizeof(sun);
    EXPECT_EQ(sys_getpeername(cli, (sockaddr*)&sun, &len), -ENOTCONN);
    ASSERT_EQ(connect(cli, path_addr("srv")), 0);
    // The length is both the room offered and the length returned, so it is set again before the
    // next call.
    len = sizeof(sun);
    ASSERT_EQ(sys_getpeername(cli, (sockaddr*)&sun, &len), 0);
    // Two bytes of the returned length are the family. Here 6 comes back, leaving the 4 bytes of
    // "srv" and its NUL.
    EXPECT_EQ(std::string(sun.sun_path, size_t(len) - 2), std::string("srv\0", 4));
    // The connect and the peer name lookup have already succeeded by now: a connection is complete
    // for the client before the listener accepts it.
    int acc = int(sys_accept(srv, nullptr, nullptr));
    ASSERT_GE(acc, 0);
    // The accepted socket shares the listener's name.
    EXPECT_EQ(name_of(acc), std::string("srv\0", 4));
}

TEST_F(UnixTest, ProcNetUnixListsHeaderStatesAndNames)
{
    int lst = mk(SOCK_STREAM);
    ASSERT_EQ(bind(lst, path_addr("lst")), 0);
    ASSERT_EQ(sys_listen(lst, 1), 0);
    int ab = mk(SOCK_DGRAM);
    // The NUL inside the name needs the explicit length 3. In the listing both it and the leading
    // NUL appear as '@', giving "@a@b".
    ASSERT_EQ(bind(ab, abstract_addr(std::string("a\0b", 3))), 0);
    auto [p, q] = pair(SOCK_STREAM);
    std::string text = proc_net_unix();
    std::vector<std::string> lines;
    // Splits the text at newlines. A last line without one fails the test instead of being
    // dropped.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    // The header, the listener, the datagram socket and the two ends of the pair make five. Any
    // other live Unix socket would break this count.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Num       RefCount Protocol Flags    Type St Inode Path");
    // Finds a socket's line by its inode number and cuts off everything up to the colon and the
    // space after it, so the comparison does not depend on the first column.
    auto line_of = [&](int fd) {
        unsigned long ino = sock_i_ino(sk_of(fd));
        for (const std::string& l : lines) {
            char tail[64];
            snprintf(tail, sizeof(tail), " %5lu", ino);
            if (l.find(tail) != std::string::npos)
                return l.substr(l.find(':') + 2);
        }
        return std::string("missing");
    };
    char expect[128];
    // The listening socket is the one expected with 00010000 in the flags column. Its path is
    // printed without the NUL that getsockname counts.
    snprintf(expect, sizeof(expect), "00000001 00000000 00010000 0001 01 %5lu lst", sock_i_ino(sk_of(lst)));
    EXPECT_EQ(line_of(lst), expect);
    snprintf(expect, sizeof(expect), "00000001 00000000 00000000 0002 01 %5lu @a@b", sock_i_ino(sk_of(ab)));
    EXPECT_EQ(line_of(ab), expect);
    // The second reference is the one its peer q holds, and state 03 marks a connected socket.
    // With no name, the line ends after the inode.
    snprintf(expect, sizeof(expect), "00000002 00000000 00000000 0001 03 %5lu", sock_i_ino(sk_of(p)));
    EXPECT_EQ(line_of(p), expect);
}

}  // namespace
}  // namespace varnu

namespace varnu {
namespace {

using unixtest::UnixTest;

TEST_F(UnixTest, ConnectByPathChecksTheFileAndTheType)
{
    int srv = mk(SOCK_DGRAM);
    ASSERT_EQ(bind(srv, path_addr("dg")), 0);
    ASSERT_EQ(sys_mknod("plain", S_IFREG | 0600, 0), 0);
    int stale = mk(SOCK_DGRAM);
    ASSERT_EQ(bind(stale, path_addr("stale")), 0);
    close(stale);  // the file stays, no socket is bound to it
    struct connect_case {
        const char* what;
        int type;
        const char* path;
        long result;
    };
    // Path names are shared between types, so a socket of the wrong type is found and answers
    // -EPROTOTYPE. Abstract names are looked up per type, where the same mistake gives
    // -ECONNREFUSED.
    const connect_case cases[] = {
        {"no such file", SOCK_DGRAM, "absent", -ENOENT},
        {"a regular file", SOCK_DGRAM, "plain", -ECONNREFUSED},
        {"a socket file nobody is bound to", SOCK_DGRAM, "stale", -ECONNREFUSED},
        {"a socket of another type", SOCK_STREAM, "dg", -EPROTOTYPE},
        {"the bound socket", SOCK_DGRAM, "dg", 0},
    };
    for (const connect_case& c : cases) {
        int fd = mk(c.type);
        EXPECT_EQ(connect(fd, path_addr(c.path)), c.result) << c.what;
        close(fd);
    }
    // Connecting needs write permission on the socket file.
    ASSERT_EQ(sys_chmod("dg", 0555), 0);
    int fd = mk(SOCK_DGRAM);
    {
        // Mode 0555 has no write bit for anyone, so without capabilities the connect fails whoever
        // owns the file. The scope ends before the second connect, which has the capabilities back
        // and reuses the still unconnected fd.
        host::cred_scope as;
        as.unprivileged();
        EXPECT_EQ(connect(fd, path_addr("dg")), -EACCES);
    }
    EXPECT_EQ(connect(fd, path_addr("dg")), 0) << "the override capability";
}

TEST_F(UnixTest, TheOpenFileIoctlGivesAPathOnlyDescriptor)
{
    int a = mk(SOCK_STREAM);
    EXPECT_EQ(sys_ioctl(unsigned(a), SIOC_UNIX_OPEN_FILE, 0), -ENOENT) << "unbound";
    int ab = mk(SOCK_STREAM);
    ASSERT_EQ(bind(ab, abstract_addr("x")), 0);
    EXPECT_EQ(sys_ioctl(unsigned(ab), SIOC_UNIX_OPEN_FILE, 0), -ENOENT) << "no file behind an abstract name";
    ASSERT_EQ(bind(a, path_addr("file")), 0);
    long fd = sys_ioctl(unsigned(a), SIOC_UNIX_OPEN_FILE, 0);
    ASSERT_GE(fd, 0);
    // The raw lookup is used because the descriptor is expected to be path-only. It takes a
    // reference that the fput below gives back.
    filp* f = fget_raw(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->f_mode & FM_PATH);
    EXPECT_TRUE(S_ISSOCK(f->f_inode->i_mode));
    // The inode is a socket's, yet the file is not the socket. Code that passes files must
    // therefore not decide by the inode type.
    EXPECT_EQ(unix_get_socket(f), nullptr) << "a path-only file is no socket for passing";
    fput(f);
    EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
}

}  // namespace
}  // namespace varnu
