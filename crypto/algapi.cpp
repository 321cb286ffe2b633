// Registration and removal of algorithms, the test result that hands a new algorithm to
// waiting lookups and retires the instances it supersedes, templates, instances, spawns,
// template parameters, request queues and the byte helpers of the implementations.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

// The registered templates, newest first; crypto_alg_sem guards the list.
constinit list_head crypto_template_list = list_head_init(crypto_template_list);

namespace {

inline alg_spawn* spawn_of(list_head* link) { return list_entry(link, &alg_spawn::user_link); }
// The cast holds only for a crypto_alg embedded at the start of an alg_instance, so it must not be
// used on a plain algorithm.
inline alg_instance* instance_of(crypto_alg* alg) { return reinterpret_cast<alg_instance*>(alg); }

}  // namespace

// Checks a record without changing it, for plain algorithms and instances alike.
int crypto_validate_alg(crypto_alg* alg)
{
    if (!alg->name[0] || !alg->driver_name[0])
        return -EINVAL;
    // Accepts only masks of the form 2^n - 1: 7 & 8 is 0 and passes, 6 & 7 is 6 and fails. Zero,
    // meaning no alignment, passes.
    if (alg->align_mask & (alg->align_mask + 1))
        return -EINVAL;
    // The stack bounces of the frontends are sized for these bounds.
    if (alg->align_mask > CRYPTO_MAX_ALIGN_MASK || alg->block_size > 160)
        return -EINVAL;
    // Single-block ciphers have no frontend and get the tighter limits of 16-byte alignment and
    // 16-byte blocks.
    if (!alg->frontend && (alg->flags & ALG_KIND_MASK) == ALG_KIND_CIPHER) {
        if (alg->align_mask > 15 || alg->block_size > 16)
            return -EINVAL;
    }
    if (alg->priority < 0)
        return -EINVAL;
    return 0;
}

namespace {

// Puts `alg` into the list beside its test larval; crypto_alg_sem is held for writing.
larval_alg* crypto_insert_alg(crypto_alg* alg)
{
    // Registering an instance does not clear ALGF_DEAD, so an instance whose underlying algorithm
    // went away before it was registered stops here with -EAGAIN.
    if (crypto_is_dead(alg))
        return ERR_PTR<larval_alg>(-EAGAIN);

    // The checks come before anything is written: a record registered already is live, and
    // its count, test state and users must survive a second attempt.
    for (list_head* l = crypto_alg_list.next; l != &crypto_alg_list; l = l->next) {
        crypto_alg* q = list_entry(l, &crypto_alg::alg_link);
        if (q == alg)
            return ERR_PTR<larval_alg>(-EEXIST);
        if (crypto_is_moribund(q))
            continue;
        // A larval with this driver name means that the same driver is being tested now. Larvals
        // under other driver names do not conflict.
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->driver_name, q->driver_name))
                return ERR_PTR<larval_alg>(-EEXIST);
            continue;
        }
        // No driver name may double as someone else's name.
        if (!strcmp(q->driver_name, alg->name) || !strcmp(q->name, alg->driver_name))
            return ERR_PTR<larval_alg>(-EEXIST);
    }

    list_init(&alg->users);
    // A registrant cannot claim a passed test.
    alg->flags &= ~ALGF_TESTED;
    atomic_set(&alg->ref_count, 1);  // the registry's

    larval_alg* larval = crypto_larval_alloc(alg->name, alg->flags | ALGF_TESTED, 0);
    if (IS_ERR(larval))
        return larval;
    // The larval holds its own reference, so the algorithm stays while its test runs.
    larval->adult = crypto_mod_get(alg);
    if (!larval->adult) {
        kfree(larval);
        return ERR_PTR<larval_alg>(-ENOENT);
    }
    atomic_set(&larval->alg.ref_count, 1);
    // crypto_alg_tested finds the larval by this driver name, and compares the priority below to
    // see whether a better algorithm is still under test.
    memcpy(larval->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.priority = alg->priority;

    list_push_front(&alg->alg_link, &crypto_alg_list);
    list_push_front(&larval->alg.alg_link, &crypto_alg_list);
    return larval;
}

}  // namespace

