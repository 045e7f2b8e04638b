/*
 * Builds ZIP archives and PNG pictures in memory as byte strings, alters finished archives in
 * place, and manages the temporary files and process checks around them. makeZip writes whole
 * archives through the little-endian put helpers; functions taking a finished archive find their
 * place by a name or record signature and overwrite fields at fixed offsets, so they depend on
 * that layout. PNGs come by two paths: encodePng hands real samples to libspng, while flatPng
 * compresses one repeated row and writes the chunks itself. State between calls lives only in the
 * reader and the temporary-path classes.
 */
#include "fixtures.hpp"

#include <cctype>
#include <string_view>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <unistd.h>
#include <zlib.h>

namespace fixtures {
namespace {

// Writes the low 16 bits, low byte first, and drops the rest: 0x21 becomes 21 00, and a length of
// 65,536 would be written as 0.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string rawDeflate(const std::string& data) {
    z_stream z{};
    // Window bits of -15 ask for a bare deflate stream without zlib's header and checksum, as a
    // ZIP entry of method 8 holds it; the CRC-32 goes into the records instead.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound is the worst case for these settings, so one Z_FINISH call has room to end the
    // stream. The unused tail is cut off afterwards, as the caller takes the string's size for the
    // compressed size.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

// Bodies go to `out` while the central records gather in `central`, because the directory follows
// all the bodies and repeats their offsets. An entry's two records are filled from the same
// variables and so agree.
std::string makeZip(const std::vector<ZipEntry>& entries, bool zip64) {
    // Zip64 moves the sizes and offsets into the records' extra fields,
    // leaving the 32-bit fields saturated.
    constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
    const std::uint16_t version = zip64 ? 45 : 20;
    std::string out, central;
    for (const auto& e : entries) {
        const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size());
        const std::string body = e.method == 8 ? rawDeflate(e.data) : e.data;
        // Taken before the signature is appended, so that it points at the local header itself;
        // the first entry's is 0.
        const std::uint64_t offset = out.size();

        out += "PK\x03\x04";
        put16(out, version);
        put16(out, e.flags);
        put16(out, e.method);
        // A fixed time and date rather than the clock's keep the output the same on every run.
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, zip64 ? kSaturated : static_cast<std::uint32_t>(body.size()));
        put32(out, zip64 ? kSaturated : static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, zip64 ? 20 : 0);
        out += e.name;
        if (zip64) {
            // Zip64's extra field has id 1 and here 16 bytes of payload, 20 with id and length. It
            // holds the uncompressed size first, the reverse of the header's order.
            put16(out, 1);
            put16(out, 16);
            put64(out, e.data.size());
            put64(out, body.size());
        }
        out += body;

        central += "PK\x01\x02";
        put16(central, version);
        put16(central, version);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, zip64 ? kSaturated : static_cast<std::uint32_t>(body.size()));
        put32(central, zip64 ? kSaturated : static_cast<std::uint32_t>(e.data.size()));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        // 4 bytes of id and length plus 24 of payload: the local header's offset joins the two
        // sizes here.
        put16(central, zip64 ? 28 : 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, zip64 ? kSaturated : static_cast<std::uint32_t>(offset));
        central += e.name;
        if (zip64) {
            put16(central, 1);
            put16(central, 24);
            put64(central, e.data.size());
            put64(central, body.size());
            put64(central, offset);
        }
    }
    const std::uint64_t cdOffset = out.size();
    out += central;
    if (zip64) {
        const std::uint64_t recordOffset = out.size();
        out += "PK\x06\x06";
        // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, cdOffset);
        out += "PK\x06\x07";
        put32(out, 0);
        put64(out, recordOffset);
        put32(out, 1);
    }
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    // Saturated counts, like the saturated size and offset after them, send a reader to the Zip64
    // record through its locator.
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64 ? kSaturated : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64 ? kSaturated : static_cast<std::uint32_t>(cdOffset));
    put16(out, 0);
    return out;
}

