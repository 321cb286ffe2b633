// What socket buffers need of sockets.
//
// PLACEHOLDER for the socket layer (net/core/sock_placeholder.cpp): the count of sockets that
// may use the emergency reserves and the destructors the buffer code recognises. No socket
// exists yet, so the count stays 0 and the destructors have no charge to return.
#pragma once

#include <varnu/atomic.h>

namespace varnu {

struct skbuff;

extern atomic_t memalloc_socks;
inline bool sk_memalloc_socks() { return atomic_read(&memalloc_socks) != 0; }

// Returns a buffer's write-memory charge to its socket.
void sock_wfree(skbuff* skb);
// Drops the socket reference that early demultiplexing took.
void sock_edemux(skbuff* skb);

}  // namespace varnu
