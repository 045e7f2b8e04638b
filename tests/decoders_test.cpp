// What holds for every picture form alike: a reader's own error passes
// through the decoder unchanged, and a preview entry of the form, stored or
// deflated, decodes as the bare picture does, a damaged one as
// "unexpected EOF", with nothing left open.
#include "failing_reader.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One row of the table both tests loop over: the label for failure traces, the decoder under test,
// and an encoded picture that decoder accepts. A row added in forms() is picked up by both tests.
struct Form {
    const char* name;
    std::function<velquor::ImageResult(velquor::ByteReader&)> decode;
    std::string picture;
};

std::vector<Form> forms() {
    const auto rgba = fixtures::patternRgba(16, 12, false);
    std::vector<std::uint8_t> rgb;
    // Drops every fourth byte, the alpha: indexes 0, 1, 2 are kept, 3 is skipped, 4 starts the
    // next pixel. The JPEG and TIFF encoders get these three-sample pixels.
    for (std::size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgb.push_back(rgba[i]);
    return {
        {"PNG", velquor::decodePng, fixtures::encodeRgbaPng(16, 12, rgba)},
        {"JPEG", velquor::decodeJpeg, fixtures::encodeJpeg({.width = 16, .height = 12, .samples = rgb})},
        {"TIFF", velquor::decodeTiff,
         fixtures::encodeTiff(
             {.width = 16, .height = 12, .samples = std::vector<std::uint16_t>(rgb.begin(), rgb.end())})},
    };
}

TEST(Decoders, TheReadersOwnErrorPassesThrough) {
    // The failure is placed before the first byte, after 20 bytes and halfway through, so a
    // 100-byte picture would fail after 0, 20 and 50.
    for (const Form& form : forms())
        for (const std::size_t good : {std::size_t{0}, std::size_t{20}, form.picture.size() / 2}) {
            SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(good) + " good bytes");
            fixtures::FailingReader reader(form.picture, good);
            const auto image = form.decode(reader);
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error(), fixtures::FailingReader::kError);
        }
}

TEST(Decoders, APreviewEntryOfEachFormDecodesAsTheBarePicture) {
    const int before = fixtures::openDescriptorCount();
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        fixtures::MemoryReader bare(form.picture);
        // The reference is the decoder's own output, not the source pattern, because JPEG is lossy
        // and would not give the pattern back exactly.
        const auto expected = form.decode(bare);
        ASSERT_TRUE(expected) << expected.error();
        // ZIP compression methods: 0 is stored, 8 is deflated.
        for (const std::uint16_t method : {0, 8}) {
            const fixtures::TempFile drawing(fixtures::drawingWith(form.picture, method));
            const auto image = velquor::loadCdrPreview(drawing.path());
            ASSERT_TRUE(image) << image.error();
            EXPECT_EQ(image->width, expected->width);
            EXPECT_EQ(image->height, expected->height);
            EXPECT_TRUE(image->rgba == expected->rgba) << "method " << method;
        }
        // The picture is halved before it is packed, so the cut lies in the picture's data, not at
        // the end of the archive.
        const fixtures::TempFile damaged(fixtures::drawingWith(form.picture.substr(0, form.picture.size() / 2)));
        EXPECT_EQ(velquor::loadCdrPreview(damaged.path()).error(), "unexpected EOF");
    }
    // Counted after the loop, when its readers, images and temporary files are already destroyed.
    EXPECT_EQ(fixtures::openDescriptorCount(), before);
}

} // namespace
