// Scoped guards: one template over a lock's pair of operations, so that no error path forgets
// the release and no lock needs a hand-written guard of its own.
//
//   using spin_lock_guard = lock_guard<spin_lock, spin_unlock>;
//   using spin_lock_irqsave_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore>;
//   using irq_save_guard = lock_guard<local_irq_save, local_irq_restore>;
//   using process_list_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore, &process_list_lock>;
//
// The operations' signatures say what the guard keeps between them:
//   void lock(L*)  / void unlock(L*)     the lock          (spin_lock, mutex_lock, down_read)
//   S lock(L*)     / void unlock(L*, S)  the lock and S    (spin_lock_irqsave)
//   S lock()       / void unlock(S)      S only            (local_irq_save)
// A third argument names one lock object for good; the guard is then made without one.
// unlock() releases early, and the destructor then has nothing left to do.
#pragma once

namespace varnu {

namespace guard_detail {

struct none {};

template <auto Lock, auto Unlock, auto Object>
struct ops;

template <typename L, void (*Lock)(L*), void (*Unlock)(L*)>
struct ops<Lock, Unlock, nullptr> {
    using object = L*;
    using state = none;
    static constexpr bool fixed = false;
    static state lock(L* l)
    {
        Lock(l);
        return {};
    }
    static void unlock(L* l, state) { Unlock(l); }
};

template <typename L, typename S, S (*Lock)(L*), void (*Unlock)(L*, S)>
struct ops<Lock, Unlock, nullptr> {
    using object = L*;
    using state = S;
    static constexpr bool fixed = false;
    static state lock(L* l) { return Lock(l); }
    static void unlock(L* l, state s) { Unlock(l, s); }
};

template <typename S, S (*Lock)(), void (*Unlock)(S)>
struct ops<Lock, Unlock, nullptr> {
    using object = none;
    using state = S;
    static constexpr bool fixed = true;
    static state lock(none) { return Lock(); }
    static void unlock(none, state s) { Unlock(s); }
};

// One named lock: the operations of the plain form, applied to it.
template <auto Lock, auto Unlock, auto Object>
struct ops {
    using base = ops<Lock, Unlock, nullptr>;
    using object = none;
    using state = typename base::state;
    static constexpr bool fixed = true;
    static state lock(none) { return base::lock(Object); }
    static void unlock(none, state s) { base::unlock(Object, s); }
};

}  // namespace guard_detail

template <auto Lock, auto Unlock, auto Object = nullptr>
class [[nodiscard]] lock_guard {
    using ops = guard_detail::ops<Lock, Unlock, Object>;
    using object_type = typename ops::object;
    using state_type = typename ops::state;

public:
    explicit lock_guard(object_type l)
        requires(!ops::fixed)
        : object_(l), state_(ops::lock(l))
    {
    }
    lock_guard()
        requires(ops::fixed)
        : state_(ops::lock(object_type{}))
    {
    }
    ~lock_guard()
    {
        if (held_)
            ops::unlock(object_, state_);
    }

    // Releases before the end of the scope; a second call does nothing.
    void unlock()
    {
        if (!held_)
            return;
        held_ = false;
        ops::unlock(object_, state_);
    }

    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    [[no_unique_address]] object_type object_{};
    [[no_unique_address]] state_type state_;
    bool held_ = true;
};

}  // namespace varnu
