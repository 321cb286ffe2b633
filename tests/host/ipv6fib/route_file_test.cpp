// /proc/net/ipv6_route read in pieces: the reader's walker keeps its place between reads, so
// every entry comes once however small the reads, deletions between reads neither lose nor
// repeat an entry, additions repeat at most one entry each, a seek back or forward finds its
// place from the start, and the work of a whole reading grows with the number of entries.
#include "fib6_fixture.h"

#include "../../../fs/proc/internal.h"
#include "../../../net/ipv6/route_internal.h"

#include <map>
#include <set>
#include <varnu/seq_file.h>

namespace varnu::fib6test {

namespace {

constexpr size_t LINE = 150;  // every line of the file is this long, its newline included

class RouteFile : public Fib6Test {
protected:
    proc_inode pi{};
    std::optional<filp> fopt;
    filp& f() { return *fopt; }
    bool open_ = false;

    static void SetUpTestSuite()
    {
        Fib6Test::SetUpTestSuite();
        static const bool once = (seq_file_init(), true);
        (void)once;
    }

    void open_file()
    {
        proc_dir_entry* de;
        {
            spin_lock_guard g(&proc_tree_lock);
            de = proc_child_find(init_net.proc_net, "ipv6_route", 10);
        }
        ASSERT_NE(de, nullptr);
        pi.pde = de;
        fopt.emplace();
        f().f_inode = &pi.vfs_inode;
        f().f_mode = FM_READ;
        ASSERT_EQ(de->proc_fops->open(&pi.vfs_inode, &f()), 0);
        open_ = true;
    }
    void close_file()
    {
        if (open_)
            EXPECT_EQ(pi.pde->proc_fops->release(&pi.vfs_inode, &f()), 0);
        open_ = false;
    }
    void TearDown() override
    {
        close_file();
        EXPECT_TRUE(list_empty(&st->fib6_walkers)) << "the close unlinked the reader's walker";
        Fib6Test::TearDown();
    }
    route_iter* iter() { return static_cast<route_iter*>(static_cast<seq_file*>(f().private_data)->private_); }

    // One read of at most `n` bytes.
    std::string read(size_t n)
    {
        std::vector<char> buf(n);
        ssize_t got = seq_read(&f(), buf.data(), n, &f().f_pos);
        EXPECT_GE(got, 0);
        return got > 0 ? std::string(buf.data(), size_t(got)) : std::string();
    }
    std::string read_rest(size_t chunk)
    {
        std::string out;
        for (std::string s; !(s = read(chunk)).empty();)
            out += s;
        return out;
    }
    std::string read_whole(size_t chunk)
    {
        open_file();
        std::string out = read_rest(chunk);
        close_file();
        return out;
    }

