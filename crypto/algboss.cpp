// The crypto manager: builds template instances that lookups ask for and reports the test
// result of every registered algorithm (this system carries no self-tests).
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/kthread.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include <varnu/crypto/aes.h>
#include <varnu/crypto/authenc.h>
#include <varnu/crypto/rsa.h>
#include <varnu/printk.h>

#include "internal.h"

namespace varnu {

// Settable at boot; nothing reads them, as no tests exist.
bool cryptomgr_notests;
bool cryptomgr_panic_on_fail;
component_param(cryptomgr, notests, cryptomgr_notests, bool, 0644);
// Mode 0444 leaves this value read-only at run time, while 0644 lets the owner of the other one
// write it.
component_param(cryptomgr, panic_on_fail, cryptomgr_panic_on_fail, bool, 0444);

namespace {

constexpr unsigned CRYPTO_MAX_ATTRS = 32;

struct cryptomgr_type_attr {
    crypto_attr attr;
    crypto_attr_type data;
};

struct cryptomgr_param_attr {
    crypto_attr attr;
    union {
        crypto_attr_alg alg;
        crypto_attr_num nu32;
    };
};

// One block carries everything the probe thread needs. The entries of tb point into type and attrs
// of the same block, so it must neither be copied nor freed before the thread is done with it.
struct cryptomgr_probe_request {
    // Slot 0 holds the type attribute, the parameters start at slot 1 and a null entry ends the
    // array, hence the two extra slots.
    crypto_attr* tb[CRYPTO_MAX_ATTRS + 2];
    cryptomgr_type_attr type;
    cryptomgr_param_attr attrs[CRYPTO_MAX_ATTRS];
    char template_name[CRYPTO_MAX_ALG_NAME];
    larval_alg* larval;
    u32 otype;
    u32 omask;
};

struct cryptomgr_test_request {
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
    u32 type;
};

// The manager's own module (null: built in).
constexpr module* cryptomgr_module = nullptr;

bool name_char(char c)
{
    return isalnum(c) || c == '-' || c == '_';
}

// A number parameter: all decimal digits (octal with a leading 0), or hexadecimal digits
// after "0x". Anything else made of name characters is an algorithm name.
bool number_param(const char* s, size_t len)
{
    size_t i = 0;
    // A bare "0x" is too short for this branch; the decimal loop then stops at the "x" after one
    // of two characters, so it counts as a name.
    if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (i = 2; i < len && isxdigit(s[i]); i++)
            ;
        return i == len;
    }
    for (; i < len && isdigit(s[i]); i++)
        ;
    // The whole text must have been consumed: "16" is a number, but "3des" stops at index 1 of 4
    // and is a name. An empty text would pass, so the caller rejects it beforehand.
    return i == len;
}

// Runs the template's constructor for one parsed request and owns that request, a larval reference
// and a module reference, all of which it releases at the end.
int cryptomgr_probe_thread(void* data)
{
    auto* param = static_cast<cryptomgr_probe_request*>(data);
    alg_template* tmpl = crypto_lookup_template(param->template_name);
    if (tmpl) {
        int err;
        do {
            if (tmpl->create) {
                err = tmpl->create(tmpl, param->tb);
                // In a do-while loop this jumps to the condition below, so an -EAGAIN from create
                // is retried just like one from registration.
                continue;
            }
            alg_instance* inst = tmpl->alloc(param->tb);
            if (IS_ERR(inst)) {
                err = int(PTR_ERR(inst));
            } else if ((err = crypto_register_instance(tmpl, inst))) {
                // An instance that failed to register still belongs to this thread, and a retry
                // allocates a fresh one.
                tmpl->free(inst);
            }
        } while (err == -EAGAIN && !crypto_signal_pending());
        module_put(tmpl->module);
    }
    // A new instance reached the lookup through its registration; an error leaves the
    // larval without an adult, and the lookup ends with -ENOENT.
    complete_all(&param->larval->done);
    // This drops the reference taken in cryptomgr_schedule_probe. It has to follow the completion,
    // which lives inside the larval.
    crypto_mod_put(&param->larval->alg);
    kfree(param);
    module_put(cryptomgr_module);
    return 0;
}

// Parses "template(param,...)" into the request; false when the name has no such form.
bool cryptomgr_parse(cryptomgr_probe_request* param, const char* name)
{
    const char* p = name;
    while (name_char(*p))
        p++;
    size_t len = size_t(p - name);
    if (!len || *p != '(')
        return false;
    // No terminator is written, because the request was zeroed on allocation and the "(" after the
    // name leaves room for one.
    memcpy(param->template_name, name, len);

    unsigned i = 0;
    for (;;) {
        // Steps over the "(" on the first pass and over a "," on later ones.
        name = ++p;
        while (name_char(*p))
            p++;
        bool nested = false;
        if (*p == '(') {
            // Finds the matching parenthesis, so commas inside it don't split the parameter:
            // "authenc(hmac(sha256),cbc(aes))" gives template "authenc" with parameters
            // "hmac(sha256)" and "cbc(aes)".
            int depth = 0;
            for (;;) {
                if (!*++p)
                    return false;
                if (*p == '(')
                    depth++;
                else if (*p == ')' && !depth--)
                    break;
            }
            p++;
            nested = true;
        }
        len = size_t(p - name);
        if (!len)
            return false;

        cryptomgr_param_attr* attr = &param->attrs[i];
        if (!nested && number_param(name, len)) {
            attr->attr.rta_len = CRYPTO_ATTR_HDRLEN + sizeof(crypto_attr_num);
            attr->attr.rta_type = ATTR_U32;
            attr->nu32.num = u32(simple_strtoul(name, nullptr, 0));
        } else {
            attr->attr.rta_len = CRYPTO_ATTR_HDRLEN + sizeof(crypto_attr_alg);
            attr->attr.rta_type = ATTR_ALG;
            memcpy(attr->alg.name, name, len);
        }
        param->tb[i + 1] = &attr->attr;
        i++;
        // Filling the last of the 32 entries already fails the parse, so at most 31 parameters are
        // accepted.
        if (i >= CRYPTO_MAX_ATTRS)
            return false;
        if (*p == ')')
            break;
        if (*p != ',')
            return false;
    }
    param->tb[i + 1] = nullptr;
    return true;
}

// NOTIFY_STOP tells crypto_alg_mod_lookup that a thread will complete the larval, so it waits.
// NOTIFY_OK on any failure makes it give up at once with -ENOENT, without the module request that
// NOTIFY_DONE would cause.
int cryptomgr_schedule_probe(larval_alg* larval)
{
    // Held for the thread's lifetime; the thread drops it, or the error paths here do.
    if (!try_module_get(cryptomgr_module))
        return NOTIFY_OK;
    auto* param = static_cast<cryptomgr_probe_request*>(kzalloc(sizeof(cryptomgr_probe_request), GFP_KERNEL));
    if (!param) {
        module_put(cryptomgr_module);
        return NOTIFY_OK;
    }
    if (!cryptomgr_parse(param, larval->alg.name)) {
        kfree(param);
        module_put(cryptomgr_module);
        return NOTIFY_OK;
    }

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = ATTR_TYPE;
    param->type.data.type = larval->alg.flags & ~ALGF_TESTED;
    param->type.data.mask = larval->mask & ~ALGF_TESTED;
    param->tb[0] = &param->type.attr;
    param->otype = larval->alg.flags;
    param->omask = larval->mask;
    // The lookup may time out or be killed and drop its own references while the thread still
    // runs, so the thread needs one of its own before it starts.
    crypto_alg_get(&larval->alg);
    param->larval = larval;

    // Once the thread has started it may free the request at any moment, so nothing after a
    // successful start touches it.
    if (IS_ERR(kthread_run(cryptomgr_probe_thread, param, "cryptomgr_probe"))) {
        crypto_mod_put(&larval->alg);
        kfree(param);
        module_put(cryptomgr_module);
        return NOTIFY_OK;
    }
    return NOTIFY_STOP;
}

int cryptomgr_test_thread(void* data)
{
    auto* param = static_cast<cryptomgr_test_request*>(data);
    // The result is a constant 0, reported under the driver name, which identifies one
    // implementation where the algorithm name may be shared by several.
    crypto_alg_tested(param->driver, 0);
    kfree(param);
    module_put(cryptomgr_module);
    return 0;
}

// Reports from a separate thread instead of inside the notifier call. The names are copied because
// no reference to the algorithm is taken for that thread.
int cryptomgr_schedule_test(crypto_alg* alg)
{
    if (!try_module_get(cryptomgr_module))
        return NOTIFY_OK;
    auto* param = static_cast<cryptomgr_test_request*>(kzalloc(sizeof(cryptomgr_test_request), GFP_KERNEL));
    if (!param) {
        module_put(cryptomgr_module);
        return NOTIFY_OK;
    }
    memcpy(param->driver, alg->driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->name, sizeof(param->alg));
    param->type = alg->flags | ALGF_TESTED;
    if (IS_ERR(kthread_run(cryptomgr_test_thread, param, "cryptomgr_test"))) {
        kfree(param);
        module_put(cryptomgr_module);
        return NOTIFY_OK;
    }
    return NOTIFY_STOP;
}

// The event decides what data points to: a larval for a request, an algorithm record for a
// registration.
int cryptomgr_event(notifier_block* nb, unsigned long event, void* data)
{
    switch (event) {
    case ALG_MSG_REQUEST:
        return cryptomgr_schedule_probe(static_cast<larval_alg*>(data));
    case ALG_MSG_REGISTER:
        return cryptomgr_schedule_test(static_cast<crypto_alg*>(data));
    default:
        // For a probing event, crypto_probing_notify takes this value to mean that nobody listens,
        // and loads "cryptomgr" before asking again.
        return NOTIFY_DONE;
    }
}

notifier_block cryptomgr_notifier = {cryptomgr_event, nullptr, 0};

}  // namespace

