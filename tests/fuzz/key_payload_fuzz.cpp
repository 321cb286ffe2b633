// Key payloads and descriptions over untrusted bytes, through the add-key call as user space
// makes it: the first byte picks the type ("user", "logon", "keyring" or a name no type has),
// the second the description's length, then the description (NULs included) and the
// payload. Whatever the bytes, the call must give the answer the type's rules give; a key it
// made must read back, describe and update exactly; and once the key is invalidated and the
// session left, everything it took must come back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/key.h>
#include <varnu/rcupdate.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "host_alloc.h"

using namespace varnu;

namespace {

void settle()
{
    for (int i = 0; i < 8; i++) {
        workqueue_host_run_pending();
        rcu_barrier();
    }
}

long ctl(int op, long a2, long a3 = 0, long a4 = 0)
{
    return key_control_syscall(op, (unsigned long)a2, (unsigned long)a3, (unsigned long)a4, 0);
}

// What the add-key call must answer: 1 for a new key.
long expected(const char* type, const char* desc, size_t plen)
{
    bool known = !strcmp(type, "user") || !strcmp(type, "logon") || !strcmp(type, "keyring");
    if (!known)
        return -ENODEV;
    if (!strcmp(type, "keyring")) {
        if (desc[0] == '.')
            return -EPERM;
        if (plen)
            return -EINVAL;
        return desc[0] ? 1 : -EINVAL;
    }
    if (plen == 0 || plen > 32767 || !desc[0])
        return -EINVAL;
    if (!strcmp(type, "logon")) {
        const char* colon = strchr(desc, ':');
        if (!colon || colon == desc)
            return -EINVAL;
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        cred_cache_init();
        wait_bit_init();
        workqueue_host_setup();
        key_service_init();
        if (key_control_syscall(KEY_OP_JOIN_SESSION, 0, 0, 0, 0) <= 0)
            __builtin_trap();
        settle();
        ready = true;
    }
    if (size < 2 || size > 40000)
        return 0;
    static const char* const types[] = {"user", "logon", "keyring", "nosuch"};
    const char* type = types[data[0] % 4];
    size_t dlen = data[1] % 64;
    if (2 + dlen > size)
        return 0;
    long before = host::alloc_live;

    char desc[65];
    memcpy(desc, data + 2, dlen);
    desc[dlen] = 0;
    const uint8_t* payload = data + 2 + dlen;
    size_t plen = size - 2 - dlen;
    // A copy of exactly the payload's length, so that a read past it shows.
    auto* copy = static_cast<uint8_t*>(malloc(plen ? plen : 1));
    memcpy(copy, payload, plen);

    long serial = key_add_syscall(type, desc, copy, plen, KEY_ID_SESSION_KEYRING);
    long want = expected(type, desc, plen);
    if (want == 1 ? serial <= 0 : serial != want)
        __builtin_trap();

    if (serial > 0 && strcmp(type, "keyring")) {
        bool readable = !strcmp(type, "user");
        auto* back = static_cast<uint8_t*>(malloc(plen + 1));
        long n = ctl(KEY_OP_READ, serial, long(back), long(plen));
        if (readable ? (n != long(plen) || memcmp(back, payload, plen)) : n != -EOPNOTSUPP)
            __builtin_trap();
        char text[128];
        long total = ctl(KEY_OP_DESCRIBE, serial, long(text), sizeof(text));
        char head[32];
        int hn = snprintf(head, sizeof(head), "%s;0;0;%08x;", type, readable ? 0x3f010000u : 0x3d010000u);
        if (total != long(hn + strlen(desc) + 1) || strncmp(text, head, size_t(hn)) || strcmp(text + hn, desc))
            __builtin_trap();
        // An update within the call's limit replaces the payload with its second half.
        size_t half = plen / 2;
        long up = ctl(KEY_OP_UPDATE, serial, long(copy + half), long(plen - half));
        long up_want = plen - half > 4096 ? -EINVAL : 0;
        if (up != up_want)
            __builtin_trap();
        if (readable && up == 0) {
            n = ctl(KEY_OP_READ, serial, long(back), long(plen));
            if (n != long(plen - half) || memcmp(back, payload + half, plen - half))
                __builtin_trap();
        }
        free(back);
    }
    if (serial > 0 && ctl(KEY_OP_INVALIDATE, serial) != 0)
        __builtin_trap();
    free(copy);
    // A session of its own for the next input: this one goes with everything linked to it.
    if (key_control_syscall(KEY_OP_JOIN_SESSION, 0, 0, 0, 0) <= 0)
        __builtin_trap();
    settle();
    if (host::alloc_live != before)
        __builtin_trap();
    return 0;
}
