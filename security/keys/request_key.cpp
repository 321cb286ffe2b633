// Keys constructed on demand: a request for a key none of the caller's keyrings holds makes
// an uninstantiated key, links it into its destination at once (so that other requesters find
// it and wait on its construction bit), gives it an authorisation key and starts
// "/sbin/request-key" to instantiate or reject it.
//
// Constructions by one owner are serialised by that owner's construction mutex; the global
// construction mutex makes the second search for an existing key and the link of the new one
// atomic with respect to other constructions.
#include "internal.h"

#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/umh.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>

namespace varnu {

namespace {

// What a failed construction leaves: a negative key saying "no such key", for a minute.
constexpr unsigned NEGATIVE_KEY_LIFETIME = 60;

constexpr key_mask_t KEY_PERM_REQUEST_KEYRING =
    key_perm_possessor(KEY_PERM_ALL) | key_perm_owner(KEY_PERM_VIEW | KEY_PERM_READ);

// The program's credentials get the "_req" keyring as their session keyring.
int helper_install_session(helper_request* info, cred* new_cred)
{
    // The keyring arrives in info->data with the reference key_request_upcall took for it.
    // helper_drop_session gives that reference back, so nothing is released here.
    return key_install_session_keyring(new_cred, static_cast<key*>(info->data));
}

void helper_drop_session(helper_request* info) { key_put(static_cast<key*>(info->data)); }

// The destination of a constructed key when the caller named none: by the caller's
// request-key setting, falling through to the next keyring that exists.
key* construction_destination()
{
    // Returns a reference the caller must put, or an error pointer. With KEY_DEST_THREAD_KEYRING
    // set and neither a thread nor a process keyring present, for example, an existing session
    // keyring is chosen.
    const cred* creds = current_cred();
    key* dest = nullptr;
    bool from_auth = false;
    int ret = 0;

    switch (creds->jit_keyring) {
    case KEY_DEST_DEFAULT:
    case KEY_DEST_REQUESTOR_KEYRING:
        if (key* auth = creds->request_key_auth) {
            // Revoking an authorisation key detaches its record, so the flag test and the read of
            // the record stay under one hold of the semaphore.
            rwsem_read_guard g(&auth->sem);
            if (!key_flag(auth, KEY_IS_REVOKED))
                dest = key_get(key_auth_record(auth)->dest_keyring);
            if (dest) {
                from_auth = true;
                break;
            }
        }
        [[fallthrough]];
    case KEY_DEST_THREAD_KEYRING:
        if ((dest = key_get(creds->thread_keyring)))
            break;
        [[fallthrough]];
    case KEY_DEST_PROCESS_KEYRING:
        if ((dest = key_get(creds->process_keyring)))
            break;
        [[fallthrough]];
    case KEY_DEST_SESSION_KEYRING:
        if ((dest = key_get(creds->session_keyring)))
            break;
        [[fallthrough]];
    case KEY_DEST_USER_SESSION_KEYRING:
        ret = key_user_keyrings_get(nullptr, &dest);
        break;
    case KEY_DEST_USER_KEYRING:
        ret = key_user_keyrings_get(&dest, nullptr);
        break;
    default:
        BUG();
    }
    if (ret < 0)
        return ERR_PTR<key>(ret);
    // A destination inherited from the authorisation key skips the write check: it was chosen for
    // the request being served, and the constructing task need not have write access to it.
    if (!from_auth) {
        if (ret = key_task_permission(make_key_handle(dest, true), creds, KEY_PERM_WRITE); ret < 0) {
            key_put(dest);
            return ERR_PTR<key>(ret);
        }
    }
    return dest;
}

// Allocates the key to construct and links it into its destination, unless another task
// made the same key meanwhile: that key is returned instead, with *made false.
key* allocate_for_construction(keyring_search_state* ctx, key* dest, unsigned flags, bool* made)
{
    // Locks nest in the order cons_lock, destination link lock, key_build_mutex. On error *made is
    // left untouched, so the caller must initialise it.
    const cred* creds = current_cred();
    key_type* type = ctx->index_key.type;
    key_user_quota* user = key_user_get(creds->fsuid);
    if (!user)
        return ERR_PTR<key>(-ENOMEM);
    mutex_lock(&user->cons_lock);

    // READ and WRITE are granted to the possessor according to what the type implements. A "logon"
    // key, which has an update method but no read method, gets WRITE without READ.
    key_mask_t perm = key_perm_possessor(KEY_PERM_VIEW | KEY_PERM_SEARCH | KEY_PERM_LINK | KEY_PERM_SETATTR) |
                      key_perm_owner(KEY_PERM_VIEW);
    if (type->read)
        perm |= key_perm_possessor(KEY_PERM_READ);
    if (type == &key_type_keyring || type->update)
        perm |= key_perm_possessor(KEY_PERM_WRITE);

    key* k = key_alloc(type, ctx->index_key.description, creds->fsuid, creds->fsgid, creds, perm, flags, nullptr);
    assoc_edit* edit = nullptr;
    int ret = 0;
    bool locked = false;
    if (IS_ERR(k))
        goto out;
    // Set before the key is linked, so that a task finding it through a keyring waits for the
    // construction instead of using an empty key.
    set_bit(KEY_IS_CONSTRUCTING, &k->flags);

    if (dest) {
        // The link is prepared before key_build_mutex is taken, so a failure here never has to be
        // undone under the global mutex. "locked" records whether link_step_end is owed; it is not
        // when link_step_lock itself failed.
        ret = link_step_lock(dest, &k->index_key);
        if (ret == 0) {
            locked = true;
            ret = link_step_begin(dest, &k->index_key, &edit);
        }
        if (ret < 0)
            goto fail;
    }

    {
        mutex_lock(&key_build_mutex);
        // The caller's first search ran without the mutex, so two tasks may both have missed. The
        // second to arrive here finds the first one's key if it was linked into a keyring that
        // both search.
        key_handle* h = key_search_process_keyrings(ctx);
        if (!IS_ERR(h)) {
            // Someone else made it meanwhile: the caller waits for theirs.
            mutex_unlock(&key_build_mutex);
            // Our own key was not linked yet, so it is simply dropped. From here on k is the found
            // key, with the reference that came with its handle.
            key_put(k);
            k = key_handle_key(h);
            *made = false;
            if (dest) {
                if (k->type() == &key_type_keyring)
                    ret = keyring_cycle_check(dest, k);
                if (ret == 0)
                    link_step_commit(dest, &edit, k);
                link_step_end(dest, &k->index_key, edit);
                // The found key is put only now because link_step_end above still needed its index
                // key.
                if (ret < 0) {
                    key_put(k);
                    k = ERR_PTR<key>(ret);
                }
            }
            goto out;
        }
        if (dest)
            link_step_commit(dest, &edit, k);
        mutex_unlock(&key_build_mutex);
    }
    if (locked)
        link_step_end(dest, &k->index_key, edit);
    *made = true;
    goto out;

fail:
    if (locked)
        link_step_end(dest, &k->index_key, edit);
    key_put(k);
    k = ERR_PTR<key>(ret);
out:
    mutex_unlock(&user->cons_lock);
    key_user_release(user);
    return k;
}

}  // namespace

int key_request_upcall(key* auth_key, void* aux)
{
    const request_key_auth* rka = key_auth_record(auth_key);
    key* target = rka->target_key;
    const cred* creds = current_cred();
    key* user_session = nullptr;
    key* req_keyring = nullptr;
    helper_request* info;
    int ret = key_user_keyrings_get(nullptr, &user_session);
    if (ret < 0)
        goto complete;

    {
        char desc[20];
        // Serial 4321 gives "_req.4321". Ten digits, the most a 32-bit serial can have, take 16 of
        // the 20 bytes with the terminator.
        snprintf(desc, sizeof(desc), "_req.%u", unsigned(target->serial));
        req_keyring = keyring_alloc(desc, creds->fsuid, creds->fsgid, creds, KEY_PERM_REQUEST_KEYRING,
                                    KEY_ALLOC_MAY_EXCEED, nullptr, nullptr);
        if (IS_ERR(req_keyring)) {
            ret = int(PTR_ERR(req_keyring));
            req_keyring = nullptr;
            goto complete;
        }
        // This keyring becomes the program's session keyring, so the link is what lets
        // key_auth_find reach the authorisation key on the program's behalf.
        ret = key_link(req_keyring, auth_key);
        if (ret < 0)
            goto complete;
    }

    {
        // Twelve bytes hold the longest 32-bit decimal, "-2147483648", and its terminator.
        char serial[12], uid[12], gid[12], thread[12], process[12], session[12];
        // The fallback ensures there is a session serial to print, whereas a missing thread or
        // process keyring is passed as 0.
        key* session_keyring = creds->session_keyring ? creds->session_keyring : user_session;
        snprintf(serial, sizeof(serial), "%d", target->serial);
        snprintf(uid, sizeof(uid), "%d", int(from_kuid(&init_user_ns, creds->fsuid)));
        snprintf(gid, sizeof(gid), "%d", int(from_kgid(&init_user_ns, creds->fsgid)));
        snprintf(thread, sizeof(thread), "%d", creds->thread_keyring ? creds->thread_keyring->serial : 0);
        snprintf(process, sizeof(process), "%d", creds->process_keyring ? creds->process_keyring->serial : 0);
        snprintf(session, sizeof(session), "%d", session_keyring->serial);
        char path[] = "/sbin/request-key";
        char op[sizeof(rka->op)];
        memcpy(op, rka->op, sizeof(op));
        // A "create" request for key 4321 by uid and gid 1000, with session keyring 777 and no
        // thread or process keyring, runs "/sbin/request-key create 4321 1000 1000 0 0 777".
        char* argv[] = {path, op, serial, uid, gid, thread, process, session, nullptr};
        char home[] = "HOME=/";
        char search_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
        char* envp[] = {home, search_path, nullptr};

        // The extra reference belongs to info and is dropped by helper_drop_session. If the setup
        // returns null there is no info to drop it, so it is put by hand below.
        info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, helper_install_session,
                                         helper_drop_session, key_get(req_keyring));
        if (!info) {
            key_put(req_keyring);
            ret = -ENOMEM;
            goto complete;
        }
        // Waiting for the program to exit also keeps the argument and environment strings, which
        // live on this stack frame, valid while they are needed.
        ret = call_usermodehelper_exec(info, UMH_WAIT_PROC);
    }
    // The program ran: what counts is whether it left a valid key behind.
    if (ret >= 0)
        ret = key_flag(target, KEY_IS_CONSTRUCTING) || key_validate(target) < 0 ? -ENOKEY : 0;

complete:
    // Failures before the program started also arrive here, possibly with null keyrings. The
    // target must be rejected even then, or tasks waiting on its construction bit would sleep on.
    key_put(req_keyring);
    key_put(user_session);
    (void)complete_request_key(auth_key, ret);
    return ret;
}

