// The upgrade compatibility rules: whether an image may be installed on this
// board, decided from the image header, the partition records, the product
// code, the sensor and the Ethernet PHY.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/markers.h"
#include "common/packed.h"
#include "common/result_codes.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image_file.h"
#include "parts/parts.h"
#include "platform/fd.h"

namespace {

constexpr size_t kCodeBufferSize = 64;
constexpr size_t kSensorLength = 32;
constexpr uint32_t kDdrDateLimit = 0x07E50416;  // 2021/4/22
constexpr int kNewPhyId = 0x937C;

// Formats the reason into the caller's buffer and shows it with the current
// system error.
__attribute__((format(printf, 2, 3))) void report(char* message, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(message, kMessageBufferSize, format, args);
  va_end(args);
  perror(message);
}

// The 2048 header bytes of the opened image: 0, or -1 with the reason
// reported.
int read_header(const ImageFile& image, ImageHeader* header, char* message) {
  if (image.status == kImageNotOpened) {
    errno = image.error;
    report(message, "%s\n", "open output imager");
    return -1;
  }
  if (!image.header_complete()) {
    errno = image.error;
    report(message, "%s\n", "read output imager");
    return -1;
  }
  *header = image.header;
  return 0;
}

// The record stored under `name`, or an all-zero record when there is none.
PartitionRecord load_record(const char* name) {
  PartitionRecord record;
  memset(&record, 0, sizeof(record));
  const char* text = env_get(name);
  if (text != nullptr) parse_part_info(text, &record);
  return record;
}

bool debug_marker_present() {
  platform::Platform& os = platform::current();
  return os.access(kDebugMarker, F_OK) == 0 || os.access(kNandDebugMarker, F_OK) == 0;
}

// The sensor name file, at most kSensorLength bytes; empty when missing.
void read_sensor(char* text) {
  memset(text, 0, kSensorLength + 1);
  platform::UniqueFile file(platform::current().fopen(kSensorTypeFile, "r"));
  if (file.valid()) {
    size_t n = fread(text, 1, kSensorLength, file.get());
    text[n] = '\0';
  }
}

// Images up to 2021/11 of version XX.7.0.79 predate the fix these boards need.
bool before_r7(uint32_t version, uint32_t date) {
  unsigned year = date_year(date);
  unsigned month = date_month(date);
  return version_equal(version, 7, 79) && (year <= 2020 || (year == 2021 && month <= 11));
}

int as_int(unsigned value) { return static_cast<int>(value); }

}  // namespace

int check_img_compat(const ImageFile& image, char* message) {
  char scratch[kMessageBufferSize];
  if (message == nullptr) message = scratch;

  ImageHeader header;
  memset(&header, 0, sizeof(header));
  if (read_header(image, &header, message) != 0) return -1;
  return check_header_compat(header, message);
}

