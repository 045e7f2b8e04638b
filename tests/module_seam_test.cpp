// The programs and their modules: a module from another interface version
// or another build, this build's module of another kind, or a library that
// is no module at all, found where the program looks for its own, is
// refused with one line before anything of it but its identity is used.
#include "child_process.hpp"
#include "fixtures.hpp"
#include "picture_encoders.hpp"
#include "modules/module_interface.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The thumbnailer copied into `dir`, finding beside itself `module` as its
// JPEG decoder.
fs::path programBeside(const fs::path& dir, const fs::path& module) {
    const fs::path program = dir / "velquor-thumbnailer";
    fs::copy_file(VELQUOR_THUMBNAILER, program);
    fs::copy_file(module, dir / "velquor-jpeg.so");
    return program;
}

TEST(ModuleSeam, AModuleOfAnotherInterfaceOrBuildIsRefusedInOneLine) {
    const fixtures::TempFile drawing(fixtures::drawingWith(
        fixtures::encodeJpeg({.width = 8, .height = 8, .samples = std::vector<std::uint8_t>(8 * 8 * 3, 0x80)})));
    struct Case {
        const char* name;
        fs::path module;
        std::string message; // empty: the thumbnail is made; after the module's path
    };
    const std::vector<Case> cases{
        {"this build's own", VELQUOR_JPEG_MODULE, ""},
        {"another interface", MODULE_OF_ANOTHER_INTERFACE,
         "модуль с интерфейсом версии " + std::to_string(VELQUOR_MODULE_INTERFACE + 1) + ", программе нужна версия " +
             std::to_string(VELQUOR_MODULE_INTERFACE)},
        {"another build", MODULE_OF_ANOTHER_BUILD,
         "модуль другой сборки (0.0.1+older, программа " + std::string(VELQUOR_BUILD_ID) + ")"},
        {"this build's module of another kind", VELQUOR_TIFF_MODULE, "модуль вида «tiff», нужен «jpeg»"},
        {"a library that is no module", VELQUOR_NOT_A_MODULE, "undefined symbol: velquor_module"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixtures::TempDir dir;
        const fs::path program = programBeside(dir.path(), c.module);
        const fs::path out = dir.path() / "out.png";
        fixtures::ChildProcess child({program.string(), "-s", "8", drawing.path(), out.string()},
                                     fixtures::environmentWithoutDisplay());
        const auto ending = child.finish(30s);
        ASSERT_TRUE(ending.has_value());
        if (c.message.empty()) {
            EXPECT_EQ((fixtures::Ending{ending->exited, ending->code}), fixtures::exitedWith(0)) << ending->err;
            EXPECT_TRUE(fs::is_regular_file(out));
            continue;
        }
        EXPECT_EQ((fixtures::Ending{ending->exited, ending->code}), fixtures::exitedWith(1));
        // One dated line: "YYYY/MM/DD HH:MM:SS " and the message.
        ASSERT_GT(ending->err.size(), 20u);
        EXPECT_EQ(ending->err.substr(20), "Ошибка: image: декодер JPEG не загружен: " +
                                              (dir.path() / "velquor-jpeg.so").string() + ": " + c.message + "\n");
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
    }
}

} // namespace
