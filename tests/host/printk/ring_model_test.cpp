// The log ring against a plain model: records of pseudo-random lengths, stored over many
// wraps, must read back exactly as the model holds them after every store. Readers keep the
// position each record had when it was first seen, as the consoles and the syslog readers do,
// and every position still inside the ring must read its own record.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <host_hooks.h>
#include <varnu/printk.h>

#include "../../../kernel/printk/internal.h"

using namespace varnu;

namespace {

// A small linear congruential generator: the same sequence on every host and run.
struct lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t range(uint32_t lo, uint32_t hi) { return lo + next() % (hi - lo + 1); }
};

constexpr u32 HEADER = sizeof(printk_log_record);
constexpr u32 MAX_RECORD = (HEADER + 990 + 3) & ~3u;

struct model_record {
    u64 seq;
    std::string text;
};

class RingModel {
public:
    explicit RingModel(u32 ring_len) : ring_len(ring_len) {}

    // Stores one line through printk and checks the ring against the model.
    void store(lcg& rng)
    {
        std::string text(rng.range(1, 990), ' ');
        for (char& c : text)
            c = char('a' + rng.range(0, 25));
        text[0] = char('A' + stored % 26);
        ASSERT_EQ(printk("%s\n", text.c_str()), int(text.size()));
        model.push_back({stored++, text});
        check();
    }

private:
    void check()
    {
        ASSERT_EQ(next_seq, stored);
        ASSERT_LE(oldest_seq, next_seq);
        // The ring holds a suffix of everything stored: drop what it dropped.
        while (!model.empty() && model.front().seq < oldest_seq)
            model.pop_front();
        ASSERT_EQ(model.size(), next_seq - oldest_seq);
        ASSERT_FALSE(model.empty()) << "the newest record must always be kept";
        EXPECT_EQ(clear_mark_seq, oldest_seq);
        EXPECT_EQ(clear_mark_idx, oldest_idx);

        // Walk from the oldest record to the write position.
        u32 idx = oldest_idx;
        u32 live_bytes = 0;
        for (const model_record& m : model) {
            ASSERT_LE(idx + HEADER, ring_len) << "seq " << m.seq;
            const printk_log_record* r = log_record_at(idx);
            u32 off = u32(reinterpret_cast<const char*>(r) - log_buf);
            ASSERT_LE(off + r->rec_len, ring_len) << "seq " << m.seq;
            ASSERT_EQ(r->rec_len, (HEADER + r->text_len + r->dict_len + 3) & ~3u)
                << "seq " << m.seq;
            ASSERT_EQ(std::string(log_text(r), r->text_len), m.text) << "seq " << m.seq;
            live_bytes += r->rec_len;
            // A reader that reached this record earlier kept the position it had then.
            auto seen = reader_at.find(m.seq);
            if (seen == reader_at.end())
                reader_at[m.seq] = idx;
            else
                ASSERT_EQ(seen->second, idx) << "seq " << m.seq << " moved";
            idx = log_next(idx);
        }
        ASSERT_EQ(idx, next_idx);
        ASSERT_LE(next_idx + HEADER, ring_len) << "no room left for a wrap marker";
        while (!reader_at.empty() && reader_at.begin()->first < oldest_seq)
            reader_at.erase(reader_at.begin());

        // Every kept position still reads its record and leads to the next one.
        for (auto it = reader_at.begin(); it != reader_at.end(); ++it) {
            const model_record& m = model[it->first - oldest_seq];
            const printk_log_record* r = log_record_at(it->second);
            ASSERT_EQ(std::string(log_text(r), r->text_len), m.text) << "reader at seq " << m.seq;
            auto after = std::next(it);
            ASSERT_EQ(log_next(it->second), after == reader_at.end() ? next_idx : after->second);
        }

        // Old records are dropped only for room: what is kept fills the ring but for the
        // space of a few records (the slack before the wrap and the room for the next one).
        if (stored > model.size())
            EXPECT_GE(live_bytes + 4 * (MAX_RECORD + HEADER), ring_len)
                << "dropped more than needed at seq " << stored - 1;
    }

    u32 ring_len;
    u64 stored = 0;
    std::deque<model_record> model;
    std::map<u64, u32> reader_at;  // seq -> the position a reader first saw it at
};

struct ring_case {
    u32 ring_len;  // 0: the static 128 KiB ring
    uint32_t seed;
    int records;
};

class RingModelTest : public ::testing::TestWithParam<ring_case> {
protected:
    void SetUp() override { printk_test_reset(); }
    void TearDown() override { printk_test_reset(); }
    alignas(4) static inline char small[16384];
};

TEST_P(RingModelTest, RandomRecordsOverManyWrapsMatchTheModel)
{
    const ring_case& c = GetParam();
    if (c.ring_len) {
        ASSERT_LE(c.ring_len, sizeof(small));
        memset(small, 0, sizeof(small));
        log_buf = small;
        log_buf_len = c.ring_len;
    }
    RingModel ring(log_buf_len);
    lcg rng{c.seed};
    for (int i = 0; i < c.records && !HasFatalFailure(); i++)
        ring.store(rng);
    EXPECT_GT(oldest_seq, 0u) << "the ring never wrapped";
}

// The static ring, and small rings in which only a few records fit, so that the write
// position meets a wrap marker at the oldest position often.
INSTANTIATE_TEST_SUITE_P(Rings, RingModelTest,
                         ::testing::Values(ring_case{0, 1, 1500}, ring_case{0, 0x5eed, 1500},
                                           ring_case{4096, 7, 4000}, ring_case{4096, 99, 4000},
                                           ring_case{8192, 2024, 4000},
                                           ring_case{16384, 31337, 4000}));

}  // namespace
