/* The C tests' check: names the failed condition and its line, and ends the
 * test (returns 1 from the function it is in). */
#ifndef PELORA_TESTS_C_CHECK_H
#define PELORA_TESTS_C_CHECK_H

#include <stdio.h>

#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);  \
            return 1;                                                           \
        }                                                                       \
    } while (0)

#endif
