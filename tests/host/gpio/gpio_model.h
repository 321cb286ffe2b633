// A GPIO controller over plain memory, behind the library's tests: a level and a direction
// per line, what the board drives into an input, a count of each kind of call, and switches
// for what the chip lacks or refuses. It holds no library code: only the chip's callbacks.
#pragma once

#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/gpio/driver.h>

namespace varnu::test {

struct gpio_model {
    gpiochip chip{};
    std::vector<int> level;     // what an output drives
    std::vector<int> input;     // what the board puts on an input
    std::vector<bool> is_out;
    std::vector<u32> configs;   // every set_config word, in order
    std::vector<std::string> calls;  // "in 3", "out 3=1", "set 3=0", "get_multiple", "set_multiple"
    bool accept_drive_config = false;  // take open-drain/open-source in hardware
    int request_result = 0;

    static gpio_model* of(gpiochip* c) { return reinterpret_cast<gpio_model*>(c); }

    explicit gpio_model(unsigned n, int base = -1, const char* label = "model")
        : level(n), input(n), is_out(n)
    {
        chip.label = label;
        chip.base = base;
        chip.ngpio = u16(n);
        chip.get_direction = [](gpiochip* c, unsigned o) { return of(c)->is_out[o] ? 0 : 1; };
        chip.direction_input = [](gpiochip* c, unsigned o) {
            of(c)->is_out[o] = false;
            of(c)->calls.push_back("in " + std::to_string(o));
            return 0;
        };
        chip.direction_output = [](gpiochip* c, unsigned o, int v) {
            of(c)->is_out[o] = true;
            of(c)->level[o] = v;
            of(c)->calls.push_back("out " + std::to_string(o) + "=" + std::to_string(v));
            return 0;
        };
        chip.get = [](gpiochip* c, unsigned o) { return of(c)->is_out[o] ? of(c)->level[o] : of(c)->input[o]; };
        chip.set = [](gpiochip* c, unsigned o, int v) {
            of(c)->level[o] = v;
            of(c)->calls.push_back("set " + std::to_string(o) + "=" + std::to_string(v));
        };
        chip.set_config = [](gpiochip* c, unsigned, u32 word) {
            gpio_model* m = of(c);
            m->configs.push_back(word);
            u32 param = gpio_config_param(word);
            if ((param == GPIO_CFG_OPEN_DRAIN || param == GPIO_CFG_OPEN_SOURCE) && !m->accept_drive_config)
                return -ENOTSUPP;
            return 0;
        };
        chip.request = [](gpiochip* c, unsigned) { return of(c)->request_result; };
    }
    // One-call array access, counted.
    void with_multiple()
    {
        chip.get_multiple = [](gpiochip* c, u32* mask, u32* bits) {
            gpio_model* m = of(c);
            m->calls.push_back("get_multiple");
            for (unsigned i = 0; i < m->level.size(); i++)
                if (mask[i / 32] & (1u << (i % 32))) {
                    int v = m->is_out[i] ? m->level[i] : m->input[i];
                    bits[i / 32] = v ? bits[i / 32] | (1u << (i % 32)) : bits[i / 32] & ~(1u << (i % 32));
                }
            return 0;
        };
        chip.set_multiple = [](gpiochip* c, u32* mask, u32* bits) {
            gpio_model* m = of(c);
            m->calls.push_back("set_multiple");
            for (unsigned i = 0; i < m->level.size(); i++)
                if (mask[i / 32] & (1u << (i % 32)))
                    m->level[i] = (bits[i / 32] >> (i % 32)) & 1;
        };
    }
};

}  // namespace varnu::test
