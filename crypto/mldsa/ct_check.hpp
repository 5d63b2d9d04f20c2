#pragma once
// Checking that secrets steer no branch and no memory index: in the build of
// crypto/tests/ct_check.cpp (QV_CT_CHECK), valgrind's memcheck treats the
// secret inputs as undefined bytes and reports every branch or address that
// depends on them. Values that FIPS 204 lets a signer reveal (rho, the public
// key, the commitment hash c~, the decision to restart, the hints of the
// signature) are declared public here at the point where they become so.
// In every other build these marks are nothing.

#ifdef QV_CT_CHECK
#include <valgrind/memcheck.h>
#define QV_CT_PUBLIC(pointer, bytes) VALGRIND_MAKE_MEM_DEFINED(pointer, bytes)
#else
#define QV_CT_PUBLIC(pointer, bytes) ((void)0)
#endif
