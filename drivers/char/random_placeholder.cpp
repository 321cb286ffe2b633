// PLACEHOLDER for the random device (see include/varnu/random.h).
//
// Deterministic: a 64-bit counter run through a finalising mixer. Good enough to exercise the
// callers; worthless as a secret. Nothing here may be mistaken for the real generator once
// that exists.
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/random.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Serves the random.h calls from a repeatable stream: the same seed and the same calls give the
// same bytes. Bytes put in with random_placeholder_queue go out first, then the mixer takes over.
// The ready callbacks wait in a list until random_placeholder_set_ready runs them, and
// random_placeholder_reset puts all this state back to its start.
u64 mixer_state = 0x243f6a8885a308d3ull;
bool placeholder_ready;
constinit list_head ready_callbacks = list_head_init(ready_callbacks);
u8 queued[64];
size_t queued_len;
size_t queued_pos;

u64 mix_next()
{
    // The state only advances by an odd constant, so it passes through all 64-bit values before
    // repeating; the shifts and multiplications shape the output alone.
    u64 z = (mixer_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

void get_random_bytes(void* buf, size_t nbytes)
{
    u8* p = static_cast<u8*>(buf);
    while (nbytes && queued_pos < queued_len) {
        *p++ = queued[queued_pos++];
        nbytes--;
    }
    while (nbytes) {
        // Left-over bytes of a word are dropped: 10 bytes take two steps and discard 6.
        u64 v = mix_next();
        for (int i = 0; i < 8 && nbytes; i++, nbytes--) {
            *p++ = u8(v);
            v >>= 8;
        }
    }
}

u32 get_random_u32()
{
    u8 b[4];
    get_random_bytes(b, sizeof(b));
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

void add_device_randomness(const void* buf, size_t nbytes)
{
    const u8* p = static_cast<const u8*>(buf);
    for (size_t i = 0; i < nbytes; i++)
        mixer_state = (mixer_state ^ p[i]) * 0x100000001b3ull;
}

int add_random_ready_callback(random_ready_callback* rdy)
{
    if (placeholder_ready)
        return -EALREADY;
    list_push_back(&rdy->list, &ready_callbacks);
    return 0;
}

void random_placeholder_set_ready()
{
    placeholder_ready = true;
    while (!list_empty(&ready_callbacks)) {
        random_ready_callback* rdy = container_of(ready_callbacks.next, &random_ready_callback::list);
        // Unlinked before the call, so the callback may free or reuse its record.
        list_unlink_init(&rdy->list);
        rdy->func(rdy);
    }
}

void random_placeholder_reset()
{
    mixer_state = 0x243f6a8885a308d3ull;
    placeholder_ready = false;
    list_init(&ready_callbacks);
    queued_len = queued_pos = 0;
}

void random_placeholder_queue(const void* buf, size_t nbytes)
{
    if (queued_pos == queued_len)
        queued_len = queued_pos = 0;
    // Excess input is cut: with 60 bytes queued, only 4 of 10 fit.
    size_t room = sizeof(queued) - queued_len;
    if (nbytes > room)
        nbytes = room;
    memcpy(queued + queued_len, buf, nbytes);
    queued_len += nbytes;
}

}  // namespace varnu
