// The one way a host test sees what the kernel prints: a console of the test's own, registered
// like any driver's, that appends every line the consoles print to a string. The kernel has no
// test tap; what a test sees is exactly what a console would.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <varnu/console.h>
#include <varnu/printk.h>

#include "../../../../kernel/printk/internal.h"
#include "host_hooks.h"

namespace varnu::host {

// How a capture treats the log that was there before it.
enum class capture_log {
    keep,   // only lines printed from now on; the log and console state stay as they are
    fresh,  // the log and console state of a fresh boot, before and after the capture
};

class console_capture {
public:
    // Captures into `sink` (the capture's own text when null), every record whose level is
    // below `loglevel`, without time stamps.
    explicit console_capture(std::string* sink = nullptr, int loglevel = 15,
                             capture_log mode = capture_log::keep)
        : sink_(sink ? sink : &own_), mode_(mode)
    {
        if (mode_ == capture_log::fresh)
            printk_test_reset();
        saved_time_ = printk_time;
        saved_loglevel_ = console_loglevel;
        printk_time = 0;
        console_loglevel = loglevel;
        strcpy(con_.name, "capture");
        con_.write = write;
        con_.data = this;
        // Enabled whatever "console=" entries exist: it is never the console device.
        con_.flags = CONSOLE_ENABLED;
        // The registration's own "enabled" line is not what the test printed.
        size_t before = sink_->size();
        register_console(&con_);
        sink_->resize(before);
    }

    ~console_capture()
    {
        if (mode_ == capture_log::fresh) {
            printk_test_reset();
            return;
        }
        size_t before = sink_->size();
        unregister_console(&con_);
        sink_->resize(before);
        printk_time = saved_time_;
        console_loglevel = saved_loglevel_;
    }

    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

    const std::string& text() const { return *sink_; }
    bool has(const std::string& needle) const { return sink_->find(needle) != std::string::npos; }
    int count(const std::string& needle) const
    {
        int n = 0;
        for (size_t at = sink_->find(needle); at != std::string::npos;
             at = sink_->find(needle, at + needle.size()))
            n++;
        return n;
    }
    void clear() { sink_->clear(); }
    // Also writes every line to stderr, for death tests that match the dying process's output.
    void echo_to_stderr() { echo_ = true; }

private:
    static void write(console* con, const char* text, unsigned len)
    {
        auto* self = static_cast<console_capture*>(con->data);
        self->sink_->append(text, len);
        if (self->echo_)
            fwrite(text, 1, len, stderr);
    }

    console con_ = {};
    std::string own_;
    std::string* sink_;
    capture_log mode_;
    bool echo_ = false;
    bool saved_time_;
    int saved_loglevel_;
};

// A record of the log ring as it is stored: its text, level, flags and dictionary.
struct log_ring_record {
    std::string text;
    int level;
    unsigned flags;
    std::string dict;
};

// Every record the ring holds, oldest first.
inline std::vector<log_ring_record> log_ring_records()
{
    std::vector<log_ring_record> out;
    u32 idx = oldest_idx;
    for (u64 seq = oldest_seq; seq != next_seq; seq++) {
        const printk_log_record* r = log_record_at(idx);
        out.push_back({std::string(log_text(r), r->text_len), r->level, r->flags,
                       std::string(log_dict(r), r->dict_len)});
        idx = log_next(idx);
    }
    return out;
}

}  // namespace varnu::host
