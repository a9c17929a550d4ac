// The monotonic clock behind every wait and time-out.
#include "support/clock.h"

long MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250,000,000 ns give 5 * 1000 + 250 = 5250 ms.
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

time_t MonotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int ElapsedSecondsSince(time_t start) {
    time_t now = MonotonicSeconds();
    // A start that is not earlier than now gives 0 rather than a negative count.
    return now > start ? static_cast<int>(now - start) : 0;
}