// Announces the algorithm to the testers, waits for their verdict and removes the larval. Must be
// called without crypto_alg_sem, which crypto_alg_tested takes for writing. NOTIFY_STOP means a
// tester took the job and will report through crypto_alg_tested.
void crypto_run_selftest(larval_alg* larval)
{
    int ok = crypto_probing_notify(ALG_MSG_REGISTER, larval->adult);
    if (ok == NOTIFY_DONE) {
        // No tests available: the algorithm counts as tested.
        crypto_alg_tested(larval->alg.driver_name, 0);
    } else if (ok != NOTIFY_STOP) {
        WARN(1, "alg: unexpected answer %#x to the registration of %s\n", unsigned(ok),
             larval->alg.driver_name);
        crypto_larval_kill(&larval->alg);
        return;
    }
    int err = wait_for_completion_killable(&larval->done);
    WARN(err, "alg: interrupted while waiting for the test of %s\n", larval->alg.driver_name);
    // The completion tells only that a verdict arrived, so a failed test is announced here as
    // well; ALGF_TESTED on the algorithm holds the outcome.
    if (!err)
        (void)blocking_notifier_call_chain(&crypto_chain, ALG_MSG_LOADED, larval);
    crypto_larval_kill(&larval->alg);
}

namespace {

void crypto_destroy_dead_instance(crypto_alg* alg)
{
    alg_instance* inst = instance_of(alg);
    // Read before the release, which frees the instance. The module reference taken in
    // crypto_retire_instance goes last, as the template's code may run during the release.
    alg_template* tmpl = inst->tmpl;
    crypto_release_instance(inst);
    module_put(tmpl->module);
}

// Takes an instance out of service; its record moves to `list` for the final removal.
void crypto_retire_instance(alg_instance* inst, list_head* list)
{
    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.flags |= ALGF_DEAD;
    alg_template* tmpl = inst->tmpl;
    // An instance that was never registered is only marked dead; its creator still owns it.
    // Otherwise the module is held until crypto_destroy_dead_instance has run.
    if (hlist_unlinked(&inst->instance_link) || !tmpl || !try_module_get(tmpl->module))
        return;
    list_move_front(&inst->alg.alg_link, list);
    hlist_unlink_init(&inst->instance_link);
    inst->alg.destroy = crypto_destroy_dead_instance;
    // crypto_remove_spawns has already moved every user off the list, and
    // crypto_unregister_instance calls it first for that purpose.
    BUG_ON(!list_empty(&inst->alg.users));
}

// One step back up the depth-first walk of crypto_remove_spawns: the list to continue
// with, or null when the walk is over.
list_head* crypto_more_spawns(crypto_alg* alg, list_head* stack, list_head* top, list_head* secondary)
{
    if (list_empty(stack))
        return nullptr;
    // The top of the stack is the spawn entered last; the next one is the spawn its algorithm's
    // instance was built with.
    alg_spawn* spawn = spawn_of(stack->next);
    list_head* below = spawn->user_link.next;
    // A spawn that kept its algorithm leads to the replacement: the spawns on the way
    // down to it survive, so the one below gets back the algorithm it was built on.
    if (spawn->alg && below != stack) {
        alg_spawn* n = spawn_of(below);
        // Say the replacement Y is built on X, and X on the superseded A. The stack holds Y's
        // spawn above X's. Y's spawn kept its algorithm, so X's spawn gets A back: it is the
        // bottom one. Higher up, the algorithm is the instance of the spawn below.
        if (!n->alg)
            n->alg = n->user_link.next == stack ? alg : &spawn_of(n->user_link.next)->instance->alg;
    }
    list_move_front(&spawn->user_link, secondary);
    if (below == stack)
        return top;
    return &spawn_of(below)->instance->alg.users;
}

}  // namespace

