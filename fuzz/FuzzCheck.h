#pragma once
#include <cstdio>
#include <cstdlib>

// A broken invariant ends the run the way a sanitizer report does, so that
// libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition);  \
            abort();                                                                            \
        }                                                                                       \
    } while (0)
