// The menu items' D-Bus properties as panels read them.
#include <gtest/gtest.h>

#include "platform/linux/dbusmenu_variants.h"

namespace oskelo {
namespace {

// Takes over a freshly built variant: ref_sink turns its floating reference into an owned one, and
// the unref gives that up. The text is copied before g_free, and FALSE leaves type annotations out
// of it.
std::string printed(GVariant* v) {
    g_variant_ref_sink(v);
    gchar* t = g_variant_print(v, FALSE);
    std::string s = t;
    g_free(t);
    g_variant_unref(v);
    return s;
}

TEST(DbusMenuVariants, ItemPropertiesByKind) {
    TrayItemState separator;
    separator.separator = true;
    TrayItemState plain;
    plain.title = "● Отдача: my_file.txt";
    plain.tooltip = "Состояние связи с сервером";
    plain.enabled = false;
    TrayItemState check;
    check.checkable = true;
    check.checked = true;
    check.title = "Запускать вместе с системой";
    struct Case {
        const char* name;
        TrayItemState item;
        std::vector<std::string> names;
        const char* want;
    };
    // An empty name list asks for all the properties an item has, and a separator then gives only
    // its type. In a menu label a single underscore marks the access key, so my_file must become
    // my__file to show one underscore.
    const Case cases[] = {
        {"separator", separator, {}, "{'type': <'separator'>}"},
        {"plain item, underscore doubled", plain, {},
         "{'label': <'● Отдача: my__file.txt'>, 'enabled': <false>, 'visible': <true>, "
         "'accessible-desc': <'Состояние связи с сервером'>}"},
        {"check item", check, {"toggle-type", "toggle-state"},
         "{'toggle-type': <'checkmark'>, 'toggle-state': <1>}"},
        {"only the names asked for", plain, {"enabled"}, "{'enabled': <false>}"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(itemProperties(c.item, c.names)), c.want) << c.name;
    EXPECT_EQ(printed(rootProperties({})), "{'children-display': <'submenu'>}");
}

}  // namespace
}  // namespace oskelo
