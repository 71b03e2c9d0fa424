// Linked straight into update (never into a library), ahead of libsodium's
// static archive: the two functions through which libsodium's helpers
// module (sodium_memzero, sodium_memcmp, which Ed25519 and SHA-512 use)
// would bring in the library's start-up and random-number modules. Linked
// only where update does not start the library (32-bit ARM, the camera:
// cmake/UpdateSodium.cmake): there nothing it calls reaches either
// function; defined here, they keep about 40 KB of modules (the start-up's
// implementation choices for Argon2, X25519, Salsa20 and ChaCha20, and the
// kernel random source reader) out of the program. Should update call
// something of those modules there, the link fails on a second definition
// of these symbols.
#include <stddef.h>
#include <stdlib.h>

// libsodium's own reports a misuse of its API by aborting.
extern "C" void sodium_misuse(void) { abort(); }

// Reached only from libsodium's start-up (its guarded-memory canary).
extern "C" void randombytes_buf(void* const, const size_t) { abort(); }
