// Bounds-checked memory and string functions (memcpy_s, memset_s, memmove_s, strcpy_s, strncpy_s,
// strcat_s, ...) from libsafec. They return 0 on success and non-zero for a null pointer, a zero or
// too-small destination or overlapping buffers; libsafec's default constraint handler ignores the
// violation, so they never abort.
#pragma once

#include <safe_mem_lib.h>
#include <safe_str_lib.h>