// Takes down the instances built on `alg`, directly or through others, and collects them on
// `list`. `nalg` is the algorithm replacing it, or null on plain removal. crypto_alg_sem must be
// held for writing, and crypto_remove_final called on `list` after it is released.
void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg)
{
    u32 new_type = (nalg ? nalg : alg)->flags;
    list_head top = list_head_init(top);
    list_head stack = list_head_init(stack);
    list_head secondary = list_head_init(secondary);
    list_init(&top);
    list_init(&stack);
    list_init(&secondary);

    // A spawn that required a property the replacement lacks keeps its algorithm.
    for (list_head *l = alg->users.next, *n = l->next; l != &alg->users; l = n, n = l->next) {
        alg_spawn* spawn = spawn_of(l);
        // Without a replacement both sides are the same flags, so no spawn is kept. With one, only
        // bits that differ and that the spawn's mask names count.
        if ((spawn->alg->flags ^ new_type) & spawn->mask)
            continue;
        list_move_front(&spawn->user_link, &top);
    }

    list_head* spawns = &top;
    do {
        while (!list_empty(spawns)) {
            alg_spawn* spawn = spawn_of(spawns->next);
            alg_instance* inst = spawn->instance;
            BUG_ON(&inst->alg == alg);
            // The walk goes down through the first user each time, and the stack remembers the
            // path back up.
            list_move_front(&spawn->user_link, &stack);
            // The replacement must not remove itself.
            if (&inst->alg == nalg)
                break;
            // Null marks the spawn's instance for retirement, unless crypto_more_spawns fills it
            // in again.
            spawn->alg = nullptr;
            spawns = &inst->alg.users;
            // An instance that is not registered yet has no users.
            if (!spawns->next)
                break;
        }
    } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

    // Second pass, once the fate of each spawn is known: those with an algorithm go back to its
    // users, the instances of the others are retired.
    for (list_head *l = secondary.next, *n = l->next; l != &secondary; l = n, n = l->next) {
        alg_spawn* spawn = spawn_of(l);
        if (spawn->alg)
            list_move_front(&spawn->user_link, &spawn->alg->users);
        else
            crypto_retire_instance(spawn->instance, list);
    }
}

// Drops the registry's reference to each record. Call it without crypto_alg_sem: releasing an
// instance can reach crypto_drop_spawn, which takes the semaphore for writing. The next link is
// read first because the put may free the record.
void crypto_remove_final(list_head* list)
{
    for (list_head *l = list->next, *n = l->next; l != list; l = n, n = l->next) {
        crypto_alg* alg = list_entry(l, &crypto_alg::alg_link);
        list_unlink_init(&alg->alg_link);
        crypto_alg_put(alg);
    }
}

// The frontend's release goes first because an instance may sit inside a larger record of its own,
// as in ahash_instance; otherwise the template frees it.
void crypto_release_instance(alg_instance* inst)
{
    const crypto_type* frontend = inst->alg.frontend;
    if (frontend && frontend->free_instance)
        frontend->free_instance(inst);
    else
        inst->tmpl->free(inst);
}