// Reports success for every algorithm without looking at its arguments.
int alg_test(const char* driver, const char* name, u32 type, u32 mask)
{
    return 0;
}

int cryptomgr_start()
{
    return crypto_register_notifier(&cryptomgr_notifier);
}

void cryptomgr_stop()
{
    int err = crypto_unregister_notifier(&cryptomgr_notifier);
    // A notifier that stayed on the chain would still be called after the stop, so failure here is
    // fatal.
    BUG_ON(err);
}

// The manager listens before the first registration, so that every registration gets its
// test thread.
crypto_initcall(arch, cryptomgr_start);

// The built-in algorithms and templates, in registration order (/proc/crypto lists the most
// recent first). Each is independent: one that cannot register leaves the others in place.
int crypto_builtin_start()
{
    struct builtin {
        // Used only as a label in the error message, not for any lookup.
        const char* what;
        int (*start)();
    };
    static const builtin builtins[] = {
        {"rsa", rsa_start},       {"null algorithms", crypto_null_mod_init},
        {"aes", aes_generic_start}, {"deflate", deflate_start},
        {"authenc", authenc_start}, {"lzo", lzo_start},
        {"lzo-rle", lzorle_start}, {"zstd", zstd_start},
    };
    for (const builtin& b : builtins) {
        int err = b.start();
        if (err)
            pr_err("alg: %s not registered: %d\n", b.what, err);
    }
    // Failures have been logged by now and are not passed on to the initcall's caller.
    return 0;
}
crypto_initcall(subsys, crypto_builtin_start);

}  // namespace varnu
