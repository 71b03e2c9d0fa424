/*
 * Encodes, locates, reads and chooses between the two redundant environment copies, and saves
 * changed variables into the copy not in use. Block selection is shared by reading and saving, so
 * both skip the same bad blocks and agree on where a copy lies. A save works on the chosen index
 * and flags already in the BootEnvironment, so these must be filled in beforehand. The current
 * copy is left alone until the new one is programmed, which leaves it to fall back on when an
 * earlier step fails.
 */
#include "sim/loader_env.h"

#include <errno.h>
#include <string.h>

#include "common/crc32.h"
#include "common/le.h"

namespace sim {

std::vector<unsigned char> env_copy_image(const std::vector<std::string>& entries, uint8_t flag) {
  // Each entry costs its length plus one NUL: "a=1" and "b=2" need 4 + 4 + 1 = 9 bytes.
  size_t used = 1;  // the NUL that ends the list
  for (const auto& e : entries) used += e.size() + 1;
  if (used > kEnvDataSize) return {};
  std::vector<unsigned char> copy(kEnvCopySize, 0);
  // Data starts after the four CRC bytes and the flag. The buffer is already zero, so stepping one
  // byte past each entry leaves its NUL.
  size_t pos = 5;
  for (const auto& e : entries) {
    memcpy(copy.data() + pos, e.data(), e.size());
    pos += e.size() + 1;
  }
  // The CRC covers the whole data area including the zero padding, but not the flag, so a flag can
  // change later without making the copy invalid.
  store_le32(copy.data(), crc32(0, copy.data() + 5, kEnvDataSize));
  copy[4] = flag;
  return copy;
}

bool env_copy_blocks(const Flash& flash, const Partition& part, std::vector<uint64_t>* blocks) {
  blocks->clear();
  const uint32_t bs = flash.block_size();
  const uint64_t range = part.size < kEnvRangeSize ? part.size : kEnvRangeSize;
  // Rounded up to whole blocks. With 128 KiB blocks a copy needs 2, and the 512 KiB range offers
  // 4, so two bad blocks can be tolerated.
  const uint64_t needed = (kEnvCopySize + bs - 1) / bs;
  for (uint64_t o = 0; o + bs <= range && blocks->size() < needed; o += bs) {
    if (!part.nor && flash.block_is_bad((part.offset + o) / bs)) continue;
    blocks->push_back(part.offset + o);
  }
  return blocks->size() == needed;
}

bool read_env_copy(Flash& flash, const Partition& part, std::vector<unsigned char>* copy) {
  std::vector<uint64_t> blocks;
  if (!env_copy_blocks(flash, part, &blocks)) return false;
  copy->assign(kEnvCopySize, 0);
  const uint32_t bs = flash.block_size();
  size_t done = 0;
  for (uint64_t block : blocks) {
    const size_t n = kEnvCopySize - done < bs ? kEnvCopySize - done : bs;
    if (flash.read(block, copy->data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

int choose_env_copy(const BootEnvironment& env) {
  bool a = env.copies[0].crc_valid, b = env.copies[1].crc_valid;
  if (a && !b) return 0;
  if (b && !a) return 1;
  if (!a && !b) return -1;
  uint8_t f0 = env.copies[0].flag, f1 = env.copies[1].flag;
  // NOR flags are states, not counters: 1 beats 0, equal flags give the first copy, and otherwise
  // a copy still at 0xFF is taken.
  if (env.nor) {
    if (f0 == 1 && f1 == 0) return 0;
    if (f0 == 0 && f1 == 1) return 1;
    if (f0 == f1) return 0;
    if (f0 == 0xFF) return 0;
    if (f1 == 0xFF) return 1;
    return 0;
  }
  // The wrap is tested before the plain comparison: after 255 comes 0, so 0 is the newer of that
  // pair. Equal counters fall through to the first copy.
  if (f0 == 255 && f1 == 0) return 1;
  if (f1 == 255 && f0 == 0) return 0;
  if (f1 > f0) return 1;
  return 0;
}

void set_variable(Variables* variables, const std::string& name, const std::string& value) {
  // The first match is changed in place, so the variable keeps its position in the list and in the
  // saved copy.
  bool found = false;
  for (auto it = variables->begin(); it != variables->end();) {
    if (it->first != name) {
      ++it;
    } else if (!found) {
      it->second = value;
      found = true;
      ++it;
    } else {
      it = variables->erase(it);
    }
  }
  if (!found) variables->emplace_back(name, value);
}

void unset_variable(Variables* variables, const std::string& name) {
  std::erase_if(*variables, [&](const auto& v) { return v.first == name; });
}

int save_loader_environment(Flash& flash, const BoardConfig& config, BootEnvironment* env,
                            std::string* error) {
  const int current = env->chosen;
  // With no valid copy current is -1, which selects env1.
  const int target = current == 0 ? 1 : 0;
  const std::string name = target == 0 ? "env1" : "env2";
  int index = config.partition_index(name);
  if (index < 0) {
    *error = "no partition " + name;
    return -1;
  }
  const Partition& part = config.partitions[index];
  const uint32_t bs = flash.block_size();
  std::vector<uint64_t> blocks;
  if (!env_copy_blocks(flash, part, &blocks)) {
    *error = name + " has too few good blocks for a copy";
    return -1;
  }
  // The cast wraps the counter: 7 becomes 8, and 255 becomes 0, which choose_env_copy ranks as
  // newer. Without a valid copy the flag starts at 1.
  uint8_t flag = 1;
  if (!env->nor && current >= 0) flag = static_cast<uint8_t>(env->copies[current].flag + 1);
  std::vector<std::string> entries;
  entries.reserve(env->variables.size());
  for (const auto& v : env->variables) {
    std::string entry = v.first;
    entry += '=';
    entry += v.second;
    entries.push_back(std::move(entry));
  }
  std::vector<unsigned char> copy = env_copy_image(entries, flag);
  // An encoded copy always has kEnvCopySize bytes, so empty can only mean too large. This is
  // tested before the first erase, while the flash is still untouched.
  if (copy.empty()) {
    *error = "the environment does not fit";
    return -1;
  }
  // NAND: the range is erased block by block (bad blocks skipped), then the
  // copy programmed into its good blocks from the start. NOR: the copy's own
  // blocks are erased.
  const uint64_t range = part.nor                    ? kEnvCopySize
                         : part.size < kEnvRangeSize ? part.size
                                                     : kEnvRangeSize;
  for (uint64_t o = 0; o < range; o += bs) {
    const uint64_t block = (part.offset + o) / bs;
    if (!part.nor && flash.block_is_bad(block)) continue;
    if (flash.erase_block(block) != 0) {
      *error = "cannot erase " + name + ": " + strerror(errno);
      return -1;
    }
  }
  // Blocks are filled in the order read_env_copy visits them, so the pieces join up again on
  // reading even with a bad block between them.
  size_t done = 0;
  for (uint64_t block : blocks) {
    const size_t n = copy.size() - done < bs ? copy.size() - done : bs;
    if (flash.program_pages(block, copy.data() + done, n, !part.nor) != 0) {
      *error = "cannot program " + name + ": " + strerror(errno);
      return -1;
    }
    done += n;
  }
  // The view is updated only after every block has been programmed, since the choice below is made
  // from it.
  EnvCopyView& view = env->copies[target];
  view.readable = true;
  view.crc_valid = true;
  view.flag = flag;
  view.stored_crc = load_le32(copy.data());
  if (env->nor && current >= 0) {
    // The copy taken so far is marked obsolete in place, as the last step
    // (when that fails, both copies are active and the flag rules decide).
    int old = config.partition_index(current == 0 ? "env1" : "env2");
    // Programming can clear bits without an erase, so 1 can become 0 in place. Offset 4 is the
    // flag byte, outside the CRC.
    const unsigned char obsolete = 0;
    if (flash.program(config.partitions[old].offset + 4, &obsolete, 1, false) == 0)
      env->copies[current].flag = 0;
  }
  env->chosen = choose_env_copy(*env);
  // Programmed pages may still be staged in memory, so success is reported only after they are
  // stored.
  if (flash.flush() != 0) {
    *error = "cannot store the flash: ";
    *error += strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace sim