// Takes the verdict of a test; zero is a pass. The larval's waiters are woken either way, but only
// a pass marks the algorithm tested, serves waiting lookups and retires what it supersedes.
void crypto_alg_tested(const char* driver_name, int err)
{
    list_head list = list_head_init(list);
    list_init(&list);
    larval_alg* test = nullptr;
    {
        rwsem_write_guard g(&crypto_alg_sem);
        for (list_head* l = crypto_alg_list.next; l != &crypto_alg_list; l = l->next) {
            crypto_alg* q = list_entry(l, &crypto_alg::alg_link);
            if (crypto_is_moribund(q) || !crypto_is_larval(q))
                continue;
            if (!strcmp(q->driver_name, driver_name)) {
                test = to_larval(q);
                break;
            }
        }
        if (!test) {
            pr_err("alg: Unexpected test result for %s: %d\n", driver_name, err);
            return;
        }
        test->alg.flags |= ALGF_DEAD;
        crypto_alg* alg = test->adult;
        // An empty link means the algorithm was unregistered while its test ran, so it must not be
        // offered to anyone.
        if (!err && !list_empty(&alg->alg_link)) {
            alg->flags |= ALGF_TESTED;

            // Stays true unless a better algorithm of the same name is still under test. Lookups
            // should not settle for this one then; they are told to try again.
            bool best = true;
            for (list_head* l = crypto_alg_list.next; l != &crypto_alg_list; l = l->next) {
                crypto_alg* q = list_entry(l, &crypto_alg::alg_link);
                if (crypto_is_moribund(q) || !crypto_is_larval(q) || strcmp(alg->name, q->name))
                    continue;
                if (q->priority > alg->priority) {
                    best = false;
                    break;
                }
            }

            for (list_head* l = crypto_alg_list.next; l != &crypto_alg_list; l = l->next) {
                crypto_alg* q = list_entry(l, &crypto_alg::alg_link);
                if (q == alg || crypto_is_moribund(q))
                    continue;
                if (crypto_is_larval(q)) {
                    larval_alg* waiting = to_larval(q);
                    if (strcmp(alg->name, q->name) && strcmp(alg->driver_name, q->name))
                        continue;
                    // A larval with an adult is a test in progress or a lookup already answered.
                    // Otherwise the flags the lookup cares about must match.
                    if (waiting->adult || ((q->flags ^ alg->flags) & waiting->mask))
                        continue;
                    // Each lookup answered gets a reference of its own. If none can be taken, it
                    // receives -EAGAIN like the lookups that are to wait for a better algorithm.
                    if (best && crypto_mod_get(alg))
                        waiting->adult = alg;
                    else
                        waiting->adult = ERR_PTR<crypto_alg>(-EAGAIN);
                    continue;
                }
                if (strcmp(alg->name, q->name))
                    continue;
                // Better algorithms under the same name keep their users. With this one at
                // priority 100, instances built on a driver at 100 or less are rebuilt, those on
                // one at 300 stay. An older record with the same driver name is superseded
                // whatever its priority.
                if (strcmp(alg->driver_name, q->driver_name) && q->priority > alg->priority)
                    continue;
                crypto_remove_spawns(q, &list, alg);
            }
        }
        complete_all(&test->done);
    }
    crypto_remove_final(&list);
}

// Returns 0 once the record is in the list, even if its test then fails. Must be called where
// sleeping is allowed, as it waits for the test.
[[nodiscard]] int crypto_register_alg(crypto_alg* alg)
{
    // Lets a record that was unregistered before be registered again.
    alg->flags &= ~ALGF_DEAD;
    int err = crypto_validate_alg(alg);
    if (err)
        return err;
    larval_alg* larval;
    {
        rwsem_write_guard g(&crypto_alg_sem);
        larval = crypto_insert_alg(alg);
    }
    if (IS_ERR(larval))
        return int(PTR_ERR(larval));
    crypto_run_selftest(larval);
    return 0;
}

