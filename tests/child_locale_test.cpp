// The locale a dialog program is started with: UTF-8 characters for the
// title, the user's own choice for everything else.
#include "dialog/child_locale.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velquor {
namespace {

using Env = std::vector<std::string>;

Env sorted(Env env) {
    std::sort(env.begin(), env.end());
    return env;
}

TEST(ChildLocale, ChangesOnlyTheCharacterSetAndOnlyWhenNarrow) {
    // Only C, POSIX and C.UTF-8 are sure to be installed everywhere; a
    // Russian locale stands in as one that is not, which the child could not
    // load either.
    const Env others{
        "LC_MESSAGES=", "LC_TIME=",    "LC_NUMERIC=",   "LC_COLLATE=",     "LC_MONETARY=",      "LC_PAPER=",
        "LC_NAME=",     "LC_ADDRESS=", "LC_TELEPHONE=", "LC_MEASUREMENT=", "LC_IDENTIFICATION="};
    struct Case {
        const char* what;
        Env env;
        Env expected;
    };
    const std::vector<Case> cases = {
        {"a UTF-8 language stays as it is", {"PATH=/bin", "LANG=C.UTF-8"}, {"PATH=/bin", "LANG=C.UTF-8"}},
        {"a UTF-8 LC_ALL stays as it is", {"LC_ALL=C.utf8", "LANG=C"}, {"LC_ALL=C.utf8", "LANG=C"}},
        {"a UTF-8 LC_CTYPE is enough", {"LC_CTYPE=C.UTF-8", "LANG=C"}, {"LC_CTYPE=C.UTF-8", "LANG=C"}},
        {"no locale at all is ASCII", {"PATH=/bin"}, {"PATH=/bin", "LC_CTYPE=C.UTF-8"}},
        {"a narrow LANG keeps its language",
         {"LANG=POSIX", "LC_MESSAGES=C"},
         {"LANG=POSIX", "LC_MESSAGES=C", "LC_CTYPE=C.UTF-8"}},
        {"a narrow LC_CTYPE is replaced", {"LANG=C.UTF-8", "LC_CTYPE=C"}, {"LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"}},
        {"an empty LC_ALL counts as unset", {"LC_ALL=", "LANG=C"}, {"LC_ALL=", "LANG=C", "LC_CTYPE=C.UTF-8"}},
        {"a locale the child cannot load leaves it nothing to keep",
         {"LANG=ru_RU.KOI8-R-not-installed", "LC_ALL="},
         {"LANG=ru_RU.KOI8-R-not-installed", "LC_ALL=C.UTF-8"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(utf8CharacterEnvironment(c.env)), sorted(c.expected)) << c.what;

    // A narrow LC_ALL is spelled out category by category, so each keeps
    // what LC_ALL gave it while LC_CTYPE becomes UTF-8.
    Env expected{"LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"};
    for (const auto& o : others) expected.push_back(o + "POSIX");
    EXPECT_EQ(sorted(utf8CharacterEnvironment({"LC_ALL=POSIX", "LANG=C.UTF-8", "LC_MESSAGES=C.UTF-8"})),
              sorted(expected));
}

} // namespace
} // namespace velquor
