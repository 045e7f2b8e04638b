#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velquor {

// OUTPUT, written in place. File managers differ in how they hand it over:
// GNOME's factory names a file that does not exist yet and reads it by name,
// tumbler creates the file itself and reads it through the descriptor it
// keeps. Writing into that very file (never a new one renamed over it)
// serves both. It is opened before the program confines itself, as nothing
// can be opened afterwards.
class OutputFile {
public:
    // Creates the file at path, or empties the one there (never one a
    // symbolic link in its last component points to: that is refused), keeping that file
    // (its mode, its owner, the descriptors others hold on it). From here
    // until write() succeeds the file is empty. A named pipe without a reader
    // is refused at once rather than waited on, and so is the file `input`
    // names (the drawing itself, by another name or the same), which is left
    // as it is. Error: "write <path>: <the system's reason>".
    static std::expected<OutputFile, std::string> open(const std::string& path, const std::string& input);

    OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();

    // Writes bytes as the whole content and closes the file. On failure the
    // file is emptied again as far as the system lets it be, and the error
    // reads "write <path>: <the system's reason>".
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);

    // The descriptor, still owned here (-1 once written).
    int descriptor() const { return fd_; }

    // Empties the file again: another process wrote into it and failed.
    void clear();

private:
    OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
};

} // namespace velquor
