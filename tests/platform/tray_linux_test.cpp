// The real Linux tray of the real agent, with no screen: a private session bus from
// dbus-run-session, a minimal StatusNotifierWatcher (tests/platform/dbus/sni_watcher.py) and the
// checks made over D-Bus as a panel would make them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "shell/tray_icon.h"
#include "support/processes.h"
#include "support/session_bus.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The interface through which the tests read the menu's layout and send clicks, always at the
// /MenuBar object.
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

// A received signal with its arguments already printed as text, so that waits can match on a
// substring.
struct Signal {
    std::string sender, member, args;
};

// The test's own connection, its signals collected on a main context the test thread pumps.
class BusClient {
public:
    // The context becomes the thread's default before the subscription, because GDBus delivers
    // signals to the context that is default at that moment. Construct and destroy the object on
    // one thread. After a failed connection conn_ stays null and ok() is false.
    explicit BusClient(const std::string& address) {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GError* err = nullptr;
        // The message-bus flag makes GDBus register with the bus and obtain a unique name, without
        // which calls to other clients would not be routed.
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (err) {
            error_ = err->message;
            g_error_free(err);
            return;
        }
        // With every filter null, signals of all senders and names arrive; waitSignal does the
        // sorting. The raw this pointer means the object must stay at its address while
        // subscribed.
        sub_ = g_dbus_connection_signal_subscribe(conn_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, &BusClient::onSignal, this, nullptr);
    }
    ~BusClient() {
        // Unsubscribing comes first so that no further callbacks are set up for an object that is
        // going away.
        if (conn_) {
            g_dbus_connection_signal_unsubscribe(conn_, sub_);
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        // Runs what is still queued on the context while it is alive and still the thread's
        // default.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    bool ok() const { return conn_ != nullptr; }
    const std::string& error() const { return error_; }

    // The reply, or null with the error's text in `error`.
    GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method,
                   GVariant* params, const char* replyType, std::string* error = nullptr) {
        // The call blocks for up to five seconds without pumping ctx_. Signals that arrive
        // meanwhile wait there until the next waitSignal.
        GError* err = nullptr;
        // A floating params value is consumed by the call. With a replyType given, a reply of
        // another type is reported as an error.
        GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path, iface, method, params,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (err) {
            if (error) *error = err->message;
            g_error_free(err);
        }
        // The caller owns the returned reference and must release it.
        return r;
    }
    GVariant* property(const std::string& dest, const char* path, const char* iface, const char* name) {
        // Get wraps the value in a variant inside a tuple. The inner value is unpacked with its
        // own reference, so it outlives the reply and the caller releases it.
        GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                           "(v)");
        if (!r) return nullptr;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    }
    // Signals carry the sender's unique name, not the well-known one it registered, so waitSignal
    // needs the owner found here. A failed lookup gives an empty string.
    std::string nameOwner(const std::string& name) {
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           g_variant_new("(s)", name.c_str()), "(s)");
        if (!r) return "";
        // "&s" borrows the text from the reply, so it is copied before the reply is released.
        const char* owner = nullptr;
        g_variant_get(r, "(&s)", &owner);
        std::string out = owner;
        g_variant_unref(r);
        return out;
    }

    // Waits, pumping signals, until a signal from `sender` named `member` has `args` containing
    // `needle`; it and the earlier signals of that name are consumed, others are kept.
    bool waitSignal(const std::string& sender, const std::string& member, const std::string& needle,
                    std::chrono::milliseconds timeout) {
        return test::waitUntil(
            [&] {
                // Callbacks run on this thread inside the iteration, which is why signals_ needs
                // no lock.
                while (g_main_context_iteration(ctx_, FALSE)) {
                }
                for (std::size_t i = 0; i < signals_.size(); ++i) {
                    const Signal& s = signals_[i];
                    if (s.sender == sender && s.member == member && s.args.find(needle) != std::string::npos) {
                        // With an update, a NewToolTip and a matching update queued in that order,
                        // the two updates go and the NewToolTip stays. A later wait therefore
                        // cannot see an older state of the same name, and waits on one name must
                        // follow the order of the changes.
                        std::vector<Signal> rest;
                        for (std::size_t k = 0; k < signals_.size(); ++k)
                            if (k > i || signals_[k].member != member) rest.push_back(signals_[k]);
                        signals_ = std::move(rest);
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

private:
    static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                         GVariant* params, gpointer self) {
        // GDBus hands back the pointer given at subscription, since a C callback has no object of
        // its own.
        auto* c = static_cast<BusClient*>(self);
        // Printed without type annotations; the search texts in the tests rely on that form, such
        // as <true> or <1>.
        gchar* text = g_variant_print(params, FALSE);
        c->signals_.push_back({sender ? sender : "", member, text});
        g_free(text);
    }

    GMainContext* ctx_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    guint sub_ = 0;
    std::string error_;
    std::vector<Signal> signals_;  // touched only on the test thread, which pumps ctx_
};

// One menu item as GetLayout gives it: its id and properties.
struct MenuEntry {
    int id = 0;
    std::map<std::string, std::string> props;  // values as g_variant_print writes them
};

// Asks for the root item 0 at full depth with an empty property filter, then keeps the root's
// direct children in menu order. A failed call gives an empty list, so callers check the size
// before they index.
std::vector<MenuEntry> menuLayout(BusClient& bus, const std::string& item) {
    std::vector<MenuEntry> out;
    GVariant* r = bus.call(item, "/MenuBar", kMenuIface, "GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                                                      g_variant_new_strv(nullptr, 0)),
                           "(u(ia{sv}av))");
    if (!r) return out;
    // The reply is the layout's revision followed by the root node, and the node is id, properties
    // and children. That is why index 1 is followed by index 2.
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children sit in an array of variants, so each has to be unboxed before its fields can be
        // read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* node = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        // The null in the last place skips the node's own children.
        g_variant_get(node, "(i@a{sv}av)", &e.id, &props, nullptr);
        GVariantIter it;
        g_variant_iter_init(&it, props);
        const gchar* key;
        GVariant* value;
        // The key is borrowed from the dictionary, but the value comes with a reference that must
        // be released in each round.
        while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
            // Strings are stored without the quotes that printing would add, so labels compare as
            // plain text. Other values are printed: a boolean becomes "true" and a number "0".
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                e.props[key] = g_variant_get_string(value, nullptr);
            } else {
                gchar* text = g_variant_print(value, FALSE);
                e.props[key] = text;
                g_free(text);
            }
            g_variant_unref(value);
        }
        g_variant_unref(props);
        g_variant_unref(node);
        g_variant_unref(boxed);
        out.push_back(std::move(e));
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

// The real agent from a folder of its own, on the given bus (or none).
class TrayAgent : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it. Members are destroyed in reverse,
    // so the agent object goes before the folder it runs in.
    test::TempDir home;
    fs::path share = home.path() / "share";
    fs::path runtime = home.path() / "runtime";
    fs::path autostartEntry = home.path() / "config" / "autostart" / "OskeloShareAgent.desktop";
    test::ChildProcess agent;

    void SetUp() override {
        // A skip here also keeps the test body from running.
        if (!test::sessionBusToolsPresent()) GTEST_SKIP() << "dbus-run-session or " << test::kSystemPython << " is missing";
        fs::create_directories(runtime);
        std::error_code ec;
        // A hard link avoids copying the program but fails across file systems, where the copy
        // takes over.
        fs::create_hard_link(fs::path(test::buildDir()) / "oskelo-agent", home.path() / "oskelo-agent", ec);
        if (ec) fs::copy_file(fs::path(test::buildDir()) / "oskelo-agent", home.path() / "oskelo-agent");
    }
    bool startAgent(const std::string& bus, const std::string& wsURL) {
        test::ChildOptions o;
        // The agent's runtime, home and configuration folders all lie in the temporary folder, so
        // the autostart entry and the dashboard file can be checked there without touching the
        // user's own. Empty display variables leave it without a screen.
        o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_RUNTIME_DIR", runtime.string()},
                 {"HOME", home.str()}, {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                 {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        o.workingDir = home.str();
        o.mergeStderr = true;
        std::string err;
        const bool ok = agent.start((home.path() / "oskelo-agent").string(),
                                    {"-dir", share.string(), "-url", "http://127.0.0.1:1", "-ws", wsURL}, o, &err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    // Reads the agent's output up to a line that starts with `prefix`.
    std::optional<std::string> lineStarting(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        // The timeout applies to each line read, not to the whole search. Lines passed over are
        // gone, so a test must look for lines in the order they are printed.
        while (auto line = agent.readLine(timeout))
            if (line->rfind(prefix, 0) == 0) return line;
        return std::nullopt;
    }
};

// A port on which nothing listens now: the agent stays offline until a server starts there.
int freedPort() {
    // The server picks a port and is destroyed on return, which frees it. A server that did not
    // start gives 0, which the caller rejects.
    test::SignalServerProcess s;
    return s.ok() ? s.port() : 0;
}

TEST_F(TrayAgent, IconMenuLiveStatusClicksAndExit) {
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-run-session gave no bus";
    test::TrayWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    // Subscribed before the agent starts, so its early signals are collected too.
    BusClient client(bus.address());
    ASSERT_TRUE(client.ok()) << client.error();

    const int port = freedPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(startAgent(bus.address(), "ws://127.0.0.1:" + std::to_string(port) + "/ws"));
    auto item = watcher.registered(15s);
    ASSERT_TRUE(item) << "the agent never registered its item";
    // Needed for the signal waits below, which compare senders by unique name.
    const std::string owner = client.nameOwner(*item);
    ASSERT_FALSE(owner.empty());

    // Properties of the item.
    auto str = [&](const char* name) {
        GVariant* v = client.property(*item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
        if (!v) return std::string("<none>");
        // Both branches yield a newly allocated string, so a single g_free fits either.
        gchar* t = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_strdup(g_variant_get_string(v, nullptr))
                                                                   : g_variant_print(v, FALSE);
        std::string s = t;
        g_free(t);
        g_variant_unref(v);
        return s;
    };
    // The item is registered as soon as the tray runs; the agent gives it its icon and tooltip
    // right after, so wait for those before reading the rest.
    const std::string tooltip = "('', [], 'Oskelo Share — прямой обмен файлами', '')";
    ASSERT_TRUE(test::waitUntil([&] { return str("ToolTip") == tooltip; }, 10s)) << str("ToolTip");
    auto pixmaps = [&] {
        GVariant* v = client.property(*item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
        // An unreadable property and an empty pixmap list both count as 0, which keeps the wait
        // below going.
        const gsize n = v ? g_variant_n_children(v) : 0;
        if (v) g_variant_unref(v);
        return n;
    };
    ASSERT_TRUE(test::waitUntil([&] { return pixmaps() > 0; }, 10s)) << "the item never got its icon";
    EXPECT_EQ(str("Status"), "Active");
    EXPECT_EQ(str("Title"), "Oskelo Share");
    EXPECT_EQ(str("ItemIsMenu"), "true");
    EXPECT_EQ(str("Menu"), "'/MenuBar'");
    EXPECT_EQ(str("ToolTip"), tooltip);

    // The 32-pixel pixmap: every pixel the 16-pixel icon's, ARGB in network order, top row first.
    {
        GVariant* pix = client.property(*item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
        ASSERT_TRUE(pix);
        const auto ico = generateTrayIcon();
        bool found = false;
        for (gsize i = 0; i < g_variant_n_children(pix); ++i) {
            gint32 w = 0, h = 0;
            GVariant* bytes = nullptr;
            g_variant_get_child(pix, i, "(ii@ay)", &w, &h, &bytes);
            gsize n = 0;
            const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
            // The item may offer other sizes as well; they are passed over.
            if (w == 32 && h == 32) {
                found = true;
                ASSERT_EQ(n, 32u * 32u * 4u);
                int mismatches = 0;
                for (int y = 0; y < 32; ++y)
                    for (int x = 0; x < 32; ++x) {
                        // The source rows run from the bottom up and each source pixel covers a 2
                        // × 2 block. For x = 0, y = 0 the source row is 15 and the offset 62 + 15
                        // × 16 × 4 = 1022; y = 31 reads row 0.
                        const std::size_t src = 62 + (static_cast<std::size_t>(15 - y / 2) * 16 + x / 2) * 4;
                        const std::uint8_t* d = data + (static_cast<std::size_t>(y) * 32 + x) * 4;
                        // The source stores blue, green, red, alpha, so its four bytes are
                        // compared in reverse.
                        if (d[0] != ico[src + 3] || d[1] != ico[src + 2] || d[2] != ico[src + 1] || d[3] != ico[src])
                            ++mismatches;
                    }
                EXPECT_EQ(mismatches, 0);
                // The arrow's tip, near the top: opaque white; a corner: clear.
                const std::uint8_t* tip = data + (static_cast<std::size_t>(2 * (15 - 12)) * 32 + 14) * 4;
                EXPECT_EQ(std::vector<std::uint8_t>(tip, tip + 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
                EXPECT_EQ(data[3], 0);
            }
            g_variant_unref(bytes);
        }
        g_variant_unref(pix);
        EXPECT_TRUE(found) << "no 32 × 32 pixmap";
    }

    // The menu, while offline: nothing listens on the signaling port.
    ASSERT_TRUE(client.waitSignal(owner, "ItemsPropertiesUpdated", "Офлайн", 15s));
    {
        const auto menu = menuLayout(client, *item);
        std::vector<std::string> labels;
        // Items with a "type" property are the separators and show as "-". Another item without a
        // label makes at() throw, which fails the test.
        for (const auto& e : menu) labels.push_back(e.props.count("type") ? "-" : e.props.at("label"));
        const std::vector<std::string> want = {
            "○ Офлайн: переподключение...", "-", "Управление закачками (0)", "Скопировать последнюю ссылку",
            "Открыть сайт сервиса", "-", "Открыть папку раздачи", "Открыть папку загрузок",
            "Запускать вместе с системой", "-", "Выход"};
        EXPECT_EQ(labels, want);
        // Stops the test before the fixed indexes below could run past a shorter menu.
        ASSERT_EQ(menu.size(), want.size());
        // Positions start at 0 and the ids used in signals and clicks at 1: this item has id 1,
        // the check item at 8 has id 9 and the exit item at 10 has id 11.
        EXPECT_EQ(menu[0].props.at("enabled"), "false");
        EXPECT_EQ(menu[3].props.at("enabled"), "false");
        // The label is general, and the full path of the folder is carried in the description.
        EXPECT_EQ(menu[6].props.at("accessible-desc"), share.string());
        EXPECT_EQ(menu[8].props.at("toggle-type"), "checkmark");
        EXPECT_EQ(menu[8].props.at("toggle-state"), "0");
    }

    // Live: the server appears, the agent goes online; a file gets its link.
    test::SignalServerProcess server({"-listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(server.port(), port);
    // The text starts at the item's id, so the label and the enabled state must both change on
    // item 1 in the same signal.
    EXPECT_TRUE(client.waitSignal(owner, "ItemsPropertiesUpdated", "(1, {'label': <'● Онлайн: готов к работе'>, 'enabled': <true>", 20s));
    test::writeFile(share / "отчёт.txt", "hello");
    EXPECT_TRUE(client.waitSignal(owner, "ItemsPropertiesUpdated", "Управление закачками (1)", 15s));
    // An empty search text is found in any arguments, so the signal's name and sender alone
    // decide.
    EXPECT_TRUE(client.waitSignal(owner, "NewToolTip", "", 5s));
    EXPECT_EQ(str("ToolTip"), "('', [], 'Oskelo Share: отчёт.txt (ссылка в буфере)', '')");
    // The last-link item was disabled while there was no link to copy.
    EXPECT_EQ(menuLayout(client, *item)[3].props.at("enabled"), "true");

    // The check item, clicked the two ways panels click.
    GVariant* r = client.call(*item, "/MenuBar", kMenuIface, "Event",
                              g_variant_new("(isvu)", 9, "clicked", g_variant_new_int32(0), 0u), nullptr);
    ASSERT_TRUE(r);
    g_variant_unref(r);
    EXPECT_TRUE(client.waitSignal(owner, "ItemsPropertiesUpdated", "'toggle-state': <1>", 10s));
    // The check item is backed by a real file: ticking it creates the autostart entry, and the
    // second click below removes it.
    EXPECT_TRUE(fs::exists(autostartEntry));

    // A group mixes the check item with id 99, which the menu does not have. The known id must
    // still take effect, here switching autostart off again.
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add(&events, "(isvu)", 9, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", 99, "clicked", g_variant_new_int32(0), 0u);
    r = client.call(*item, "/MenuBar", kMenuIface, "EventGroup", g_variant_new("(a(isvu))", &events), "(ai)");
    ASSERT_TRUE(r);
    gchar* errs = g_variant_print(r, FALSE);
    // The reply is a tuple with one list in it, hence the trailing comma in the printed form.
    EXPECT_STREQ(errs, "([99],)") << "unknown ids are reported back";
    g_free(errs);
    g_variant_unref(r);
    EXPECT_TRUE(client.waitSignal(owner, "ItemsPropertiesUpdated", "'toggle-state': <0>", 10s));
    EXPECT_FALSE(fs::exists(autostartEntry));

    // Offline again when the server goes.
    server.process().stop(3s);
    EXPECT_TRUE(client.waitSignal(owner, "ItemsPropertiesUpdated", "(1, {'label': <'○ Офлайн: переподключение...'>, 'enabled': <false>", 15s));

    // "Выход" ends the agent cleanly: the tray hands the main thread back to start-up, which
    // releases the instance lock (and with it the dashboard's address file) before the end.
    ASSERT_TRUE(fs::exists(runtime / "oskelo-share-agent.dashboard"));
    r = client.call(*item, "/MenuBar", kMenuIface, "Event",
                    g_variant_new("(isvu)", 11, "clicked", g_variant_new_int32(0), 0u), nullptr);
    ASSERT_TRUE(r);
    g_variant_unref(r);
    // Waits for the process to end before looking for the file, which is released on the way out.
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(runtime / "oskelo-share-agent.dashboard"));
}

TEST_F(TrayAgent, ShowsItsIconWhenATrayAppearsAndAgainWhenItComesBack) {
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    // The bus is there but nobody on it plays the tray yet, so the agent has to keep running and
    // wait for one.
    ASSERT_TRUE(startAgent(bus.address(), "ws://127.0.0.1:1/ws"));
    auto said = lineStarting("Трей: ");
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, "Трей: область уведомлений не найдена, значок появится, когда она запустится");

    // The watcher is destroyed at the end of each round while the agent lives on. The second round
    // thus shows that the same process registers again with a new tray.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("watcher " + std::to_string(round + 1));
        test::TrayWatcher watcher(bus.address());
        ASSERT_TRUE(watcher.ok());
        auto item = watcher.registered(15s);
        ASSERT_TRUE(item);
        // rfind with position 0 tests for a prefix; the rest of the name is left open.
        EXPECT_EQ(item->rfind("org.kde.StatusNotifierItem-", 0), 0u) << *item;
    }
    agent.terminate();
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
}

TEST_F(TrayAgent, WithoutASessionBusRunsHeadless) {
    // An empty bus address stands for a session without D-Bus.
    ASSERT_TRUE(startAgent("", "ws://127.0.0.1:1/ws"));
    // The dashboard line is looked for first because lineStarting discards what it passes over.
    // Finding it shows that the agent serves its panel even without a tray.
    EXPECT_TRUE(lineStarting("Панель управления: http://127.0.0.1:"));
    auto said = lineStarting("Трей: ");
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, "Трей: сеансовой шины D-Bus нет, агент работает без значка");
    // Headless, the agent must still answer a termination request with a normal exit status of 0.
    agent.terminate();
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace oskelo
