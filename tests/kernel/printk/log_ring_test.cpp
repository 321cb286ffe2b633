// The log ring on the e500 itself: over a thousand records of pseudo-random lengths wrap the
// static ring several times, and after every store the walk from the oldest record must land
// exactly on the write position, through records that lie inside the ring and read back as
// they were stored. Debug level: the consoles skip them.
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "../../../kernel/printk/internal.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr unsigned MESSAGES = 1200;
constexpr char TAG[] = "ringtest ";  // then a 4-digit message number

u16 lengths[MESSAGES];
char text[992];

void make_text(unsigned i, unsigned len)
{
    scnprintf(text, sizeof(text), "%s%04u", TAG, i);
    for (unsigned j = sizeof(TAG) - 1 + 4; j < len; j++)
        text[j] = char('a' + (i + j) % 26);
    text[len] = '\0';
}

// Walks the ring; false when a record lies outside it, has a bad length, or a test record
// does not read back as stored, or the walk misses the write position.
bool ring_walk_sound(unsigned stored)
{
    u32 idx = oldest_idx;
    unsigned last_seen = 0;
    bool seen_any = false;
    for (u64 seq = oldest_seq; seq != next_seq; seq++) {
        if (idx + sizeof(printk_log_record) > log_buf_len)
            return false;
        const printk_log_record* r = log_record_at(idx);
        u32 off = u32(reinterpret_cast<const char*>(r) - log_buf);
        if (off + r->rec_len > log_buf_len ||
            r->rec_len != ((sizeof(printk_log_record) + r->text_len + r->dict_len + 3) & ~3u))
            return false;
        const char* t = log_text(r);
        if (r->text_len >= sizeof(TAG) - 1 + 4 && memcmp(t, TAG, sizeof(TAG) - 1) == 0) {
            unsigned i = 0;
            for (unsigned k = 0; k < 4; k++)
                i = i * 10 + unsigned(t[sizeof(TAG) - 1 + k] - '0');
            // Test records come back in order, none lost between the first kept and the last.
            if (i >= stored || r->text_len != lengths[i] || (seen_any && i != last_seen + 1))
                return false;
            make_text(i, lengths[i]);
            if (memcmp(t, text, r->text_len) != 0)
                return false;
            last_seen = i;
            seen_any = true;
        }
        idx = log_next(idx);
    }
    return idx == next_idx && seen_any && last_seen == stored - 1;
}

void random_records_keep_the_ring_whole()
{
    u32 rng = 0x5eed;
    u64 first_seq = next_seq;
    unsigned bad_at = MESSAGES;
    for (unsigned i = 0; i < MESSAGES && bad_at == MESSAGES; i++) {
        rng = rng * 1664525u + 1013904223u;
        // With the two-byte level prefix and the newline, 988 is the longest whole line.
        unsigned len = 1 + (rng >> 8) % 988;
        if (len < sizeof(TAG) - 1 + 4)
            len = sizeof(TAG) - 1 + 4;
        lengths[i] = u16(len);
        make_text(i, len);
        printk(KERN_DEBUG "%s\n", text);
        // An interrupt that prints must not move the ring under the walk.
        irq_save_guard irq;
        if (!ring_walk_sound(i + 1))
            bad_at = i;
    }
    if (bad_at != MESSAGES)
        printk(KERN_ERR "ktest: log ring unsound after message %u\n", bad_at);
    KTEST_EXPECT(bad_at == MESSAGES);
    KTEST_EXPECT(oldest_seq > first_seq);  // the ring did wrap over the test's records
}

}  // namespace

extern const test_case printk_cases[] = {
    {"log ring stays whole over many wraps", random_records_keep_the_ring_whole},
};
extern const unsigned printk_case_count = sizeof(printk_cases) / sizeof(printk_cases[0]);

}  // namespace varnu::ktest
