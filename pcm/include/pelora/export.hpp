#pragma once

/* Marks the functions and classes that the shared library exports; everything
 * else is built with hidden visibility. The one export header of the library,
 * for its C++ headers and for the C header pelora.h alike. */
#define PELORA_API __attribute__((visibility("default")))
