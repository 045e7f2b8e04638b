/*
 * Keeps a record for each wl_output bound here and a list of which surface is on which output,
 * both updated by events during dispatch. Outputs and the xdg-output manager may arrive in either
 * order, as add and describeWith both go through describe. showingWindow joins the two lists into
 * the descriptions a scale is chosen from.
 */
#include "window/wayland_outputs.hpp"

#include <algorithm>

namespace velquor {

// The data pointer is the Output that add passed. The last two handlers may stay null: their
// events came with version 4, and add binds version 2 at most. Each value counts as soon as its
// event is dispatched, without waiting for done.
const wl_output_listener WaylandOutputs::kOutputListener = {
    .geometry = [](void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   const char*, const char*,
                   std::int32_t transform) noexcept { static_cast<Output*>(data)->transform = transform; },
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t) noexcept {
            if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
            static_cast<Output*>(data)->modeWidth = width;
            static_cast<Output*>(data)->modeHeight = height;
        },
    .done = [](void*, wl_output*) noexcept {},
    .scale = [](void* data, wl_output*,
                std::int32_t factor) noexcept { static_cast<Output*>(data)->scale = std::max(1, factor); },
    .name = nullptr,
    .description = nullptr,
};

const zxdg_output_v1_listener WaylandOutputs::kDescriptionListener = {
    .logical_position = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) noexcept {},
    .logical_size = [](void* data, zxdg_output_v1*, std::int32_t width,
                       std::int32_t) noexcept { static_cast<Output*>(data)->logicalWidth = width; },
    .done = [](void*, zxdg_output_v1*) noexcept {},
    .name = [](void*, zxdg_output_v1*, const char*) noexcept {},
    .description = [](void*, zxdg_output_v1*, const char*) noexcept {},
};

OutputDescription WaylandOutputs::Output::description() const noexcept {
    // Turned a quarter, the mode's width runs along the logical height.
    const bool sideways = (transform & 1) != 0;
    // For a 3840x2160 mode with a quarter turn (transform 1, 3, 5 or 7) this gives 2160 as the
    // pixels along the logical width. Both widths are 0 until their events arrive.
    return {scale, sideways ? modeHeight : modeWidth, logicalWidth};
}

void WaylandOutputs::add(wl_registry* registry, std::uint32_t name, std::uint32_t version) noexcept {
    // Version 2 brings the scale and done events; nothing later is used.
    auto* bound =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
    if (bound == nullptr) return;
    auto output = std::make_unique<Output>();
    output->name = name;
    output->output.reset(bound);
    wl_output_add_listener(bound, &kOutputListener, output.get());
    describe(*output);
    outputs_.push_back(std::move(output));
}

void WaylandOutputs::remove(std::uint32_t name) noexcept {
    const auto gone = std::find_if(outputs_.begin(), outputs_.end(), [name](const auto& o) { return o->name == name; });
    if (gone == outputs_.end()) return;
    // Done while the record still holds the proxy, whose address is the key; a pair left behind
    // could match a later wl_output allocated at the same address.
    std::erase_if(entered_, [output = (*gone)->output.get()](const Entered& e) { return e.output == output; });
    outputs_.erase(gone);
}

void WaylandOutputs::describeWith(zxdg_output_manager_v1* manager) noexcept {
    manager_ = manager;
    for (auto& output : outputs_) describe(*output);
}

void WaylandOutputs::describe(Output& output) noexcept {
    // A second call makes no second xdg-output, and without a manager the output waits for
    // describeWith.
    if (manager_ == nullptr || output.logical) return;
    output.logical.reset(zxdg_output_manager_v1_get_xdg_output(manager_, output.output.get()));
    if (output.logical) zxdg_output_v1_add_listener(output.logical.get(), &kDescriptionListener, &output);
}

void WaylandOutputs::entered(wl_surface* surface, wl_output* output) noexcept {
    const Entered e{surface, output};
    // One pair per surface and output, so a single leave removes it, while an output that two
    // surfaces entered stays entered until both have left.
    if (std::find(entered_.begin(), entered_.end(), e) == entered_.end()) entered_.push_back(e);
}

void WaylandOutputs::left(wl_surface* surface, wl_output* output) noexcept {
    std::erase(entered_, Entered{surface, output});
}

std::vector<OutputDescription> WaylandOutputs::showingWindow() const {
    // The compositor names an output in enter and leave by each binding of
    // it the client holds, libdecor's as well; only these ones count.
    const auto isEntered = [this](const auto& output) {
        return std::any_of(entered_.begin(), entered_.end(),
                           [&](const Entered& e) { return e.output == output->output.get(); });
    };
    // With outputs A and B and only libdecor's binding of A entered, this is false and both are
    // returned.
    const bool onAny = std::any_of(outputs_.begin(), outputs_.end(), isEntered);
    std::vector<OutputDescription> showing;
    for (const auto& output : outputs_)
        if (!onAny || isEntered(output)) showing.push_back(output->description());
    return showing;
}

} // namespace velquor
