#pragma once
// Catches what the process writes to its standard error while in scope.

#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace fixtures {

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
            release();
            throw std::runtime_error("cannot redirect stderr");
        }
    }
    ~StderrCapture() { release(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts stderr back and returns what was written to it meanwhile.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    void release() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    std::FILE* file_;
    int saved_ = -1;
};

} // namespace fixtures
