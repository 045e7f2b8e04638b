// Windows BMP files and packed DIBs (the same picture without the 14-byte
// file header, as a RIFF drawing's DISP chunk holds it), decoded here a row
// at a time straight from the byte stream. No Debian library does that: the
// BMP readers packaged (gdk-pixbuf's loader, SDL_image, stb_image,
// FreeImage, ImageMagick) each decode the whole picture into memory of their
// own before handing any of it out, a second copy of what this decoder never
// holds. The form is simple enough that its rows need no help: one row is
// read, turned into RGBA in the sink's band and forgotten.
//
// Rows are taken in the order they are stored: bottom to top unless the
// height is negative. Supported: 1, 4, 8, 16, 24 and 32 bits per pixel,
// colour tables, BI_BITFIELDS (and BI_ALPHABITFIELDS) at 16 and 32 bits.
// RLE and embedded JPEG or PNG are refused with one line.
#include "common/input_limits.hpp"
#include "extraction/decoder_request.hpp"
#include "extraction/decoders.hpp"
#include "extraction/little_endian.hpp"

#include <array>
#include <cstring>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace velquor {
namespace {

constexpr std::string_view kInvalid = "bmp: invalid format: ";
constexpr std::string_view kUnsupported = "bmp: unsupported feature: ";
constexpr std::string_view kEof = "unexpected EOF";

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kOs2HeaderSize = 64;

enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,
    kJpeg = 4,
    kPng = 5,
    kAlphaBitfields = 6
};

// One channel held in a mask of a 16- or 32-bit pixel, widened or narrowed
// to 8 bits by rounding.
struct Channel {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint64_t maximum = 0; // all bits of the channel set, shifted down

    static std::expected<Channel, std::string> of(std::uint32_t mask) {
        Channel c;
        c.mask = mask;
        if (mask == 0) return c;
        c.shift = static_cast<unsigned>(std::countr_zero(mask));
        c.maximum = mask >> c.shift;
        if ((c.maximum & (c.maximum + 1)) != 0) return std::unexpected(std::string(kInvalid) + "colour mask with gaps");
        return c;
    }
    std::uint8_t operator()(std::uint32_t pixel, std::uint8_t absent) const {
        if (maximum == 0) return absent;
        const std::uint64_t v = (pixel & mask) >> shift;
        return static_cast<std::uint8_t>((v * 255 + maximum / 2) / maximum);
    }
};

struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool topDown = false;
    std::uint32_t bits = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colours = 0;            // colour-table entries stored
    std::uint32_t colourSize = 4;         // bytes each: 3 in the core header's table
    std::array<std::uint32_t, 4> masks{}; // red, green, blue, alpha
    std::uint32_t maskBytes = 0;          // masks stored after a 40-byte header
};

class Stream {
public:
    explicit Stream(const velquor_byte_source& source) : source_(source) {}

    // Exactly `size` bytes, or why not.
    velquor_decode_status read(velquor_decode_request& request, unsigned char* into, std::size_t size) {
        const std::ptrdiff_t got = readFull(source_, into, size);
        if (got < 0) return VELQUOR_SOURCE_FAILED;
        consumed_ += static_cast<std::uint64_t>(got);
        if (static_cast<std::size_t>(got) != size) return failWith(request, kEof);
        return VELQUOR_DECODED;
    }
    // Steps over `size` bytes, a little at a time: the count is a claim.
    velquor_decode_status skip(velquor_decode_request& request, std::uint64_t size) {
        std::array<unsigned char, 4096> scratch;
        while (size > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, scratch.size()));
            if (auto status = read(request, scratch.data(), n); status != VELQUOR_DECODED) return status;
            size -= n;
        }
        return VELQUOR_DECODED;
    }
    std::uint64_t consumed() const { return consumed_; }

private:
    const velquor_byte_source& source_;
    std::uint64_t consumed_ = 0;
};

