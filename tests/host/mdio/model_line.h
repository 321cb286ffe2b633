// A GPIO line the MDIO tests drive or read: the one line of a chip over memory, registered
// with the GPIO library and requested by the test. It records every value driven on it;
// reading gives the last value driven, or `value` as the test sets it, or `error` when set.
// The line is requested as a consumer requests it, so whoever it is handed to may give it
// back with gpiod_put (the test then clears `desc`).
#pragma once

#include <vector>

#include <varnu/err.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/gpio/legacy.h>

#include <gtest/gtest.h>

namespace varnu {

struct model_line {
    gpiochip chip{};  // first: the chip's callbacks find the line by its address
    gpio_desc* desc = nullptr;
    std::vector<int> values;
    int value = 0;
    int error = 0;
    static model_line* of(gpiochip* c) { return reinterpret_cast<model_line*>(c); }
    explicit model_line(const char* label = "line-model")
    {
        chip.label = label;
        chip.base = -1;
        chip.ngpio = 1;
        chip.set = [](gpiochip* c, unsigned, int v) {
            of(c)->values.push_back(v);
            of(c)->value = v;
        };
        chip.get = [](gpiochip* c, unsigned) { return of(c)->error ? of(c)->error : of(c)->value; };
        EXPECT_EQ(gpiochip_register(&chip, this), 0);
        EXPECT_EQ(gpio_request(unsigned(chip.base), label), 0);
        desc = gpio_to_desc(unsigned(chip.base));
    }
    ~model_line()
    {
        if (desc)
            gpiod_put(desc);
        gpiochip_remove(&chip);
    }
    model_line(const model_line&) = delete;
    model_line& operator=(const model_line&) = delete;
};

}  // namespace varnu
