// Bounded text copies: never write past the destination, always terminate.
#ifndef COMMON_TEXT_H_
#define COMMON_TEXT_H_

#include <stddef.h>

// Copies at most size - 1 bytes of src and a terminator into dst (size > 0).
// Returns the length of src, so a result >= size means it was cut.
size_t copy_text(char* dst, size_t size, const char* src);

// Copies at most `count` bytes of a field that may lack a terminator (such as
// a 52-byte name field) into dst, stopping at the first NUL; terminates dst.
// dst must hold count + 1 bytes.
void copy_field(char* dst, const char* field, size_t count);

// Length of a field of `count` bytes that may lack a terminator.
size_t field_length(const char* field, size_t count);

#endif  // COMMON_TEXT_H_
