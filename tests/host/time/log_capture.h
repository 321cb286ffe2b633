// Captures the kernel log of a test through the early-write hook.
#pragma once

#include <string>

#include <varnu/console.h>
#include <varnu/printk.h>

namespace timetest {

inline std::string* log_sink;

struct log_capture {
    std::string text;
    log_capture()
    {
        log_sink = &text;
        console_loglevel = 15;
        varnu::printk_time = 0;
        varnu::printk_set_early_write([](const char* t, size_t n) { log_sink->append(t, n); });
    }
    ~log_capture()
    {
        varnu::printk_set_early_write(nullptr);
        console_loglevel = 7;
    }
    bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
};

}  // namespace timetest
