// Velquor: shows the preview picture stored inside a CorelDRAW drawing.
#include "dialog/file_dialog.hpp"
#include "common/report.hpp"
#include "startup/preview_decoding.hpp"
#include "window/window.hpp"

#include <system_error>
#include <thread>
#include <unistd.h>

using namespace velquor;

namespace {

// The path to show: the first argument, taken as it is, or the dialog's
// choice. Cancelling the dialog ends the run quietly.
std::string choosePath(int argc, char** argv) {
    if (argc > 1) return argv[1];
    auto chosen = chooseDrawing();
    if (!chosen) fatalDialogError(chosen.error());
    if (!*chosen) exitNow(0);
    return std::move(**chosen);
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = choosePath(argc, argv);

    // Read and decoded by a confined child, into memory the window hands
    // on; meanwhile this process connects to the display server. A
    // drawing's error is still the one reported when both fail.
    auto decoding = PreviewDecoding::start(path);
    if (!decoding) fatalError(decoding.error());
    auto display = connectDisplay();
    auto preview = (*decoding)->finish();
    if (!preview) fatalError(preview.error());
    if (!display) fatal(display.error());

    // The picture is complete before the window task starts and this thread
    // never touches it again; it lives until the process ends.
    static Image image = std::move(*preview);
    try {
        std::thread(windowTask, path, static_cast<int>(image.width), static_cast<int>(image.height), std::ref(image),
                    std::move(*display))
            .detach();
    } catch (const std::system_error& e) {
        fatal(e.what()); // no thread could be started
    }

    // The window task ends the process; this thread only waits.
    for (;;) ::pause();
}
