// Power cuts at every program and erase of a workload, each in a process of its own. The
// workload runs once; at each flash operation that falls to this case the process forks: the
// child has the power cut during that operation and goes on through the checks after the
// cut, the parent waits for it and lets the operation through. A cut point then costs what
// follows the cut, not the whole workload up to it again.
//
// Forking is sound here because every task of the host platform is a context in the one
// thread of the test process: the child gets all of them, with the medium as it is. The
// page arena, shared memory once the window maps it, is made the child's own at once.
//
// A child that fails sends its output back: the parent attaches it to the case's failure
// for the first few failing points and names the rest, so one run lists every point that
// fails rather than stopping at the first.
#pragma once

#include <gtest/gtest.h>
#include <host_powercut_child.h>
#include <host_vmalloc.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace varnu::host {

class powercut_forker {
public:
    // This case takes the operations whose 1-based number is `shard` modulo `shards`.
    powercut_forker(unsigned shard, unsigned shards) : shard_(shard), shards_(shards) {}

    // The kernel log a child has gathered, printed should the child die of a signal (a BUG,
    // a failed sanitizer check) before its checks could print it.
    void keep_log(const std::string* log) { log_ = log; }

    // Counting runs between arm and disarm.
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

    bool in_child() const { return cut_ > 0; }
    // In a child: the operation cut, 1-based.
    unsigned long cut_point() const { return cut_; }
    // In the parent: the operations counted.
    unsigned long seen() const { return seen_; }
    unsigned long children() const { return children_; }

    // A flash model's hook (its argument: the forker): at_operation.
    static bool cut_here(void* forker) { return static_cast<powercut_forker*>(forker)->at_operation(); }

    // At each program and erase, before it reaches the medium: true in the child whose cut
    // falls during this operation.
    bool at_operation()
    {
        if (!armed_ || in_child())
            return false;
        unsigned long n = ++seen_;
        if (n % shards_ != shard_ % shards_)
            return false;
        // A parent that has failed already has nothing to compare the children against.
        if (::testing::Test::HasFailure())
            return false;
        std::FILE* out = std::tmpfile();
        if (!out) {
            ADD_FAILURE() << "no file for the output of the cut at operation " << n;
            return false;
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork for the cut at operation " << n << " failed";
            std::fclose(out);
            return false;
        }
        if (pid == 0) {
            // The parent waits in waitpid: nothing changes the arena while it is copied.
            arena_unshare();
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
            std::fclose(out);
            // A child that runs on and on (a collector that never finishes) ends on its
            // processor time, which the machine's load does not change: the checks after a
            // cut take well under a second of it.
            powercut_child_guard(log_, CHILD_CPU_SECONDS);
            cut_ = n;
            return true;
        }
        children_++;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        if (WIFEXITED(status) && WEXITSTATUS(status) >= TAG_BASE) {
            tags_[WEXITSTATUS(status) - TAG_BASE]++;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string why = !WIFSIGNALED(status)        ? "exited with " + std::to_string(WEXITSTATUS(status))
                              : WTERMSIG(status) == powercut_cpu_signal() ? "ran on past " + std::to_string(CHILD_CPU_SECONDS) +
                                                                  " s of processor time"
                                                            : "died of signal " + std::to_string(WTERMSIG(status));
            failed_.push_back({n, why, read_all(out)});
        }
        std::fclose(out);
        return false;
    }

    // In a child, once its checks ran: the case's verdict as the exit status. A child that
    // passed may tell the parent one small fact (`tag`, below MAX_TAGS), which it counts.
    static constexpr unsigned MAX_TAGS = 8;
    [[noreturn]] void finish_child(unsigned tag = 0)
    {
        bool failed = ::testing::Test::HasFailure();
        std::fflush(nullptr);
        _exit(failed ? 1 : tag && tag < MAX_TAGS ? int(TAG_BASE + tag) : 0);
    }

    // In the parent: the children that passed with this tag.
    unsigned long tagged(unsigned tag) const { return tag < MAX_TAGS ? tags_[tag] : 0; }

    // In the parent: the failing points, the first ones with what their child printed.
    void report(const std::string& what) const
    {
        constexpr size_t SHOWN = 3;
        constexpr size_t OUTPUT_TAIL = 16000;
        for (size_t i = 0; i < failed_.size() && i < SHOWN; i++) {
            const failure& f = failed_[i];
            std::string out = f.output.size() > OUTPUT_TAIL
                                  ? "...\n" + f.output.substr(f.output.size() - OUTPUT_TAIL)
                                  : f.output;
            ADD_FAILURE() << what << ": the cut at operation " << f.point << " of " << seen_ << " " << f.why
                          << "; its output:\n"
                          << out;
        }
        if (failed_.size() > SHOWN) {
            std::string list;
            for (size_t i = SHOWN; i < failed_.size(); i++)
                list += " " + std::to_string(failed_[i].point);
            ADD_FAILURE() << what << ": " << failed_.size() << " cut points of " << children_
                          << " failed; the others:" << list;
        }
    }

private:
    struct failure {
        unsigned long point;
        std::string why;
        std::string output;
    };

    static std::string read_all(std::FILE* f)
    {
        std::string s;
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        return s;
    }

    static constexpr int TAG_BASE = 100;
    static constexpr unsigned CHILD_CPU_SECONDS = 10;

    unsigned shard_, shards_;
    unsigned long tags_[MAX_TAGS] = {};
    const std::string* log_ = nullptr;
    bool armed_ = false;
    unsigned long seen_ = 0;
    unsigned long cut_ = 0;
    unsigned long children_ = 0;
    std::vector<failure> failed_;
};

}  // namespace varnu::host
