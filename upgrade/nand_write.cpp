// The partition writer: erases one MTD partition with the system's erase
// tool and writes one payload of the image into it page by page, skipping
// bad erase blocks and leaving the pages whose data are all 0xFF erased.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/written_file.h"
#include "upgrade/nand_walk.h"
#include "upgrade/update_plan.h"
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kTracePath = "/mnt/nand3/update.txt";

// The one page buffer of the process, reused by every write.
unsigned char g_page[upgrade::kMaxPageSize];

// Reads up to `count` bytes at `offset`; returns the bytes read, or -1 when
// the read failed before anything came back.
ssize_t read_fully(int fd, unsigned char* buffer, size_t count, off_t offset) {
  platform::Platform& os = platform::current();
  size_t done = 0;
  while (done < count) {
    ssize_t n = os.pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<ssize_t>(done);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The image is read ahead in chunks; each page is taken from the chunk.
struct ReadAhead {
  unsigned char data[upgrade::kChunkSize];
  uint64_t start;  // image offset of data[0]
  size_t length;   // bytes held (fewer than asked at the end of the file)
};
ReadAhead g_read_ahead;

// Copies up to `length` bytes of the image at `offset` into `out`, reading
// ahead at most `ahead` bytes. Returns the bytes copied, or -1 on a read
// error before any byte.
ssize_t read_image(int fd, uint64_t offset, unsigned char* out, size_t length, size_t ahead) {
  ReadAhead& r = g_read_ahead;
  if (offset < r.start || offset + length > r.start + r.length) {
    if (ahead > sizeof(r.data)) ahead = sizeof(r.data);
    if (ahead < length) ahead = length;
    ssize_t got = read_fully(fd, r.data, ahead, static_cast<off_t>(offset));
    r.start = offset;
    r.length = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < 0) return -1;
  }
  size_t have = static_cast<size_t>(r.start + r.length - offset);
  if (have > length) have = length;
  memcpy(out, r.data + (offset - r.start), have);
  return static_cast<ssize_t>(have);
}

}  // namespace

int nand_flash_write_file(const char* image_path, const UpdateJob* job) {
  platform::Platform& os = platform::current();
  printf("nand_flash_write_file===\n");

  platform::UniqueFile trace(platform::fopen_written_file(kTracePath, "w+"));
  if (trace.valid()) fputs("11111111111111\n", trace.get());

  platform::UniqueFd device;
  platform::MtdInfo info;
  int opened = upgrade::open_nand_device(job->device_path, &device, &info);
  if (opened != 0) return opened;
  const uint32_t page = info.writesize;

  platform::UniqueFd image(os.open(image_path, O_RDONLY | O_CLOEXEC, 0));
  if (!image.valid()) {
    fputs("open input file.\n", stderr);
    return 5;
  }

  uint32_t remaining = job->size;
  // 64 bits: an entry near the end of a large image must not wrap.
  uint64_t input = job->offset;

  if (job->pad == 0 && remaining % page != 0) {
    image.close();
    device.close();
    fputs("file is not page aligned.\n", stderr);
    return 6;
  }
  if (static_cast<uint64_t>(remaining / page) * page > info.size) {
    fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
            static_cast<int>(remaining), static_cast<int>(page), info.oobsize, info.size);
    image.close();
    device.close();
    fputs("Input file does not fit into device!\n", stderr);
    return 7;
  }

  char command[128];
  snprintf(command, sizeof(command), "/usr/sbin/flash_erase %s 0 0", job->device_path);
  fflush(stdout);
  if (os.run_command(command) != 0) {
    fputs("Fail on erase mtd device!\n", stderr);
    return 1;
  }

  memset(g_page, 0, sizeof(g_page));
  g_read_ahead.start = 0;
  g_read_ahead.length = 0;
  upgrade::BlockWalk walk;
  walk_start(&walk, info.erasesize);
  JobReport& report = last_job_report();
  while (remaining != 0 && walk.write < info.size) {
    int bad = upgrade::walk_skip_bad(device.get(), &walk);
    if (walk.bad_count != report.bad_count) {
      report.bad_count = walk.bad_count;
      memcpy(report.bad, walk.bad, sizeof(report.bad));
    }
    if (bad < 0) {
      int saved = errno;
      if (trace.valid()) fprintf(trace.get(), "ioctl get bad block==ret:%d\n", bad);
      errno = saved;
      perror("ioctl get bad block");
      return 8;
    }
    uint32_t length = page;
    if (job->pad != 0 && remaining < page) {
      length = remaining;
      memset(g_page + length, 0xFF, page - length);
    }
    // Read ahead what is left of the payload, whole pages.
    uint64_t rest = (static_cast<uint64_t>(remaining) + page - 1) / page * page;
    size_t ahead = rest < upgrade::kChunkSize ? static_cast<size_t>(rest) : upgrade::kChunkSize;
    ssize_t got = read_image(image.get(), input, g_page, length, ahead);
    if (got == 0) {
      fputs("read file return 0 size!\n", stderr);
      break;
    }
    if (got != static_cast<ssize_t>(length)) {
      fputs("File I/O error on input file.\n", stderr);
      return 9;
    }
    if (upgrade::page_is_erased(g_page, page)) {
      // The block was erased just now: the page already holds these data.
      report.pages_left_erased++;
    } else {
      if (os.pwrite(device.get(), g_page, page, static_cast<off_t>(walk.write)) !=
          static_cast<ssize_t>(page)) {
        fputs("Pwrite file to mtd fail.\n", stderr);
        return 10;
      }
      report.pages_programmed++;
    }
    remaining -= length;
    walk.write += page;
    input += page;
  }

  trace.reset();
  image.close();
  device.close();
  if (remaining > 0) {
    fputs("Data was only partially written due to error\n", stderr);
    return 11;
  }
  os.sync();
  return 0;
}