key* key_request_find_or_construct(key_type* type, const char* description, key_domain_tag* tag,
                                   const void* callout_info, size_t callout_len, void* aux, key* dest_keyring,
                                   unsigned flags)
{
    keyring_search_state ctx;
    key_search_init(&ctx, type, description, current_cred(),
                    KEY_SEARCH_STATE_CHECK | KEY_SEARCH_SKIP_EXPIRED | KEY_SEARCH_RECURSE, tag);
    if (type->match_preparse) {
        if (int ret = type->match_preparse(&ctx.match); ret < 0)
            return ERR_PTR<key>(ret);
    }

    key* k;
    key_handle* h = key_search_process_keyrings(&ctx);
    if (!IS_ERR(h)) {
        k = key_handle_key(h);
        if (dest_keyring) {
            // An existing key is linked only if the caller may link it. A new one is linked during
            // allocation instead.
            int ret = key_task_permission(h, ctx.creds, KEY_PERM_LINK);
            if (ret == 0)
                ret = key_link(dest_keyring, k);
            if (ret < 0) {
                key_put(k);
                k = ERR_PTR<key>(ret);
            }
        }
    } else if (PTR_ERR(h) != -EAGAIN) {
        // Only -EAGAIN, the search's answer for nothing found, leads on to construction; other
        // errors end the request.
        k = ERR_PTR<key>(PTR_ERR(h));
    } else if (!callout_info) {
        // A null callout_info means the caller accepts existing keys only.
        k = ERR_PTR<key>(-ENOKEY);
    } else if (type == &key_type_keyring) {
        k = ERR_PTR<key>(-EPERM);
    } else {
        key* dest = dest_keyring ? key_get(dest_keyring) : construction_destination();
        if (IS_ERR(dest)) {
            k = dest;
        } else {
            bool made = false;
            k = allocate_for_construction(&ctx, dest, flags, &made);
            // With made false another task is running the construction. The key is returned as it
            // is, perhaps still unfinished, and callers must wait for it.
            if (!IS_ERR(k) && made) {
                key* auth_key = key_auth_new(k, "create", callout_info, callout_len, dest);
                int ret;
                if (IS_ERR(auth_key)) {
                    ret = int(PTR_ERR(auth_key));
                } else {
                    auto actor = type->request_key ? type->request_key : key_request_upcall;
                    ret = actor(auth_key, aux);
                    // A failed actor has rejected the key, which invalidated its authority.
                    if (ret < 0)
                        WARN_ON(!key_flag(auth_key, KEY_IS_INVALIDATED));
                    key_put(auth_key);
                }
                // This also covers a failed key_auth_new, where no actor ran to reject the key.
                // This requester gets the original error, while others finding the key see it as
                // negative for 60 seconds.
                if (ret < 0) {
                    (void)key_reject_and_link(k, NEGATIVE_KEY_LIFETIME, ENOKEY, nullptr, nullptr);
                    key_put(k);
                    k = ERR_PTR<key>(ret);
                }
            }
            // The authorisation record holds its own reference to the destination, so this one can
            // go even if construction continues.
            key_put(dest);
        }
    }

    if (type->match_free)
        type->match_free(&ctx.match);
    return k;
}

