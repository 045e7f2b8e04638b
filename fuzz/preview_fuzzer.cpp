// libFuzzer target: arbitrary bytes as a drawing file, through the real
// extraction path (the file is opened by name, as the viewer does).
#include "memory_file.hpp"
#include "whole_picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto path = asMemoryFile(data, size)) (void)velquor::loadCdrPreview(*path);
    return 0;
}
