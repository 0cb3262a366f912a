#include "velmora/shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "embedded.h"
#include "gobject_ptr.h"
#include "injected_scripts.h"
#include "velmora/app/config.h"
#include "velmora/commands/arguments.h"
#include "velmora/platform/memory.h"
#include "velmora/shell/asset_handler.h"
#include "velmora/shell/event_batch.h"

namespace velmora::shell {

namespace {

constexpr int kWindowWidth = 1180;
constexpr int kWindowHeight = 720;
constexpr const char* kScheme = "velmora";
constexpr const char* kEntryUri = "velmora://localhost/";
constexpr const char* kMessageHandler = "velmora";

// Posts work to the default main context. The flag outlives the poster so that work posted by a pool thread
// after the shell is gone finds out and does nothing.
class IdlePoster final : public MainLoop {
  public:
    ~IdlePoster() override { alive_->store(false); }

    void post(std::function<void()> work) override {
        post_after(std::chrono::milliseconds(0), std::move(work));
    }

    // Runs `work` on the main loop once `delay` has passed; at once (as soon as the loop is idle) for zero.
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) {
        struct Job {
            std::shared_ptr<std::atomic<bool>> alive;
            std::function<void()> work;
        };
        const auto run = [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if (job->alive->load()) {
                job->work();
            }
            return G_SOURCE_REMOVE;
        };
        const auto release = [](gpointer data) { delete static_cast<Job*>(data); };
        auto* job = new Job{alive_, std::move(work)};
        if (delay.count() <= 0) {
            g_idle_add_full(G_PRIORITY_DEFAULT, run, job, release);
        } else {
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run, job, release);
        }
    }

  private:
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// What answering one page call needs: the call's reply and the script context the answer is made in. Both
// belong to the main thread, and so does letting go of them.
struct PendingReply {
    GObjectPtr<JSCContext> context;
    WebKitScriptMessageReply* reply;

    PendingReply(JSCContext* message_context, WebKitScriptMessageReply* message_reply)
        : context(JSC_CONTEXT(g_object_ref(message_context))),
          reply(webkit_script_message_reply_ref(message_reply)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

// A command answers from whichever thread it ran on, and the last copy of its reply callback may be dropped
// there. WebKit's and JavaScriptCore's objects are not thread-safe: one unreferenced on a pool thread races
// the main thread's use of the same script context. The last reference hands them to the main loop instead.
class ReleaseOnMainThread {
  public:
    ReleaseOnMainThread() = default;

    void operator()(PendingReply* pending) const {
        if (std::this_thread::get_id() == main_thread_) {
            delete pending;
            return;
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, pending,
            [](gpointer data) { delete static_cast<PendingReply*>(data); });
    }

  private:
    std::thread::id main_thread_ = std::this_thread::get_id();
};

// True when the machine has a GPU the web view can render with (a DRM render node).
bool has_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) {
            return true;
        }
    }
    return false;
}

// Without a GPU, Mesa can only offer GL emulated on the CPU (llvmpipe). Rasterising the page through it costs
// about 60 MB more in the web process than WebKit's own CPU rasteriser, and its first frames wait for shader
// compiles. A machine without a render node has no GPU to lose, so the page is rasterised on the CPU there,
// unless the user's environment already says otherwise. Read by the web process, which inherits it.
void prefer_cpu_raster_without_gpu(bool gpu) {
    constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (gpu || g_getenv(kCpuRendering) != nullptr) {
        return;
    }
    g_setenv(kCpuRendering, "1", FALSE);
}

GObjectPtr<GdkPixbuf> window_icon() {
    const AssetReply png = serve_asset(icon_assets(), "/32x32.png");
    if (!png.found || png.key != "/32x32.png") {
        return nullptr;
    }
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader ||
        !gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.body.data()),
                                 png.body.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return GObjectPtr<GdkPixbuf>(pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
}

}  // namespace

