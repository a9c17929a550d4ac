// The one clock for waits and time-outs: the monotonic clock, which a change
// of the wall clock (NTP, the user) never moves backwards or forwards.
#ifndef WEXL_SUPPORT_CLOCK_H
#define WEXL_SUPPORT_CLOCK_H

#include <time.h>

// Milliseconds on the monotonic clock (an arbitrary origin; only
// differences mean anything).
long MonotonicMs();
// Whole seconds on the monotonic clock, for the start of a wait.
time_t MonotonicSeconds();
// Whole seconds since `start`, a value of MonotonicSeconds(); never negative.
int ElapsedSecondsSince(time_t start);

#endif  // WEXL_SUPPORT_CLOCK_H
