// The fuzz harnesses' bodies over their seed media and over mutations of them made here with
// a fixed generator: byte flips, runs of erased or zero bytes, words copied from elsewhere.
// Under the sanitizers nothing may overrun, trap or leak, whatever the medium holds.
#include "jffs2_fixture.h"

#include "../../fuzz/jffs2_fuzz_common.h"

namespace varnu::jffs2_test {
namespace {

std::vector<std::vector<u8>> seeds(const char* harness)
{
    std::vector<std::vector<u8>> out;
    const fs::path dir = fs::path(__FILE__).parent_path() / "../../fuzz/corpus" / harness;
    for (auto& e : fs::directory_iterator(dir))
        out.push_back(read_host_file(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
}

struct mutator {
    u32 x;
    u32 next()
    {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    }
    void mutate(std::vector<u8>& v, size_t from)
    {
        if (v.size() <= from + 4)
            return;
        const size_t span = v.size() - from;
        for (int n = 1 + int(next() % 4); n > 0; n--) {
            const size_t at = from + next() % span;
            switch (next() % 4) {
            case 0:
                v[at] ^= u8(1u << (next() % 8));
                break;
            case 1:
                std::fill(v.begin() + long(at), v.begin() + long(std::min(v.size(), at + 1 + next() % 64)), 0xff);
                break;
            case 2:
                std::fill(v.begin() + long(at), v.begin() + long(std::min(v.size(), at + 1 + next() % 16)), 0);
                break;
            default: {
                const size_t src = from + next() % span;
                for (size_t i = 0; i < 4 && at + i < v.size() && src + i < v.size(); i++)
                    v[at + i] = v[src + i];
                break;
            }
            }
        }
    }
};

struct FuzzReplay : Jffs2Mount {
    void SetUp() override
    {
        Jffs2Mount::SetUp();
        fuzz::jffs2_fuzz_started = true;
    }
};

TEST_F(FuzzReplay, ScanSeedsAndTheirMutationsBuildAndRead)
{
    auto all = seeds("jffs2_scan");
    ASSERT_GE(all.size(), 3u);
    mutator m{7};
    for (const auto& seed : all) {
        ASSERT_LE(seed.size(), fuzz::JFFS2_FUZZ_SIZE + 1);
        for (int round = 0; round < 150; round++) {
            std::vector<u8> input = seed;
            if (round)
                m.mutate(input, 1);
            std::vector<u8> image(fuzz::JFFS2_FUZZ_SIZE, 0xff);
            memcpy(image.data(), input.data() + 1, input.size() - 1);
            fuzz::jffs2_fuzz_medium(image.data(), input[0] & 1);
        }
    }
}

TEST_F(FuzzReplay, SummarySeedsAndTheirMutationsBuildAndRead)
{
    auto all = seeds("jffs2_summary");
    ASSERT_GE(all.size(), 1u);
    mutator m{11};
    for (const auto& seed : all) {
        for (int round = 0; round < 300; round++) {
            std::vector<u8> input = seed;
            // Most rounds change only the summary's part: its count and entries.
            if (round)
                m.mutate(input, round % 3 ? input.size() - 200 : 2);
            bool mapped;
            std::vector<u8> image = fuzz::jffs2_fuzz_summary_medium(input.data(), input.size(), &mapped);
            fuzz::jffs2_fuzz_medium(image.data(), mapped);
        }
    }
}

// The unchanged seed takes the summary path: its files are found from the summary alone.
TEST_F(FuzzReplay, TheSummarySeedIsReadFromItsSummary)
{
    auto all = seeds("jffs2_summary");
    bool mapped;
    std::vector<u8> image = fuzz::jffs2_fuzz_summary_medium(all[0].data(), all[0].size(), &mapped);
    klog.clear();
    fuzz::jffs2_fuzz_medium(image.data(), mapped);
    EXPECT_EQ(klog.find("Summary node crc error"), std::string::npos) << klog;
    EXPECT_EQ(klog.find("cannot hold"), std::string::npos) << klog;
}

}  // namespace
}  // namespace varnu::jffs2_test
