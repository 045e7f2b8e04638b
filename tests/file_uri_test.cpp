/*
 * Table-driven checks of how a file URI becomes a local path: the first test compares the decoded
 * bytes, the second the exact error text, which repeats the URI as given.
 */
#include "dialog/file_uri.hpp"

#include <gtest/gtest.h>

using velquor::pathFromFileUri;

TEST(FileUri, DecodesToTheExactBytes) {
    // Escapes are decoded once, in either hex case: "%25c" ends as "%c" and is not read again as
    // an escape.
    const std::pair<const char*, std::string> cases[] = {
        {"file:///tmp/a.cdr", "/tmp/a.cdr"},
        {"file://localhost/tmp/a.cdr", "/tmp/a.cdr"},
        {"file://LocalHost/tmp/a.cdr", "/tmp/a.cdr"},
        {"File:///tmp/a.cdr", "/tmp/a.cdr"},
        {"file:///tmp/%D0%A7%D0%B5%D1%80%D1%82%D1%91%D0%B6%201.cdr", "/tmp/Чертёж 1.cdr"},
        {"file:///a%23b%25c%3Fd%2Fe", "/a#b%c?d/e"},
        {"file:///%ff%FE", "/\xff\xfe"},             // not UTF-8: still the bytes
        {"file:///tmp/raw ü.cdr", "/tmp/raw ü.cdr"}, // unescaped bytes pass through
        {"file:///", "/"},
    };
    for (const auto& [uri, path] : cases) {
        const auto got = pathFromFileUri(uri);
        // ASSERT leaves the test at the first failure, so the dereference below never meets an
        // error result.
        ASSERT_TRUE(got) << uri << ": " << got.error();
        EXPECT_EQ(*got, path) << uri;
    }
}

TEST(FileUri, RefusesWhatNamesNoLocalFile) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.com/a.cdr", "not a local file URI: https://example.com/a.cdr"},
        {"file://server/a.cdr", "not a local file URI: file://server/a.cdr"},
        {"file://localhostx/a.cdr", "not a local file URI: file://localhostx/a.cdr"},
        {"/tmp/a.cdr", "not a local file URI: /tmp/a.cdr"},
        {"file:/tmp/a.cdr", "not a local file URI: file:/tmp/a.cdr"},
        {"", "not a local file URI: "},
        {"file://localhost", "malformed file URI: file://localhost"},
        {"file:///a%2", "malformed file URI: file:///a%2"},
        {"file:///a%", "malformed file URI: file:///a%"},
        {"file:///a%g0", "malformed file URI: file:///a%g0"},
        {"file:///a.cdr?x=1", "malformed file URI: file:///a.cdr?x=1"},
        {"file:///a.cdr#top", "malformed file URI: file:///a.cdr#top"},
        {"file:///a%00b", "file URI holds a NUL byte: file:///a%00b"},
    };
    for (const auto& [uri, error] : cases) {
        const auto got = pathFromFileUri(uri);
        ASSERT_FALSE(got) << uri << " gave " << *got;
        EXPECT_EQ(got.error(), error) << uri;
    }
}
