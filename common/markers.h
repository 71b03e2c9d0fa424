// The marker and input files in /tmp and /mnt/nand2 that relax the
// compatibility gate or steer the update plan.
#ifndef COMMON_MARKERS_H_
#define COMMON_MARKERS_H_

inline constexpr char kDebugMarker[] = "/tmp/updbg";            // skips the date rule
inline constexpr char kNandDebugMarker[] = "/mnt/nand2/updbg";  // the same
inline constexpr char kAiUpdateMarker[] = "/tmp/ai_update";     // rewrites the AI partition
inline constexpr char kAiTypeFile[] = "/tmp/ai_type";           // the running AI type
inline constexpr char kSensorTypeFile[] = "/tmp/sensor_type";   // the camera's sensor

inline constexpr const char* kMarkerFiles[] = {kDebugMarker, kNandDebugMarker, kAiUpdateMarker,
                                               kAiTypeFile, kSensorTypeFile};
inline constexpr int kMarkerFileCount = sizeof(kMarkerFiles) / sizeof(kMarkerFiles[0]);

// The files among them that tighten the gate or steer what is written.
inline constexpr const char* kSteeringFiles[] = {kSensorTypeFile, kAiTypeFile, kAiUpdateMarker};
inline constexpr int kSteeringFileCount = sizeof(kSteeringFiles) / sizeof(kSteeringFiles[0]);

#endif  // COMMON_MARKERS_H_
