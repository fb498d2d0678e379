// FE_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, 0 otherwise. g++ says so through
// __SANITIZE_ADDRESS__, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FE_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(FE_ADDRESS_SANITIZER)
#define FE_ADDRESS_SANITIZER 0
#endif
