#include "dashboard/dashboard_server.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/ascii_space.h"
#include "core/folders.h"
#include "core/json_text.h"
#include "dashboard/bounded_http_server.h"
#include "dashboard/dashboard_constants.h"
#include "dashboard/favicon.h"
#include "dashboard/folder_choice.h"
#include "dashboard/http_replies.h"
#include "dashboard/page.h"
#include "dashboard/request_body.h"
#include "dashboard/request_guard.h"
#include "dashboard/state_reply.h"
#include "dashboard/upload_handler.h"
#include "platform/desktop.h"
#include "receiving/download_job.h"
#include "receiving/downloads.h"
#include "receiving/share_input.h"
#include "sharing/registry.h"

namespace oskelo {

namespace dashboard {

struct DashboardServer::Server {
    BoundedHttpServer server{dashboardLimits()};
    std::thread thread;
    int port = 0;

    // stop() makes listen_after_bind() return, so it must come before the join. The thread is not
    // joinable when start() gave up before creating it.
    ~Server() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

namespace {

using httplib::Request;
using httplib::Response;

void handleState(const DashboardParts& parts, const Request&, Response& res) { sendJson(res, 200, stateJson(parts)); }

void handleQr(const DashboardParts& parts, const Request& req, Response& res) {
    const std::string token(trimUnicodeSpace(req.get_param_value("token")));
    if (token.empty()) return sendError(res, 400, kMissingToken);
    const std::vector<std::uint8_t> png = parts.registry.qrPng(token);
    // An empty image is how the registry's failure to produce a code shows here; it is answered as
    // not found.
    if (png.empty()) return sendError(res, 404, kNotFound);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

void handleReceive(const DashboardParts& parts, const Request& req, Response& res) {
    auto link = readStringKey(req.body, "token");
    if (!link) return sendError(res, 400, kBadRequest);
    // Unlike in handleCancel() and handleDelete(), an empty token is passed on, and a refusal
    // comes back as 400 with the job's error text.
    auto job = parts.downloads.startDownloadByToken(*link);
    if (!job) return sendJson(res, 400, errorObject(job.error().text));
    // Its worker already changes it.
    sendJson(res, 200, downloadJobJson(parts.downloads.snapshot(**job)));
}

void handleCancel(const DashboardParts& parts, const Request& req, Response& res) {
    auto id = readStringKey(req.body, "id");
    if (!id || id->empty()) return sendError(res, 400, kBadRequest);
    auto st = parts.downloads.cancelDownload(*id);
    if (!st) return sendJson(res, 400, errorObject(st.error().text));
    sendJson(res, 200, R"({"status":"cancelled"})");
}

void handleClear(const DashboardParts& parts, const Request&, Response& res) {
    const int removed = parts.downloads.clearFinishedDownloads();
    // Built by hand without quoting, since the only inserted value is a number.
    sendJson(res, 200, "{\"removed\":" + std::to_string(removed) + ",\"status\":\"ok\"}");
}

void handleDelete(const DashboardParts& parts, const Request& req, Response& res) {
    auto token = readStringKey(req.body, "token");
    if (!token || token->empty()) return sendError(res, 400, kBadRequest);
    auto st = parts.registry.deleteFileByToken(*token);
    // A malformed request gets 400, a deletion that failed gets 500.
    if (!st) return sendJson(res, 500, errorObject(st.error().text));
    sendJson(res, 200, R"({"status":"deleted"})");
}

// 200 with an empty body when a file manager was started; an opener that failed answers 500 with
// its text.
void handleOpenDir(const DashboardParts& parts, const Request& req, Response& res) {
    const std::string kind = req.get_param_value("kind");
    const Folders::Dirs dirs = parts.folders.getDirs();
    if (parts.desktop) {
        // Any kind other than "downloads", also a missing one, opens the watch folder.
        auto st = parts.desktop->tryOpenDirectory(kind == "downloads" ? dirs.downloadDir : dirs.watchDir);
        if (!st) return sendJson(res, 500, errorObject(st.error().text));
    }
    res.status = 200;
}

// The folder comes from the desktop's picker, or, where none can be shown, from the optional
// "path" key that the page sends after it has been told so.
void handleChangeDir(const DashboardParts& parts, const Request& req, Response& res) {
    auto kind = readStringKey(req.body, "kind");
    if (!kind) return sendError(res, 400, kBadRequest);
    auto typed = readStringKey(req.body, "path");
    if (!typed) return sendError(res, 400, kBadRequest);
    const bool downloads = *kind == "downloads";
    std::string picked(trimAsciiSpace(*typed));
    if (picked.empty()) {
        if (!parts.desktop || !parts.desktop->folderPickerAvailable())
            return sendJson(res, 400, errorObject(kNoFolderPicker));
        const std::string prompt = downloads ? "Выберите новую папку для входящих загрузок"
                                             : "Выберите новую папку для Oskelo-раздачи файлов";
        picked = parts.desktop->pickFolderDialog(prompt).value_or("");
        if (picked.empty()) return sendJson(res, 200, R"({"status":"cancelled"})");
    }
    // Files are written into the download folder; the watch folder is only read.
    if (auto usable = downloads ? checkWritableFolder(picked) : checkReadableFolder(picked); !usable)
        return sendJson(res, 400, errorObject(usable.error().text));
    auto st = downloads ? parts.folders.setDownloadDir(picked) : parts.folders.setWatchDir(picked);
    if (!st) return sendJson(res, 400, errorObject(st.error().text));
    sendJson(res, 200, "{\"path\":" + jsonQuote(picked) + ",\"status\":\"ok\"}");
}

// Gives the upload the signature that kRoutes needs, with null for the missing reader. guard()
// also recognises the upload route by this function's address.
void handleUploadWithoutBody(const DashboardParts& parts, const Request& req, Response& res) {
    handleUpload(parts, req, res, nullptr);
}

void handlePage(Response& res) {
    res.status = 200;
    // Keeps other sites from showing the page in a frame, where clicks could be led onto its
    // buttons.
    res.set_header("X-Frame-Options", "DENY");
    // The site icon travels inside the page, so that no path besides the routes is served.
    static const std::string page = withFavicon(dashboardPage());
    res.set_content(page.data(), page.size(), std::string(kHtmlContentType));
}

struct Route {
    std::string_view path;
    bool postOnly;
    bool acts;  // opens folders or dialogs on the desktop, or changes state
    void (*handle)(const DashboardParts&, const Request&, Response&);
};

// A route that changes something must set `acts`: guard() checks the origin of every POST, but of
// other methods only for such routes. /api/open-dir accepts GET and is covered this way.
constexpr Route kRoutes[] = {
    {"/api/state", false, false, handleState},
    {"/api/qr", false, false, handleQr},
    {"/api/upload", true, true, handleUploadWithoutBody},
    {"/api/receive", true, true, handleReceive},
    {"/api/cancel-receive", true, true, handleCancel},
    {"/api/clear-downloads", true, true, handleClear},
    {"/api/delete", true, true, handleDelete},
    {"/api/open-dir", false, true, handleOpenDir},
    {"/api/change-dir", true, true, handleChangeDir},
};

// Matches whole paths only, so "/api/state/" finds nothing and gets the page. guard() and
// dispatch() both look up here and so agree on the route.
const Route* findRoute(std::string_view path) {
    for (const Route& r : kRoutes)
        if (r.path == path) return &r;
    return nullptr;
}

// Checks every request before its body is read: own Host, the method of POST routes, and the
// origin of anything that acts.
httplib::Server::HandlerResponse guard(const Request& req, Response& res, int port) {
    using HR = httplib::Server::HandlerResponse;
    if (!isOwnHost(req.get_header_value("Host"), port)) {
        sendError(res, 403, kForbidden);
        return HR::Handled;
    }
    const Route* route = findRoute(req.path);
    if (route && route->postOnly && req.method != "POST") {
        sendError(res, 405, kMethodNotAllowed);
        res.set_header("Allow", "POST");
        return HR::Handled;
    }
    // Any method may carry a body; only the upload's streams to disk.
    if ((!route || route->handle != handleUploadWithoutBody) && !BoundedHttpServer::capBody(req, kJsonBodyLimit)) {
        // Reached when the declared length is over the cap. A chunked body that grows past it is
        // stopped by the stream, and the server's error handler answers 413.
        BoundedHttpServer::tooLarge(res);
        return HR::Handled;
    }
    // Also covers a POST to an unknown path, which has no route.
    if (req.method == "POST" || (route && route->acts)) {
        RequestHeaders h;
        // The has... flags tell a missing header from an empty one; get_header_value() returns an
        // empty string for both.
        h.hasOrigin = req.has_header("Origin");
        const std::string origin = req.get_header_value("Origin");
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        h.origin = origin;
        h.hasSecFetchSite = req.has_header("Sec-Fetch-Site");
        h.secFetchSite = site;
        if (isForeignRequest(h, port)) {
            sendError(res, 403, kForbidden);
            return HR::Handled;
        }
    }
    // Unhandled lets the library go on to the routes.
    return HR::Unhandled;
}

void dispatch(const DashboardParts& parts, const Request& req, Response& res) {
    if (const Route* route = findRoute(req.path)) return route->handle(parts, req, res);
    handlePage(res);
}

}  // namespace

DashboardServer::DashboardServer(DashboardParts parts) : parts_(std::move(parts)) {}

// Defined here, where Server is a complete type.
DashboardServer::~DashboardServer() = default;

// Returns the dashboard's address, or an empty string on failure. The server stays in the local ds
// until its thread runs, so an early return destroys it and leaves server_ unchanged.
std::string DashboardServer::start() {
    auto ds = std::make_unique<Server>();
    BoundedHttpServer& svr = ds->server;
    // Small JSON replies must not wait for the peer's delayed ACK.
    svr.set_tcp_nodelay(true);

    const int port = svr.bindLoopback();
    if (port <= 0) return {};
    ds->port = port;

    svr.setRequestPreparer(keepMultipartBodyRaw);
    // Set through setGuard() and not directly on the library, so that the framing check still runs
    // first.
    svr.setGuard([port](const httplib::Request& req, httplib::Response& res) { return guard(req, res, port); });
    // Taking a content reader makes the library hand over the body as it arrives instead of
    // collecting it in req.body.
    svr.Post("/api/upload", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
        handleUpload(parts_, req, res, &reader);
    });
    // Every path, also one holding a decoded line break, ends in `dispatch`.
    const std::string kAnyPath = R"([\s\S]*)";
    auto any = [this](const httplib::Request& req, httplib::Response& res) { dispatch(parts_, req, res); };
    // The library answers HEAD through the Get handlers too.
    svr.Get(kAnyPath, any);
    svr.Post(kAnyPath, any);
    svr.Put(kAnyPath, any);
    svr.Patch(kAnyPath, any);
    svr.Delete(kAnyPath, any);
    svr.Options(kAnyPath, any);

    try {
        // The thread gets the plain Server pointer, which stays valid when ds moves into server_.
        // The socket already listens, so a browser that connects before the thread runs waits in
        // the queue.
        ds->thread = std::thread([s = ds.get()] { s->server.listen_after_bind(); });
    } catch (const std::system_error&) {
        return {};  // as when it cannot listen
    }
    server_ = std::move(ds);
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace dashboard
}  // namespace oskelo
