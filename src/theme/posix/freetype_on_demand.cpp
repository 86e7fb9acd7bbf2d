// FreeType, loaded when the font atlas is built and unloaded once the atlas is on the GPU. The
// program needs it for a moment at start-up; linked, it would keep FreeType and the image libraries
// it brings along mapped for the program's whole life. The toolkit's FreeType builder calls the
// stand-ins below, which load the library on first use, so a later build still works.
#include <dlfcn.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_SYNTHESIS_H

#include "theme/font_files.hpp"

namespace {

struct FreeType {
    void* lib = nullptr;
    decltype(&FT_New_Library) new_library = nullptr;
    decltype(&FT_Add_Default_Modules) add_default_modules = nullptr;
    decltype(&FT_Done_Library) done_library = nullptr;
    decltype(&FT_New_Memory_Face) new_memory_face = nullptr;
    decltype(&FT_Done_Face) done_face = nullptr;
    decltype(&FT_Select_Charmap) select_charmap = nullptr;
    decltype(&FT_Request_Size) request_size = nullptr;
    decltype(&FT_Set_Pixel_Sizes) set_pixel_sizes = nullptr;
    decltype(&FT_Get_Char_Index) get_char_index = nullptr;
    decltype(&FT_Load_Glyph) load_glyph = nullptr;
    decltype(&FT_Render_Glyph) render_glyph = nullptr;
    decltype(&FT_GlyphSlot_Embolden) embolden = nullptr;
    decltype(&FT_GlyphSlot_Oblique) oblique = nullptr;

    template <class F>
    bool take(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(lib, name));
        return fn != nullptr;
    }
    bool load() {
        lib = dlopen("libfreetype.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        if (take(new_library, "FT_New_Library") && take(add_default_modules, "FT_Add_Default_Modules") &&
            take(done_library, "FT_Done_Library") && take(new_memory_face, "FT_New_Memory_Face") &&
            take(done_face, "FT_Done_Face") && take(select_charmap, "FT_Select_Charmap") &&
            take(request_size, "FT_Request_Size") && take(set_pixel_sizes, "FT_Set_Pixel_Sizes") &&
            take(get_char_index, "FT_Get_Char_Index") && take(load_glyph, "FT_Load_Glyph") &&
            take(render_glyph, "FT_Render_Glyph") && take(embolden, "FT_GlyphSlot_Embolden") &&
            take(oblique, "FT_GlyphSlot_Oblique"))
            return true;
        unload();
        return false;
    }
    void unload() {
        if (lib) dlclose(lib);
        *this = FreeType{};
    }
};

FreeType g_freetype;  // used by the thread that builds the fonts

// The library, loaded if it is not; null when it cannot be.
const FreeType* freetype() {
    if (!g_freetype.lib && !g_freetype.load()) return nullptr;
    return &g_freetype;
}

}  // namespace

namespace theme {

void release_font_rasterizer() { g_freetype.unload(); }

}  // namespace theme

// Without the library every call fails the way FreeType reports a missing resource, and the atlas
// build reports the failure.
extern "C" {

FT_Error FT_New_Library(FT_Memory memory, FT_Library* library) {
    const auto* ft = freetype();
    return ft ? ft->new_library(memory, library) : FT_Err_Cannot_Open_Resource;
}
void FT_Add_Default_Modules(FT_Library library) {
    if (const auto* ft = freetype()) ft->add_default_modules(library);
}
FT_Error FT_Done_Library(FT_Library library) {
    const auto* ft = freetype();
    return ft ? ft->done_library(library) : FT_Err_Invalid_Library_Handle;
}
FT_Error FT_New_Memory_Face(FT_Library library, const FT_Byte* file_base, FT_Long file_size, FT_Long face_index,
                            FT_Face* face) {
    const auto* ft = freetype();
    return ft ? ft->new_memory_face(library, file_base, file_size, face_index, face) : FT_Err_Cannot_Open_Resource;
}
FT_Error FT_Done_Face(FT_Face face) {
    const auto* ft = freetype();
    return ft ? ft->done_face(face) : FT_Err_Invalid_Face_Handle;
}
FT_Error FT_Select_Charmap(FT_Face face, FT_Encoding encoding) {
    const auto* ft = freetype();
    return ft ? ft->select_charmap(face, encoding) : FT_Err_Invalid_Face_Handle;
}
FT_Error FT_Request_Size(FT_Face face, FT_Size_Request req) {
    const auto* ft = freetype();
    return ft ? ft->request_size(face, req) : FT_Err_Invalid_Face_Handle;
}
FT_Error FT_Set_Pixel_Sizes(FT_Face face, FT_UInt pixel_width, FT_UInt pixel_height) {
    const auto* ft = freetype();
    return ft ? ft->set_pixel_sizes(face, pixel_width, pixel_height) : FT_Err_Invalid_Face_Handle;
}
FT_UInt FT_Get_Char_Index(FT_Face face, FT_ULong charcode) {
    const auto* ft = freetype();
    return ft ? ft->get_char_index(face, charcode) : 0;
}
FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph_index, FT_Int32 load_flags) {
    const auto* ft = freetype();
    return ft ? ft->load_glyph(face, glyph_index, load_flags) : FT_Err_Invalid_Face_Handle;
}
FT_Error FT_Render_Glyph(FT_GlyphSlot slot, FT_Render_Mode render_mode) {
    const auto* ft = freetype();
    return ft ? ft->render_glyph(slot, render_mode) : FT_Err_Invalid_Slot_Handle;
}
void FT_GlyphSlot_Embolden(FT_GlyphSlot slot) {
    if (const auto* ft = freetype()) ft->embolden(slot);
}
void FT_GlyphSlot_Oblique(FT_GlyphSlot slot) {
    if (const auto* ft = freetype()) ft->oblique(slot);
}

}  // extern "C"
