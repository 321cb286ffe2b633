// Control-message buffers as a send hands them to the kernel and as a receive's room takes
// them. The input's first byte is the receive room (0 to 63 bytes), its second the data
// length put there, the rest the control buffer of a send, in a heap block of exactly its
// size so that any read past it is caught. The walk must visit exactly the headers a plain
// reference walk finds, in order, and the socket-level parser must give the reference's
// result (-EINVAL at the first malformed header or refused message); put_cmsg must write
// nothing past the room, cut the length to it, set MSG_CTRUNC exactly when the message did
// not fit, and advance by the aligned length at most.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <varnu/errno.h>
#include <varnu/net.h>

using namespace varnu;

namespace {

struct ref_header {
    size_t at;
    user_cmsg_header h;
};

// The walk written out: a header fits at `at`, it is well formed when its length is at least
// a header and it ends inside the buffer, the next one starts at the length rounded up to 4.
std::vector<ref_header> reference_walk(const u8* buf, size_t len, bool* malformed)
{
    std::vector<ref_header> out;
    *malformed = false;
    size_t at = 0;
    while (len >= 12 && at <= len - 12) {
        user_cmsg_header h;
        memcpy(&h, buf + at, sizeof(h));
        out.push_back({at, h});
        if (h.len < 12 || h.len > len - at) {
            *malformed = true;
            break;
        }
        size_t step = (size_t(h.len) + 3) & ~size_t(3);
        if (at + step < at)
            break;
        at += step;
    }
    return out;
}

int reference_sock_level(const std::vector<ref_header>& hs, bool malformed, const u8* buf)
{
    for (size_t i = 0; i < hs.size(); i++) {
        const user_cmsg_header& h = hs[i].h;
        if (malformed && i == hs.size() - 1)
            return -EINVAL;
        if (h.level != SOL_SOCKET)
            continue;
        switch (h.type) {
        case SO_PACKET_MARK:
            if (h.len != 16)
                return -EINVAL;
            break;
        case SO_STAMPING_FLAGS_OLD: {
            if (h.len != 16)
                return -EINVAL;
            u32 flags;
            memcpy(&flags, buf + hs[i].at + 12, 4);
            if (flags & ~0x303u)
                return -EINVAL;
            break;
        }
        case SCM_RIGHTS:
        case SCM_PEER_CREDENTIALS:
            break;
        default:
            return -EINVAL;  // the transmit time too: the socket has them off
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 2 + 4096)
        return 0;
    size_t room = data[0] % 64;
    int put_len = data[1] % 64;
    size_t len = size - 2;
    u8* buf = static_cast<u8*>(malloc(len ? len : 1));
    memcpy(buf, data + 2, len);

    bool malformed;
    std::vector<ref_header> ref = reference_walk(buf, len, &malformed);
    cmsg_walk w = {buf, len};
    size_t n = 0;
    for (user_cmsg_header* c = w.first(); c; c = w.next(c), n++) {
        if (n >= ref.size() || size_t(reinterpret_cast<u8*>(c) - buf) != ref[n].at)
            abort();
        if (!w.well_formed(c)) {
            if (!malformed || n != ref.size() - 1)
                abort();
            n++;
            break;
        }
    }
    if (n != ref.size())
        abort();

    static sock sk;
    sk.sk_net = &init_net;
    msg_header m = {};
    m.msg_control = buf;
    m.msg_controllen = len;
    send_cookie cookie = {};
    if (sock_cmsg_send(&sk, &m, &cookie) != reference_sock_level(ref, malformed, buf))
        abort();

    // The receive side into a room of its exact size.
    u8* out = static_cast<u8*>(malloc(room ? room : 1));
    memset(out, 0xa5, room ? room : 1);
    msg_header r = {};
    r.msg_control = room ? out : nullptr;
    r.msg_controllen = room;
    u8 payload[64];
    memset(payload, 0x3c, sizeof(payload));
    if (put_cmsg(&r, SOL_SOCKET, 77, put_len, payload))
        abort();
    size_t full = 12 + size_t(put_len);
    bool fits = room >= full;
    if (bool(r.msg_flags & MSG_CTRUNC) != !fits)
        abort();
    size_t advanced = size_t(static_cast<u8*>(r.msg_control) - (room ? out : nullptr));
    if (room < 12) {
        if (advanced || (room && out[0] != 0xa5))
            abort();
    } else {
        user_cmsg_header h;
        memcpy(&h, out, sizeof(h));
        size_t want = fits ? full : room;
        size_t step = (full + 3) & ~size_t(3);
        if (h.len != want || h.type != 77 || advanced != (step < room ? step : room) ||
            r.msg_controllen != room - advanced)
            abort();
    }
    free(out);
    free(buf);
    return 0;
}