namespace {

// Takes the record out of the list and its dependent instances out of service. The link is reset,
// so a second attempt gets -ENOENT. crypto_alg_sem must be held for writing.
int crypto_unlink_alg(crypto_alg* alg, list_head* list)
{
    // A record that was never registered has a link that was never set.
    if (unlikely(!alg->alg_link.next || list_empty(&alg->alg_link)))
        return -ENOENT;
    alg->flags |= ALGF_DEAD;
    list_unlink_init(&alg->alg_link);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

}  // namespace

// Callers must have freed all transforms first: a leftover reference is a BUG, not an error
// return.
int crypto_unregister_alg(crypto_alg* alg)
{
    list_head list = list_head_init(list);
    list_init(&list);
    int err;
    {
        rwsem_write_guard g(&crypto_alg_sem);
        err = crypto_unlink_alg(alg, &list);
    }
    if (err)
        return err;
    // Every transform and reference must be gone: only the registry's own remains.
    BUG_ON(atomic_read(&alg->ref_count) != 1);
    if (alg->destroy)
        alg->destroy(alg);
    crypto_remove_final(&list);
    return 0;
}

int crypto_register_algs(crypto_alg* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_alg, crypto_unregister_alg);
}

void crypto_unregister_failed(const crypto_alg* alg, int err)
{
    pr_err("Failed to unregister %s %s: %d\n", alg->driver_name, alg->name, err);
}

void crypto_unregister_algs(crypto_alg* algs, int count)
{
    crypto_unregister_array(algs, count, false, crypto_unregister_alg, [](crypto_alg* a) { return a; });
}

int crypto_register_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&crypto_chain, nb);
}

int crypto_unregister_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

// ---- templates and instances ----

int crypto_register_template(alg_template* tmpl)
{
    rwsem_write_guard g(&crypto_alg_sem);
    for (list_head* l = crypto_template_list.next; l != &crypto_template_list; l = l->next) {
        if (list_entry(l, &alg_template::template_link) == tmpl)
            return -EEXIST;
    }
    list_push_front(&tmpl->template_link, &crypto_template_list);
    return 0;
}

// The cast-free adapter returns 0 because the array helper expects an undo function with a result,
// and crypto_unregister_template has none.
int crypto_register_templates(alg_template* tmpls, int count)
{
    return crypto_register_array(tmpls, count, crypto_register_template,
                                 [](alg_template* t) { crypto_unregister_template(t); return 0; });
}

// Works in two passes: all instances are unlinked under the semaphore, then freed without it,
// since their release may take it again. Any transform still using one of them is a BUG. Instances
// of other templates built on these are collected on `users` and go last.
void crypto_unregister_template(alg_template* tmpl)
{
    list_head users = list_head_init(users);
    list_init(&users);
    {
        rwsem_write_guard g(&crypto_alg_sem);
        BUG_ON(list_empty(&tmpl->template_link));
        list_unlink_init(&tmpl->template_link);
        for (hlist_link* n = tmpl->instances.first; n; n = n->next) {
            alg_instance* inst = container_of(n, &alg_instance::instance_link);
            int err = crypto_unlink_alg(&inst->alg, &users);
            BUG_ON(err);
        }
    }
    // The list is emptied as it is freed: a template registered again starts with none.
    hlist_link* n = tmpl->instances.first;
    tmpl->instances.first = nullptr;
    for (hlist_link* next; n; n = next) {
        // Read first, because the release frees the memory that holds the link.
        next = n->next;
        alg_instance* inst = container_of(n, &alg_instance::instance_link);
        BUG_ON(atomic_read(&inst->alg.ref_count) != 1);
        crypto_release_instance(inst);
    }
    crypto_remove_final(&users);
}

void crypto_unregister_templates(alg_template* tmpls, int count)
{
    // In reverse order of registration, so a template goes before those registered ahead of it.
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_template(&tmpls[i]);
}

namespace {

alg_template* crypto_find_template_locked(const char* name)
{
    for (list_head* l = crypto_template_list.next; l != &crypto_template_list; l = l->next) {
        alg_template* q = list_entry(l, &alg_template::template_link);
        if (strcmp(q->name, name))
            continue;
        // A template whose module is on its way out is passed over. On success the caller owns a
        // module reference and must drop it.
        if (unlikely(!try_module_get(q->module)))
            continue;
        return q;
    }
    return nullptr;
}

alg_template* crypto_find_template(const char* name)
{
    rwsem_read_guard g(&crypto_alg_sem);
    return crypto_find_template_locked(name);
}

}  // namespace