// The name's bytes must occur first in the entry's local header and next in its central record, so
// no entry data or other name before that record may contain them. For the archive's first entry
// the name is found at 30 and `local` is 0.
std::string withDeclaredSize(std::string archive, const std::string& name, std::uint32_t size) {
    // The name follows the local header's 30 bytes, then the central
    // record's 46.
    const std::size_t local = archive.find(name) - 30;
    const std::size_t central = archive.find(name, local + 30 + name.size()) - 46;
    std::string field;
    put32(field, size);
    // The uncompressed size lies 2 bytes further into the central record, which has an extra
    // version field before it. Four bytes replace four, so `central` stays right after the first
    // change.
    archive.replace(local + 22, 4, field);
    archive.replace(central + 24, 4, field);
    return archive;
}

std::string encodePng(const PngParams& params) {
    struct Free {
        void operator()(spng_ctx* c) const { spng_ctx_free(c); }
    };
    std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = params.width;
    ihdr.height = params.height;
    ihdr.color_type = params.colorType;
    ihdr.bit_depth = params.bitDepth;
    ihdr.interlace_method = params.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx.get(), &ihdr);
    // Splits each RGBA entry between PLTE and tRNS, 8 bytes making 2 entries. libspng's tables
    // hold 256 entries, so the palette may have 1024 bytes at most. tRNS is left out when all are
    // opaque, which is what its absence means.
    if (!params.paletteRgba.empty()) {
        spng_plte plte{};
        spng_trns trns{};
        plte.n_entries = static_cast<std::uint32_t>(params.paletteRgba.size() / 4);
        bool anyAlpha = false;
        for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
            plte.entries[i] = {params.paletteRgba[4 * i], params.paletteRgba[4 * i + 1], params.paletteRgba[4 * i + 2],
                               0};
            trns.type3_alpha[i] = params.paletteRgba[4 * i + 3];
            anyAlpha |= trns.type3_alpha[i] != 255;
        }
        trns.n_type3_entries = plte.n_entries;
        spng_set_plte(ctx.get(), &plte);
        if (anyAlpha) spng_set_trns(ctx.get(), &trns);
    }
    // SPNG_FMT_PNG takes host-endian 16-bit samples; the fixture gives them big-endian.
    std::vector<std::uint8_t> samples = params.pixels;
    if (params.bitDepth == 16)
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
    int rc = spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (rc != 0) throw std::runtime_error(std::string("spng_encode_image: ") + spng_strerror(rc));
    std::size_t len = 0;
    int error = 0;
    void* buf = spng_get_png_buffer(ctx.get(), &len, &error);
    if (buf == nullptr) throw std::runtime_error("spng_get_png_buffer");
    std::string png(static_cast<char*>(buf), len);
    // libspng hands the buffer over to the caller; with no allocator of our own set, free is its
    // match.
    std::free(buf);
    return png;
}

namespace {

// The length counts the data alone, but the CRC covers type and data, so `start` is taken after
// the length is written. IEND has length 0 and a CRC over its four type bytes.
void putChunk(std::string& png, const char* type, const std::string& data) {
    const auto be32 = [&png](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png += type;
    png += data;
    be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + start), static_cast<uInt>(png.size() - start))));
}

} // namespace