int check_header_compat(const ImageHeader& header, char* message) {
  char scratch[kMessageBufferSize];
  if (message == nullptr) message = scratch;

  const uint32_t version = header.entries[kEntryFs].version;
  const uint32_t date = header.entries[kEntryFs].date;
  const unsigned family = version_a(version);
  const int year = as_int(date_year(date));
  const int month = as_int(date_month(date));
  const int day = as_int(date_day(date));
  printf("==date:%d, %d, %d==\n", year, month, day);
  char version_text[kVersionTextSize];
  format_version(version_text, sizeof(version_text), version);
  printf("version = %s\n", version_text);

  // Processor family: either bank's record must name the image's family.
  PartitionRecord record = load_record("fs1");
  if (version_a(record.version) != family) {
    record = load_record("fs2");
    if (version_a(record.version) != family) {
      report(message, "CPU not match firmware, version[%d, %d], update exit.",
             as_int(version_a(record.version)), as_int(family));
      return kCpuMismatch;
    }
  }

  // Firmware date: never older than the running bank's root file system.
  if (!debug_marker_present()) {
    PartitionTable table;
    memset(&table, 0, sizeof(table));
    if (flprog_get_part_table(&table) < 0) {
      fprintf(stderr, "flprog_get_part_table faild!\n");
      return kPartitionTableFailed;
    }
    int bank = get_running_bank();
    uint32_t current = table.records[bank == 1 ? kPartFs1 : kPartFs2].date;
    if (current > date) {
      report(message, "The time of update_firmware[%d.%d.%d] < cur_firmware[%d.%d.%d]\n", year,
             month, day, as_int(date_year(current)), as_int(date_month(current)),
             as_int(date_day(current)));
      return kVersionRefused;
    }
  }

  char code[kCodeBufferSize];
  memset(code, 0, sizeof(code));
  if (get_product_code(code) != 0) {
    report(message, "%s\n", "Can't read chipinfo.");
    return -1;
  }
  printf("\n$$$$$$ product=%s \n\n", code);

  // From here on the code is the one the AI check may have corrected.
  if (check_ai_support(&header, code) != 0) {
    report(message, "%s\n", "Firmware Update AI Failed!");
    return -1;
  }

  if (version_lower(version, 7, 77)) {
    report(message, "%s\n", "AV300/DV300 version must >= XX.7.0.77.");
    return kVersionRefused;
  }

  // A 1 GiB DDR boot loader must not go back to an image whose boot loader
  // predates that memory variant.
  record = load_record("uboot");
  if (version_c(record.version) == 5 && header.entries[kEntryBld].date <= kDdrDateLimit) {
    report(message, "%s\n", "1G ddr can not be degrade to 2021.4.25.");
    return kVersionRefused;
  }

  char sensor[kSensorLength + 1];
  read_sensor(sensor);
  if (sensor_is(sensor, "imx334") && version_lower(version, 7, 78)) {
    report(message, "imx33444 Sensor version[%d][%d] must >= 7.0.78 \n", as_int(version_b(version)),
           as_int(version_d(version)));
    return kVersionRefused;
  }
  if (sensor_is(sensor, "sc200ai") && (version_lower(version, 7, 79) || before_r7(version, date))) {
    report(message, "new sensor[sc200ai] , date[%d, %d, %d], version must >= XX.7.0.79-r7\n", year,
           month, day);
    return kVersionRefused;
  }

  if (code[6] == '6' && code[7] == '1' && version_lower(version, 7, 78)) {
    report(message, "%s\n", "Tavrel version must >= 78 \n");
    return kVersionRefused;
  }
  if (code[16] == 'X' && version_lower(version, 7, 78)) {
    report(message, "%s\n", "Osnik(20X) version must >= 78 \n");
    return kVersionRefused;
  }
  if (code[13] == '6' && (version_lower(version, 7, 79) || before_r7(version, date))) {
    report(message, "Brelvo V3.1(GD+(-5)), date[%d, %d, %d], version must >= XX.7.0.79-r7\n", year,
           month, day);
    return kVersionRefused;
  }
  if (code[6] == '6' && code[7] == '6' && (code[21] == '8' || code[21] == '9') &&
      (version_lower(version, 8, 1) ||
       (version_equal(version, 8, 1) && date_lower(date, 2022, 5, 23)))) {
    report(message,
           "Quilmo filLight or wiegand, date[%d, %d, %d], version must >= XX.8.0.1-r1-c5\n", year,
           month, day);
    return kVersionRefused;
  }

  // The PHY is read whatever the version: the probe is part of every check.
  int phy = get_net_phy_id(3, 2);
  if (phy == kNewPhyId && version_lower(version, 8, 1)) {
    report(message, "new_phy[JL1101-N032C], version must >= XX.8.0.1\n");
    return kVersionRefused;
  }

  if (code[13] == '7' && version_lower(version, 8, 2)) {
    report(message, "%s\n", "DarnetV3B(wiper) version must >= XX.8.0.2 \n");
    return kVersionRefused;
  }
  return 0;
}
