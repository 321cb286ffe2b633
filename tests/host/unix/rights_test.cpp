// Control messages over Unix sockets: the walk's checks, passed descriptors with their
// limits and references, truncation on receive, peeking at passed files, and credentials.
#include "unix_fixture.h"

#include <varnu/cred.h>
#include <varnu/pid.h>
#include <varnu/user_namespace.h>

namespace varnu {
namespace {

using unixtest::UnixTest;

// The references on a descriptor's file beyond the descriptor's own lookup.
long refs(int fd) { return UnixTest::file_refs(fd); }

// The first four bytes of a control message hold its length, which counts the 12-byte header.
// Overwriting them with 11 makes it shorter than a header; the second case makes it reach 4 bytes
// past the end of the buffer.
TEST_F(UnixTest, MalformedControlMessagesAreRefused)
{
    auto [a, b] = pair(SOCK_DGRAM);
    std::vector<u8> short_len = control({rights({b})});
    unsigned eleven = 11;
    memcpy(short_len.data(), &eleven, 4);
    EXPECT_EQ(send_with(a, "x", short_len), -EINVAL);
    std::vector<u8> past_end = control({rights({b})});
    unsigned too_long = unsigned(past_end.size() + 4);
    memcpy(past_end.data(), &too_long, 4);
    EXPECT_EQ(send_with(a, "x", past_end), -EINVAL);
    // Within SOL_SOCKET an unknown type is an error, unlike a message of a foreign level, which is
    // passed over.
    EXPECT_EQ(send_with(a, "x", control({{SOL_SOCKET, 99, {0, 0, 0, 0}}})), -EINVAL) << "unknown type";
    // Other levels are skipped; an empty rights message does nothing.
    EXPECT_EQ(send_with(a, "x", control({{7, 1, {1, 2, 3, 4}}, rights({})})), 1);
    // A buffer too short for a header carries nothing at all.
    EXPECT_EQ(send_with(a, "y", std::vector<u8>(8, 0xff)), 1);
    // The first byte to arrive is the one from the first accepted send, so the refused ones queued
    // nothing.
    EXPECT_EQ(recv(b, 4), "x");
    EXPECT_EQ(recv(b, 4), "y");
    EXPECT_EQ(refs(a), 1);
}

TEST_F(UnixTest, RightsUpToTheLimitWithoutLosingAReference)
{
    auto [a, b] = pair(SOCK_DGRAM);
    int pipefd[2];
    ASSERT_EQ(sys_pipe(pipefd), 0);
    // The same file is listed 253 times. Duplicates are not merged: every entry takes its own
    // reference, which makes the count easy to follow.
    std::vector<int> fds(253, pipefd[0]);
    EXPECT_EQ(send_with(a, "m", control({rights(std::vector<int>(254, pipefd[0]))})), -EINVAL);
    EXPECT_EQ(refs(pipefd[0]), 1) << "a refused send keeps no reference";
    // The two good descriptors come before 200, which is not open here. Whatever was taken for
    // them has to be given back when the third lookup fails.
    std::vector<int> with_closed = {pipefd[0], pipefd[1], 200};
    EXPECT_EQ(send_with(a, "m", control({rights(with_closed)})), -EBADF);
    EXPECT_EQ(refs(pipefd[0]), 1);
    EXPECT_EQ(refs(pipefd[1]), 1);
    EXPECT_EQ(send_with(a, "m", control({rights({-1})})), -EBADF);
    // Two rights messages in one send share the list's 253 places.
    EXPECT_EQ(send_with(a, "m", control({rights(std::vector<int>(200, pipefd[0])),
                                          rights(std::vector<int>(54, pipefd[0]))})),
              -EINVAL);
    // The first message's 200 files fit, and the second would bring the total to 254. The refusal
    // must release the files of the first message too.
    EXPECT_EQ(refs(pipefd[0]), 1);

    // The count goes from 1, the descriptor's own, to 1 + 253 = 254.
    ASSERT_EQ(send_with(a, "m", control({rights(fds)})), 1);
    EXPECT_EQ(refs(pipefd[0]), 254) << "one reference per file in flight";
    EXPECT_EQ(current_cred()->user->unix_inflight, 253ul) << "every passed file counts for the user";
    // The room is 12 bytes of header plus 253 * 4 = 1012 bytes of descriptors, 1024 in all. This
    // is an exact fit, so the truncation flag must stay clear.
    received r = recv_with(b, 4, CMSG_SPACE_FOR(253 * 4));
    EXPECT_EQ(r.result, 1);
    ASSERT_EQ(r.fds.size(), 253u);
    EXPECT_FALSE(r.flags & MSG_CTRUNC);
    EXPECT_EQ(r.control.size(), size_t(CMSG_LEN_FOR(253 * 4)));
    EXPECT_EQ(refs(pipefd[0]), 254) << "now held by the new descriptors";
    // The user's count covers files in flight and ends with the receive, while the references
    // above live on in the new descriptors.
    EXPECT_EQ(current_cred()->user->unix_inflight, 0ul);
    for (int fd : r.fds)
        close(fd);
    EXPECT_EQ(refs(pipefd[0]), 1);
}

TEST_F(UnixTest, RightsOnlyOnUnixSockets)
{
    // The walk refuses rights for other families; the family check sits in the parser.
    auto [a, b] = pair(SOCK_DGRAM);
    // The operations table is copied and only its family changed, so scm_send sees a socket of
    // another family. It is called directly because the change is meant for the walk and not for a
    // real send.
    socket* so = sk_of(a)->sk_socket;
    const socket_ops* real = so->ops;
    socket_ops other = *real;
    other.family = 2;
    so->ops = &other;
    std::vector<u8> ctl = control({rights({b})});
    msg_header m = {};
    m.msg_control = ctl.data();
    m.msg_controllen = ctl.size();
    control_cookie cookie;
    EXPECT_EQ(scm_send(so, &m, &cookie, false), -EINVAL);
    // The real table goes back before the test ends, because the altered copy lives on this stack
    // frame and the socket is used until it is closed.
    so->ops = real;
    EXPECT_EQ(refs(b), 1);
}

TEST_F(UnixTest, ReceivingMoreFilesThanRoomTruncates)
{
    auto [a, b] = pair(SOCK_STREAM);
    auto [x, y] = pair(SOCK_DGRAM);
    int z = mk(SOCK_DGRAM);
    ASSERT_EQ(send_with(a, "files", control({rights({x, y, z})})), 5);
    // The room is 12 + 2 * 4 = 20 bytes, enough for the header and two of the three descriptors.
    received r = recv_with(b, 16, CMSG_HEADER_LEN + 2 * 4);
    EXPECT_EQ(r.data, "files");
    ASSERT_EQ(r.fds.size(), 2u);
    EXPECT_TRUE(r.flags & MSG_CTRUNC);
    // One reference belongs to the original descriptor and one to the received descriptor.
    EXPECT_EQ(refs(x), 2);
    EXPECT_EQ(refs(y), 2);
    EXPECT_EQ(refs(z), 1) << "the third was dropped";

    // No control buffer at all: every file dropped, the flag set.
    ASSERT_EQ(send_with(a, "again", control({rights({z})})), 5);
    received none = recv_with(b, 16, 0);
    EXPECT_EQ(none.data, "again");
    EXPECT_TRUE(none.flags & MSG_CTRUNC);
    EXPECT_EQ(refs(z), 1);
}

// Calls put_cmsg directly with different amounts of room. Below 12 bytes not even the header fits
// and nothing is written. From 12 to 15 the data is cut and the header carries the shortened
// length: room 14 gives length 14 with two data bytes.
TEST_F(UnixTest, PutCmsgTruncatesToTheRoomLeft)
{
    struct room_case {
        size_t room;
        size_t header_len;  // the length written in the header, 0 when nothing is written
        // How far msg_control moves on, which is where a following message would start.
        size_t advance;
        bool truncated;
    };
    const room_case cases[] = {
        {10, 0, 0, true},
        {12, 12, 12, true},
        {14, 14, 14, true},
        {16, 16, 16, false},
        {64, 16, 16, false},
        {17, 15, 16, false},  // 3 data bytes: the advance rounds up to 4
    };
    for (const room_case& c : cases) {
        // Eight bytes beyond the room hold a pattern, so a write past the end shows up below.
        std::vector<u8> buf(c.room + 8, 0xee);
        msg_header m = {};
        m.msg_control = buf.data();
        m.msg_controllen = c.room;
        // The buffer is kernel memory in this test, not a user address.
        m.msg_control_is_user = false;
        const u8 data[4] = {1, 2, 3, 4};
        int len = c.room == 17 ? 3 : 4;
        // The row with room 17 sends 3 bytes: the header says 12 + 3 = 15, while the position
        // advances by 16. The other rows send 4.
        ASSERT_EQ(put_cmsg(&m, SOL_SOCKET, 77, len, data), 0);
        user_cmsg_header h;
        memcpy(&h, buf.data(), sizeof(h));
        if (c.header_len) {
            EXPECT_EQ(h.len, c.room == 17 ? 15u : unsigned(c.header_len)) << c.room;
            EXPECT_EQ(h.type, 77) << c.room;
        } else {
            EXPECT_EQ(buf[0], 0xee) << "nothing written with " << c.room << " bytes";
        }
        EXPECT_EQ(static_cast<u8*>(m.msg_control) - buf.data(), ptrdiff_t(c.advance)) << c.room;
        EXPECT_EQ(bool(m.msg_flags & MSG_CTRUNC), c.truncated) << c.room;
        EXPECT_EQ(buf[c.room], 0xee) << "no write past the room";
    }
}

TEST_F(UnixTest, PeekDuplicatesPassedFilesAndStopsAtThem)
{
    auto [a, b] = pair(SOCK_STREAM);
    auto [x, y] = pair(SOCK_DGRAM);
    ASSERT_EQ(send_with(a, "ab", control({rights({x})})), 2);
    ASSERT_EQ(send(a, "cd"), 2);
    // Without the files in the way, the 16 bytes of room would have taken "cd" as well.
    received peek = recv_with(b, 16, 64, MSG_DONTWAIT | MSG_PEEK);
    EXPECT_EQ(peek.data, "ab") << "a peek stops after a buffer with files";
    ASSERT_EQ(peek.fds.size(), 1u);
    // The three are the original descriptor, the file still queued and the descriptor made by the
    // peek. A peek adds a reference and leaves the queued one for the later read.
    EXPECT_EQ(refs(x), 3) << "the queued copy and the peeked descriptor";
    close(peek.fds[0]);
    received r = recv_with(b, 16, 64);
    EXPECT_EQ(r.data, "ab") << "a read stops after detaching them";
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(recv(b, 16), "cd");
    // The queue's reference has moved to the received descriptor, and the peeked one was closed.
    EXPECT_EQ(refs(x), 2);
    (void)y;
}

TEST_F(UnixTest, CredentialsFollowTheFlagAndSeparateSenders)
{
    auto [a, b] = pair(SOCK_STREAM);
    int on = 1;
    // The flag is set on the receiver. The sender does nothing special, and its identity still
    // arrives with the data.
    ASSERT_EQ(sys_setsockopt(b, SOL_SOCKET, SO_WANT_CREDENTIALS, (char*)&on, sizeof(on)), 0);
    ASSERT_EQ(send(a, "one"), 3);
    received r = recv_with(b, 16, 64);
    EXPECT_EQ(r.data, "one");
    ASSERT_TRUE(r.has_creds);
    EXPECT_EQ(r.creds.pid, int(sys_getpid()));
    EXPECT_EQ(r.creds.uid, from_kuid_munged(current_user_ns(), current_uid()));

    // Explicit credentials: the caller's own are accepted, another pid is refused without
    // the capability, and a wrong length is invalid.
    sock_peer_credentials mine = {int(sys_getpid()), current_uid().val, current_gid().val};
    std::vector<u8> own(sizeof(mine));
    memcpy(own.data(), &mine, sizeof(mine));
    EXPECT_EQ(send_with(a, "two", control({{SOL_SOCKET, SCM_PEER_CREDENTIALS, own}})), 3);
    // Four bytes are cut from the end, so the message is well formed but too small for the
    // credentials. The refused "x" never reaches the queue, and the next read finds "two".
    std::vector<u8> shortc(own.begin(), own.end() - 4);
    EXPECT_EQ(send_with(a, "x", control({{SOL_SOCKET, SCM_PEER_CREDENTIALS, shortc}})), -EINVAL);
    received two = recv_with(b, 16, 64);
    EXPECT_EQ(two.data, "two");
    EXPECT_TRUE(two.has_creds);

    // Without the flag no credentials message is made.
    int off = 0;
    ASSERT_EQ(sys_setsockopt(b, SOL_SOCKET, SO_WANT_CREDENTIALS, (char*)&off, sizeof(off)), 0);
    ASSERT_EQ(send(a, "three"), 5);
    received three = recv_with(b, 16, 64);
    EXPECT_FALSE(three.has_creds);
    EXPECT_TRUE(three.control.empty());
}

TEST_F(UnixTest, StreamReadsNeverMixSendersWhenCredentialsAreWanted)
{
    auto [a, b] = pair(SOCK_STREAM);
    int on = 1;
    ASSERT_EQ(sys_setsockopt(b, SOL_SOCKET, SO_WANT_CREDENTIALS, (char*)&on, sizeof(on)), 0);
    ASSERT_EQ(send(a, "first"), 5);
    // Make the second buffer look sent by another process's user.
    ASSERT_EQ(send(a, "second"), 6);
    // The queue is circular, so the head's prev is the buffer queued last.
    skbuff* second = sk_of(b)->sk_receive_queue.prev;
    kuid_t real = UNIXCB(second)->sender_uid;
    UNIXCB(second)->sender_uid = {real.val + 1};
    // The room of 64 would hold both sends. The read ends at "first" because the next buffer
    // carries another uid.
    EXPECT_EQ(recv(b, 64), "first");
    // The buffer is still queued, since the read stopped before it, so the pointer can be used to
    // put the real uid back. After the next read it is gone.
    UNIXCB(second)->sender_uid = real;
    EXPECT_EQ(recv(b, 64), "second");
    int off = 0;
    ASSERT_EQ(sys_setsockopt(b, SOL_SOCKET, SO_WANT_CREDENTIALS, (char*)&off, sizeof(off)), 0);
    ASSERT_EQ(send(a, "third"), 5);
    ASSERT_EQ(send(a, "fourth"), 6);
    // Looked up again because the earlier buffer was consumed.
    second = sk_of(b)->sk_receive_queue.prev;
    UNIXCB(second)->sender_uid = {real.val + 1};
    EXPECT_EQ(recv(b, 64), "thirdfourth") << "without the flag senders are read together";
    (void)a;
}

}  // namespace
}  // namespace varnu
