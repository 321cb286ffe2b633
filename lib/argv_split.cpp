// Argument vectors for starting user programs from a command string.
#include <varnu/cmdline.h>
#include <varnu/ctype.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// The copy and its terminator must fit the largest single kmalloc object (4 MiB).
constexpr size_t ARGV_TEXT_MAX = 4194303;

int count_words(const char* s)
{
    int count = 0;
    bool in_word = false;
    for (; *s; s++) {
        if (isspace(*s)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            count++;
        }
    }
    return count;
}

}  // namespace

char** argv_split(gfp_t gfp, const char* str, int* argcp)
{
    char* text = kstrndup(str, ARGV_TEXT_MAX, gfp);
    if (!text)
        return nullptr;

    int argc = count_words(text);
    // Slot 0 keeps the copy so that argv_free can find it; one more for the terminating null.
    size_t bytes;
    if (__builtin_mul_overflow(size_t(argc) + 2, sizeof(char*), &bytes)) {
        kfree(text);
        return nullptr;
    }
    auto slots = static_cast<char**>(kmalloc(bytes, gfp));
    if (!slots) {
        kfree(text);
        return nullptr;
    }

    slots[0] = text;
    char** argv = slots + 1;
    char** out = argv;
    bool in_word = false;
    for (char* p = text; *p; p++) {
        if (isspace(*p)) {
            *p = '\0';
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            *out++ = p;
        }
    }
    *out = nullptr;

    if (argcp)
        *argcp = argc;
    return argv;
}

void argv_free(char** argv)
{
    if (!argv)
        return;
    char** slots = argv - 1;
    kfree(slots[0]);
    kfree(slots);
}

}  // namespace varnu