// The header's claims, checked before anything they size is read.
std::expected<Layout, std::string> layoutOf(std::uint32_t headerSize, const unsigned char* h) {
    Layout l;
    std::int64_t width = 0, height = 0;
    if (headerSize == kCoreHeaderSize) {
        width = le16(h + 4);
        height = le16(h + 6);
        l.bits = le16(h + 10);
        l.colourSize = 3;
    } else {
        width = static_cast<std::int32_t>(le32(h + 4));
        height = static_cast<std::int32_t>(le32(h + 8));
        l.bits = le16(h + 14);
        l.compression = le32(h + 16);
        l.colours = le32(h + 32);
        if (headerSize >= 52)
            for (std::size_t i = 0; i < (headerSize >= 56 ? 4u : 3u); ++i) l.masks[i] = le32(h + 40 + 4 * i);
    }
    if (l.compression == kRle8 || l.compression == kRle4)
        return std::unexpected(std::string(kUnsupported) + "RLE compression");
    if (l.compression == kJpeg || l.compression == kPng)
        return std::unexpected(std::string(kUnsupported) + (l.compression == kJpeg ? "JPEG" : "PNG") + " inside");
    // OS/2 2.x gives 3 and 4 meanings of its own (Huffman, RLE24).
    const bool bitfields =
        (l.compression == kBitfields || l.compression == kAlphaBitfields) && headerSize != kOs2HeaderSize;
    if (l.compression != kRgb && !bitfields)
        return std::unexpected(std::string(kUnsupported) + "compression " + std::to_string(l.compression));
    if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32)
        return std::unexpected(std::string(kUnsupported) + std::to_string(l.bits) + " bits per pixel");
    if (bitfields && l.bits != 16 && l.bits != 32)
        return std::unexpected(std::string(kInvalid) + "colour masks at " + std::to_string(l.bits) + " bits per pixel");

    if (width <= 0 || height == 0 || height == INT32_MIN)
        return std::unexpected(std::string(kInvalid) + "picture of " + std::to_string(width) + "x" +
                               std::to_string(height) + " pixels");
    l.topDown = height < 0;
    l.width = static_cast<std::uint32_t>(width);
    l.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    if (exceedsPixelLimit(l.width, l.height))
        return std::unexpected(std::string(kUnsupported) + "picture of " + std::to_string(l.width) + "x" +
                               std::to_string(l.height) + " pixels is too large");

    if (l.colours > kMaxBmpColours)
        return std::unexpected(std::string(kInvalid) + "colour table of " + std::to_string(l.colours) + " entries");
    // A table longer than the pixels can index (as some writers give a
    // 1-bit picture) is read and its extra entries never used.
    if (l.bits <= 8 && l.colours == 0) l.colours = 1u << l.bits;
    if (l.compression == kRgb) {
        // The masks of a V4 or V5 header mean nothing without BI_BITFIELDS.
        l.masks = l.bits == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                               : std::array<std::uint32_t, 4>{0xFF0000, 0x00FF00, 0x0000FF, 0};
    } else if (headerSize < 52) {
        l.maskBytes = l.compression == kAlphaBitfields ? 16 : 12;
    }
    return l;
}

void toRgba(const Layout& l, const std::array<Channel, 4>& channels, const std::array<std::uint32_t, 256>& table,
            const unsigned char* in, unsigned char* out) {
    const std::uint32_t w = l.width;
    switch (l.bits) {
    case 24:
        for (std::uint32_t x = 0; x < w; ++x, in += 3, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 255;
        }
        return;
    case 1:
    case 4:
    case 8: {
        const unsigned perByte = 8 / l.bits, mask = (1u << l.bits) - 1;
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            const unsigned shift = 8 - l.bits * (x % perByte + 1);
            const std::uint32_t rgba = table[(in[x / perByte] >> shift) & mask];
            std::memcpy(out, &rgba, 4);
        }
        return;
    }
    default:
        if (l.bits == 32 && l.compression == kRgb) {
            for (std::uint32_t x = 0; x < w; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = 255;
            }
            return;
        }
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            std::uint32_t pixel = 0;
            if (l.bits == 16) pixel = le16(in + 2 * std::size_t{x});
            else pixel = le32(in + 4 * std::size_t{x});
            out[0] = channels[0](pixel, 0);
            out[1] = channels[1](pixel, 0);
            out[2] = channels[2](pixel, 0);
            out[3] = channels[3](pixel, 255);
        }
    }
}