    // The name of a listed line: destination/length metric.
    static std::vector<std::string> names(const std::string& text)
    {
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size(); at += LINE) {
            EXPECT_EQ(text[at + LINE - 1], '\n') << "line " << out.size();
            std::string l = text.substr(at, LINE);
            out.push_back(l.substr(0, 32) + "/" + l.substr(33, 2) + " " + l.substr(105, 8));
        }
        return out;
    }
    static std::string name(int i, u32 metric = 1024)
    {
        char buf[64];
        snprintf(buf, sizeof(buf), "20010db8%04x%s/30 %08x", unsigned(i), std::string(20, '0').c_str(), metric);
        return buf;
    }
    static std::string prefix(int i)
    {
        char buf[48];
        snprintf(buf, sizeof(buf), "2001:db8:%x::", i);
        return buf;
    }
    void add_route(int i, u32 metric = 1024) { ASSERT_EQ(add({prefix(i).c_str(), 48, metric}), 0) << i; }
    void del_route(int i)
    {
        std::string p = prefix(i);
        fib6_node* fn = exact(p.c_str(), 48);
        ASSERT_NE(fn, nullptr) << i;
        ASSERT_EQ(remove(fn->leaf), 0) << i;
    }
    static std::map<std::string, int> tally(const std::vector<std::string>& v)
    {
        std::map<std::string, int> m;
        for (auto& s : v)
            m[s]++;
        return m;
    }
};

TEST_F(RouteFile, LinesAreTheSameWhateverTheSizeOfTheReads)
{
    // Several entries in some nodes (metrics), a gateway route, routes of another table.
    for (int i = 0; i < 40; i++)
        add_route(i * 7 % 40);
    for (int i = 0; i < 40; i += 5)
        add_route(i, 2048);
    ASSERT_EQ(add({"2001:db8:ffff::", 48, 5, "fe80::1"}), 0);
    ASSERT_EQ(insert(build({"2001:db8:eeee::", 48}, 100)), 0);
    std::string whole = read_whole(1 << 16);
    std::vector<std::string> all = names(whole);
    ASSERT_EQ(all.size(), 50u);
    for (auto& [n, c] : tally(all))
        EXPECT_EQ(c, 1) << n;
    EXPECT_NE(whole.find("20010db8ffff00000000000000000000 30 00000000000000000000000000000000 00 "
                         "fe800000000000000000000000000001 00000005 00000001 00000000 00000003         \n"),
              std::string::npos)
        << "the gateway column and the gateway flag";
    EXPECT_NE(whole.find("20010db8eeee00000000000000000000 30 00000000000000000000000000000000 00 "
                         "00000000000000000000000000000000 00000400 00000001 00000000 00000001         \n"),
              std::string::npos)
        << "32 zeros without a gateway";
    for (size_t chunk : {size_t(1), size_t(7), LINE - 1, LINE, LINE + 1, 3 * LINE + 5})
        EXPECT_EQ(read_whole(chunk), whole) << "reads of " << chunk;
}

TEST_F(RouteFile, DeletionsBetweenReadsLoseAndRepeatNothing)
{
    for (int i = 0; i < 60; i++)
        add_route(i);
    open_file();
    std::string text = read(20 * LINE + 40);  // twenty lines and part of the next
    std::set<std::string> shown;
    for (auto& n : names(text.substr(0, 20 * LINE)))
        shown.insert(n);
    ASSERT_EQ(shown.size(), 20u);
    // Entries already shown, the one whose line is half read, and some still to come.
    std::set<std::string> gone;
    int shown_gone = 0;
    for (int i = 0; i < 60; i++) {
        std::string n = name(i);
        bool half = n.compare(0, 32, text, 20 * LINE, 32) == 0;
        bool del = shown.count(n) ? (shown_gone++ % 4 == 0) : (half || i % 4 == 1);
        if (half)
            shown.insert(n);  // its line is in the reader's buffer already
        if (del) {
            gone.insert(n);
            del_route(i);
        }
    }
    ASSERT_GE(gone.size(), 15u);
    text += read_rest(LINE / 2);
    std::map<std::string, int> seen = tally(names(text));
    size_t listed = seen.size();
    for (int i = 0; i < 60; i++) {
        std::string n = name(i);
        if (!gone.count(n) || shown.count(n))
            EXPECT_EQ(seen[n], 1) << n << (gone.count(n) ? " shown before it went" : " stayed");
        else
            EXPECT_EQ(seen[n], 0) << n << " went before its turn";
    }
    EXPECT_EQ(listed, 60u - gone.size() + [&] {
        int k = 0;
        for (auto& n : gone)
            k += int(shown.count(n));
        return k;
    }());
}

TEST_F(RouteFile, AdditionsBetweenReadsRepeatAtMostOneEntryEach)
{
    for (int i = 0; i < 80; i += 2)
        add_route(i);
    open_file();
    std::string text;
    int added = 0;
    // Every few lines one more entry, before or after the place, in a new node or beside one.
    for (int round = 0; round < 8; round++) {
        text += read(3 * LINE + 11);
        add_route(round * 10 + 1);
        add_route(round * 10, 4096);
        added += 2;
    }
    text += read_rest(LINE + 3);
    std::map<std::string, int> seen = tally(names(text));
    int repeats = 0;
    for (auto& [n, c] : seen)
        repeats += c - 1;
    for (int i = 0; i < 80; i += 2)
        EXPECT_GE(seen[name(i)], 1) << name(i) << " was there from the start";
    EXPECT_LE(repeats, added);
    for (auto& [n, c] : seen)
        EXPECT_LE(c, 2) << n;
}

TEST_F(RouteFile, SeeksFindTheirPlaceFromTheStart)
{
    for (int i = 0; i < 30; i++)
        add_route(i);
    std::string whole = read_whole(1 << 16);
    ASSERT_EQ(whole.size(), 30 * LINE);
    open_file();
    EXPECT_EQ(read(2 * LINE), whole.substr(0, 2 * LINE));
    struct {
        s64 at;
        size_t n;
    } cases[] = {{s64(25 * LINE + 3), LINE}, {s64(LINE * 4), 2 * LINE}, {0, 10}, {s64(29 * LINE), 4 * LINE},
                 {s64(12 * LINE - 1), 3}};
    for (auto c : cases) {
        EXPECT_EQ(seq_lseek(&f(), c.at, SEEK_SET), c.at);
        EXPECT_EQ(read(c.n), whole.substr(size_t(c.at), c.n)) << "at " << c.at;
    }
    // Past the end: nothing, and the walker is let go.
    EXPECT_EQ(seq_lseek(&f(), s64(whole.size()), SEEK_SET), s64(whole.size()));
    EXPECT_EQ(read(10), "");
    EXPECT_FALSE(iter()->linked);
}

TEST_F(RouteFile, ReadingTheWholeFileLineByLineIsLinearWork)
{
    // Nodes handed to the reader per entry, for a small and a large tree: the same bound.
    for (int n : {64, 512}) {
        for (int i = 0; i < n; i++)
            add_route(i);
        open_file();
        std::string text = read_rest(LINE);
        EXPECT_EQ(text.size(), size_t(n) * LINE);
        u64 steps = iter()->node_steps;
        EXPECT_LE(steps, u64(2 * n + 4)) << n << " entries";
        EXPECT_GE(steps, u64(n)) << "every entry's node handed over";
        close_file();
        flush_all();
    }
}

}  // namespace

}  // namespace varnu::fib6test
