// Compile-time checking of printf-style formats against the printf family in
// use: on mingw-w64 that is its own C99 one (%zu, %lld), not the system C
// runtime's, whose rules the plain "printf" check would apply there.
#pragma once
#include <cstdio>

#ifdef __MINGW_PRINTF_FORMAT
#define SYS_PRINTF_LIKE(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#else
#define SYS_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
