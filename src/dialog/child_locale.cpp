#include "dialog/child_locale.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <langinfo.h>
#include <locale.h>

namespace velquor {
namespace {

constexpr std::string_view kUtf8Locale = "C.UTF-8";

struct Category {
    std::string_view name;
    int mask;
};

// Every category glibc reads from the environment; LC_CTYPE first.
constexpr std::array<Category, 12> kCategories{{
    {"LC_CTYPE", LC_CTYPE_MASK},
    {"LC_NUMERIC", LC_NUMERIC_MASK},
    {"LC_TIME", LC_TIME_MASK},
    {"LC_COLLATE", LC_COLLATE_MASK},
    {"LC_MONETARY", LC_MONETARY_MASK},
    {"LC_MESSAGES", LC_MESSAGES_MASK},
    {"LC_PAPER", LC_PAPER_MASK},
    {"LC_NAME", LC_NAME_MASK},
    {"LC_ADDRESS", LC_ADDRESS_MASK},
    {"LC_TELEPHONE", LC_TELEPHONE_MASK},
    {"LC_MEASUREMENT", LC_MEASUREMENT_MASK},
    {"LC_IDENTIFICATION", LC_IDENTIFICATION_MASK},
}};

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The value of `name` in `env`; an empty value counts as unset, as it does
// for setlocale.
std::optional<std::string> valueOf(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (nameOf(entry) != name || entry.size() == name.size()) continue;
        std::string value = entry.substr(name.size() + 1);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// The locale name a category resolves to, as setlocale(LC_ALL, "") finds it.
std::string effectiveLocale(const std::vector<std::string>& env, std::string_view category) {
    if (auto all = valueOf(env, "LC_ALL")) return *all;
    if (auto own = valueOf(env, category)) return *own;
    if (auto lang = valueOf(env, "LANG")) return *lang;
    return "C";
}

struct LocaleFree {
    void operator()(locale_t l) const { freelocale(l); }
};

enum class Characters { utf8, narrow, unloadable };

// What the child's setlocale(LC_ALL, "") would give it: nothing at all when
// one of the categories names a locale that is not installed (glibc then
// leaves every category at "C"), else the character set of LC_CTYPE.
Characters characterSet(const std::vector<std::string>& env) {
    locale_t built = static_cast<locale_t>(nullptr);
    for (const auto& c : kCategories) {
        locale_t next = newlocale(c.mask, effectiveLocale(env, c.name).c_str(), built);
        if (next == static_cast<locale_t>(nullptr)) {
            if (built != static_cast<locale_t>(nullptr)) freelocale(built);
            return Characters::unloadable;
        }
        built = next;
    }
    std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> locale(built);
    return std::strcmp(nl_langinfo_l(CODESET, locale.get()), "UTF-8") == 0 ? Characters::utf8 : Characters::narrow;
}

std::vector<std::string> without(const std::vector<std::string>& env, std::string_view name) {
    std::vector<std::string> kept;
    for (const auto& entry : env)
        if (nameOf(entry) != name) kept.push_back(entry);
    return kept;
}

} // namespace

std::vector<std::string> utf8CharacterEnvironment(const std::vector<std::string>& env) {
    switch (characterSet(env)) {
    case Characters::utf8: return env;
    case Characters::unloadable: {
        // The user's own locale cannot be had anyway: the child would run in
        // "C", whose ASCII cannot carry the title.
        auto changed = without(env, "LC_ALL");
        changed.push_back("LC_ALL=" + std::string(kUtf8Locale));
        return changed;
    }
    case Characters::narrow: break;
    }
    // LC_ALL would override LC_CTYPE: spell out what it set for each other
    // category instead, so only the character set changes.
    std::vector<std::string> changed = without(env, "LC_CTYPE");
    if (auto all = valueOf(env, "LC_ALL")) {
        changed = without(changed, "LC_ALL");
        for (const auto& c : kCategories)
            if (c.name != "LC_CTYPE") {
                changed = without(changed, c.name);
                changed.push_back(std::string(c.name) + "=" + *all);
            }
    }
    changed.push_back("LC_CTYPE=" + std::string(kUtf8Locale));
    return changed;
}

} // namespace velquor
