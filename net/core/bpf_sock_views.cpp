// Access rules of the socket views that helpers return to programs.
#include <net/bpf_sock_views.h>

namespace varnu {

namespace {

// Fields of the full-socket view that also serve 1- and 2-byte loads: family, type,
// protocol, the bound and remote addresses and ports, and the state. The bound device,
// mark and priority serve whole words only.
bool sock_field_narrow_ok(int off)
{
    return (off >= 4 && off < 16) || off >= 24;
}

}  // namespace

bool sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info)
{
    if (type != CTX_ACCESS_READ || off < 0 || off + size > SOCK_VIEW_BYTES)
        return false;
    if (size != 1 && size != 2 && size != 4)
        return false;
    if (off % size)
        return false;
    int field = off & ~3;
    if (!sock_field_narrow_ok(field))
        return size == 4;
    info->field_bytes = 4;
    return true;
}

bool sock_common_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info)
{
    if (off >= 8 && off < 24)
        return false;
    return sock_access_ok(off, size, type, info);
}

bool tcp_sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info*)
{
    if (type != CTX_ACCESS_READ || off < 0 || size <= 0 || off + size > TCP_SOCK_VIEW_BYTES || off % size)
        return false;
    // The byte counters received and acknowledged are the two 64-bit fields.
    if (off == 80 || off == 88)
        return size == 8;
    return size == 4;
}

bool xdp_sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info*)
{
    return type == CTX_ACCESS_READ && off == 0 && size == XDP_SOCK_VIEW_BYTES;
}

}  // namespace varnu
