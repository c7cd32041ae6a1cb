// The one source of orvo_test_pch, whose precompiled header the test binaries share.
