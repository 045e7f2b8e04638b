#include "extraction/picture_memory.hpp"

#include "extraction/huge_pages.hpp"
#include "common/error_text.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace velquor {

namespace {

// Sealed against shrinking, so a display server that maps it knows the
// memory never vanishes under its mapping (growing is harmless and stays
// open: on Wayland the window pads the picture to the scale's pixel grid).
void sealAgainstShrinking(int fd) { ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL); }

} // namespace

std::expected<PictureMemory, std::string> PictureMemory::reserve(std::size_t bytes) {
    if (bytes == 0) return PictureMemory();
    // Close-on-exec, so the dialog's helper programs never inherit it.
    const int fd = ::memfd_create("velquor-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::unexpected("memfd_create: " + systemReason(errno));
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected("ftruncate: " + systemReason(err));
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return std::unexpected("mmap: " + systemReason(err));
    }
    // Only advice: taken where the kernel offers huge pages for shared memory.
    adviseHugePages(p, bytes);
    return PictureMemory(fd, static_cast<std::uint8_t*>(p), bytes);
}

void PictureMemory::aboutToWrite(std::size_t offset, std::size_t length) {
    // 4 MiB: the calls are few (16 for a 4096 x 4096 picture) and the memory
    // ahead of the decoder small.
    constexpr std::size_t kStretch = std::size_t{4} << 20;
    const std::size_t end = std::min(offset + length, size_);
    if (end <= broughtIn_) return;
    const std::size_t upTo = std::min(size_, (end + kStretch - 1) / kStretch * kStretch);
    // Only advice: kernels before 5.14 do not know it, and the pages then
    // come in one fault at a time as they are written.
    ::madvise(data_ + broughtIn_, upTo - broughtIn_, MADV_POPULATE_WRITE);
    broughtIn_ = upTo;
}

std::expected<void, std::string> PictureMemory::grow(std::size_t bytes) {
    if (bytes <= size_) return {};
    if (fd_ < 0) return std::unexpected(std::string("memfd_create: no memory to grow"));
    if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return std::unexpected("ftruncate: " + systemReason(errno));
    // Mapped afresh rather than with mremap: the huge-page advice splits the
    // mapping in up to three parts, and mremap refuses a range over more
    // than one (EFAULT). The pixels stay where they are, in the file.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return std::unexpected("mmap: " + systemReason(errno));
    ::munmap(data_, size_);
    adviseHugePages(p, bytes);
    data_ = static_cast<std::uint8_t*>(p);
    size_ = bytes;
    return {};
}

void PictureMemory::narrow(std::size_t bytes) {
    // Whole pages: the mapping ends on one.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t kept = (bytes + page - 1) / page * page;
    if (kept >= size_ || kept == 0) return;
    ::munmap(data_ + kept, size_ - kept);
    size_ = kept;
}

std::expected<void, std::string> PictureMemory::settle(std::size_t bytes) {
    if (bytes == 0 || bytes > size_) return std::unexpected(std::string("mremap: ") + systemReason(EINVAL));
    if (bytes < size_) {
        // The mapping first, so no page of it lies past the file's end.
        void* p = ::mremap(data_, size_, bytes, 0);
        if (p == MAP_FAILED) return std::unexpected("mremap: " + systemReason(errno));
        size_ = bytes;
        if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0)
            return std::unexpected("ftruncate: " + systemReason(errno));
    }
    sealAgainstShrinking(fd_);
    // Another process wrote the pages. They are not brought into this
    // process's mapping: a display server reads them from the file, and
    // this process most often never touches them at all.
    return {};
}

PictureMemory::PictureMemory(PictureMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)), broughtIn_(std::exchange(other.broughtIn_, 0)) {}

PictureMemory& PictureMemory::operator=(PictureMemory&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        broughtIn_ = std::exchange(other.broughtIn_, 0);
    }
    return *this;
}

PictureMemory::~PictureMemory() { release(); }

void PictureMemory::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    data_ = nullptr;
    size_ = 0;
    broughtIn_ = 0;
}

} // namespace velquor
