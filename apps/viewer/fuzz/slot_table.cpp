// The slot table travels in a map's gameplay files, which come from outside:
// any text must read without fault, every run it gives stays within 32 bits
// of page offsets, and what is written back reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nugget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nugget = tarnwick::viewer::gameplay::nugget;
  std::vector<tarnwick::asset::GameplayFile> files = {
      {std::string(nugget::SLOT_TABLE_NAME), std::string(reinterpret_cast<const char*>(data), size)}};
  const std::vector<nugget::SlotLayout> slots = nugget::read_slot_table(files);
  std::vector<tarnwick::asset::GameplayFile> written;
  nugget::write_slot_table(written, slots, 0, 0, 0);
  if (written.size() != 1) __builtin_trap();
  if (nugget::read_slot_table(written) != slots) __builtin_trap();
  return 0;
}