std::string flatPng(std::uint32_t width, std::uint32_t height, std::uint8_t colorType, std::uint8_t bitDepth,
                    bool interlaced) {
    const unsigned channels = colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                              : colorType == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                              : colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                             : 1;
    // Widened to keep the row arithmetic in 64 bits: at 64 bits per pixel, a width of 67,108,864
    // already makes 2^32 bits.
    const std::uint64_t bitsPerPixel = std::uint64_t{channels} * bitDepth;

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xFF);
    ihdr += static_cast<char>(bitDepth);
    ihdr += static_cast<char>(colorType);
    // Compression and filter method. The explicit length is needed, as a plain literal would end
    // at its first null and add nothing.
    ihdr += std::string("\0\0", 2);
    ihdr += static_cast<char>(interlaced ? 1 : 0);
    putChunk(png, "IHDR", ihdr);

    // Runs of one byte value deflate fastest as runs.
    z_stream z{};
    // Window bits of +15 include the zlib header and checksum that PNG requires, unlike
    // rawDeflate's bare stream.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string idat;
    std::vector<Bytef> chunk(1 << 20);
    const auto feed = [&](const std::vector<Bytef>& row, int flush) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        int rc = Z_OK;
        // A full output buffer may mean that more is waiting, so the loop goes on until zlib
        // leaves room, by when it has also taken the whole row. When finishing, it goes on to the
        // end of the stream.
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = deflate(&z, flush);
            idat.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
            // Decoders join the IDAT chunks into one stream, so a cut may fall inside a row. Each
            // call adds at most 1 MiB to less than 1 MiB, which keeps a chunk under 2 MiB.
            if (idat.size() >= (1u << 20)) {
                putChunk(png, "IDAT", idat);
                idat.clear();
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    // Adam7's passes: start and step in x, then in y; one pass otherwise.
    struct Pass {
        std::uint32_t x0, dx, y0, dy;
    };
    const std::vector<Pass> passes = interlaced
                                         ? std::vector<Pass>{{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                                             {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}}
                                         : std::vector<Pass>{{0, 1, 0, 1}};
    for (const Pass& p : passes) {
        // Columns in this pass, rounded up. For width 5 the second pass (start 4, step 8) has (5 -
        // 4 + 7) / 8 = 1; for width 4 it has none.
        const std::uint64_t w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
        const std::uint64_t h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
        // A pass without pixels adds nothing to the stream, not even filter bytes.
        if (w == 0 || h == 0) continue;
        // A filter byte, then the bits rounded up to bytes: 5 pixels of 1 bit take 1 + 12 / 8 = 2.
        // All bits set is the highest sample, so white, and opaque where there is alpha.
        std::vector<Bytef> row(1 + (w * bitsPerPixel + 7) / 8, 0xFF);
        row[0] = 0; // no filter
        for (std::uint64_t y = 0; y < h; ++y) feed(row, Z_NO_FLUSH);
    }
    // Adds no pixels but ends the stream, leaving its tail in `idat`; the last IDAT must be
    // written after this.
    feed({}, Z_FINISH);
    deflateEnd(&z);
    if (!idat.empty()) putChunk(png, "IDAT", idat);
    putChunk(png, "IEND", "");
    return png;
}

std::string encodeRgbaPng(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    return encodePng({.width = width, .height = height, .pixels = rgba});
}

std::vector<std::uint8_t> patternRgba(std::uint32_t width, std::uint32_t height, bool withAlpha) {
    std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &px[(std::size_t{y} * width + x) * 4];
            // Values wrap at 256. A step right changes red by 7 and a step down changes green by
            // 11; pixel (1, 0) is 7, 40, 5.
            p[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
            p[1] = static_cast<std::uint8_t>(y * 11 + 40);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 5);
            p[3] = withAlpha ? static_cast<std::uint8_t>((x + y) * 9) : 255;
        }
    return px;
}

