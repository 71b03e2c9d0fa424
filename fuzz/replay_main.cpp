// Runs a fuzz target over files and directories of inputs, for builds
// without libFuzzer: each committed corpus replays as an ordinary test.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each argument becomes a list of files, and every file's bytes go to the linked target in one
// call within this process. The target's return value is ignored, so a failed check has to end the
// process itself; main returns 1 only for an unreadable file or a run without inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return -1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error code a missing path does not throw: it is taken for a file, and replay_file
    // reports it.
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      // Directory iteration has no specified order; sorting keeps replays repeatable.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& file : files) {
      if (replay_file(file) != 0) return 1;
      ++inputs;
    }
  }
  if (inputs == 0) {
    fputs("replay: no inputs\n", stderr);
    return 1;
  }
  printf("replay: %d inputs\n", inputs);
  return 0;
}
