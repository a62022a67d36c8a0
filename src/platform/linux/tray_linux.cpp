// The Linux tray: a StatusNotifierItem with its menu exported as com.canonical.dbusmenu, on the
// session bus through GDBus. It needs no display. The GLib loop runs on a thread of its own in a
// main context of its own while `run` holds the main thread; other threads change the model and
// post one flush of the changes to that context. Written on GDBus directly: no toolkit is wanted
// for one icon and menu.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "platform/host_facilities.h"
#include "platform/linux/dbusmenu_variants.h"
#include "platform/linux/icon_pixmaps.h"
#include "platform/linux/status_notifier_xml.h"
#include "platform/tray_model.h"

namespace oskelo {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kPanelIconSide = 32;  // panels draw 22 to 32 pixels; the 16-pixel icon is enlarged

// The exchange tests and sets the flag in one step, so of several threads calling at once a single
// one prints.
void sayOnce(std::atomic<bool>& said, const char* line) {
    if (said.exchange(true)) return;
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// Model changes go from changed() through post() to flush(), which signals the host; the host then
// calls back through methodCall and getProperty, which read the current model. conn_ is set before
// the loop's thread starts and stays the same until the destructor, so that thread reads it
// without m_.
class StatusNotifierTray final : public ModelTray {
public:
    ~StatusNotifierTray() override {
        if (conn_) g_object_unref(conn_);
    }

    // The first call probes and later calls repeat its result, so a bus that appears afterwards
    // goes unnoticed. m_ is held throughout: a second thread waits for the probe instead of seeing
    // probed_ set with conn_ still null.
    bool available() override {
        std::lock_guard lk(m_);
        if (probed_) return conn_ != nullptr;
        probed_ = true;
        if (!sessionBusAddressKnown()) {
            sayOnce(saidNoBus_, "Трей: сеансовой шины D-Bus нет, агент работает без значка");
            return false;
        }
        GError* err = nullptr;
        conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!conn_) {
            if (err) g_error_free(err);
            sayOnce(saidNoBus_, "Трей: сеансовая шина D-Bus недоступна, агент работает без значка");
            return false;
        }
        // The bus going away must not end the agent: it goes on without its icon.
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
        return true;
    }

    // The main thread waits here while the loop runs on a thread of its own.
    void run(std::function<void()> ready, std::function<void()> onExit) override {
        // Without a bus neither callback runs and the call returns at once.
        if (!available()) return;
        std::thread loop([this, &ready] { runLoop(std::move(ready)); });
        loop.join();
        if (onExit) onExit();
        // ready may still be working while onExit runs; the join comes after it. A std::thread
        // destroyed while joinable would terminate the process.
        if (readyThread_.joinable()) readyThread_.join();
    }

    void quit() override {
        endClicks();
        GMainContext* ctx = nullptr;
        {
            // Before runLoop sets ctx_ there is nothing to post to, and quitRequested_ alone
            // carries the request. runLoop reads the flag in the same locked block that publishes
            // ctx_, so a quit is either seen there or finds a context to post to. The flag is not
            // reset, so a later run skips its loop too.
            std::lock_guard lk(m_);
            quitRequested_ = true;
            if (ctx_) ctx = g_main_context_ref(ctx_);
        }
        post(ctx, &StatusNotifierTray::quitLoop);
    }

protected:
    void changed() override {
        GMainContext* ctx = nullptr;
        {
            std::lock_guard lk(m_);
            // One pending flush covers every change made before it runs: ten quick changes post a
            // single source. Without a context nothing is posted.
            if (!ctx_ || flushPosted_) return;
            flushPosted_ = true;
            // The extra reference keeps the context alive once the lock is released, even if
            // runLoop drops its own meanwhile. The post comes after the locked block because on
            // the loop's thread flush runs at once and takes m_ itself.
            ctx = g_main_context_ref(ctx_);
        }
        post(ctx, &StatusNotifierTray::flush);
    }

private:
    // The tray's loop, in a main context of its own made the thread's default before the objects
    // are registered, so that their calls and the watcher's notices arrive here.
    void runLoop(std::function<void()> ready) {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        bool quitting;
        {
            std::lock_guard lk(m_);
            ctx_ = ctx;
            loop_ = g_main_loop_new(ctx, FALSE);
            quitting = quitRequested_;
        }
        if (exportObjects()) {
            watchId_ = g_bus_watch_name_on_connection(conn_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      &StatusNotifierTray::watcherAppeared,
                                                      &StatusNotifierTray::watcherVanished, this, nullptr);
        } else {
            // The agent still works, without its icon.
            sayOnce(saidNoBus_, "Трей: значок не удалось зарегистрировать на шине D-Bus, агент работает без него");
        }
        // The objects exist: the menu can be built.
        readyThread_ = std::thread(std::move(ready));
        // A quit that came after ctx_ was published waits in the context and stops the loop once
        // it runs. An earlier one posted no source, so the loop must not be entered.
        if (!quitting) g_main_loop_run(loop_);

        endClicks();
        if (watchId_) g_bus_unwatch_name(watchId_);
        watchId_ = 0;
        unexportObjects();
        // Signals and replies are queued for GDBus's worker thread; this waits until they are
        // written out.
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
        {
            std::lock_guard lk(m_);
            // From here on changed() and quit() find no context. A quitLoop posted earlier may
            // still run in the drain below, which is why it checks loop_ for null.
            g_main_loop_unref(loop_);
            loop_ = nullptr;
            ctx_ = nullptr;
        }
        // Sources posted before ctx_ was cleared run once more; then the context goes.
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    // Runs `f` on the loop's thread (at once when called there); takes over the reference.
    void post(GMainContext* ctx, GSourceFunc f) {
        if (!ctx) return;
        g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, f, this, nullptr);
        g_main_context_unref(ctx);
    }

    // Looks at the address variable, then for the socket named bus in the runtime directory. With
    // neither, available() gives up before g_bus_get_sync could try to launch a bus. Nothing here
    // tests whether the bus answers.
    static bool sessionBusAddressKnown() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address && *address) return true;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return false;
        std::error_code ec;
        return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
    }

    // Registers both objects before requesting the name, so whoever sees the name can already call
    // them. A false return may leave some of them set up; unexportObjects skips what is missing,
    // so runLoop calls it in either case.
    bool exportObjects() {
        GError* err = nullptr;
        nodeInfo_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
        if (!nodeInfo_) {
            if (err) g_error_free(err);
            return false;
        }
        static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::methodCall,
                                                     &StatusNotifierTray::getProperty, nullptr, {}};
        itemReg_ = g_dbus_connection_register_object(
            conn_, kItemPath, g_dbus_node_info_lookup_interface(nodeInfo_, kItemInterface), &vtable, this,
            nullptr, nullptr);
        menuReg_ = g_dbus_connection_register_object(
            conn_, kMenuPath, g_dbus_node_info_lookup_interface(nodeInfo_, kMenuInterface), &vtable, this,
            nullptr, nullptr);
        if (!itemReg_ || !menuReg_) return false;

        busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        // Blocks for at most 5000 ms. No reply, or a result such as 3 (another connection owns the
        // name), is not a failure of the export.
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            if (result != 1 && result != 4) busName_.clear();  // primary owner or already owner
        } else {
            busName_.clear();
        }
        // Without the well-known name the watcher takes the unique one.
        if (busName_.empty()) busName_ = g_dbus_connection_get_unique_name(conn_);
        return true;
    }

    void unexportObjects() {
        if (itemReg_) g_dbus_connection_unregister_object(conn_, itemReg_);
        if (menuReg_) g_dbus_connection_unregister_object(conn_, menuReg_);
        itemReg_ = menuReg_ = 0;
        if (nodeInfo_) g_dbus_node_info_unref(nodeInfo_);
        nodeInfo_ = nullptr;
    }

    // Called when the watcher is already there at the start and again for each new owner, so the
    // item is registered anew after the watcher restarts. The call is addressed to the owner's
    // unique name, and its reply is not looked at.
    static void watcherAppeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        g_dbus_connection_call(conn, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", t->busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                               nullptr, nullptr, nullptr);
    }

    // GDBus also calls this at the start when nobody owns the watcher's name. The watch stays
    // active, so watcherAppeared can still register the item later.
    static void watcherVanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        sayOnce(t->saidNoWatcher_, "Трей: область уведомлений не найдена, значок появится, когда она запустится");
    }

    static gboolean quitLoop(gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        if (t->loop_) g_main_loop_quit(t->loop_);
        return G_SOURCE_REMOVE;
    }

    void emit(const char* path, const char* iface, const char* signal, GVariant* args) {
        g_dbus_connection_emit_signal(conn_, nullptr, path, iface, signal, args, nullptr);
    }

    // On the loop's thread: every change since the last flush, as the signals that announce it.
    static gboolean flush(gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        {
            std::lock_guard lk(t->m_);
            // Cleared before the changes are taken, so a change arriving after takeChanges posts a
            // new flush. Cleared afterwards, a change between the two steps would find the flag
            // set and post nothing.
            t->flushPosted_ = false;
        }
        const TrayChanges c = t->takeChanges();
        // NewIcon and NewToolTip carry no data; the host reads the property again through
        // getProperty.
        if (c.icon) t->emit(kItemPath, kItemInterface, "NewIcon", nullptr);
        if (c.tooltip) t->emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
        if (c.layout) {
            // Raised before the signal, so the signal and the GetLayout replies after it carry the
            // same number: the first layout change sends 2. The 0 names the root, which marks the
            // whole menu as changed.
            ++t->revision_;
            t->emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", t->revision_, 0));
        }
        if (!c.items.empty()) {
            GVariantBuilder updated;
            g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
            for (TrayItemId id : c.items) {
                auto item = t->item(id);
                // An id that item() no longer finds is left out. The null in the call below makes
                // the list of removed properties empty.
                if (item) g_variant_builder_add(&updated, "(i@a{sv})", id, itemProperties(*item, {}));
            }
            t->emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                    g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
        }
        return G_SOURCE_REMOVE;
    }

    // Builds one dbusmenu node: id, properties, children. The menu is flat: 0 is the root and an
    // item's id is its position plus 1, so the third item is 3. Depth 0 leaves out the root's
    // children; another value, such as -1 for no limit, includes them. For an id other than 0 the
    // caller must have checked known(), because the lookup result is dereferenced directly.
    GVariant* layoutNode(TrayItemId id, int depth, const std::vector<std::string>& names) {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0) {
            if (depth != 0) {
                const auto all = items();
                for (std::size_t i = 0; i < all.size(); ++i) {
                    GVariant* child = g_variant_new("(i@a{sv}av)", static_cast<int>(i + 1),
                                                    itemProperties(all[i], names), nullptr);
                    g_variant_builder_add(&children, "v", child);
                }
            }
            return g_variant_new("(i@a{sv}av)", 0, rootProperties(names), &children);
        }
        auto it = item(id);
        return g_variant_new("(i@a{sv}av)", id, itemProperties(*it, names), &children);
    }

    bool known(TrayItemId id) { return id == 0 || item(id).has_value(); }

    // Runs on the loop's thread, as flush does, so revision_ needs no lock. Each path answers inv
    // exactly once; the return functions take over the invocation, so it must not be used after
    // them.
    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        const std::string m = method;
        if (std::string(iface) == kItemInterface) {
            // With ItemIsMenu the host opens the menu itself on either click.
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        if (m == "GetLayout") {
            gint32 parent = 0, depth = -1;
            GVariant* names = nullptr;
            g_variant_get(params, "(ii@as)", &parent, &depth, &names);
            const auto list = stringList(names);
            g_variant_unref(names);
            if (!t->known(parent)) return invalidId(inv, parent);
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(u@(ia{sv}av))", t->revision_, t->layoutNode(parent, depth, list)));
        } else if (m == "GetGroupProperties") {
            GVariant *ids = nullptr, *names = nullptr;
            g_variant_get(params, "(@ai@as)", &ids, &names);
            const auto list = stringList(names);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
            gsize n = 0;
            // idv points into ids, so ids is released only after the loops below.
            const gint32* idv = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
            const auto all = t->items();
            // Ids that are neither 0 nor within 1..size, negative ones included, are skipped
            // without an error, unlike in GetLayout and GetProperty.
            auto add = [&](TrayItemId id) {
                if (id == 0) g_variant_builder_add(&b, "(i@a{sv})", 0, rootProperties(list));
                else if (id >= 1 && id <= static_cast<int>(all.size()))
                    g_variant_builder_add(&b, "(i@a{sv})", id, itemProperties(all[id - 1], list));
            };
            // An empty id list asks for the whole menu: with three items this adds 0, 1, 2 and 3,
            // the root first.
            if (n == 0) {
                for (std::size_t i = 0; i <= all.size(); ++i) add(static_cast<int>(i));
            } else {
                for (gsize i = 0; i < n; ++i) add(idv[i]);
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            if (!t->known(id)) return invalidId(inv, id);
            GVariant* props = id == 0 ? rootProperties({name}) : itemProperties(*t->item(id), {name});
            // Sinking the floating dictionary makes this function its owner, so the unref below
            // releases it. value holds a reference of its own and outlives it.
            g_variant_ref_sink(props);
            GVariant* value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(props);
            if (!value) {
                g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no property %s", name);
                return;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!t->known(id)) return invalidId(inv, id);
            // event points into params, which belong to the invocation, so it is compared before
            // the reply gives the invocation up.
            const bool clicked = std::string(event) == "clicked";
            // Answer first, then act: the host never waits for the action.
            g_dbus_method_invocation_return_value(inv, nullptr);
            if (clicked) t->deliverClick(id);
        } else if (m == "EventGroup") {
            GVariantIter* it = nullptr;
            g_variant_get(params, "(a(isvu))", &it);
            std::vector<TrayItemId> clicks;
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* data = nullptr;
            guint32 ts = 0;
            std::size_t total = 0, bad = 0;
            while (g_variant_iter_next(it, "(i&svu)", &id, &event, &data, &ts)) {
                ++total;
                if (!t->known(id)) {
                    ++bad;
                    g_variant_builder_add(&errors, "i", id);
                } else if (std::string(event) == "clicked") {
                    clicks.push_back(id);
                }
                // Each step of the iterator gives data a new reference, while event is only
                // borrowed.
                g_variant_unref(data);
            }
            g_variant_iter_free(it);
            // Only a non-empty group whose ids are all unknown is an error; the unused builder is
            // then cleared to free it. With one unknown id among three events, that id is returned
            // in the array and the other two are handled. An empty group gets an empty array.
            if (total > 0 && bad == total) {
                g_variant_builder_clear(&errors);
                g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no such menu items");
                return;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
            for (TrayItemId c : clicks) t->deliverClick(c);
        } else if (m == "AboutToShow") {
            // FALSE tells the host that no layout refresh is needed before showing; changes are
            // announced by flush.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                     g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
        }
    }

    static void invalidId(GDBusMethodInvocation* inv, int id) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    }

    // Icon and tooltip are taken from the model at each read, so a read after NewIcon or
    // NewToolTip gets the current state. GDBus takes over the returned variant.
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                 const gchar* prop, GError**, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        const std::string p = prop;
        if (std::string(iface) == kMenuInterface) {
            if (p == "Version") return g_variant_new_uint32(3);
            if (p == "TextDirection") return g_variant_new_string("ltr");
            if (p == "Status") return g_variant_new_string("normal");
            if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
            return nullptr;
        }
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("oskelo-share");
        if (p == "Title") return g_variant_new_string("Oskelo Share");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
        if (p == "IconPixmap") return pixmapArray(trayPixmaps(t->icon(), kPanelIconSide));
        // The four parts are icon name, pixmaps, title and text; the model's tooltip goes into the
        // title.
        if (p == "ToolTip") {
            GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
            return g_variant_new("(s@a(iiay)ss)", "", none, t->tooltip().c_str(), "");
        }
        if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    std::mutex m_;  // guards the fields below that other threads touch: ctx_, loop_, flags
    bool probed_ = false;
    bool quitRequested_ = false;
    bool flushPosted_ = false;
    GDBusConnection* conn_ = nullptr;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Touched only on the loop's thread.
    GDBusNodeInfo* nodeInfo_ = nullptr;
    guint itemReg_ = 0, menuReg_ = 0, watchId_ = 0;
    guint32 revision_ = 1;
    // Filled by exportObjects before the watch starts, because watcherAppeared sends it.
    std::string busName_;
    // Assigned by runLoop and joined by run only after the loop's thread has ended, so the two
    // threads do not touch it at the same time.
    std::thread readyThread_;
    // Three different messages share saidNoBus_, so only the first of them is printed.
    // saidNoWatcher_ keeps the watcher's message from repeating each time the watcher goes away.
    std::atomic<bool> saidNoBus_{false}, saidNoWatcher_{false};
};

}  // namespace

// Gives a tray even when there is no session bus; available() tells whether it can be used.
std::shared_ptr<Tray> makeHostTray() { return std::make_shared<StatusNotifierTray>(); }

}  // namespace oskelo