// Tries the list, then loads a module and tries once more; the second look decides, so the result
// of the load is not needed. Returns null if there is still no template. The semaphore is not held
// during the load, because a loaded module registers its template under it.
alg_template* crypto_lookup_template(const char* name)
{
    alg_template* tmpl = crypto_find_template(name);
    if (tmpl)
        return tmpl;
    (void)request_module("crypto-%s", name);
    return crypto_find_template(name);
}

// As with plain algorithms, 0 does not mean that the test passed. On an error the instance is not
// linked to the template and the caller must free it.
int crypto_register_instance(alg_template* tmpl, alg_instance* inst)
{
    int err = crypto_validate_alg(&inst->alg);
    if (err)
        return err;
    inst->alg.module = tmpl->module;
    inst->alg.flags |= ALGF_INSTANCE;
    larval_alg* larval;
    {
        rwsem_write_guard g(&crypto_alg_sem);
        larval = crypto_insert_alg(&inst->alg);
        if (!IS_ERR(larval)) {
            // Linked in the same locked section as the insertion, so crypto_retire_instance never
            // sees a listed instance without its template.
            hlist_push_front(&inst->instance_link, &tmpl->instances);
            inst->tmpl = tmpl;
        }
    }
    if (IS_ERR(larval))
        return int(PTR_ERR(larval));
    crypto_run_selftest(larval);
    return 0;
}

// Users are removed before the instance itself, because crypto_retire_instance requires an empty
// users list.
int crypto_unregister_instance(alg_instance* inst)
{
    list_head list = list_head_init(list);
    list_init(&list);
    {
        rwsem_write_guard g(&crypto_alg_sem);
        crypto_remove_spawns(&inst->alg, &list, nullptr);
        crypto_retire_instance(inst, &list);
    }
    crypto_remove_final(&list);
    return 0;
}

