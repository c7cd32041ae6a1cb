#pragma once

// Which sanitizer this build runs under. g++ defines __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__; clang defines neither and answers through
// __has_feature instead, so a test that checks only the macros would treat a
// clang sanitizer build as a plain one.

#if defined(__SANITIZE_ADDRESS__)
#define ORVO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ORVO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVO_UNDER_TSAN 1
#endif
#endif

namespace orvo::test_support {

#if defined(ORVO_UNDER_ASAN)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#if defined(ORVO_UNDER_TSAN)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// The sanitizers' allocators keep freed memory in quarantine and add shadow
// memory of their own, so bounds on resident memory hold only without them.
inline constexpr bool kMemoryBoundsHold = !kUnderAddressSanitizer && !kUnderThreadSanitizer;

}  // namespace orvo::test_support
