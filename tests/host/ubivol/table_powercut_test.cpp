// Power cuts on the NAND model during volume-table changes: creating, removing, growing and
// shrinking a volume and two renames of several volumes in one request (a swap, and one that
// removes the volume holding a wanted name). A first run counts the programs and erases the
// change takes, its table writes and the erasures that follow; then the chip dies at each of
// them in turn, that one torn. After every cut the device attaches again, both table copies
// hold the same bytes, the volumes are exactly the old set or exactly the new one (never
// part of a rename), the LEBs that stay keep their data and no erase counter is lost.
//
// Each attach starts a background thread and a case has room for a few dozen: the cuts of one
// change are spread over several cases, a window of them each.
#include "ubivol_fixture.h"

#include <tuple>

namespace varnu::ubitest {
namespace {

constexpr int LEB = PEB - 2 * PAGE;
constexpr int WINDOW = 14;  // cuts a case takes: two attaches each

enum class change { mkvol, rmvol, grow, shrink, rename_swap, rename_over };

const char* change_name(change c)
{
    switch (c) {
    case change::mkvol: return "mkvol";
    case change::rmvol: return "rmvol";
    case change::grow: return "grow";
    case change::shrink: return "shrink";
    case change::rename_swap: return "rename_swap";
    case change::rename_over: return "rename_over";
    }
    return "?";
}

// The volumes the image starts with, by ID: two dynamic ones with data in their first LEBs and
// a static one.
const std::vector<u8>& source(int vol_id)
{
    static const std::vector<u8> data[3] = {pattern(LEB + 700, 51), pattern(LEB / 2, 52),
                                            pattern(3000, 53)};
    return data[vol_id];
}

// The change, its window (cuts WINDOW * index + 1 on) and how many windows it has.
using param = std::tuple<change, int, int>;

struct TablePowerCutTest : UbiTest, ::testing::WithParamInterface<param> {
    std::vector<u8> img;

    void SetUp() override
    {
        UbiTest::SetUp();
        img = ubinize({{0, "a", false, source(0), 4 * LEB},
                       {1, "b", false, source(1), 3 * LEB},
                       {2, "c", true, source(2), 2 * LEB}},
                      PAGE);
    }

    static int rename(ubi_device* ubi, std::initializer_list<std::pair<int, const char*>> ents)
    {
        ubi_rnvol_req req{};
        for (auto [id, name] : ents) {
            auto& e = req.ents[req.count++];
            e.vol_id = id;
            e.name_len = s16(strlen(name));
            strcpy(e.name, name);
        }
        Node n(ubi->cdev.dev, &ubi_cdev_operations);
        return int(n.ioctl(UBI_IOCRNVOL, &req));
    }

    static int resize(ubi_device* ubi, int vol_id, int lebs)
    {
        ubi_rsvol_req req{};
        req.vol_id = vol_id;
        req.bytes = s64(lebs) * LEB;
        Node n(ubi->cdev.dev, &ubi_cdev_operations);
        return int(n.ioctl(UBI_IOCRSVOL, &req));
    }

    // The change through the device node, and the erasures it queued; 0 or the first error.
    static int apply(change c, ubi_device* ubi)
    {
        int err = 0;
        switch (c) {
        case change::mkvol: {
            ubi_mkvol_req req{};
            req.vol_id = 5;
            req.alignment = 1;
            req.bytes = 2 * LEB;
            req.vol_type = UBI_DYNAMIC_VOLUME;
            req.name_len = 3;
            strcpy(req.name, "new");
            Node n(ubi->cdev.dev, &ubi_cdev_operations);
            err = int(n.ioctl(UBI_IOCMKVOL, &req));
            break;
        }
        case change::rmvol: {
            s32 id = 0;
            Node n(ubi->cdev.dev, &ubi_cdev_operations);
            err = int(n.ioctl(UBI_IOCRMVOL, &id));
            break;
        }
        case change::grow: err = resize(ubi, 1, 6); break;
        case change::shrink: err = resize(ubi, 0, 1); break;
        case change::rename_swap: err = rename(ubi, {{0, "b"}, {1, "a"}, {2, "d"}}); break;
        // "c" is held by volume 2, which is not renamed: the request removes it.
        case change::rename_over: err = rename(ubi, {{0, "c"}, {1, "z"}}); break;
        }
        if (!err)
            err = ubi_wl_flush(ubi, -1, -1);
        return err;
    }

    // The user volumes as the table describes them.
    static std::string volumes(ubi_device* ubi)
    {
        std::string s;
        for (int i = 0; i < ubi->vtbl_slots; i++)
            if (ubi_volume* v = ubi->volumes[i])
                s += std::to_string(v->vol_id) + ":" + v->name + ":" + std::to_string(v->reserved_pebs) +
                     ":" + std::to_string(v->vol_type) + " ";
        return s;
    }

    // Attaches a fresh chip holding the image, with the background thread idle so that every
    // erasure the change queues runs in its flush, inside the count.
    ubi_device* fresh(sim_nand** s, int* num)
    {
        nands.clear();
        *s = nand();
        flash_image((*s)->mtd(), img);
        *num = attach((*s)->mtd());
        if (*num < 0)
            return nullptr;
        ubi_device* ubi = ubi_get_device(*num);
        ubi->dbg.disable_bgt = 1;
        // The erased PEBs of the image get their headers now, before anything counts.
        EXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        return ubi;
    }

