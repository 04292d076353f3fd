#pragma once

// Marks the functions and classes that the shared library exports; everything
// else is built with hidden visibility.
#if defined(PELORA_STATIC_DEFINE)
#define PELORA_API
#else
#define PELORA_API __attribute__((visibility("default")))
#endif
