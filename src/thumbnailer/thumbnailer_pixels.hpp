#pragma once
// A drawing's picture for a program the user trusts (an image viewer, a
// file manager's quick look): velquor-thumbnailer decodes it in a confined
// child of its own and hands back pixels only, so the host never reads a
// byte of the drawing and holds no more than the picture. Whatever that
// process does (crashes, answers nonsense, keeps busy), the host sees an
// error text and goes on.

#include "common/input_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace velquor::pixels {

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Where the host wants the picture: given its size, memory for exactly
// width x height x 4 bytes of straight RGBA, rows top to bottom without
// padding; an empty span when the host cannot have a picture of that size.
using PixelDestination = std::function<std::span<std::byte>(PictureSize)>;

// The picture of the drawing open on `drawing` (a regular file, or a memory
// file holding its bytes), whole or, with `fitInto`, shrunk to fit that many
// pixels a side, written into what `destination` gives. The descriptor is
// handed to the thumbnailer, which opens it afresh; it is left open. The
// error is one line of plain text: the thumbnailer's own reason without its
// date stamp, or why there was no answer.
std::expected<PictureSize, std::string> readPicture(const std::string& thumbnailer, int drawing,
                                                    std::optional<std::uint32_t> fitInto,
                                                    const PixelDestination& destination,
                                                    std::chrono::milliseconds timeout = kPictureLoaderTimeout);

// A memory file (memfd) for bytes the host has only in memory, for
// readPicture; -1 with errno set when none can be made.
int makeMemoryFile();

// Appends bytes to such a memory file, up to kMaxLoaderCopyBytes in all
// (`held` counts them); the error is one line of plain text.
std::expected<void, std::string> appendToMemoryFile(int memory, std::uint64_t& held, const void* bytes,
                                                    std::size_t size);

// The thumbnailer installed beside the loader calling this (under the same
// prefix), else the one of the installation the build was configured for,
// else the first on PATH; empty when there is none. `loaderFile` is a
// function of the loader, to find its file by; `bindirFromLoader` leads from
// the loader's folder to its prefix's bin.
std::string thumbnailerPath(const void* loaderFunction, const char* bindirFromLoader, const char* configuredBindir);

} // namespace velquor::pixels
