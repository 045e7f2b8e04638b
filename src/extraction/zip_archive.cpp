#include "extraction/zip_archive.hpp"

#include "common/error_text.hpp"

#include <unistd.h>

namespace velquor {
namespace {

// Error texts for libzip's codes, worded the way the user reads them.
std::string zipErrorText(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_EOF: return "unexpected EOF";
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK: return "zip: not a valid zip file";
    case ZIP_ER_COMPNOTSUPP: return "zip: unsupported compression algorithm";
    case ZIP_ER_CRC: return "zip: checksum error";
    default: return "zip: " + lowerFirst(zip_error_strerror(error));
    }
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::expected<std::size_t, std::string> ZipEntryReader::read(std::span<unsigned char> buf) {
    const zip_int64_t n = zip_fread(file_.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(zipErrorText(zip_file_get_error(file_.get())));
    return static_cast<std::size_t>(n);
}

std::expected<ZipArchive, std::string> ZipArchive::open(const std::string& path) {
    auto file = DrawingFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return open(std::move(*file));
}

std::expected<ZipArchive, std::string> ZipArchive::open(DrawingFile file) {
    FdCloser fd{file.release()};
    int code = 0;
    zip_t* archive = zip_fdopen(fd.fd, ZIP_RDONLY, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zipErrorText(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    fd.fd = -1; // the archive owns the descriptor now
    return ZipArchive(archive);
}

std::uint64_t ZipArchive::entryCount() const {
    const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string_view ZipArchive::rawName(std::uint64_t index) const {
    const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
    return name == nullptr ? std::string_view{} : std::string_view{name};
}

std::expected<ZipEntryReader, std::string> ZipArchive::openEntry(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_.get(), index, 0, &st) != 0)
        return std::unexpected(zipErrorText(zip_get_error(archive_.get())));
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        return std::unexpected("zip: unsupported compression algorithm");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return std::unexpected("zip: the preview is encrypted");

    zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
    if (file == nullptr) return std::unexpected(zipErrorText(zip_get_error(archive_.get())));
    return ZipEntryReader(file);
}

} // namespace velquor
