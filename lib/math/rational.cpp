// Best rational approximation under limits on numerator and denominator.
#include <varnu/math.h>

namespace varnu {

// Walks the continued-fraction convergents of the given fraction, each closer than the one
// before, and stops at the last one within the limits. Intermediate fractions between two
// convergents are not considered.
void rational_best_approximation(u32 given_numerator, u32 given_denominator,
                                 u32 max_numerator, u32 max_denominator,
                                 u32* best_numerator, u32* best_denominator) noexcept
{
    if (max_numerator == 0) {
        *best_numerator = 0;
        *best_denominator = 1;
        return;
    }

    u32 n = given_numerator;
    u32 d = given_denominator;
    // The two latest convergents, starting from the conventional 0/1 and 1/0.
    u32 n0 = 0, d0 = 1;
    u32 n1 = 1, d1 = 0;

    while (d != 0) {
        u32 a = n / d;
        u32 rest = n % d;
        n = d;
        d = rest;

        // No overflow: a convergent's terms never exceed those of the given fraction.
        u32 n2 = n0 + a * n1;
        u32 d2 = d0 + a * d1;
        if (n2 > max_numerator || d2 > max_denominator)
            break;

        n0 = n1;
        d0 = d1;
        n1 = n2;
        d1 = d2;
    }

    *best_numerator = n1;
    *best_denominator = d1;
}

}  // namespace varnu
