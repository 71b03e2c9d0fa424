// Where the camera's public keys are kept: whenever something stands at
// this path, images must be signed.
#ifndef COMMON_KEY_DIRECTORY_H_
#define COMMON_KEY_DIRECTORY_H_

inline constexpr char kKeyDirectory[] = "/etc/update/keys";

#endif  // COMMON_KEY_DIRECTORY_H_
