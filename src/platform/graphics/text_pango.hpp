#pragma once
// Internals shared by the text sources: the process-wide Pango state behind
// one lock, owning handles for GObjects, and layout set-up.

#include <glib-object.h>
#include <pango/pangocairo.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/graphics/text.hpp"

namespace plat::text_detail {

// Owns one reference to a GObject.
template <class T> class GObjectRef {
  public:
    GObjectRef() = default;
    explicit GObjectRef(T* adopted) : p_(adopted) {}
    GObjectRef(const GObjectRef& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    GObjectRef(GObjectRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GObjectRef& operator=(GObjectRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GObjectRef() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// Every use of Pango goes through this lock (Pango objects are not
// thread-safe and the font map is shared).
std::unique_lock<std::recursive_mutex> lockText();

// The measuring context for a paragraph direction: no hinting, unhinted
// metrics, unrounded glyph positions, grey antialiasing, 1 unit = 1 point.
// Caller holds the lock.
PangoContext* measuringContext(bool rightToLeft);

// Valid UTF-8 for Pango: ill-formed sequences and NUL become U+FFFD, so the
// UTF-16 length is the one plat::unicode gives for the original.
std::string sanitizedUtf8(std::string_view text);

// True when the first strongly directional character reads right to left.
bool paragraphIsRightToLeft(std::string_view utf8);

// A layout of `utf8` (already sanitized) in `font` with the given paragraph
// direction; no hyphens are inserted at breaks. Caller holds the lock.
GObjectRef<PangoLayout> makeLayout(const std::string& utf8, const Font& font, bool rightToLeft);

inline double fromPango(int v) {
    return static_cast<double>(v) / PANGO_SCALE;
}
// Points to Pango units, clamped to what a layout accepts.
int toPango(double v);

void setSourceColor(cairo_t* cr, Color color);

} // namespace plat::text_detail