int wait_for_key_construction(key* k, bool interruptible)
{
    // Only an interruptible wait can be ended by a signal. Once the bit clears, a negative state
    // is the error the key was rejected with, and an instantiated key must still pass validation.
    if (wait_on_bit(&k->flags, KEY_IS_CONSTRUCTING, interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE))
        return -ERESTARTSYS;
    if (s16 state = key_read_state(k); state < 0)
        return state;
    return key_validate(k);
}
EXPORT_SYMBOL(wait_for_key_construction);

int complete_request_key(key* auth_key, int error)
{
    // On success the key has already been instantiated, so only the authority is withdrawn. On
    // failure auth_key is passed to the rejection, which invalidates it as
    // key_request_find_or_construct expects.
    if (error >= 0) {
        key_revoke(auth_key);
        return 0;
    }
    return key_reject_and_link(key_auth_record(auth_key)->target_key, NEGATIVE_KEY_LIFETIME, ENOKEY, nullptr,
                               auth_key);
}
EXPORT_SYMBOL(complete_request_key);

key* request_key_with_auxdata(key_type* type, const char* description, key_domain_tag* tag,
                              const void* callout_info, size_t callout_len, void* aux)
{
    key* k = key_request_find_or_construct(type, description, tag, callout_info, callout_len, aux, nullptr, 0);
    if (IS_ERR(k))
        return k;
    // The wait ignores signals. If the key turns out rejected or no longer valid, the reference
    // from the search or construction is dropped before the error is returned.
    if (int ret = wait_for_key_construction(k, false); ret < 0) {
        key_put(k);
        return ERR_PTR<key>(ret);
    }
    return k;
}
EXPORT_SYMBOL(request_key_with_auxdata);

key* request_key_tag(key_type* type, const char* description, key_domain_tag* tag, const char* callout_info)
{
    // The null pointer, not the zero length, is what turns construction off: non-null callout text
    // of length 0 still allows it.
    return request_key_with_auxdata(type, description, tag, callout_info, callout_info ? strlen(callout_info) : 0,
                                    nullptr);
}
EXPORT_SYMBOL(request_key_tag);

key* request_key_rcu(key_type* type, const char* description, key_domain_tag* tag)
{
    keyring_search_state ctx;
    // Without KEY_SEARCH_RECURSE nested keyrings are not descended into. Nothing is constructed,
    // linked or waited for, and a plain miss is reported as -ENOKEY.
    key_search_init(&ctx, type, description, current_cred(), KEY_SEARCH_STATE_CHECK | KEY_SEARCH_SKIP_EXPIRED, tag);
    key_handle* h = key_search_process_keyrings(&ctx);
    if (IS_ERR(h))
        return ERR_PTR<key>(PTR_ERR(h) == -EAGAIN ? -ENOKEY : PTR_ERR(h));
    return key_handle_key(h);
}
EXPORT_SYMBOL(request_key_rcu);

}  // namespace varnu
