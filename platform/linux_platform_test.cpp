// The Linux platform on the development machine, over temporary files only:
// what its shell commands inherit and the register window's arithmetic over
// a file standing in for /dev/mem.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/platform.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using platform::Platform;
using testsupport::read_file;
using testsupport::write_file;

// The Linux platform, installed for the descriptor holders, and a directory
// for the files of one test.
struct LinuxFixture {
  Platform* os = platform::linux_platform();
  testsupport::ScopedPlatform installed{os};
  testsupport::TempDir dir;
};

// The targets of the descriptors that a shell started by run_command holds
// (the listing is of the shell itself, $$).
std::string descriptors_of_a_command(Platform* os, const testsupport::TempDir& dir) {
  std::string listing = dir / "listing";
  std::string command = "ls -l /proc/$$/fd > " + listing + " 2>&1";
  EXPECT_EQ(os->run_command(command.c_str()), 0);
  return read_file(listing);
}

TEST(LinuxPlatform, ShellCommandsInheritNoDescriptorOfTheSeam) {
  LinuxFixture f;
  std::string opened = f.dir / "opened-by-open";
  std::string created = f.dir / "created-by-open";
  std::string control = f.dir / "opened-without-the-seam";
  write_file(opened, "data");
  write_file(control, "data");
  platform::UniqueFd read_only(f.os->open(opened.c_str(), O_RDONLY, 0));
  platform::UniqueFd read_write(f.os->open(created.c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(read_only.valid());
  ASSERT_TRUE(read_write.valid());
  // Streams in every mode the tool opens them with and more.
  const char* const modes[] = {"r", "w", "w+", "a", "r+b"};
  std::vector<std::string> streamed;
  platform::UniqueFile streams[std::size(modes)];
  for (size_t i = 0; i < std::size(modes); ++i) {
    streamed.push_back(f.dir / (std::string("streamed-") + modes[i]));
    write_file(streamed[i], "data");
    streams[i].reset(f.os->fopen(streamed[i].c_str(), modes[i]));
    ASSERT_TRUE(streams[i].valid()) << modes[i];
  }
  // A descriptor opened past the seam is inherited: the listing sees it.
  platform::UniqueFd inherited(::open(control.c_str(), O_RDONLY));
  ASSERT_TRUE(inherited.valid());

  std::string listing = descriptors_of_a_command(f.os, f.dir);
  auto holds = [&](const std::string& path) {
    return listing.find("-> " + path + "\n") != std::string::npos;
  };
  EXPECT_TRUE(holds(control)) << listing;
  EXPECT_FALSE(holds(opened)) << listing;
  EXPECT_FALSE(holds(created)) << listing;
  for (const std::string& path : streamed) EXPECT_FALSE(holds(path)) << path << "\n" << listing;
}

TEST(LinuxPlatform, StreamsKeepTheMeaningOfTheirMode) {
  LinuxFixture f;
  std::string path = f.dir / "file";
  write_file(path, "old contents");
  {
    platform::UniqueFile file(f.os->fopen(path.c_str(), "w"));
    ASSERT_TRUE(file.valid());
    fputs("new", file.get());
  }
  {
    platform::UniqueFile file(f.os->fopen(path.c_str(), "a"));
    ASSERT_TRUE(file.valid());
    fputs("+more", file.get());
  }
  EXPECT_EQ(read_file(path), "new+more");
  errno = 0;
  EXPECT_EQ(f.os->fopen((f.dir / "missing").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Every 32-bit word of the file holds its own offset.
std::vector<uint32_t> offset_words(size_t bytes) {
  std::vector<uint32_t> words(bytes / 4);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint32_t>(i * 4);
  return words;
}

bool mapped(const std::string& path) {
  return read_file("/proc/self/maps").find(path) != std::string::npos;
}

// The window starts at any physical offset: before, at and across a page
// boundary. Reads and writes reach the bytes at that offset, and unmapping
// releases the whole mapping (also the lead before the offset).
TEST(LinuxPlatform, RegisterWindowReachesTheBytesAtAnUnalignedOffset) {
  LinuxFixture f;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string memory = f.dir / "memory";
  const std::vector<uint32_t> words = offset_words(4 * page);
  write_file(memory, std::string(reinterpret_cast<const char*>(words.data()), 4 * page));
  platform::UniqueFd fd(f.os->open(memory.c_str(), O_RDWR, 0));
  ASSERT_TRUE(fd.valid());

  // (The windows do not overlap: each one finds the file's own words.)
  for (uint64_t physical :
       {uint64_t{0x14}, uint64_t{page - 4}, uint64_t{2 * page}, uint64_t{3 * page + 0x7f0}}) {
    SCOPED_TRACE(physical);
    platform::RegisterWindow window;
    ASSERT_EQ(f.os->map_registers(fd.get(), physical, 8, &window), 0);
    EXPECT_EQ(window.length, 8u);
    EXPECT_TRUE(mapped(memory));
    EXPECT_EQ(f.os->read_register(window, 0), physical);
    EXPECT_EQ(f.os->read_register(window, 4), physical + 4);
    const uint32_t value = 0xA5000000u | static_cast<uint32_t>(physical);
    f.os->write_register(window, 4, value);
    EXPECT_EQ(f.os->read_register(window, 4), value);

    f.os->unmap_registers(&window);
    EXPECT_EQ(window.base, nullptr);
    EXPECT_EQ(window.length, 0u);
    EXPECT_FALSE(mapped(memory));
    uint32_t stored = 0;
    ASSERT_EQ(f.os->pread(fd.get(), &stored, 4, static_cast<off_t>(physical + 4)), 4);
    EXPECT_EQ(stored, value);
    // The word before the window is untouched.
    if (physical >= 4) {
      ASSERT_EQ(f.os->pread(fd.get(), &stored, 4, static_cast<off_t>(physical - 4)), 4);
      EXPECT_EQ(stored, physical - 4);
    }
  }

  platform::RegisterWindow window;
  EXPECT_EQ(f.os->map_registers(-1, 0x14, 8, &window), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(window.base, nullptr);
}

}  // namespace

namespace {

// A FIFO opened without blocking is not waited for, and the flag can be
// cleared on the descriptor; the random source fills what is asked.
TEST(LinuxPlatform, OpensAFifoWithoutWaitingClearsTheFlagAndDrawsRandomBytes) {
  LinuxFixture f;
  const std::string fifo = f.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  platform::UniqueFd fd(f.os->open(fifo.c_str(), O_RDONLY | O_NONBLOCK, 0));
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(f.os->set_blocking(fd.get()), 0);
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(f.os->set_blocking(-1), -1);
  EXPECT_EQ(errno, EBADF);

  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(f.os->random_bytes(a, sizeof(a)), 0);
  ASSERT_EQ(f.os->random_bytes(b, sizeof(b)), 0);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

// Collects the names handed to it; after `stop_after` of them (-1: never)
// it ends the listing with 7.
struct Names {
  std::vector<std::string> names;
  int stop_after = -1;
  static int add(const char* name, void* context) {
    auto* self = static_cast<Names*>(context);
    self->names.push_back(name);
    return static_cast<int>(self->names.size()) == self->stop_after ? 7 : 0;
  }
};

TEST(LinuxPlatform, ListsADirectoryAndSaysWhenItCannot) {
  LinuxFixture f;
  Names list;
  EXPECT_EQ(f.os->list_directory((f.dir / "missing").c_str(), Names::add, &list), -1);
  EXPECT_EQ(errno, ENOENT);
  write_file(f.dir / "file", "");
  EXPECT_EQ(f.os->list_directory((f.dir / "file").c_str(), Names::add, &list), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(list.names.empty());
  testsupport::make_dirs(f.dir / "keys");
  std::vector<std::string> names = {"a.pub", "b.pub", ".hidden"};
  for (int i = 0; i < 1100; ++i) names.push_back("k" + std::to_string(i));
  for (const std::string& n : names) write_file(f.dir / ("keys/" + n), "");
  ASSERT_EQ(f.os->list_directory((f.dir / "keys").c_str(), Names::add, &list), 0);
  std::sort(list.names.begin(), list.names.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(list.names, names);
  Names first;
  first.stop_after = 3;
  EXPECT_EQ(f.os->list_directory((f.dir / "keys").c_str(), Names::add, &first), 7);
  EXPECT_EQ(first.names.size(), 3u);
}

}  // namespace
