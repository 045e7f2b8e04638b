// gdk-pixbuf's loader for CorelDRAW drawings: what GNOME Files' quick look,
// Eye of GNOME, Ristretto and every other program that opens images through
// gdk-pixbuf show of a drawing, the picture the thumbnailer chooses. It runs
// inside those programs, so it never reads the drawing itself: the
// installed velquor-thumbnailer decodes it confined and hands back pixels,
// which become the pixbuf; its failure is the host's ordinary "cannot load"
// error.

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>

#include "thumbnailer/thumbnailer_pixels.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

namespace {

using velquor::pixels::PictureSize;

void setError(GError** error, const std::string& reason) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, reason.c_str());
}

std::string thumbnailer() {
    return velquor::pixels::thumbnailerPath(reinterpret_cast<const void*>(&setError), VELQUOR_BINDIR_FROM_LOADER,
                                            VELQUOR_INSTALL_BINDIR);
}

// The drawing open on `drawing` as a new pixbuf, its pixels written by the
// thumbnailer straight into the pixbuf's memory: the picture is all the
// host holds of it.
GdkPixbuf* loadFrom(int drawing, GError** error) {
    GdkPixbuf* pixbuf = nullptr;
    const auto got = velquor::pixels::readPicture(
        thumbnailer(), drawing, std::nullopt, [&pixbuf](PictureSize size) -> std::span<std::byte> {
            // gdk-pixbuf's sizes are ints; its allocation may fail.
            pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(size.width),
                                    static_cast<int>(size.height));
            if (pixbuf == nullptr || gdk_pixbuf_get_rowstride(pixbuf) != static_cast<int>(size.width * 4)) return {};
            return {reinterpret_cast<std::byte*>(gdk_pixbuf_get_pixels(pixbuf)),
                    std::size_t{size.width} * size.height * 4};
        });
    if (!got) {
        if (pixbuf != nullptr) g_object_unref(pixbuf);
        setError(error, got.error());
        return nullptr;
    }
    return pixbuf;
}

GdkPixbuf* loadFile(FILE* file, GError** error) {
    try {
        return loadFrom(fileno(file), error);
    } catch (const std::bad_alloc&) {
        setError(error, "no memory for the picture");
        return nullptr;
    }
}

// Incremental loading (GdkPixbufLoader: bytes from a stream, a URI, the
// host's memory): the bytes gather in a memory file that the thumbnailer
// reads once they are all there.
struct IncrementalLoad {
    GdkPixbufModuleSizeFunc sizeFunction;
    GdkPixbufModulePreparedFunc preparedFunction;
    GdkPixbufModuleUpdatedFunc updatedFunction;
    gpointer userData;
    int bytes = -1;
    std::uint64_t held = 0;
};

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunction, GdkPixbufModulePreparedFunc preparedFunction,
                   GdkPixbufModuleUpdatedFunc updatedFunction, gpointer userData, GError** error) {
    const int bytes = velquor::pixels::makeMemoryFile();
    if (bytes < 0) {
        setError(error, std::string("memfd_create: ") + std::strerror(errno));
        return nullptr;
    }
    auto* load = g_new0(IncrementalLoad, 1);
    *load = {sizeFunction, preparedFunction, updatedFunction, userData, bytes, 0};
    return load;
}

gboolean loadIncrement(gpointer context, const guchar* data, guint size, GError** error) {
    auto* load = static_cast<IncrementalLoad*>(context);
    try {
        if (const auto kept = velquor::pixels::appendToMemoryFile(load->bytes, load->held, data, size); !kept) {
            setError(error, kept.error());
            return FALSE;
        }
    } catch (const std::bad_alloc&) {
        setError(error, "no memory for the picture");
        return FALSE;
    }
    return TRUE;
}

gboolean stopLoad(gpointer context, GError** error) {
    auto* load = static_cast<IncrementalLoad*>(context);
    GdkPixbuf* pixbuf = nullptr;
    try {
        pixbuf = loadFrom(load->bytes, error);
    } catch (const std::bad_alloc&) {
        setError(error, "no memory for the picture");
    }
    ::close(load->bytes);
    const IncrementalLoad done = *load;
    g_free(load);
    if (pixbuf == nullptr) return FALSE;
    // The whole picture at once: the host's own scaling (at_size, at_scale)
    // follows from the size it learns here.
    if (done.sizeFunction != nullptr) {
        int width = gdk_pixbuf_get_width(pixbuf);
        int height = gdk_pixbuf_get_height(pixbuf);
        done.sizeFunction(&width, &height, done.userData);
    }
    if (done.preparedFunction != nullptr) done.preparedFunction(pixbuf, nullptr, done.userData);
    if (done.updatedFunction != nullptr)
        done.updatedFunction(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), done.userData);
    g_object_unref(pixbuf);
    return TRUE;
}

// What tells a drawing by its first bytes, as the MIME definition does
// (data/velquor.xml), for a gdk-pixbuf that sniffs by its loaders' own
// signatures rather than by the MIME database: a RIFF drawing, and the
// first local headers of ZIP drawings.
GdkPixbufModulePattern signature[] = {
    {const_cast<char*>("RIFFxxxxCDR"), const_cast<char*>("    xxxx   "), 100},
    {const_cast<char*>("PK\x03\x04xxxxxxxxxxxxxxxxxxxxxxxxxxmimetypeapplication/x-vnd.corel."),
     const_cast<char*>("    xxxxxxxxxxxxxxxxxxxxxxxxxx                                "), 100},
    {const_cast<char*>("PK\x03\x04xxxxxxxxxxxxxxxxxxxxxxxxxxcontent/riffData.cdr"),
     const_cast<char*>("    xxxxxxxxxxxxxxxxxxxxxxxxxx                    "), 100},
    {const_cast<char*>("PK\x03\x04xxxxxxxxxxxxxxxxxxxxxxxxxxcontent/data/data1.dat"),
     const_cast<char*>("    xxxxxxxxxxxxxxxxxxxxxxxxxx                      "), 100},
    {nullptr, nullptr, 0},
};

const gchar* mimeTypes[] = {
    "application/vnd.corel-draw",
    "application/x-vnd.corel.zcf.draw.template+zip",
    "application/x-vnd.corel.draw.template+zip",
    nullptr,
};

const gchar* extensions[] = {"cdr", "cdt", nullptr};

} // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
    module->load = loadFile;
    module->begin_load = beginLoad;
    module->load_increment = loadIncrement;
    module->stop_load = stopLoad;
}

void fill_info(GdkPixbufFormat* info) {
    info->name = const_cast<gchar*>("velquor-cdr");
    info->signature = signature;
    info->description = const_cast<gchar*>("CorelDRAW drawing");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    // Each load is a process of its own: nothing is shared between threads.
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("");
}

} // extern "C"
