// The fuzz harness over LPT nodes, replayed here over its seeds and every single-bit change of
// them: whatever a flipped bit makes of a node, unpacking and checking it neither crashes nor
// reads past the node, and what the checks let through lies in the geometry's bounds (the
// harness aborts otherwise).
#include <gtest/gtest.h>

#include <host_console.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "../../fuzz/ubifs_lpt_fuzz.cpp"

namespace {

using namespace varnu;

TEST(LptMutations, SeedsAndTheirBitFlips)
{
    std::string log;
    std::optional<varnu::host::console_capture> capture;
    capture.emplace(&log, 8);
    std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/ubifs_lpt";
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(b.size(), 3u) << entry.path();
        seeds++;
        LLVMFuzzerTestOneInput(b.data(), b.size());
        for (size_t j = 3; j < b.size(); j++) {
            for (int bit = 0; bit < 8; bit++) {
                b[j] ^= uint8_t(1 << bit);
                LLVMFuzzerTestOneInput(b.data(), b.size());
                b[j] ^= uint8_t(1 << bit);
            }
        }
        // Each seed in every geometry and with every place in the tree.
        for (int g = 0; g < 3; g++) {
            for (int place = 0; place < 256; place += 5) {
                b[0] = uint8_t(g);
                b[2] = uint8_t(place);
                LLVMFuzzerTestOneInput(b.data(), b.size());
            }
        }
    }
    EXPECT_GE(seeds, 5);
    capture.reset();
}

// The seeds are good nodes of the first geometry, so the mutations start from what passes.
TEST(LptMutations, SeedsAreGoodNodes)
{
    std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/ubifs_lpt";
    auto read = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ubifs_fs fs{};
    setup(&fs, geometries[0]);
    std::vector<uint8_t> p = read("pnode");
    ASSERT_EQ(p.size(), size_t(3 + fs.pnode_sz));
    ubifs_lpt_pnode pn{};
    ubifs_lpt_nnode parent{};
    parent.level = 1;
    parent.num = 1;
    EXPECT_EQ(lpt_unpack_pnode(&fs, p.data() + 3, &pn), 0);
    EXPECT_EQ(lpt_validate_pnode(&fs, &pn, &parent, 0), 0);
    std::vector<uint8_t> n = read("nnode_root");
    ubifs_lpt_nnode nn{};
    EXPECT_EQ(lpt_unpack_nnode(&fs, n.data() + 3, &nn), 0);
    EXPECT_EQ(lpt_validate_nnode(&fs, &nn, nullptr, 0), 0);
    std::vector<uint8_t> lt = read("ltab");
    std::vector<ubifs_ltab_entry> ltab(size_t(fs.lpt_lebs));
    EXPECT_EQ(lpt_unpack_ltab(&fs, lt.data() + 3, ltab.data()), 0);
    std::vector<uint8_t> ls = read("lsave");
    std::vector<int> lsave(size_t(fs.lsave_cnt));
    EXPECT_EQ(lpt_unpack_lsave(&fs, ls.data() + 3, lsave.data()), 0);
}

}  // namespace
