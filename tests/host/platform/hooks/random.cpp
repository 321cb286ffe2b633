// The random generator with the host tests' controls (host_random.h), which reach its private
// state: back to the state start-up leaves, and ready as the running kernel makes it.
#include "drivers/char/random.cpp"

#include <host_random.h>

namespace varnu {

void random_test_reset()
{
    // The pool words and the stores' bookkeeping are cleared separately: an entropy_count left
    // over from an earlier case would claim entropy for a pool that is now empty.
    memset(input_pool_data, 0, sizeof(input_pool_data));
    memset(blocking_pool_data, 0, sizeof(blocking_pool_data));
    entropy_store* const stores[] = {&input_pool, &blocking_pool};
    for (entropy_store* r : stores) {
        r->last_pulled = 0;
        r->add_ptr = 0;
        r->input_rotate = 0;
        r->entropy_count = 0;
        r->initialized = 0;
    }
    // A push queued by an earlier case is withdrawn, so that it cannot run during the next one.
    cancel_work_sync(&blocking_pool.push_work);
    primary_crng = {};
    crng_init = 0;
    crng_init_cnt = 0;
    crng_global_init_time = 0;
    irq_randomness = {};
    batched_entropy_u32 = {};
    batched_entropy_u64 = {};
    unseeded_warning = ratelimit_state_of(int(HZ), 3, RATELIMIT_MSG_ON_RELEASE);
    urandom_warning = ratelimit_state_of(int(HZ), 3, RATELIMIT_MSG_ON_RELEASE);
    unseeded_notice_printed = false;
    crng_need_final_init = false;
    system_wq_ready = true;
    slow_load_lfsr = 1;
    last_input_value = 0;
    input_timer_state = {long(-300 * 250), 0, 0};
    list_init(&random_ready_list);
    random_read_wakeup_bits = 64;
    random_write_wakeup_bits = 896;
    random_trust_cpu = false;
    random_ratelimit_disable = 0;
    random_preset_clear();
}

// Returns at once if the generator is ready; otherwise it repeats the seeding until crng_ready()
// holds. Each pass mixes in 64 bytes, 512 bits at most, but credits 4096, so readiness comes from
// the credit.
void random_test_set_ready()
{
    while (!crng_ready()) {
        u8 seed[64] = {};
        {
            // Interrupts are masked for the mixing alone; the guard's block ends before the
            // credit.
            irq_save_guard irq;
            mix_pool_bytes(&input_pool, seed, sizeof(seed));
        }
        credit_entropy_bits(&input_pool, 4096);
    }
}

}  // namespace varnu
