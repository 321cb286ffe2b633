// Run-once: a piece of initialisation at a call site runs exactly once system-wide.
//
//     DO_ONCE(init_table, &table);
//
// Each site owns a done flag and a static key that starts enabled. While the key is on, the
// site takes the global once lock (interrupts off on this single processor) and checks the
// flag; after the first run the key is switched off from the system workqueue, because
// switching a key may sleep, and the site's test then costs nothing. Until then the flag alone
// keeps the code from running again.
#pragma once

#include <varnu/compiler.h>
#include <varnu/jump_label.h>

namespace varnu {

struct module;

// True when the caller must run its code: the once lock is then held, with the interrupt
// state saved in *flags. False when the code has already run.
[[nodiscard]] bool __do_once_start(bool* done, unsigned long* flags);
// Marks the code as run, releases the once lock and arranges for the key to be switched off.
void __do_once_done(bool* done, static_key* once_key, unsigned long* flags, module* mod);

// Runs func(args...) the first time any caller reaches this site; true for that caller.
#define DO_ONCE(func, ...)                                                                   \
    ({                                                                                       \
        bool ___ret = false;                                                                 \
        static bool ___done = false;                                                         \
        static DEFINE_STATIC_KEY_TRUE(___once_key);                                          \
        if (unlikely(::varnu::static_branch_unlikely(&___once_key))) {                       \
            unsigned long ___flags;                                                          \
            ___ret = ::varnu::__do_once_start(&___done, &___flags);                          \
            if (unlikely(___ret)) {                                                          \
                func(__VA_ARGS__);                                                           \
                ::varnu::__do_once_done(&___done, &___once_key, &___flags, nullptr);         \
            }                                                                                \
        }                                                                                    \
        ___ret;                                                                              \
    })

}  // namespace varnu
