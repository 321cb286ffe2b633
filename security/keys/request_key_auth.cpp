// Authorisation keys: the ".request_key_auth" keys that carry a construction's details (the
// target key, where it goes, the requester's credentials and pid, the callout text) and let
// the constructing program act for the requester.
//
// The type is never registered, so user space cannot make such keys; the record lives while
// the key is positive and is freed after an RCU grace period once the key is revoked or
// destroyed.
#include "internal.h"

#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The possessor's VIEW, READ, SEARCH and LINK (0x01 + 0x02 + 0x08 + 0x10) make the top byte 0x1b,
// and the owner's VIEW makes the next byte 0x01.
constexpr key_mask_t KEY_PERM_AUTH_KEY =
    key_perm_possessor(KEY_PERM_VIEW | KEY_PERM_READ | KEY_PERM_SEARCH | KEY_PERM_LINK) | key_perm_owner(KEY_PERM_VIEW);
static_assert(KEY_PERM_AUTH_KEY == 0x1b010000);

void auth_record_free(request_key_auth* rka)
{
    // key_auth_new also calls this on a partly filled record. Its zeroed allocation leaves unset
    // fields null, hence the test on creds.
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    if (rka->creds)
        put_cred(rka->creds);
    kfree(rka->callout_info);
    kfree(rka);
}

void auth_record_free_rcu(rcu_head* head) { auth_record_free(container_of(head, &request_key_auth::rcu)); }

int auth_key_preparse(key_prep_payload* prep) { return 0; }

void auth_key_free_preparse(key_prep_payload* prep) {}

int auth_key_instantiate(key* k, key_prep_payload* prep)
{
    // The key takes over the record itself, not a copy. From then on auth_key_detach is
    // responsible for freeing it.
    rcu_assign_pointer(k->payload.data[0], const_cast<void*>(prep->data));
    return 0;
}

void auth_key_describe(const key* k, seq_file* m)
{
    // A key for target serial 255, requested by pid 42 with five bytes of callout text, reads
    // "key:ff pid:42 ci:5".
    seq_puts(m, "key:");
    seq_puts(m, k->description());
    const request_key_auth* rka = key_auth_record(k);
    if (key_positive(k) && rka)
        seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

long auth_key_read(const key* k, char* buffer, size_t buflen)
{
    const request_key_auth* rka = key_auth_record(k);
    if (!rka)
        return -EKEYREVOKED;
    // The full length is returned even if the buffer is null or short: ten bytes of text read into
    // a four-byte buffer copy four and return 10.
    long len = long(rka->callout_len);
    if (buffer && buflen)
        memcpy(buffer, rka->callout_info, buflen < rka->callout_len ? buflen : rka->callout_len);
    return len;
}

// Revocation and destruction both detach the record.
void auth_key_detach(key* k)
{
    // Destruction may follow revocation, so an already detached record is skipped. The pointer is
    // cleared before the free is queued: new readers see null, while earlier ones keep the record
    // until the grace period ends.
    request_key_auth* rka = key_auth_record(k);
    if (!rka)
        return;
    WRITE_ONCE(k->payload.data[0], nullptr);
    call_rcu(&rka->rcu, auth_record_free_rcu);
}

}  // namespace

key_type auth_key_type = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(request_key_auth),
    .flags = 0,
    .vet_description = nullptr,
    .preparse = auth_key_preparse,
    .free_preparse = auth_key_free_preparse,
    .instantiate = auth_key_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = auth_key_detach,
    .destroy = auth_key_detach,
    .describe = auth_key_describe,
    .read = auth_key_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .link = {},
};

key* key_auth_new(key* target, const char* op, const void* callout_info, size_t callout_len, key* dest_keyring)
{
    const cred* creds = current_cred();
    auto* rka = static_cast<request_key_auth*>(kzalloc(sizeof(request_key_auth), GFP_KERNEL));
    if (!rka)
        return ERR_PTR<key>(-ENOMEM);
    // The text belongs to the caller, so it is copied. With no text the pointer stays null and the
    // length 0.
    if (callout_len) {
        rka->callout_info = kmemdup(callout_info, callout_len, GFP_KERNEL);
        if (!rka->callout_info) {
            kfree(rka);
            return ERR_PTR<key>(-ENOMEM);
        }
    }
    rka->callout_len = callout_len;
    (void)strscpy(rka->op, op, sizeof(rka->op));

    // A constructor that requests a key in turn passes on the first requester's identity.
    if (key* auth = creds->request_key_auth) {
        // The semaphore covers both the flag test and the reads of the outer record, because a
        // revoked key no longer has a record to copy from.
        rwsem_read_guard g(&auth->sem);
        if (key_flag(auth, KEY_IS_REVOKED)) {
            auth_record_free(rka);
            return ERR_PTR<key>(-EKEYREVOKED);
        }
        const request_key_auth* outer = key_auth_record(auth);
        rka->creds = get_cred(outer->creds);
        rka->pid = outer->pid;
    } else {
        rka->creds = get_cred(creds);
        rka->pid = current->pid;
    }
    // The record takes its own references, so the target and destination outlive the requester's
    // use of them; auth_record_free puts both.
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);

    char desc[16];
    // The target's serial in hex is what key_auth_find searches for, so both must format it alike:
    // serial 255 becomes "ff". Eight digits and a terminator fit easily.
    snprintf(desc, sizeof(desc), "%x", unsigned(target->serial));
    key* auth_key = key_alloc(&auth_key_type, desc, creds->fsuid, creds->fsgid, creds,
                              KEY_PERM_AUTH_KEY, KEY_ALLOC_UNCHARGED, nullptr);
    if (IS_ERR(auth_key)) {
        auth_record_free(rka);
        return auth_key;
    }
    // The length is 0 because the record is handed over by pointer, not as bytes to copy.
    if (int ret = key_instantiate_and_link(auth_key, rka, 0, nullptr, nullptr); ret < 0) {
        key_put(auth_key);
        auth_record_free(rka);
        return ERR_PTR<key>(ret);
    }
    return auth_key;
}

key* key_auth_find(key_number_t target_id)
{
    char desc[16];
    snprintf(desc, sizeof(desc), "%x", unsigned(target_id));
    keyring_search_state ctx;
    // The search covers the current task's keyrings, so a task finds the authority only if it can
    // reach the key there, as the program does through its "_req" session keyring.
    key_search_init(&ctx, &auth_key_type, desc, current_cred(), KEY_SEARCH_STATE_CHECK | KEY_SEARCH_RECURSE);

    key_handle* h = key_search_process_keyrings(&ctx);
    if (IS_ERR(h))
        return ERR_PTR<key>(PTR_ERR(h) == -EAGAIN ? -ENOKEY : PTR_ERR(h));
    key* auth_key = key_handle_key(h);
    // A revoked key has lost its record, so it is put here and callers get an error rather than a
    // key without details.
    if (key_flag(auth_key, KEY_IS_REVOKED)) {
        key_put(auth_key);
        return ERR_PTR<key>(-EKEYREVOKED);
    }
    return auth_key;
}

}  // namespace varnu