struct Shell::Impl final : commands::EventSink, commands::WindowControl {
    explicit Impl(ShellConfig shell_config) : config(std::move(shell_config)) {}
    ~Impl() override {
        if (quiet_source != 0) {
            g_source_remove(quiet_source);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // --- commands::EventSink: any thread.
    void emit(std::string_view event, std::string payload_json) override { events.push(event, payload_json); }
    void emit_payload(std::string_view event, commands::EventPayload payload) override {
        events.push(event, payload);
    }

    // Main thread: a delivery is due once EventBatch::kFrame has passed since the last one.
    void schedule_events() {
        loop.post_after(events.delivery_delay(std::chrono::steady_clock::now()),
                        [this] { deliver_events(); });
    }

    // --- commands::WindowControl: main thread.
    void minimize() override {
        if (window != nullptr) {
            gtk_window_iconify(GTK_WINDOW(window));
        }
    }
    void request_close() override {
        loop.post([this] { close_window(); });
    }

    void close_window() {
        if (window != nullptr) {
            gtk_window_close(GTK_WINDOW(window));
        }
    }

    // Main thread: hands the page the events waiting, in one script evaluation: at most one delivery's worth,
    // or all of them before a reply.
    void deliver_events(std::size_t max_events = EventBatch::kMaxPerDelivery) {
        std::string batch = events.take(max_events);
        if (events.waiting() > 0) {
            schedule_events();
        }
        if (batch.empty() || view == nullptr) {
            return;
        }
        // Handed over as a string argument of one unchanging function: a script of its own for every delivery
        // would be compiled, and its code and texts kept in the engine's code cache.
        constexpr std::string_view kDeliver = "window.__VELMORA_IPC__.emitBatchText(batch);";
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
        batch = std::string();
        // WebKit only reads the arguments and never takes a reference, so a floating one would stay, with
        // every batch's text in it, for the life of the process.
        const GVariantPtr arguments(g_variant_ref_sink(g_variant_dict_end(&dict)));
        webkit_web_view_call_async_javascript_function(view, kDeliver.data(),
                                                       static_cast<gssize>(kDeliver.size()), arguments.get(),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
        watch_for_quiet();
    }

    // Main thread: once deliveries have been quiet for a while after a large burst, the memory the burst took
    // in this process (queued events, the run's own allocations on the pool threads) goes back to the system.
    void watch_for_quiet() {
        if (quiet_source != 0) {
            g_source_remove(quiet_source);
        }
        quiet_source = g_timeout_add_seconds(
            static_cast<guint>(EventBatch::kQuiet.count()),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->quiet_source = 0;
                if (self->events.take_large_burst_ended()) {
                    platform::release_free_memory();
                }
                return G_SOURCE_REMOVE;
            },
            this);
    }

    std::string current_origin() const {
        const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        return uri != nullptr ? origin_of(uri) : std::string{};
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const GCharPtr text(jsc_value_to_string(message));
        // Bounded in depth: the page may pass on what a server sent it (the session's user record).
        const auto call = commands::read_page_call(text ? text.get() : "");

        // Shared so that the copies a reply callback makes keep the reply alive until it is answered.
        auto pending = std::shared_ptr<PendingReply>(new PendingReply(jsc_value_get_context(message), reply),
                                                     ReleaseOnMainThread{});
        ReplyCallback answer = [self, pending](CommandReply result) {
            self->loop.post([self, pending, result = std::move(result)] {
                // The events sent before this answer reach the page first.
                self->deliver_events(std::numeric_limits<std::size_t>::max());
                const std::string envelope = std::string("{\"ok\":") + (result.resolved ? "true" : "false") +
                                             ",\"value\":" + result.value_json + "}";
                GObjectPtr<JSCValue> value(jsc_value_new_string(pending->context.get(), envelope.c_str()));
                webkit_script_message_reply_return_value(pending->reply, value.get());
            });
        };

        if (!call) {
            answer(rejected("invalid call"));
            return TRUE;
        }
        const std::string origin = self->current_origin();
        self->bridge.invoke(Caller{kMainWindowLabel, origin, *self}, call->command, call->args,
                            std::move(answer));
        return TRUE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetReply asset = serve_asset(*self->config.page, path != nullptr ? path : "");
        if (!asset.found) {
            const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error.c_str()));
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        const auto size = static_cast<gint64>(asset.body.size());
        auto* body = new std::string(std::move(asset.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
        webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), asset.content_type.c_str());
        // Also as a header, so the page's own fetches see the type.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->last_press = Press{event->button, static_cast<int>(event->x_root),
                                 static_cast<int>(event->y_root), event->time};
        return FALSE;
    }

#ifdef VELMORA_AUTOMATION
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Impl*>(data)->view;
    }
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "velmora-launcher");
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
    }
#endif

    Plugin window_plugin();
    bool open_window(std::string& error);

    ShellConfig config;
    Bridge bridge{Permissions::launcher_grants()};
    IdlePoster loop;
    EventBatch events{[this] { loop.post([this] { schedule_events(); }); }};
    guint quiet_source = 0;           // the pending quiet-time check, 0 when none
    bool software_rendering = false;  // no GPU: WebKit draws the page on the CPU
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content_manager;
    GtkWidget* window = nullptr;    // owned by GTK as a toplevel; cleared on "destroy"
    WebKitWebView* view = nullptr;  // owned by the window
    struct Press {
        guint button = 1;
        int x_root = 0;
        int y_root = 0;
        guint32 time = GDK_CURRENT_TIME;
    } last_press;
    bool minimized = false;
};

