// libFuzzer target: arbitrary bytes as an archive, read by the project's
// ZIP reader (the file opened by name, as the programs do) and by libzip
// (from memory). Whatever libzip reads of the preview entry, ours must read
// byte for byte the same; whatever libzip refuses, ours must refuse, unless
// the difference is one tests/zip_differential.hpp names. Any other
// difference stops the run with both readers' words.
#include "memory_file.hpp"
#include "zip_differential.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = asMemoryFile(data, size);
    if (!path) return 0;
    const std::span<const unsigned char> archive(data, size);
    const auto libzip = zip_differential::readWithLibzip(archive);
    const auto ours = zip_differential::readWithOurs(*path);
    std::string why;
    if (!zip_differential::agree(archive, libzip, ours, &why)) {
        std::fprintf(stderr, "zip_differential: %s (libzip: %s; ours: %s)\n", why.c_str(),
                     libzip.read ? "read" : libzip.error.c_str(), ours.read ? "read" : ours.error.c_str());
        std::abort();
    }
    return 0;
}
