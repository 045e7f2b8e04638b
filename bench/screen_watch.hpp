#pragma once
// Looks at an X screen from outside the programs on it: copies the whole
// screen (through shared memory where the server allows) and finds the
// position-coded picture in the copy, wherever a program has put it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace bench {

struct Rectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where the picture was seen: its top-left corner on the screen (negative
// when a program shows only a middle part), and the screen area that was
// checked pixel by pixel, which is the picture's part inside its window and
// inside the screen.
struct Sighting {
    int originX = 0;
    int originY = 0;
    Rectangle checked;
};

class ScreenWatch {
public:
    static std::expected<ScreenWatch, std::string> open(const std::string& display);

    ScreenWatch(ScreenWatch&&) noexcept;
    ScreenWatch& operator=(ScreenWatch&&) noexcept;
    ~ScreenWatch();

    // Takes a fresh copy of the screen; false when the server refused.
    bool grab();

    // The width x height picture in the last copy, when every pixel of its
    // part inside its window and the screen is there and right. With a
    // block size, only the block x block pixels right of and below the
    // pixel that led to it (the first one met row by row on an 8-pixel grid,
    // so near the top-left corner of the picture's visible part) are
    // checked: for a compositor, which shows a buffer whole or not at all,
    // inside an X window that is its whole output. When that block is wrong,
    // the next lead outside it gets its own block, so a pointer drawn over
    // one corner does not hide the frame.
    std::optional<Sighting> findPicture(std::uint32_t width, std::uint32_t height, int block = 0);

    // Whether any top-level window is mapped and viewable now.
    bool anyWindowShown();

    bool usesSharedMemory() const;

private:
    struct State;
    explicit ScreenWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace bench