velquor_decode_status decode(velquor_decode_request& request, bool fileHeader) {
    Stream stream(request.source);
    std::uint32_t pixelOffset = 0;
    if (fileHeader) {
        std::array<unsigned char, kFileHeaderSize> file{};
        if (auto s = stream.read(request, file.data(), file.size()); s != VELQUOR_DECODED) return s;
        if (file[0] != 'B' || file[1] != 'M') return failWith(request, std::string(kInvalid) + "no BM signature");
        pixelOffset = le32(file.data() + 10);
    }

    std::array<unsigned char, kMaxBmpHeader> header{};
    if (auto s = stream.read(request, header.data(), 4); s != VELQUOR_DECODED) return s;
    const std::uint32_t headerSize = le32(header.data());
    if (headerSize != kCoreHeaderSize && headerSize != kInfoHeaderSize && headerSize != 52 && headerSize != 56 &&
        headerSize != kOs2HeaderSize && headerSize != 108 && headerSize != kMaxBmpHeader)
        return failWith(request, std::string(kUnsupported) + "header of " + std::to_string(headerSize) + " bytes");
    if (auto s = stream.read(request, header.data() + 4, headerSize - 4); s != VELQUOR_DECODED) return s;

    auto layout = layoutOf(headerSize, header.data());
    if (!layout) return failWith(request, layout.error());
    const Layout& l = *layout;

    if (l.maskBytes != 0) {
        std::array<unsigned char, 16> stored{};
        if (auto s = stream.read(request, stored.data(), l.maskBytes); s != VELQUOR_DECODED) return s;
        for (std::uint32_t i = 0; i < l.maskBytes / 4; ++i) layout->masks[i] = le32(stored.data() + 4 * i);
    }
    // Refused from the header, before the table and the rows are read.
    const velquor_row_sink& sink = request.sink;
    std::uint32_t leastWidth = 0, leastHeight = 0;
    if (sink.size(sink.context, l.width, l.height, &leastWidth, &leastHeight) != 0) return VELQUOR_SINK_STOPPED;

    std::array<Channel, 4> channels{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto channel = Channel::of(l.masks[i]);
        if (!channel) return failWith(request, channel.error());
        if (l.bits == 16 && l.masks[i] > 0xFFFF)
            return failWith(request, std::string(kInvalid) + "colour mask past 16 bits");
        channels[i] = *channel;
    }

    // Entries an index names past the table's end are black.
    std::array<std::uint32_t, 256> table{};
    table.fill(std::bit_cast<std::uint32_t>(std::array<unsigned char, 4>{0, 0, 0, 255}));
    if (l.colours != 0) {
        std::array<unsigned char, 4 * kMaxBmpColours> stored{};
        if (auto s = stream.read(request, stored.data(), std::size_t{l.colours} * l.colourSize); s != VELQUOR_DECODED)
            return s;
        if (l.bits <= 8)
            for (std::uint32_t i = 0; i < l.colours; ++i) {
                const unsigned char* c = stored.data() + std::size_t{i} * l.colourSize;
                table[i] = std::bit_cast<std::uint32_t>(std::array<unsigned char, 4>{c[2], c[1], c[0], 255});
            }
    }

    // A file says where its rows begin; a packed DIB's follow its table.
    // What lies between (a colour profile some writers put there, or
    // nothing at all) is read through, no more than kMaxBmpGap of it.
    if (fileHeader) {
        if (pixelOffset < stream.consumed())
            return failWith(request, std::string(kInvalid) + "rows at byte " + std::to_string(pixelOffset) +
                                         ", inside the header");
        if (pixelOffset - stream.consumed() > kMaxBmpGap)
            return failWith(request, std::string(kUnsupported) + "more than " + std::to_string(kMaxBmpGap >> 20) +
                                         " MiB between the header and the rows");
        if (auto s = stream.skip(request, pixelOffset - stream.consumed()); s != VELQUOR_DECODED) return s;
    }

    const velquor_row_layout rows{l.width, l.height, l.topDown ? VELQUOR_ROWS_IN_ORDER : VELQUOR_ROWS_BOTTOM_UP};
    if (sink.begin(sink.context, &rows) != 0) return VELQUOR_SINK_STOPPED;

    // Each stored row is padded to a multiple of four bytes.
    const std::size_t stride = (std::size_t{l.width} * l.bits + 31) / 32 * 4;
    std::vector<unsigned char> stored(stride);
    for (std::uint32_t i = 0; i < l.height; ++i) {
        if (auto s = stream.read(request, stored.data(), stride); s != VELQUOR_DECODED) return s;
        const std::uint32_t y = l.topDown ? i : l.height - 1 - i;
        unsigned char* band = sink.band(sink.context, y, 1);
        if (band == nullptr) return VELQUOR_SINK_STOPPED;
        toRgba(l, channels, table, stored.data(), band);
        if (sink.written(sink.context, y, 1) != 0) return VELQUOR_SINK_STOPPED;
    }
    return VELQUOR_DECODED;
}

} // namespace

velquor_decode_status decodeBmpRows(velquor_decode_request* request) { return decode(*request, true); }
velquor_decode_status decodeDibRows(velquor_decode_request* request) { return decode(*request, false); }

} // namespace velquor
