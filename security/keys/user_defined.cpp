// The "user" and "logon" key types: opaque blobs of 1 to 32767 bytes. User space may read a
// "user" key back; a "logon" key is never read from user space and is described by a service
// prefix, a colon and the rest.
//
// Readers use the payload under RCU or the key's semaphore; an update or a revocation swaps
// the pointer and frees the old record after a grace period. Every record is wiped when freed.
#include "internal.h"

#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kernel.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr size_t USER_PAYLOAD_MAX = 32767;

void user_payload_free_rcu(rcu_head* head) { kzfree(container_of(head, &user_payload_record::rcu)); }

inline user_payload_record* user_payload(const key* k)
{
    return static_cast<user_payload_record*>(rcu_dereference(k->payload.data[0]));
}

}  // namespace

int user_preparse(key_prep_payload* prep)
{
    size_t len = prep->datalen;
    if (len == 0 || len > USER_PAYLOAD_MAX || !prep->data)
        return -EINVAL;
    auto* rec = static_cast<user_payload_record*>(kmalloc(sizeof(user_payload_record) + len, GFP_KERNEL));
    if (!rec)
        return -ENOMEM;
    rec->datalen = u16(len);
    memcpy(rec->data, prep->data, len);
    prep->quotalen = len;
    prep->payload.data[0] = rec;
    return 0;
}
EXPORT_SYMBOL(user_preparse);

void user_free_preparse(key_prep_payload* prep)
{
    kzfree(prep->payload.data[0]);
    prep->payload.data[0] = nullptr;
}
EXPORT_SYMBOL(user_free_preparse);

int user_update(key* k, key_prep_payload* prep)
{
    if (int ret = key_payload_reserve(k, prep->datalen); ret < 0)
        return ret;
    if (prep->expiry != KEY_EXPIRY_UNSET)
        k->expiry = prep->expiry;
    user_payload_record* old = key_positive(k) ? user_payload(k) : nullptr;
    rcu_assign_pointer(k->payload.data[0], prep->payload.data[0]);
    prep->payload.data[0] = nullptr;
    if (old)
        call_rcu(&old->rcu, user_payload_free_rcu);
    return 0;
}
EXPORT_SYMBOL(user_update);

void user_revoke(key* k)
{
    user_payload_record* old = user_payload(k);
    (void)key_payload_reserve(k, 0);
    if (old) {
        WRITE_ONCE(k->payload.data[0], nullptr);
        call_rcu(&old->rcu, user_payload_free_rcu);
    }
}
EXPORT_SYMBOL(user_revoke);

void user_destroy(key* k)
{
    kzfree(k->payload.data[0]);
    k->payload.data[0] = nullptr;
}
EXPORT_SYMBOL(user_destroy);

void user_describe(const key* k, seq_file* m)
{
    seq_puts(m, k->description());
    if (key_positive(k))
        seq_printf(m, ": %u", unsigned(k->datalen));
}
EXPORT_SYMBOL(user_describe);

long user_read(const key* k, char* buffer, size_t buflen)
{
    const user_payload_record* rec = user_payload(k);
    if (!rec)
        return -EKEYREVOKED;
    long len = rec->datalen;
    if (buffer && buflen)
        memcpy(buffer, rec->data, buflen < size_t(len) ? buflen : size_t(len));
    return len;
}
EXPORT_SYMBOL(user_read);

namespace {

// A service prefix, then a colon.
int logon_check_description(const char* description)
{
    const char* colon = strchr(description, ':');
    return !colon || colon == description ? -EINVAL : 0;
}

// The two types differ only in their names, the description check and reading.
constexpr key_type user_payload_type(const char* name, int (*vet)(const char*),
                                     long (*read)(const key*, char*, size_t))
{
    return {
        .name = name,
        .def_datalen = 0,
        .flags = 0,
        .vet_description = vet,
        .preparse = user_preparse,
        .free_preparse = user_free_preparse,
        .instantiate = generic_key_instantiate,
        .update = user_update,
        .match_preparse = nullptr,
        .match_free = nullptr,
        .revoke = user_revoke,
        .destroy = user_destroy,
        .describe = user_describe,
        .read = read,
        .request_key = nullptr,
        .lookup_restriction = nullptr,
        .link = {},
    };
}

}  // namespace

constinit key_type key_type_user = user_payload_type("user", nullptr, user_read);
EXPORT_SYMBOL(key_type_user);

constinit key_type key_type_logon = user_payload_type("logon", logon_check_description, nullptr);
EXPORT_SYMBOL(key_type_logon);

}  // namespace varnu
