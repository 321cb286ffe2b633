// uartlink-bridge's queue of bytes for one socket: what the peer has not taken yet waits here,
// and every write is a non-blocking send of as much as the socket takes now, so that the
// bridge never waits on one side while the other has data. (A header of its own so that the
// host tests can drive it over a socket pair.)
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace uartlink_bridge {

// Bytes waiting for a socket that would not take them yet.
struct out_queue {
    std::string bytes;
    size_t at = 0;  // the first byte not yet written

    size_t size() const { return bytes.size() - at; }
    void add(const unsigned char* p, size_t n)
    {
        if (at == bytes.size()) {
            bytes.clear();
            at = 0;
        }
        bytes.append(reinterpret_cast<const char*>(p), n);
    }
    // Writes what the socket takes now; false when the peer is gone.
    bool flush(int fd)
    {
        while (size() > 0) {
            ssize_t w = send(fd, bytes.data() + at, size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (w <= 0)
                return false;
            at += size_t(w);
        }
        // Compact once the written part is large, so the string does not grow without end.
        if (at > (1u << 20)) {
            bytes.erase(0, at);
            at = 0;
        }
        return true;
    }
};

}  // namespace uartlink_bridge
