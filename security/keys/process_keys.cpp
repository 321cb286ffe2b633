// Process keyrings: every task's thread, process and session keyrings, the per-user keyrings
// held in each user namespace's register, the search of a caller's keyrings, the turning of
// key numbers into keys, and joining session keyrings.
//
// Credentials never change once committed: a lookup that has to create a keyring installs
// it in new credentials, commits them and starts again with them. The per-user keyrings are
// made under their namespace's keyring semaphore; named session keyrings are joined under
// session_join_mutex.
#include "internal.h"

#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>
#include <varnu/task_work.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

namespace varnu {

namespace {

// Makes looking up a session name and creating its keyring one step. Without it two tasks joining
// the same new name could both miss it and each make a keyring.
DEFINE_MUTEX(session_join_mutex);

// The possessor's permissions sit in the top byte and the owner's in the next, so this is 0x3f for
// the possessor and 0x01 (view) for the owner. Group and other get nothing in any of these masks.
constexpr key_mask_t KEY_PERM_PROCESS_KEYRING = key_perm_possessor(KEY_PERM_ALL) | key_perm_owner(KEY_PERM_VIEW);
constexpr key_mask_t KEY_PERM_SESSION_KEYRING =
    key_perm_possessor(KEY_PERM_ALL) | key_perm_owner(KEY_PERM_VIEW | KEY_PERM_READ);
constexpr key_mask_t KEY_PERM_NAMED_SESSION_KEYRING =
    key_perm_possessor(KEY_PERM_ALL) | key_perm_owner(KEY_PERM_VIEW | KEY_PERM_READ | KEY_PERM_LINK);
// The owner may look at the register but not search it. Searching takes possession, which is why
// the code below wraps the register in a possessed handle.
constexpr key_mask_t KEY_PERM_USER_REGISTER =
    key_perm_possessor(KEY_PERM_WRITE | KEY_PERM_SEARCH) | key_perm_owner(KEY_PERM_VIEW | KEY_PERM_READ);
// Possession alone does not allow changing attributes (0x1f instead of 0x3f); that bit comes from
// the owner byte.
constexpr key_mask_t KEY_PERM_USER_KEYRING =
    key_perm_possessor(KEY_PERM_ALL & ~KEY_PERM_SETATTR) | key_perm_owner(KEY_PERM_ALL);
static_assert(KEY_PERM_PROCESS_KEYRING == 0x3f010000 && KEY_PERM_SESSION_KEYRING == 0x3f030000 &&
              KEY_PERM_NAMED_SESSION_KEYRING == 0x3f130000 && KEY_PERM_USER_REGISTER == 0x0c030000 &&
              KEY_PERM_USER_KEYRING == 0x1f3f0000);

// "_uid.%u" and "_uid_ses.%u" of the credentials' owner, as seen in their namespace.
void user_keyring_name(char* buf, size_t size, const char* prefix, const cred* creds)
{
    // For uid 1000 and the prefix "_uid." this gives "_uid.1000". The number is relative to the
    // namespace, which is enough because each namespace has its own register.
    snprintf(buf, size, "%s%u", prefix, from_kuid(creds->user_ns, creds->user->uid));
}

// Gives new credentials a "_tid" or "_pid" keyring in `slot`, unless they have one.
int install_own_keyring(cred* new_cred, key* cred::*slot, const char* name)
{
    // Makes a second call harmless: an existing keyring is kept and reported as success.
    if (new_cred->*slot)
        return 0;
    key* keyring = keyring_alloc(name, new_cred->uid, new_cred->gid, new_cred, KEY_PERM_PROCESS_KEYRING,
                                 KEY_ALLOC_MAY_EXCEED, nullptr, nullptr);
    if (IS_ERR(keyring))
        return int(PTR_ERR(keyring));
    // The reference from the allocation passes to the credentials, so there is no put here.
    new_cred->*slot = keyring;
    return 0;
}

// Installs keyrings made by `install` into new credentials and commits them.
template <typename F>
int commit_with(F install)
{
    // A failed install throws away the prepared copy and leaves the task's credentials as they
    // were. After a success current_cred() is a different record, so callers must fetch it again.
    cred* new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (int ret = install(new_cred); ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

}  // namespace

// ---- installing keyrings into new credentials ----

int key_install_thread_keyring(cred* new_cred) { return install_own_keyring(new_cred, &cred::thread_keyring, "_tid"); }

int key_install_process_keyring(cred* new_cred)
{
    return install_own_keyring(new_cred, &cred::process_keyring, "_pid");
}

// With a null keyring a fresh "_ses" is made; otherwise the given one is used and gets a reference
// of its own, so the caller still has to put the one it holds.
int key_install_session_keyring(cred* new_cred, key* keyring)
{
    if (!keyring) {
        // A first session keyring is allocated with KEY_ALLOC_MAY_EXCEED; one that replaces an
        // existing session is not, so repeated joins do not get that allowance.
        unsigned flags = new_cred->session_keyring ? 0 : KEY_ALLOC_MAY_EXCEED;
        keyring = keyring_alloc("_ses", new_cred->uid, new_cred->gid, new_cred, KEY_PERM_SESSION_KEYRING, flags,
                                nullptr, nullptr);
        if (IS_ERR(keyring))
            return int(PTR_ERR(keyring));
    } else {
        key_get(keyring);
    }
    // The old keyring is released once the slot no longer points to it. It is null for a first
    // session.
    key* old = new_cred->session_keyring;
    new_cred->session_keyring = keyring;
    key_put(old);
    return 0;
}

// Makes the thread keyring follow the new fsuid. key_task_permission compares a key's uid with the
// fsuid, so with the old owner left in place the task would no longer match the owner byte of its
// own keyring.
void key_thread_keyring_fsuid_sync(cred* new_cred)
{
    if (key* k = new_cred->thread_keyring) {
        rwsem_write_guard g(&k->sem);
        k->uid = new_cred->fsuid;
    }
}

void key_thread_keyring_fsgid_sync(cred* new_cred)
{
    if (key* k = new_cred->thread_keyring) {
        rwsem_write_guard g(&k->sem);
        k->gid = new_cred->fsgid;
    }
}

// ---- per-user keyrings ----

int key_user_keyrings_get(key** user_keyring, key** user_session_keyring)
{
    const cred* creds = current_cred();
    user_namespace* ns = creds->user_ns;

    // Pairs with the release store below: a task that sees the pointer also sees the finished
    // keyring behind it, without taking the semaphore.
    key* reg = smp_load_acquire(&ns->user_keyring_register);
    if (!reg) {
        rwsem_write_guard g(&ns->keyring_sem);
        // Looked at again under the semaphore, since another task may have made the register
        // between the first look and the lock.
        reg = ns->user_keyring_register;
        if (!reg) {
            reg = keyring_alloc(".user_reg", ns->owner, INVALID_GID, &initial_cred, KEY_PERM_USER_REGISTER, 0,
                                nullptr, nullptr);
            if (IS_ERR(reg))
                return int(PTR_ERR(reg));
            smp_store_release(&ns->user_keyring_register, reg);
        }
    }

    // Just large enough for the longer prefix: "_uid_ses." is 9 characters, a 32-bit uid up to 10
    // digits, and the terminator makes 20.
    char name[20];
    key* uid_keyring = nullptr;
    key* session_keyring = nullptr;
    key_handle* reg_h = make_key_handle(reg, true);
    // Held from the first search to the last link, so that two tasks of one user cannot both miss
    // a keyring and create it twice. The guard that covered making the register has already been
    // released at the end of its block.
    rwsem_write_guard g(&ns->keyring_sem);

    user_keyring_name(name, sizeof(name), "_uid.", creds);
    key_handle* h = keyring_search(reg_h, &key_type_keyring, name, false);
    if (!IS_ERR(h)) {
        uid_keyring = key_handle_key(h);
    } else if (PTR_ERR(h) == -EAGAIN) {
        // Of the search errors only -EAGAIN means that the keyring is absent and may be made. The
        // last argument links the new keyring into the register at once, where later searches find
        // it.
        uid_keyring = keyring_alloc(name, creds->user->uid, INVALID_GID, creds, KEY_PERM_USER_KEYRING,
                                    KEY_ALLOC_USER_KEYRING, nullptr, reg);
        if (IS_ERR(uid_keyring))
            return int(PTR_ERR(uid_keyring));
    } else {
        return int(PTR_ERR(h));
    }

    user_keyring_name(name, sizeof(name), "_uid_ses.", creds);
    h = keyring_search(reg_h, &key_type_keyring, name, false);
    if (!IS_ERR(h)) {
        session_keyring = key_handle_key(h);
    } else if (PTR_ERR(h) == -EAGAIN) {
        // Allocated without a link to the register. It first receives its link to the user keyring
        // and is then put in the register, because key_user_session_find searches there without
        // the semaphore and could otherwise pick up a session keyring that does not yet lead to
        // the user keyring.
        session_keyring = keyring_alloc(name, creds->user->uid, INVALID_GID, creds, KEY_PERM_USER_KEYRING,
                                        KEY_ALLOC_USER_KEYRING, nullptr, nullptr);
        int ret = IS_ERR(session_keyring) ? int(PTR_ERR(session_keyring)) : 0;
        if (ret == 0)
            ret = key_link(session_keyring, uid_keyring);
        if (ret == 0)
            ret = key_link(reg, session_keyring);
        // On failure both references are dropped. A user keyring made above stays linked in the
        // register, and the next call finds it there.
        if (ret < 0) {
            if (!IS_ERR(session_keyring))
                key_put(session_keyring);
            key_put(uid_keyring);
            return ret;
        }
    } else {
        key_put(uid_keyring);
        return int(PTR_ERR(h));
    }

    // Each keyring goes to the caller with its reference, or is released if the caller passed null
    // for it. Nothing is stored in the output pointers on failure.
    if (user_keyring)
        *user_keyring = uid_keyring;
    else
        key_put(uid_keyring);
    if (user_session_keyring)
        *user_session_keyring = session_keyring;
    else
        key_put(session_keyring);
    return 0;
}

// Finds the user session keyring but does not create it, giving null if the register or the
// keyring is absent. It takes no semaphore, which the /proc/keys walk relies on under RCU. The
// caller puts the returned key.
key* key_user_session_find(const cred* creds)
{
    key* reg = smp_load_acquire(&creds->user_ns->user_keyring_register);
    if (!reg)
        return nullptr;
    char name[20];
    user_keyring_name(name, sizeof(name), "_uid_ses.", creds);
    keyring_search_state ctx;
    key_search_init(&ctx, &key_type_keyring, name, creds, KEY_SEARCH_STATE_CHECK);
    key_handle* h = keyring_search_ctx_run(make_key_handle(reg, true), &ctx);
    return IS_ERR(h) ? nullptr : key_handle_key(h);
}

// ---- searching the caller's keyrings ----

namespace {

// How the failed searches of several keyrings add up to one answer.
struct search_outcome {
    bool enokey = false;
    bool eagain = false;
    long other = 0;

    // The handle of a success, or none after noting the error.
    key_handle* take(key_handle* h)
    {
        if (!IS_ERR(h))
            return h;
        long err = PTR_ERR(h);
        if (err == -ENOKEY)
            enokey = true;
        else if (err == -EAGAIN)
            eagain = true;
        else
            other = err;
        return nullptr;
    }

    // Ranks the noted errors: -ENOKEY first, then -EAGAIN, then the last other error. Thread
    // -EACCES, process -EAGAIN and session -ENOKEY add up to -ENOKEY; without the session keyring
    // they give -EAGAIN. If there was no keyring to search, the answer is -EAGAIN too.
    long error() const
    {
        if (enokey)
            return -ENOKEY;
        if (eagain)
            return -EAGAIN;
        return other ? other : -EAGAIN;
    }
};

}  // namespace

// Tries thread, process and session keyrings in that order and returns the first success, so a key
// in the thread keyring hides a match in the others. The user session keyring stands in only when
// there is no session keyring. Credentials come from ctx, not from the current task, so the caller
// decides whose keyrings are searched.
key_handle* key_search_cred_keyrings(keyring_search_state* ctx)
{
    const cred* creds = ctx->creds;
    search_outcome out;
    if (creds->thread_keyring) {
        if (key_handle* h = out.take(keyring_search_ctx_run(make_key_handle(creds->thread_keyring, true), ctx)))
            return h;
    }
    if (creds->process_keyring) {
        if (key_handle* h = out.take(keyring_search_ctx_run(make_key_handle(creds->process_keyring, true), ctx)))
            return h;
    }
    if (creds->session_keyring) {
        if (key_handle* h = out.take(keyring_search_ctx_run(make_key_handle(creds->session_keyring, true), ctx)))
            return h;
    } else if (key* us = key_user_session_find(creds)) {
        key_handle* h = out.take(keyring_search_ctx_run(make_key_handle(us, true), ctx));
        key_put(us);
        if (h)
            return h;
    }
    return ERR_PTR<key_handle>(out.error());
}

key_handle* key_search_process_keyrings(keyring_search_state* ctx)
{
    key_handle* first = key_search_cred_keyrings(ctx);
    if (!IS_ERR(first))
        return first;
    long err = PTR_ERR(first);

    // A constructor acting for another task also searches that task's keyrings.
    const cred* mine = current_cred();
    key* auth = mine->request_key_auth;
    long second_err = 0;
    // The second search is made only when the context carries the caller's own credentials, and
    // not when looking for authorisation keys themselves.
    if (auth && ctx->creds == mine && ctx->index_key.type != &auth_key_type) {
        // Held across the whole second search because the record and its credentials belong to the
        // authorisation key. Validation comes under the same lock, before the record is read.
        rwsem_read_guard g(&auth->sem);
        if (key_validate(auth) == 0) {
            // The context is lent the other task's credentials and gets the caller's back before
            // any return. Calling key_search_cred_keyrings instead of this method keeps the search
            // to one level: an authorisation key held by that other task is not followed.
            ctx->creds = key_auth_record(auth)->creds;
            key_handle* second = key_search_cred_keyrings(ctx);
            ctx->creds = mine;
            if (!IS_ERR(second))
                return second;
            second_err = PTR_ERR(second);
        }
    }
    // -ENOKEY from either search wins. A first -EACCES gives way to the second search's error if
    // there was one, so -EACCES followed by -EAGAIN returns -EAGAIN. In the remaining cases the
    // first error stands.
    if (err == -ENOKEY || second_err == -ENOKEY)
        return ERR_PTR<key_handle>(-ENOKEY);
    if (err == -EACCES)
        return ERR_PTR<key_handle>(second_err ? second_err : -EACCES);
    return first;
}

// ---- key numbers ----

key_handle* lookup_user_key(key_number_t id, unsigned lflags, key_mask_t wanted)
{
    keyring_search_state ctx;
    const cred* creds;
    key* k;
    key_handle* h;
    int ret;

try_again:
    // Each attempt holds its own reference, since a commit below replaces the task's credentials
    // while this record is still in use. Every jump back to try_again puts it first.
    creds = get_cred(current_cred());
    k = nullptr;
    h = nullptr;

    switch (id) {
    case KEY_ID_THREAD_KEYRING:
    case KEY_ID_PROCESS_KEYRING: {
        bool thread = id == KEY_ID_THREAD_KEYRING;
        k = thread ? creds->thread_keyring : creds->process_keyring;
        if (!k) {
            ret = -ENOKEY;
            if (!(lflags & KEY_FIND_CREATE))
                goto error;
            // The keyring goes into new credentials, so it is not visible in creds. The next pass
            // fetches the committed record and takes the path for an existing keyring.
            ret = commit_with([&](cred* c) { return thread ? key_install_thread_keyring(c) : key_install_process_keyring(c); });
            if (ret < 0)
                goto error;
            put_cred(creds);
            goto try_again;
        }
        h = make_key_handle(key_get(k), true);
        break;
    }

    case KEY_ID_SESSION_KEYRING:
        if (!creds->session_keyring) {
            key* user_session;
            ret = key_user_keyrings_get(nullptr, &user_session);
            if (ret < 0) {
                ret = -ENOKEY;
                goto error;
            }
            // With KEY_FIND_CREATE the task gets a new session keyring of its own; otherwise it
            // adopts the user session keyring. The install takes its own reference, so
            // user_session is put either way.
            if (lflags & KEY_FIND_CREATE)
                ret = int(key_join_session(nullptr));
            else
                ret = commit_with([&](cred* c) { return key_install_session_keyring(c, user_session); });
            key_put(user_session);
            if (ret < 0) {
                ret = -ENOKEY;
                goto error;
            }
            put_cred(creds);
            goto try_again;
        }
        if (key_flag(creds->session_keyring, KEY_IS_USER_KEYRING) && (lflags & KEY_FIND_CREATE)) {
            // A task living in its user session keyring gets a session of its own to add to.
            ret = int(key_join_session(nullptr));
            if (ret < 0)
                goto error;
            put_cred(creds);
            goto try_again;
        }
        k = key_get(creds->session_keyring);
        h = make_key_handle(k, true);
        break;

    case KEY_ID_USER_KEYRING:
    case KEY_ID_USER_SESSION_KEYRING:
        ret = id == KEY_ID_USER_KEYRING ? key_user_keyrings_get(&k, nullptr) : key_user_keyrings_get(nullptr, &k);
        if (ret < 0) {
            k = nullptr;
            ret = -ENOKEY;
            goto error;
        }
        h = make_key_handle(k, true);
        break;

    case KEY_ID_GROUP_KEYRING:
        ret = -EINVAL;
        goto error;

    case KEY_ID_AUTH_KEY:
        ret = -ENOKEY;
        if (!creds->request_key_auth)
            goto error;
        k = key_get(creds->request_key_auth);
        h = make_key_handle(k, true);
        break;

    case KEY_ID_REQUESTOR_KEYRING: {
        ret = -ENOKEY;
        key* auth = creds->request_key_auth;
        if (!auth)
            goto error;
        {
            // The revoked flag and the record are read under one lock, and the reference to the
            // destination keyring is taken before it is released. A record without a destination
            // gives -ENOKEY.
            rwsem_read_guard g(&auth->sem);
            if (key_flag(auth, KEY_IS_REVOKED)) {
                ret = -EKEYREVOKED;
            } else {
                k = key_get(key_auth_record(auth)->dest_keyring);
                ret = k ? 0 : -ENOKEY;
            }
        }
        if (ret < 0)
            goto error;
        h = make_key_handle(k, true);
        break;
    }

    default: {
        ret = -EINVAL;
        if (id < 1)
            goto error;
        k = key_find_by_serial(id);
        if (IS_ERR(k)) {
            ret = int(PTR_ERR(k));
            k = nullptr;
            goto error;
        }
        // Reached through the caller's own keyrings, the key is possessed.
        key_search_init_for(&ctx, k, creds, KEY_SEARCH_NO_STATE_CHECK | KEY_SEARCH_RECURSE);
        key_handle* found = key_search_process_keyrings(&ctx);
        if (!IS_ERR(found)) {
            // The search returned a reference of its own, so the one from the serial lookup is
            // dropped. k is then set from the handle so that the error path puts the reference
            // that is still held.
            key_put(k);
            h = found;
            k = key_handle_key(found);
        } else {
            // A key that the search does not reach is still usable, but key_task_permission then
            // leaves out the possessor byte.
            h = make_key_handle(k, false);
        }
        break;
    }
    }

    // Leaves before the state and permission checks, so a handle obtained this way says nothing
    // about what the caller may do with the key.
    if (lflags & KEY_FIND_UNLINK_ONLY)
        goto done;

    if (!(lflags & KEY_FIND_PARTIAL)) {
        ret = wait_for_key_construction(k, true);
        // An interrupted wait ends the lookup in every case. Other errors from the wait are passed
        // over when wanted is 0, which lets a caller asking for no permission reach a key that
        // has, for instance, failed construction.
        if (ret == -ERESTARTSYS || (ret < 0 && wanted))
            goto error;
        ret = -EIO;
        // State 0 means that the key is still not constructed, so it is refused even when wanted
        // is 0.
        if (key_read_state(k) == 0)
            goto error;
    } else if (wanted) {
        // A caller that accepts a partial key does not wait, but if it wants a permission the key
        // must not be revoked, invalidated or expired.
        ret = key_validate(k);
        if (ret < 0)
            goto error;
    }

    // With wanted equal to 0 this passes for any key, as no bit is missing from an empty request.
    ret = key_task_permission(h, creds, wanted);
    if (ret < 0)
        goto error;
    k->last_used_at = key_now();

done:
    // The reference to the key leaves with the handle, and the caller has to put it.
    put_cred(creds);
    return h;

error:
    // k is either null or holds exactly one reference at each jump here, which is why the failing
    // cases above reset it to null instead of leaving an error pointer in it.
    key_put(k);
    put_cred(creds);
    return ERR_PTR<key_handle>(ret);
}
EXPORT_SYMBOL(lookup_user_key);

// ---- session keyrings ----

long key_join_session(const char* name)
{
    const cred* old = current_cred();
    cred* new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;

    // Without a name a new anonymous session is made. No other task can find it by name through
    // this path, so session_join_mutex is not needed.
    if (!name) {
        int ret = key_install_session_keyring(new_cred, nullptr);
        if (ret < 0) {
            abort_creds(new_cred);
            return ret;
        }
        // Read before the commit, while new_cred still belongs to this method.
        long serial = new_cred->session_keyring->serial;
        (void)commit_creds(new_cred);
        return serial;
    }

    mutex_guard g(&session_join_mutex);
    key* keyring = keyring_lookup_named(name, false);
    if (PTR_ERR(keyring) == -ENOKEY) {
        // Unlike an anonymous session keyring, a named one also gives its owner the link
        // permission.
        keyring = keyring_alloc(name, old->uid, old->gid, old, KEY_PERM_NAMED_SESSION_KEYRING, 0, nullptr, nullptr);
    } else if (!IS_ERR(keyring) && keyring == new_cred->session_keyring) {
        // The task is already in this session, so nothing is committed and the result is 0 rather
        // than the serial. Callers must not take 0 for a failure.
        key_put(keyring);
        abort_creds(new_cred);
        return 0;
    }
    if (IS_ERR(keyring)) {
        abort_creds(new_cred);
        return PTR_ERR(keyring);
    }
    int ret = key_install_session_keyring(new_cred, keyring);
    // The serial is read before the lookup's reference is put. After a successful install the new
    // credentials hold a reference of their own.
    long serial = keyring->serial;
    key_put(keyring);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    (void)commit_creds(new_cred);
    return serial;
}

// Runs as task work in the task whose session is to change, and owns the record that embeds the
// work item. An exiting task drops the record; otherwise the commit takes it over.
void key_session_change_work(task_work_item* work)
{
    cred* new_cred = container_of(work, &cred::task_work);
    if (current->flags & PF_EXITING) {
        put_cred(new_cred);
        return;
    }
    // The record was made empty but for its session keyring: everything else is the
    // task's own.
    const cred* old = current_cred();
    // Copied when the work runs, not when it was queued, so id or capability changes made in
    // between are kept.
    new_cred->uid = old->uid;
    new_cred->euid = old->euid;
    new_cred->suid = old->suid;
    new_cred->fsuid = old->fsuid;
    new_cred->gid = old->gid;
    new_cred->egid = old->egid;
    new_cred->sgid = old->sgid;
    new_cred->fsgid = old->fsgid;
    // The user record, namespace, group list and the two keyrings below are counted, so the new
    // record takes its own references: the old credentials release theirs when they go away.
    new_cred->user = user_record_ref(old->user);
    new_cred->user_ns = get_user_ns(old->user_ns);
    new_cred->group_info = get_group_info(old->group_info);
    new_cred->securebits = old->securebits;
    new_cred->cap_inheritable = old->cap_inheritable;
    new_cred->cap_permitted = old->cap_permitted;
    new_cred->cap_effective = old->cap_effective;
    new_cred->cap_ambient = old->cap_ambient;
    new_cred->cap_bset = old->cap_bset;
    new_cred->jit_keyring = old->jit_keyring;
    new_cred->thread_keyring = key_get(old->thread_keyring);
    new_cred->process_keyring = key_get(old->process_keyring);
    (void)commit_creds(new_cred);
}

// The per-user keyrings of uid 0 exist from boot.
namespace {

// Passing null for both results creates the keyrings and drops the local references; the links
// from the register keep them alive.
__init_text int key_root_keyrings_init() { return key_user_keyrings_get(nullptr, nullptr); }
late_initcall(key_root_keyrings_init);

}  // namespace

}  // namespace varnu