std::expected<std::size_t, std::string> MemoryReader::read(std::span<unsigned char> buf) {
    // Ten bytes with a step of 4 come as 4, 4, 2, then 0. at_ cannot pass the data's size, so the
    // subtraction does not wrap.
    const std::size_t n = std::min({buf.size(), step_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
}

TempFile::TempFile(const std::string& contents, const std::string& suffix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("velquor-test-XXXXXX" + suffix)).string();
    // Replaces the X's in `tmpl` with the real name, and needs the suffix's length to find them.
    int fd = mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::runtime_error("mkstemps");
    std::size_t done = 0;
    // write may take fewer bytes than asked, so each round continues where the last stopped.
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) throw std::runtime_error("write");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    path_ = tmpl;
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velquor-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string drawingWith(const std::string& picture, std::uint16_t method) {
    // Stored and first, the mimetype's text starts at a fixed place, 30 + 8 = 38 bytes in. Only
    // the thumbnail follows `method`.
    return makeZip({{"mimetype", "application/x-vnd.corel.zcf.draw.document+zip", 0},
                    {"content/root.dat", std::string(64, 'R'), 8},
                    {"previews/thumbnail.png", picture, method}});
}

std::filesystem::path corpusDir() {
    const std::filesystem::path dir = std::filesystem::path(VELQUOR_SOURCE_DIR) / ".." / "shared" / "corpus";
    return std::filesystem::is_directory(dir) ? std::filesystem::canonical(dir) : std::filesystem::path{};
}

int openDescriptorCount() {
    int n = 0;
    // The iterator's own descriptor is counted too, which cancels out when two counts are
    // compared.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string, just like an empty file.
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> reportMessage(const std::string& err) {
    // "dddd/dd/dd dd:dd:dd ", the message, and its one line break.
    const std::string_view stamp = "dddd/dd/dd dd:dd:dd ";
    // The first line break must be the last character, which rules out a missing one and a second
    // line alike. A stamp followed by the break alone passes with an empty message.
    if (err.size() <= stamp.size() || err.find('\n') != err.size() - 1) return std::nullopt;
    // Each 'd' takes any digit and other characters only themselves; ranges are not checked, so
    // month 99 passes.
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (stamp[i] == 'd' ? std::isdigit(static_cast<unsigned char>(err[i])) == 0 : err[i] != stamp[i])
            return std::nullopt;
    return err.substr(stamp.size(), err.size() - stamp.size() - 1);
}

std::string reportedMessage(const std::string& err) {
    return reportMessage(err).value_or("(not one dated line: \"" + err + "\")");
}

void putAt(std::string& s, std::size_t at, std::uint64_t value, int bytes) {
    // Shifting by 64 bits or more is undefined, hence the test on i. Bytes are overwritten, so the
    // string must already reach at + bytes.
    for (int i = 0; i < bytes; ++i) s[at + i] = i < 8 ? static_cast<char>(value >> (8 * i)) : '\0';
}

std::string le32Bytes(std::uint32_t value) {
    std::string bytes(4, '\0');
    putAt(bytes, 0, value, 4);
    return bytes;
}

std::string pixelStreamHeader(std::uint32_t width, std::uint32_t height) {
    return "VQPIXEL1" + le32Bytes(width) + le32Bytes(height);
}

std::string withEndComment(std::string archive, const std::string& comment) {
    // The comment's length follows 20 bytes of end record; two bytes limit it to 65,535.
    putAt(archive, archive.rfind("PK\x05\x06") + 20, comment.size(), 2);
    return archive + comment;
}

std::string withDataDescriptors(std::string archive) {
    // Stepping past each signature keeps find from returning it again. Entry data must not contain
    // these four bytes, or it would be overwritten too.
    for (std::size_t at = 0; (at = archive.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
        // Replaces the whole flags field, so bits set by the entry are lost. The 12 bytes at 14
        // are the CRC and both sizes.
        putAt(archive, at + 6, 0x0008, 2);
        putAt(archive, at + 14, 0, 12);
    }
    return archive;
}

std::string pngWithChunks(int count, std::uint32_t size) {
    const std::string png = flatPng(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8);
    // The lower-case first letter marks the chunk as ancillary. Type and data are joined because
    // the CRC covers both.
    const std::string body = "vlQr" + std::string(size, '\0');
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    const std::string chunk = be32(size) + body + be32(crc);
    // The signature is 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, CRC 4. The new
    // chunks go right behind it.
    std::string out = png.substr(0, 8 + 25);
    out.reserve(png.size() + std::size_t(count) * chunk.size());
    for (int i = 0; i < count; ++i) out += chunk;
    return out + png.substr(8 + 25);
}

} // namespace fixtures
