// A page filled piece by piece: the page (one reference held while it is kept), the offset of
// its next free byte and the bytes in use for it. A socket keeps one for the sends that hold
// its lock; a task keeps one for the datagrams it builds without taking the socket's lock.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct page;

struct sk_page_frag {
    page* frag_page;
    u16 offset;
    u16 size;
};

}  // namespace varnu