// Wrapping "aes" with driver "aes-generic" in "cbc" gives "cbc(aes)" and "cbc(aes-generic)". A
// result that would be cut off is refused, since a shortened name could match another algorithm;
// the cast turns a negative return into a large number that fails too.
int crypto_inst_setname(alg_instance* inst, const char* name, crypto_alg* alg)
{
    if (unsigned(snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name)) >=
        CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (unsigned(snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name,
                          alg->driver_name)) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

// Returns the start of the allocation, with the instance `head` bytes further on and room for one
// spawn behind it. The zeroed memory matters: crypto_remove_spawns recognises an unregistered
// instance by its null users link.
void* crypto_alloc_instance(const char* name, crypto_alg* alg, unsigned head)
{
    auto* p = static_cast<u8*>(kzalloc(head + sizeof(alg_instance) + sizeof(alg_spawn), GFP_KERNEL));
    if (!p)
        return ERR_PTR(-ENOMEM);
    auto* inst = reinterpret_cast<alg_instance*>(p + head);
    int err = crypto_inst_setname(inst, name, alg);
    if (err) {
        kfree(p);
        return ERR_PTR(err);
    }
    return p;
}

// ---- spawns ----

int crypto_init_spawn(alg_spawn* spawn, crypto_alg* alg, alg_instance* inst, u32 mask)
{
    if (WARN_ON_ONCE(!inst))
        return -EINVAL;
    spawn->instance = inst;
    spawn->mask = mask;
    rwsem_write_guard g(&crypto_alg_sem);
    // Checked under the same lock that removal takes, so a spawn cannot join an algorithm whose
    // users have been swept already.
    if (crypto_is_moribund(alg))
        return -EAGAIN;
    list_push_front(&spawn->user_link, &alg->users);
    spawn->alg = alg;
    return 0;
}

// Also stores the frontend, which crypto_spawn_tfm2 needs to create its transforms.
int crypto_init_spawn2(alg_spawn* spawn, crypto_alg* alg, alg_instance* inst, const crypto_type* frontend)
{
    if ((alg->flags ^ frontend->type) & frontend->mask_set)
        return -EINVAL;
    spawn->frontend = frontend;
    return crypto_init_spawn(spawn, alg, inst, frontend->mask_set);
}

int crypto_grab_spawn(alg_spawn* spawn, const char* name, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_find_alg(name, spawn->frontend, type, mask);
    if (IS_ERR(alg))
        return int(PTR_ERR(alg));
    int err = crypto_init_spawn(spawn, alg, spawn->instance, mask);
    // The spawn holds no reference: the users list ties it to the algorithm.
    crypto_mod_put(alg);
    return err;
}

void crypto_drop_spawn(alg_spawn* spawn)
{
    rwsem_write_guard g(&crypto_alg_sem);
    // With a null algorithm the link must be left alone: it was never set, or it still points into
    // the local list of a crypto_remove_spawns call that has returned.
    if (spawn->alg)
        list_unlink(&spawn->user_link);
}

namespace {

crypto_alg* crypto_spawn_take_alg(alg_spawn* spawn)
{
    rwsem_read_guard g(&crypto_alg_sem);
    crypto_alg* alg = spawn->alg;
    if (alg && !crypto_mod_get(alg)) {
        alg->flags |= ALGF_DYING;
        alg = nullptr;
    }
    return alg ? alg : ERR_PTR<crypto_alg>(-EAGAIN);
}

}  // namespace

// On success the transform keeps the reference taken on the algorithm; on failure it is dropped
// here. The flags are compared again because the spawn may have been set up with other
// requirements.
crypto_tfm* crypto_spawn_tfm(alg_spawn* spawn, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_spawn_take_alg(spawn);
    if (IS_ERR(alg))
        return reinterpret_cast<crypto_tfm*>(alg);
    crypto_tfm* tfm = ERR_PTR<crypto_tfm>(-EINVAL);
    if (!((alg->flags ^ type) & mask))
        tfm = __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

// Needs spawn->frontend, set by crypto_init_spawn2 or before crypto_grab_spawn.
void* crypto_spawn_tfm2(alg_spawn* spawn)
{
    crypto_alg* alg = crypto_spawn_take_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void* tfm = crypto_create_tfm(alg, spawn->frontend);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

int crypto_type_has_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_find_alg(name, frontend, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

// ---- template parameters ----

crypto_attr_type* crypto_get_attr_type(crypto_attr** tb)
{
    crypto_attr* rta = tb[0];
    if (!rta)
        return ERR_PTR<crypto_attr_type>(-ENOENT);
    if (crypto_attr_payload_len(rta) < sizeof(crypto_attr_type) || rta->rta_type != ATTR_TYPE)
        return ERR_PTR<crypto_attr_type>(-EINVAL);
    return static_cast<crypto_attr_type*>(crypto_attr_data(rta));
}

int crypto_check_attr_type(crypto_attr** tb, u32 kind)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return int(PTR_ERR(algt));
    // Only the bits the requester put in its mask must agree with the template's kind; a zero mask
    // accepts every template.
    if ((algt->type ^ kind) & algt->mask)
        return -EINVAL;
    return 0;
}

const char* crypto_attr_alg_name(crypto_attr* rta)
{
    if (!rta)
        return ERR_PTR<const char>(-ENOENT);
    if (crypto_attr_payload_len(rta) < sizeof(crypto_attr_alg) || rta->rta_type != ATTR_ALG)
        return ERR_PTR<const char>(-EINVAL);
    auto* alga = static_cast<crypto_attr_alg*>(crypto_attr_data(rta));
    // The name comes from a parameter block and may lack its end, so it is terminated in place
    // before anyone reads it as a string.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

crypto_alg* crypto_attr_alg2(crypto_attr* rta, const crypto_type* frontend, u32 type, u32 mask)
{
    const char* name = crypto_attr_alg_name(rta);
    if (IS_ERR(name))
        return ERR_PTR<crypto_alg>(PTR_ERR(name));
    return crypto_find_alg(name, frontend, type, mask);
}

int crypto_attr_u32(crypto_attr* rta, u32* out)
{
    if (!rta)
        return -ENOENT;
    if (crypto_attr_payload_len(rta) < sizeof(crypto_attr_num) || rta->rta_type != ATTR_U32)
        return -EINVAL;
    *out = static_cast<crypto_attr_num*>(crypto_attr_data(rta))->num;
    return 0;
}

// ---- request queues ----

void crypto_init_queue(crypto_req_queue* queue, unsigned max_length)
{
    list_init(&queue->list);
    // backlog points at the first request beyond the limit; pointing at the list head means there
    // is none.
    queue->backlog = &queue->list;
    queue->length = 0;
    queue->max_length = max_length;
}

// Returns -EINPROGRESS for a request within the limit, -EBUSY for one taken into the backlog and
// -ENOSPC for one refused. The queue has no lock of its own here, so callers must serialise
// access.
int crypto_enqueue_request(crypto_req_queue* queue, crypto_request_base* request)
{
    int err = -EINPROGRESS;
    if (unlikely(queue->length >= queue->max_length)) {
        if (!(request->flags & TFM_REQ_MAY_BACKLOG))
            return -ENOSPC;
        err = -EBUSY;
        if (queue->backlog == &queue->list)
            queue->backlog = &request->queue_link;
    }
    // The length includes the backlog, so it can exceed max_length.
    queue->length++;
    list_push_back(&request->queue_link, &queue->list);
    return err;
}

crypto_request_base* crypto_dequeue_request(crypto_req_queue* queue)
{
    if (unlikely(!queue->length))
        return nullptr;
    queue->length--;
    list_head* request = queue->list.next;
    // One request leaves, so the first backlogged one moves within the limit. With a limit of 2
    // and a, b, c queued, backlog is c; taking a moves it on to the list head, and c now counts as
    // queued. This comes before the unlink because the head itself can be the backlogged one.
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    list_unlink(request);
    return list_entry(request, &crypto_request_base::queue_link);
}

// ---- byte helpers ----

void crypto_inc(u8* bytes, unsigned size)
{
    // Adds one to a big-endian number from its last byte forward, four bytes at a time while they
    // last. 00 00 ff ff ff ff: the last word wraps to zero, the carry goes to the byte loop, and
    // the result is 00 01 00 00 00 00. A number of all ff wraps to zero.
    for (; size >= 4; size -= 4) {
        u8* word = bytes + size - 4;
        u32 c = get_unaligned_be32(word) + 1;
        put_unaligned(cpu_to_be32(c), word);
        if (c)
            return;
    }
    while (size) {
        u8 c = ++bytes[--size];
        if (c)
            return;
    }
}

// Works through words, then a half-word, then a byte: length 7 takes 4, 2 and 1. Each piece is
// read before it is written, so dst may be the same buffer as either source. Length 0 writes
// nothing.
void __crypto_xor(u8* dst, const u8* src1, const u8* src2, unsigned len)
{
    for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
        put_unaligned(u32(get_unaligned<u32>(src1) ^ get_unaligned<u32>(src2)), dst);
    if (len >= 2) {
        put_unaligned(u16(get_unaligned<u16>(src1) ^ get_unaligned<u16>(src2)), dst);
        len -= 2;
        dst += 2;
        src1 += 2;
        src2 += 2;
    }
    if (len)
        *dst = *src1 ^ *src2;
}

}  // namespace varnu

namespace varnu {

// Start-up of the API: the /proc/crypto listing.
int crypto_algapi_start()
{
    crypto_proc_create();
    return 0;
}
crypto_initcall(device, crypto_algapi_start);

}  // namespace varnu