Plugin Shell::Impl::window_plugin() {
    Plugin plugin{"window", {}, {}};
    auto& ops = plugin.operations;
    const auto query = [this](auto read) {
        return [this, read](const nlohmann::json&, const ReplyCallback& reply) {
            if (window == nullptr) {
                reply(rejected("window not found"));
                return;
            }
            reply(resolved(read(GTK_WINDOW(window))));
        };
    };
    ops["title"] = query([](GtkWindow* w) { return nlohmann::json(gtk_window_get_title(w)); });
    ops["inner_size"] = query([](GtkWindow* w) {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        GtkAllocation box{};
        gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(w)), &box);
        return nlohmann::json{{"width", box.width * scale}, {"height", box.height * scale}};
    });
    ops["outer_size"] = query([](GtkWindow* w) {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        int width = 0;
        int height = 0;
        gtk_window_get_size(w, &width, &height);
        return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
    });
    const auto position = [](GtkWindow* w) {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        int x = 0;
        int y = 0;
        gtk_window_get_position(w, &x, &y);
        return nlohmann::json{{"x", x * scale}, {"y", y * scale}};
    };
    ops["inner_position"] = query(position);
    ops["outer_position"] = query(position);
    ops["scale_factor"] =
        query([](GtkWindow* w) { return nlohmann::json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
    ops["is_maximized"] =
        query([](GtkWindow* w) { return nlohmann::json(gtk_window_is_maximized(w) != FALSE); });
    ops["is_minimized"] = query([this](GtkWindow*) { return nlohmann::json(minimized); });
    ops["is_focused"] = query([](GtkWindow* w) { return nlohmann::json(gtk_window_is_active(w) != FALSE); });
    ops["is_visible"] =
        query([](GtkWindow* w) { return nlohmann::json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
    ops["is_decorated"] =
        query([](GtkWindow* w) { return nlohmann::json(gtk_window_get_decorated(w) != FALSE); });
    ops["is_resizable"] =
        query([](GtkWindow* w) { return nlohmann::json(gtk_window_get_resizable(w) != FALSE); });
    ops["is_fullscreen"] = query([](GtkWindow*) { return nlohmann::json(false); });
    for (const char* always : {"is_maximizable", "is_minimizable", "is_closable"}) {
        ops[always] = query([](GtkWindow*) { return nlohmann::json(true); });
    }
    ops["start_dragging"] = [this](const nlohmann::json&, const ReplyCallback& reply) {
        if (window != nullptr) {
            gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(last_press.button),
                                       last_press.x_root, last_press.y_root, last_press.time);
        }
        reply(resolved(nullptr));
    };
    ops["internal_toggle_maximize"] = [this](const nlohmann::json&, const ReplyCallback& reply) {
        // A window that cannot be resized cannot be maximised either.
        if (window != nullptr && gtk_window_get_resizable(GTK_WINDOW(window))) {
            if (gtk_window_is_maximized(GTK_WINDOW(window))) {
                gtk_window_unmaximize(GTK_WINDOW(window));
            } else {
                gtk_window_maximize(GTK_WINDOW(window));
            }
        }
        reply(resolved(nullptr));
    };
    return plugin;
}

bool Shell::Impl::open_window(std::string& error) {
    if (config.page == nullptr) {
        error = "no page table";
        return false;
    }
    // Without a GPU every blur of the page is recomputed on the CPU for each frame (and a build for
    // automation composites there through llvmpipe): the page leaves blurs out when told so.
    nlohmann::json page_config = config.page_config;
    if (software_rendering) {
        page_config["softwareRendering"] = true;
    }
    const auto scripts = injected_scripts("/channel_webkit.js", page_config);
    if (!scripts) {
        error = scripts.error();
        return false;
    }
    std::string script;
    for (const std::string& text : *scripts) {
        script += text;
        script += '\n';
    }

    // A persistent data manager under the user's data folder: without it localStorage does not survive.
    std::error_code ec;
    std::filesystem::create_directories(config.data_dir, ec);
    const std::string data_path = (config.data_dir / "webview").string();
    const std::string cache_path = (config.data_dir / "webview-cache").string();
    GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_path.c_str(),
                     "base-cache-directory", cache_path.c_str(), nullptr)));
    context.reset(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(), nullptr)));
    if (!context) {
        error = "cannot create the web context";
        return false;
    }
    webkit_web_context_register_uri_scheme(context.get(), kScheme, &Impl::on_scheme_request, this, nullptr);
    if (!config.extra_certificates_file.empty()) {
        GError* failure = nullptr;
        GList* certificates =
            g_tls_certificate_list_new_from_file(config.extra_certificates_file.c_str(), &failure);
        if (failure != nullptr) {
            error = "cannot read the extra certificates " + config.extra_certificates_file + ": " +
                    failure->message;
            g_error_free(failure);
            return false;
        }
        // Accepted for the server host only, and only these certificates: every other check stays as it is.
        for (GList* item = certificates; item != nullptr; item = item->next) {
            webkit_web_context_allow_tls_certificate_for_host(context.get(), G_TLS_CERTIFICATE(item->data),
                                                              config.server_host.c_str());
        }
        g_list_free_full(certificates, g_object_unref);
    }