    static u32 flash_ops(sim_nand* s) { return s->model.programs + s->model.erases; }

    // The checks after a cut: both copies equal, the volumes one of the two states, the LEBs
    // that remain hold their data, every good PEB placed.
    void check(ubi_device* ubi, const std::string& before, const std::string& after)
    {
        ubi_volume* layout = ubi->volumes[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
        std::vector<u8> c0(size_t(ubi->vtbl_size)), c1(size_t(ubi->vtbl_size));
        ASSERT_EQ(ubi_eba_read_leb(ubi, layout, 0, c0.data(), 0, ubi->vtbl_size, 0), 0);
        ASSERT_EQ(ubi_eba_read_leb(ubi, layout, 1, c1.data(), 0, ubi->vtbl_size, 0), 0);
        EXPECT_EQ(c0, c1) << "the table copies differ";

        std::string now = volumes(ubi);
        EXPECT_TRUE(now == before || now == after)
            << "volumes now: " << now << "\nbefore: " << before << "\nafter: " << after;

        for (int id = 0; id < 3; id++) {
            ubi_volume* v = ubi->volumes[id];
            if (!v)
                continue;
            const std::vector<u8>& want = source(id);
            size_t n = std::min<size_t>(want.size(), size_t(v->reserved_pebs) * LEB);
            // A shrink drops LEB 1 before the table says so; what stays is LEB 0.
            if (std::get<0>(GetParam()) == change::shrink && id == 0)
                n = LEB;
            std::vector<u8> got(n);
            for (size_t at = 0; at < n; at += LEB) {
                int len = int(std::min<size_t>(LEB, n - at));
                EXPECT_EQ(ubi_eba_read_leb(ubi, v, int(at / LEB), got.data() + at, 0, len, 1), 0)
                    << "volume " << id << " LEB " << at / LEB;
            }
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "volume " << id << " lost data";
        }

        int placed = 0;
        for (int i = 0; i < ubi->peb_count; i++)
            placed += ubi->peb_lookup[i] != nullptr;
        EXPECT_EQ(placed, ubi->good_peb_count) << "an erase counter was lost";
    }
};

TEST_P(TablePowerCutTest, EveryCutLeavesTheOldTableOrTheNew)
{
    auto [c, index, windows] = GetParam();
    const int first = WINDOW * index + 1;
    const bool last_window = index == windows - 1;
    body([&, c = c] {
        // The uncut run: the states before and after, and the flash operations between.
        sim_nand* s;
        int num;
        ubi_device* ubi = fresh(&s, &num);
        ASSERT_NE(ubi, nullptr) << log;
        std::string before = volumes(ubi);
        u32 ops_before = flash_ops(s);
        ASSERT_EQ(apply(c, ubi), 0) << log;
        int total = int(flash_ops(s) - ops_before);
        std::string after = volumes(ubi);
        ASSERT_NE(before, after);
        ubi_device_put(ubi);
        EXPECT_EQ(detach(num), 0);
        // Every cut is some case's: the windows of a change reach its last operation.
        if (last_window)
            EXPECT_GE(first + WINDOW - 1, total)
                << change_name(c) << " takes " << total << " operations: add a window";
        if (first > total) {
            ADD_FAILURE() << change_name(c) << " takes " << total << " operations; no cut falls at "
                          << first << " or later: drop this window";
            return;
        }
        log.clear();

        for (int cut = first; cut < first + WINDOW && cut <= total; cut++) {
            SCOPED_TRACE(std::string(change_name(c)) + ": cut at operation " + std::to_string(cut) +
                         " of " + std::to_string(total));
            ubi = fresh(&s, &num);
            ASSERT_NE(ubi, nullptr) << log;
            s->model.cut_after = cut;
            int err = apply(c, ubi);
            ASSERT_TRUE(s->model.dead) << "the cut fell past the change";
            EXPECT_NE(err, 0) << "a change cut short reported success";
            num = power_cycle(s, ubi, num);
            ASSERT_GE(num, 0) << log;
            ubi = ubi_get_device(num);
            check(ubi, before, after);
            ubi_device_put(ubi);
            EXPECT_EQ(detach(num), 0);
            log.clear();
        }
    });
}

// The windows each change needs for the operations it takes (on this geometry: a table copy
// is a VID header and eleven pages, every freed PEB an erase and a new erase-counter header).
std::vector<param> windows()
{
    const std::pair<change, int> needs[] = {
        {change::mkvol, 2},       {change::rmvol, 3},       {change::grow, 2},
        {change::shrink, 3},      {change::rename_swap, 2}, {change::rename_over, 3},
    };
    std::vector<param> out;
    for (auto [c, n] : needs)
        for (int i = 0; i < n; i++)
            out.emplace_back(c, i, n);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Changes, TablePowerCutTest, ::testing::ValuesIn(windows()),
                         [](const ::testing::TestParamInfo<param>& info) {
                             return std::string(change_name(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace varnu::ubitest
