/*
 * Turns tray items, the menu root and icon images into GVariants, and reads string lists out of
 * them. The name list from stringList() decides, through wanted(), which properties the two
 * property builders add. Each builder starts from a fixed type, so a result with no entries is
 * still a valid empty array.
 */
#include "platform/linux/dbusmenu_variants.h"

namespace oskelo {

namespace {

// An empty list asks for everything, so a request without names gets the full set.
bool wanted(const std::vector<std::string>& names, const char* name) {
    if (names.empty()) return true;
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

// For example "my_share" becomes "my__share".
std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

std::vector<std::string> stringList(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    // "&s" lends a pointer into `as`, so nothing is freed here; emplace_back makes the copy that
    // outlives it.
    const char* s;
    g_variant_iter_init(&it, as);
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
}

GVariant* itemProperties(const TrayItemState& item, const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // A separator returns early with at most its type; its title and flags are not sent.
    if (item.separator) {
        if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&b);
    }
    if (wanted(names, "label"))
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menuLabel(item.title).c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (wanted(names, "accessible-desc"))
        g_variant_builder_add(&b, "{sv}", "accessible-desc", g_variant_new_string(item.tooltip.c_str()));
    // Both toggle keys are left out for a plain item, while an unchecked check item still sends
    // state 0.
    if (item.checkable) {
        if (wanted(names, "toggle-type"))
            g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        if (wanted(names, "toggle-state"))
            g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
    }
    return g_variant_builder_end(&b);
}

GVariant* rootProperties(const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (wanted(names, "children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
}

GVariant* pixmapArray(const std::vector<ArgbPixmap>& pixmaps) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : pixmaps) {
        // The element size is 1, so the count is in bytes: 22 by 22 pixels give 1936. The data is
        // copied, and "@ay" below takes the finished array as it is.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&b);
}

}  // namespace oskelo
