// The preview window on Wayland, drawn by SDL2's GPU renderer. Everything
// SDL (set-up, the window, the renderer, waiting for events, drawing)
// happens on the window task's thread.
#include "window/sdl_window.hpp"


#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace velquor {
namespace {

struct DestroyWindow {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct DestroyRenderer {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct DestroyTexture {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
using WindowPtr = std::unique_ptr<SDL_Window, DestroyWindow>;
using RendererPtr = std::unique_ptr<SDL_Renderer, DestroyRenderer>;
using TexturePtr = std::unique_ptr<SDL_Texture, DestroyTexture>;

using Outcome = WindowEnd;

std::unexpected<std::string> sdlError() { return std::unexpected(std::string(SDL_GetError())); }

// SDL refuses to create a window wider or taller than this.
constexpr int kLargestWindow = 16384;

// A shown window and the renderer drawing into it. The renderer is declared
// last, so it is destroyed before its window.
struct PreviewWindow {
    WindowPtr window;
    RendererPtr renderer;
};

// The preview uploaded once; frames only refer to it.
struct PreviewTexture {
    TexturePtr texture;
    int width = 0;
    int height = 0;
};

// SDL_Init for video, in the C locale. The viewer takes no text input, yet
// SDL opens an input method, and libX11 (libxkbcommon on Wayland) then loads
// the Compose table of the locale the environment names: for a UTF-8 locale
// thousands of lines, which libX11 reads a byte at a time, about a quarter
// of the time to a small preview's first frame. The C locale's table is
// empty. The environment is put back after the call; the start-up thread is
// parked meanwhile and reads none of it.
int initSdlVideo() {
    const char* previous = std::getenv("LC_ALL");
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("LC_ALL", "C", 1);
    const int result = SDL_Init(SDL_INIT_VIDEO);
    if (kept)
        ::setenv("LC_ALL", kept->c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    return result;
}

// The window, hidden until its size and renderer are settled, then shown.
std::expected<PreviewWindow, std::string> openWindow(const std::string& title, int width, int height) {
    // SDL's own handlers would turn SIGINT and SIGTERM into a quit event the
    // sleeping loop only sees later; the viewer dies on them like any program.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "wayland");
    if (initSdlVideo() != 0) return sdlError();
    // The frames are a clear and one textured rectangle. SDL's OpenGL
    // renderer would compile all of its shader programs up front; the
    // fixed-function pipeline draws the same with none of them. No depth
    // or stencil buffer either: SDL asks for a depth buffer by default,
    // which the GL driver allocates and clears at the window's size.
    SDL_SetHint(SDL_HINT_RENDER_OPENGL_SHADERS, "0");
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

    // OPENGL from the start: otherwise it silently recreates the window. A
    // preview larger than SDL's largest window shows its top-left. The
    // compositor applies the output's scale to a high-DPI window.
    const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_OPENGL;
    WindowPtr window(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                      std::min(width, kLargestWindow), std::min(height, kLargestWindow), flags));
    if (!window) return sdlError();

    RendererPtr renderer(SDL_CreateRenderer(window.get(), -1, 0));
    if (!renderer) return sdlError();
    SDL_ShowWindow(window.get());
    return PreviewWindow{std::move(window), std::move(renderer)};
}

// Uploads the preview as one static texture, blended over what lies below,
// sampled nearest. Only the top-left part up to the renderer's texture limit
// and SDL's largest window is kept: nothing beyond it can be shown at one
// image pixel per screen pixel.
std::expected<PreviewTexture, std::string> makeTexture(SDL_Renderer* renderer, const Image& image) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0) return sdlError();
    const auto fit = [](std::uint32_t size, int limit) {
        return std::min({static_cast<int>(size), limit > 0 ? limit : kLargestWindow, kLargestWindow});
    };
    PreviewTexture preview{nullptr, fit(image.width, info.max_texture_width),
                           fit(image.height, info.max_texture_height)};
    preview.texture.reset(SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, preview.width,
                                            preview.height));
    if (!preview.texture) return sdlError();
    SDL_Texture* texture = preview.texture.get();
    const int pitch = static_cast<int>(image.width) * 4;
    if (SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND) != 0 ||
        SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest) != 0 ||
        SDL_UpdateTexture(texture, nullptr, image.rgba.data(), pitch) != 0)
        return sdlError();
    return preview;
}

// One frame: opaque white, the preview at the top-left corner at one image
// pixel per output pixel (the renderer's coordinates are output pixels).
Outcome drawFrame(SDL_Renderer* renderer, const PreviewTexture& preview) {
    const SDL_Rect place{0, 0, preview.width, preview.height};
    if (SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255) != 0 || SDL_RenderClear(renderer) != 0 ||
        SDL_RenderCopy(renderer, preview.texture.get(), nullptr, &place) != 0)
        return sdlError();
    SDL_RenderPresent(renderer);
    return {};
}

bool endsWindow(const SDL_Event& event) {
    return event.type == SDL_QUIT || (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE);
}

// The events after which the window's content has to be drawn anew. On
// Wayland the first show brings SHOWN without EXPOSED, and the window is
// mapped only once a frame is drawn.
bool requestsFrame(const SDL_Event& event) {
    if (event.type == SDL_RENDER_TARGETS_RESET || event.type == SDL_RENDER_DEVICE_RESET) return true;
    if (event.type != SDL_WINDOWEVENT) return false;
    switch (event.window.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
        return true;
    default:
        return false;
    }
}

// The event loop: draws a frame for every burst of frame requests and
// returns when the window is closed, or with the error of a failed drawing
// call. The window is destroyed on the way out. It never draws on its own
// initiative, so an idle window sleeps in SDL_WaitEvent.
Outcome run(PreviewWindow window, const Image& image) {
    auto preview = makeTexture(window.renderer.get(), image);
    if (!preview) return std::unexpected(std::move(preview.error()));
    for (;;) {
        SDL_Event event;
        if (SDL_WaitEvent(&event) == 0) return sdlError();
        bool frameRequested = false;
        do {
            if (endsWindow(event)) return {};
            frameRequested = frameRequested || requestsFrame(event);
        } while (SDL_PollEvent(&event));
        if (frameRequested)
            if (auto drawn = drawFrame(window.renderer.get(), *preview); !drawn) return drawn;
    }
}

} // namespace

WindowEnd showWithSdl(const WindowRequest& request, const Image& image) {
    auto window = openWindow(request.title, request.width, request.height);
    if (!window) return std::unexpected(std::move(window.error()));
    return run(std::move(*window), image);
}

} // namespace velquor
