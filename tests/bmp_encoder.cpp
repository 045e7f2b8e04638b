/*
 * Builds BMP and DIB bytes field by field and wraps them in RIFF or ZIP drawings. The
 * little-endian writers put16 and put32 underlie every header, and strideOf gives the padded row
 * length to both the general encoder and the flat-picture makers. encodeBmp writes what its
 * parameters claim without checking that they agree, which lets tests state false sizes, while the
 * flat makers repeat one white row so that large pictures need little memory. flatBmpDrawing goes
 * further: it deflates as it generates, stores the result in a ZIP, then patches that entry's
 * headers, so compression must be finished before the archive is built.
 */
#include "bmp_encoder.hpp"

#include "fixtures.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <zlib.h>

namespace fixtures {
namespace {

// Low byte first. Bits above the sixteenth are dropped, so a wider value is cut and not refused.
void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Rounds a row up to whole 32-bit words: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3
// words, 12 bytes. The width is widened first so that the product cannot wrap in 32 bits.
std::size_t strideOf(std::uint32_t width, std::uint32_t bits) { return (std::size_t{width} * bits + 31) / 32 * 4; }

// Always 14 bytes, which is why offsets elsewhere add 14 to a position in the DIB.
std::string fileHeader(std::uint32_t size, std::uint32_t pixelOffset) {
    std::string s = "BM";
    put32(s, size);
    put32(s, 0);
    put32(s, pixelOffset);
    return s;
}

// Always 40 bytes, with no compression and no colour table. With the file header the rows
// therefore start at byte 54.
std::string infoHeader(std::int32_t width, std::int32_t height, std::uint16_t bits) {
    std::string s;
    put32(s, 40);
    put32(s, static_cast<std::uint32_t>(width));
    put32(s, static_cast<std::uint32_t>(height));
    put16(s, 1);
    put16(s, bits);
    put32(s, 0);
    put32(s, 0);
    put32(s, 2835);
    put32(s, 2835);
    put32(s, 0);
    put32(s, 0);
    return s;
}

} // namespace

std::string encodeBmp(const BmpParams& p) {
    std::string dib;
    put32(dib, p.headerSize);
    // The 12-byte core header has 16-bit dimensions and no fields for compression or colour count.
    if (p.headerSize == 12) {
        put16(dib, static_cast<std::uint32_t>(p.width));
        put16(dib, static_cast<std::uint32_t>(p.height));
        put16(dib, 1);
        put16(dib, p.bits);
    } else {
        // The cast keeps the two's complement bits, so a height of -2 is stored as 0xFFFFFFFE and
        // reads back as negative.
        put32(dib, static_cast<std::uint32_t>(p.width));
        put32(dib, static_cast<std::uint32_t>(p.height));
        put16(dib, 1);
        put16(dib, p.bits);
        put32(dib, p.compression);
        put32(dib, 0);
        put32(dib, 2835);
        put32(dib, 2835);
        put32(dib, static_cast<std::uint32_t>(p.coloursUsed >= 0 ? p.coloursUsed : std::int64_t(p.colours.size())));
        put32(dib, 0);
        // Larger headers hold the masks from byte 40, as many as fit: a 52-byte header has room
        // for three, a 108-byte one for four. Absent masks are written as zero to keep later
        // fields in place.
        if (p.headerSize > 40)
            for (std::size_t i = 0; i < 4 && 40 + 4 * i < p.headerSize; ++i)
                put32(dib, i < p.masks.size() ? p.masks[i] : 0);
        // Zero-fills the rest of a large header. The max keeps the 40 bytes already written when a
        // smaller size is claimed.
        dib.resize(std::max<std::size_t>(dib.size(), p.headerSize), '\0');
    }
    // Behind a 40-byte header the masks are not part of it: they stand between header and colour
    // table.
    if (p.headerSize == 40)
        for (const std::uint32_t mask : p.masks) put32(dib, mask);
    // Entries are stored blue, green, red. A fourth zero byte follows except under the core
    // header, whose entries are 3 bytes.
    for (const std::uint32_t c : p.colours) {
        dib += static_cast<char>(c & 0xFF);
        dib += static_cast<char>(c >> 8 & 0xFF);
        dib += static_cast<char>(c >> 16 & 0xFF);
        if (p.headerSize != 12) dib += '\0';
    }
    dib += p.gap;
    const std::size_t tableEnd = dib.size();
    const std::size_t stride = strideOf(static_cast<std::uint32_t>(p.width), p.bits);
    for (const auto& row : p.rows) {
        std::string stored(row.begin(), row.end());
        // Short rows are padded with zeros, but a row longer than the stride is kept whole, which
        // lets a caller add trailing bytes as one more row.
        stored.resize(std::max(stride, stored.size()), '\0');
        dib += stored;
    }
    if (!p.fileHeader) return dib;
    // tableEnd already includes the gap, so the default offset points at the first row: 54 for a
    // 24-bit picture with no gap, 59 with a gap of 5 bytes.
    const auto offset = static_cast<std::uint32_t>(p.pixelOffset >= 0 ? p.pixelOffset : std::int64_t(14 + tableEnd));
    return fileHeader(static_cast<std::uint32_t>(14 + dib.size()), offset) + dib;
}

std::string riffDrawingWith(const std::string& dib, std::int64_t chunkSize) {
    std::string body = "CDRDvrsn";
    put32(body, 2);
    put16(body, 1300);
    body += "LIST";
    put32(body, 4);
    body += "INFO";
    body += "DISP";
    // The length is given because the literal holds zero bytes; without it the string would end
    // after the first byte.
    const std::string disp = std::string("\x08\x00\x00\x00", 4) + dib;
    put32(body, static_cast<std::uint32_t>(chunkSize >= 0 ? chunkSize : std::int64_t(disp.size())));
    body += disp;
    // RIFF chunks start at even offsets. The padding byte follows the real length, is not counted
    // in the chunk's size, and ignores any override.
    if (disp.size() % 2 != 0) body += '\0';
    body += "LIST";
    put32(body, 4);
    body += "doc ";
    std::string riff = "RIFF";
    put32(riff, static_cast<std::uint32_t>(body.size()));
    return riff + body;
}

std::string bmpDrawingWith(const std::string& bmp) {
    return makeZip({{"mimetype", "application/x-vnd.corel.zcf.draw.document+zip", 0},
                    {"content/riffData.cdr", std::string(64, 'R'), 8},
                    {"metadata/thumbnails/thumbnail.bmp", bmp, 8},
                    {"metadata/thumbnails/page1.bmp", bmp, 8}});
}

void writeFlatBmp(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    std::ofstream out(path, std::ios::binary);
    const std::size_t stride = strideOf(width, 24);
    out << fileHeader(static_cast<std::uint32_t>(54 + stride * height), 54)
        << infoHeader(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 24);
    const std::string row(stride, '\xFF');
    for (std::uint32_t y = 0; y < height; ++y) out << row;
    // Stream errors persist, so one test after the loop also notices a failed open or an earlier
    // failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string flatBmpDrawing(std::uint32_t width, std::uint32_t height, std::uint32_t gap) {
    const std::size_t stride = strideOf(width, 24);
    const std::uint64_t size = 54 + std::uint64_t{gap} + std::uint64_t{stride} * height;
    // BMP and plain ZIP headers hold sizes in 32 bits, so a larger picture could not be stated
    // truthfully.
    if (size > 0xFFFFFFFFu) throw std::invalid_argument("a flat BMP past 4 GB");
    const std::string header = fileHeader(static_cast<std::uint32_t>(size), 54 + gap) +
                               infoHeader(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 24);
    const std::string row(stride, '\xFF');

    z_stream z{};
    // Negative window bits give raw deflate data without zlib's own header and checksum, the form
    // a ZIP entry holds.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string deflated;
    std::uint32_t crc = 0;
    std::vector<unsigned char> out(1 << 16);
    // Adds the uncompressed bytes to the running checksum, then calls deflate until it leaves room
    // in the output buffer. With Z_FINISH it goes on until the stream reports its end, or the last
    // compressed bytes would be lost.
    const auto feed = [&](const std::string& bytes, int flush) {
        crc = static_cast<std::uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        int rc = Z_OK;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            deflated.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    feed(header, Z_NO_FLUSH);
    const std::string zeros(1 << 16, '\0');
    for (std::uint32_t left = gap; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(zeros.size()));
        feed(zeros.substr(0, n), Z_NO_FLUSH);
        left -= n;
    }
    // Only the last row finishes the stream, so height must be at least 1.
    for (std::uint32_t y = 0; y < height; ++y) feed(row, y + 1 == height ? Z_FINISH : Z_NO_FLUSH);
    deflateEnd(&z);

    // The entry's deflated bytes are written as a stored entry's would be,
    // then marked deflated with the picture's own size and checksum.
    const std::string mimetype = "application/x-vnd.corel.zcf.draw.document+zip";
    std::string zip = makeZip({{"mimetype", mimetype, 0}, {"metadata/thumbnails/thumbnail.bmp", deflated, 0}});
    // Patch both headers of the second entry: method 8, the CRC and the
    // uncompressed size (the compressed size is the stored one already).
    const auto patch = [&](std::size_t header, std::size_t methodAt, std::size_t crcAt) {
        zip[header + methodAt] = 8;
        std::string fields;
        put32(fields, crc);
        zip.replace(header + crcAt, 4, fields);
        std::string usize;
        put32(usize, static_cast<std::uint32_t>(size));
        zip.replace(header + crcAt + 8, 4, usize);
    };
    const auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
        return v;
    };
    // The end record is the last 22 bytes when the archive has no comment, and its field at 16
    // gives the central directory's offset.
    const std::size_t centralDirectory = le32(zip.size() - 22 + 16);
    // The first entry takes a 30-byte header, an 8-byte name and its stored contents, so the
    // second local header follows directly. In the central directory the first entry takes 46
    // bytes plus the same name.
    patch(30 + 8 + mimetype.size(), 8, 14);
    patch(centralDirectory + 46 + 8, 10, 16);
    return zip;
}

} // namespace fixtures
