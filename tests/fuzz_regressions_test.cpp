// Every input that once broke the extraction still ends in an image or an
// error, without a crash, a leak or a hang.
#include "fixtures.hpp"
#include "extraction/preview.hpp"
#include "whole_picture.hpp"

#include <gtest/gtest.h>

TEST(FuzzRegressions, EachEndsInAResult) {
    const auto dir = std::filesystem::path(VELQUOR_SOURCE_DIR) / "tests" / "fuzz-regressions";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".md") continue;
        const int before = fixtures::openDescriptorCount();
        {
            // A picture holds its memory's descriptor until it goes.
            auto result = velquor::loadCdrPreview(entry.path().string());
            if (result) EXPECT_EQ(result->rgba.size(), std::size_t{result->width} * result->height * 4);
            else EXPECT_FALSE(result.error().empty()) << entry.path();
        }
        EXPECT_EQ(fixtures::openDescriptorCount(), before) << entry.path();
        ++replayed;
    }
    if (replayed == 0) GTEST_SKIP() << "no regression inputs yet";
}
