#pragma once
// A zlib stream inflated a piece at a time, for data that must not be held
// inflated at once. zlib's own check of the stream's Adler-32 takes as long
// as the inflating itself; libdeflate's vectorised one takes a tenth, so
// zlib is told to skip it and the same check is made here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <zlib.h>

namespace velquor {

class ZlibStream {
public:
    // The compressed bytes, a contiguous piece at a time; an empty span when
    // there are none left.
    using Input = std::function<std::span<const unsigned char>()>;

    explicit ZlibStream(Input input);

    // Exactly out.size() bytes of the inflated data; false when the stream
    // is damaged or ends before them.
    bool read(std::span<unsigned char> out);

    // Whether what was read is good: the stream ends here and its checksum
    // matches, or it goes on with more data, which is left unread and
    // unchecked. The second is how libtiff reads a strip whole (with
    // libdeflate, for the viewer), where files are found whose last strip
    // holds more rows than the picture has; the thumbnail follows it.
    bool endsWell();

private:
    struct End {
        void operator()(z_stream* z) const;
    };
    bool more();
    // Keeps the last four bytes inflate took since `before`.
    void took(const unsigned char* before);

    Input input_;
    std::unique_ptr<z_stream, End> z_;
    std::uint32_t adler_ = 1;
    bool ended_ = false;
    // The last four bytes the stream took: at its end, the stored checksum.
    unsigned char last_[4] = {};
    std::uint64_t taken_ = 0;
};

} // namespace velquor
