// The files that tighten the compatibility gate or steer what an upgrade
// writes (/tmp/sensor_type, /tmp/ai_type, /tmp/ai_update): while images
// must be signed, each that is there must pass the root-owned rule.
#ifndef IMAGE_STEERING_FILES_H_
#define IMAGE_STEERING_FILES_H_

// 0 when every steering file is absent or passes the rule; kUnsafeInput
// with its one line in `message` (kMessageBufferSize bytes) for the first
// that is there and fails it (a link, a FIFO, a file of another user's,
// one that group or others may write or that has a second link).
int check_steering_files(char* message);

#endif  // IMAGE_STEERING_FILES_H_