#ifdef VELMORA_AUTOMATION
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    constexpr gboolean kAutomated = TRUE;
#else
    constexpr gboolean kAutomated = FALSE;
#endif

    content_manager.reset(webkit_user_content_manager_new());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager.get(), user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content_manager.get(), "script-message-with-reply-received::velmora",
                     G_CALLBACK(&Impl::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_manager.get(),
                                                                                kMessageHandler, nullptr)) {
        error = "cannot register the script bridge";
        return false;
    }

    GtkWidget* made_view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                content_manager.get(), "is-controlled-by-automation", kAutomated, nullptr));
    if (made_view == nullptr) {
        error = "cannot create the web view";
        return false;
    }
    view = WEBKIT_WEB_VIEW(made_view);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a GPU every composited frame is drawn again by llvmpipe on the CPU: a third of the web
    // process's time while a run redraws its progress, and about 60 MB, for a page that needs no layers of
    // its own. The driver's screenshots wait for a composited frame, so a build for automation keeps
    // compositing.
    if (software_rendering && !kAutomated) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(made_view, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);
    // Under automation the driver closes the browsing context; that ends the application as a close would.
    g_signal_connect_swapped(made_view, "close", G_CALLBACK(+[](Impl* self) { self->close_window(); }), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, std::string(config::kProductName).c_str());
    gtk_window_set_decorated(gtk_window, FALSE);
    gtk_window_set_default_size(gtk_window, kWindowWidth, kWindowHeight);
    gtk_widget_set_size_request(window, kWindowWidth, kWindowHeight);
    gtk_window_set_resizable(gtk_window, FALSE);
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (const GObjectPtr<GdkPixbuf> icon = window_icon()) {
        gtk_window_set_icon(gtk_window, icon.get());
    }
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](Impl* self) {
                                 self->window = nullptr;
                                 self->view = nullptr;
                                 gtk_main_quit();
                             }),
                             this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, Impl* self) {
                         self->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                         return FALSE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), made_view);
    webkit_web_view_load_uri(view, kEntryUri);
    gtk_widget_show_all(window);
    gtk_window_present(gtk_window);
    return true;
}

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
    impl_->bridge.add_plugin(make_event_plugin(*impl_));
    impl_->bridge.add_plugin(impl_->window_plugin());
}

Shell::~Shell() = default;

Bridge& Shell::bridge() {
    return impl_->bridge;
}
commands::EventSink& Shell::events() {
    return *impl_;
}
MainLoop& Shell::main_loop() {
    return impl_->loop;
}
NativeWindow Shell::main_window() const {
    return impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr;
}

int Shell::run() {
    std::string error;
    // Names the window class the desktop entry's StartupWMClass refers to.
    g_set_prgname("velmora-launcher");
    g_set_application_name(std::string(config::kProductName).c_str());
    impl_->software_rendering = !has_render_node();
    prefer_cpu_raster_without_gpu(!impl_->software_rendering);
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        error = std::string("failed to initialize GTK: cannot open display: ") +
                (display != nullptr ? display : "");
    } else if (!impl_->open_window(error) && error.empty()) {
        error = "cannot open the main window";
    }
    if (!error.empty()) {
        std::cerr << "erro ao rodar aplicação: " << error << '\n';
        return 101;
    }

    // SIGTERM closes the window like the close button, so the exit hooks still write the store.
    const auto close_on_signal = +[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->close_window();
        return G_SOURCE_CONTINUE;
    };
    const guint term_source = g_unix_signal_add(SIGTERM, close_on_signal, impl_.get());
    const guint int_source = g_unix_signal_add(SIGINT, close_on_signal, impl_.get());
    gtk_main();
    g_source_remove(term_source);
    g_source_remove(int_source);

    impl_->bridge.run_exit_hooks();
    return 0;
}

}  // namespace velmora::shell
